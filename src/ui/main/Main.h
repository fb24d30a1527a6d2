#pragma once
// The main window: the MDI frame that owns the sessions, the child windows,
// the message list, the status bar and the two timers. It restores sessions
// and windows from the settings at its first activation and saves them when
// it closes; sessions report their messages and changes to it (TSessionHost),
// child windows their activation and end (TChildHost).
//
// Threads: UI thread only. Report threads reach it through the sessions,
// whose notifications arrive on the UI thread.

#include <QMainWindow>
#include <QTimer>

#include <QIcon>
#include <QPointer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QZ_CommonTypes.h"
#include "logging/App_Recorder.h"
#include "sessions/App_SessionKinds.h"
#include "sessions/App_SessionLinks.h"
#include "ui/main/App_SleepInhibitor.h"
#include "ui/main/ChildKinds.h"
#include "ui/main/ChildRegistry.h"
#include "ui/child/ChildWin.h"
#include "ui/messages/MessageList.h"
#include "ui/main/StatusPanels.h"
#include "ui/menus/VEL_Menu.h"

class QAction;
class QDialog;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class TDataManagement;
class TFormChannelColorName;
class TFormChannelSelection;
class TFormConnectionSettings;
class TFormDebugSelection;
class TFormDigitalInputName;
class TFormFDIViewSelection;
class TFormFolderSelection;
class TFormGraphicViewSelection;
class TFormLinearCombs;
class TFormLocalServerSelection;
class TFormLogFileDefinition;
class TFormPersistSelection;
class TFormTextViewSelection;
class TMemoryForm;
class TGraphicChild;
struct TDeviceCommand;
class TInfoChild;
class TMessageChild;
class TQZSessionItem;
class TSensorSessionItem;
class TSessionItem;
class TStatusBarWidget;
class TTextChild;
class TUiDispatcher;
class TVELSettings;
class TVEL_MultiSampler;


struct TMainOptions {
  // Connections for a first start; none opens the simulator.
  std::vector<std::string> FirstStartConnections;
  // Why the settings file could not be read at start-up; shown as a warning.
  std::string SettingsLoadError;
  // A settings file that exists but could not be read is not written over.
  bool SaveSettingsOnClose = true;
  // Shows the connection dialog and answers whether it was confirmed; none:
  // the dialog's own modal loop. Tests answer for the user.
  std::function<bool(TFormConnectionSettings&)> RunConnectionDialog;
  // The same for every other modal dialog of the commands (the folder, log,
  // view, channel and source dialogs).
  std::function<bool(QDialog&)> RunDialog;
};

class TMainForm : public QMainWindow, public TSessionHost, public TChildHost {
  Q_OBJECT

 public:
  static constexpr const char* kDemoConnection = "DemoData";
  // A session letter per session: 'A' .. 'Z'.
  static constexpr int kMaxSessions = ::kMaxSessions;
  static constexpr int kMaxChildren = 1000;

  TMainForm(TVELSettings& settings, TUiDispatcher& ui, TMainOptions options,
            QWidget* parent = nullptr);
  ~TMainForm() override;

  bool DllVersionOk() const { return FDllVersionOk; }
  const std::string& DllVersionError() const { return FDllVersionError; }
  // The first activation: restores sessions and windows once.
  void FormActivate();

  // --- what sessions call (TSessionHost) ---
  void AddError(int sIndex, const std::string& text) override;
  void AddWarning(int sIndex, const std::string& text) override;
  void AddInfo(int sIndex, const std::string& text) override;
  void AddNSZ(int sIndex, const std::string& text) override;
  void UpdateRunningConnections() override;
  void SetDataReset(int sIndex) override;
  void SetTransmittedChannels(int sIndex) override;
  void SetTransmittedFDIs(int sIndex) override;
  void SetTransmittedNSZs(int sIndex) override;
  void SetMode(int sIndex, int mode) override;
  void SetRateIndex(int sIndex, int rateIndex, uint32_t gateTimeMs) override;
  void SetScrambler(int sIndex, int value) override;
  void SetReSync(int sIndex) override;
  void PhaseDiffResetted(int sIndex) override;
  void UpdateSession(int sIndex) override;
  int GetSessionMultiId(int sIndex) override;

  // --- what child windows call (TChildHost) ---
  void SetActiveChild(int tag) override;
  void ChildDestroyed(int tag) override;
  int MainLogId() const override { return FLogId; }
  std::string LogRootFolder() override;

  // --- sessions ---
  TSessionItem* GetSession(int sIndex) const;
  TQZSessionItem* GetQZSession(int sIndex) const;
  TSensorSessionItem* GetSensorSession(int sIndex) const;
  // "Source <friendly name>", "Source <letter>", or empty for no session.
  std::string GetSessionText(int sIndex) const;
  int SessionSlots() const { return static_cast<int>(FSessionList.size()); }
  int SessionCount() const;
  // "New Source": a session in the first empty slot from its settings there;
  // one without a connection takes `connection`, or asks for one in the
  // connection dialog. Index, or -1 when none was created (dialog cancelled).
  int SourceNewExecute(const std::string& connection = "");
  // "Change Source": the connection dialog for the session; a new session
  // type replaces it at its index, a new connection reopens it.
  void SourceChangeExecute(int sIndex);
  // Null until the dialog was first needed.
  TFormConnectionSettings* ConnectionSettings() const { return FConnectionSettings; }
  // Closes and removes a session with its windows; the slot stays empty.
  void RemoveSession(int sIndex);
  // Empty on success, else the error (also shown unless silent, and listed).
  std::string OpenDevice(TSessionItem* session, bool silent);
  void ChangeDevice(TSessionItem* session);
  void UpdateSessionList();
  // Sensors that need a counter while none runs: the check timer runs (a
  // minute). True when it ran already, i.e. they waited the whole time.
  bool CheckSensorConnections();
  // The check timer's end: the sensors still without a counter are closed.
  void CheckTimerTimer();

  // --- child windows ---
  // Null for an unknown kind or a kind that needs a session without one.
  TMDIChild* CreateView(int kind, TSessionItem* session);
  void NumberSameCaptions();
  TMessageChild* MessageChild() const { return FMessageChild; }
  // The session's info panel, null for none.
  TInfoChild* InfoChild(int sIndex) const;
  // Creates the message window if missing and shows the list.
  void ShowMessages();

  // --- display ---
  void DisplayTimerTimer();
  void UpdateLoggingPanel();
  void UpdateConstraints();

  // --- logging ---
  TVEL_MultiSampler& MultiSampler() { return FRecorder->Sampler(); }
  // Switches log definition d on or off (the info panels' boxes).
  void LogEnableDef(int d);
  // The info panels list the definitions again.
  void UpdateLogDefinitions();

  // --- for tests and the program's own driver ---
  const TChildArray& ChildArray() const { return FChildArray; }
  const TStatusPanels& StatusPanels() const { return FStatusPanels; }
  const TMessageList& Messages() const { return FMsgList; }
  TMessageList& Messages() { return FMsgList; }
  bool AllInitialized() const { return FAllInitialized; }
  bool AppCanceled() const { return FAppCanceled; }
  bool Closed() const { return FClosed; }
  int ActiveChild() const { return FActiveChild; }
  const QTimer& DisplayTimer() const { return FDisplayTimer; }
  const QTimer& CheckTimer() const { return FCheckTimer; }
  // Tests wait less than the minute.
  void SetCheckIntervalMs(int ms) { FCheckTimer.setInterval(ms); }
  QMdiArea* MdiArea() const { return FMdiArea; }
  int StatusBarMinWidth() const { return FStatusBarMinWith; }
  // The message commands.
  void ClearMessages();
  // Writes the list as text; false (with the reason) when nothing was written.
  bool SaveMessages(const std::string& fileName, std::string& error) const;

  // --- commands (the menus) ---
  // The action of that name ("ModePhaseAvg_1" is session 1's copy); null for none.
  QAction* FindAction(const std::string& name) const;
  const TActionList& Actions() const { return *FActions; }
  QMenu* SourceMenu() const { return FSourceMenu; }
  QMenu* WindowMenu() const { return FWindowMenu; }
  QMenu* ActionMenu() const { return FActionMenu; }
  QMenu* LoggingMenu() const { return FLoggingMenu; }
  QMenu* OptionsMenu() const { return FOptionsMenu; }
  QMenu* HelpMenu() const { return FHelpMenu; }
  // Asks the counter of session sIndex for n channels (0 = all).
  void DoChannelTransmit(int sIndex, int n);
  // A window of the kind for the session (kind 8: the message window), shown and active.
  TMDIChild* ViewExecute(int sIndex, int kind);
  // Tells sessions, windows and the sampler that option `what` changed
  // (1 window separator, 2 log separator, 3 temperature unit).
  void BroadcastOptions(int what);
  // "Save Message": asks for a file and writes the list there.
  void SaveMessagesExecute();
  // The about box's lines: program, version, library, notice, comment.
  std::vector<std::string> AboutLines() const;
  // The manual beside the program; false (with the error box) when it cannot be opened.
  bool OpenUserManual(bool german);
  static std::string UserManualPath(bool german);
  void UpdateLogMenu();
  void LogRemoveDef(int d);

  // --- the commands' dialogs (each made at its first use, kept to the end) ---
  // The session slots as the dialogs and the recorder take them: null for an empty slot.
  std::vector<TSessionItem*> SessionSlotList() const;
  void SourceChannelExecute(int sIndex);
  void SourceDigitalInputsExecute(int sIndex);
  void SourceLinearCombExecute(int sIndex);
  void LocalServerExecute(int sIndex);
  // The new window, or null when the dialog was cancelled.
  TMDIChild* ViewGraphicExecute();
  TMDIChild* ViewTextExecute();
  TMDIChild* ViewFDINewExecute();
  // The channel dialogs of the active text or graphic window (page 0: channels
  // on and off, 1: persistence).
  void TextChannelExecute();
  void GraphPersistExecute(int page);
  void LogNewDefExecute();
  void LogChangeDef(int d);
  void DebugFilesExecute();
  void RootFolderExecute();
  void ShowMemoryForm();
  TFormLogFileDefinition& LogDialog();
  TFormPersistSelection& PersistDialog();
  TFormChannelSelection& ChannelDialog();
  TMemoryForm* MemoryForm() const { return FMemoryForm; }

 protected:
  // The window of a view kind, not yet shown or registered; null for a kind
  // without a window. The data windows join here as they are built.
  virtual TMDIChild* NewChild(int kind, TSessionItem* session, int tag);
  // The session of slot sIndex from its settings there. A new slot (no type
  // stored) that is to open `connection` takes the type that connection names.
  virtual std::unique_ptr<TSessionItem> CreateSession(int sIndex, const std::string& connection);
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate();
  void FormClose();
  void LosGehts();
  void CreateDefaultWindows();
  void RestoreWindows(int childCount);
  void CreateSessionControls(int sIndex);
  TFormConnectionSettings& ConnectionDialog();
  bool RunConnectionDialog();
  bool RunDialog(QDialog& dialog);
  // A view window shown and made active; with more than 8 channels its
  // channel dialog opens at once.
  TMDIChild* ShowNewView(TMDIChild* child);
  TTextChild* ActiveText() const;
  void SyncGraphActions();
  // "Export graph...": a PNG, SVG or CSV file of the active graph.
  void GraphExportExecute();
  // The session takes the dialog's connection, name, colour and clear-buffer choice.
  void TakeConnectionChoice(TSessionItem& session);
  // A session of the dialog's session type at the index (its settings there
  // made for it), with the dialog's choice; null when none could be made.
  std::unique_ptr<TSessionItem> CreateChosenSession(int sIndex);
  // The dialog loaded with a session's values.
  void LoadConnectionDialog(TSessionItem* session, TColor color, bool withOpenString);
  // False when the message only repeated the session's last one.
  bool AddMessage(int sIndex, const std::string& text, TMsgType type, const char* what);
  // The message window shows the list at the next pass of the event loop:
  // a burst of messages is drawn once.
  void RefreshMessagesSoon();
  void RefreshMessages();
  void BuildMenus();
  // The menus built per session: rebuilt when a session comes, goes or changes its source.
  void RebuildSessionMenus();
  void AddSessionEntries(QMenu* menu, int sIndex, bool inSubmenu);
  void MenuAddNewSession(int sIndex);
  void MenuRemoveSession(int sIndex);
  // Caption and icon of the session's submenus.
  void MenuRefreshSession(int sIndex);
  void SyncSessionActions(int sIndex);
  void CheckReportedSettings(int sIndex);
  void CheckModeEntry(int sIndex, int mode);
  void CheckRateEntry(int sIndex, int rateIndex);
  void CheckScramblerEntry(int sIndex, int value);
  void SendChoice(int sIndex, const TDeviceCommand& command);
  QAction* SessionAction(const char* name, int sIndex);
  QMenu* NewBuiltMenu(QMenu* root, const QString& title);
  void ClearBuiltMenus(QMenu* root);
  void DeleteBuiltMenus(QMenu* root);
  QIcon SessionIcon(int sIndex) const;
  void UpdateWindowList();
  void UpdateGraphCommands();
  TGraphicChild* ActiveGraphic() const;
  void ShowAbout();
  void CloseInfoChild(int sIndex);
  void RepaintStatusBar();
  TColor SessionColor(int sIndex) const;

  void RefreshSamplerSources();
  // What the log files' headers say of the sessions, after a change.
  void RefreshLogSources();

  TVELSettings& FSettings;
  TUiDispatcher& FUi;
  TMainOptions FOptions;
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
  // Log definitions, the multi-sampler and the log files.
  std::unique_ptr<TRecorder> FRecorder;

  bool FFirstActivate = true;
  int FLogId = -1;
  bool FLogFileActive = false;
  bool FDebugFileActive = false;
  std::vector<std::unique_ptr<TSessionItem>> FSessionList;
  TMessageList FMsgList;
  bool FAllInitialized = false;
  bool FAppCanceled = false;
  std::string FAppBaseName;
  TChildArray FChildArray;
  int FChildIndex = 0;
  int FActiveChild = 0;
  int FStatusBarMinWith = 0;
  std::string FDllInfo;
  bool FDllVersionOk = false;
  std::string FDllVersionError;

  bool FClosing = false;  // FormClose runs: windows close without being asked
  bool FClosed = false;
  bool FMessagesRefreshQueued = false;
  TMessageChild* FMessageChild = nullptr;
  TStatusPanels FStatusPanels;
  TStatusBarWidget* FStatusBar = nullptr;
  // The status panels a display tick changed (kept to reuse its room).
  std::vector<int> FChangedPanels;
  QMdiArea* FMdiArea = nullptr;
  QTimer FDisplayTimer;
  QTimer FCheckTimer;
  TSleepInhibitor FSleepInhibitor;

  // Index = session index; the info panels are docked beside the MDI area.
  std::vector<TInfoChild*> FInfoList;
  TActionList* FActions = nullptr;
  TSessionMenuList FSessionMenus;
  // The menus made for the sessions, by the menu they hang in.
  std::map<QMenu*, std::vector<QPointer<QMenu>>> FBuiltMenus;
  QMenu* FSourceMenu = nullptr;
  QMenu* FWindowMenu = nullptr;
  QMenu* FActionMenu = nullptr;
  QMenu* FLoggingMenu = nullptr;
  QMenu* FShowInInfoMenu = nullptr;
  QMenu* FOptionsMenu = nullptr;
  QMenu* FHelpMenu = nullptr;
  QAction* FLogSeparator = nullptr;
  QAction* FWindowListSeparator = nullptr;
  QAction* FSourceNew = nullptr;
  TFormConnectionSettings* FConnectionSettings = nullptr;
  TFormLogFileDefinition* FLogDialog = nullptr;
  TFormTextViewSelection* FTextViewDialog = nullptr;
  TFormGraphicViewSelection* FGraphicViewDialog = nullptr;
  TFormFDIViewSelection* FFDIViewDialog = nullptr;
  TFormDebugSelection* FDebugDialog = nullptr;
  TFormFolderSelection* FFolderDialog = nullptr;
  TFormLocalServerSelection* FLocalServerDialog = nullptr;
  TFormPersistSelection* FPersistDialog = nullptr;
  TFormChannelSelection* FChannelDialog = nullptr;
  TFormChannelColorName* FColorNameDialog = nullptr;
  TFormDigitalInputName* FDigitalInputDialog = nullptr;
  TFormLinearCombs* FLinCombDialog = nullptr;
  TMemoryForm* FMemoryForm = nullptr;
  QAction* FExit = nullptr;
  QAction* FClearMessage = nullptr;
  QAction* FSaveMessage = nullptr;
};
