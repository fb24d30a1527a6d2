/*
 * Cuts binary frames out of the device's peeked bytes and decodes them into reports. Read first
 * settles what earlier calls left behind: an end byte still owed, or a resync still under way.
 * ReadFrame then peeks the header and the whole frame, unescapes and checksums the body, and only
 * then consumes it. A broken frame is consumed up to its stop byte and turned into an error by
 * FormatError, which swallows one ignorable error while FIgnoreNextFormatError is set. Bytes leave
 * the device only through FCore.Consume, so an incomplete frame stays buffered for the next call.
 */
#include "engine/QZ_BinaryFrameReader.h"

#include <fmt/format.h>

#include "engine/QZ_FrameBytes.h"
#include "foundation/LogUnit.h"

// Starting with the flag set lets the first cut frame pass silently; BytesLost sets it again
// later.
TQZ_BinaryFrameReader::TQZ_BinaryFrameReader(TQZ_ReaderCore& core, bool firstFrameMayBeCut)
    : TQZ_FramingReader(core), FIgnoreNextFormatError(firstFrameMayBeCut) {}

// Clears both resync flags so the next Read begins at a frame header; FIgnoreNextFormatError is
// kept.
void TQZ_BinaryFrameReader::ForgetResync() {
  FSkipToFrameEnd = false;
  FEndByteDue = false;
}

TQZ_Result TQZ_BinaryFrameReader::Read(TQZ_ReportResult& out) {
  // Only a frame end is dropped here; any other byte stays and is read as the next frame's header,
  // and the flag is cleared either way.
  if (FEndByteDue) {
    uint8_t c;
    if (!FDevice.PeekChar(c)) return FCore.NoReport(out, "USBGetReport");
    FEndByteDue = false;
    if (QZ_IsFrameEnd(c)) {
      FCore.Consume(1);
    } else if (FCore.LogReport.load(std::memory_order_relaxed)) {
      LogIt(FCore.LogId(), "### USBGetReport.ignoreNextBF: NICHT überlesen=" + QZ_Hex(c));
    }
  }
  // While resynchronising, no frame is read until an end byte has been dropped; an empty buffer
  // ends the call with no report.
  if (FSkipToFrameEnd && !SkipToFrameEnd()) return FCore.NoReport(out, "USBGetReport");
  return ReadFrame(out);
}

bool TQZ_BinaryFrameReader::SkipToFrameEnd() {
  uint8_t c;
  // An empty buffer returns before SkipUntil, so no log line is written when there is nothing to
  // skip.
  if (!FDevice.PeekChar(c)) return false;
  uint32_t skipped;
  std::string shown;
  const bool found = FCore.SkipUntil(QZ_IsFrameEnd, true, true, skipped, shown);
  LogIt(FCore.LogId(), fmt::format("### USBGetReport.missingBF überlesen ({}): {}", skipped, shown));
  if (found) FSkipToFrameEnd = false;
  return found;
}

TQZ_Result TQZ_BinaryFrameReader::ReadFrame(TQZ_ReportResult& out) {
  const int logId = FCore.LogId();
  uint8_t head[2];
  if (!FDevice.PeekInto(head, 2)) return FCore.NoReport(out, "USBGetReport");
  // Example: head {1, 5} gives 1 + 5 + 1 = 7 bytes: two header bytes, one escape byte and four
  // decoded bytes (three of report, one checksum). A length byte of 0 means 256.
  const uint32_t length = QZ_FrameLength(head[1]);
  const uint32_t size = head[0] + length + 1;  // without the end byte
  uint8_t* const frame = FFrame.data();
  if (!FDevice.PeekInto(frame, size)) return FCore.NoReport(out, "USBGetReport");
  // The header is peeked twice; when the bytes differ, the call returns no report and consumes
  // nothing, so the next Read starts over.
  if (frame[0] != head[0] || frame[1] != head[1]) {
    LogIt(logId, fmt::format("### USBGetReport.escLenStr({}) stimmt nicht mehr. Wurde Puffer gelöscht? s={}",
                             QZ_Hex(head, 2), QZ_Hex(frame, size)));
    return QZ_No_Err;
  }

  uint8_t* const body = FBody.data();
  uint32_t count = 0;
  uint32_t sum = head[1];
  int offset = 0;
  for (uint32_t i = 2; i < size; ++i) {
    const uint8_t b = frame[i];
    // An escape makes the next byte decode 4 lower, so 0xBC 0xC3 gives 0xBF; an unescaped
    // 0xBD..0xBF ends the frame early.
    if (b >= QZ_FrameEscape && b <= QZ_FrameEndBF) {
      if (b == QZ_FrameEscape) {
        offset = QZ_FrameEscapeOffset;
        continue;
      }
      // A stop: the frame was cut (end byte) or garbled ($BE). Either way it
      // is broken up to here; the device's own error, if any, says more.
      const bool isEnd = b != QZ_FrameIllegalBE;
      LogIt(logId, isEnd ? "### USBGetReport.USB unerwartetes $BF, $BD empfangen ! ###############"
                         : "#### USBGetReport.unerlaubtes $BE empfangen ! ####");
      LogIt(logId, fmt::format("### USBGetReport.bisher verarbeitet({}): {}", isEnd ? "$BF/$BD" : "$BE",
                               QZ_Hex(frame, i)));
      FCore.Consume(i + 1);  // the end byte closes the broken frame; a $BE is dropped with it
      if (!isEnd) FSkipToFrameEnd = true;
      // A pending device error is returned in place of the format error and leaves
      // FIgnoreNextFormatError as it was.
      const TQZ_Result deviceError = FCore.CheckDeviceError(out.Error);
      if (deviceError != QZ_No_Err) return deviceError;
      return isEnd ? FormatError(out, "GetReport: unexpected end character received", true)
                   : FormatError(out, "GetReport: received illegal $BE", false);
    }
    const auto d = static_cast<uint8_t>(b + offset);
    offset = 0;
    body[count++] = d;
    sum += d;
  }

  // A decoded length other than the announced one means the escape count lied;
  // the body would not be what the length byte says, so it is as bad as a wrong sum.
  const bool lengthOk = count == length - 1;
  // The checksum passes when the length byte plus every decoded byte sums to 0 in the low 8 bits,
  // or in the low 7 when the first body byte has its top bit set.
  const uint32_t mask = (count > 0 && (body[0] & 0x80)) ? 0x7F : 0xFF;
  if (!lengthOk || (sum & mask) != 0) {
    if (!lengthOk) LogIt(logId, fmt::format("### USBGetReport.Len error: Len={} LenFound={}", length, count));
    LogIt(logId, fmt::format("### USBGetReport.CHK error: Len={} ChkFound={} ChkClaimed={}", length,
                             QZ_Hex(static_cast<uint8_t>(sum)), count > 0 ? QZ_Hex(body[count - 1]) : ""));
    LogIt(logId, "### USBGetReport.bisher verarbeitet(CheckSum): " + QZ_Hex(frame, size));
    FCore.Consume(size);
    FSkipToFrameEnd = true;
    return FormatError(out, "GetReport: CheckSum error", true);
  }

  FCore.Consume(size);
  out.Report.assign(reinterpret_cast<const char*>(body), count - 1);
  FIgnoreNextFormatError = false;

  uint8_t next;
  // The end byte is taken now only if it is already buffered; a different byte is left in place
  // for the next frame.
  if (FDevice.BufferAmount() > 0 && FDevice.PeekChar(next)) {
    if (QZ_IsFrameEnd(next)) {
      FCore.Consume(1);
    } else {
      LogIt(logId, "### USBGetReport nächstes Zeichen kein BF: " + QZ_Hex(next));
    }
  } else {
    // The end byte is still on its way; it is skipped when it comes.
    FEndByteDue = true;
    LogIt(logId, "### USBGetReport.ignoreNextBF");
  }
  FCore.AfterGoodReport(out.Report, true);
  FCore.LogReportText(out.Report);
  FCore.SwitchToCommandsIfWaiting();
  return QZ_No_Err;
}

TQZ_Result TQZ_BinaryFrameReader::FormatError(TQZ_ReportResult& out, std::string_view message,
                                              bool ignorable) {
  FCore.SwitchToCommandsIfWaiting();
  // Only one ignorable error is swallowed per arming of the flag; a $BE is never ignorable.
  if (ignorable && FIgnoreNextFormatError) {
    FIgnoreNextFormatError = false;
    LogIt(FCore.LogId(), "### USBGetReport.IgnoreNextFormatError");
    out.Error.clear();
    return QZ_No_Err;
  }
  out.Error.assign(message);
  return QZ_Err_BadFormat;
}
