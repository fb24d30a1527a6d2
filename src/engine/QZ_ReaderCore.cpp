/*
 * Holds what the framing readers share around one device: the command queue, error collection,
 * byte consumption and the handling of version answers. SendCommand may enter commands from any
 * thread under FCmdLock. After a read, the report thread sees FCmdCount and switches FRxMode to
 * rxCommand; WriteNextCommand or DropNextCommand then takes one command and switches back to
 * rxData. Readers peek through the device and commit with Consume, which confirms the bytes and
 * counts them in the global statistics.
 */
#include "engine/QZ_ReaderCore.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include <fmt/format.h>

#include "engine/QZ_FrameBytes.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/Statistics.h"

TQZ_ReaderCore::TQZ_ReaderCore(TQZ_BaseDevice* device) : FLogId(device->LogId()), FDevice(device) {}

TQZ_ReaderCore::~TQZ_ReaderCore() = default;

// --- commands --------------------------------------------------------------------

TQZ_Result TQZ_ReaderCore::SendCommand(std::string& text) {
  bool queued = false;
  {
    std::lock_guard lock(FCmdLock);
    // A command is queued when the device keeps no list of its own, or when earlier ones still
    // wait here, so it cannot overtake them.
    if (!FDevice->HasCommandList() || !FCmdList.empty()) {
      FCmdList.push_back(text);
      // FCmdCount is written under the lock but read without it by CommandsWaiting.
      FCmdCount = static_cast<uint32_t>(FCmdList.size());
      queued = true;
    }
  }
  if (queued) {
    LogIt(FLogId, "### TQZ_ReportDevice.SendCommand: add to CmdList=" + AnsiToHex(text));
    // A read waiting for data on a quiet line would hold the command up to 200 ms.
    FDevice->WakeReader();
    return QZ_No_Err;
  }
  // The device keeps its own queue; going through ours would only delay it.
  if (FDevice->DeviceWrite(text)) return QZ_No_Err;
  // A failed direct write returns the device's error code, or QZ_No_Err when the device reports
  // none.
  return CheckDeviceError(text);
}

uint32_t TQZ_ReaderCore::PendingCmdsCount() const {
  uint32_t n;
  {
    std::lock_guard lock(FCmdLock);
    n = static_cast<uint32_t>(FCmdList.size());
  }
  // The device is asked after the lock has been released.
  return n + FDevice->PendingCmdsCount();
}

bool TQZ_ReaderCore::TakeCommand(std::string& cmd) {
  std::lock_guard lock(FCmdLock);
  if (FCmdList.empty()) return false;
  cmd = std::move(FCmdList.front());
  FCmdList.pop_front();
  FCmdCount = static_cast<uint32_t>(FCmdList.size());
  return true;
}

void TQZ_ReaderCore::SwitchToCommandsIfWaiting() {
  if (CommandsWaiting()) FRxMode = rxCommand;
}

TQZ_Result TQZ_ReaderCore::WriteNextCommand(TQZ_ReportResult& out) {
  std::string cmd;
  TQZ_Result result = QZ_No_Err;
  if (TakeCommand(cmd)) {
    LogIt(FLogId, "{cs" + AnsiToHex(cmd) + "}");
    if (!FDevice->DeviceWrite(cmd)) {
      result = CheckDeviceError(out.Error);
      LogIt(FLogId, "### ReportDevice.BaseProcessCommand " + AnsiToHex(cmd));
      if (result == QZ_No_Err) {
        // A device that failed without saying why must not make the command vanish silently.
        result = QZ_WriteError;
        out.Error = "BaseProcessCommand: DeviceWrite failed " + AnsiToHex(cmd);
      }
    }
  }
  // Data mode is restored even when the queue was empty or the write failed, so a read follows
  // every command attempt.
  FRxMode = rxData;
  return result;
}

TQZ_Result TQZ_ReaderCore::DropNextCommand() {
  std::string cmd;
  if (TakeCommand(cmd)) LogIt(FLogId, "### ReportDevice.FileProcessCommand: ignore " + AnsiToHex(cmd));
  FRxMode = rxData;
  return QZ_No_Err;
}

// --- errors and shared steps ------------------------------------------------------

TQZ_Result TQZ_ReaderCore::CheckDeviceError(std::string& text) {
  const TQZ_Result code = FDevice->ErrorCode();
  if (code == QZ_No_Err) return QZ_No_Err;
  try {
    GlobalStatistic().AddError(code);
    text = FDevice->ErrorMessage();
    // QuitError clears the error, so the same error is not returned by the next check.
    FDevice->QuitError();
    // Bytes were thrown away, so the next frame may well be cut.
    if (code == QZ_Err_ReceiveBufferOverflow) BytesLost();
    return code;
  } catch (const std::exception& e) {
    LogException(FLogId, "ReportDevice.CheckDeviceError", &e);
    // Exceptions from the statistics or the device are logged and passed on unchanged.
    throw;
  }
}

TQZ_Result TQZ_ReaderCore::NoReport(TQZ_ReportResult& out, std::string_view reader) {
  const TQZ_Result result = CheckDeviceError(out.Error);
  if (result != QZ_No_Err) LogIt(FLogId, fmt::format("### {}.DeviceError={}", reader, out.Error));
  SwitchToCommandsIfWaiting();
  return result;
}

void TQZ_ReaderCore::WaitForMore(uint32_t have) {
  // The request is capped at kFrameRoom; the peek's result and bytes are not used.
  const uint32_t want = std::min<uint32_t>(have + 1, kFrameRoom);
  FDevice->PeekInto(FFrame.data(), want);
}

void TQZ_ReaderCore::Consume(uint32_t n) {
  if (n == 0) return;
  FDevice->ConfirmPeekedData(n);
  GlobalStatistic().AddBytesRead(n);
}

bool TQZ_ReaderCore::SkipUntil(bool (*isMark)(uint8_t), bool takeMark, bool asHex, uint32_t& skipped,
                               std::string& shown) {
  skipped = 0;
  shown.clear();
  bool found = false;
  while (!found) {
    // Works in chunks of at most kFrameRoom buffered bytes and stops when the buffer is empty or a
    // mark is found; skipped counts the bytes before the mark, not the mark itself.
    const uint32_t amount = std::min<uint32_t>(FDevice->BufferAmount(), kFrameRoom);
    if (amount == 0 || !FDevice->PeekInto(FFrame.data(), amount)) break;
    uint32_t i = 0;
    while (i < amount && !isMark(FFrame[i])) ++i;
    found = i < amount;
    const size_t show = std::min<size_t>(i, QZ_LogSkipped);
    // The size check comes before each append, so shown may run up to one chunk past its cap.
    if (asHex && shown.size() < 2 * QZ_LogSkipped) shown += QZ_Hex(FFrame.data(), show);
    if (!asHex && shown.size() < QZ_LogSkipped) shown.append(QZ_Chars(FFrame.data(), show));
    skipped += i;
    Consume(found && takeMark ? i + 1 : i);
  }
  return found;
}

bool TQZ_ReaderCore::Logging() const { return LogIsEnabled(FLogId); }

std::chrono::steady_clock::time_point TQZ_ReaderCore::Now() const {
  return FClock ? FClock() : std::chrono::steady_clock::now();
}

void TQZ_ReaderCore::LogReportText(std::string_view report) {
  if (!LogReport.load(std::memory_order_relaxed) || !Logging()) return;
  LogIt(FLogId, "               " + AnsiToHex(report));
}

void TQZ_ReaderCore::AfterGoodReport(std::string_view report, bool firmware) {
  // Only version answers carry these; most reports leave after one search.
  if (report.find("VERSION") == std::string_view::npos) return;
  uint8_t id;
  if (ExtractUserID(report, id)) FDevice->SetCFUserID(id);
  if (!firmware) return;
  int32_t version;
  std::string date;
  // On failure the last good version and date are kept.
  if (ExtractFirmwareVersionDate(report, version, date)) {
    FVersion = version;
    FFirmwareDate = date;
    LogIt(FLogId, fmt::format("FirmwareVersion={}, Date={}", version, date));
  }
}

bool TQZ_ReaderCore::ExtractUserID(std::string_view report, uint8_t& id) {
  if (report.find("VERSION") == std::string_view::npos) return false;
  const size_t p = report.find("User");
  if (p == std::string_view::npos) return false;
  const size_t at = p + 4;
  // Only one digit is read: "User12" gives 1.
  if (at < report.size() && report[at] >= '0' && report[at] <= '9') {
    id = static_cast<uint8_t>(report[at] - '0');
    LogIt(FLogId, fmt::format("ExtractUserID: {}", id));
    return true;
  }
  // A non-digit, or nothing at all after "User", is logged as a conversion error and returns
  // false.
  const EConvertError e("'" + std::string(report.substr(at, 1)) + "' is not a valid integer value");
  LogException(FLogId, "ExtractUserID failed", &e);
  return false;
}

bool TQZ_ReaderCore::ExtractFirmwareVersionDate(std::string_view report, int32_t& version,
                                                std::string& date) {
  const size_t v = report.find("VERSION");
  if (v == std::string_view::npos || report.find(": ") == std::string_view::npos) return false;
  std::string_view rest = report.substr(v);
  LogIt(FLogId, "GetReport: " + std::string(rest));
  const size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return false;  // the ": " stood before "VERSION"
  rest.remove_prefix(colon + 2);

  std::string_view number = rest;
  while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
  size_t digits = 0;
  while (digits < number.size() && number[digits] >= '0' && number[digits] <= '9') ++digits;
  int32_t value = 0;
  // from_chars fails on a number too large for int32_t, and the answer is then rejected.
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + digits, value);
  (void)ptr;
  if (digits == 0 || ec != std::errc()) return false;

  // Without a "CF " there is no date in the answer.
  date.clear();
  // Example: rest "17 CF d1 x" gives version 17 and date "d1"; the date runs to the next blank or
  // to the end.
  const size_t cf = rest.find("CF ");
  if (cf != std::string_view::npos) {
    std::string_view d = rest.substr(cf + 3);
    date = std::string(d.substr(0, d.find(' ')));
  }
  version = value;
  LogIt(FLogId, fmt::format("ExtractFirmware Version: {} Date: {}", version, date));
  return true;
}
