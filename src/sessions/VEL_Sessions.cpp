/*
 * Ties one engine source, FMultiId, to a report thread and a VEL data management. Opening copies
 * the connection string into FMultiBuffer, opens the source beside the UI thread, starts the
 * thread and queues setup commands. The thread's callbacks come back into ThreadEvent_Report,
 * ThreadEvent_Header and OnGetReportError, which apply headers to the session's mode, rate and
 * scrambler and reopen the source after write or server errors. Channel and combination names,
 * linear-combination multipliers and digital-input names are copied into the data management
 * through FMy_DM and kept in settings, the multipliers four to a key. A local TCP data server and
 * an archive run on the same source.
 */
#include "sessions/VEL_Sessions.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "devices/QZ_CounterInterface.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/VEL_DataManagement.h"

namespace {

// Multipliers are stored four to a key: "LC<k>_Mult1_4" ... "LC<k>_Mult21_24".
constexpr int kMultPerKey = 4;

// How long a drained source is left to gather reports: at 1 ms one wake-up
// of the report thread per fifty reports instead of one per report, and
// nothing a window (100 ms) or a log line would notice.
constexpr uint32_t kDrainPauseMs = 50;

const char* TrueFalse(bool b) { return b ? "True" : "False"; }

// strnlen bounds the read, so a buffer the engine filled without a terminator still gives at most
// capacity characters.
std::string BufferText(const char* buffer, size_t capacity) {
  return std::string(buffer, strnlen(buffer, capacity));
}

// Drops the first five characters and the blanks around the rest: "ABCDE  text " gives "text";
// five characters or fewer, or only blanks after them, give an empty string.
std::string RestOfLine(const std::string& line) {
  if (line.size() <= 5) return {};
  const size_t a = line.find_first_not_of(' ', 5);
  if (a == std::string::npos) return {};
  const size_t b = line.find_last_not_of(' ');
  return line.substr(a, b - a + 1);
}

// Example: prefix "S_", k 2, first 5 gives "S_LC2_Mult5_8".
std::string MultKey(const std::string& prefix, int k, int first) {
  return fmt::format("{}LC{}_Mult{}_{}", prefix, k, first, first + kMultPerKey - 1);
}

// Numbers in the process's format, each followed by a blank.
std::string MultText(const std::array<double, QZ_MaxChannels>& m, int first) {
  const char sep = ProcessFormatSettings().DecimalSeparator;
  std::string s;
  for (int i = 0; i < kMultPerKey; ++i) {
    // first counts from 1, so first 1 covers indices 0 to 3; "{}" writes the shortest form with
    // '.', which is then swapped for the process's separator (0.5 becomes "0,5 " with ',').
    std::string v = fmt::format("{}", m[static_cast<size_t>(first - 1 + i)]);
    std::replace(v.begin(), v.end(), '.', sep);
    s += v;
    s += ' ';
  }
  return s;
}

// Missing or unreadable numbers read as 0.
void ParseMultText(const std::string& text, std::array<double, QZ_MaxChannels>& m, int first) {
  const char sep = ProcessFormatSettings().DecimalSeparator;
  size_t pos = 0;
  for (int i = 0; i < kMultPerKey; ++i) {
    double v = 0;
    const size_t a = text.find_first_not_of(' ', pos);
    if (a != std::string::npos) {
      size_t b = text.find(' ', a);
      if (b == std::string::npos) b = text.size();
      std::string token = text.substr(a, b - a);
      // The separator goes back to '.' because from_chars ignores the locale and reads only '.'.
      std::replace(token.begin(), token.end(), sep, '.');
      const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
      // A token with anything after the number, such as "1.5x", reads as 0, not 1.5.
      if (r.ec != std::errc() || r.ptr != token.data() + token.size()) v = 0;
      pos = b;
    } else {
      // No token left: this and any later multipliers of the key read 0.
      pos = text.size();
    }
    m[static_cast<size_t>(first - 1 + i)] = v;
  }
}

}  // namespace

// --- life ---------------------------------------------------------------------------------

TQZSessionItem::TQZSessionItem(int logId, int index, TUiDispatcher& ui, TSessionHost* host,
                               TMultiSamplerLink* sampler)
    : TSessionItem(logId, index, 0, ui, host), FMultiId(Multi_AddSource()), FSampler(sampler) {
  // Starts as an empty string, so BufferText reads nothing before the engine writes to it.
  FMultiBuffer[0] = '\0';
  FServerLink = std::make_shared<TMultiDataServerLink>(FMultiId);
  FLinCombData.InitDefaults(ckLinComb);
  // Default names count signals from 0 while n counts from 1: group 1, n 1 gives "FDI1_Sig0".
  for (int g = 1; g <= kFDIGroups; ++g)
    for (int n = 1; n <= 32; ++n)
      FDIs[static_cast<size_t>(g - 1)].Names[static_cast<size_t>(n - 1)] = fmt::format("FDI{}_Sig{}", g, n - 1);
  LogIt(FLogId, QZTag() + ".Create");
  InitDataManagement();
  // The downcast is unchecked: it needs the data management set up just before to be a
  // TVEL_DataManagement, as CreateDataManagement makes one, and the name copy below needs FMy_DM
  // set.
  FMy_DM = std::static_pointer_cast<TVEL_DataManagement>(FDataManagement);
  CopyNamesToDataManagement();
  LogIt(FLogId, fmt::format("{}.Created: MultiID={}", QZTag(), FMultiId));
}

TQZSessionItem::~TQZSessionItem() {
  LogIt(FLogId, fmt::format("{}.Destroy: MultiID={}", QZTag(), FMultiId));
  // The server stops before the thread ends; the source is closed last.
  StopLocalTcpServer();
  TQZSessionItem::TerminateThread();
  // Sources stay in the engine's list for good; ours must not stay open with nobody reading.
  Multi_CloseConnection(FMultiId);
}

bool TQZSessionItem::SetUpBySession() const {
  return (Multi_ConnectionTraits(FOpenString.c_str()) & QZ_TraitSetUpBySession) != 0;
}

std::string TQZSessionItem::QZTag() const { return fmt::format("TQZSessionItem[{}]", FIndex); }

TQZReportThread* TQZSessionItem::Thread() const {
  return static_cast<TQZReportThread*>(FReportThread.get());
}

std::shared_ptr<TDataManagement> TQZSessionItem::CreateDataManagement() {
  LogIt(FLogId, QZTag() + ".CreateDatamanager");
  auto dm = std::make_shared<TVEL_DataManagement>(FLogId, FIndex, &FUi);
  ConnectDataManagement(*dm);
  dm->SetMultiSampler(FSampler);
  // These callbacks capture this; each stores the count and then tells the host by session index.
  dm->SetOnFDICount([this](int n) {
    FTransmittedFDIs = n;
    if (FHost) FHost->SetTransmittedFDIs(FIndex);
  });
  dm->SetOnNSZCount([this](int n) {
    FTransmittedNSZs = n;
    if (FHost) FHost->SetTransmittedNSZs(FIndex);
  });
  return dm;
}

void TQZSessionItem::CopyNamesToDataManagement() {
  for (int i = 1; i <= QZ_MaxChannels; ++i) FMy_DM->SetChannelName(i, FChannelData.GetChannelName(i));
  // The combination names follow the channels, at QZ_MaxChannels + 1 and + 2.
  for (int i = 1; i <= 2; ++i) FMy_DM->SetChannelName(QZ_MaxChannels + i, FLinCombData.GetChannelName(i));
}

void TQZSessionItem::SetChannelData(const TQZ_ChannelData& data) {
  FChannelData = data;
  CopyNamesToDataManagement();
}

// --- messages -------------------------------------------------------------------------------

void TQZSessionItem::AddError(const std::string& text) {
  if (FHost) FHost->AddError(FIndex, text);
}

void TQZSessionItem::AddInfo(const std::string& text) {
  if (FHost) FHost->AddInfo(FIndex, text);
}

void TQZSessionItem::AddWarning(const std::string& text) {
  if (FHost) FHost->AddWarning(FIndex, text);
}

// --- thread ---------------------------------------------------------------------------------

std::shared_ptr<TReportThread> TQZSessionItem::CreateReportThread() {
  LogIt(FLogId, fmt::format("TQZSessionItem.CreateReportThread[{}]", FIndex));
  auto th = std::make_shared<TQZReportThread>(FMy_DM, FMultiId, FLogId, FIndex, FUi, FSampler,
                                              FServerLink);
  // Captured so OnGetReportError can tell which thread reported, even after FReportThread points
  // to a newer one.
  const TQZReportThread* self = th.get();
  th->SetOnError([this](const std::string& text) { AddError(text); });
  th->SetOnInfo([this](const std::string& text) { AddInfo(text); });
  th->SetOnWarning([this](const std::string& text) { AddWarning(text); });
  th->SetOnReport([this](uint16_t header, const std::string& line) { ThreadEvent_Report(header, line); });
  th->SetOnHeader([this](uint16_t code, const TQZHeader& header, const std::string& line) {
    ThreadEvent_Header(code, header, line);
  });
  th->SetOnGetReportError(
      [this, self](int code, const std::string& text) { OnGetReportError(self, code, text); });
  // The handlers kept in FOnMeasurement and FOnBatchEnd go to every new thread; SetOnMeasurement
  // and SetOnBatchEnd also hand them to a running one.
  th->SetOnMeasurement(FOnMeasurement);
  th->SetOnBatchEnd(FOnBatchEnd);
  // Some transports deliver at the session's interval rather than as reports come.
  if (Multi_ConnectionTraits(FOpenString.c_str()) & QZ_TraitPaced)
    th->SetDeliveryDuration(static_cast<uint32_t>(FIntervalMs));
  th->SetDebugReport(FDebugReport);
  // Burst reading suits sources a worker fills; the engine knows which.
  if (Multi_IsWorkerFed(FMultiId) == 1) th->SetDrainPauseMs(kDrainPauseMs);
  return th;
}

void TQZSessionItem::StartThread() {
  LogIt(FLogId, QZTag() + ".StartThread");
  TSessionItem::StartThread();
  LogIt(FLogId, QZTag() + ".StartThread END");
  if (FHost) FHost->UpdateRunningConnections();
}

void TQZSessionItem::TerminateThread() {
  // The local copy keeps the thread object alive for DetachAllHandlers below, whatever the base
  // does with FReportThread.
  const std::shared_ptr<TReportThread> thread = FReportThread;
  if (!thread) return;
  LogIt(FLogId, QZTag() + ".TerminateThread");
  // A read error served while we wait must not reconnect what is being stopped.
  FStopping = true;
  TSessionItem::TerminateThread();
  FStopping = false;
  // Ended or given up: either way none of its news may reach us any more. The
  // base detaches only its own handlers of a thread it gives up.
  static_cast<TQZReportThread*>(thread.get())->DetachAllHandlers();
  LogIt(FLogId, QZTag() + ".TerminateThread END");
  if (FHost) FHost->UpdateRunningConnections();
}

void TQZSessionItem::ThreadTerminated() {
  TSessionItem::ThreadTerminated();
  if (FHost) FHost->UpdateRunningConnections();
}

void TQZSessionItem::SetOnBatchEnd(TQZReportThread::TOnBatchEnd h) {
  FOnBatchEnd = std::move(h);
  if (TQZReportThread* th = Thread()) th->SetOnBatchEnd(FOnBatchEnd);
}

void TQZSessionItem::SetOnMeasurement(TQZReportThread::TOnMeasurement h) {
  FOnMeasurement = std::move(h);
  if (TQZReportThread* th = Thread()) th->SetOnMeasurement(FOnMeasurement);
}

void TQZSessionItem::SetMultiSampler(TMultiSamplerLink* sampler) {
  FSampler = sampler;
  FMy_DM->SetMultiSampler(sampler);
}

std::string TQZSessionItem::GetBufNo7015() const {
  const TQZReportThread* th = Thread();
  return th ? th->BufNo7015() : std::string();
}

// --- what the thread hands over -------------------------------------------------------------

void TQZSessionItem::OnGetReportError(const TQZReportThread* from, int code, const std::string& text) {
  // Only these statuses show a message, and only when there is text; any other status shows
  // nothing.
  switch (code) {
    case QZ_StatusFailed:
    case QZ_StatusWriteError:
    case QZ_StatusServerDown:
    case QZ_StatusNotConnected:
    case QZ_StatusHardwareFault:
    case QZ_StatusCmdIgnored:
      if (!text.empty()) AddError(text);
      break;
    default:
      break;
  }
  // Only write errors and a server that went down lead to a reconnect.
  if (code != QZ_StatusWriteError && code != QZ_StatusServerDown) return;
  if (FStopping) return;
  if (FReportThread && FReportThread.get() != from) return;  // a newer thread runs already
  if (FReportThread) {
    // The failing thread has stopped reading and ends as soon as this call
    // returns; stopping it from here would wait for ourselves.
    LogIt(FLogId, QZTag() + ".GetReportError: reconnect");
    // Handlers are detached before the pointer is dropped, so nothing the dying thread sends later
    // reaches this session.
    Thread()->DetachAllHandlers();
    FReportThread.reset();
  }
  // With FReportThread empty, OpenDevice's TerminateThread returns at once, and a new thread
  // starts on success.
  const std::string error = OpenDevice();
  if (!error.empty()) {
    AddError(error);
    if (FHost) FHost->UpdateRunningConnections();
  }
}

void TQZSessionItem::ThreadEvent_Report(uint16_t header, const std::string& line) {
  LogIt(FLogId, fmt::format("ThreadEvent_Report[{}]: {}", FIndex, line));
  // FBufNo7000 keeps the last report above 0x7000 that is not a timestamp.
  if (header > 0x7000 && header != QZ_Rep_TimeStamp) FBufNo7000 = line;
  // The named codes are tested first; any other code from 0x7F00 up is shown as an error, from
  // 0x7000 up as info, and lower codes are only logged.
  if (header == QZ_Rep_Version) {
    AddInfo(line);
  } else if (header == QZ_Rep_Settings) {
    // A settings report the thread could not parse: logged there, nothing to apply.
  } else if (header == QZ_Rep_DataRateWarning) {
    AddWarning(line);
  } else if (header == QZ_Rep_ReSynchronised) {
    LogIt(FLogId, "***** Re-Sync: " + line);
    AddInfo(RestOfLine(line));
    if (FHost) FHost->SetReSync(FIndex);
  } else if (header >= 0x7F00) {
    AddError(line);
  } else if (header > 0x6FFF) {
    AddInfo(line);
  }
}

void TQZSessionItem::ThreadEvent_Header(uint16_t code, const TQZHeader& header, const std::string& line) {
  LogIt(FLogId, fmt::format("ThreadEvent_Report[{}]: {}", FIndex, line));
  if (code == QZ_Rep_Settings) FBufNo7000 = line;
  // OpenDevice sets FOldHeader to kNoHeader, so the first header after opening is applied without
  // announcements.
  const bool announce = FOldHeader != kNoHeader;
  // A settings report is applied even when it repeats the header: the user
  // may be waiting for it to re-centre.
  if (code == QZ_Rep_Settings || header.Header() != FOldHeader) ApplyHeader(header, announce);
}

void TQZSessionItem::ApplyHeader(const TQZHeader& header, bool announce) {
  FDataHeader = header;
  FDataHeaderSet = true;
  if (!FDataHeader.ModeValid()) AddWarning("Device reports invalid mode");
  if (!FDataHeader.IntervalIndexValid()) AddWarning("Device reports invalid rate");
  if (FDataHeader.IntervalIndexValid()) {
    const int32_t index = FDataHeader.IntervalIndex();
    // Compared before storing, so the info text only appears when the index really moved and
    // announce is set.
    const bool changed = index != FIntervalIndex;
    FIntervalIndex = index;
    FIntervalMs = static_cast<int32_t>(FDataHeader.GateTime());
    LogIt(FLogId, fmt::format("{}.SetRateIndex: {}, ms={}", QZTag(), index, FIntervalMs));
    if (FHost) FHost->SetRateIndex(FIndex, index, FDataHeader.GateTime());
    if (announce && changed) AddInfo("Rate setting changed to " + FDataHeader.IntervalText());
  }
  if (FDataHeader.ModeValid()) {
    const uint8_t mode = FDataHeader.Mode();
    const bool changed = mode != FMode;
    FMode = mode;
    LogIt(FLogId, fmt::format("{}.SetMode: {}", QZTag(), mode));
    if (FHost) FHost->SetMode(FIndex, mode);
    if (announce && changed) AddInfo("Mode setting changed to " + FDataHeader.ModeText());
    // Mode 6 is the raw-data mode that IsModeRawData tests.
    if (mode == 6 && FDataHeader.GateTime() > 1) AddWarning("Raw data mode only useful with 1 ms interval");
  }
  const uint8_t scrambler = FDataHeader.ScramblerIndex();
  const bool scramblerChanged = scrambler != FScrambler;
  FScrambler = scrambler;
  FScramblerText = FDataHeader.ScramblerText();
  // A scrambler without a text is named by its number.
  if (FScramblerText.empty()) FScramblerText = std::to_string(scrambler);
  LogIt(FLogId, fmt::format("{}.SetScrambler: {}", QZTag(), FScramblerText));
  if (FHost) FHost->SetScrambler(FIndex, scrambler);
  if (announce && scramblerChanged) AddInfo("Scrambler setting changed to " + FScramblerText);

  const uint32_t word = header.Header();
  // Here the word equals the previous one only for a settings report that repeats the header, so a
  // requested reset waits for such a report.
  if (PhaDiffReset && word == FOldHeader) {
    FMy_DM->PhaseDiffResetted();
    PhaDiffReset = false;
    if (announce)
      AddInfo("Phase difference resetted");
    else
      LogIt(FLogId, QZTag() + ".Phase difference resetted");
    if (FHost) FHost->PhaseDiffResetted(FIndex);
  }
  // Stored last, so the comparison above still sees the previous word.
  FOldHeader = word;
}

// --- source -------------------------------------------------------------------------------

void TQZSessionItem::BesideUi(const std::function<void()>& call) {
  // Off the UI thread the call runs right here, with no extra thread.
  if (!FUi.IsUiThread()) {
    call();
    return;
  }
  // A counter or server may take seconds to answer (each wait is bounded):
  // the call runs beside the UI thread, which keeps serving the other
  // sessions' news meanwhile, as it does while a report thread ends.
  std::atomic<bool> done{false};
  std::exception_ptr error;
  // The reference captures hold because join below waits before this function returns.
  std::thread worker([&] {
    QZ_ThreadBegins();
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
    // The empty call wakes ServePendingCalls, so the loop sees done without waiting out the 50 ms.
    FUi.PostToUiThread([] {});  // ends the wait below at once
  });
  while (!done) FUi.ServePendingCalls(std::chrono::milliseconds(50));
  worker.join();
  // An exception thrown by call comes back on the calling thread only after the worker has joined.
  if (error) std::rethrow_exception(error);
}

std::string TQZSessionItem::OpenDevice() {
  LogIt(FLogId, fmt::format("{}.OpenDevice: {}", QZTag(), FOpenString));
  // A reset that was still pending does not carry over to the new connection.
  PhaDiffReset = false;
  // Opening closes the source first: a thread still reading it would read a
  // freed device.
  TerminateThread();
  // sizeof FMultiBuffer counts the terminator, so the string may have at most sizeof FMultiBuffer
  // - 1 bytes.
  if (FOpenString.size() >= sizeof FMultiBuffer) {
    // Cut, it would open something else than what the user sees.
    const std::string message = fmt::format("Connection string too long: {} bytes, at most {}",
                                            FOpenString.size(), sizeof FMultiBuffer - 1);
    LogIt(FLogId, fmt::format("{}.OpenDevice failed: {}", QZTag(), message));
    return message;
  }
  std::memcpy(FMultiBuffer, FOpenString.c_str(), FOpenString.size() + 1);
  int status = QZ_StatusFailed;
  // The buffer goes in writable; on failure the text the engine leaves in it becomes the message
  // below.
  BesideUi([&] { status = Multi_OpenConnection(FMultiId, FMultiBuffer, sizeof FMultiBuffer, true); });
  if (status != QZ_StatusOk) {
    const std::string message = BufferText(FMultiBuffer, sizeof FMultiBuffer);
    LogIt(FLogId, fmt::format("{}.OpenDevice: {} failed: {}", QZTag(), FOpenString, message));
    return message;
  }
  FMy_DM->DeviceOpened();
  // The first header of this connection is then applied without announcements.
  FOldHeader = kNoHeader;
  AddInfo("Connected to: " + FOpenString);
  StartThread();
  // Commands are queued only when StartThread left a thread.
  if (TQZReportThread* th = Thread()) {
    if (FClearBufferOnStart) {
      LogIt(FLogId, QZTag() + ".OpenDevice: clear transmit buffer");
      th->AddCmd(CmdClearTransmitBuffer());
    }
    if (SetUpBySession()) {
      LogIt(FLogId, fmt::format("{}.OpenDevice: DemoData set channel count={}, mode={}, rate={}", QZTag(),
                                FDemoChannels, FDemoMode, FDemoRate));
      // The table ends at 23; more than that means all channels.
      const int channels = FDemoChannels > 23 || FDemoChannels < 0 ? 0 : FDemoChannels;
      th->AddCmd(CmdTransmitChannels(channels));
      th->AddCmd(CmdMode(FDemoMode));
      th->AddCmd(CmdRate(static_cast<uint8_t>(FDemoRate)));
    }
  }
  if (FRunLocalTcpServer && !FTcpServerRunning) StartLocalTcpServer();
  return {};
}

void TQZSessionItem::CloseDevice() {
  LogIt(FLogId, fmt::format("{}.CloseDevice: {}", QZTag(), FOpenString));
  // Only a running session announces the disconnect and stops its thread; the source is closed in
  // every case.
  if (IsRunning()) {
    AddInfo("Disconnect");
    TerminateThread();
  }
  BesideUi([this] { Multi_CloseConnection(FMultiId); });
}

int TQZSessionItem::GetUserId() const { return Multi_GetUserID(FMultiId); }
uint32_t TQZSessionItem::GetBufferAmount() const { return Multi_GetBufferAmount(FMultiId); }
uint32_t TQZSessionItem::GetTransmitBufferAmount() const { return Multi_GetTransmitBufferAmount(FMultiId); }

uint32_t TQZSessionItem::GetSerialNumber() {
  const int64_t n = Multi_GetSerialNumber(FMultiId);
  // A negative value or 0xFFFFFFFF keeps the previous serial number, and FSerialNumberOk is not
  // cleared.
  if (n >= 0 && n != 0xFFFFFFFF) {
    FSerialNumber = static_cast<uint32_t>(n);
    FSerialNumberOk = true;
  }
  return FSerialNumber;
}

bool TQZSessionItem::IsModeAverage() const {
  if (!FDataHeaderSet) return false;
  const uint8_t m = FDataHeader.Mode();
  // Modes 1, 3 and 5 are the averaging ones; without a header, none.
  return m == 1 || m == 3 || m == 5;
}

bool TQZSessionItem::IsModeRawData() const { return FDataHeaderSet && FDataHeader.Mode() == 6; }

void TQZSessionItem::SetDemoSetup(int channels, uint8_t mode, int rate) {
  FDemoChannels = channels;
  FDemoMode = mode;
  FDemoRate = rate;
}

// --- debugging and options -------------------------------------------------------------------

std::string TQZSessionItem::Debug(bool on) {
  LogIt(FLogId, fmt::format("{}.Debug {}", QZTag(), TrueFalse(on)));
  // When switching on, the debug limit is set before the log is opened.
  if (on) Multi_SetDebugLimit(FMultiId, logCreateNew, 0);
  const std::string id(1, Letter());
  FMultiBuffer[0] = '\0';
  Multi_SetDebugLog(FMultiId, on, id.c_str(), FMultiBuffer, sizeof FMultiBuffer);
  const std::string error = BufferText(FMultiBuffer, sizeof FMultiBuffer);
  // Any text in the buffer means failure; FDebugLog then keeps its previous value.
  if (!error.empty()) {
    LogError(FLogId, fmt::format("{}.Debug failed: {}", QZTag(), error));
    return error;
  }
  FDebugLog = on;
  if (on) {
    Multi_GetDebugFilename(FMultiId, FMultiBuffer, sizeof FMultiBuffer);
    LogIt(FLogId, fmt::format("{}.DebugFileName={}", QZTag(), BufferText(FMultiBuffer, sizeof FMultiBuffer)));
  }
  return {};
}

void TQZSessionItem::DebugFlags(bool report, bool lowLevel) {
  LogIt(FLogId, fmt::format("{}.DebugFlags: Report={}, LowLevel={}", QZTag(), TrueFalse(report),
                            TrueFalse(lowLevel)));
  // The flags are kept, and passed to the thread, only when the engine accepts them.
  if (Multi_DebugFlags(FMultiId, report, lowLevel) != QZ_StatusOk) {
    LogIt(FLogId, fmt::format("{}.DebugFlags failed: invalid MultiId={}", QZTag(), FMultiId));
    return;
  }
  FDebugReport = report;
  FDebugLowLevel = lowLevel;
  if (TQZReportThread* th = Thread()) th->SetDebugReport(report);
}

std::string TQZSessionItem::SetDebugPath(const std::string& path) {
  LogIt(FLogId, fmt::format("{}.SetDebugPath {}", QZTag(), path));
  FMultiBuffer[0] = '\0';
  if (Multi_SetOutputPath(FMultiId, path.c_str(), FMultiBuffer, sizeof FMultiBuffer) != QZ_StatusOk)
    return BufferText(FMultiBuffer, sizeof FMultiBuffer);
  // The path is stored only after the engine accepted it.
  FDebugPath = path;
  FMy_DM->SetOutputPath(path);
  return {};
}

void TQZSessionItem::UpdateOptions(int what) {
  // Only option 2, the log's decimal separator, is handled; any other value does nothing.
  if (what == 2) FMy_DM->SetLogDecimalSeparator(VELSettings().FormatSettingsLog().DecimalSeparator);
}

void TQZSessionItem::SetOpenParams(const std::string& openString, int32_t connectionType,
                                   const std::string& friendlyName, TColor color) {
  // Compared before the base call overwrites the fields; a change of the connection type alone
  // does not notify the host.
  const bool changed = openString != FOpenString || color != FColor || friendlyName != FFriendlyName;
  TSessionItem::SetOpenParams(openString, connectionType, friendlyName, color);
  if (changed && FHost) FHost->UpdateSession(FIndex);
}

// --- linear combinations and digital inputs -----------------------------------------------

bool TQZSessionItem::GetLinCombEnabled(int i) const { return FMy_DM->GetLCenabled(i); }

uint32_t TQZSessionItem::GetLinCombVisibleMask() const {
  // Bit 0 is combination 1, bit 1 combination 2.
  return (GetLinCombEnabled(1) ? 1u : 0u) | (GetLinCombEnabled(2) ? 2u : 0u);
}

TLinCombSetup TQZSessionItem::GetLinComb(int i) const {
  TLinCombSetup s;
  // Outside 1 and 2 a default setup comes back.
  if (i < 1 || i > 2) return s;
  s.Enabled = FMy_DM->GetLCenabled(i);
  s.Name = FLinCombData.GetChannelName(i);
  for (int ch = 1; ch <= QZ_MaxChannels; ++ch) s.Mult[static_cast<size_t>(ch - 1)] = FMy_DM->GetLinCombMult(i, ch);
  return s;
}

void TQZSessionItem::SetLinComb(int i, const TLinCombSetup& setup) {
  if (i < 1 || i > 2) return;
  FMy_DM->SetLCenabled(i, setup.Enabled);
  FLinCombData.SetChannelName(i, setup.Name);
  FMy_DM->SetChannelName(QZ_MaxChannels + i, setup.Name);
  for (int ch = 1; ch <= QZ_MaxChannels; ++ch) FMy_DM->SetLinCombMult(i, ch, setup.Mult[static_cast<size_t>(ch - 1)]);
}

const TFDIData& TQZSessionItem::FDINames(int g) const {
  // An out-of-range group gives group 1 or the last group instead of failing.
  return FDIs[static_cast<size_t>(std::clamp(g, 1, kFDIGroups) - 1)];
}

void TQZSessionItem::SetFDINames(int g, const TFDIData& names) {
  if (g < 1 || g > kFDIGroups) return;
  FDIs[static_cast<size_t>(g - 1)] = names;
}

// --- local data server ---------------------------------------------------------------------

bool TQZSessionItem::StartLocalTcpServer() {
  LogIt(FLogId, fmt::format("{}.StartLocalTcpServer on port {}", QZTag(), FLocalTcpServerPort));
  // The port goes by address; what the engine leaves in it on success becomes FLocalTcpServerPort.
  int port = FLocalTcpServerPort;
  FMultiBuffer[0] = '\0';
  // The archive is set up before the server starts; an archive path error is reported but does not
  // stop the start.
  if (Multi_SetArchivePath(FMultiId, FArchivePath.c_str(), FMultiBuffer, sizeof FMultiBuffer) != QZ_StatusOk)
    AddError("Archive: " + BufferText(FMultiBuffer, sizeof FMultiBuffer));
  Multi_EnableArchive(FMultiId, FArchiveEnabled);
  if (Multi_StartTcpServer(FMultiId, &port, FLocalTcpServerAddress.c_str()) == QZ_StatusOk) {
    FLocalTcpServerPort = static_cast<uint16_t>(port);
    FTcpServerRunning = true;
    LogIt(FLogId, fmt::format("{}.LocalTcpServer running on port {}", QZTag(), FLocalTcpServerPort));
    // Lines go to the server only while it runs.
    FMy_DM->SetDataServer(FServerLink.get());
    return true;
  }
  FMultiBuffer[0] = '\0';
  Multi_GetTcpServerError(FMultiId, FMultiBuffer, sizeof FMultiBuffer);
  AddError("Local TPC Server Error: " + BufferText(FMultiBuffer, sizeof FMultiBuffer));
  return false;
}

void TQZSessionItem::StopLocalTcpServer() {
  if (!FTcpServerRunning) return;
  LogIt(FLogId, QZTag() + ".StopLocalTcpServer");
  // Lines stop going to the server before it is stopped.
  FMy_DM->SetDataServer(nullptr);
  if (Multi_StopTcpServer(FMultiId) != QZ_StatusOk) {
    FMultiBuffer[0] = '\0';
    Multi_GetTcpServerError(FMultiId, FMultiBuffer, sizeof FMultiBuffer);
    const std::string error = BufferText(FMultiBuffer, sizeof FMultiBuffer);
    LogIt(FLogId, fmt::format("{}.StopLocalTcpServer failed: {}", QZTag(), error));
    AddError("Local TPC Server Error: " + error);
  }
  // Counts as stopped even when the engine reported an error.
  FTcpServerRunning = false;
}

std::string TQZSessionItem::SetLocalServer(bool run, uint16_t port) {
  // The server is stopped first, so a port change that comes with switching off is accepted.
  if (!run) StopLocalTcpServer();
  std::string error;
  // While the server runs, the port cannot change; the error text is returned, and the run flag is
  // still applied.
  if (port != FLocalTcpServerPort) {
    if (FTcpServerRunning)
      error = "Changing port number denied - server is running";
    else
      FLocalTcpServerPort = port;
  }
  FRunLocalTcpServer = run;
  if (run && !FTcpServerRunning) StartLocalTcpServer();
  return error;
}

// --- settings ------------------------------------------------------------------------------

void TQZSessionItem::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  TSessionItem::ReadSettings(settings, prefix);
  FClearBufferOnStart = settings.GetValue(prefix + "ClearBuffer", VELSettings().ClearTransmitBuffer());
  if (SetUpBySession()) {
    // A value the simulator does not know would become another command byte: the default instead, told.
    const auto bounded = [&](const char* key, int32_t def, int32_t lo, int32_t hi, const char* what) {
      // A value outside lo to hi gives a warning and the default instead.
      const int32_t v = settings.GetValue(prefix + key, def);
      if (v >= lo && v <= hi) return v;
      AddWarning(fmt::format("{}{}={} is not {} from {} to {}: {} is used", prefix, key, v, what, lo, hi, def));
      return def;
    };
    FDemoChannels = bounded("DemoChannels", kDefaultDemoChannels, 0, QZ_MaxChannels, "a channel count");
    FDemoMode = static_cast<uint8_t>(bounded("DemoMode", kDefaultDemoMode, 0, QZ_MaxMode, "a mode"));
    FDemoRate = bounded("DemoRate", kDefaultDemoRate, 0, QZ_MaxRateIndex, "a rate index");
  }
  for (int g = 1; g <= kFDIGroups; ++g)
    for (int n = 1; n <= 32; ++n)
      FDIs[static_cast<size_t>(g - 1)].Names[static_cast<size_t>(n - 1)] = settings.GetValue(
          fmt::format("{}FDI{}_SigName{}", prefix, g, n), fmt::format("FDI{}_Sig{}", g, n - 1));
  FLinCombData.ReadSettingsSession(settings, prefix + "LC_", ckLinComb);
  // Names are copied again after the combination names were read.
  CopyNamesToDataManagement();
  for (int k = 1; k <= 2; ++k) {
    FMy_DM->SetLCenabled(k, settings.GetValue(fmt::format("{}LC{}_Enabled", prefix, k), false));
    std::array<double, QZ_MaxChannels> mult{};
    // first takes 1, 5, 9 and so on, one key per four channels.
    for (int first = 1; first <= QZ_MaxChannels; first += kMultPerKey)
      ParseMultText(settings.GetValue(MultKey(prefix, k, first), std::string()), mult, first);
    for (int ch = 1; ch <= QZ_MaxChannels; ++ch) FMy_DM->SetLinCombMult(k, ch, mult[static_cast<size_t>(ch - 1)]);
  }
  FRunLocalTcpServer = settings.GetValue(prefix + "RunLocalTcpServer", false);
  FLocalTcpServerPort = static_cast<uint16_t>(settings.GetValue(prefix + "LocalTcpServerPort", int32_t{0}));
  FLocalTcpServerAddress = settings.GetValue(prefix + "LocalTcpServerAddress", std::string());
  FArchiveEnabled = settings.GetValue(prefix + "ArchiveEnabled", false);
  FArchivePath = settings.GetValue(prefix + "ArchivePath", std::string());
  // The server starts at reading when the settings want it and it is not running yet.
  if (FRunLocalTcpServer && !FTcpServerRunning) StartLocalTcpServer();
}

void TQZSessionItem::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  // A paced thread's rate is the interval; otherwise the counter's gate time.
  // An unpaced thread has no duration to give, and 0 is no interval.
  const TQZReportThread* th = Thread();
  // FIntervalMs is brought up to date before the base saves its settings.
  if (th && th->DeliveryDuration() != 0)
    FIntervalMs = static_cast<int32_t>(th->DeliveryDuration());
  else if (FDataHeaderSet && FDataHeader.IntervalIndexValid())
    FIntervalMs = static_cast<int32_t>(FDataHeader.GateTime());
  TSessionItem::SaveSettings(settings, prefix);
  settings.SetValue(prefix + "ClearBuffer", FClearBufferOnStart);
  if (SetUpBySession()) {
    const int channels = FMy_DM->ChannelCount();
    // Each demo value comes from the running connection when there is one: a channel count above
    // 0, a mode other than 255, a rate index of 0 or more; otherwise the stored demo setting.
    settings.SetValue(prefix + "DemoChannels", int32_t{channels > 0 ? channels : FDemoChannels});
    settings.SetValue(prefix + "DemoMode", int32_t{FMode != 255 ? FMode : FDemoMode});
    settings.SetValue(prefix + "DemoRate", int32_t{FIntervalIndex >= 0 ? FIntervalIndex : FDemoRate});
  }
  for (int g = 1; g <= kFDIGroups; ++g)
    for (int n = 1; n <= 32; ++n)
      settings.SetValue(fmt::format("{}FDI{}_SigName{}", prefix, g, n),
                        FDIs[static_cast<size_t>(g - 1)].Names[static_cast<size_t>(n - 1)]);
  FLinCombData.SaveSettingsSession(settings, prefix + "LC_");
  for (int k = 1; k <= 2; ++k) {
    settings.SetValue(fmt::format("{}LC{}_Enabled", prefix, k), FMy_DM->GetLCenabled(k));
    // The multipliers are taken from the data management, which holds the current ones.
    std::array<double, QZ_MaxChannels> mult{};
    for (int ch = 1; ch <= QZ_MaxChannels; ++ch) mult[static_cast<size_t>(ch - 1)] = FMy_DM->GetLinCombMult(k, ch);
    for (int first = 1; first <= QZ_MaxChannels; first += kMultPerKey)
      settings.SetValue(MultKey(prefix, k, first), MultText(mult, first));
  }
  settings.SetValue(prefix + "RunLocalTcpServer", FRunLocalTcpServer);
  settings.SetValue(prefix + "LocalTcpServerPort", int32_t{FLocalTcpServerPort});
  settings.SetValue(prefix + "LocalTcpServerAddress", FLocalTcpServerAddress);
  settings.SetValue(prefix + "ArchiveEnabled", FArchiveEnabled);
  settings.SetValue(prefix + "ArchivePath", FArchivePath);
}
