#pragma once
// A counter on a serial line (a serial port, a USB-serial adapter, or any
// terminal device such as a pseudo-terminal). No worker thread: the report
// reader reads the port through DeviceRead and answers every frame through
// DeviceWrite (the serial handshake of engine/QZ_SerialFrameReader).
//
// The port runs raw at 115200 baud, 8N1, without flow control, DTR and RTS
// off. A blocking read returns after at most 200 ms, a non-blocking one at
// once. The port is ours alone while open: TIOCEXCL keeps other openers out,
// and an advisory lock keeps out programs that run as root as well.
//
// Used by its source's report thread; OpenPort and ClosePort may come from
// another thread and wait for a read under way (at most 200 ms).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "devices/QZ_BaseDevice.h"
#include "devices/QZ_ReaderHooks.h"

class TQZ_SerialDevice final : public TQZ_BaseDevice, public TQZ_ReportCounting {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr uint32_t kBaud = 115200;
  // A counter that has sent no time stamp yet and no report for this long is
  // taken for a fault.
  static constexpr std::chrono::milliseconds kSilence{1000};
  // After time stamps came: no report for this long is an interruption
  // (time stamps come every second, so two are missing).
  static constexpr std::chrono::milliseconds kInterruption{2000};
  // What one read of the port takes at most; DeviceRead hands it out in the
  // lengths asked for, so the handshake's one-byte reads cost no system call each.
  static constexpr size_t kReadAhead = 256;

  static constexpr const char* kNoDataText =
      "SerialDevice does not send measurement data: Please check measurement hardware!";
  static constexpr const char* kInterruptedText = "SerialDevice: Data transfer interrupted. Please wait...";

  TQZ_SerialDevice(int logId, std::string path);
  // The same port as the clone, not opened.
  TQZ_SerialDevice(int logId, const TQZ_SerialDevice& clone);
  ~TQZ_SerialDevice() override;

  // The name under which the port is shown and looked up: its path.
  const std::string& DisplayName() const { return FDevicePath; }
  std::string ToString() const;

  bool OpenPort(std::string& errorText) override;
  void ClosePort() override;
  // One read of at most n bytes (n taken as 1..255); empty when nothing came.
  std::string DeviceRead(uint32_t n) override;
  // The bytes of data, written whole; a short write is a failure.
  bool DeviceWrite(const std::string& data) override;
  // The silence check: true (QZ_HardwareFault) for a counter that never sent
  // a report; an interruption after time stamps is reported once
  // (QZ_Err_DataTransferInterrupted) while the port stays open.
  bool CheckDeviceClosed() override;
  void SetReceivedSec(uint32_t value) override;
  void QuitError() override;
  bool IsEqual(const TQZ_BaseDevice* other) const override;
  void IncReportCounter() override;

  bool IsHandleClosed() const;
  // Time source of the silence rules (tests step it by hand).
  void SetClock(TClock clock) { FClock = std::move(clock); }

 private:
  std::chrono::steady_clock::time_point Now() const;
  void CloseHandle();  // with FIoLock held
  // The port went away (unplugged, or the far end of a pseudo-terminal closed).
  void HungUp(int code);
  // Fails the opening: error text, logged once, handle closed again.
  bool OpenFailed(int code, const std::string& context, std::string& errorText);

  std::mutex FIoLock;  // the handle and the read-ahead
  int FDevHandle = -1;
  std::atomic<bool> FCloseRequested{false};
  std::chrono::steady_clock::time_point FPortOpenedTime{};
  uint32_t FBaud = kBaud;
  std::string Fibuf;  // read ahead, not yet handed out
  size_t FibufPos = 0;
  bool FSuppressErrorOpen = false;
  std::atomic<uint32_t> FReportCounter{0};
  // The interruption rule: when the last report came, and whether this
  // silence has been reported.
  std::chrono::steady_clock::time_point FLastReportTime{};
  bool FInterruptionReported = false;
  TClock FClock;
};
