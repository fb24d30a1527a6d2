// The main window's commands that go through a dialog: a session's channel
// colours and names, digital-input names, linear combinations and local
// server; new windows; the channel dialogs of the active window; log
// definitions; the debug files, the log root folder and the memory form.
// Each dialog is made at its first use and keeps its state to the end.

#include <QAction>
#include <QDialog>
#include <QMdiArea>

#include <fmt/format.h>

#include <utility>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/VEL_Settings.h"
#include "logging/App_LogDefinition.h"
#include "logging/VEL_MultiSampler.h"
#include "sensors/VEL_SensorSession.h"
#include "sessions/App_DataManagement.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/VEL_Sessions.h"
#include "ui/channels/QZ_Channels.h"
#include "ui/dialogs/ChannelColorName.h"
#include "ui/dialogs/ChannelSelection.h"
#include "ui/dialogs/DebugSelection.h"
#include "ui/dialogs/DigitalInputName.h"
#include "ui/dialogs/FDIViewSelection.h"
#include "ui/dialogs/FolderSelection.h"
#include "ui/dialogs/GraphicViewSelection.h"
#include "ui/dialogs/Linearcombinations.h"
#include "ui/dialogs/LocalServerSelection.h"
#include "ui/dialogs/LogFileDefinition.h"
#include "ui/dialogs/MemoryWin.h"
#include "ui/dialogs/PersistSelection.h"
#include "ui/dialogs/TextViewSelection.h"
#include "ui/graphic/GraphicWin.h"
#include "ui/main/Main.h"
#include "ui/menus/VEL_Commands.h"
#include "ui/text/TextWin.h"

namespace {

// Returns the dialog that the member pointer holds and creates it with the given arguments only
// when the pointer is still null. Later calls ignore their arguments, so whatever is passed on the
// first call is kept for good, such as FSettings for the debug dialog. The dialog stays owned
// through the member pointer and is never deleted here.
template <class T, class... A>
T& Made(T*& dialog, A&&... args) {
  if (!dialog) dialog = new T(std::forward<A>(args)...);
  return *dialog;
}

// Gives the words written into the channel-enable log lines of the two channel dialogs.
const char* BoolText(bool b) { return b ? "True" : "False"; }

// Channels the session's store knows; 0 while it knows none.
int KnownChannels(const TSessionItem* s) {
  // A null session, or one whose DataManagement() is null, counts as knowing 0 channels, so
  // callers need no null checks of their own.
  return s && s->DataManagement() ? s->DataManagement()->ChannelCount() : 0;
}

// The same, all 24 while it knows none.
int TransmittedChannels(const TSessionItem* s) {
  const int n = KnownChannels(s);
  // Worked example: a store that reports 6 channels gives 6. A store that reports 0, or a missing
  // store, gives QZ_MaxChannels, so the channel dialogs still show a full grid before any data has
  // come in.
  return n > 0 ? n : QZ_MaxChannels;
}

// What a log file is made of: sources, their types and columns, the file and
// the devices flag (the header and enabled flags are taken on their own).
bool SameDefinition(const TLogDefinition& a, const TLogDefinition& b) {
  // Unequal counts, file names or devices flags end the check early, so the loop below only ever
  // runs over two lists of the same length.
  if (a.Count() != b.Count() || a.FileName() != b.FileName() || a.FDifferentDevices != b.FDifferentDevices)
    return false;
  // Sources are compared by position, so the same sources in a new order count as a different
  // definition. The per-source FEnabled flag is part of the comparison, unlike the whole
  // definition's enabled flag.
  for (int i = 0; i < a.Count(); ++i) {
    // Dereferences GetDefinition(i) directly, so it relies on every index below Count() having an
    // entry.
    const TSimpleLogDefinition& x = *a.GetDefinition(i);
    const TSimpleLogDefinition& y = *b.GetDefinition(i);
    if (x.FSource != y.FSource || x.FType != y.FType || x.FEnabled != y.FEnabled) return false;
  }
  return true;
}

}  // namespace

// Holds one entry per slot, with nullptr for an empty slot. Position i in the vector is therefore
// session slot i, and the selection dialogs match their choices to slots by position.
std::vector<TSessionItem*> TMainForm::SessionSlotList() const {
  std::vector<TSessionItem*> offered(static_cast<size_t>(SessionSlots()), nullptr);
  for (int i = 0; i < SessionSlots(); ++i) offered[static_cast<size_t>(i)] = GetSession(i);
  return offered;
}

// When FOptions.RunDialog is set, it runs the dialog in place of the modal exec(), and its answer
// counts as acceptance. Otherwise only a dialog closed with Accepted returns true.
bool TMainForm::RunDialog(QDialog& dialog) {
  if (FOptions.RunDialog) return FOptions.RunDialog(dialog);
  return dialog.exec() == QDialog::Accepted;
}

// --- a session's dialogs ---------------------------------------------------------------------

void TMainForm::SourceChannelExecute(int sIndex) {
  TSessionItem* s = GetSession(sIndex);
  // A slot with no session opens nothing.
  if (!s) return;
  LogIt(FLogId, fmt::format("TMainForm.SourceChannelExecute.Session={}", sIndex));
  // The dialog is reused between calls, so every value it shows is set again before each run and
  // nothing is left over from the previous session.
  TFormChannelColorName& d = Made(FColorNameDialog, this);
  d.SetTransmittedChannels(TransmittedChannels(s));
  d.SetSessionChar(s->Letter());
  d.SetSessionColor(s->Color());
  d.InitChannels(s->ChannelData());
  // Events still run while the modal dialog is open, so the session may have been removed or
  // replaced in its slot by then. Nothing is written unless the slot still holds the same object,
  // which also covers a cancelled dialog.
  if (!RunDialog(d) || GetSession(sIndex) != s) return;
  // The whole edited table replaces the session's channel data in one step, and only after the
  // checks above.
  s->SetChannelData(d.Data());
  // The log files' headers name the channels.
  if (d.ChannelNameChanged()) FRecorder->Sampler().UpdateSession(sIndex, scStatusMessage, "");
  // Runs after every accepted edit, whether or not any name changed.
  UpdateSession(sIndex);
}

void TMainForm::SourceDigitalInputsExecute(int sIndex) {
  // GetQZSession yields only counter sessions, so a sensor session or an empty slot leaves this
  // command without effect.
  TQZSessionItem* qz = GetQZSession(sIndex);
  if (!qz) return;
  LogIt(FLogId, fmt::format("TMainForm.SourceDigitalInputsExecute.Session={}", sIndex));
  TFormDigitalInputName& d = Made(FDigitalInputDialog, this);
  d.SetSessionColor(qz->Color());
  d.InitSession(*qz);  // "Ok" writes the names into the session
  // The names are already in the session by this point, so the identity check only decides whether
  // the session's views are refreshed.
  if (!RunDialog(d) || GetQZSession(sIndex) != qz) return;
  UpdateSession(sIndex);
}

void TMainForm::SourceLinearCombExecute(int sIndex) {
  TQZSessionItem* qz = GetQZSession(sIndex);
  if (!qz) return;
  LogIt(FLogId, fmt::format("TMainForm.SourceLinearCombExecute.Session={}", sIndex));
  TFormLinearCombs& d = Made(FLinCombDialog, this);
  d.SetSessionChar(qz->Letter());
  d.SetSessionColor(qz->Color());
  // The dialog reads and writes numbers with the same decimal separator as the windows use.
  d.SetDecimalSeparator(FSettings.FormatSettingsWin().DecimalSeparator);
  // The two linear combinations are numbered 1 and 2 on the session and 0 and 1 in the dialog's
  // array, so data[0] goes back to combination 1.
  d.InitData({qz->GetLinComb(1), qz->GetLinComb(2)});
  if (!RunDialog(d) || GetQZSession(sIndex) != qz) return;
  const std::array<TLinCombSetup, 2> data = d.Data();
  qz->SetLinComb(1, data[0]);
  qz->SetLinComb(2, data[1]);
  UpdateSession(sIndex);
}

void TMainForm::LocalServerExecute(int sIndex) {
  TQZSessionItem* qz = GetQZSession(sIndex);
  if (!qz) return;
  LogIt(FLogId, fmt::format("TMainForm.LocalServerExecute[{}]", sIndex));
  TFormLocalServerSelection& d = Made(FLocalServerDialog, this);
  // The dialog starts from the session's current server, address and archive settings each time it
  // is opened.
  d.UpdateLocalServerParams(qz->RunLocalTcpServer(), qz->LocalTcpServerPort());
  d.SetListenAddress(qz->LocalTcpServerAddress());
  d.SetArchive(qz->ArchiveEnabled(), qz->ArchivePath());
  // Changes are applied only when the dialog is accepted and the slot still holds the same counter
  // session.
  if (RunDialog(d) && GetQZSession(sIndex) == qz) {
    const uint16_t port = d.LocalTcpServerPortNumber();
    // Compares the dialog's values with the session's values before any of them are overwritten.
    // For example, the port changing from 5000 to 5001 makes listenerChanged true even when the
    // address and the archive stay the same.
    const bool listenerChanged = port != qz->LocalTcpServerPort() || d.ListenAddress() != qz->LocalTcpServerAddress() ||
                                 d.ArchiveEnabled() != qz->ArchiveEnabled() || d.ArchivePath() != qz->ArchivePath();
    // A running server takes a new port, address or archive by starting again.
    if (listenerChanged && qz->LocalTcpServerRunning()) qz->StopLocalTcpServer();
    // Address and archive are stored before SetLocalServer, so a server started by that call uses
    // the new values.
    qz->SetLocalTcpServerAddress(d.ListenAddress());
    qz->SetArchive(d.ArchiveEnabled(), d.ArchivePath());
    // SetLocalServer returns an empty string on success. Any other text is added to the session's
    // error list.
    const std::string error = qz->SetLocalServer(d.RunLocalTcpServer(), port);
    if (!error.empty()) AddError(sIndex, error);
  }
  // Runs on accept and on cancel alike. Qt has already toggled the checkable entry when it was
  // triggered, so its check mark is set again from whether the server really runs. A session that
  // has gone leaves it unchecked.
  if (QAction* a = FindAction(SessionActionName("LocalServer", sIndex)))
    a->setChecked(GetQZSession(sIndex) && GetQZSession(sIndex)->LocalTcpServerRunning());
}

// --- new windows ---------------------------------------------------------------------------

TMDIChild* TMainForm::ShowNewView(TMDIChild* child) {
  // A null child gives null, so callers can pass the result of CreateView straight in.
  if (!child) return nullptr;
  // A minimized window is restored before it is activated; any other window is simply shown.
  if (child->isMinimized()) {
    child->showNormal();
  } else {
    child->show();
  }
  FMdiArea->setActiveSubWindow(child);
  SetActiveChild(FActiveChild);
  // Many channels: the user picks the ones to show at once.
  if (KnownChannels(child->Session()) > 8) {
    if (dynamic_cast<TGraphicChild*>(child)) {
      GraphPersistExecute(TFormPersistSelection::pgChannelOnOff);
    } else if (dynamic_cast<TTextChild*>(child)) {
      TextChannelExecute();
    }
  }
  return child;
}

TMDIChild* TMainForm::ViewGraphicExecute() {
  TFormGraphicViewSelection& d = Made(FGraphicViewDialog, this);
  // Only counters have a graph window so far: sensors show in text windows.
  std::vector<TSessionItem*> offered = SessionSlotList();
  // Sensor slots are blanked rather than removed, so the offered list keeps one entry per slot and
  // the dialog's choices still map to slot indexes.
  for (int i = 0; i < SessionSlots(); ++i)
    if (!GetQZSession(i)) offered[static_cast<size_t>(i)] = nullptr;
  d.UpdateSessionList(offered);
  if (!RunDialog(d)) return nullptr;
  TSessionItem* left = d.SessionLeft();
  // The chosen left session must still sit in the slot given by its own Index(). A session removed
  // while the dialog was open yields no window.
  if (!left || GetSession(left->Index()) != left) return nullptr;
  TMDIChild* child = CreateView(vkGraphicCustom, left);
  if (auto* g = dynamic_cast<TGraphicChild*>(child)) {
    // A negative mode means none was chosen, and the window keeps its default mode.
    if (d.ModeLeft() >= 0) g->SetGraphicMode(static_cast<TGraphicMode>(d.ModeLeft()));
    // The right session is optional and is checked the same way. If it is missing or stale, the
    // window shows the left session alone.
    if (TSessionItem* right = d.SessionRight(); right && GetSession(right->Index()) == right) {
      g->SetSecondSession(right);
      if (d.ModeRight() >= 0) g->SetGraphicModeRight(static_cast<TGraphicMode>(d.ModeRight()));
    }
  }
  return ShowNewView(child);
}

TMDIChild* TMainForm::ViewTextExecute() {
  TFormTextViewSelection& d = Made(FTextViewDialog, this);
  d.UpdateSessionList(SessionSlotList());
  if (!RunDialog(d)) return nullptr;
  TSessionItem* s = d.Session();
  if (!s || GetSession(s->Index()) != s) return nullptr;
  TMDIChild* child = nullptr;
  // A sensor session always gets a sensor text window, whatever the raw-data choice in the dialog
  // says.
  if (GetSensorSession(s->Index())) {
    child = CreateView(vkTextSensor, s);
  } else if (d.GetRawDataEnabled()) {
    child = CreateView(vkRawData, s);
  } else {
    child = CreateView(vkTextCustom, s);
    if (auto* t = dynamic_cast<TTextChild*>(child)) {
      // Packs the four column flags into one mask, with flag k at bit 8*k. For example, {true,
      // false, true, false} sets bits 0 and 16, which gives 0x00010001.
      const std::array<bool, 4> columns = d.GetColumnEnabled();
      uint32_t set = 0;
      for (size_t k = 0; k < columns.size(); ++k)
        if (columns[k]) set |= 1u << (8 * k);
      t->SetColumnEnabled(set);
    }
  }
  return ShowNewView(child);
}

TMDIChild* TMainForm::ViewFDINewExecute() {
  TFormFDIViewSelection& d = Made(FFDIViewDialog, this);
  d.UpdateSessionList(SessionSlotList());
  if (!RunDialog(d)) return nullptr;
  TSessionItem* s = d.Session();
  // The same identity check as for the other new-window dialogs: a session that is no longer in
  // its slot opens no window.
  if (!s || GetSession(s->Index()) != s) return nullptr;
  return ShowNewView(CreateView(vkFDI, s));
}

// --- the active window's channels ------------------------------------------------------------

TTextChild* TMainForm::ActiveText() const {
  // FActiveChild is 1-based, and 0 or less means there is no active window. The cast yields null
  // when the active window is not a text window.
  if (FActiveChild <= 0) return nullptr;
  return dynamic_cast<TTextChild*>(FChildArray.At(FActiveChild - 1).View);
}

// The three callbacks are attached once, when the dialog is made. Each one looks up
// ActiveGraphic() when it fires, so a change made in the open dialog goes to whichever graph is
// active at that moment.
TFormPersistSelection& TMainForm::PersistDialog() {
  if (!FPersistDialog) {
    FPersistDialog = new TFormPersistSelection(this);
    FPersistDialog->SetOnChannelEnable([this](int channel, bool value) {
      LogIt(FLogId, fmt::format("TMainForm.GraphChannelEnable Channel={}, Value={}", channel, BoolText(value)));
      if (TGraphicChild* g = ActiveGraphic()) g->ChannelEnable(channel, value);
    });
    FPersistDialog->SetOnPersistEnable([this](int channel, bool value) {
      LogIt(FLogId, fmt::format("TMainForm.GraphPersistEnable Channel={}, Value={}", channel, BoolText(value)));
      if (TGraphicChild* g = ActiveGraphic()) g->PersistEnable(channel, value);
    });
    FPersistDialog->SetOnPersistClear([this](int channel) {
      LogIt(FLogId, fmt::format("TMainForm.GraphPersistClear Channel={}", channel));
      // The persist buffer is cleared with 1 as the first argument, the same number used for
      // ChannelGrid and LinCombGrid in GraphPersistExecute.
      if (TGraphicChild* g = ActiveGraphic()) g->ClearPersistBuffer(1, channel);
    });
  }
  return *FPersistDialog;
}

// Made the same way as the persist dialog: the callback is attached once and reaches the active
// text window at the time it fires.
TFormChannelSelection& TMainForm::ChannelDialog() {
  if (!FChannelDialog) {
    FChannelDialog = new TFormChannelSelection(this);
    FChannelDialog->SetOnChannelEnable([this](int channel, bool value) {
      LogIt(FLogId, fmt::format("TMainForm.TextChannelEnable Channel={}, Value={}", channel, BoolText(value)));
      if (TTextChild* t = ActiveText()) t->ChannelEnable(channel, value);
    });
  }
  return *FChannelDialog;
}

void TMainForm::GraphPersistExecute(int page) {
  TGraphicChild* g = ActiveGraphic();
  // The graph must have a channel grid 1, because its data seeds the dialog.
  if (!g || !g->ChannelGrid(1)) return;
  TFormPersistSelection& d = PersistDialog();
  d.SetTransmittedChannels(TransmittedChannels(g->Session()));
  d.InitChannels(g->ChannelGrid(1)->Data());
  // Linear combinations are offered only when at least one is visible and their grid is not
  // hidden. Otherwise the dialog's combination data is not set for this run.
  if (const TQZ_LinCombs* lc = g->LinCombGrid(1); lc && lc->VisibleMask() != 0 && !lc->isHidden())
    d.InitLinCombs(lc->Data(), lc->VisibleMask());
  // Any page value other than pgPersistOnOff opens the channel page.
  d.SetPage(page == TFormPersistSelection::pgPersistOnOff ? TFormPersistSelection::pgPersistOnOff
                                                          : TFormPersistSelection::pgChannelOnOff);
  // With no session, the dialog falls back to clBtnFace as its colour.
  d.SetSessionColor(g->Session() ? g->Session()->Color() : clBtnFace);
  d.SetChildCaption(g->windowTitle());
  // The result is ignored, because every change has already gone to the graph through the
  // callbacks while the dialog was open.
  RunDialog(d);
}

void TMainForm::TextChannelExecute() {
  TTextChild* t = ActiveText();
  if (!t || !t->ChannelGrid(1)) return;
  TFormChannelSelection& d = ChannelDialog();
  // Uses the same fallback as the graph dialog: a session with no known channels shows all
  // QZ_MaxChannels.
  d.SetTransmittedChannels(TransmittedChannels(t->Session()));
  d.InitChannels(t->ChannelGrid(1)->Data());
  d.SetSessionColor(t->Session() ? t->Session()->Color() : clBtnFace);
  d.SetChildCaption(t->windowTitle());
  // As with the persist dialog, the callback applies each change at once, so the result does not
  // matter.
  RunDialog(d);
}

// --- log definitions -----------------------------------------------------------------------

TFormLogFileDefinition& TMainForm::LogDialog() { return Made(FLogDialog, this); }

void TMainForm::LogNewDefExecute() {
  TFormLogFileDefinition& d = LogDialog();
  d.UpdateSessionList(SessionSlotList());
  d.SetPath(FSettings.LogRootFolder());
  // Shows the index that the sampler will give the new definition.
  d.SetNextDefIndex(FRecorder->Sampler().FreeDefIndex());
  d.InitNew();
  if (!RunDialog(d)) return;
  // A null definition from the dialog adds nothing, even after Ok.
  std::unique_ptr<TLogDefinition> def = d.GetDefinition();
  if (!def) return;
  // The sampler takes ownership of the definition and returns the index it was stored under.
  const int index = FRecorder->Sampler().AddDefinition(std::move(def));
  LogIt(FLogId, fmt::format("TMainForm.LogNewDefExecute: Def {}", index));
  // The menu's definition list and the logging panel are both refreshed after a change.
  UpdateLogDefinitions();
  UpdateLoggingPanel();
}

void TMainForm::LogChangeDef(int d) {
  TVEL_MultiSampler& sampler = FRecorder->Sampler();
  const TLogDefinition* def = sampler.GetDefinition(d);
  // An index with no definition is logged and opens no dialog.
  if (!def) {
    LogIt(FLogId, fmt::format("TMainForm.MenuLogChangeDef failed: Def {} not found", d));
    return;
  }
  TFormLogFileDefinition& dialog = LogDialog();
  dialog.UpdateSessionList(SessionSlotList());
  dialog.InitDef(d, *def);
  if (!RunDialog(dialog)) return;
  bool changed = false;
  // A new file name or a source taken away changes the file as much as a
  // column does: the dialog's definition is compared with the one in use.
  if (std::unique_ptr<TLogDefinition> edited = dialog.GetDefinition()) {
    // The definition is looked up again after the modal dialog, because the sampler's entry may
    // have changed or gone while it was open.
    def = sampler.GetDefinition(d);
    // The change is applied when the dialog reports one or when the content differs. A definition
    // removed in the meantime is left alone.
    if (def && (dialog.DefinitionChanged() || !SameDefinition(*edited, *def))) {
      // Ownership of the edited definition passes to the sampler.
      sampler.ChangeDefinition(d, std::move(edited));
      changed = true;
    }
  }
  // Fetched once more, because ChangeDefinition took a new definition object in place of the old
  // one.
  def = sampler.GetDefinition(d);
  if (!def) return;
  // A change to the header flag alone is applied but does not set changed, so the menus and the
  // panel are not refreshed for it.
  if (dialog.AddHeader() != def->FAddHeder) sampler.SetAddHeader(d, dialog.AddHeader());
  // Toggling the enabled flag counts as a change and refreshes the logging menu and panel.
  if (dialog.LogEnabled() != def->Enabled()) {
    sampler.SetEnabled(d, dialog.LogEnabled());
    changed = true;
  }
  if (changed) {
    UpdateLogDefinitions();
    UpdateLoggingPanel();
  }
}

// --- folders, debug files, memory ----------------------------------------------------------

void TMainForm::DebugFilesExecute() {
  // FSettings is bound to the dialog only when it is first made, as with every Made call.
  TFormDebugSelection& d = Made(FDebugDialog, FSettings, this);
  d.UpdateSessionList(SessionSlotList());
  if (!RunDialog(d)) return;  // "Ok" stored the root folder and the program's own file
  const std::string root = FSettings.DebugRootFolder();
  LogSetSavePath(FLogId, root);
  // The root and the base name are joined by plain concatenation, with no separator added: a root
  // "D/" and a base "X" give "D/X.txt". When the program's own debug log is off, an empty file
  // name is passed.
  LogSetFileName(FLogId, FSettings.AppDebugLog() ? root + FAppBaseName + ".txt" : std::string());
  // Every existing session gets the new root, whatever its own debug choice is.
  for (int i = 0; i < SessionSlots(); ++i) {
    TSessionItem* s = GetSession(i);
    if (!s) continue;
    s->SetDebugPath(root);
    // Debug() is called only when the wanted state differs from the current one. A failure is
    // added as an error for that session, and the loop goes on with the next one.
    if (d.SourceDebug(i) != s->DebugLog()) {
      const std::string error = s->Debug(d.SourceDebug(i));
      if (!error.empty()) AddError(i, "Session debug log failed: " + error);
    }
    // The report and low-level flags are applied to every session, whether or not the debug state
    // changed.
    s->DebugFlags(d.SourceReport(i), d.SourceLowLevel(i));
  }
  UpdateLoggingPanel();
}

void TMainForm::RootFolderExecute() {
  TFormFolderSelection& d = Made(FFolderDialog, this);
  // An empty start folder is passed, and the current log root is preselected.
  d.SetStartFolder("");
  d.SetDescription("Select root folder for logging files");
  d.SetFolder(FSettings.LogRootFolder());
  if (!RunDialog(d)) return;
  // Only the stored setting changes here.
  FSettings.SetLogRootFolder(d.Folder());
  LogIt(FLogId, "Change root folder for logging files to " + d.Folder());
}

void TMainForm::ShowMemoryForm() {
  // Unlike the other dialogs, the memory form is shown without a modal run. It is refreshed on
  // every call, then raised and activated so that an already open form comes to the front.
  TMemoryForm& m = Made(FMemoryForm, this);
  m.Refresh();
  m.show();
  m.raise();
  m.activateWindow();
}

// --- the active graph's export -------------------------------------------------------------

void TMainForm::GraphExportExecute() {
  TGraphicChild* g = ActiveGraphic();
  if (!g) return;
  // The window's own export, started in the log folder.
  const std::string file = g->ExportDialog(QString::fromStdString(FSettings.LogRootFolder()));
  // Only a non-empty returned name is logged. An empty name saves nothing here.
  if (!file.empty()) LogIt(FLogId, "TMainForm.GraphExportExecute: saved to " + file);
}
