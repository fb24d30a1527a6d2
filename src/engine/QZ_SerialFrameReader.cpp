#include "engine/QZ_SerialFrameReader.h"

#include <string_view>

#include <fmt/format.h>

#include "devices/QZ_ReaderHooks.h"
#include "engine/QZ_FrameBytes.h"
#include "foundation/LogUnit.h"
#include "foundation/Statistics.h"

TQZ_SerialFrameReader::TQZ_SerialFrameReader(TQZ_ReaderCore& core, bool commandsInHandshake)
    : TQZ_FramingReader(core),
      FCommandsInHandshake(commandsInHandshake),
      FReportCounting(dynamic_cast<TQZ_ReportCounting*>(core.Device())) {}

void TQZ_SerialFrameReader::ResetFrame() {
  FRecIndex = 0;
  FCheckSum = 0;
  FOffset = 0;
}

bool TQZ_SerialFrameReader::Write(uint8_t b, std::string& text) {
  if (FDevice.DeviceWrite(std::string(1, static_cast<char>(b)))) return true;
  text = FDevice.ErrorMessage();
  FDevice.QuitError();
  return false;
}

TQZ_Result TQZ_SerialFrameReader::WriteFailed(std::string_view logText, const std::string& text) {
  LogIt(FCore.LogId(), fmt::format("{}: {}", logText, text));
  return QZ_WriteError;
}

void TQZ_SerialFrameReader::RestartSilence() {
  FRxDTime = FCore.Now();
  FRxDTimeSet = true;
}

TQZ_Result TQZ_SerialFrameReader::Read(TQZ_ReportResult& out) {
  for (;;) {
    const std::string s = FDevice.DeviceRead(1);
    if (s.empty()) return Silence(out);
    RestartSilence();
    const auto b = static_cast<uint8_t>(s[0]);
    if (b == QZ_FrameEscape) {
      FOffset = QZ_FrameEscapeOffset;
      continue;
    }
    if (b == QZ_FrameIllegalBE) {
      // Reported once; the frame it fell into fails its check and is asked for again.
      out.Error = "SerialGetReport: received illegal $BE";
      LogIt(FCore.LogId(), "### " + out.Error);
      return QZ_Err_BadFormat;
    }
    if (QZ_IsFrameEnd(b)) {
      TQZ_Result result;
      if (FrameEnd(b, out, result)) return result;
      continue;
    }
    const auto d = static_cast<uint8_t>(b + FOffset);
    FOffset = 0;
    if (FRecIndex < kMaxFrame) {
      FReceived[FRecIndex] = d;
    } else if (FRecIndex == kMaxFrame) {
      // Once per frame: a line without end bytes would otherwise flood the log.
      LogIt(FCore.LogId(), fmt::format("SerialGetReport too many bytes received: {}, maximal length: {}",
                                       FRecIndex + 1, kMaxFrame));
    }
    if (FRecIndex < UINT32_MAX) ++FRecIndex;
    FCheckSum += d;
    FLastChar = d;
  }
}

bool TQZ_SerialFrameReader::FrameEnd(uint8_t e, TQZ_ReportResult& out, TQZ_Result& result) {
  const int logId = FCore.LogId();
  result = QZ_No_Err;
  const auto nak = static_cast<uint8_t>(e & 0xFE);  // 0xBE or 0xBC: send it again
  if (FRecIndex == 0) {
    FOffset = 0;
    if (e == FLastEOL) {
      // The counter repeats its end byte: our acknowledgement got lost.
      if (FCore.Logging()) LogIt(logId, "{lA" + QZ_Hex(FLastAckn) + "}");
      if (Write(FLastAckn, out.Error)) return false;
      result = WriteFailed("SerialGetReport LastAckn " + QZ_Hex(FLastAckn), out.Error);
      return true;
    }
    if (FCore.Logging()) LogIt(logId, "{of" + QZ_Hex(nak) + "}");
    if (Write(nak, out.Error)) return false;
    result = WriteFailed("SerialGetReport OLD=" + QZ_Hex(e), out.Error);
    return true;
  }

  FLastEOL = e;
  const uint32_t claimed = QZ_FrameLength(FReceived[0]);
  if (FRecIndex != claimed || (FCheckSum & 0xFF) != 0) {
    LogIt(logId, fmt::format("### LEN or CHK error: LenFound={} LenClaimed={} ChkFound={} ChkClaimed={}",
                             FRecIndex, FReceived[0], QZ_Hex(static_cast<uint8_t>(FCheckSum)),
                             QZ_Hex(FLastChar)));
    ResetFrame();
    FLastAckn = nak;
    if (Write(nak, out.Error)) return false;
    result = WriteFailed("SerialGetReport LastEOL=" + QZ_Hex(e), out.Error);
    return true;
  }

  const uint32_t count = FRecIndex;
  ResetFrame();
  const std::string_view body(reinterpret_cast<const char*>(FReceived.data()) + 1, count - 2);
  // Frames alternate their end bytes: the frame just taken, again with its end
  // byte, is a copy. The counter sends one when it is asked twice to send a
  // frame again (our refusal and our repeat of it for its reminder crossed).
  // Acknowledged again, taken once.
  if (e == FLastTakenEnd && body == FLastTaken) {
    LogIt(logId, "### frame received twice, the copy is dropped {" + QZ_Hex(e) + "}");
    FLastAckn = e;
    if (Write(e, out.Error)) return false;
    result = WriteFailed("SerialGetReport copy " + QZ_Hex(e), out.Error);
    return true;
  }
  FLastTakenEnd = e;
  FLastTaken.assign(body);
  out.Report.assign(body);
  GlobalStatistic().AddBytesRead(count);
  FCore.AfterGoodReport(out.Report, false);
  if (FReportCounting) FReportCounting->IncReportCounter();
  FCore.LogReportText(out.Report);
  FLastAckn = e;

  // A command goes out in place of the acknowledgement: the counter waits for
  // exactly one byte from us now, the only moment we may talk.
  if (FCommandsInHandshake) {
    std::string cmd;
    while (FCore.CommandsWaiting() && FCore.TakeCommand(cmd)) {
      if (cmd.empty()) continue;  // nothing to send; its acknowledgement would never come
      FCore.SetRxMode(rxCommand);
      FCmd = std::move(cmd);
      FCmdCharCount = 1;
      FEcho.clear();
      FEchoRetries = 0;
      RestartSilence();
      const auto first = static_cast<uint8_t>(FCmd[0]);
      if (FCore.Logging()) LogIt(logId, "{Cs" + QZ_Hex(first) + "}");
      if (!Write(first, out.Error))
        result = WriteFailed("SerialGetReport Cmd[1] " + QZ_Hex(first), out.Error);
      return true;
    }
  } else {
    FCore.SwitchToCommandsIfWaiting();
  }
  if (FCore.Logging()) LogIt(logId, "{La" + QZ_Hex(e) + "}");
  if (!Write(e, out.Error)) result = WriteFailed("SerialGetReport LastAckn " + QZ_Hex(e), out.Error);
  return true;
}

bool TQZ_SerialFrameReader::SilenceElapsed() {
  const auto now = FCore.Now();
  if (FRxDTimeSet && now - FRxDTime <= kSilence) return false;
  // The first silence only starts the clock.
  const bool elapsed = FRxDTimeSet;
  FRxDTime = now;
  FRxDTimeSet = true;
  return elapsed;
}

TQZ_Result TQZ_SerialFrameReader::Silence(TQZ_ReportResult& out) {
  const TQZ_Result result = FCore.CheckDeviceError(out.Error);
  if (result != QZ_No_Err) return result;
  if (SilenceElapsed()) {
    // A byte got lost and both sides wait: drop the partial frame and nudge the counter.
    ResetFrame();
    LogIt(FCore.LogId(), "<BC>");
    if (!Write(QZ_FrameEscape, out.Error)) return WriteFailed("SerialGetReport BC", out.Error);
  }
  return QZ_No_Err;
}

TQZ_Result TQZ_SerialFrameReader::EchoSilence(TQZ_ReportResult& out) {
  const int logId = FCore.LogId();
  const TQZ_Result result = FCore.CheckDeviceError(out.Error);
  if (result != QZ_No_Err) return result;
  if (!SilenceElapsed()) return QZ_No_Err;
  if (FEchoRetries < kEchoRetries) {
    // Our character or its echo got lost, and the counter waits as we do.
    ++FEchoRetries;
    const auto c = static_cast<uint8_t>(FCmd[FEcho.size()]);
    LogIt(logId, "ProcessCommandSerial no echo, again {cs" + QZ_Hex(c) + "}");
    if (!Write(c, out.Error)) return WriteFailed("ProcessCommandSerial again " + QZ_Hex(c), out.Error);
    return QZ_No_Err;
  }
  // The counter does not answer the command: give it up, so that data flow again.
  const std::string dropped = AnsiToHex(FCmd);
  FCore.SetRxMode(rxData);
  FCmd.clear();
  FEcho.clear();
  FCmdCharCount = 0;
  FEchoRetries = 0;
  out.Error = "ProcessCommandSerial: no echo from the counter, command " + dropped + " dropped";
  LogIt(logId, "### " + out.Error);
  LogIt(logId, "{la" + QZ_Hex(FLastAckn) + "}");
  if (!Write(FLastAckn, out.Error))
    return WriteFailed("ProcessCommandSerial LastAckn=" + QZ_Hex(FLastAckn), out.Error);
  return QZ_CmdIgnored;
}

TQZ_Result TQZ_SerialFrameReader::ProcessCommand(TQZ_ReportResult& out) {
  const int logId = FCore.LogId();
  if (FCmd.empty()) {
    FCore.SetRxMode(rxData);
    return QZ_No_Err;
  }
  for (;;) {
    const std::string s = FDevice.DeviceRead(1);
    if (s.empty()) return EchoSilence(out);
    const auto b = static_cast<uint8_t>(s[0]);
    if (b == FLastEOL) {
      // The counter repeating its end byte is still waiting for us: no echo,
      // so it does not hold the silence off.
      LogIt(logId, "ProcessCommandSerial Ignore LastEOL [" + QZ_Hex(b) + "]");
      continue;
    }
    // An echo: each character has its own tries.
    RestartSilence();
    FEchoRetries = 0;
    FEcho.push_back(static_cast<char>(b));
    if (FEcho.size() < FCmd.size()) {
      // Stop and wait: the next character only after the echo of the last one.
      const auto c = static_cast<uint8_t>(FCmd[FEcho.size()]);
      LogIt(logId, "{cs" + QZ_Hex(c) + "}");
      if (!Write(c, out.Error))
        return WriteFailed(fmt::format("ProcessCommandSerial CharCount={} {}", FCmdCharCount, QZ_Hex(c)),
                           out.Error);
      FCmdCharCount = static_cast<uint32_t>(FEcho.size()) + 1;
      continue;
    }
    if (FEcho != FCmd) {
      FEcho.clear();
      FCmdCharCount = 1;
      const auto c = static_cast<uint8_t>(FCmd[0]);
      LogIt(logId, " EchoErr->{" + QZ_Hex(c) + "}");
      if (!Write(c, out.Error))
        return WriteFailed(fmt::format("ProcessCommandSerial CharCount={} {}", FCmdCharCount, QZ_Hex(c)),
                           out.Error);
      continue;
    }
    FCore.SetRxMode(rxData);
    if (static_cast<uint8_t>(FCmd[0]) & 0x80) FBufferCleared = true;
    FCmd.clear();
    FEcho.clear();
    FCmdCharCount = 0;
    LogIt(logId, "{la" + QZ_Hex(FLastAckn) + "}");
    if (!Write(FLastAckn, out.Error))
      return WriteFailed("ProcessCommandSerial LastAckn=" + QZ_Hex(FLastAckn), out.Error);
    return QZ_No_Err;
  }
}
