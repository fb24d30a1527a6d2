#include "sessions/QZ_ReportThread.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <utility>

#include "devices/QZ_CounterInterface.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Digits.h"
#include "foundation/QZ_Utils.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/VEL_DataManagement.h"

namespace {

// Longest wait between two reads that came back empty at once. A blocking
// device has waited in the read already; a closed one answers at once, and
// without this the thread would spin.
constexpr uint32_t kMaxIdleWaitMs = 50;

// Exactly four hexadecimal digits.
bool ParseHeaderWord(std::string_view s, uint32_t& out) {
  return s.size() >= 4 && QZ_ParseHex(s.substr(0, 4), out);
}

// Up to eight hexadecimal digits after an optional '$'.
bool ParseHexValue(std::string_view s, uint32_t& out) {
  if (!s.empty() && s[0] == '$') s.remove_prefix(1);
  return QZ_ParseHex(s, out);
}

bool ContainsTooManyUsers(std::string_view line) {
  const std::string_view needle = QZ_TooManyUsersText;
  if (line.size() < needle.size()) return false;
  const auto it = std::search(line.begin(), line.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  });
  return it != line.end();
}

// Codes whose lines are numbers only; any other may be a counter's text.
bool CarriesText(uint32_t code) {
  switch (code) {
    case QZ_Rep_Empty:
    case QZ_Rep_TimeStamp:
    case QZ_Rep_Settings:
    case QZ_Rep_BufferCleared:
    case QZ_Rep_DigitalInputs:
    case QZ_Rep_NSZ:
      return false;
    default:
      return true;
  }
}

bool LogWanted(int logId) {
  TLogger* l = LogGetLogger(logId);
  return l && l->Wanted();
}

}  // namespace

TQZReportThread::TQZReportThread(std::shared_ptr<TVEL_DataManagement> dm, int multiId, int logId,
                                 int sessId, TUiDispatcher& ui, TMultiSamplerLink* sampler,
                                 std::shared_ptr<TDataServerLink> serverLink)
    // The routine belongs to the thread object, which lives while its loop runs.
    : TReportThread(dm, [this] { return GetReport(); }, logId, sessId, ui),
      FMy_DM(std::move(dm)),
      FMultiBufferGet(std::make_unique<char[]>(kBatchBufferSize)),
      FMultiId(multiId),
      FSampler(sampler),
      FServerLink(std::move(serverLink)) {
  FMultiBufferGet[0] = '\0';
  FMultiBufferSend[0] = '\0';
  // Reading waits for data on its own (up to 200 ms).
  SetWaitMs(0);
  // A counter drops what it had buffered when it starts sending.
  ExpectClear();
}

void TQZReportThread::ExpectClear() {
  std::lock_guard<std::mutex> g(FClearLock);
  ++FClearsAsked;
  FClearExpectedUntil = std::chrono::steady_clock::now() + QZ_ExpectedClearWindow;
}

bool TQZReportThread::ClearWasAsked() {
  std::lock_guard<std::mutex> g(FClearLock);
  if (FClearsAsked == 0) return false;
  if (std::chrono::steady_clock::now() >= FClearExpectedUntil) {
    FClearsAsked = 0;
    return false;
  }
  --FClearsAsked;
  return true;
}

TQZReportThread::~TQZReportThread() = default;

std::string TQZReportThread::Tag() const { return fmt::format("{}[{}]", QZ_ReportThreadName, SessId()); }

bool TQZReportThread::ReportLogOn() const { return LogWanted(LogId()); }

// --- handlers -------------------------------------------------------------------------

void TQZReportThread::SetOnGetReportError(TOnGetReportError h) { FOnGetReportError.Set(std::move(h)); }

void TQZReportThread::SetOnRemainTime(TOnRemainTime h) { FOnRemainTime.Set(std::move(h)); }

void TQZReportThread::SetOnHeader(TOnHeader h) { FOnHeader.Set(std::move(h)); }

void TQZReportThread::SetOnMeasurement(TOnMeasurement h) {
  std::lock_guard<std::mutex> g(FMeasurementLock);
  FOnMeasurement = std::move(h);
}

void TQZReportThread::SetOnBatchEnd(TOnBatchEnd h) {
  std::lock_guard<std::mutex> g(FMeasurementLock);
  FOnBatchEnd = std::move(h);
}

void TQZReportThread::DetachAllHandlers() {
  DetachHandlers();
  FOnGetReportError.Clear();
  FOnRemainTime.Clear();
  FOnHeader.Clear();
  std::lock_guard<std::mutex> g(FMeasurementLock);
  FOnMeasurement = nullptr;
  FOnBatchEnd = nullptr;
}

std::string TQZReportThread::BufNo7015() const {
  std::lock_guard<std::mutex> g(FStampLock);
  return FBufNo7015;
}

// --- commands ---------------------------------------------------------------------------

bool TQZReportThread::AddCmd(const std::string& command) {
  if (Terminated()) return false;
  try {
    LogIt(LogId(), Tag() + ".AddCmd " + AnsiToHex(command));
    if (command.size() > sizeof FMultiBufferSend) {
      // A counter could act on a cut prefix: the whole command stays here.
      AddError(fmt::format("Command too long: {} bytes, at most {}", command.size(), sizeof FMultiBufferSend));
      return false;
    }
    // Commands with the high bit make a serial counter drop its buffer.
    if (!command.empty() && (static_cast<uint8_t>(command[0]) & 0x80)) ExpectClear();
    int status;
    std::string refusal;
    {
      std::lock_guard<std::mutex> g(FSendLock);
      std::memcpy(FMultiBufferSend, command.data(), command.size());
      status = Multi_SendCommand(FMultiId, FMultiBufferSend, static_cast<int>(command.size()),
                                 static_cast<int>(sizeof FMultiBufferSend));
      if (status != QZ_StatusOk)
        refusal.assign(FMultiBufferSend, strnlen(FMultiBufferSend, sizeof FMultiBufferSend));
    }
    if (status != QZ_StatusOk) AddError(refusal);
    return status == QZ_StatusOk;
  } catch (const std::exception& e) {
    LogException(LogId(), Tag() + ".AddCmd failed -> Terminate", &e);
    Terminate();
    AddError(fmt::format("Exception({}) nach *_SendCommand: {}", ExceptionClassName(e), e.what()));
    return false;
  }
}

// --- reading ------------------------------------------------------------------------------

void TQZReportThread::WakeRead() { Multi_WakeReader(FMultiId); }

void TQZReportThread::Idle() {
  // The first empty read after data costs nothing; further ones in a row
  // double the wait up to kMaxIdleWaitMs.
  ++FEmptyReads;
  const uint32_t wait =
      FEmptyReads < 2 ? 0 : std::min<uint32_t>(kMaxIdleWaitMs, 1u << std::min<uint32_t>(FEmptyReads - 2, 16));
  SetWaitMs(wait);
}

int TQZReportThread::GetReport() {
  // What has come is read in batches, one engine call for many reports; a
  // paced thread takes one report a turn.
  char* const buf = FMultiBufferGet.get();
  buf[0] = '\0';
  int count = 0;
  const int status = Multi_GetReports(FMultiId, buf, kBatchBufferSize, Paced() ? 1 : kMaxBatchReports, &count);
  const char* p = buf;
  const char* const end = buf + kBatchBufferSize;
  auto next = [&] {
    const std::string_view text(p, strnlen(p, static_cast<size_t>(end - p)));
    p = std::min(end, p + text.size() + 1);
    return text;
  };
  // Every report before the last came with status 1.
  int result = QZ_StatusOk;
  for (int i = 1; i <= count; ++i) {
    if (i > 1 && Terminated()) break;
    result = HandleRead(i < count ? QZ_StatusOk : status, next(), i == count);
  }
  if (result != -1) {
    std::lock_guard<std::mutex> g(FMeasurementLock);
    if (FOnBatchEnd) FOnBatchEnd(SessId());
  }
  return result;
}

int TQZReportThread::HandleRead(int status, std::string_view text, bool lastOfBatch) {
  switch (status) {
    case QZ_StatusOk:
    case QZ_StatusTextCut:
      if (text.empty()) {
        Idle();
        return -1;
      }
      if (FEmptyReads != 0) {
        FEmptyReads = 0;
        SetWaitMs(0);
      }
      ReportAuswerten(text);
      // Drained: let the worker gather a few reports rather than waking for each.
      if (const uint32_t pause = FDrainPauseMs.load(); lastOfBatch && pause != 0 && !Terminated() &&
                                                        Multi_GetBufferAmount(FMultiId) == 0)
        WaitFor(pause);
      return status;
    case QZ_StatusFailed:
      AddGetReportError(status, std::string(text));
      return status;
    case QZ_StatusWriteError:
    case QZ_StatusServerDown:
      LogError(LogId(), fmt::format("TQZSessionItem.GetReport[{}].Terminate", SessId()));
      // Ended before the UI hears of it: a reconnect there must not wait for us.
      Terminate();
      AddGetReportError(status, std::string(text));
      return status;
    case QZ_StatusNotConnected:
      if (Multi_IsFileDevice(FMultiId) == 1) {
        LogIt(LogId(), fmt::format("GetReportThread[{}].FileDevice closed -> Terminate", SessId()));
        Terminate();
      }
      AddGetReportError(status, std::string(text));
      return status;
    case QZ_StatusHardwareFault:
      LogError(LogId(), fmt::format("GetReportThread[{}].Terminate", SessId()));
      Terminate();
      AddGetReportError(status, std::string(text));
      return status;
    case QZ_StatusCmdIgnored:  // the user who sent it must hear so
      AddGetReportError(status, std::string(text));
      return status;
    default:
      // Nothing to read (a source gone with the engine, a status not known
      // here): said once, then read again after the idle wait, not at once.
      if (FEmptyReads == 0)
        LogIt(LogId(), fmt::format("{}.GetReport: status {} ignored: {}", Tag(), status, text));
      Idle();
      return -1;
  }
}

void TQZReportThread::AddGetReportError(int code, const std::string& text) {
  LogError(LogId(), fmt::format("{} error={}: {}", Tag(), code, text));
  if (!FOnGetReportError.IsSet()) return;
  LogIt(LogId(), Tag() + ".AddGetReportError Synchronize");
  FOnGetReportError.HandToUi(Ui(), FOnGetReportError.MergeKey(fmt::format("{} {}", code, text)), code, text);
}

// --- interpretation -----------------------------------------------------------------------

bool TQZReportThread::DecodeNewHeader(uint32_t word) {
  LogIt(LogId(), fmt::format("{}DecodeNewHeader: {:04X}, old={:04X}", Tag(), word, FOldHeader));
  FDataHeader.SetHeader(word);
  const uint32_t header = word & 0x7FFF;
  const bool changed = header != FOldHeader;
  FOldHeader = header;
  LogIt(LogId(), Tag() + "DecodeNewHeader ENDE ");
  return changed;
}

void TQZReportThread::AddHeader(uint16_t code, const std::string& line) {
  LogIt(LogId(), fmt::format("TReportThread[{}].AddReport({:04X}) {}", SessId(), code, line));
  if (!FOnHeader.IsSet()) return;
  LogIt(LogId(), fmt::format("TReportThread[{}].AddReport Synchronize", SessId()));
  FOnHeader.HandToUi(Ui(), FOnHeader.MergeKey(line), code, FDataHeader, line);
}

void TQZReportThread::SetRemainTime(double seconds) {
  if (seconds >= 5) LogIt(LogId(), fmt::format("{}: RemainTime={}", Tag(), seconds));
  if (FRemainTime.exchange(seconds) == seconds) return;
  // Only a change is news; every line would be far too many UI calls.
  FOnRemainTime.HandToUi(Ui(), std::string(), seconds);
}

void TQZReportThread::ReportAuswerten(std::string_view line) {
  try {
    // A refused user id comes as "$7FFA: ..."; the code is the same.
    const size_t start = !line.empty() && line[0] == '$' ? 1 : 0;
    uint32_t header;
    if (!ParseHeaderWord(line.substr(start), header)) {
      // A line without a code cannot be placed; it is shown, not fatal.
      LogError(LogId(), fmt::format("{}.ReportAuswerten: {}", Tag(), line));
      AddError(std::string(line));
      return;
    }
    FHeader = header;
    const std::string_view rest =
        QZ_TrimBlanks(line.size() > start + 5 ? line.substr(start + 5) : std::string_view());

    if (FHeader != QZ_Rep_Empty) {
      const bool repeated = FHeader == FLoggedHeader;
      if (!repeated) {
        FLoggedHeader = FHeader;
        FOldHeaderLogged = false;
      }
      // Lines of two codes in turn (data and digital inputs at 1 ms) are all
      // "new": only format them when the log goes somewhere.
      if ((FDebugReport.load() || !repeated || !FOldHeaderLogged) && ReportLogOn()) {
        if (FDebugReport.load() || !repeated)
          LogIt(LogId(), fmt::format("{}.ReportAuswerten: Data={}", Tag(), line));
        else
          LogIt(LogId(), fmt::format("{}.ReportAuswerten: Data Header {:04X} repeated...", Tag(), FHeader));
      }
      if (repeated) FOldHeaderLogged = true;
    }

    const bool measurement = IsMeasurementHeader(static_cast<uint16_t>(FHeader));
    if (measurement && (FHeader & 0x8000)) {
      // One loss per run of lost-data lines: the counter flags every line it
      // sends until its buffer has room again.
      if (FOverflowCounter == 0) {
        FMy_DM->IncLost();
        AddWarning(QZ_LostDataWarning);
      } else {
        LogIt(LogId(), fmt::format("{}.ReportAuswerten: Ignore Overflow Header={:04X}", Tag(), FHeader));
      }
      ++FOverflowCounter;
      FHeader &= 0x7FFF;
    } else if (measurement && FOverflowCounter > 0) {
      // Only a measurement line without the flag ends the run: time stamps and
      // digital inputs come between the flagged lines.
      LogIt(LogId(), fmt::format("{}.ReportAuswerten: Reihe der OverflowBits beendet, Counter={}", Tag(),
                                 FOverflowCounter));
      FOverflowCounter = 0;
    }

    if (measurement) {
      Measurement(line);
      return;
    }

    if (FHeader == QZ_Rep_TooManyUsers || (CarriesText(FHeader) && ContainsTooManyUsers(line))) {
      // The counter admits no further user: nothing will come for us.
      LogError(LogId(), fmt::format("{}.ReportAuswerten: {} -> Terminate", Tag(), line));
      if (FSampler) FSampler->UpdateSession(SessId(), scStatusMessage, std::string(rest));
      Terminate();
      AddReport(QZ_Rep_TooManyUsers, std::string(line));
      return;
    }

    bool deliver = true;
    switch (FHeader) {
      case QZ_Rep_Version:
        LogIt(LogId(), fmt::format("{}.ReportAuswerten Version: {}", Tag(), line));
        break;
      case QZ_Rep_TimeStamp: {
        deliver = false;
        LogIt(LogId(), fmt::format("{}.ReportAuswerten Seconds: {}", Tag(), rest));
        {
          std::lock_guard<std::mutex> g(FStampLock);
          FBufNo7015.assign(rest);
        }
        int32_t seconds = 0;
        const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
        if (r.ec != std::errc() || r.ptr != rest.data() + rest.size()) {
          LogError(LogId(), fmt::format("{}.ReportAuswerten: invalid time stamp {}", Tag(), line));
          break;
        }
        CheckTimeStamp(seconds);
        if (FSampler) FSampler->AddTimeStamp(SessId(), seconds);
        FMy_DM->AddTimeStamp(seconds);
        break;
      }
      case QZ_Rep_Settings: {
        uint32_t word = 0;
        if (!ParseHexValue(rest, word)) {
          LogError(LogId(), fmt::format("{}.ReportAuswerten: invalid settings {}", Tag(), line));
          break;
        }
        const bool changed = DecodeNewHeader(word);
        SetRemainTime(2.0 * FDataHeader.GateTime() / 1000.0);
        deliver = false;
        if (changed || !FOldHeaderLogged) AddHeader(static_cast<uint16_t>(FHeader), std::string(line));
        break;
      }
      case QZ_Rep_BufferCleared:
      case QZ_Rep_BufferOverflow:
        deliver = false;
        ReceiveBufferCleared(static_cast<uint16_t>(FHeader));
        break;
      case QZ_Rep_DigitalInputs:
        deliver = false;
        FMy_DM->AddFDI(line);
        break;
      case QZ_Rep_NSZ:
        deliver = false;
        FMy_DM->AddNSZ(line);
        break;
      case QZ_Rep_ReSynchronised:
        FMy_DM->ReSync(std::string(rest));
        break;
      case QZ_Rep_Empty:
        deliver = false;
        break;
      default:
        if (FHeader >= 0x7F00 && FHeader <= 0x7FFF) {
          LogError(LogId(), fmt::format("{}.ReportAuswerten: {}", Tag(), line));
          deliver = !FOldHeaderLogged;
          if (deliver && FSampler) FSampler->UpdateSession(SessId(), scStatusMessage, std::string(rest));
        }
        break;
    }
    if (deliver) AddReport(static_cast<uint16_t>(FHeader), std::string(line));
  } catch (const std::exception& e) {
    LogException(LogId(), Tag() + ".ReportAuswerten failed", &e);
    throw;
  }
}

void TQZReportThread::ReceiveBufferCleared(uint16_t code) {
  const bool asked = code == QZ_Rep_BufferCleared && ClearWasAsked();
  FMy_DM->BufferCleared(code, !asked);
  if (asked) {
    LogIt(LogId(), Tag() + ".ReportAuswerten: buffer cleared as asked");
    return;
  }
  FStampsSinceClear = 0;
  // Once per episode: a reader that falls behind loses the buffer again and again.
  if (FEpisodeClears++ == 0)
    AddError(code == QZ_Rep_BufferOverflow ? QZ_ReceiveOverflowError : QZ_ReceiveClearedError);
  else
    LogIt(LogId(), fmt::format("{}.ReportAuswerten: buffer cleared again, {} times", Tag(), FEpisodeClears));
}

void TQZReportThread::CheckTimeStamp(int32_t seconds) {
  const int64_t last = FLastStamp;
  FLastStamp = seconds;
  ++FStampsSinceClear;
  if (last < 0) return;
  const int64_t step = seconds - last;
  if (step > 1) {
    AddError(fmt::format("Time stamps jump from {} to {}: {} seconds missing", last, seconds, step - 1));
  } else if (step < 1) {
    LogIt(LogId(), fmt::format("{}.ReportAuswerten: time stamp {} after {}", Tag(), seconds, last));
  } else if (FEpisodeClears > 0 && FStampsSinceClear >= 2) {
    // A whole second came through since the last clear: the episode is over.
    if (FEpisodeClears > 1) AddError(fmt::format("Receive buffer cleared {} times: data lost", FEpisodeClears));
    FEpisodeClears = 0;
  }
}

void TQZReportThread::Measurement(std::string_view line) {
  if (FHeader != FOldHeader) {
    DecodeNewHeader(FHeader);
    AddHeader(static_cast<uint16_t>(FHeader), std::string(line));
  }
  // Raw data are the mode 6 headers.
  const int ok = FHeader > 0x5FFF ? FMy_DM->ExtractRawData(line) : FMy_DM->ExtractData(line);
  SetRemainTime(FDataHeader.GateTime() / 1000.0);
  if (ok != 1) return;
  std::lock_guard<std::mutex> g(FMeasurementLock);
  if (FOnMeasurement) FOnMeasurement(SessId(), *FMy_DM);
}
