#include "engine/QZ_ServerRecordReader.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/QZ_FrameBytes.h"
#include "foundation/LogUnit.h"
#include "foundation/Statistics.h"

namespace {

constexpr uint8_t kRecordStart = 0x01;
constexpr uint8_t kLengthEnd = 0x02;
// The 0x02 comes within this many bytes.
constexpr uint32_t kHead = 8;

}  // namespace

TQZ_Result TQZ_ServerRecordReader::Read(TQZ_ReportResult& out) {
  if (FSkipToRecordStart && !SkipToRecordStart()) return FCore.NoReport(out, "TCPGetReport");

  uint8_t* const f = FCore.Frame();
  uint8_t c;
  if (!FDevice.PeekChar(c)) return FCore.NoReport(out, "TCPGetReport");
  const uint32_t n = std::min<uint32_t>(FDevice.BufferAmount(), kHead);
  if (n == 0 || !FDevice.PeekInto(f, n)) return FCore.NoReport(out, "TCPGetReport");
  uint32_t i02 = 1;
  bool digitsOnly = true;
  for (; i02 < n && f[i02] != kLengthEnd; ++i02) digitsOnly = digitsOnly && f[i02] >= '0' && f[i02] <= '9';
  const std::string_view peeked = QZ_Chars(f, n);
  if (f[0] != kRecordStart || (i02 == n && n == kHead)) {
    return FormatError(out, "GetReport: Format error, no TCP string: " + std::string(peeked),
                       fmt::format("### TCPGetReport.FormatError i01={}, i02={}, s={}",
                                   f[0] == kRecordStart ? 1 : 0, i02 < n ? i02 + 1 : 0, peeked));
  }
  const std::string_view digits = QZ_Chars(f + 1, i02 - 1);
  if (!digitsOnly || (i02 < n && digits.empty())) {
    return FormatError(out, "GetReport: Format error, no TCP string: " + std::string(peeked),
                       "### TCPGetReport.FormatError sub(len)=" + std::string(digits));
  }
  if (i02 == n) {
    // The 0x02 may still come within the first eight bytes.
    FCore.WaitForMore(n);
    return FCore.NoReport(out, "TCPGetReport");
  }
  uint32_t length = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), length);  // at most six digits

  // Peek the whole record: one that has not fully arrived stays where it is.
  const uint32_t head = i02 + 1;
  std::string& text = out.Report;
  text.resize(head + length);
  if (!FDevice.PeekInto(reinterpret_cast<uint8_t*>(text.data()), head + length)) {
    text.clear();
    return FCore.NoReport(out, "TCPGetReport");
  }
  if (!FDevice.ConfirmPeekedData(head + length)) {
    // The bytes vanished under us (the buffer was cleared): the record is lost.
    LogIt(FCore.LogId(), "### TCPGetReport.FormatError sub empty, subAnz=0");
    FSkipToRecordStart = true;
    FCore.SwitchToCommandsIfWaiting();
    out.Error = "GetReport: Format error, not enough bytes: ";
    return QZ_Err_BadFormat;
  }
  GlobalStatistic().AddBytesRead(head + length);
  text.erase(0, head);
  FCore.LogReportText(text);
  FCore.SwitchToCommandsIfWaiting();
  return QZ_No_Err;
}

TQZ_Result TQZ_ServerRecordReader::FormatError(TQZ_ReportResult& out, std::string_view message,
                                               std::string_view logText) {
  LogIt(FCore.LogId(), logText);
  // Drop the first byte, so that the search for the next record start cannot
  // find this same broken record again.
  FCore.Consume(1);
  FSkipToRecordStart = true;
  FCore.SwitchToCommandsIfWaiting();
  out.Error.assign(message);
  return QZ_Err_BadFormat;
}

bool TQZ_ServerRecordReader::SkipToRecordStart() {
  uint8_t c;
  if (!FDevice.PeekChar(c)) return false;
  uint32_t skipped;
  std::string shown;
  const bool found =
      FCore.SkipUntil([](uint8_t b) { return b == kRecordStart; }, false, false, skipped, shown);
  if (skipped > 0)
    LogIt(FCore.LogId(), fmt::format("### TCPGetReport.missingBF überlesen ({}): {}", skipped, shown));
  if (found) FSkipToRecordStart = false;
  return found;
}
