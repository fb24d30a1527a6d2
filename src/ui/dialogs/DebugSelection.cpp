/*
 * Builds the debug-files dialog: a root-folder entry with Browse, an app-debug check box, and one
 * group of three check boxes per session slot, rebuilt by UpdateSessionList. The root folder and
 * the app flag are read from settings at construction and written back only by OkBtnClick, once
 * EnsureFolder succeeds. The caller reads the per-session boxes through SourceDebug, SourceReport
 * and SourceLowLevel. The edit shows a shortened form of FDebugRoot, and FShownRoot remembers that
 * text, so an untouched edit still stands for the full path. Any close other than accept restores
 * what is stored.
 */
#include "ui/dialogs/DebugSelection.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/VEL_Settings.h"
#include "sessions/App_Sessions.h"
#include "ui/dialogs/DialogParts.h"

TFormDebugSelection::TFormDebugSelection(TVELSettings& settings, QWidget* parent)
    : QDialog(parent), FSettings(settings) {
  setObjectName(QStringLiteral("FormDebugSelection"));
  setWindowTitle(QStringLiteral("Debug Files"));

  auto* layout = new QVBoxLayout(this);
  auto* rootGroup = new QGroupBox(QStringLiteral(" Select Root Folder for Debug Files: "), this);
  rootGroup->setObjectName(QStringLiteral("RootGroup"));
  auto* rootRow = new QHBoxLayout(rootGroup);
  DebugRootEdit = new QLineEdit(rootGroup);
  DebugRootEdit->setObjectName(QStringLiteral("DebugRootEdit"));
  DebugRootEdit->setMinimumWidth(340);
  BrowseBtn = new QPushButton(QStringLiteral("Browse"), rootGroup);
  BrowseBtn->setObjectName(QStringLiteral("BrowseBtn"));
  // Not auto-default, so Enter in the dialog does not trigger Browse.
  BrowseBtn->setAutoDefault(false);
  rootRow->addWidget(DebugRootEdit, 1);
  rootRow->addWidget(BrowseBtn);
  layout->addWidget(rootGroup);

  AppDebugBox = new QCheckBox(QStringLiteral("App Debug File"), this);
  AppDebugBox->setObjectName(QStringLiteral("AppDebugBox"));
  layout->addWidget(AppDebugBox);

  FSessionLayout = new QVBoxLayout;
  FSessionLayout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(FSessionLayout);

  const TOkCancelRow buttons = OkCancelRow({.Centred = true, .CancelAutoDefault = false, .Parent = this});
  OkBtn = buttons.Ok;
  CancelBtn = buttons.Cancel;
  layout->addSpacing(4);
  layout->addLayout(buttons.Row);

  connect(BrowseBtn, &QPushButton::clicked, this, &TFormDebugSelection::BrowseBtnClick);
  connect(OkBtn, &QPushButton::clicked, this, &TFormDebugSelection::OkBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

  // The stored folder goes through SetDebugRoot, so it is passed to EnsureFolder before it is
  // shown.
  SetDebugRoot(FSettings.DebugRootFolder());
  FAppDebug = FSettings.AppDebugLog();
  AppDebugBox->setChecked(FAppDebug);
  FitHeight();
}

void TFormDebugSelection::UpdateSessionList(const TSessionSlots& sessions) {
  // The old groups are deleted first, which also takes them out of FSessionLayout. Every slot then
  // gets an entry, and an empty slot keeps a null Group.
  for (TSessionGroup& g : FGroups) delete g.Group;
  FGroups.assign(sessions.size(), TSessionGroup{});
  for (size_t i = 0; i < sessions.size(); ++i) {
    const TSessionItem* s = sessions[i];
    if (!s) continue;
    TSessionGroup& g = FGroups[i];
    // The caption is the session's choice text in brackets.
    g.Group = new QGroupBox(QString::fromStdString(" [" + SessionChoiceText(*s) + "] "), this);
    g.Group->setObjectName(QStringLiteral("SessionGroup%1").arg(i));
    auto* inner = new QVBoxLayout(g.Group);
    g.Strip = new TColorStrip(g.Group);
    g.Strip->SetColor(s->Color());
    inner->addWidget(g.Strip);
    auto* boxes = new QHBoxLayout;
    g.Debug = new QCheckBox(QStringLiteral("Source Debug File"), g.Group);
    g.Report = new QCheckBox(QStringLiteral("HEX Reports"), g.Group);
    g.LowLevel = new QCheckBox(QStringLiteral("Low Level"), g.Group);
    // These object names repeat in every group; only the groups' own names differ.
    g.Debug->setObjectName(QStringLiteral("SourceDebug"));
    g.Report->setObjectName(QStringLiteral("SourceReport"));
    g.LowLevel->setObjectName(QStringLiteral("SourceLowLevel"));
    g.Debug->setChecked(s->DebugLog());
    g.Report->setChecked(s->DebugReport());
    g.LowLevel->setChecked(s->DebugLowLevel());
    boxes->addWidget(g.Debug);
    boxes->addWidget(g.Report);
    boxes->addWidget(g.LowLevel);
    boxes->addStretch(1);
    inner->addLayout(boxes);
    FSessionLayout->addWidget(g.Group);
  }
  FitHeight();
}

void TFormDebugSelection::FitHeight() {
  // Fixed to what the groups need: no empty room below, no squeezed group.
  setMinimumHeight(0);
  setMaximumHeight(QWIDGETSIZE_MAX);
  layout()->activate();
  setFixedHeight(layout()->sizeHint().height());
}

void TFormDebugSelection::SetDebugRoot(const std::string& folder) {
  FDebugRoot = folder;
  EnsureFolder(FDebugRoot);
  ShowDebugRoot();
}

void TFormDebugSelection::ShowDebugRoot() {
  // FShownRoot keeps the shortened text, so later code can tell an untouched edit from one the
  // user typed into.
  FShownRoot = ElidedForEdit(QString::fromStdString(FDebugRoot), *DebugRootEdit);
  DebugRootEdit->setText(FShownRoot);
  DebugRootEdit->setToolTip(QString::fromStdString(FDebugRoot));
}

std::string TFormDebugSelection::EnteredFolder() const {
  // An edit still showing the shortened text stands for the full FDebugRoot; any other text is the
  // user's own, trimmed.
  if (DebugRootEdit->text() == FShownRoot) return FDebugRoot;
  return DebugRootEdit->text().trimmed().toStdString();
}

void TFormDebugSelection::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // The shortened form depends on the edit's width; a folder the user typed stays as typed.
  if (DebugRootEdit->text() == FShownRoot) ShowDebugRoot();
}

void TFormDebugSelection::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The shortened form is recomputed on show as well as on resize.
  if (DebugRootEdit->text() == FShownRoot) ShowDebugRoot();
}

void TFormDebugSelection::done(int result) {
  // Cancel, Escape and the close button all arrive here with a result other than Accepted.
  if (result != QDialog::Accepted) {
    // The next use starts from what is stored, not from an abandoned entry.
    ShowDebugRoot();
    AppDebugBox->setChecked(FAppDebug);
  }
  QDialog::done(result);
}

bool TFormDebugSelection::AppDebug() const { return AppDebugBox->isChecked(); }

const TFormDebugSelection::TSessionGroup* TFormDebugSelection::GroupOf(int sIndex) const {
  // Null for an index outside the slots or for an empty slot, so the three queries below answer
  // false there.
  if (sIndex < 0 || static_cast<size_t>(sIndex) >= FGroups.size() || !FGroups[sIndex].Group) return nullptr;
  return &FGroups[sIndex];
}

bool TFormDebugSelection::SourceDebug(int sIndex) const {
  const TSessionGroup* g = GroupOf(sIndex);
  return g && g->Debug->isChecked();
}

bool TFormDebugSelection::SourceReport(int sIndex) const {
  const TSessionGroup* g = GroupOf(sIndex);
  return g && g->Report->isChecked();
}

bool TFormDebugSelection::SourceLowLevel(int sIndex) const {
  const TSessionGroup* g = GroupOf(sIndex);
  return g && g->LowLevel->isChecked();
}

void TFormDebugSelection::BrowseBtnClick() {
  const std::string chosen = BrowseForFolder(this, "Select Root Folder for Debug Files", EnteredFolder());
  // A cancelled browse returns empty and leaves the entry as it was; a chosen folder is stored
  // with a trailing separator.
  if (!chosen.empty()) SetDebugRoot(WithTrailingSeparator(chosen));
}

void TFormDebugSelection::OkBtnClick() {
  const std::string entered = EnteredFolder();
  // An empty entry reaches EnsureFolder as it is, without a separator added.
  const std::string folder = entered.empty() ? entered : WithTrailingSeparator(entered);
  if (!EnsureFolder(folder)) {
    // On failure the dialog stays open and nothing is stored.
    RefuseInvalidPath(*DebugRootEdit, entered);
    return;
  }
  // The folder exists now: stored and shown without a second check.
  FDebugRoot = folder;
  ShowDebugRoot();
  FAppDebug = AppDebugBox->isChecked();
  // Both values reach the settings only here, after the folder check has passed.
  FSettings.SetDebugRootFolder(FDebugRoot);
  FSettings.SetAppDebugLog(FAppDebug);
  accept();
}
