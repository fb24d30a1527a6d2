// The main window's commands: the action list, the static menus, the menus
// built per session, and what the commands do.

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QUrl>

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "logging/App_LogDefinition.h"
#include "logging/VEL_MultiSampler.h"
#include "sensors/VEL_SensorSession.h"
#include "sessions/App_Sessions.h"
#include "sessions/VEL_Sessions.h"
#include "ui/dialogs/PersistSelection.h"
#include "ui/graphic/GraphicWin.h"
#include "ui/child/QtColors.h"
#include "ui/info/InfoWin.h"
#include "ui/main/Main.h"
#include "ui/messages/MessageWin.h"
#include "ui/menus/VEL_Commands.h"
#include "ui/menus/VEL_Menu.h"

namespace {


// Radio groups (per session: a copy's group grows by 256 x session).
constexpr int kGroupMode = 1;
// The option groups (10 to 12) are numbered apart from the per-session device groups (1 to 3).
constexpr int kGroupRate = 2;
constexpr int kGroupScrambler = 3;
constexpr int kGroupDecSepWin = 10;
constexpr int kGroupDecSepLog = 11;
constexpr int kGroupTempUnit = 12;

// Entries that stand in the menus' structure without being shown: the
// memory form is a maintainer's tool, reached by its key.
const std::set<QString>& NotShown() {
  // Built once on first use. BuildMenus hides every action whose name is in this set.
  static const std::set<QString> names = {QStringLiteral("HelpMemory")};
  return names;
}

// Converts through QString::fromStdString, which reads the bytes as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// --- building ------------------------------------------------------------------------------

QAction* TMainForm::SessionAction(const char* name, int sIndex) {
  // Returns the named action's copy for session sIndex, as TActionList keeps it.
  return FActions->SessionAction(QString::fromLatin1(name), sIndex);
}

// The menu is parented to root and recorded under it, so DeleteBuiltMenus can later drop every
// menu built for that root.
QMenu* TMainForm::NewBuiltMenu(QMenu* root, const QString& title) {
  auto* m = new QMenu(title, root);
  FBuiltMenus[root].push_back(m);
  return m;
}

void TMainForm::DeleteBuiltMenus(QMenu* root) {
  // Deferred: a command chosen in one of these menus may be what rebuilds them.
  for (QMenu* m : FBuiltMenus[root])
    if (m) m->deleteLater();
  // The list is emptied at once, while the menus themselves go later.
  FBuiltMenus[root].clear();
}

// The session submenus are forgotten first, so MenuRefreshSession never retitles a menu that is
// being dropped. Then the root's entries are removed, and then its built menus are deleted.
void TMainForm::ClearBuiltMenus(QMenu* root) {
  FSessionMenus.ForgetRoot(root);
  root->clear();
  DeleteBuiltMenus(root);
}

// Draws a 16x16 square in the session colour with the slot letter in a contrasting colour: slot 0
// gives 'A', slot 2 gives 'C'. A gray frame goes around it. An empty slot gives an empty icon.
QIcon TMainForm::SessionIcon(int sIndex) const {
  const TSessionItem* s = GetSession(sIndex);
  if (!s) return {};
  QPixmap pm(16, 16);
  pm.fill(ToQColor(s->Color()));
  QPainter p(&pm);
  p.setPen(ToQColor(ContrastTextColor(s->Color())));
  p.drawText(pm.rect(), Qt::AlignCenter, QString(QChar('A' + sIndex)));
  p.setPen(Qt::gray);
  p.drawRect(0, 0, 15, 15);
  return QIcon(pm);
}

void TMainForm::BuildMenus() {
  // Creates the single action list. Every later lookup by name and every per-session copy goes
  // through it.
  FActions = new TActionList(this);
  // Registers one action with its name, caption, tag, radio group, check flag and handler. Names
  // in NotShown() are made invisible but still work.
  auto add = [this](const char* name, const char* caption, int tag, int group, bool checkable,
                    TActionList::THandler h) {
    QAction* a = FActions->Add(QString::fromLatin1(name), QString::fromUtf8(caption), tag, group, checkable, std::move(h));
    if (NotShown().count(QString::fromLatin1(name))) FActions->SetVisible(QString::fromLatin1(name), false);
    return a;
  };
  // Both helpers decode the action's tag: one gives the session index of a per-session copy, the
  // other the value such as a mode or rate index.
  auto session = [](QAction* a) { return TagSession(TActionList::Tag(a)); };
  auto value = [](QAction* a) { return TagValue(TActionList::Tag(a)); };

  // Sources.
  // The new session reaches the log definitions in SourceNewExecute.
  FSourceNew = add("SourceNew", "&New Source...", 0, 0, false, [this](QAction*) { SourceNewExecute(); });
  add("SourceChange", "&Change Source...", 0, 0, false,
      [this, session](QAction* a) { SourceChangeExecute(session(a)); });
  // The session is removed first, and then the session list is updated.
  add("SourceRemove", "Remove Source", 0, 0, false, [this, session](QAction* a) {
    const int i = session(a);
    LogIt(FLogId, fmt::format("TMainForm.SourceRemoveExecute[{}]", i));
    RemoveSession(i);
    UpdateSessionList();
  });
  add("SourceChannel", "Channel Colors/Names...", 0, 0, false,
      [this, session](QAction* a) { SourceChannelExecute(session(a)); });
  add("SourceDigitalInputs", "Digital-Input Names...", 0, 0, false,
      [this, session](QAction* a) { SourceDigitalInputsExecute(session(a)); });
  add("SourceLinearComb", "Linear Combinations...", 0, 0, false,
      [this, session](QAction* a) { SourceLinearCombExecute(session(a)); });
  add("LocalServer", "Run Local Server ...", 0, 0, true,
      [this, session](QAction* a) { LocalServerExecute(session(a)); });

  // Device commands.
  for (int m = 0; m < kModeCount; ++m)
    add(kModeActionNames[static_cast<size_t>(m)], ModeCaption(m).c_str(), m, kGroupMode, true,
        [this, session, value](QAction* a) {
          // The tag's value is the mode index m that the entry was made with, and it becomes the
          // device command.
          LogIt(FLogId, fmt::format("TMainForm.OptionModeExecute[{}]: Id={}", session(a), value(a)));
          SendChoice(session(a), ModeCommand(value(a)));
        });
  for (int r = 0; r < kRateCount; ++r)
    add(kRateActionNames[static_cast<size_t>(r)], RateCaption(r).c_str(), r, kGroupRate, true,
        [this, session, value](QAction* a) {
          LogIt(FLogId, fmt::format("TMainForm.OptionRateExecute[{}]: Id={}", session(a), value(a)));
          SendChoice(session(a), RateCommand(value(a)));
        });
  // One handler serves the three scrambler choices; each one's tag value selects the command.
  auto scrambler = [this, session, value](QAction* a) {
    LogIt(FLogId, fmt::format("TMainForm.OptionScramblerExecute[{}]: Id={}", session(a), value(a)));
    SendChoice(session(a), ScramblerCommand(value(a)));
  };
  // The "in use" entry has an empty handler. AddSessionEntries disables it, so it can only show a
  // reported state.
  add("ScramblerInUse", "in use", TInfoChild::kScramblerInUse, kGroupScrambler, true, {});
  add("ScramblerOff", "Off", kScramblerOff, kGroupScrambler, true, scrambler);
  add("ScramblerAuto", "Auto", kScramblerAuto, kGroupScrambler, true, scrambler);
  add("ScramblerTrim", "Trim", kScramblerTrim, kGroupScrambler, true, scrambler);
  add("ActionSyncEnable", "Sync Enable", 3, 0, true, [this, session](QAction* a) {
    const int i = session(a);
    LogIt(FLogId, fmt::format("TMainForm.ActionSyncEnableExecute[{}]", i));
    a->setChecked(true);  // until the counter reports the re-sync
    // The info panel's sync mark is set only when the command was sent.
    if (SendDeviceCommand(GetQZSession(i), SyncEnableCommand()))
      if (TInfoChild* info = InfoChild(i)) info->SetSyncChecked(true);
  });
  add("ActionReCenter", "Re-Center", 2, 0, false, [this, session](QAction* a) {
    const int i = session(a);
    LogIt(FLogId, fmt::format("TMainForm.ActionReCenterExecute[{}]", i));
    SendReCenter(GetQZSession(i));  // counter sessions only
  });
  add("ActionClearTransmit", "Clear Buffer", 0, 0, false, [this, session](QAction* a) {
    LogIt(FLogId, fmt::format("TMainForm.ActionClearTransmitExecute[{}]", session(a)));
    SendDeviceCommand(GetQZSession(session(a)), ClearBufferCommand());
  });
  add("ActionGetVersion", "Version", 1, 0, false, [this, session](QAction* a) {
    LogIt(FLogId, fmt::format("TMainForm.ActionGetVersionExecute[{}]", session(a)));
    SendDeviceCommand(GetQZSession(session(a)), VersionCommand());
  });
  // The tag value names the panel, and the entry's check state after the click decides whether
  // that panel is shown or hidden.
  auto infoPanel = [this, session, value](QAction* a) {
    if (TInfoChild* info = InfoChild(session(a))) info->ShowPanel(value(a), a->isChecked());
  };
  add("InfoShowLogging", "Show in Info Box", TInfoChild::kPanelLogFiles, 0, true, infoPanel);
  add("InfoShowScrambler", "Show in Info Box", TInfoChild::kPanelScrambler, 0, true, infoPanel);

  // Windows.
  add("ViewGraphic", "New Graphic Window...", 0, 0, false, [this](QAction*) { ViewGraphicExecute(); });
  add("ViewText", "New Text Window...", 0, 0, false, [this](QAction*) { ViewTextExecute(); });
  add("ViewFDINew", "New Digital Inputs Window...", 0, 0, false, [this](QAction*) { ViewFDINewExecute(); });
  add("ViewStability", "Stability Window", vkStability, 0, false,
      [this, session](QAction* a) { ViewExecute(session(a), vkStability); });
  // Messages belong to no session, so -1 is passed, and ViewExecute handles this kind before any
  // session lookup.
  add("ViewMessages", "&Messages", vkMessages, 0, false, [this](QAction*) { ViewExecute(-1, vkMessages); });
  add("TextChannel", "Channel ...", 0, 0, false, [this](QAction*) { TextChannelExecute(); });
  // Two entries open the same graph dialog, each on its own page.
  add("GraphChannelPersist", "Channel/Persist ...", 0, 0, false,
      [this](QAction*) { GraphPersistExecute(TFormPersistSelection::pgChannelOnOff); });
  add("GraphPersist", "Persist ...", 0, 0, false,
      [this](QAction*) { GraphPersistExecute(TFormPersistSelection::pgPersistOnOff); });
  add("GraphClear", "Clear graph", 0, 0, false, [this](QAction*) {
    if (TGraphicChild* g = ActiveGraphic()) g->ClearGraph();
  });
  add("GraphCenter", "Center...", 0, 0, false, [this](QAction*) {
    if (TGraphicChild* g = ActiveGraphic()) g->DoCenter();
  });
  // The graph's reading aids; its own keys and buttons do the same.
  add("GraphFit", "Fit graph", 0, 0, false, [this](QAction*) {
    if (TGraphicChild* g = ActiveGraphic()) g->Fit();
  });
  add("GraphAutoFit", "Auto fit", 0, 0, true, [this](QAction* a) {
    if (TGraphicChild* g = ActiveGraphic()) g->SetAutoFit(a->isChecked());
  });
  add("GraphFreeze", "Freeze graph", 0, 0, true, [this](QAction* a) {
    if (TGraphicChild* g = ActiveGraphic()) g->SetFrozen(a->isChecked());
  });
  add("GraphLive", "Back to live", 0, 0, false, [this](QAction*) {
    if (TGraphicChild* g = ActiveGraphic()) g->GoLive();
  });
  add("GraphExport", "Export graph...", 0, 0, false, [this](QAction*) { GraphExportExecute(); });
  add("GraphCopy", "Copy graph", 0, 0, false, [this](QAction*) {
    if (TGraphicChild* g = ActiveGraphic()) g->CopyToClipboard();
  });
  // Each entry passes one Diff and one Factor to DoRange. "Range - -" and "Range ++" change only
  // the Factor (-1 or 1), while "Range -" and "Range +" change only the Diff.
  static const struct {
    const char* Name;
    const char* Caption;
    int Diff, Factor;
  } kRanges[] = {{"GraphRange_mm", "Range - -", 0, -1},
                 {"GraphRange_m", "Range -", -1, 0},
                 {"GraphRange_p", "Range +", 1, 0},
                 {"GraphRange_pp", "Range ++", 0, 1}};
  for (const auto& r : kRanges)
    add(r.Name, r.Caption, 0, 0, false, [this, r](QAction*) {
      LogIt(FLogId, std::string("TMainForm.GraphRangeExecute: ") + r.Name);
      if (TGraphicChild* g = ActiveGraphic()) g->DoRange(r.Diff, r.Factor);
    });
  // Kept in members, because the message actions are enabled and disabled from elsewhere; both
  // start disabled below.
  FClearMessage = add("MessageClear", "Clear Message", 0, 0, false, [this](QAction*) {
    LogIt(FLogId, "TMainForm.MessageClearExecute");
    ClearMessages();
  });
  FSaveMessage = add("MessageSave", "Save Message", 0, 0, false, [this](QAction*) { SaveMessagesExecute(); });

  // Logging.
  add("LogNewDef", "New Log File...", 0, 0, false, [this](QAction*) { LogNewDefExecute(); });
  add("DebugFiles", "Debug Files...", 0, 0, false, [this](QAction*) { DebugFilesExecute(); });
  add("RootFolder", "Root Folder...", 0, 0, false, [this](QAction*) { RootFolderExecute(); });

  // Options.
  auto decSep = [this](bool window, char c) {
    return [this, window, c](QAction*) {
      if (window) {
        FSettings.SetDecSepWin(c);
      } else {
        FSettings.SetDecSepLog(c);
      }
      BroadcastOptions(window ? 1 : 2);
    };
  };
  add("OptionDecSepWinPoint", "point", 0, kGroupDecSepWin, true, decSep(true, '.'));
  add("OptionDecSepWinComma", "comma", 0, kGroupDecSepWin, true, decSep(true, ','));
  add("OptionDecSepLogPoint", "point", 0, kGroupDecSepLog, true, decSep(false, '.'));
  add("OptionDecSepLogComma", "comma", 0, kGroupDecSepLog, true, decSep(false, ','));
  // Unit 0 is Celsius and 1 is Fahrenheit, the same reading the startup check marks use below. The
  // broadcast code is 3.
  auto tempUnit = [this](int unit) {
    return [this, unit](QAction*) {
      FSettings.SetTempUnit(unit);
      BroadcastOptions(3);
    };
  };
  add("OptionTempUnitCelsius", "°C", 0, kGroupTempUnit, true, tempUnit(0));
  add("OptionTempUnitFahrenheit", "°F", 0, kGroupTempUnit, true, tempUnit(1));
  // The handler reads the check state after Qt has toggled it, so the setting follows the new
  // mark.
  add("ClearDeviceBufferOnStart", "Clear Device Buffer On Start", 0, 0, true,
      [this](QAction* a) { FSettings.SetClearTransmitBuffer(a->isChecked()); });

  // Help.
  add("HelpAbout", "&Info...", 0, 0, false, [this](QAction*) { ShowAbout(); });
  add("HelpMemory", "Memory Map", 0, 0, false, [this](QAction*) { ShowMemoryForm(); });
  add("ManualEnglish", "English", 0, 0, false, [this](QAction*) { OpenUserManual(false); });
  add("ManualGerman", "German", 0, 0, false, [this](QAction*) { OpenUserManual(true); });
  // The English manual gets the platform's standard help key.
  FActions->Find(QStringLiteral("ManualEnglish"))->setShortcut(QKeySequence::HelpContents);

  // Quitting goes through the normal close, with or without a menu open.
  // The memory form's key works with its entry hidden.
  auto* memory = new QAction(QStringLiteral("Memory Map"), this);
  memory->setObjectName(QStringLiteral("MemoryMapKey"));
  memory->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_M));
  // An application-wide shortcut fires from any window of the program, and it does not depend on
  // the hidden menu entry.
  memory->setShortcutContext(Qt::ApplicationShortcut);
  connect(memory, &QAction::triggered, this, [this] { ShowMemoryForm(); });
  addAction(memory);

  FExit = new QAction(QStringLiteral("Quit"), this);
  FExit->setShortcut(QKeySequence::Quit);
  FExit->setShortcutContext(Qt::ApplicationShortcut);
  // Triggering Quit calls close(), so quitting takes the same path as closing the window.
  connect(FExit, &QAction::triggered, this, &QWidget::close);
  addAction(FExit);

  // The menu bar.
  QMenuBar* bar = menuBar();
  FSourceMenu = bar->addMenu(QStringLiteral("&Source"));
  FWindowMenu = bar->addMenu(QStringLiteral("&Window"));
  // The window list and the graph check marks are read fresh each time the Window menu opens.
  connect(FWindowMenu, &QMenu::aboutToShow, this, [this] {
    UpdateWindowList();
    SyncGraphActions();
  });
  FActionMenu = bar->addMenu(QStringLiteral("&Action"));
  FLoggingMenu = bar->addMenu(QStringLiteral("&Logging"));
  FOptionsMenu = bar->addMenu(QStringLiteral("&Options"));
  FHelpMenu = bar->addMenu(QStringLiteral("&Help"));
  // Each time one of these menus opens, the per-session check marks are read again from the info
  // panels of all slots.
  for (QMenu* m : {FSourceMenu, FActionMenu, FLoggingMenu})
    connect(m, &QMenu::aboutToShow, this, [this] {
      for (int i = 0; i < SessionSlots(); ++i) SyncSessionActions(i);
    });

  FLoggingMenu->addAction(FActions->Find(QStringLiteral("LogNewDef")));
  // Filled per session in RebuildSessionMenus.
  FShowInInfoMenu = FLoggingMenu->addMenu(QStringLiteral("Show in Info Box"));
  QAction* root = FActions->Find(QStringLiteral("RootFolder"));
  root->setStatusTip(QStringLiteral("Select root folder for debug and logging files"));
  FLoggingMenu->addAction(root);
  FLoggingMenu->addAction(FActions->Find(QStringLiteral("DebugFiles")));
  // Everything below this separator belongs to the log definitions, and UpdateLogMenu rebuilds
  // only that part.
  FLogSeparator = FLoggingMenu->addSeparator();

  // Window: new windows through their dialogs, the commands of the active
  // window, then the list of windows (filled on opening).
  for (const char* name : {"ViewGraphic", "ViewText", "ViewFDINew", "ViewMessages"})
    FWindowMenu->addAction(FActions->Find(QString::fromLatin1(name)));
  FWindowMenu->addSeparator();
  for (const char* name : {"TextChannel", "GraphChannelPersist", "GraphClear", "GraphCenter", "GraphRange_mm",
                           "GraphRange_m", "GraphRange_p", "GraphRange_pp", "GraphFit", "GraphAutoFit", "GraphFreeze",
                           "GraphLive", "GraphExport", "GraphCopy"})
    FWindowMenu->addAction(FActions->Find(QString::fromLatin1(name)));
  FWindowMenu->addSeparator();
  FWindowMenu->addAction(FClearMessage);
  FWindowMenu->addAction(FSaveMessage);
  FWindowMenu->addSeparator();
  FWindowMenu->addAction(QStringLiteral("&Cascade"), FMdiArea, &QMdiArea::cascadeSubWindows);
  FWindowMenu->addAction(QStringLiteral("&Tile"), FMdiArea, &QMdiArea::tileSubWindows);
  // Window entries below this separator are rebuilt by UpdateWindowList each time the menu opens.
  FWindowListSeparator = FWindowMenu->addSeparator();

  QMenu* decWin = FOptionsMenu->addMenu(QStringLiteral("Decimal separator window"));
  decWin->addAction(FActions->Find(QStringLiteral("OptionDecSepWinPoint")));
  decWin->addAction(FActions->Find(QStringLiteral("OptionDecSepWinComma")));
  QMenu* decLog = FOptionsMenu->addMenu(QStringLiteral("Decimal separator logfiles"));
  decLog->addAction(FActions->Find(QStringLiteral("OptionDecSepLogPoint")));
  decLog->addAction(FActions->Find(QStringLiteral("OptionDecSepLogComma")));
  QMenu* temp = FOptionsMenu->addMenu(QStringLiteral("Temperature unit"));
  temp->addAction(FActions->Find(QStringLiteral("OptionTempUnitCelsius")));
  temp->addAction(FActions->Find(QStringLiteral("OptionTempUnitFahrenheit")));
  FOptionsMenu->addAction(FActions->Find(QStringLiteral("ClearDeviceBufferOnStart")));
  // A stored ',' checks the comma entry, and any other separator checks point.
  FActions->Find(FSettings.FormatSettingsWin().DecimalSeparator == ',' ? QStringLiteral("OptionDecSepWinComma")
                                                                       : QStringLiteral("OptionDecSepWinPoint"))
      ->setChecked(true);
  FActions->Find(FSettings.FormatSettingsLog().DecimalSeparator == ',' ? QStringLiteral("OptionDecSepLogComma")
                                                                       : QStringLiteral("OptionDecSepLogPoint"))
      ->setChecked(true);
  // A stored unit of 1 checks Fahrenheit, and any other value checks Celsius.
  FActions->Find(FSettings.TempUnit() == 1 ? QStringLiteral("OptionTempUnitFahrenheit")
                                           : QStringLiteral("OptionTempUnitCelsius"))
      ->setChecked(true);
  FActions->Find(QStringLiteral("ClearDeviceBufferOnStart"))->setChecked(FSettings.ClearTransmitBuffer());

  FHelpMenu->addAction(FActions->Find(QStringLiteral("HelpAbout")));
  QMenu* manual = FHelpMenu->addMenu(QStringLiteral("User Manual"));
  manual->addAction(FActions->Find(QStringLiteral("ManualEnglish")));
  manual->addAction(FActions->Find(QStringLiteral("ManualGerman")));
  FHelpMenu->addAction(FActions->Find(QStringLiteral("HelpMemory")));

  FClearMessage->setEnabled(false);
  FSaveMessage->setEnabled(false);
  // Must come after all the fixed actions and menus above exist, because it uses FSourceNew,
  // FShowInInfoMenu and the action list.
  RebuildSessionMenus();
  UpdateGraphCommands();
}

// Every submenu made here is recorded under FSourceMenu, even when m is a session's own submenu,
// so a single ClearBuiltMenus(FSourceMenu) drops them all.
void TMainForm::AddSessionEntries(QMenu* m, int sIndex, bool inSubmenu) {
  TSessionItem* s = GetSession(sIndex);
  const bool counter = GetQZSession(sIndex) != nullptr;
  if (counter) {
    QMenu* mode = NewBuiltMenu(FSourceMenu, QStringLiteral("&Mode"));
    for (const char* name : kModeActionNames) mode->addAction(SessionAction(name, sIndex));
    m->addMenu(mode);
  }
  QMenu* rate = NewBuiltMenu(FSourceMenu, QStringLiteral("&Rate"));
  // Dereferences the session, so sIndex must name an existing session. Only the rates in the
  // allowed span are listed: a span from 2 to 5 gives four entries.
  const TRateSpan span = AllowedRateSpan(s->RangeInterval());
  for (int r = span.First; r <= span.Last; ++r) rate->addAction(SessionAction(kRateActionNames[static_cast<size_t>(r)], sIndex));
  m->addMenu(rate);
  if (counter) {
    QMenu* scr = NewBuiltMenu(FSourceMenu, QStringLiteral("&Scrambler"));
    QAction* inUse = SessionAction("ScramblerInUse", sIndex);
    // Disabled every time the menu is built, so the "in use" state can be seen but not chosen.
    inUse->setEnabled(false);
    scr->addAction(inUse);
    scr->addAction(SessionAction("ScramblerOff", sIndex));
    scr->addAction(SessionAction("ScramblerAuto", sIndex));
    scr->addAction(SessionAction("ScramblerTrim", sIndex));
    scr->addSeparator();
    QAction* show = SessionAction("InfoShowScrambler", sIndex);
    // The check mark comes from the info panel when that session has one.
    if (TInfoChild* info = InfoChild(sIndex)) show->setChecked(info->PanelVisible(TInfoChild::kPanelScrambler));
    scr->addAction(show);
    m->addMenu(scr);
    m->addSeparator();
    m->addAction(SessionAction("LocalServer", sIndex));
  }
  m->addSeparator();
  m->addAction(SessionAction("SourceChannel", sIndex));
  if (counter) {
    m->addAction(SessionAction("SourceDigitalInputs", sIndex));
    m->addAction(SessionAction("SourceLinearComb", sIndex));
    m->addSeparator();
    m->addAction(SessionAction("ViewStability", sIndex));
  }
  m->addSeparator();
  m->addAction(SessionAction("SourceChange", sIndex));
  // In a session's submenu the last entry is Remove Source. When the entries stand in the Source
  // menu itself, it is New Source instead, so a single session has no remove entry there.
  m->addAction(inSubmenu ? SessionAction("SourceRemove", sIndex) : FSourceNew);
}

void TMainForm::RebuildSessionMenus() {
  std::vector<int> sessions, counters;
  for (int i = 0; i < SessionSlots(); ++i) {
    if (!GetSession(i)) continue;
    sessions.push_back(i);
    if (GetQZSession(i)) counters.push_back(i);
  }
  // New Source is enabled only while the session count is below kMaxSessions.
  FSourceNew->setEnabled(SessionCount() < kMaxSessions);

  // Source: one session's entries stand directly in the menu; several get a submenu each.
  ClearBuiltMenus(FSourceMenu);
  // With no sessions at all, the else branch adds no submenus and no separator, only New Source.
  if (sessions.size() == 1) {
    AddSessionEntries(FSourceMenu, sessions.front(), false);
  } else {
    for (int i : sessions) {
      QMenu* sub = NewBuiltMenu(FSourceMenu, Q(GetSessionText(i)));
      sub->setIcon(SessionIcon(i));
      AddSessionEntries(sub, i, true);
      FSourceMenu->addMenu(sub);
      // Registered so that MenuRefreshSession can later update this submenu's title and icon.
      FSessionMenus.Register(sub, FSourceMenu, i);
    }
    if (!sessions.empty()) FSourceMenu->addSeparator();
    FSourceMenu->addAction(FSourceNew);
  }

  // Action: the same for the counter sessions' four commands.
  ClearBuiltMenus(FActionMenu);
  static const char* const kActionEntries[] = {"ActionSyncEnable", "ActionReCenter", "ActionClearTransmit",
                                               "ActionGetVersion"};
  // With no counter sessions, the Action menu gets no entries and is disabled below.
  if (counters.size() == 1) {
    for (const char* name : kActionEntries) FActionMenu->addAction(SessionAction(name, counters.front()));
  } else {
    for (int i : counters) {
      QMenu* sub = NewBuiltMenu(FActionMenu, Q(GetSessionText(i)));
      sub->setIcon(SessionIcon(i));
      for (const char* name : kActionEntries) sub->addAction(SessionAction(name, i));
      FActionMenu->addMenu(sub);
      FSessionMenus.Register(sub, FActionMenu, i);
    }
  }
  FActionMenu->menuAction()->setEnabled(!counters.empty());
  // The digital-inputs window is offered only while at least one counter session exists.
  FActions->Find(QStringLiteral("ViewFDINew"))->setEnabled(!counters.empty());

  // Logging > Show in Info Box: one check entry per session.
  FShowInInfoMenu->clear();
  for (int i : sessions) {
    QAction* a = SessionAction("InfoShowLogging", i);
    a->setText(Q(GetSessionText(i)));
    if (TInfoChild* info = InfoChild(i)) a->setChecked(info->PanelVisible(TInfoChild::kPanelLogFiles));
    FShowInInfoMenu->addAction(a);
  }
  FShowInInfoMenu->menuAction()->setEnabled(!sessions.empty());

  // Window: its new-window dialogs need sessions to offer.
  FActions->Find(QStringLiteral("ViewGraphic"))->setEnabled(!counters.empty());
  FActions->Find(QStringLiteral("ViewText"))->setEnabled(!sessions.empty());

  // The new entries take their check marks at once from the info panels.
  for (int i : sessions) SyncSessionActions(i);
}

// The info panel changes the same settings with its own controls: the menus
// show what it shows.
void TMainForm::SyncSessionActions(int sIndex) {
  TInfoChild* info = InfoChild(sIndex);
  // Without an info panel there is nothing to copy, so the marks stay unchanged. Sessions that are
  // not counters stop after the logging entry.
  if (!info || !GetSession(sIndex)) return;
  SessionAction("InfoShowLogging", sIndex)->setChecked(info->PanelVisible(TInfoChild::kPanelLogFiles));
  if (!GetQZSession(sIndex)) return;
  SessionAction("InfoShowScrambler", sIndex)->setChecked(info->PanelVisible(TInfoChild::kPanelScrambler));
  SessionAction("ActionSyncEnable", sIndex)->setChecked(info->SyncChecked());
  SessionAction("LocalServer", sIndex)->setChecked(GetQZSession(sIndex)->LocalTcpServerRunning());
}

// A mode, rate or scrambler choice: its radio entry shows the choice until the
// counter reports; a session that cannot pass it on shows what it last reported.
void TMainForm::SendChoice(int sIndex, const TDeviceCommand& command) {
  // A sensor takes the rate commands alike and reports the interval it took.
  if (TSensorSessionItem* sensor = GetSensorSession(sIndex); sensor && sensor->IsRunning() && !command.Bytes.empty()) {
    sensor->SetCommand(command.Bytes, command.Description);
    return;
  }
  TQZSessionItem* qz = GetQZSession(sIndex);
  // If the send fails, or it succeeds but the session is not running, the radio entries go back to
  // the last reported values.
  if (!SendDeviceCommand(qz, command) || !qz->IsRunning()) CheckReportedSettings(sIndex);
}

// The radio entry of a reported value is checked; a value outside the list
// leaves none checked.
void TMainForm::CheckModeEntry(int sIndex, int mode) {
  // Example: a reported mode of kModeCount, or -1, is outside the list, so the whole group is
  // unchecked through its first entry.
  if (mode >= 0 && mode < kModeCount)
    SessionAction(kModeActionNames[static_cast<size_t>(mode)], sIndex)->setChecked(true);
  else
    TActionList::UncheckGroup(SessionAction(kModeActionNames[0], sIndex));
}

void TMainForm::CheckRateEntry(int sIndex, int rateIndex) {
  if (rateIndex >= 0 && rateIndex < kRateCount)
    SessionAction(kRateActionNames[static_cast<size_t>(rateIndex)], sIndex)->setChecked(true);
  else
    TActionList::UncheckGroup(SessionAction(kRateActionNames[0], sIndex));
}

// "in use" (3) disables the three choices.
void TMainForm::CheckScramblerEntry(int sIndex, int value) {
  if (value >= 0 && value < static_cast<int>(kScramblerActionNames.size()))
    SessionAction(kScramblerActionNames[static_cast<size_t>(value)], sIndex)->setChecked(true);
  else
    TActionList::UncheckGroup(SessionAction(kScramblerActionNames[0], sIndex));
  // Only the first three scrambler entries are enabled or disabled. Value 1 checks entry 1 and
  // leaves all three enabled, while value 3 disables all three.
  for (int k = 0; k < 3; ++k) SessionAction(kScramblerActionNames[static_cast<size_t>(k)], sIndex)->setEnabled(value != 3);
}

// A choice the session refused, or a session that has gone: the radio
// entries show what the counter last reported, or nothing.
void TMainForm::CheckReportedSettings(int sIndex) {
  const TQZSessionItem* qz = GetQZSession(sIndex);
  // Values count as reported only for a counter session whose OldHeader is not kNoHeader.
  // Otherwise -1 is passed everywhere, which clears every group.
  const bool reported = qz && qz->OldHeader() != TQZSessionItem::kNoHeader;
  CheckModeEntry(sIndex, reported ? qz->Mode() : -1);
  CheckRateEntry(sIndex, reported ? qz->IntervalIndex() : -1);
  CheckScramblerEntry(sIndex, reported ? qz->Scrambler() : -1);
  const TInfoChild* info = InfoChild(sIndex);
  // Sync stays unchecked unless a report exists and the info panel also shows it as checked.
  SessionAction("ActionSyncEnable", sIndex)->setChecked(reported && info && info->SyncChecked());
}

void TMainForm::MenuAddNewSession(int sIndex) {
  const TSessionItem* s = GetSession(sIndex);
  // An empty slot changes nothing and writes no log line.
  if (!s) return;
  LogIt(FLogId, fmt::format("TMainForm.MenuAddNewSession: {}: {}", sIndex, s->FriendlyName()));
  RebuildSessionMenus();
}

void TMainForm::MenuRemoveSession(int sIndex) {
  LogIt(FLogId, fmt::format("TMainForm.MenuRemoveSession: {}", sIndex));
  // The session's submenus are dropped from the register before the rebuild, so none of them is
  // retitled while it is being deleted.
  FSessionMenus.TakeSession(sIndex);
  RebuildSessionMenus();  // the session's entries go with it
  // The session's action copies are detached only after the rebuild has taken them out of every
  // menu.
  FActions->DetachSession(sIndex);
  // Session 0's entries are the templates: the next session 0 starts clean.
  if (sIndex == 0) CheckReportedSettings(0);
}

// Updates every submenu registered for the session, in the Source and Action menus alike.
void TMainForm::MenuRefreshSession(int sIndex) {
  for (const TDoubleItem& d : FSessionMenus.OfSession(sIndex)) {
    d.Item->setTitle(Q(GetSessionText(sIndex)));
    d.Item->setIcon(SessionIcon(sIndex));
  }
  // The logging entry is renamed only while the session still exists.
  if (GetSession(sIndex))
    if (QAction* a = FActions->Find(Q(SessionActionName("InfoShowLogging", sIndex)))) a->setText(Q(GetSessionText(sIndex)));
}

void TMainForm::UpdateWindowList() {
  const QList<QAction*> all = FWindowMenu->actions();
  const qsizetype from = all.indexOf(FWindowListSeparator);
  // If the separator is missing, indexOf gives -1, k starts at 0 and the k > 0 guard stops the
  // loop, so nothing is removed. The removed entries were created by the menu, so they are deleted
  // later rather than at once.
  for (qsizetype k = from + 1; k > 0 && k < all.size(); ++k) {
    FWindowMenu->removeAction(all[k]);
    all[k]->deleteLater();
  }
  const QList<QMdiSubWindow*> windows = FMdiArea->subWindowList();
  int n = 0;
  for (QMdiSubWindow* w : windows) {
    if (!dynamic_cast<TMDIChild*>(w)) continue;  // the info panels are tools, not windows
    ++n;
    // The first nine windows get a keyboard mnemonic: window 3 reads "&3 Title", and window 10
    // reads "10 Title" with none.
    const QString caption = n < 10 ? QStringLiteral("&%1 %2").arg(n).arg(w->windowTitle())
                                   : QStringLiteral("%1 %2").arg(n).arg(w->windowTitle());
    QAction* a = FWindowMenu->addAction(caption);
    a->setCheckable(true);
    a->setChecked(w == FMdiArea->activeSubWindow());
    // A QPointer is captured, so clicking the entry of a window closed in the meantime does
    // nothing.
    connect(a, &QAction::triggered, this, [this, w = QPointer<QMdiSubWindow>(w)] {
      if (!w) return;
      if (w->isMinimized()) w->showNormal();
      FMdiArea->setActiveSubWindow(w);
    });
  }
}

// --- what the commands do ----------------------------------------------------------------

QAction* TMainForm::FindAction(const std::string& name) const { return FActions->Find(Q(name)); }

TGraphicChild* TMainForm::ActiveGraphic() const {
  if (FActiveChild <= 0) return nullptr;
  // The same 1-based lookup as ActiveText. It yields null when no window is active or the active
  // one is not a graph.
  return dynamic_cast<TGraphicChild*>(FChildArray.At(FActiveChild - 1).View);
}

void TMainForm::UpdateGraphCommands() {
  // Every graph command below is enabled only while the active window is a graph. "Back to live"
  // is set apart in SyncGraphActions.
  const bool graph = ActiveGraphic() != nullptr;
  for (const char* name : {"GraphClear", "GraphCenter", "GraphRange_mm", "GraphRange_m", "GraphRange_p", "GraphRange_pp",
                           "GraphChannelPersist", "GraphPersist", "GraphFit", "GraphAutoFit", "GraphFreeze",
                           "GraphExport", "GraphCopy"})
    FActions->Find(QString::fromLatin1(name))->setEnabled(graph);
  SyncGraphActions();
}

// The check marks and "Back to live" show the active graph's state.
void TMainForm::SyncGraphActions() {
  const TGraphicChild* g = ActiveGraphic();
  FActions->Find(QStringLiteral("GraphAutoFit"))->setChecked(g && g->AutoFit());
  FActions->Find(QStringLiteral("GraphFreeze"))->setChecked(g && g->Frozen());
  FActions->Find(QStringLiteral("GraphLive"))->setEnabled(g && !g->IsLive());
  // The text channel entry follows the active window too, whether or not the Window menu is open.
  FActions->Find(QStringLiteral("TextChannel"))->setEnabled(ActiveText() != nullptr);
}

TMDIChild* TMainForm::ViewExecute(int sIndex, int kind) {
  // Messages need no session: the message window is shown first, and then its child is activated.
  if (kind == vkMessages) {
    ShowMessages();
    return ShowNewView(FMessageChild);
  }
  TSessionItem* s = GetSession(sIndex);
  // Any other kind needs an existing session, and CreateView builds the window for it.
  if (!s) return nullptr;
  return ShowNewView(CreateView(kind, s));
}

void TMainForm::DoChannelTransmit(int sIndex, int n) {
  LogIt(FLogId, fmt::format("TMainForm.DoChannelTransmit[{}]: {}", sIndex, n));
  // Only counter sessions receive the command. n is passed to the command builder unchanged.
  SendDeviceCommand(GetQZSession(sIndex), ChannelTransmitCommand(n));
}

// Sends the same option code to every live session, every used child window and the sampler, so a
// changed separator or unit reaches all of them.
void TMainForm::BroadcastOptions(int what) {
  for (auto& s : FSessionList)
    if (s) s->UpdateOptions(what);
  for (int slot : FChildArray.UsedSlots())
    if (TMDIChild* c = FChildArray.At(slot).View) c->UpdateOptions(what);
  FRecorder->Sampler().UpdateOptions(what);
}

void TMainForm::ShowAbout() {
  // Uses the first five lines, so AboutLines must return at least five. Each one is HTML-escaped,
  // so characters such as '<' show literally in the rich-text box.
  const std::vector<std::string> l = AboutLines();
  QMessageBox box(this);
  box.setWindowTitle(QStringLiteral("Info"));
  box.setIconPixmap(windowIcon().pixmap(64, 64));
  box.setTextFormat(Qt::RichText);
  box.setText(QStringLiteral("<b>%1</b><br>%2<br><br>%3<br><br>%4<br>%5")
                  .arg(Q(l[0]).toHtmlEscaped(), Q(l[1]).toHtmlEscaped(), Q(l[2]).toHtmlEscaped(),
                       Q(l[3]).toHtmlEscaped(), Q(l[4]).toHtmlEscaped()));
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}

std::string TMainForm::UserManualPath(bool german) {
  const std::filesystem::path dir = QCoreApplication::applicationDirPath().toStdString();
  // The manuals are looked up in the program's own directory under two fixed file names.
  return (dir / (german ? "VEL Handbuch.pdf" : "VEL Manual.pdf")).string();
}

bool TMainForm::OpenUserManual(bool german) {
  const std::string path = UserManualPath(german);
  std::error_code ec;
  int code = 0;
  // The error_code form reports a failed check as not existing instead of throwing an exception.
  if (!std::filesystem::exists(path, ec)) {
    code = 2;
  } else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path)))) {
    code = 31;  // nothing on this desktop opens the document
  } else {
    return true;
  }
  // The code set by the failing check chooses the text that OpenDocumentErrorText adds to the
  // message.
  LogError(FLogId, fmt::format("TMainForm.MenuClick.cmdUserManual failed to open {}, error={}", path, code));
  ::ShowError("Can not open the document " + path + "\r\n\r\n" + OpenDocumentErrorText(code), "");
  return false;
}

// --- the Logging menu's definitions --------------------------------------------------------

void TMainForm::UpdateLogMenu() {
  const QList<QAction*> all = FLoggingMenu->actions();
  const qsizetype from = all.indexOf(FLogSeparator);
  // Entries after FLogSeparator are taken out of the menu, and the submenus behind them are
  // deleted later by DeleteBuiltMenus.
  for (qsizetype k = from + 1; k > 0 && k < all.size(); ++k) FLoggingMenu->removeAction(all[k]);
  DeleteBuiltMenus(FLoggingMenu);
  const std::string programDir = QCoreApplication::applicationDirPath().toStdString();
  // Empty definition slots are skipped, so the menu lists only definitions that exist, each under
  // its own index.
  for (int d = 0; d < FRecorder->Sampler().DefinitionSlots(); ++d) {
    const TLogDefinition* def = FRecorder->Sampler().GetDefinition(d);
    if (!def) continue;
    QMenu* entry = NewBuiltMenu(FLoggingMenu, Q(LogMenuCaption(d, def->FileName(), programDir)));
    entry->menuAction()->setCheckable(true);
    // The submenu's own entry is checkable and shows whether the definition is enabled, and its
    // data holds the definition index.
    entry->menuAction()->setChecked(def->Enabled());
    entry->menuAction()->setData(d);
    QAction* toggle = entry->addAction(def->Enabled() ? QStringLiteral("Disable Log") : QStringLiteral("Enable Log"));
    toggle->setData(d);
    // Each handler captures the index and not a pointer, so the definition is looked up again when
    // the entry is clicked.
    connect(toggle, &QAction::triggered, this, [this, d] { LogEnableDef(d); });
    QAction* change = entry->addAction(QStringLiteral("Change Log"));
    change->setData(d);
    connect(change, &QAction::triggered, this, [this, d] { LogChangeDef(d); });
    QAction* remove = entry->addAction(QStringLiteral("Remove Log"));
    remove->setData(d);
    connect(remove, &QAction::triggered, this, [this, d] { LogRemoveDef(d); });
    FLoggingMenu->addMenu(entry);
  }
}

void TMainForm::LogRemoveDef(int d) {
  // An index with no definition removes nothing and leaves the menus as they are.
  if (!FRecorder->Sampler().GetDefinition(d)) return;
  LogIt(FLogId, fmt::format("TMainForm.MenuLogRemoveDef: Def {}", d));
  FRecorder->Sampler().RemoveDefinition(d);
  UpdateLogDefinitions();
  UpdateLoggingPanel();
}

// --- messages --------------------------------------------------------------------------------

void TMainForm::SaveMessagesExecute() {
  // An empty message list is reported as an error, and no file dialog opens.
  if (FMsgList.Count() == 0) {
    LogError(FLogId, "TMainForm.MessageSaveExecute: No message to save");
    ::ShowError("No message to save", "Save Messages");
    return;
  }
  QFileDialog dialog(this, QStringLiteral("Save Messages"), QString(),
                     QStringLiteral("text files (*.txt);;all files (*)"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  dialog.selectFile(QStringLiteral("Messages.txt"));
  // A cancelled dialog, or one with no file selected, is only logged.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    LogIt(FLogId, "TMainForm.MessageSaveExecute: canceled");
    return;
  }
  const std::string name = dialog.selectedFiles().front().toStdString();
  std::string error;
  // SaveMessages reports failure through its return value and fills in the error text, which is
  // logged and shown.
  if (!SaveMessages(name, error)) {
    LogError(FLogId, "TMainForm.MessageSaveExecute: " + error);
    ::ShowError(error, "Save Messages");
    return;
  }
  LogIt(FLogId, "TMainForm.MessageSaveExecute: saved to " + name);
}
