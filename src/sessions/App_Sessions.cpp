/*
 * Holds the behaviour every session shares. The constructor names the counter channels and builds
 * the icon. The data store comes from the derived CreateDataManagement and is wired to the
 * session's messages and host by ConnectDataManagement. StartThread replaces any running report
 * thread, and TerminateThread waits for it by serving the UI dispatcher, so that the thread's
 * termination handler can clear FReportThread. ReadSettings and SaveSettings use the same prefixed
 * keys, and SetLogId passes a new log id on to the store and the thread.
 */
#include "sessions/App_Sessions.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "foundation/App_Settings.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "sessions/App_DataManagement.h"
#include "sessions/App_ReportThread.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/App_UiDispatcher.h"

TSessionItem::TSessionItem(int logId, int index, int sessionType, TUiDispatcher& ui,
                           TSessionHost* host)
    : FIndex(index), FLogId(logId), FSessionType(sessionType), FUi(ui), FHost(host) {
  FChannelData.InitDefaults(ckCounter);
  // Channels are numbered 1 to QZ_MaxChannels inclusive; for index 0 the letter is 'A', so the
  // names run "Channel_A1", "Channel_A2" and so on.
  for (int i = 1; i <= QZ_MaxChannels; ++i)
    FChannelData.SetChannelName(i, fmt::format("Channel_{}{}", Letter(), i));
  UpdateIcon();
  LogIt(FLogId, fmt::format("TSessionItem[{}/{}].Create", FIndex, FSessionType));
}

TSessionItem::~TSessionItem() {
  LogIt(FLogId, fmt::format("TSessionItem[{}/{}].Destroy", FIndex, FSessionType));
  // In a destructor a virtual call reaches only this class's version anyway; the qualified name
  // makes that explicit.
  TSessionItem::TerminateThread();
  // An abandoned thread may still hold the store: its events must not reach us.
  if (FDataManagement) FDataManagement->DetachHandlers();
  FDataManagement.reset();
}

std::string TSessionItem::Tag() const { return fmt::format("TSessionItem[{}]", FIndex); }

void TSessionItem::InitDataManagement() { FDataManagement = CreateDataManagement(); }

void TSessionItem::ConnectDataManagement(TDataManagement& dm) {
  dm.SetSyncReset("0");
  dm.SetSynchronizedNeeded(true);
  // The handlers capture this; the destructor detaches them from the store before releasing it.
  // With no host, resets and channel counts are dropped.
  dm.SetOnError([this](const std::string& text) { AddError(text); });
  dm.SetOnReset([this] {
    if (FHost) FHost->SetDataReset(FIndex);
  });
  dm.SetOnChannelCount([this](int) {
    if (FHost) FHost->SetTransmittedChannels(FIndex);
  });
}

void TSessionItem::UpdateIndex(int index) {
  LogIt(FLogId, fmt::format("{}.UpdateIndex newIndex={}", Tag(), index));
  FIndex = index;
}

void TSessionItem::UpdateIcon() {
  FIcon.Background = FColor;
  FIcon.TextColor = ContrastTextColor(FColor);
  FIcon.Text = std::string("[") + Letter() + "]";
  FIcon.X = 1;
  FIcon.Y = 0;
}

// --- thread control -----------------------------------------------------------------

void TSessionItem::StartThread() {
  LogIt(FLogId, Tag() + ".StartThread");
  // Stopping first means FReportThread never holds more than one thread.
  TerminateThread();
  FReportThread = CreateReportThread();
  // CreateReportThread may give null; the session then stays not running, and SetCommand warns
  // instead of sending.
  if (!FReportThread) return;
  TReportThread* started = FReportThread.get();
  // Only this very thread may clear the slot: a late end of an earlier one must not.
  FReportThread->SetOnTerminate([this, started] {
    if (FReportThread.get() == started) ThreadTerminated();
  });
  FReportThread->Start();
}

void TSessionItem::ThreadTerminated() {
  LogIt(FLogId, Tag() + ".ThreadTerminated: -> Thread nil setzen");
  FReportThread.reset();
}

void TSessionItem::TerminateThread() {
  // The local copy keeps the thread object alive while ThreadTerminated resets FReportThread from
  // inside ServePendingCalls.
  const std::shared_ptr<TReportThread> thread = FReportThread;
  if (!thread) return;
  LogIt(FLogId, Tag() + ".TerminateThread");
  thread->Terminate();
  using clock = std::chrono::steady_clock;
  // Keep serving what the thread hands over while waiting, including the
  // termination call that clears the slot.
  for (int round = 0; round < kStopRounds && FReportThread == thread; ++round) {
    LogIt(FLogId, Tag() + ".TerminateThread: Wait...");
    const auto end = clock::now() + std::chrono::milliseconds(kStopRoundMs);
    while (FReportThread == thread) {
      // Rounding up turns a remainder under 1 ms into a wait of 1 ms rather than 0. The rounds end
      // after kStopRounds x kStopRoundMs, which is 6 x 200 = 1200 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock::now());
      if (left.count() <= 0) break;
      FUi.ServePendingCalls(left);
    }
  }
  // The thread did not end in time. Its handlers are detached so its late events cannot reach this
  // session, and the slot is cleared so IsRunning reports false.
  if (FReportThread == thread) {
    LogError(FLogId, Tag() + ".TerminateThread failed!");
    thread->DetachHandlers();
    FReportThread.reset();
  }
}

void TSessionItem::SetCommand(const std::string& command, const std::string& description) {
  // An empty command is dropped without a message.
  if (command.empty()) return;
  LogIt(FLogId, Tag() + ".SetCommand " + AnsiToHex(command));
  if (FReportThread) {
    // When AddCmd refuses, only the info message is skipped.
    if (FReportThread->AddCmd(command)) AddInfo("Cmd " + description);
  } else {
    LogError(FLogId, Tag() + ".SetCommand Kein Thread -> Kdo ignorieren");
    // A choice in a menu must not vanish without a word.
    AddWarning("Cmd " + description + " not sent: the source is not connected");
  }
}

void TSessionItem::SetLogId(int id) {
  // Setting the same id does nothing, so store and thread are not touched.
  if (id == FLogId) return;
  LogIt(FLogId, fmt::format("{} change LogId to {}", Tag(), id));
  FLogId = id;
  if (FDataManagement) FDataManagement->SetLogId(id);
  if (FReportThread) FReportThread->SetLogId(id);
  LogIt(FLogId, fmt::format("TSessionItem[{}{}] LogId changed", FIndex, FSessionType));
}

// --- parameters -----------------------------------------------------------------------

std::string TSessionItem::SetDebugPath(const std::string& path) {
  std::string p = path;
  // One trailing separator is removed and '/' is added back, so "logs\" and "logs" both become
  // "logs/". A lone "/" becomes empty and is refused.
  if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  if (p.empty()) return "Invalid path: " + path;
  p += '/';
  if (p == FDebugPath) return {};
  try {
    std::error_code ec;
    // The error-code form does not throw; whether the probe file below can be written decides.
    std::filesystem::create_directories(p, ec);
    // Creating and deleting a file is the only sure test that logs can go there.
    const std::string probe = p + "test.txt";
    bool ok = false;
    if (std::FILE* f = std::fopen(probe.c_str(), "wb")) {
      std::fclose(f);
      ok = std::remove(probe.c_str()) == 0;
    }
    if (!ok) {
      LogError(FLogId, Tag() + ".SetDebugPath: path invalid " + p);
      return "Invalid path: " + p;
    }
    FDebugPath = p;
    LogIt(FLogId, Tag() + ".SetDebugPath: " + p);
    // With debug logging on, Debug(true) runs again after the path changes, and its error text
    // becomes the result.
    if (FDebugLog) return Debug(true);
    return {};
  } catch (const std::exception& e) {
    LogException(FLogId, "TSessionItem.SetDebugPath(" + p + ") failed", &e);
    return "Invalid path(" + p + "): " + e.what();
  }
}

void TSessionItem::SetOpenParams(const std::string& openString, int32_t connectionType,
                                 const std::string& friendlyName, TColor color) {
  FOpenString = openString;
  FFriendlyName = friendlyName;
  FConnectionType = connectionType;
  FColor = color;
  UpdateIcon();
  LogIt(FLogId, fmt::format("{}.SetOpenParams: OpenString={}, ConnectionType={}, Color={:08X}, "
                            "FriendlyName={}",
                            Tag(), FOpenString, FConnectionType, FColor, FFriendlyName));
}

// --- settings ------------------------------------------------------------------------

void TSessionItem::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  const bool debugLog = settings.GetValue(prefix + "Debug_Log", false);
  // A failing Debug is only logged; reading the other settings goes on.
  const std::string error = Debug(debugLog);
  if (!error.empty()) LogError(FLogId, Tag() + ".ReadSettings: " + error);
  const bool report = settings.GetValue(prefix + "Debug_Report", true);
  const bool lowLevel = settings.GetValue(prefix + "Debug_LowLevel", false);
  DebugFlags(report, lowLevel);
  FOpenString = settings.GetValue(prefix + "OpenString", std::string());
  // Missing keys give the same values as the member defaults: -1 here, clAqua for the colour and
  // 1000 ms for the interval.
  FConnectionType = settings.GetValue(prefix + "ConnectionType", int32_t{-1});
  FColor = static_cast<TColor>(settings.GetValue(prefix + "Color", static_cast<int32_t>(clAqua)));
  FFriendlyName = settings.GetValue(prefix + "FriendlyName", std::string());
  LogIt(FLogId, fmt::format("{}.OpenString={}, ConnectionType={}, Color={:06X}, FriendlyName={}",
                            Tag(), FOpenString, FConnectionType, FColor, FFriendlyName));
  UpdateIcon();
  // ChannelKind is virtual, so a derived session reads its own kind of channel record.
  FChannelData.ReadSettingsSession(settings, prefix, ChannelKind());
  FIntervalMs = settings.GetValue(prefix + "Interval", int32_t{1000});
}

void TSessionItem::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  // SessionType is written here but not read back by ReadSettings.
  settings.SetValue(prefix + "SessionType", FSessionType);
  settings.SetValue(prefix + "Debug_Log", FDebugLog);
  settings.SetValue(prefix + "Debug_Report", FDebugReport);
  settings.SetValue(prefix + "Debug_LowLevel", FDebugLowLevel);
  settings.SetValue(prefix + "OpenString", FOpenString);
  settings.SetValue(prefix + "ConnectionType", FConnectionType);
  settings.SetValue(prefix + "Color", static_cast<int32_t>(FColor));
  settings.SetValue(prefix + "FriendlyName", FFriendlyName);
  FChannelData.SaveSettingsSession(settings, prefix);
  settings.SetValue(prefix + "Interval", FIntervalMs);
}
