#pragma once
// A counter on USB, in one of two kinds chosen by its identity's type:
//
// - QZ_CDC: a virtual serial port (on Linux a tty such as /dev/ttyACM0) that
//   carries CDC blocks (devices/QZ_CdcBlock.h). A worker reads block after
//   block, puts their payload into the receive buffer and sends the queued
//   commands, each with its length byte in front.
// - QZ_HID: a hidraw node exchanging fixed-size input and output reports. A
//   worker reads report after report, puts their payload into the receive
//   buffer and sends the queued commands as records of (output report
//   length - 1) bytes.
//
// A stream that stops (the CDC worker ends after 200 ms without a block, the
// HID worker suspends after a failed read) is found by CheckDeviceClosed on
// the report thread, which closes the port, reopens it and asks the counter
// to resume where it stopped.
//
// Threads: the worker writes the receive buffer; the report thread reads it
// and calls CheckDeviceClosed (and with it the recovery); DeviceWrite may come
// from any thread; OpenPort and ClosePort may come from the user-interface
// thread. A lock around the port makes them wait for each other; every wait
// inside is bounded, and a worker is always joined before its handle closes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "devices/QZ_BaseDevice.h"
#include "devices/QZ_UsbIdentity.h"

// The report lengths of a HID report descriptor, each with the report-id byte
// (so a device with 64-byte reports gives 65): the sum of Report Size x Report
// Count of the Input resp. Output main items that carry no report id, rounded
// up to whole bytes. False when the descriptor cannot be read or either
// length is 0.
bool QZ_HidReportLengths(std::string_view descriptor, uint32_t& inputLength, uint32_t& outputLength);

// One open HID device, report by report. The hidraw node is one; tests stand
// in for the device with their own.
class TQZ_HidReportPort {
 public:
  enum class TRead { Report, Nothing, Failed };

  virtual ~TQZ_HidReportPort() = default;
  // One input report as the kernel hands it: without the report-id byte.
  // Nothing when none came within timeoutMs or Wake was called; Failed sets errorCode.
  virtual TRead ReadReport(std::string& report, uint32_t timeoutMs, int& errorCode) = 0;
  // One output report: report id 0, then the record. True when all of it went out.
  virtual bool WriteReport(std::string_view report, int& errorCode) = 0;
  // Ends a read's wait early (a command is waiting, or the worker is to stop).
  virtual void Wake() = 0;
  // Both with the report-id byte.
  virtual uint32_t InputReportByteLength() const = 0;
  virtual uint32_t OutputReportByteLength() const = 0;
};

// Opens the HID device at path; nullptr with errorCode (an errno value) on failure.
using TQZ_HidPortOpener = std::function<std::unique_ptr<TQZ_HidReportPort>(const std::string& path, int& errorCode)>;

// The kernel's hidraw node: exclusive (advisory lock), report lengths from the
// report descriptor, reads waiting in poll.
std::unique_ptr<TQZ_HidReportPort> QZ_OpenHidrawPort(const std::string& path, int& errorCode);

class TQZ_UsbThread;
class THIDThread;

class TQZ_UsbDevice final : public TQZ_BaseDevice {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  // A read of the stream waits at most this long.
  static constexpr uint32_t kReadTimeoutMs = 200;
  // A write may take this long per byte.
  static constexpr uint32_t kWriteMsPerByte = 20;
  // One length byte announces a command.
  static constexpr size_t kMaxCommandLength = 255;
  // Data after a command that clears the counter's buffer are dropped until the
  // counter reports the cleared buffer, but never longer than this.
  static constexpr std::chrono::milliseconds kIgnoreLimit{2000};
  // Between closing and reopening in a recovery.
  static constexpr std::chrono::milliseconds kRecoverPause{100};

  static constexpr const char* kInterruptedText = "UsbDevice: Data transfer interrupted. Please wait...";
  static constexpr const char* kNoDataText =
      "UsbDevice does not send measurement data: Please check measurement hardware!";
  static constexpr const char* kOverflowText = "UsbDevice: Receive buffer overflow, buffer cleared";

  TQZ_UsbDevice(int logId, const TQZ_UsbIdentity& identity);
  ~TQZ_UsbDevice() override;

  const TQZ_UsbIdentity& Identity() const { return FIdentity; }
  // The name the port is listed and looked up by.
  std::string PortDisplayName() const;
  bool IsBootloader() const;
  // A counter without a serial number cannot be used.
  bool IsValidUsbState() const;
  const std::string& NickName() const { return FNickName; }
  std::string ToString() const;

  uint32_t SerialNumberValue() const override;
  // The same class on the same device path.
  bool IsEqual(const TQZ_BaseDevice* other) const override;
  // False while the worker runs. A worker that ended (CDC) or suspended (HID)
  // is found here: no time stamp ever came is a hardware fault, otherwise an
  // interruption followed by a recovery. True when the stream is not running.
  bool CheckDeviceClosed() override;
  // Commands (CDC) or records (HID) waiting in the worker.
  uint32_t PendingCmdsCount() const override;
  void QuitError() override;
  void ClosePort() override;
  bool OpenPort(std::string& errorText) override;
  // Queues the command for the worker; refused (QZ_CmdIgnored, "CMD too long
  // (<n>)") beyond 255 bytes, and while the port is not open.
  bool DeviceWrite(const std::string& data) override;

  void SetCFBufferAmount(uint32_t amount);
  void SetCFRepeatAddr(uint32_t address);
  bool IsHandleClosed() const;
  // Bytes per HID record: the output report length without the report id.
  uint32_t HIDRecordSize() const { return FOutputReportByteLength > 0 ? FOutputReportByteLength - 1 : 0; }

  // Time source of the ignore limit and the interruption count (tests step it).
  // Set before opening.
  void SetClock(TClock clock) { FClock = std::move(clock); }
  // How a HID device is opened (the hidraw node unless set). Set before opening.
  void SetHidPortOpener(TQZ_HidPortOpener opener) { FHidOpener = std::move(opener); }

 private:
  friend class TQZ_UsbThread;
  friend class THIDThread;

  std::chrono::steady_clock::time_point Now() const;
  bool IsCdc() const { return FDevType == QZ_CDC; }
  // At opening: CDC 0xBE (with the user id: 0xBE, id - 1), HID 0x01 (none for a bootloader).
  std::string StartCommand() const;
  std::string CdcStartCommand() const;
  // Opens handle and worker; false with the error set. A recovery keeps the receive buffer.
  bool OpenDevice(bool clearBuffer, std::string& errorText);
  bool OpenCdcHandle(std::string& errorText);
  bool OpenFailed(int code, const std::string& context, std::string& errorText);
  // Stops and joins the worker, then closes the handle. With stop commands
  // (a close) they go out after the queued commands; a recovery sends none.
  void CloseDevice(bool sendStopCommands);
  void StopCdcWorker();
  void StopHidWorker();
  void CloseCdcHandle();
  bool CdcCheckThreadEnd();
  bool HidCheckDeviceClosed();
  void RecoverFromUSBError();
  // A worker's view of a full receive buffer: told, cleared, then written.
  void WriteReceived(std::string_view bytes, bool insert, const char* logText);
  void MarkDisconnected(int code);
  // The HID worker's read and write routines. A read gives the payload's
  // length byte and the payload, or nothing when no report came; false on a failure.
  bool HIDReadReport(std::string& data, const std::stop_token& stop);
  bool HIDWriteReport(std::string_view record);
  // Under FCmdLock.
  void WakeWorkerLocked();

  const TQZ_UsbIdentity FIdentity;
  const std::string FNickName;
  TClock FClock;
  TQZ_HidPortOpener FHidOpener;

  // The port: handles, workers and the recovery state.
  mutable std::recursive_mutex FPortLock;
  int FDevHandle = -1;
  std::unique_ptr<TQZ_UsbThread> FUsbThread;
  std::unique_ptr<THIDThread> FHIDThread;
  bool FCloseRequested = false;
  bool FRecoverNeeded = false;
  bool FRecoverIsRunning = false;
  std::atomic<bool> FSuppressErrorOpen{false};
  std::atomic<bool> FSuppressErrorDisconnected{false};
  bool FSuppressRecoverClose = false;
  bool FThreadNilLogged = false;
  uint32_t FNoAnswerCounter = 0;
  std::chrono::steady_clock::time_point FNoAnswerTime{};
  int FLastOpenErrno = 0;

  // The command queue and the worker's wake-up; guards FHidPort's lifetime too.
  mutable std::mutex FCmdLock;
  std::deque<std::string> FCmdList;    // CDC: length byte + command; HID: records
  std::deque<bool> FCmdStarts;         // HID: the record starts a command
  bool FAcceptCommands = false;
  int FWakeFd = -1;
  std::unique_ptr<TQZ_HidReportPort> FHidPort;
  // The HID worker waits here after a failed read until a command or a stop comes.
  std::condition_variable_any FHidResume;
  bool FHidSuspended = false;
  bool FHidResumeAsked = false;

  // Written by the worker.
  std::atomic<int64_t> FLastDataTicks{0};  // Now() of the last payload, in steady ticks

  // HID state, used by the HID worker only.
  uint32_t FInputReportByteLength = 0;
  uint32_t FOutputReportByteLength = 0;
  uint16_t FSaveColdfireVariable2 = 0xFFFF;
  bool FHIDDoppelterString = false;
  bool FHIDFullReport = false;
  std::string FletzterDebugStr;  // the last report, for the repetition check
};
