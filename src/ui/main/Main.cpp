/*
 * Runs the main window. Construction sets up the log, the recorder, the MDI area, the status bar,
 * the menus, the bounds and two timers. Once the window is shown, the sessions and child windows
 * are restored from the settings and their devices opened, and on close they are written back
 * compacted. Sessions sit in FSessionList and info docks in FInfoList, both by session index,
 * while child windows sit in FChildArray at slot tag - 1. Sessions and windows call back through
 * the Add*, Set* and ChildDestroyed methods, which pass the news on to windows, docks, menus and
 * status panels; FAllInitialized, FClosing and FClosed limit what each callback may still do.
 */
#include "ui/main/Main.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/QZ_EngineVersion.h"
#include "ui/dialogs/ConnectionChoice.h"
#include "ui/dialogs/VEL_ConnectionSettings.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "logging/App_LogDefinition.h"
#include "logging/VEL_MultiSampler.h"
#include "sensors/LabJack_Device.h"
#include "sensors/VEL_SensorSession.h"
#include "sessions/App_DataManagement.h"
#include "sessions/App_Sessions.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "ui/fdi/FDIWin.h"
#include "ui/graphic/GraphicWin.h"
#include "ui/info/InfoWin.h"
#include "ui/messages/MessageWin.h"
#include "ui/stability/StabilityWin.h"
#include "ui/text/RawWin.h"
#include "ui/text/TextSensorWin.h"
#include "ui/text/TextWin.h"
#include "ui/main/StatusBarWidget.h"
#include "ui/menus/VEL_Commands.h"
#include "ui/menus/VEL_Menu.h"
#include "ui/main/VersionCheck.h"
#include "ui/main/WindowBounds.h"

namespace {

constexpr const char* kFormCaption = "VEL_App";
constexpr const char* kAppVersion = "1.3";
constexpr const char* kAppDate = "2019-09-27";
// Period of the display timer, which runs only while a session is running and refreshes the
// windows, the docks and the status panels.
constexpr int kDisplayIntervalMs = 100;
// Period of the check timer: how long sensors that need a running counter wait for one before
// CheckTimerTimer marks them missing.
constexpr int kCheckIntervalMs = 60000;
// Colours of new sessions, so that letters tell apart at a glance (0x00BBGGRR).
constexpr TColor kNewSessionColors[] = {0xFFFF00, 0x00FF00, 0x00FFFF, 0xFF80FF, 0x0080FF, 0xFFC080, 0x80FF80, 0xC0C0FF};
// A connection given on the command line names a recorded file when one is there.
bool FileExists(const std::string& path) {
  // The error_code form answers false for a missing or unreadable path instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}
// Designed bounds of the main window.
constexpr int kDesignLeft = 40, kDesignTop = 40, kDesignWidth = 1100, kDesignHeight = 720;


// What the screens leave free for windows (without panels and task bars).
std::vector<TBounds> ScreenRooms() {
  std::vector<TBounds> rooms;
  for (const QScreen* screen : QGuiApplication::screens()) {
    // One room per screen, so the fitting below can place the window on any screen, not only the
    // primary one.
    const QRect r = screen->availableGeometry();
    rooms.push_back({r.x(), r.y(), r.width(), r.height()});
  }
  return rooms;
}

std::string ExceptionText(const std::exception& e) {
  // Gives texts such as "Exception(<class>): <what>" for the errors of the display timer.
  return fmt::format("Exception({}): {}", ExceptionClassName(e), e.what());
}

}  // namespace

// --- creation ------------------------------------------------------------------------------

TMainForm::TMainForm(TVELSettings& settings, TUiDispatcher& ui, TMainOptions options, QWidget* parent)
    : QMainWindow(parent), FSettings(settings), FUi(ui), FOptions(std::move(options)) {
  // Everything is set up at construction; the restore of sessions and windows waits for the first
  // show.
  FormCreate();
}

void TMainForm::FormCreate() {
  FFirstActivate = true;
  setWindowTitle(QString::fromStdString(fmt::format("{}  Version {} - {}", kFormCaption, kAppVersion, kAppDate)));
  setObjectName(QStringLiteral("MainForm"));

  // Each main window logs under its own id, and the settings log to the same id.
  FLogId = LogNewId();
  FAppBaseName = ExeBaseName();
  LogSetLimit(FLogId, logCreateNew, TLogger::kDefaultSizeLimit);
  FSettings.SetLogId(FLogId);

  // Debug root: an unusable folder falls back to the default; the logger
  // keeps early lines until it knows where to write.
  const std::string debugError = FSettings.CheckDebugRootFolder();
  const std::string debugRoot = FSettings.DebugRootFolder();
  LogSetSavePath(FLogId, debugRoot);
  // The debug-root error reaches the log only when the application debug log is on.
  if (FSettings.AppDebugLog()) {
    LogSetFileName(FLogId, debugRoot + FAppBaseName + ".txt");
    if (!debugError.empty()) LogError(FLogId, debugError);
  }
  LogIt(FLogId, fmt::format("TMainForm.FormCreate: LogId={}", FLogId));
  // A log-root error is logged whether or not the debug log is on.
  const std::string logError = FSettings.CheckLogRootFolder();
  if (!logError.empty()) LogError(FLogId, logError);

  // A fresh registry of kInitialSlots empty slots replaces whatever the member held; it doubles
  // when full.
  FChildArray = TChildArray(TChildArray::kInitialSlots);
  // Messages of the log files come on report threads: handed over, never waited for.
  // Their texts name the log already.
  FRecorder = std::make_unique<TRecorder>(
      FLogId, [this, alive = std::weak_ptr<bool>(FAlive)](int, TLogFileSeverity severity, const std::string& text) {
        // The posted task carries only a weak pointer to the alive flag, so a queued task never
        // keeps the flag alive.
        FUi.PostToUiThread([this, alive, severity, text] {
          // On the UI thread: if the destructor already set the flag false, or the flag is gone
          // with the window, the message is dropped and the dead window is not touched.
          if (auto a = alive.lock(); !a || !*a) return;
          if (severity == lfError)
            AddError(0, text);
          else
            AddWarning(0, text);
        });
      });

  FMdiArea = new QMdiArea(this);
  FMdiArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  FMdiArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setCentralWidget(FMdiArea);
  // Each activation of a TMDIChild makes its tag the active one. Other sub-windows are ignored,
  // and so are activations during closing, when the windows go one by one.
  connect(FMdiArea, &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow* w) {
    if (FClosing) return;
    if (auto* child = dynamic_cast<TMDIChild*>(w)) SetActiveChild(child->Tag());
  });

  FStatusBar = new TStatusBarWidget(
      FStatusPanels,
      [this](int sIndex) -> std::optional<TColor> {
        const TSessionItem* s = GetSession(sIndex);
        if (s && s->IsRunning()) return s->Color();
        return std::nullopt;
      },
      FLogId);
  statusBar()->addWidget(FStatusBar, 1);
  statusBar()->setSizeGripEnabled(true);

  // Menus are built before the bounds and the first session, which later add their own entries
  // through MenuAddNewSession.
  BuildMenus();

  // Window bounds; values that do not parse keep the designed ones.
  int left = kDesignLeft, top = kDesignTop, width = kDesignWidth, height = kDesignHeight;
  // Asked before reading: a read adds the default.
  const bool fromFile = BoundsStored(FSettings, "Main_");
  // A value that does not parse throws and ends the reads. Values read before it are kept and the
  // later ones stay as designed: a bad Main_Top keeps the stored left and the designed top, width
  // and height.
  try {
    left = FSettings.GetValue("Main_Left", int32_t{kDesignLeft});
    top = FSettings.GetValue("Main_Top", int32_t{kDesignTop});
    width = FSettings.GetValue("Main_Width", int32_t{kDesignWidth});
    height = FSettings.GetValue("Main_Height", int32_t{kDesignHeight});
  } catch (const std::exception& e) {
    AddWarning(0, std::string("Main window bounds not read: ") + e.what());
  }
  // On a screen, whatever the file says: off-screen or giant bounds would
  // otherwise come back at every start.
  const TBounds wanted{left, top, width, height};
  // The fitting uses the rooms of every screen.
  const TBounds bounds = FitOnScreens(wanted, ScreenRooms(), 200, 150);
  // The designed bounds on a small screen are no news to anyone.
  if (bounds != wanted && fromFile)
    AddWarning(0, fmt::format("Main window bounds {} (Main_Left, Main_Top, Main_Width, Main_Height) do not fit "
                              "on the screen: the window takes {}",
                              BoundsText(wanted), BoundsText(bounds)));
  setGeometry(bounds.Left, bounds.Top, bounds.Width, bounds.Height);

  // Set up here but not started: UpdateRunningConnections starts the display timer and
  // CheckSensorConnections starts the check timer.
  FDisplayTimer.setInterval(kDisplayIntervalMs);
  connect(&FDisplayTimer, &QTimer::timeout, this, [this] { DisplayTimerTimer(); });
  FCheckTimer.setInterval(kCheckIntervalMs);
  connect(&FCheckTimer, &QTimer::timeout, this, [this] { CheckTimerTimer(); });

  // The measurement library must be recent enough.
  FDllInfo = GetEngineVersion();
  LogIt(FLogId, "TMainForm.FormCreate: DllInfo=" + FDllInfo);
  // A library that is too old is logged and its text kept in FDllVersionError; construction goes
  // on regardless.
  FDllVersionOk = QZLibraryVersionOk(FDllInfo);
  if (!FDllVersionOk) {
    FDllVersionError = QZLibraryVersionError(FDllInfo);
    LogError(FLogId, FDllVersionError);
  }
  // Runs after the recorder exists, so the log-file state can be read from its sampler.
  UpdateLoggingPanel();
}

TMainForm::~TMainForm() {
  LogIt(FLogId, "TMainForm.FormDestroy");
  // Stopped first so that no tick reaches the sessions or windows being torn down below.
  FDisplayTimer.stop();
  FCheckTimer.stop();
  // The area activates its next window while Qt destroys the children, after
  // this object's own part is gone: nothing of that may reach us.
  if (FMdiArea) FMdiArea->disconnect(this);
  // The children outlive this object's own part a little (Qt destroys them
  // with the base): they must not call back.
  for (int slot : FChildArray.UsedSlots())
    if (TMDIChild* c = FChildArray.At(slot).View) c->DetachHost();
  // Devices are closed before the sessions are freed, and the sessions go before the recorder that
  // created them.
  for (auto& s : FSessionList)
    if (s) s->CloseDevice();
  FSessionList.clear();
  *FAlive = false;
  // Reset after the alive flag went false, so closures still queued from report threads drop their
  // message.
  FRecorder.reset();
  LogIt(FLogId, "TMainForm.FormDestroy END");
}

// --- start-up ------------------------------------------------------------------------------

void TMainForm::showEvent(QShowEvent* event) {
  // The base show runs first. The zero-length timer below runs FormActivate after the show has
  // been handled; a second show before it fires queues another call, which FormActivate's
  // FFirstActivate check turns away.
  QMainWindow::showEvent(event);
  // Restored after the window is on the screen, as the first activation does.
  if (FFirstActivate) QTimer::singleShot(0, this, [this] { FormActivate(); });
}

void TMainForm::FormActivate() {
  // A window closed between the show and this deferred call restores nothing.
  if (!FFirstActivate || FClosed) return;
  LogIt(FLogId, "TMainForm.FormActivate");
  FFirstActivate = false;
  LosGehts();
  // Messages gathered during start-up appear here together; a canceled start shows none.
  if (!FAppCanceled && FMsgList.Count() > 0) ShowMessages();
  LogIt(FLogId, "TMainForm.FormActivate END");
}

// The start-up sequence, run once per window, in a fixed order: sessions, then windows, then log
// definitions, then devices. Windows need their sessions, and definitions name sessions.
void TMainForm::LosGehts() {
  LogIt(FLogId, "TMainForm.LosGehts");
  if (!FOptions.SettingsLoadError.empty()) AddWarning(0, FOptions.SettingsLoadError);
  // The analogue-input box's library, once for the program's life (the system
  // releases it at the end: a sensor thread given up on may still use it).
  if (!LabJack_LoadConfiguredLibrary()) LogIt(FLogId, "TMainForm.LosGehts: " + LabJack_LoadError());

  int sessionCount = -1;
  try {
    // -1, the default for a missing key, means a first start; an unreadable value is treated the
    // same way.
    sessionCount = FSettings.GetValue("SessionCount", int32_t{-1});
  } catch (const std::exception& e) {
    AddWarning(0, std::string("SessionCount not read, starting as on a first start: ") + e.what());
  }
  LogIt(FLogId, fmt::format("TMainForm.LosGehts.SessionCount={}", sessionCount));
  if (sessionCount > kMaxSessions) {
    AddWarning(0, fmt::format("SessionCount={} is more than {} sessions: the first {} are restored",
                              sessionCount, kMaxSessions, kMaxSessions));
    sessionCount = kMaxSessions;
  }
  // First start: one session per connection given on the command line, or else one chosen in the
  // dialog.
  if (sessionCount < 0) {
    LogIt(FLogId, "First App start -> create first session");
    if (FOptions.FirstStartConnections.empty()) {
      SourceNewExecute();
    } else {
      for (const std::string& c : FOptions.FirstStartConnections) SourceNewExecute(c);
    }
  } else {
    // Each call takes the lowest free index, so call n reads the stored Session_n_ keys. A
    // creation that fails leaves its index free, and the next call tries that same index again.
    for (int n = 0; n < sessionCount; ++n) SourceNewExecute();
  }

  // Without a session the program cannot run: the user gets one more chance in the dialog, and
  // after that the application cancels. FAppCanceled later leaves the settings file untouched and
  // the messages unshown.
  if (SessionCount() == 0) {
    ::ShowError("Please choose a connection or app will be canceled", windowTitle().toStdString());
    if (FClosed) return;  // closed while the box was open
    SourceNewExecute();
    if (SessionCount() == 0) {
      LogError(FLogId, "TMainForm.LosGehts: no connection, cancel app");
      FAppCanceled = true;
      // close() runs FormClose through closeEvent, which also ends the start-up.
      close();
      return;
    }
  }

  int childCount = -1;
  try {
    childCount = FSettings.GetValue("ChildCount", int32_t{-1});
  } catch (const std::exception& e) {
    AddWarning(0, std::string("ChildCount not read, default windows created: ") + e.what());
  }
  LogIt(FLogId, fmt::format("TMainForm.LosGehts.ChildCount={}", childCount));
  // Default windows need session 0, and a restore is capped at kMaxChildren windows.
  if (childCount < 0) {
    if (GetSession(0)) {
      LogIt(FLogId, "First App start -> create default windows");
      CreateDefaultWindows();
    }
  } else {
    RestoreWindows(std::min(childCount, kMaxChildren));
  }
  // FActiveChild holds the last window activated while the windows were being created; setting it
  // again now runs SetActiveChild with every window in place.
  if (FActiveChild > 0) SetActiveChild(FActiveChild);

  // The multi-sampler takes the sessions, then its definitions.
  RefreshSamplerSources();
  try {
    // A definition whose folder cannot be made writes into the log root.
    for (const std::string& w : FRecorder->ReadLogDefinitions(FSettings, FSettings.LogRootFolder())) AddWarning(0, w);
  } catch (const std::exception& e) {
    LogException(FLogId, "TMainForm.LosGehts MultiSampler.ReadSettings", &e);
    AddWarning(0, std::string("Log definitions not read: ") + e.what());
  }
  UpdateLogDefinitions();
  UpdateLoggingPanel();

  // Devices open silently: a failure becomes a message instead of a box, and sessions without a
  // connection are skipped.
  for (int i = 0; i < SessionSlots(); ++i) {
    TSessionItem* s = GetSession(i);
    if (s && !s->OpenString().empty()) OpenDevice(s, true);
  }

  // From here on, a new session opens its device at once, AddError brings up the messages window,
  // and FormClose may save the settings.
  FAllInitialized = true;
  // May start the check timer when a sensor waits for a counter.
  CheckSensorConnections();
  UpdateSessionList();

  // The machine stays awake while the program measures.
  LogIt(FLogId, "TMainForm.LosGehts sleep inhibitor: " + FSleepInhibitor.Acquire(kFormCaption, "Measuring"));
  LogIt(FLogId, "TMainForm.LosGehts END");
}

// Called only when session 0 exists, so s is never null below. Widths follow the room: 1100 gives
// graph clamp(660, 570, 640) = 640 and text clamp(460, 220, 440) = 440, while 900 gives 570 and
// 330.
void TMainForm::CreateDefaultWindows() {
  TSessionItem* s = GetSession(0);
  // Down the left edge, one below the other, and the graph beside them: both
  // narrower than designed where the info panel leaves less room.
  const int room = FMdiArea->isVisible() ? FMdiArea->viewport()->width() : kDesignWidth;
  const int graphWidth = std::clamp(room - 440, 570, 640);
  const int textWidth = std::clamp(room - graphWidth, 220, 440);
  if (TMDIChild* c = CreateView(vkMessages, s)) {
    c->setGeometry(0, 0, 560, 190);
    // The View_n_ prefixes match the numbers FormClose writes, so any stored settings under them
    // apply to the default windows.
    c->ReadSettings(FSettings, "View_1_");
  }
  if (SessionKindIsCounter(s->SessionType())) {
    // The data windows join as their kinds exist; CreateView answers null until then.
    TMDIChild* first = CreateView(vkTextPhaseDiff, s);
    if (first) {
      first->setGeometry(0, 190, textWidth, 230);
      first->ReadSettings(FSettings, "View_2_");
    }
    if (TMDIChild* c = CreateView(vkTextFreqAbs, s)) {
      c->resize(textWidth, 230);
      c->ReadSettings(FSettings, "View_3_");
      // Placed under the phase-difference window; without that window, it stays where the MDI area
      // put it.
      if (first) c->move(first->x(), first->y() + first->height());
    }
    if (TMDIChild* c = CreateView(vkGraphicFreqAbs, s)) {
      c->setGeometry(textWidth, 275, graphWidth, 375);
      c->ReadSettings(FSettings, "View_4_");
    }
  } else {
    // A few short values: narrow, so that the font fitted to the width
    // leaves every channel in sight.
    const int sensorWidth = 240;
    if (TMDIChild* c = CreateView(vkTextSensor, s)) {
      c->setGeometry(0, 190, sensorWidth, 260);
      c->ReadSettings(FSettings, "View_2_");
    }
    if (TMDIChild* c = CreateView(vkGraphicSensor, s)) {
      c->setGeometry(sensorWidth, 190, graphWidth, 375);
      c->ReadSettings(FSettings, "View_3_");
    }
  }
}

void TMainForm::RestoreWindows(int childCount) {
  // n counts from 1, as FormClose numbers the windows. An exception in one window skips only that
  // window.
  for (int n = 1; n <= childCount; ++n) {
    const std::string prefix = fmt::format("View_{}_", n);
    try {
      const int kind = FSettings.GetValue(prefix + "Id", int32_t{0});
      const int sIndex = FSettings.GetValue(prefix + "Session", int32_t{0});
      const int second = FSettings.GetValue(prefix + "SecondSession", int32_t{-1});
      TSessionItem* session = GetSession(sIndex);
      // Only the messages window may have no session; every other kind needs an existing session
      // index.
      if (kind != vkMessages && !session) {
        AddWarning(0, fmt::format("{}: session {} does not exist, window not restored", prefix, sIndex));
        continue;
      }
      TMDIChild* child = CreateView(kind, session);
      if (!child) {
        AddWarning(0, fmt::format("{}: unknown view kind {}, window not restored", prefix, kind));
        continue;
      }
      // -1 means no second session. A missing one is warned about, and the window is given null.
      if (second >= 0) {
        TSessionItem* secondSession = GetSession(second);
        if (!secondSession)
          AddWarning(0, fmt::format("{}: second session {} does not exist", prefix, second));
        child->SetSecondSession(secondSession);
      }
      child->ReadSettings(FSettings, prefix);
    } catch (const std::exception& e) {
      LogException(FLogId, "TMainForm.LosGehts " + prefix, &e);
      AddWarning(0, fmt::format("{}: window not restored: {}", prefix, e.what()));
    }
  }
}

// --- sessions ------------------------------------------------------------------------------

std::unique_ptr<TSessionItem> TMainForm::CreateSession(int sIndex, const std::string& connection) {
  // The prefix under which this index's settings are stored; the recorder later gets the settings
  // and the index.
  const std::string prefix = fmt::format("Session_{}_", sIndex);
  // A new session is what its connection names: "DemoSensor" a sensor. A
  // stored session keeps its type (and its own connection).
  const bool openStored = FSettings.IndexOfName(prefix + "OpenString") >= 0 &&
                          !FSettings.GetValue(prefix + "OpenString", std::string()).empty();
  // The type key is written only for a new connection with neither a stored connection nor a
  // stored type, and before the recorder is asked for the session.
  if (!connection.empty() && !openStored && FSettings.IndexOfName(prefix + "SessionType") < 0)
    FSettings.SetValue(prefix + "SessionType", int32_t{SessionTypeForConnection(connection)});
  std::vector<std::string> told;
  std::unique_ptr<TSessionItem> s = FRecorder->CreateSession(FSettings, sIndex, FUi, this, told);
  // Notes from creation go to the messages under this session's index.
  for (const std::string& t : told) AddWarning(sIndex, t);
  if (!s) return nullptr;
  // A debug path that cannot be set is only logged; the session is kept.
  const std::string error = s->SetDebugPath(FSettings.DebugRootFolder());
  if (!error.empty()) LogError(FLogId, fmt::format("TMainForm.CreateSession[{}]: {}", sIndex, error));
  return s;
}

int TMainForm::SourceNewExecute(const std::string& connection) {
  // The loop below finds the lowest empty index, or the end of the list: [A, null, C] gives 1 and
  // [A, B] gives 2.
  int sIndex = 0;
  while (sIndex < SessionSlots() && FSessionList[static_cast<size_t>(sIndex)]) ++sIndex;
  if (sIndex >= kMaxSessions) {
    AddError(0, fmt::format("No more than {} sessions", kMaxSessions));
    return -1;
  }
  LogIt(FLogId, fmt::format("TMainForm.SourceNewExecute sIndex={}", sIndex));
  const std::string prefix = fmt::format("Session_{}_", sIndex);
  // Asked before the session is created, so only a colour stored in the file counts as the
  // session's own.
  const bool colorStored = FSettings.IndexOfName(prefix + "Color") >= 0;
  std::unique_ptr<TSessionItem> session = CreateSession(sIndex, connection);
  // When no session is made, nothing is registered and -1 is answered. Below, the palette index is
  // the session index modulo its eight colours, so index 9 takes the second colour.
  if (!session) return -1;
  // Sessions tell apart by their colour: one without a colour of its own,
  // new or restored, takes its letter's from the palette.
  const TColor color = colorStored ? session->Color()
                                   : kNewSessionColors[static_cast<size_t>(sIndex) % std::size(kNewSessionColors)];
  int channels = 0;
  // Three ways to a connection: a stored one, one from the command line, or the dialog.
  if (!session->OpenString().empty()) {
    if (!colorStored)
      session->SetOpenParams(session->OpenString(), session->ConnectionType(), session->FriendlyName(), color);
  } else if (!connection.empty()) {
    // Given on the command line: no dialog.
    session->SetOpenParams(connection, ConnectionTypeOf(connection, FileExists), session->FriendlyName(), color);
    if (auto* qz = dynamic_cast<TQZSessionItem*>(session.get())) qz->SetClearBufferOnStart(FSettings.ClearTransmitBuffer());
  } else {
    TFormConnectionSettings& d = ConnectionDialog();
    LoadConnectionDialog(session.get(), color, false);
    d.SetChannels(0);
    d.SetClearDeviceBuffer(FSettings.ClearTransmitBuffer());
    // Canceled: the new session is dropped with its unique_ptr, and the index stays free.
    if (!RunConnectionDialog()) {
      LogIt(FLogId, "TMainForm.SourceNewExecute: cancel");
      return -1;
    }
    // Another session type was chosen: the object made for the old type is dropped along with its
    // keys, and one of the chosen type is created.
    if (d.SessionType() != session->SessionType()) {
      session.reset();
      FSettings.RemoveKeys(prefix);
      session = CreateChosenSession(sIndex);
      if (!session) return -1;
    } else {
      TakeConnectionChoice(*session);
    }
    // Channels to transmit once the device is open; 0 sends nothing.
    channels = d.Channels();
    // No connection was chosen: the dialog's port text is reported as an error, and the session
    // still joins without a device.
    if (d.OpenString().empty()) AddError(sIndex, d.PortDisplayString());
  }
  // The index can be one past the end of the list, which then grows by one.
  if (sIndex >= SessionSlots()) FSessionList.resize(static_cast<size_t>(sIndex) + 1);
  FSessionList[static_cast<size_t>(sIndex)] = std::move(session);
  CreateSessionControls(sIndex);
  // During start-up, LosGehts opens all devices itself; later, a new session opens at once, and
  // its channel choice is sent only after an error-free open.
  if (FAllInitialized) {
    TSessionItem* s = GetSession(sIndex);
    const std::string error = OpenDevice(s, false);
    if (error.empty() && channels > 0 && !s->OpenString().empty()) DoChannelTransmit(sIndex, channels);
    UpdateSessionList();
  }
  return sIndex;
}

TFormConnectionSettings& TMainForm::ConnectionDialog() {
  // Made at its first use, after the box's library was loaded (without it the
  // dialog offers no such session): a start that restores its sessions lists no devices.
  if (!FConnectionSettings) FConnectionSettings = new TFormConnectionSettings(FSettings, FLogId, this);
  // Built once and kept, with this window as its Qt parent.
  return *FConnectionSettings;
}

bool TMainForm::RunConnectionDialog() {
  // Nothing to ask once the window is closing (a stop signal during start-up).
  if (FClosed || FClosing) return false;
  // A function set in the options answers in place of the modal dialog.
  if (FOptions.RunConnectionDialog) return FOptions.RunConnectionDialog(ConnectionDialog());
  return ConnectionDialog().exec() == QDialog::Accepted;
}

void TMainForm::TakeConnectionChoice(TSessionItem& session) {
  const TFormConnectionSettings& d = ConnectionDialog();
  // Copies the dialog's connection, way, name and colour into the session; counters also take the
  // buffer choice.
  session.SetOpenParams(d.OpenString(), d.ConnectionType(), d.FriendlyName(), d.Color());
  if (auto* qz = dynamic_cast<TQZSessionItem*>(&session)) qz->SetClearBufferOnStart(d.ClearDeviceBuffer());
}

std::unique_ptr<TSessionItem> TMainForm::CreateChosenSession(int sIndex) {
  const TFormConnectionSettings& d = ConnectionDialog();
  FSettings.SetValue(fmt::format("Session_{}_SessionType", sIndex), int32_t{d.SessionType()});
  std::unique_ptr<TSessionItem> session = CreateSession(sIndex, d.OpenString());
  if (session) TakeConnectionChoice(*session);
  return session;
}

void TMainForm::LoadConnectionDialog(TSessionItem* session, TColor color, bool withOpenString) {
  // A session that never chose a way of connection (a new one, or one given
  // on the command line) shows the way its connection names, or the last one.
  int type = session->ConnectionType();
  // Fallbacks in order: the session's own way, then the way its connection names, and last the
  // dialog's current way.
  if (type < 0 && !session->OpenString().empty()) type = ConnectionTypeOf(session->OpenString(), FileExists);
  if (type < 0) type = ConnectionDialog().ConnectionType();
  // A new session shows an empty connection (withOpenString false); a change shows the current
  // one.
  ConnectionDialog().SetOpenParams(withOpenString ? session->OpenString() : std::string(), type, color,
                                     session->FriendlyName(), session->SessionType());
}

void TMainForm::SourceChangeExecute(int sIndex) {
  LogIt(FLogId, fmt::format("TMainForm.SourceChangeExecute.Session={}", sIndex));
  TSessionItem* session = GetSession(sIndex);
  if (!session) return;
  TFormConnectionSettings& d = ConnectionDialog();
  LoadConnectionDialog(session, session->Color(), true);
  const auto* qz = dynamic_cast<const TQZSessionItem*>(session);
  d.SetClearDeviceBuffer(qz && qz->ClearBufferOnStart());
  // The choice as the dialog lists it: 0 = all channels, n = channels 1..n.
  const int count = session->DataManagement() ? session->DataManagement()->ChannelCount() : 0;
  // The dialog lists channels this way: a count of 4, below the full transmit count, lists as 4,
  // while the full count, 0, or no data management lists as 0, meaning all channels.
  const int current = count > 0 && count < QZ_TransmitChannelsCount ? count : 0;
  d.SetChannels(current);
  if (!RunConnectionDialog()) {
    LogIt(FLogId, "FormConnectionSettings.ShowModal <> mrOk");
    return;
  }
  const std::string open = d.OpenString();
  // A new session type replaces the session. RemoveSession closes its device and windows and frees
  // it, so the old pointer must not be used after this.
  if (d.SessionType() != session->SessionType()) {
    // Another kind of session: the old one goes with its windows, the new one takes its place.
    RemoveSession(sIndex);
    QCoreApplication::processEvents();
    // The log files of the index are closed before a session of another type takes it.
    MultiSampler().CloseFilesSession(sIndex);
    std::unique_ptr<TSessionItem> fresh = CreateChosenSession(sIndex);
    if (!fresh) return;
    FSessionList[static_cast<size_t>(sIndex)] = std::move(fresh);
    CreateSessionControls(sIndex);
    OpenDevice(GetSession(sIndex), false);
    UpdateSessionList();
    return;
  }
  // Same connection on a running device: nothing reopens, and only the name, colour, buffer choice
  // and channels change.
  if (!session->OpenString().empty() && open == session->OpenString() && session->IsRunning()) {
    LogIt(FLogId, "TMainForm.SourceChangeExecute: kein Open, da gleicher OpenString");
    const bool renamed = d.FriendlyName() != session->FriendlyName();
    TakeConnectionChoice(*session);
    if (renamed) RefreshLogSources();
    UpdateSession(sIndex);
    // Channels are sent only when the choice differs from the one the dialog was shown with.
    if (d.Channels() != current) DoChannelTransmit(sIndex, d.Channels());
    return;
  }
  const std::string before = session->OpenString();
  TakeConnectionChoice(*session);
  UpdateSession(sIndex);
  // A changed connection closes the old device first; a first or unchanged connection just opens.
  if (!before.empty() && before != open)
    ChangeDevice(session);
  else
    OpenDevice(session, false);
  // Channels go out only to a running session with a connection.
  if (d.Channels() > 0 && !open.empty() && session->IsRunning()) DoChannelTransmit(sIndex, d.Channels());
  UpdateSessionList();
}

void TMainForm::CreateSessionControls(int sIndex) {
  // The status panels get the session's entries first, and then all of them are logged.
  FStatusPanels.AddSession(sIndex);
  for (int k = 0; k < FStatusPanels.Count(); ++k)
    LogIt(FLogId, fmt::format("TMainForm.CreateSessionControls StatusBar.Panels[{}]={}", k,
                              FStatusPanels.Panel(k).Text));
  // The session's info panel, docked at the right beside the MDI area: no
  // data window covers it and Tile leaves it alone.
  try {
    // Only counter sessions get an info dock; a sensor session has none.
    if (auto* qz = GetQZSession(sIndex)) {
      auto* info = new TInfoChild(qz, FLogId);
      info->setObjectName(QString::fromStdString(fmt::format("InfoChild_{}", sIndex)));
      if (sIndex >= static_cast<int>(FInfoList.size())) FInfoList.resize(static_cast<size_t>(sIndex) + 1, nullptr);
      // A dock left at this index is removed before the new one takes its place.
      CloseInfoChild(sIndex);
      FInfoList[static_cast<size_t>(sIndex)] = info;
      addDockWidget(Qt::RightDockWidgetArea, info);
      info->ReadSettings(FSettings, fmt::format("Info_{}_", sIndex));
      info->UpdateLogDefinitions(0, nullptr, nullptr);  // filled by UpdateLogDefinitions
      info->show();
    }
  } catch (const std::exception& e) {
    // A failing dock is only logged, and the session goes on without one.
    LogException(FLogId, fmt::format("Info {} failed", sIndex), &e);
  }
  MenuAddNewSession(sIndex);
  UpdateLoggingPanel();
  // New panels widen the status bar, so the window's minimum width is worked out again.
  UpdateConstraints();
  RepaintStatusBar();
}

TInfoChild* TMainForm::InfoChild(int sIndex) const {
  if (sIndex < 0 || sIndex >= static_cast<int>(FInfoList.size())) return nullptr;
  return FInfoList[static_cast<size_t>(sIndex)];
}

void TMainForm::CloseInfoChild(int sIndex) {
  TInfoChild* info = InfoChild(sIndex);
  if (!info) return;
  FInfoList[static_cast<size_t>(sIndex)] = nullptr;
  removeDockWidget(info);
  info->deleteLater();
}

void TMainForm::UpdateConstraints() {
  FStatusBar->updateGeometry();
  FStatusBarMinWith = FStatusBar->MinWidth();
  // The frame around the bar takes a little more than the bar itself.
  const int minWidth = FStatusBarMinWith + 24;
  // A window narrower than the new minimum grows to it at once.
  if (width() < minWidth) resize(minWidth, height());
  setMinimumWidth(minWidth);
  LogIt(FLogId, fmt::format("TMainForm.UpdateConstraints MinWidth={}, MinHeigth={}", minimumWidth(),
                            minimumHeight()));
}

std::string TMainForm::OpenDevice(TSessionItem* session, bool silent) {
  // A session that is missing or marked "none" is left closed. The answer is the error text, empty
  // on success.
  if (!session || session->OpenString() == "none") return {};
  const int i = session->Index();
  LogIt(FLogId, fmt::format("TMainForm.OpenDevice for session {}", i));
  LogIt(FLogId, "TMainForm.OpenDevice reset data management");
  // Old data is cleared before the device is opened again.
  if (session->DataManagement()) session->DataManagement()->Reset();
  std::string error = session->OpenDevice();
  if (!error.empty()) {
    LogError(FLogId, "TMainForm.OpenDevice: " + session->OpenString() + " failed: " + error);
    // "No Q+Z Devices found" alone does not say which of several connections it was.
    const std::string told = fmt::format("{}: {}", session->OpenString(), error);
    if (!silent) ::ShowError(told, kFormCaption);
    AddError(i, told);
    // A connection starting with "IP" may be retried: every yes opens it again, recursing until it
    // succeeds or the user says no, and the last error is answered.
    if (session->OpenString().rfind("IP", 0) == 0 && ::AskYesNo("Connect server again?", kFormCaption))
      return OpenDevice(session, silent);
  } else if (!silent) {
    // Only a non-silent successful open checks the sensors; after the silent start-up opens,
    // LosGehts checks once itself.
    CheckSensorConnections();
  }
  RepaintStatusBar();
  return error;
}

void TMainForm::ChangeDevice(TSessionItem* session) {
  if (!session) return;
  LogIt(FLogId, "TMainForm.ChangeDevice to: " + session->OpenString());
  // Closed before reopening, so the old connection is released first; an empty new connection
  // leaves the session closed.
  session->CloseDevice();
  if (!session->OpenString().empty()) OpenDevice(session, false);
  RebuildSessionMenus();  // the rate range may differ
  RepaintStatusBar();
}

void TMainForm::RemoveSession(int sIndex) {
  TSessionItem* session = GetSession(sIndex);
  if (!session) return;
  LogIt(FLogId, fmt::format("TMainForm.RemoveSession[{}]", sIndex));
  // The order here is device closed, windows closed or detached, dock and panels cleared, session
  // taken out of the list, sampler told, and then freed, so the sampler no longer holds the object
  // when it is freed.
  try {
    session->CloseDevice();
    // UsedSlots returns a copy, so windows that clear their slots while closing do not disturb the
    // loop.
    for (int slot : FChildArray.UsedSlots()) {
      TMDIChild* c = FChildArray.At(slot).View;
      if (!c) continue;
      if (c->Session() == session) {
        LogIt(FLogId, "TMainForm.RemoveSession: Close MDIChild " + c->windowTitle().toStdString());
        c->close();
      } else if (c->SecondSession() == session) {
        // A window that shows it second keeps showing its first session.
        c->SetSecondSession(nullptr);
        c->UpdateSession(2);
      }
    }
    CloseInfoChild(sIndex);
    FStatusPanels.ClearSession(sIndex);
    // The recorder must not keep a session that is gone.
    std::unique_ptr<TSessionItem> gone = std::move(FSessionList[static_cast<size_t>(sIndex)]);
    RefreshSamplerSources();
    gone.reset();
    MenuRemoveSession(sIndex);
    UpdateLoggingPanel();
    // Its stored keys go too, so a later session at this index starts fresh.
    FSettings.RemoveKeys(fmt::format("Session_{}_", sIndex));
    RepaintStatusBar();
  } catch (const std::exception& e) {
    LogException(FLogId, fmt::format("TMainForm.RemoveSession[{}] failed", sIndex), &e);
    // Logged with the index and rethrown to the caller.
    throw;
  }
}

void TMainForm::UpdateSessionList() {
  LogIt(FLogId, "TMainForm.UpdateSessionList");
  RefreshSamplerSources();
  UpdateLogDefinitions();
}

void TMainForm::RefreshSamplerSources() { FRecorder->SetSessions(SessionSlotList()); }

void TMainForm::RefreshLogSources() { FRecorder->Refresh(); }

void TMainForm::UpdateLogDefinitions() {
  // Each counter's dock gets the definition count, a query for whether a definition is enabled,
  // and a toggle that calls back into LogEnableDef.
  const int defSlots = FRecorder->Sampler().DefinitionSlots();
  for (TInfoChild* info : FInfoList)
    if (info)
      info->UpdateLogDefinitions(
          defSlots,
          [this](int d) {
            const TLogDefinition* def = FRecorder->Sampler().GetDefinition(d);
            return def && def->Enabled();
          },
          [this](int d) { LogEnableDef(d); });
  UpdateLogMenu();
}

void TMainForm::LogEnableDef(int d) {
  const TLogDefinition* def = FRecorder->Sampler().GetDefinition(d);
  if (!def) return;
  // Flips definition d, then refreshes the docks, the log menu and the logging panel.
  FRecorder->Sampler().SetEnabled(d, !def->Enabled());
  UpdateLogDefinitions();
  UpdateLoggingPanel();
}

// Returns true only when a sensor still needs a running counter and the timer was already running,
// that is, after a full interval. The first call starts the timer and answers false; the call from
// CheckTimerTimer a minute later answers true. Any running counter stops the timer.
bool TMainForm::CheckSensorConnections() {
  bool needs = false;
  bool has = false;
  // A sensor that needs a counter sets needs; a counter sets has only while IsRunning.
  for (int i = 0; i < SessionSlots(); ++i) {
    if (const TSensorSessionItem* sensor = GetSensorSession(i)) {
      if (sensor->NeedsZMT()) {
        LogIt(FLogId, fmt::format("TMainForm.CheckSensorConnections sensor {} needs ZMT", i));
        needs = true;
      }
    } else if (const TQZSessionItem* counter = GetQZSession(i); counter && counter->IsRunning()) {
      LogIt(FLogId, fmt::format("TMainForm.CheckSensorConnections session {} has ZMT", i));
      has = true;
    }
  }
  if (needs && !has) {
    // Running already: the sensors have waited the whole interval.
    if (FCheckTimer.isActive()) return true;
    LogIt(FLogId, "TMainForm.CheckSensorConnections start CheckTimer");
    FCheckTimer.start();
    return false;
  }
  FCheckTimer.stop();
  return false;
}

void TMainForm::CheckTimerTimer() {
  LogIt(FLogId, "TMainForm.CheckTimerTimer");
  // True means the interval ran out, so every running sensor that still needs a counter is marked
  // missing.
  if (CheckSensorConnections()) {
    for (int i = 0; i < SessionSlots(); ++i) {
      TSensorSessionItem* sensor = GetSensorSession(i);
      if (!sensor || !sensor->IsRunning() || !sensor->NeedsZMT()) continue;
      LogIt(FLogId, fmt::format("TMainForm.CheckTimerTimer close sensor {}", i));
      sensor->SetZMTmissing();
    }
    RepaintStatusBar();
  }
  // Stopped in every case, so each wait lasts one interval; CheckSensorConnections starts a new
  // one when asked again.
  FCheckTimer.stop();
}

TSessionItem* TMainForm::GetSession(int sIndex) const {
  // Any index outside the list answers null, just like a freed slot.
  if (sIndex < 0 || sIndex >= SessionSlots()) return nullptr;
  return FSessionList[static_cast<size_t>(sIndex)].get();
}

TQZSessionItem* TMainForm::GetQZSession(int sIndex) const {
  // Also null for a session of another kind.
  return dynamic_cast<TQZSessionItem*>(GetSession(sIndex));
}

TSensorSessionItem* TMainForm::GetSensorSession(int sIndex) const {
  return dynamic_cast<TSensorSessionItem*>(GetSession(sIndex));
}

int TMainForm::SessionCount() const {
  return static_cast<int>(std::count_if(FSessionList.begin(), FSessionList.end(),
                                        [](const auto& s) { return s != nullptr; }));
}

std::string TMainForm::GetSessionText(int sIndex) const {
  const TSessionItem* s = GetSession(sIndex);
  if (!s) return {};
  if (!s->FriendlyName().empty()) return "Source " + s->FriendlyName();
  // Without a friendly name, the session's letter names it.
  return std::string("Source ") + s->Letter();
}

int TMainForm::GetSessionMultiId(int sIndex) {
  const TQZSessionItem* s = GetQZSession(sIndex);
  return s ? s->MultiId() : -1;
}

TColor TMainForm::SessionColor(int sIndex) const {
  const TSessionItem* s = GetSession(sIndex);
  // Messages with no session behind their index take the neutral colour.
  return s ? s->Color() : kNeutralMessageColor;
}

// --- what the sessions report --------------------------------------------------------------

bool TMainForm::AddMessage(int sIndex, const std::string& text, TMsgType type, const char* what) {
  LogIt(FLogId, fmt::format("TMainForm.{}[{}]: {}", what, sIndex, text));
  // Logged under the caller's name; the list's answer decides whether the window is brought up or
  // only refreshed.
  return FMsgList.Add(sIndex, SessionColor(sIndex), text, type, NowLocal());
}

// A repeat only counts on the message shown already: it does not bring back
// a message window the user closed.
void TMainForm::AddError(int sIndex, const std::string& text) {
  // During start-up the window comes once everything is restored.
  if (AddMessage(sIndex, text, mtError, "AddError") && FAllInitialized)
    ShowMessages();
  else if (FMessageChild)
    RefreshMessagesSoon();
}

void TMainForm::AddWarning(int sIndex, const std::string& text) {
  // Unlike errors, warnings bring up the window during start-up too.
  if (AddMessage(sIndex, text, mtWarning, "AddWarning"))
    ShowMessages();
  else if (FMessageChild)
    RefreshMessagesSoon();
}

void TMainForm::AddInfo(int sIndex, const std::string& text) {
  AddMessage(sIndex, text, mtInfo, "AddInfo");
  if (FMessageChild) RefreshMessagesSoon();
}

void TMainForm::AddNSZ(int sIndex, const std::string& text) {
  // The display timer shows the list.
  AddMessage(sIndex, text, mtNSZ, "AddNSZ");
}

void TMainForm::ShowMessages() {
  if (FClosing) return;
  // The window is made on demand, and CreateView answers null once closing.
  if (!FMessageChild) CreateView(vkMessages, nullptr);
  RefreshMessagesSoon();
}

void TMainForm::RefreshMessagesSoon() {
  // Many messages in one event-loop turn cause a single refresh, because the flag keeps a second
  // task from being queued.
  if (FMessagesRefreshQueued) return;
  FMessagesRefreshQueued = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before refreshing, so messages added during the refresh queue another one.
    FMessagesRefreshQueued = false;
    RefreshMessages();
  });
}

void TMainForm::RefreshMessages() {
  // Skipped while closing, when the windows are being saved and closed.
  if (FMessageChild && !FClosing) FMessageChild->UpdateDisplay(&FMsgList);
}

void TMainForm::ClearMessages() {
  FMsgList.Clear();
  RefreshMessages();
}

bool TMainForm::SaveMessages(const std::string& fileName, std::string& error) const {
  if (FMsgList.Count() == 0) {
    error = "No message to save";
    return false;
  }
  // Binary and truncating: the text is written exactly as the list gives it, replacing any old
  // file.
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  const std::string text = FMsgList.SaveText();
  // A file that does not open, a failing write and a failing flush all give the same error.
  if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush()) {
    error = "Cannot write " + fileName;
    return false;
  }
  return true;
}

std::vector<std::string> TMainForm::AboutLines() const {
  return {kFormCaption, fmt::format("Version {} - {}", kAppVersion, kAppDate), "Version " + FDllInfo,
          "Made for the Q+Z family of multi-channel phase and frequency counters.",
          "Multi Source GUI for Q+Z Phase + Frequency Counters"};
}

void TMainForm::UpdateRunningConnections() {
  int running = 0;
  for (const auto& s : FSessionList)
    if (s && s->IsRunning()) ++running;
  LogIt(FLogId, fmt::format("TMainForm.UpdateRunningConnections anz={}", running));
  // The display timer runs while at least one session is running and the window is not closing; an
  // active timer is not restarted, so ticks stay 100 ms apart.
  if (running > 0 && !FClosing) {
    if (!FDisplayTimer.isActive()) FDisplayTimer.start();
  } else {
    FDisplayTimer.stop();
  }
  RepaintStatusBar();
}

void TMainForm::SetDataReset(int sIndex) {
  const TSessionItem* s = GetSession(sIndex);
  if (!s) return;
  for (int slot : FChildArray.UsedSlots()) {
    TMDIChild* c = FChildArray.At(slot).View;
    // Windows that show the session first or second both drop their data.
    if (c && (c->Session() == s || c->SecondSession() == s)) c->DataReset();
  }
}

void TMainForm::SetTransmittedChannels(int sIndex) {
  const TSessionItem* s = GetSession(sIndex);
  if (!s) return;
  RefreshLogSources();
  for (int slot : FChildArray.UsedSlots()) {
    TMDIChild* c = FChildArray.At(slot).View;
    if (!c) continue;
    // A window hears of the count as the first or as the second session's, separately.
    if (c->Session() == s) c->ChannelCount();
    if (c->SecondSession() == s) c->ChannelCount2nd();
  }
}

void TMainForm::SetTransmittedFDIs(int sIndex) {
  const TSessionItem* s = GetSession(sIndex);
  if (!s) return;
  RefreshLogSources();
  for (int slot : FChildArray.UsedSlots()) {
    TMDIChild* c = FChildArray.At(slot).View;
    // Only windows that show the session first are told.
    if (c && c->Session() == s) c->FDICount();
  }
}

void TMainForm::SetTransmittedNSZs(int sIndex) {
  // Only counters report NSZ channels, and the change comes as a warning.
  if (const TQZSessionItem* s = GetQZSession(sIndex))
    AddWarning(sIndex, fmt::format("Count of NSZ channels changed: {}", s->TransmittedNSZs()));
}

void TMainForm::SetMode(int sIndex, int mode) {
  const TSessionItem* s = GetSession(sIndex);
  if (!s) return;
  if (TInfoChild* info = InfoChild(sIndex)) info->SetMode(mode);
  // The dock, the menu check marks, the log sources and the captions all follow the new mode.
  CheckModeEntry(sIndex, mode);
  MenuRefreshSession(sIndex);
  RefreshLogSources();
  for (int slot : FChildArray.UsedSlots()) {
    TMDIChild* c = FChildArray.At(slot).View;
    if (c && (c->Session() == s || c->SecondSession() == s)) c->UpdateCaption();
  }
}

void TMainForm::SetRateIndex(int sIndex, int rateIndex, uint32_t gateTimeMs) {
  // The dock is updated even when the session is gone; the menu and the graphs only when it
  // exists.
  if (TInfoChild* info = InfoChild(sIndex)) info->SetRateIndex(rateIndex);
  const TSessionItem* s = GetSession(sIndex);
  if (!s) return;
  CheckRateEntry(sIndex, rateIndex);
  RefreshLogSources();
  // Graphs that show the session first take its gate time as their interval; second sessions are
  // not told.
  for (int slot : FChildArray.UsedSlots())
    if (auto* g = dynamic_cast<TGraphicChild*>(FChildArray.At(slot).View); g && g->Session() == s)
      g->SetIntervalMs(static_cast<int>(gateTimeMs));
}

void TMainForm::SetScrambler(int sIndex, int value) {
  if (TInfoChild* info = InfoChild(sIndex)) info->SetScramblerIndex(value);
  if (GetSession(sIndex)) CheckScramblerEntry(sIndex, value);
  RefreshLogSources();
}

void TMainForm::SetReSync(int sIndex) {
  // The action is looked up only for an existing session, and when none is found that is logged
  // either way.
  QAction* sync = GetSession(sIndex) ? FindAction(SessionActionName("ActionSyncEnable", sIndex)) : nullptr;
  if (!sync) {
    LogError(FLogId, fmt::format("TMainForm.SetReSync[{}]: ActionSyncEnable not found", sIndex));
    return;
  }
  LogIt(FLogId, fmt::format("TMainForm.SetReSync[{}]", sIndex));
  // A resync unchecks sync in both the menu and the dock.
  sync->setChecked(false);
  if (TInfoChild* info = InfoChild(sIndex)) info->SetSyncChecked(false);
}

void TMainForm::PhaseDiffResetted(int sIndex) {
  const TSessionItem* s = GetSession(sIndex);
  if (!s) return;
  for (int slot : FChildArray.UsedSlots())
    if (auto* g = dynamic_cast<TGraphicChild*>(FChildArray.At(slot).View);
        g && (g->Session() == s || g->SecondSession() == s))
      g->PhaseDiffResetted();
}

void TMainForm::UpdateSession(int sIndex) {
  const TSessionItem* s = GetSession(sIndex);
  if (!s) return;
  if (TInfoChild* info = InfoChild(sIndex)) info->UpdateSession();
  RefreshLogSources();
  // Messages already listed take the session's colour, which may be new.
  FMsgList.Recolor(sIndex, s->Color());
  if (FMessageChild) RefreshMessagesSoon();
  for (int slot : FChildArray.UsedSlots()) {
    TMDIChild* c = FChildArray.At(slot).View;
    if (!c) continue;
    if (c->Session() == s) c->UpdateSession(1);
    if (c->SecondSession() == s) c->UpdateSession(2);
  }
  MenuRefreshSession(sIndex);
  // A renamed session can change titles, so equal captions are numbered again.
  NumberSameCaptions();
  RepaintStatusBar();
}

// --- child windows -------------------------------------------------------------------------

TMDIChild* TMainForm::NewChild(int kind, TSessionItem* session, int tag) {
  // Answers null for an unknown kind, a session of the wrong type or the sensor graph; CreateView
  // then registers nothing.
  const TViewKindInfo* info = ViewKindInfo(kind);
  if (!info) return nullptr;
  // The messages window needs no session and shares the clear and save actions that SetActiveChild
  // enables.
  if (info->Family == vfMessages) return new TMessageChild(this, tag, FClearMessage, FSaveMessage);
  // The sensor windows need a sensor session. The graph does not read a
  // sensor's store yet: no window of that kind.
  if (IsSensorFamily(info->Family)) {
    if (!dynamic_cast<TSensorSessionItem*>(session)) return nullptr;
    if (info->Family == vfSensorText) return new TTextSensorChild(this, tag, session);
    return nullptr;
  }
  // The counter windows need a counter session.
  if (!dynamic_cast<TQZSessionItem*>(session)) return nullptr;
  switch (info->Family) {
    case vfGraphic: {
      // Its buttons are the menu's commands.
      const TGraphActions commands{FindAction("GraphClear"),   FindAction("GraphPersist"),
                                   FindAction("GraphRange_mm"), FindAction("GraphRange_m"),
                                   FindAction("GraphRange_p"),  FindAction("GraphRange_pp")};
      auto* c = new TGraphicChild(this, tag, session, commands);
      // Mode -1 leaves the graph its own mode. Without a header yet, the graph keeps its own
      // interval until SetRateIndex tells it one.
      if (info->Mode >= 0) c->SetGraphicMode(static_cast<TGraphicMode>(info->Mode));
      // The interval of the counter's current settings, once it has sent them.
      if (const auto* qz = dynamic_cast<TQZSessionItem*>(session); qz && qz->OldHeader() != TQZSessionItem::kNoHeader)
        c->SetIntervalMs(static_cast<int>(qz->DataHeader().GateTime()));
      return c;
    }
    case vfText: {
      auto* c = new TTextChild(this, tag, session);
      if (info->Mode >= 0) c->SetTextMode(info->Mode);
      return c;
    }
    case vfRaw:
      return new TRawChild(this, tag, session);
    case vfStability:
      return new TStabilityChild(this, tag, session);
    case vfFDI: {
      auto* c = new TFDIChild(this, tag, session);
      // Told the digital-input count at once instead of waiting for the next change.
      c->FDICount();
      return c;
    }
    default:
      return nullptr;
  }
}

TMDIChild* TMainForm::CreateView(int kind, TSessionItem* session) {
  if (FClosing) return nullptr;
  if (kind == vkMessages && FMessageChild) return FMessageChild;  // a single instance
  // The tag is slot + 1, so slot 0 gives tag 1 and tag 0 means no window. A failed creation leaves
  // the slot empty for the next one.
  const int slot = FChildArray.NextFreeSlot();
  TMDIChild* child = NewChild(kind, session, slot + 1);
  if (!child) {
    LogIt(FLogId, fmt::format("TMainForm.CreateView: no window of kind {}", kind));
    return nullptr;
  }
  // After the increment below, FChildIndex ends as the new window's tag.
  FChildIndex = slot;
  if (kind == vkMessages) FMessageChild = static_cast<TMessageChild*>(child);
  // Registered before addSubWindow and show, so the activation they cause finds the window in its
  // slot.
  FChildArray.Set(FChildIndex, kind, child);
  FMdiArea->addSubWindow(child);
  child->show();
  // The messages window is filled at once instead of on the next refresh.
  if (child == FMessageChild) FMessageChild->UpdateDisplay(&FMsgList);
  NumberSameCaptions();
  ++FChildIndex;
  return child;
}

void TMainForm::NumberSameCaptions() {
  // One entry per slot, with nullopt for empty slots: titles "Text", "Graph", "Text" in slots 0..2
  // give the numbers 1, 0, 2.
  std::vector<std::optional<std::string>> titles(static_cast<size_t>(FChildArray.Size()));
  for (int slot : FChildArray.UsedSlots())
    if (const TMDIChild* c = FChildArray.At(slot).View) titles[static_cast<size_t>(slot)] = c->ChildTitle();
  const std::vector<int> numbers = SameCaptionNumbers(titles);
  for (int slot : FChildArray.UsedSlots())
    if (TMDIChild* c = FChildArray.At(slot).View) c->SetSameCaptionNumber(numbers[static_cast<size_t>(slot)]);
}

void TMainForm::SetActiveChild(int tag) {
  LogIt(FLogId, fmt::format("TMainForm.SetActiveChild: {}, old={}", tag, FActiveChild));
  // The window losing activation is told, unless the same tag is activated again.
  if (FActiveChild != tag && FActiveChild > 0)
    if (TMDIChild* old = FChildArray.At(FActiveChild - 1).View) old->SetInactiveChild();
  FActiveChild = tag;
  TMDIChild* c = tag > 0 ? FChildArray.At(tag - 1).View : nullptr;
  const bool messages = c && c == FMessageChild;
  // Clearing and saving messages are enabled only while the messages window is active.
  FClearMessage->setEnabled(messages);
  FSaveMessage->setEnabled(messages);
  UpdateGraphCommands();
  if (c) c->SetActiveChildShown();
}

void TMainForm::ChildDestroyed(int tag) {
  LogIt(FLogId, fmt::format("TMainForm.ChildDestroyed: {}", tag));
  // tag - 1 is the slot. The messages window is forgotten here, so ShowMessages will create a new
  // one.
  const TMDIChild* c = FChildArray.At(tag - 1).View;
  if (c && c == FMessageChild) FMessageChild = nullptr;
  FChildArray.Clear(tag - 1);
  if (FActiveChild == tag) FActiveChild = 0;
  // During closing every window goes, so renumbering and the graph commands are skipped.
  if (!FClosing) {
    NumberSameCaptions();
    UpdateGraphCommands();
  }
}

std::string TMainForm::LogRootFolder() { return FSettings.LogRootFolder(); }

// --- display -------------------------------------------------------------------------------

void TMainForm::DisplayTimerTimer() {
  // Three stages, each guarded: an exception reports an error and ends this tick, leaving the
  // later stages for the next one.
  try {
    for (int i = 0; i < SessionSlots(); ++i) {
      TQZSessionItem* s = GetQZSession(i);
      // A counter is asked on every tick until it has sent its serial number, which is logged once
      // it turns up.
      if (!s || s->SerialNumberOk()) continue;
      const uint32_t serial = s->GetSerialNumber();
      if (s->SerialNumberOk())
        LogIt(FLogId, fmt::format("TMainForm.DisplayTimerTimer Session({}) Seriennummer eingelesen: {:08X}", i,
                                  serial));
    }
  } catch (const std::exception& e) {
    LogException(FLogId, "TMainForm.DisplayTimerTimer Session.SerialNumber failed", &e);
    AddError(0, "DisplayTimer " + ExceptionText(e));
    return;
  }
  try {
    for (int slot : FChildArray.UsedSlots()) {
      TMDIChild* c = FChildArray.At(slot).View;
      // The messages window is refreshed through its own path, not on every tick.
      if (c && c != FMessageChild) c->UpdateDisplay(nullptr);
    }
    for (TInfoChild* info : FInfoList)
      if (info) info->UpdatePanel();
  } catch (const std::exception& e) {
    LogException(FLogId, "TMainForm.DisplayTimerTimer child.UpdateDisplay failed", &e);
    AddError(0, "DisplayTimer " + ExceptionText(e));
    return;
  }
  bool nszAdded = false;
  // Collects the indices of the panels whose text changed on this tick.
  FChangedPanels.clear();
  try {
    auto set = [&](int k, std::string text) {
      // Unchanged text is not set again, so that panel is not repainted.
      if (FStatusPanels.Panel(k).Text == text) return;
      FStatusPanels.SetText(k, text);
      FChangedPanels.push_back(k);
    };
    for (int i = 0; i < SessionSlots(); ++i) {
      TQZSessionItem* s = GetQZSession(i);
      if (!s) continue;
      set(TStatusPanels::UserPanel(i), TStatusPanels::UserText(s->GetUserId()));
      const auto& dm = s->VelDataManagement();
      set(TStatusPanels::LostPanel(i), fmt::format("Lost: {}", dm ? dm->Lost() : 0));
      set(TStatusPanels::TimePanel(i), "Time: " + s->GetBufNo7015());
      // Pending NSZs are listed on every tick they exist, and the window is refreshed once below.
      if (dm && dm->NSZCount() > 0) {
        AddNSZ(i, dm->NSZs());
        nszAdded = true;
      }
    }
  } catch (const std::exception& e) {
    LogException(FLogId, "TMainForm.DisplayTimerTimer failed", &e);
    AddError(0, "DisplayTimer " + ExceptionText(e));
    return;
  }
  if (nszAdded && FMessageChild) RefreshMessages();
  // Only the panels that changed are painted again.
  if (FStatusBar) FStatusBar->UpdatePanels(FChangedPanels);
}

void TMainForm::UpdateLoggingPanel() {
  // Debug logging counts as active when the application or any session logs.
  FDebugFileActive = FSettings.AppDebugLog();
  for (const auto& s : FSessionList)
    if (s && s->DebugLog()) FDebugFileActive = true;
  FLogFileActive = FRecorder && FRecorder->Sampler().AnyLogEnabled();
  FStatusPanels.SetText(FStatusPanels.LoggingPanel(), TStatusPanels::LoggingText(FDebugFileActive, FLogFileActive));
  RepaintStatusBar();
}

void TMainForm::RepaintStatusBar() {
  if (FStatusBar) FStatusBar->update();
}

// --- closing -------------------------------------------------------------------------------

void TMainForm::closeEvent(QCloseEvent* event) {
  FormClose();
  // Closing is never refused, and FormClose's own guard keeps its work to one run.
  event->accept();
}

void TMainForm::FormClose() {
  // Runs once: a second close, for instance a close() during start-up followed by another close,
  // does nothing.
  if (FClosed) return;
  FClosed = true;
  LogIt(FLogId, "TMainForm.FormClose");
  // From here on, callbacks stop creating windows, refreshing messages and reacting to activation.
  FClosing = true;
  FFirstActivate = false;
  // Devices are closed first, before their settings are written.
  for (auto& s : FSessionList)
    if (s) s->CloseDevice();
  FDisplayTimer.stop();
  FCheckTimer.stop();

  // All Session_ and Info_ keys are removed, so no stale higher index remains after compacting.
  FSettings.RemoveKeys("Session_");
  FSettings.RemoveKeys("Info_");
  // Sessions are saved without gaps; windows follow their new indices.
  int n = 0;
  // Sessions at indices 0 and 2 are saved as 0 and 1. UpdateIndex renumbers each one, so the View_
  // keys written below name the new indices.
  for (size_t i = 0; i < FSessionList.size(); ++i) {
    auto& s = FSessionList[i];
    if (!s) continue;
    s->UpdateIndex(n);
    s->SaveSettings(FSettings, fmt::format("Session_{}_", n));
    if (TInfoChild* info = InfoChild(static_cast<int>(i))) {
      info->SaveSettings(FSettings, fmt::format("Info_{}_", n));
      CloseInfoChild(static_cast<int>(i));
    }
    ++n;
  }
  FSettings.SetValue("SessionCount", int32_t{n});

  // The normal geometry keeps the restored size of a maximized window.
  const QRect g = normalGeometry().isValid() ? normalGeometry() : geometry();
  FSettings.SetValue("Main_Left", int32_t{g.left()});
  FSettings.SetValue("Main_Top", int32_t{g.top()});
  FSettings.SetValue("Main_Width", int32_t{g.width()});
  FSettings.SetValue("Main_Height", int32_t{g.height()});

  FSettings.RemoveKeys("View_");
  int v = 0;
  for (int slot : FChildArray.UsedSlots()) {
    TMDIChild* c = FChildArray.At(slot).View;
    if (!c) continue;
    // Windows are numbered from 1 in slot order, which is how RestoreWindows reads them.
    ++v;
    const std::string prefix = fmt::format("View_{}_", v);
    c->SaveSettings(FSettings, prefix);
    FSettings.SetValue(prefix + "Id", int32_t{FChildArray.At(slot).Id});
    FSettings.SetValue(prefix + "Session", int32_t{c->Session() ? c->Session()->Index() : -1});
    FSettings.SetValue(prefix + "SecondSession", int32_t{c->SecondSession() ? c->SecondSession()->Index() : -1});
    // The loop runs over a copy of the used slots, so slots cleared by closing windows do not
    // disturb it.
    c->close();
  }
  FSettings.SetValue("ChildCount", int32_t{v});

  // The definitions name the sessions by their new indices.
  RefreshSamplerSources();
  FRecorder->SaveLogDefinitions(FSettings);

  // Closed before the restore finished (a signal at start-up): what is in
  // the file is more than what is here, so it stays as it is.
  if (!FAllInitialized) LogIt(FLogId, "TMainForm.FormClose: start-up not finished, settings not saved");
  // Saved only after a complete start that was not canceled, and only when the options ask for it;
  // a failing save is logged and shown.
  if (!FAppCanceled && FAllInitialized && FOptions.SaveSettingsOnClose) {
    try {
      FSettings.SaveSettings();
    } catch (const std::exception& e) {
      LogError(FLogId, std::string("TMainForm.FormClose: settings not saved: ") + e.what());
      ::ShowError(std::string("The settings were not saved: ") + e.what(), kFormCaption);
    }
  }
  // Released last, after the settings are written, and the inhibitor's text only goes to the log.
  LogIt(FLogId, "TMainForm.FormClose sleep inhibitor: " + FSleepInhibitor.Release());
  LogIt(FLogId, "TMainForm.FormClose END");
}
