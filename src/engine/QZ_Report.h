#pragma once
// Report reader: turns the byte stream of one device into reports (two bytes of
// report code or header word, then the payload), one framing per transport:
// binary frames (USB, network, CAN, binary files), the serial stop-and-wait
// handshake, simulator records, data-server records, archive records and text
// files. Broken frames are reported once and the reader resynchronises; an
// incomplete frame is never an error, it waits untouched in the ring buffer.
// Commands queued by the session go out between two reports.
//
// One report thread calls GetReport; SendCommand and PendingCmdsCount may come
// from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "devices/QZ_BaseDevice.h"
#include "foundation/QZ_DllCommon.h"

class TQZ_FileReplay;
class TQZ_ReportCounting;

// What the next GetReport does: send one queued command, or read.
enum TReadModes : uint8_t { rxCommand, rxData };

class TQZ_ReportDevice {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  // Bytes a serial frame may hold between its end bytes.
  static constexpr uint32_t kMaxSerialFrame = 260;
  // Silence on a serial line after which the partial frame is dropped and 0xBC sent.
  static constexpr std::chrono::milliseconds kSerialSilence{1000};
  // A command character whose echo does not come within the silence is sent
  // again this many times; then the command is dropped and data flow again.
  static constexpr int kEchoRetries = 3;

  // The device is not owned; it must outlive the reader.
  explicit TQZ_ReportDevice(TQZ_BaseDevice* device);
  ~TQZ_ReportDevice();
  TQZ_ReportDevice(const TQZ_ReportDevice&) = delete;
  TQZ_ReportDevice& operator=(const TQZ_ReportDevice&) = delete;

  // Whether a reader can frame this device's bytes. A source refuses a device
  // for which this is false, with `reason` as its message.
  static bool Supported(const TQZ_BaseDevice& device, std::string* reason = nullptr);
  bool Supported() const { return FSupported; }

  // QZ_No_Err with the report in text, or with empty text when nothing complete
  // has arrived; an error code with its message in text. text keeps its capacity.
  TQZ_Result GetReport(std::string& text);
  // Queues a command (or hands it straight to a device that queues its own).
  // On a device error text receives the device's message.
  TQZ_Result SendCommand(std::string& text);
  // Commands waiting here plus those waiting in the device.
  uint32_t PendingCmdsCount() const;
  // The device's error, counted, copied into text and cleared; QZ_No_Err when none.
  TQZ_Result CheckDeviceError(std::string& text);
  // Read-once: a command with the high bit set went through on the serial line,
  // so the counter dropped what it had buffered.
  bool SerialBufferCleared();

  // User id digit of a version answer ("VERSION … User<d>").
  bool ExtractUserID(std::string_view report, uint8_t& id);
  // Firmware version number and date of a version answer ("VERSION …: <n> … CF <date> …").
  bool ExtractFirmwareVersionDate(std::string_view report, int32_t& version, std::string& date);

  TReadModes RxMode() const { return FRxMode; }
  int32_t Version() const { return FVersion; }
  const std::string& FirmwareDate() const { return FFirmwareDate; }
  TQZ_BaseDevice* Device() const { return FDevice; }
  // Name of the framing reader in use ("USBGetReport", "SerialGetReport", …).
  const char* ReaderName() const;
  // Time source of the serial silence rule (tests step it by hand).
  void SetClock(TClock clock) { FClock = std::move(clock); }

  // Write every report to the diagnostic log (when the log is enabled).
  std::atomic<bool> LogReport{false};

 private:
  using TReader = TQZ_Result (TQZ_ReportDevice::*)(std::string& text);

  // Framing readers.
  TQZ_Result USBGetReport(std::string& text);
  TQZ_Result SerialGetReport(std::string& text);
  TQZ_Result DemoGetReport(std::string& text);
  TQZ_Result TCPGetReport(std::string& text);
  TQZ_Result ArchiveGetReport(std::string& text);
  TQZ_Result FileGetBinReport(std::string& text);
  TQZ_Result FileGetTextReport(std::string& text);
  TQZ_Result UnsupportedGetReport(std::string& text);

  // Command senders.
  TQZ_Result BaseProcessCommand(std::string& text);
  TQZ_Result FileProcessCommand(std::string& text);
  TQZ_Result ProcessCommandSerial(std::string& text);

  // Binary frames.
  TQZ_Result ReadBinaryFrame(std::string& text);
  TQZ_Result BinaryFormatError(std::string& text, std::string_view message, bool ignorable);
  bool SkipToFrameEnd();
  // Drops bytes up to the first that isMark accepts (that one too with takeMark);
  // skipped and shown (hex or characters) are for the log line.
  bool SkipUntil(bool (*isMark)(uint8_t), bool takeMark, bool asHex, uint32_t& skipped,
                 std::string& shown);
  // Simulator records.
  bool FindRecordMarker();
  // Serial frames.
  bool SerialFrameEnd(uint8_t e, std::string& text, TQZ_Result& result);
  TQZ_Result SerialSilence(std::string& text);
  TQZ_Result EchoSilence(std::string& text);
  // True when more than kSerialSilence passed since the last byte; restarts the clock then.
  bool SilenceElapsed();
  std::chrono::steady_clock::time_point Now() const;
  // A failed write leaves the device's message in text and clears its error.
  bool SerialWrite(uint8_t b, std::string& text);
  TQZ_Result SerialWriteFailed(std::string_view logText, const std::string& text);
  void ResetSerialFrame();
  // Data-server records.
  bool SkipToRecordStart();
  TQZ_Result TcpFormatError(std::string& text, std::string_view message, std::string_view logText);

  // Nothing (more) to read: the device's error, if any; commands go out next.
  TQZ_Result NoReport(std::string& text, std::string_view reader);
  // One byte more than `have` was asked for, so the device runs its close check
  // and, when blocking, waits for data.
  void WaitForMore(uint32_t have);
  void Consume(uint32_t n);
  void SwitchToCommandsIfWaiting();
  bool TakeCommand(std::string& cmd);
  void AfterGoodReport(std::string_view report, bool firmware);
  void LogReportText(std::string_view report);
  bool Logging() const;

  int32_t FLogId;
  TQZ_BaseDevice* FDevice;
  TQZ_FileReplay* FFileReplay = nullptr;
  TQZ_ReportCounting* FReportCounting = nullptr;
  bool FSupported = true;
  std::string FUnsupportedReason;

  mutable std::mutex FCmdLock;  // guards FCmdList
  std::deque<std::string> FCmdList;
  std::atomic<uint32_t> FCmdCount{0};  // FCmdList's size, read without the lock

  TReadModes FRxMode = rxData;
  TReader FGetReport = nullptr;
  TReader FProcessCommand = nullptr;
  int32_t FVersion = 0;
  std::string FFirmwareDate;
  bool FIgnoreNextFormatError = false;
  bool FMissingKennung = false;
  uint32_t FCheckSum = 0;
  std::string FCmdStringSerial;
  uint32_t FCmdCharCount = 0;
  int FEchoRetries = 0;
  std::string FCMDEcho;
  uint8_t FLastChar = ' ';
  uint8_t FLastEOL = 0xFF;
  uint8_t FLastAckn = 0xFE;
  int FOffset = 0;
  std::array<uint8_t, kMaxSerialFrame> FReceivedString{};
  uint32_t FRecIndex = 0;
  std::chrono::steady_clock::time_point FRxDTime{};
  bool FRxDTimeSet = false;
  std::atomic<bool> FSerialBufferCleared{false};
  bool FmissingBF = false;
  bool FignoreNextBF = false;
  bool FBinProbeLogged = false;
  TClock FClock;

  // Frames are peeked here: the largest is a simulator record of 255 channels
  // (7 + 8 × 255 bytes); a binary frame takes at most 255 + 259 + 1.
  std::array<uint8_t, 2048> FFrame{};
  // Decoded body and checksum of a binary frame (never more than its escaped bytes).
  std::array<uint8_t, 2048> FBody{};
};
