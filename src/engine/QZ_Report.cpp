#include "engine/QZ_Report.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include <fmt/format.h>

#include "devices/QZ_ReaderHooks.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/Statistics.h"

namespace {

// Bytes 0xBC..0xBF travel escaped: 0xBC, then the byte + 4.
constexpr uint8_t kEscape = 0xBC;
constexpr uint8_t kEndBD = 0xBD;
constexpr uint8_t kIllegalBE = 0xBE;
constexpr uint8_t kEndBF = 0xBF;
constexpr int kEscapeOffset = -4;

// Simulator records: FB FB FB FB header count values, or FB FB FB FC code len payload.
constexpr uint8_t kMarker = 0xFB;
constexpr uint8_t kCommandMarker = 0xFC;
constexpr uint32_t kSimulHead = 7;
constexpr uint32_t kMarkerSearch = 260;

// Data-server records: 0x01, decimal length, 0x02, payload; the 0x02 within 8 bytes.
constexpr uint8_t kRecordStart = 0x01;
constexpr uint8_t kLengthEnd = 0x02;
constexpr uint32_t kTcpHead = 8;

// Skipped bytes shown in a log line; the count says how many there were.
constexpr size_t kLogSkipped = 256;

bool IsEnd(uint8_t b) { return b == kEndBF || b == kEndBD; }

// Length byte of a frame: 0..3 stand for 256..259.
uint32_t FrameLength(uint8_t n) { return n <= 3 ? n + 256u : n; }

std::string_view Chars(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

std::string Hex(const uint8_t* p, size_t n) { return AnsiToHex(Chars(p, n)); }
std::string Hex(uint8_t b) { return Hex(&b, 1); }

}  // namespace

TQZ_ReportDevice::TQZ_ReportDevice(TQZ_BaseDevice* device)
    : FLogId(device->LogId()), FDevice(device) {
  FFileReplay = dynamic_cast<TQZ_FileReplay*>(device);
  FReportCounting = dynamic_cast<TQZ_ReportCounting*>(device);
  FProcessCommand = &TQZ_ReportDevice::BaseProcessCommand;
  FSupported = Supported(*device, &FUnsupportedReason);
  if (!FSupported) {
    FGetReport = &TQZ_ReportDevice::UnsupportedGetReport;
    return;
  }
  switch (device->DevType()) {
    case QZ_Serial:
      FGetReport = &TQZ_ReportDevice::SerialGetReport;
      FProcessCommand = &TQZ_ReportDevice::ProcessCommandSerial;
      break;
    case QZ_HID:
    case QZ_CDC:
    case QZ_Remote:
    case QZ_Bluetooth:
      FGetReport = &TQZ_ReportDevice::USBGetReport;
      FIgnoreNextFormatError = true;  // the first frame after connecting may be cut
      break;
    case QZ_CAN_Razar: FGetReport = &TQZ_ReportDevice::USBGetReport; break;
    case QZ_BinFile:
      FGetReport = &TQZ_ReportDevice::FileGetBinReport;
      FProcessCommand = &TQZ_ReportDevice::FileProcessCommand;
      break;
    case QZ_TxtFile:
      FGetReport = &TQZ_ReportDevice::FileGetTextReport;
      FProcessCommand = &TQZ_ReportDevice::FileProcessCommand;
      break;
    case QZ_TCP_Device: FGetReport = &TQZ_ReportDevice::TCPGetReport; break;
    case QZ_TCP_Archive: FGetReport = &TQZ_ReportDevice::ArchiveGetReport; break;
    case QZ_Simul: FGetReport = &TQZ_ReportDevice::DemoGetReport; break;
    default: FGetReport = &TQZ_ReportDevice::UnsupportedGetReport; break;
  }
}

TQZ_ReportDevice::~TQZ_ReportDevice() = default;

bool TQZ_ReportDevice::Supported(const TQZ_BaseDevice& device, std::string* reason) {
  std::string why;
  switch (device.DevType()) {
    case QZ_RawFile:
      why = "QZ_RawData.bin files cannot be replayed: no report reader for device type QZ_RawFile";
      break;
    case QZ_BinFile:
    case QZ_TxtFile:
      if (!dynamic_cast<const TQZ_FileReplay*>(&device))
        why = "No report reader for device type " + TQZ_BaseDevice::DeviceTypeName(device.DevType()) +
              ": the device cannot replay a file";
      break;
    case QZ_Serial:
    case QZ_HID:
    case QZ_CDC:
    case QZ_Remote:
    case QZ_CAN_Razar:
    case QZ_TCP_Device:
    case QZ_TCP_Archive:
    case QZ_Bluetooth:
    case QZ_Simul: break;
    default:
      why = "No report reader for device type " + TQZ_BaseDevice::DeviceTypeName(device.DevType());
      break;
  }
  if (reason) *reason = why;
  return why.empty();
}

const char* TQZ_ReportDevice::ReaderName() const {
  if (FGetReport == &TQZ_ReportDevice::USBGetReport) return "USBGetReport";
  if (FGetReport == &TQZ_ReportDevice::SerialGetReport) return "SerialGetReport";
  if (FGetReport == &TQZ_ReportDevice::DemoGetReport) return "DemoGetReport";
  if (FGetReport == &TQZ_ReportDevice::TCPGetReport) return "TCPGetReport";
  if (FGetReport == &TQZ_ReportDevice::ArchiveGetReport) return "ArchiveGetReport";
  if (FGetReport == &TQZ_ReportDevice::FileGetBinReport) return "FileGetBinReport";
  if (FGetReport == &TQZ_ReportDevice::FileGetTextReport) return "FileGetTextReport";
  return "none";
}

TQZ_Result TQZ_ReportDevice::GetReport(std::string& text) {
  text.clear();
  return (this->*FGetReport)(text);
}

// --- commands --------------------------------------------------------------------

TQZ_Result TQZ_ReportDevice::SendCommand(std::string& text) {
  bool queued = false;
  {
    std::lock_guard lock(FCmdLock);
    if (!FDevice->HasCommandList() || !FCmdList.empty()) {
      FCmdList.push_back(text);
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
  return CheckDeviceError(text);
}

uint32_t TQZ_ReportDevice::PendingCmdsCount() const {
  uint32_t n;
  {
    std::lock_guard lock(FCmdLock);
    n = static_cast<uint32_t>(FCmdList.size());
  }
  return n + FDevice->PendingCmdsCount();
}

bool TQZ_ReportDevice::TakeCommand(std::string& cmd) {
  std::lock_guard lock(FCmdLock);
  if (FCmdList.empty()) return false;
  cmd = std::move(FCmdList.front());
  FCmdList.pop_front();
  FCmdCount = static_cast<uint32_t>(FCmdList.size());
  return true;
}

void TQZ_ReportDevice::SwitchToCommandsIfWaiting() {
  if (FCmdCount.load(std::memory_order_relaxed) > 0) FRxMode = rxCommand;
}

TQZ_Result TQZ_ReportDevice::BaseProcessCommand(std::string& text) {
  std::string cmd;
  TQZ_Result result = QZ_No_Err;
  if (TakeCommand(cmd)) {
    LogIt(FLogId, "{cs" + AnsiToHex(cmd) + "}");
    if (!FDevice->DeviceWrite(cmd)) {
      result = CheckDeviceError(text);
      LogIt(FLogId, "### ReportDevice.BaseProcessCommand " + AnsiToHex(cmd));
      if (result == QZ_No_Err) {
        // A device that failed without saying why must not make the command vanish silently.
        result = QZ_WriteError;
        text = "BaseProcessCommand: DeviceWrite failed " + AnsiToHex(cmd);
      }
    }
  }
  FRxMode = rxData;
  return result;
}

TQZ_Result TQZ_ReportDevice::FileProcessCommand(std::string& /*text*/) {
  std::string cmd;
  if (TakeCommand(cmd)) LogIt(FLogId, "### ReportDevice.FileProcessCommand: ignore " + AnsiToHex(cmd));
  FRxMode = rxData;
  return QZ_No_Err;
}

// --- errors and shared steps ------------------------------------------------------

TQZ_Result TQZ_ReportDevice::CheckDeviceError(std::string& text) {
  const TQZ_Result code = FDevice->ErrorCode();
  if (code == QZ_No_Err) return QZ_No_Err;
  try {
    GlobalStatistic().AddError(code);
    text = FDevice->ErrorMessage();
    FDevice->QuitError();
    // Bytes were thrown away, so the next frame may well be cut.
    if (code == QZ_Err_ReceiveBufferOverflow) FIgnoreNextFormatError = true;
    return code;
  } catch (const std::exception& e) {
    LogException(FLogId, "ReportDevice.CheckDeviceError", &e);
    throw;
  }
}

bool TQZ_ReportDevice::SerialBufferCleared() { return FSerialBufferCleared.exchange(false); }

TQZ_Result TQZ_ReportDevice::NoReport(std::string& text, std::string_view reader) {
  const TQZ_Result result = CheckDeviceError(text);
  if (result != QZ_No_Err) LogIt(FLogId, fmt::format("### {}.DeviceError={}", reader, text));
  SwitchToCommandsIfWaiting();
  return result;
}

void TQZ_ReportDevice::WaitForMore(uint32_t have) {
  const uint32_t want = std::min<uint32_t>(have + 1, static_cast<uint32_t>(FFrame.size()));
  FDevice->PeekInto(FFrame.data(), want);
}

void TQZ_ReportDevice::Consume(uint32_t n) {
  if (n == 0) return;
  FDevice->ConfirmPeekedData(n);
  GlobalStatistic().AddBytesRead(n);
}

bool TQZ_ReportDevice::Logging() const { return LogIsEnabled(FLogId); }

void TQZ_ReportDevice::LogReportText(std::string_view report) {
  if (!LogReport.load(std::memory_order_relaxed) || !Logging()) return;
  LogIt(FLogId, "               " + AnsiToHex(report));
}

void TQZ_ReportDevice::AfterGoodReport(std::string_view report, bool firmware) {
  // Only version answers carry these; most reports leave after one search.
  if (report.find("VERSION") == std::string_view::npos) return;
  uint8_t id;
  if (ExtractUserID(report, id)) FDevice->SetCFUserID(id);
  if (!firmware) return;
  int32_t version;
  std::string date;
  if (ExtractFirmwareVersionDate(report, version, date)) {
    FVersion = version;
    FFirmwareDate = date;
    LogIt(FLogId, fmt::format("FirmwareVersion={}, Date={}", version, date));
  }
}

bool TQZ_ReportDevice::ExtractUserID(std::string_view report, uint8_t& id) {
  if (report.find("VERSION") == std::string_view::npos) return false;
  const size_t p = report.find("User");
  if (p == std::string_view::npos) return false;
  const size_t at = p + 4;
  if (at < report.size() && report[at] >= '0' && report[at] <= '9') {
    id = static_cast<uint8_t>(report[at] - '0');
    LogIt(FLogId, fmt::format("ExtractUserID: {}", id));
    return true;
  }
  const EConvertError e("'" + std::string(report.substr(at, 1)) + "' is not a valid integer value");
  LogException(FLogId, "ExtractUserID failed", &e);
  return false;
}

bool TQZ_ReportDevice::ExtractFirmwareVersionDate(std::string_view report, int32_t& version,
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
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + digits, value);
  (void)ptr;
  if (digits == 0 || ec != std::errc()) return false;

  // Without a "CF " there is no date in the answer.
  date.clear();
  const size_t cf = rest.find("CF ");
  if (cf != std::string_view::npos) {
    std::string_view d = rest.substr(cf + 3);
    date = std::string(d.substr(0, d.find(' ')));
  }
  version = value;
  LogIt(FLogId, fmt::format("ExtractFirmware Version: {} Date: {}", version, date));
  return true;
}

TQZ_Result TQZ_ReportDevice::UnsupportedGetReport(std::string& text) {
  text = FUnsupportedReason;
  return QZ_DLL_internalError;
}

// --- binary frames ------------------------------------------------------------------

TQZ_Result TQZ_ReportDevice::USBGetReport(std::string& text) {
  if (FRxMode == rxCommand) return (this->*FProcessCommand)(text);
  if (FDevice->DemoData()) {
    LogIt(FLogId, "### USBGetReport umschalten auf Demodaten");
    FGetReport = &TQZ_ReportDevice::DemoGetReport;
    return DemoGetReport(text);
  }
  if (FignoreNextBF) {
    uint8_t c;
    if (!FDevice->PeekChar(c)) return NoReport(text, "USBGetReport");
    FignoreNextBF = false;
    if (IsEnd(c)) {
      Consume(1);
    } else if (LogReport.load(std::memory_order_relaxed)) {
      LogIt(FLogId, "### USBGetReport.ignoreNextBF: NICHT überlesen=" + Hex(c));
    }
  }
  if (FmissingBF && !SkipToFrameEnd()) return NoReport(text, "USBGetReport");
  return ReadBinaryFrame(text);
}

bool TQZ_ReportDevice::SkipUntil(bool (*isMark)(uint8_t), bool takeMark, bool asHex,
                                 uint32_t& skipped, std::string& shown) {
  skipped = 0;
  shown.clear();
  bool found = false;
  while (!found) {
    const uint32_t amount = std::min<uint32_t>(FDevice->BufferAmount(), FFrame.size());
    if (amount == 0 || !FDevice->PeekInto(FFrame.data(), amount)) break;
    uint32_t i = 0;
    while (i < amount && !isMark(FFrame[i])) ++i;
    found = i < amount;
    const size_t show = std::min<size_t>(i, kLogSkipped);
    if (asHex && shown.size() < 2 * kLogSkipped) shown += Hex(FFrame.data(), show);
    if (!asHex && shown.size() < kLogSkipped) shown.append(Chars(FFrame.data(), show));
    skipped += i;
    Consume(found && takeMark ? i + 1 : i);
  }
  return found;
}

bool TQZ_ReportDevice::SkipToFrameEnd() {
  uint8_t c;
  if (!FDevice->PeekChar(c)) return false;
  uint32_t skipped;
  std::string shown;
  const bool found = SkipUntil(IsEnd, true, true, skipped, shown);
  LogIt(FLogId, fmt::format("### USBGetReport.missingBF überlesen ({}): {}", skipped, shown));
  if (found) FmissingBF = false;
  return found;
}

TQZ_Result TQZ_ReportDevice::ReadBinaryFrame(std::string& text) {
  uint8_t head[2];
  if (!FDevice->PeekInto(head, 2)) return NoReport(text, "USBGetReport");
  const uint32_t length = FrameLength(head[1]);
  const uint32_t size = head[0] + length + 1;  // without the end byte
  uint8_t* const frame = FFrame.data();
  if (!FDevice->PeekInto(frame, size)) return NoReport(text, "USBGetReport");
  if (frame[0] != head[0] || frame[1] != head[1]) {
    LogIt(FLogId, fmt::format("### USBGetReport.escLenStr({}) stimmt nicht mehr. Wurde Puffer gelöscht? s={}",
                              Hex(head, 2), Hex(frame, size)));
    return QZ_No_Err;
  }

  uint8_t* const body = FBody.data();
  uint32_t count = 0;
  uint32_t sum = head[1];
  int offset = 0;
  for (uint32_t i = 2; i < size; ++i) {
    const uint8_t b = frame[i];
    if (b >= kEscape && b <= kEndBF) {
      if (b == kEscape) {
        offset = kEscapeOffset;
        continue;
      }
      // A stop: the frame was cut (end byte) or garbled ($BE). Either way it
      // is broken up to here; the device's own error, if any, says more.
      const bool isEnd = b != kIllegalBE;
      LogIt(FLogId, isEnd ? "### USBGetReport.USB unerwartetes $BF, $BD empfangen ! ###############"
                          : "#### USBGetReport.unerlaubtes $BE empfangen ! ####");
      LogIt(FLogId, fmt::format("### USBGetReport.bisher verarbeitet({}): {}",
                                isEnd ? "$BF/$BD" : "$BE", Hex(frame, i)));
      Consume(i + 1);  // the end byte closes the broken frame; a $BE is dropped with it
      if (!isEnd) FmissingBF = true;
      const TQZ_Result deviceError = CheckDeviceError(text);
      if (deviceError != QZ_No_Err) return deviceError;
      return isEnd ? BinaryFormatError(text, "GetReport: unexpected end character received", true)
                   : BinaryFormatError(text, "GetReport: received illegal $BE", false);
    }
    const auto d = static_cast<uint8_t>(b + offset);
    offset = 0;
    body[count++] = d;
    sum += d;
  }

  // A decoded length other than the announced one means the escape count lied;
  // the body would not be what the length byte says, so it is as bad as a wrong sum.
  const bool lengthOk = count == length - 1;
  const uint32_t mask = (count > 0 && (body[0] & 0x80)) ? 0x7F : 0xFF;
  if (!lengthOk || (sum & mask) != 0) {
    if (!lengthOk)
      LogIt(FLogId, fmt::format("### USBGetReport.Len error: Len={} LenFound={}", length, count));
    LogIt(FLogId, fmt::format("### USBGetReport.CHK error: Len={} ChkFound={} ChkClaimed={}", length,
                              Hex(static_cast<uint8_t>(sum)), count > 0 ? Hex(body[count - 1]) : ""));
    LogIt(FLogId, "### USBGetReport.bisher verarbeitet(CheckSum): " + Hex(frame, size));
    Consume(size);
    FmissingBF = true;
    return BinaryFormatError(text, "GetReport: CheckSum error", true);
  }

  Consume(size);
  text.assign(reinterpret_cast<const char*>(body), count - 1);
  FIgnoreNextFormatError = false;

  uint8_t next;
  if (FDevice->BufferAmount() > 0 && FDevice->PeekChar(next)) {
    if (IsEnd(next)) {
      Consume(1);
    } else {
      LogIt(FLogId, "### USBGetReport nächstes Zeichen kein BF: " + Hex(next));
    }
  } else {
    // The end byte is still on its way; it is skipped when it comes.
    FignoreNextBF = true;
    LogIt(FLogId, "### USBGetReport.ignoreNextBF");
  }
  AfterGoodReport(text, true);
  LogReportText(text);
  SwitchToCommandsIfWaiting();
  return QZ_No_Err;
}

TQZ_Result TQZ_ReportDevice::BinaryFormatError(std::string& text, std::string_view message,
                                               bool ignorable) {
  SwitchToCommandsIfWaiting();
  if (ignorable && FIgnoreNextFormatError) {
    FIgnoreNextFormatError = false;
    LogIt(FLogId, "### USBGetReport.IgnoreNextFormatError");
    text.clear();
    return QZ_No_Err;
  }
  text.assign(message);
  return QZ_Err_BadFormat;
}

// --- serial frames ------------------------------------------------------------------

void TQZ_ReportDevice::ResetSerialFrame() {
  FRecIndex = 0;
  FCheckSum = 0;
  FOffset = 0;
}

bool TQZ_ReportDevice::SerialWrite(uint8_t b, std::string& text) {
  if (FDevice->DeviceWrite(std::string(1, static_cast<char>(b)))) return true;
  text = FDevice->ErrorMessage();
  FDevice->QuitError();
  return false;
}

TQZ_Result TQZ_ReportDevice::SerialWriteFailed(std::string_view logText, const std::string& text) {
  LogIt(FLogId, fmt::format("{}: {}", logText, text));
  return QZ_WriteError;
}

TQZ_Result TQZ_ReportDevice::SerialGetReport(std::string& text) {
  if (FRxMode == rxCommand) return (this->*FProcessCommand)(text);
  for (;;) {
    const std::string s = FDevice->DeviceRead(1);
    if (s.empty()) return SerialSilence(text);
    FRxDTime = FClock ? FClock() : std::chrono::steady_clock::now();
    FRxDTimeSet = true;
    const auto b = static_cast<uint8_t>(s[0]);
    if (b == kEscape) {
      FOffset = kEscapeOffset;
      continue;
    }
    if (b == kIllegalBE) {
      // Reported once; the frame it fell into fails its check and is asked for again.
      text = "SerialGetReport: received illegal $BE";
      LogIt(FLogId, "### " + text);
      return QZ_Err_BadFormat;
    }
    if (IsEnd(b)) {
      TQZ_Result result;
      if (SerialFrameEnd(b, text, result)) return result;
      continue;
    }
    const auto d = static_cast<uint8_t>(b + FOffset);
    FOffset = 0;
    if (FRecIndex < kMaxSerialFrame) {
      FReceivedString[FRecIndex] = d;
    } else if (FRecIndex == kMaxSerialFrame) {
      // Once per frame: a line without end bytes would otherwise flood the log.
      LogIt(FLogId, fmt::format("SerialGetReport too many bytes received: {}, maximal length: {}",
                                FRecIndex + 1, kMaxSerialFrame));
    }
    if (FRecIndex < UINT32_MAX) ++FRecIndex;
    FCheckSum += d;
    FLastChar = d;
  }
}

// True when the read ends here, with result (and text) set.
bool TQZ_ReportDevice::SerialFrameEnd(uint8_t e, std::string& text, TQZ_Result& result) {
  result = QZ_No_Err;
  const auto nak = static_cast<uint8_t>(e & 0xFE);  // 0xBE or 0xBC: send it again
  if (FRecIndex == 0) {
    FOffset = 0;
    if (e == FLastEOL) {
      // The counter repeats its end byte: our acknowledgement got lost.
      if (Logging()) LogIt(FLogId, "{lA" + Hex(FLastAckn) + "}");
      if (SerialWrite(FLastAckn, text)) return false;
      result = SerialWriteFailed("SerialGetReport LastAckn " + Hex(FLastAckn), text);
      return true;
    }
    if (Logging()) LogIt(FLogId, "{of" + Hex(nak) + "}");
    if (SerialWrite(nak, text)) return false;
    result = SerialWriteFailed("SerialGetReport OLD=" + Hex(e), text);
    return true;
  }

  FLastEOL = e;
  const uint32_t claimed = FrameLength(FReceivedString[0]);
  if (FRecIndex != claimed || (FCheckSum & 0xFF) != 0) {
    LogIt(FLogId, fmt::format("### LEN or CHK error: LenFound={} LenClaimed={} ChkFound={} ChkClaimed={}",
                              FRecIndex, FReceivedString[0], Hex(static_cast<uint8_t>(FCheckSum)),
                              Hex(FLastChar)));
    ResetSerialFrame();
    FLastAckn = nak;
    if (SerialWrite(nak, text)) return false;
    result = SerialWriteFailed("SerialGetReport LastEOL=" + Hex(e), text);
    return true;
  }

  const uint32_t count = FRecIndex;
  ResetSerialFrame();
  text.assign(reinterpret_cast<const char*>(FReceivedString.data()) + 1, count - 2);
  GlobalStatistic().AddBytesRead(count);
  AfterGoodReport(text, false);
  if (FReportCounting) FReportCounting->IncReportCounter();
  LogReportText(text);
  FLastAckn = e;

  // A command goes out in place of the acknowledgement: the counter waits for
  // exactly one byte from us now, the only moment we may talk.
  const bool serialSender = FProcessCommand == &TQZ_ReportDevice::ProcessCommandSerial;
  if (serialSender) {
    std::string cmd;
    while (FCmdCount.load(std::memory_order_relaxed) > 0 && TakeCommand(cmd)) {
      if (cmd.empty()) continue;  // nothing to send; its acknowledgement would never come
      FRxMode = rxCommand;
      FCmdStringSerial = std::move(cmd);
      FCmdCharCount = 1;
      FCMDEcho.clear();
      FEchoRetries = 0;
      FRxDTime = Now();
      FRxDTimeSet = true;
      const auto first = static_cast<uint8_t>(FCmdStringSerial[0]);
      if (Logging()) LogIt(FLogId, "{Cs" + Hex(first) + "}");
      if (!SerialWrite(first, text)) result = SerialWriteFailed("SerialGetReport Cmd[1] " + Hex(first), text);
      return true;
    }
  } else {
    SwitchToCommandsIfWaiting();
  }
  if (Logging()) LogIt(FLogId, "{La" + Hex(e) + "}");
  if (!SerialWrite(e, text)) result = SerialWriteFailed("SerialGetReport LastAckn " + Hex(e), text);
  return true;
}

std::chrono::steady_clock::time_point TQZ_ReportDevice::Now() const {
  return FClock ? FClock() : std::chrono::steady_clock::now();
}

bool TQZ_ReportDevice::SilenceElapsed() {
  const auto now = Now();
  if (FRxDTimeSet && now - FRxDTime <= kSerialSilence) return false;
  // The first silence only starts the clock.
  const bool elapsed = FRxDTimeSet;
  FRxDTime = now;
  FRxDTimeSet = true;
  return elapsed;
}

TQZ_Result TQZ_ReportDevice::SerialSilence(std::string& text) {
  const TQZ_Result result = CheckDeviceError(text);
  if (result != QZ_No_Err) return result;
  if (SilenceElapsed()) {
    // A byte got lost and both sides wait: drop the partial frame and nudge the counter.
    ResetSerialFrame();
    LogIt(FLogId, "<BC>");
    if (!SerialWrite(kEscape, text)) return SerialWriteFailed("SerialGetReport BC", text);
  }
  return QZ_No_Err;
}

TQZ_Result TQZ_ReportDevice::EchoSilence(std::string& text) {
  const TQZ_Result result = CheckDeviceError(text);
  if (result != QZ_No_Err) return result;
  if (!SilenceElapsed()) return QZ_No_Err;
  if (FEchoRetries < kEchoRetries) {
    // Our character or its echo got lost, and the counter waits as we do.
    ++FEchoRetries;
    const auto c = static_cast<uint8_t>(FCmdStringSerial[FCMDEcho.size()]);
    LogIt(FLogId, "ProcessCommandSerial no echo, again {cs" + Hex(c) + "}");
    if (!SerialWrite(c, text))
      return SerialWriteFailed("ProcessCommandSerial again " + Hex(c), text);
    return QZ_No_Err;
  }
  // The counter does not answer the command: give it up, so that data flow again.
  const std::string dropped = AnsiToHex(FCmdStringSerial);
  FRxMode = rxData;
  FCmdStringSerial.clear();
  FCMDEcho.clear();
  FCmdCharCount = 0;
  FEchoRetries = 0;
  text = "ProcessCommandSerial: no echo from the counter, command " + dropped + " dropped";
  LogIt(FLogId, "### " + text);
  LogIt(FLogId, "{la" + Hex(FLastAckn) + "}");
  if (!SerialWrite(FLastAckn, text))
    return SerialWriteFailed("ProcessCommandSerial LastAckn=" + Hex(FLastAckn), text);
  return QZ_CmdIgnored;
}

TQZ_Result TQZ_ReportDevice::ProcessCommandSerial(std::string& text) {
  if (FCmdStringSerial.empty()) {
    FRxMode = rxData;
    return QZ_No_Err;
  }
  for (;;) {
    const std::string s = FDevice->DeviceRead(1);
    if (s.empty()) return EchoSilence(text);
    const auto b = static_cast<uint8_t>(s[0]);
    if (b == FLastEOL) {
      // The counter repeating its end byte is still waiting for us: no echo,
      // so it does not hold the silence off.
      LogIt(FLogId, "ProcessCommandSerial Ignore LastEOL [" + Hex(b) + "]");
      continue;
    }
    // An echo: each character has its own tries.
    FRxDTime = Now();
    FRxDTimeSet = true;
    FEchoRetries = 0;
    FCMDEcho.push_back(static_cast<char>(b));
    if (FCMDEcho.size() < FCmdStringSerial.size()) {
      // Stop and wait: the next character only after the echo of the last one.
      const auto c = static_cast<uint8_t>(FCmdStringSerial[FCMDEcho.size()]);
      LogIt(FLogId, "{cs" + Hex(c) + "}");
      if (!SerialWrite(c, text))
        return SerialWriteFailed(fmt::format("ProcessCommandSerial CharCount={} {}", FCmdCharCount, Hex(c)), text);
      FCmdCharCount = static_cast<uint32_t>(FCMDEcho.size()) + 1;
      continue;
    }
    if (FCMDEcho != FCmdStringSerial) {
      FCMDEcho.clear();
      FCmdCharCount = 1;
      const auto c = static_cast<uint8_t>(FCmdStringSerial[0]);
      LogIt(FLogId, " EchoErr->{" + Hex(c) + "}");
      if (!SerialWrite(c, text))
        return SerialWriteFailed(fmt::format("ProcessCommandSerial CharCount={} {}", FCmdCharCount, Hex(c)), text);
      continue;
    }
    FRxMode = rxData;
    if (static_cast<uint8_t>(FCmdStringSerial[0]) & 0x80) FSerialBufferCleared = true;
    FCmdStringSerial.clear();
    FCMDEcho.clear();
    FCmdCharCount = 0;
    LogIt(FLogId, "{la" + Hex(FLastAckn) + "}");
    if (!SerialWrite(FLastAckn, text))
      return SerialWriteFailed("ProcessCommandSerial LastAckn=" + Hex(FLastAckn), text);
    return QZ_No_Err;
  }
}

// --- simulator records ------------------------------------------------------------------

TQZ_Result TQZ_ReportDevice::DemoGetReport(std::string& text) {
  if (FRxMode == rxCommand) return (this->*FProcessCommand)(text);
  if (!FDevice->DemoData()) {
    LogIt(FLogId, "### DemoGetReport umschalten auf CDC-Daten");
    FGetReport = &TQZ_ReportDevice::USBGetReport;
    return USBGetReport(text);
  }
  if (FMissingKennung && !FindRecordMarker()) return NoReport(text, "DemoGetReport");

  uint8_t* const f = FFrame.data();
  if (!FDevice->PeekInto(f, kSimulHead)) return NoReport(text, "DemoGetReport");
  if (f[0] == kMarker && f[1] == kMarker && f[2] == kMarker &&
      (f[3] == kMarker || f[3] == kCommandMarker)) {
    const uint32_t payload = f[3] == kMarker ? 8u * f[6] : f[6];
    const uint32_t size = kSimulHead + payload;
    if (!FDevice->PeekInto(f, size)) return NoReport(text, "DemoGetReport");
    Consume(size);
    text.assign(reinterpret_cast<const char*>(f) + 4, 2);
    text.append(reinterpret_cast<const char*>(f) + kSimulHead, payload);
    LogReportText(text);
    SwitchToCommandsIfWaiting();
    return QZ_No_Err;
  }
  const std::string marker = Hex(f, 4);
  LogIt(FLogId, "falsche Kennung: " + marker);
  FMissingKennung = true;
  SwitchToCommandsIfWaiting();
  text = "GetReport: Format error, wrong record marker: " + marker;
  return QZ_Err_BadFormat;
}

bool TQZ_ReportDevice::FindRecordMarker() {
  uint8_t c;
  if (!FDevice->PeekChar(c)) return false;
  const uint32_t n = std::min<uint32_t>(FDevice->BufferAmount(), kMarkerSearch);
  uint8_t* const f = FFrame.data();
  if (n == 0 || !FDevice->PeekInto(f, n)) return false;

  // A record starts with FB FB FB, then FB or FC, then a header or code byte,
  // which is never FB or FC: in a run of FB (a value ending in FB before the
  // next marker) only the last four belong to the marker.
  auto matches = [&](uint32_t i, uint32_t k) {
    const uint8_t b = f[i + k];
    if (k < 3) return b == kMarker;
    if (k == 3) return b == kMarker || b == kCommandMarker;
    return b != kMarker && b != kCommandMarker;
  };
  uint32_t at = n;
  bool complete = false;
  for (uint32_t i = 0; i < n && at == n; ++i) {
    uint32_t k = 0;
    while (k < 5 && i + k < n && matches(i, k)) ++k;
    if (k == 5) {
      at = i;
      complete = true;
    } else if (i + k == n) {
      at = i;  // a marker may be starting here: keep it and wait for the rest
    }
  }

  if (at > 0) {
    LogIt(FLogId, fmt::format("missingKennung überlesen ({}): {}", at,
                              Hex(f, std::min<size_t>(at, kLogSkipped))));
    if (!FDevice->ConfirmPeekedData(at)) LogIt(FLogId, "confirmPeekedData failed!");
    GlobalStatistic().AddBytesRead(at);
  }
  if (complete) {
    FMissingKennung = false;
    return true;
  }
  if (at == 0) WaitForMore(n);
  return false;
}

// --- data-server records ------------------------------------------------------------

TQZ_Result TQZ_ReportDevice::TCPGetReport(std::string& text) {
  if (FRxMode == rxCommand) return (this->*FProcessCommand)(text);
  if (FmissingBF && !SkipToRecordStart()) return NoReport(text, "TCPGetReport");

  uint8_t* const f = FFrame.data();
  uint8_t c;
  if (!FDevice->PeekChar(c)) return NoReport(text, "TCPGetReport");
  const uint32_t n = std::min<uint32_t>(FDevice->BufferAmount(), kTcpHead);
  if (n == 0 || !FDevice->PeekInto(f, n)) return NoReport(text, "TCPGetReport");
  uint32_t i02 = 1;
  bool digitsOnly = true;
  for (; i02 < n && f[i02] != kLengthEnd; ++i02) digitsOnly = digitsOnly && f[i02] >= '0' && f[i02] <= '9';
  const std::string_view peeked = Chars(f, n);
  if (f[0] != kRecordStart || (i02 == n && n == kTcpHead)) {
    return TcpFormatError(text, "GetReport: Format error, no TCP string: " + std::string(peeked),
                          fmt::format("### TCPGetReport.FormatError i01={}, i02={}, s={}",
                                      f[0] == kRecordStart ? 1 : 0, i02 < n ? i02 + 1 : 0, peeked));
  }
  const std::string_view digits = Chars(f + 1, i02 - 1);
  if (!digitsOnly || (i02 < n && digits.empty())) {
    return TcpFormatError(text, "GetReport: Format error, no TCP string: " + std::string(peeked),
                          "### TCPGetReport.FormatError sub(len)=" + std::string(digits));
  }
  if (i02 == n) {
    // The 0x02 may still come within the first eight bytes.
    WaitForMore(n);
    return NoReport(text, "TCPGetReport");
  }
  uint32_t length = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), length);  // at most six digits

  // Peek the whole record: one that has not fully arrived stays where it is.
  const uint32_t head = i02 + 1;
  text.resize(head + length);
  if (!FDevice->PeekInto(reinterpret_cast<uint8_t*>(text.data()), head + length)) {
    text.clear();
    return NoReport(text, "TCPGetReport");
  }
  if (!FDevice->ConfirmPeekedData(head + length)) {
    // The bytes vanished under us (the buffer was cleared): the record is lost.
    LogIt(FLogId, "### TCPGetReport.FormatError sub empty, subAnz=0");
    FmissingBF = true;
    SwitchToCommandsIfWaiting();
    text = "GetReport: Format error, not enough bytes: ";
    return QZ_Err_BadFormat;
  }
  GlobalStatistic().AddBytesRead(head + length);
  text.erase(0, head);
  FIgnoreNextFormatError = false;
  LogReportText(text);
  SwitchToCommandsIfWaiting();
  return QZ_No_Err;
}

TQZ_Result TQZ_ReportDevice::TcpFormatError(std::string& text, std::string_view message,
                                            std::string_view logText) {
  LogIt(FLogId, logText);
  // Drop the first byte, so that the search for the next record start cannot
  // find this same broken record again.
  Consume(1);
  FmissingBF = true;
  SwitchToCommandsIfWaiting();
  text.assign(message);
  return QZ_Err_BadFormat;
}

bool TQZ_ReportDevice::SkipToRecordStart() {
  uint8_t c;
  if (!FDevice->PeekChar(c)) return false;
  uint32_t skipped;
  std::string shown;
  const bool found =
      SkipUntil([](uint8_t b) { return b == kRecordStart; }, false, false, skipped, shown);
  if (skipped > 0) LogIt(FLogId, fmt::format("### TCPGetReport.missingBF überlesen ({}): {}", skipped, shown));
  if (found) FmissingBF = false;
  return found;
}

// --- archive records ------------------------------------------------------------------

TQZ_Result TQZ_ReportDevice::ArchiveGetReport(std::string& text) {
  if (FRxMode == rxCommand) return (this->*FProcessCommand)(text);
  uint8_t length;
  if (!FDevice->PeekChar(length)) return NoReport(text, "ArchiveGetReport");
  uint8_t* const f = FFrame.data();
  // A record that has not fully arrived waits; the archive stream comes in chunks.
  if (!FDevice->PeekInto(f, length + 1u)) return NoReport(text, "ArchiveGetReport");
  Consume(length + 1u);
  text.assign(reinterpret_cast<const char*>(f) + 1, length);
  LogReportText(text);
  SwitchToCommandsIfWaiting();
  return QZ_No_Err;
}

// --- files ----------------------------------------------------------------------------

TQZ_Result TQZ_ReportDevice::FileGetBinReport(std::string& text) {
  if (FRxMode == rxCommand) return (this->*FProcessCommand)(text);
  if (!FBinProbeLogged) LogIt(FLogId, "### FileGetBinReport: Binärdaten von USB oder seriell?");
  FBinProbeLogged = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    text.clear();
    const TQZ_Result result = USBGetReport(text);
    if (result == QZ_No_Err && !text.empty()) {
      LogIt(FLogId, "### FileGetBinReport: Umschalten auf USB-Binärdaten");
      FGetReport = &TQZ_ReportDevice::USBGetReport;
      return result;
    }
    // A device error (the end of the file) decides nothing; the next call tries again.
    if (result != QZ_No_Err && result != QZ_Err_BadFormat) return result;
  }
  LogIt(FLogId, "### FileGetBinReport: Umschalten auf serielle Binärdaten");
  FGetReport = &TQZ_ReportDevice::SerialGetReport;
  FRxMode = rxData;
  FmissingBF = false;
  FignoreNextBF = false;
  ResetSerialFrame();
  // What the USB tries left behind would come again after the rewind.
  Consume(FDevice->BufferAmount());
  FFileReplay->ResetFile();
  text.clear();
  return SerialGetReport(text);
}

TQZ_Result TQZ_ReportDevice::FileGetTextReport(std::string& text) {
  if (FRxMode == rxCommand) return (this->*FProcessCommand)(text);
  text = FFileReplay->ReadLine();
  if (text.empty()) return NoReport(text, "FileGetTextReport");
  GlobalStatistic().AddBytesRead(static_cast<uint32_t>(text.size()));
  LogReportText(text);
  SwitchToCommandsIfWaiting();
  return QZ_No_Err;
}
