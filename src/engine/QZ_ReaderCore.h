#pragma once
// What every framing reader shares: the device, the command queue, the
// device's error, the log of reports and the version answer. The report
// reader (engine/QZ_Report) is built on it and owns the framing readers, which
// reach it by reference.
//
// SendCommand and PendingCmdsCount may come from any thread; everything else
// runs on the one report thread that calls GetReport.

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

// What one read came to. Code QZ_No_Err: Report holds the report, or is empty
// when nothing complete has arrived; any other code: Error holds its message
// and Report is empty. Both keep their capacity from read to read.
struct TQZ_ReportResult {
  TQZ_Result Code = QZ_No_Err;
  std::string Report;
  std::string Error;
};

// What the next GetReport does: send one queued command, or read.
enum TReadModes : uint8_t { rxCommand, rxData };

class TQZ_ReaderCore {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  // The device is not owned; it must outlive the reader.
  explicit TQZ_ReaderCore(TQZ_BaseDevice* device);
  virtual ~TQZ_ReaderCore();
  TQZ_ReaderCore(const TQZ_ReaderCore&) = delete;
  TQZ_ReaderCore& operator=(const TQZ_ReaderCore&) = delete;

  // Queues a command (or hands it straight to a device that queues its own).
  // On a device error text receives the device's message.
  TQZ_Result SendCommand(std::string& text);
  // Commands waiting here plus those waiting in the device.
  uint32_t PendingCmdsCount() const;
  // The device's error, counted, copied into text and cleared; QZ_No_Err when none.
  TQZ_Result CheckDeviceError(std::string& text);

  // User id digit of a version answer ("VERSION … User<d>").
  bool ExtractUserID(std::string_view report, uint8_t& id);
  // Firmware version number and date of a version answer ("VERSION …: <n> … CF <date> …").
  bool ExtractFirmwareVersionDate(std::string_view report, int32_t& version, std::string& date);

  TReadModes RxMode() const { return FRxMode; }
  int32_t Version() const { return FVersion; }
  const std::string& FirmwareDate() const { return FFirmwareDate; }
  TQZ_BaseDevice* Device() const { return FDevice; }
  // Time source of rules that wait for silence (tests step it by hand).
  void SetClock(TClock clock) { FClock = std::move(clock); }

  // Write every report to the diagnostic log (when the log is enabled).
  std::atomic<bool> LogReport{false};

  // --- for the framing readers ---------------------------------------------------
  int LogId() const { return FLogId; }
  bool Logging() const;
  std::chrono::steady_clock::time_point Now() const;

  // Scratch room for peeking a frame: the largest is a simulator record of
  // 255 channels (7 + 8 × 255 bytes); a binary frame takes at most 255 + 259 + 1.
  static constexpr uint32_t kFrameRoom = 2048;
  uint8_t* Frame() { return FFrame.data(); }

  void SetRxMode(TReadModes mode) { FRxMode = mode; }
  // After a read: commands go out next if any are waiting.
  void SwitchToCommandsIfWaiting();
  bool CommandsWaiting() const { return FCmdCount.load(std::memory_order_relaxed) > 0; }
  bool TakeCommand(std::string& cmd);
  // Writes the next queued command to the device; a failure is an error.
  TQZ_Result WriteNextCommand(TQZ_ReportResult& out);
  // A recording takes no commands: the next one is logged and dropped.
  TQZ_Result DropNextCommand();

  // Nothing (more) to read: the device's error, if any; commands go out next.
  TQZ_Result NoReport(TQZ_ReportResult& out, std::string_view reader);
  // One byte more than `have` was asked for, so the device runs its close check
  // and, when blocking, waits for data.
  void WaitForMore(uint32_t have);
  void Consume(uint32_t n);
  // Drops bytes up to the first that isMark accepts (that one too with takeMark);
  // skipped and shown (hex or characters) are for the log line.
  bool SkipUntil(bool (*isMark)(uint8_t), bool takeMark, bool asHex, uint32_t& skipped,
                 std::string& shown);
  // User id and (from a counter's own frames) firmware of a version answer.
  void AfterGoodReport(std::string_view report, bool firmware);
  void LogReportText(std::string_view report);

 protected:
  // Bytes were thrown away before they were framed (the buffer overflowed).
  virtual void BytesLost() {}

 private:
  int32_t FLogId;
  TQZ_BaseDevice* FDevice;

  mutable std::mutex FCmdLock;  // guards FCmdList
  std::deque<std::string> FCmdList;
  std::atomic<uint32_t> FCmdCount{0};  // FCmdList's size, read without the lock

  TReadModes FRxMode = rxData;
  int32_t FVersion = 0;
  std::string FFirmwareDate;
  TClock FClock;
  std::array<uint8_t, kFrameRoom> FFrame{};
};

// One framing: cuts reports out of the device's bytes. Its state is its own.
class TQZ_FramingReader {
 public:
  explicit TQZ_FramingReader(TQZ_ReaderCore& core) : FCore(core), FDevice(*core.Device()) {}
  virtual ~TQZ_FramingReader() = default;
  TQZ_FramingReader(const TQZ_FramingReader&) = delete;
  TQZ_FramingReader& operator=(const TQZ_FramingReader&) = delete;

  // The reader's name in log lines ("USBGetReport", …).
  virtual const char* Name() const = 0;
  // One report into out.Report, or an error code with its message in
  // out.Error. Called in data mode only.
  virtual TQZ_Result Read(TQZ_ReportResult& out) = 0;
  // Bytes were thrown away before they reached this reader.
  virtual void BytesLost() {}

 protected:
  TQZ_ReaderCore& FCore;
  TQZ_BaseDevice& FDevice;
};
