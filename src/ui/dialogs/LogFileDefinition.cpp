/*
 * Builds the "Define Log" dialog: a source combo with Add and Remove, a scrolling list of one
 * panel for each added session, the file name edit, and the header and enabled boxes. The widgets
 * of each panel (TPanelWidgets in FPanelList) go with a TLogSourcePanel in FLogic, matched by
 * session index. The widgets hold the channel, combination and FDI flags, and FLogic holds the
 * type, the letters and the file name. The main window calls UpdateSessionList, then InitNew or
 * InitDef, and reads GetDefinition, which first copies the flags from the widgets into FLogic. The
 * edit shows FLogic's name until the user types something else there.
 */
#include "ui/dialogs/LogFileDefinition.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>

#include "sessions/App_DataManagement.h"
#include "sessions/App_Sessions.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/VEL_Sessions.h"
#include "ui/channels/QZ_Channels.h"
#include "ui/child/QtColors.h"
#include "ui/dialogs/DialogParts.h"

namespace {

constexpr const char* kCaption = "Define Log";
// The index is the type id used for the radio buttons, 0..3.
constexpr const char* kCounterTypes[] = {"Phase", "Frequency", "Phase Difference", "Raw Data"};
// Cells of the channel grids: counters 6 x 4 of 24 pixels, sensors 12 x 2 of 14 pixels.
constexpr int kCounterCell = 24;
// A counter grid is 6 x (24 + grid line) + 4 pixels wide; a sensor grid is 12 x (14 + grid line) +
// 4.
constexpr int kSensorCell = 14;

// Letter 'B' and "Panel" give "B_Panel".
QString Named(char letter, const char* name) { return QStringLiteral("%1_%2").arg(QChar(letter), QLatin1String(name)); }

QFont PixelFont(const QFont& base, int pixels, bool bold) {
  QFont f(base);
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

}  // namespace

TFormLogFileDefinition::TFormLogFileDefinition(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormLogFileDefinition"));
  setWindowTitle(QString::fromLatin1(kCaption));
  setModal(true);
  BuildWidgets();
  // The widgets must exist before InitNew, which updates the warning, the buttons and the edit.
  InitNew();
}

TFormLogFileDefinition::~TFormLogFileDefinition() = default;

void TFormLogFileDefinition::BuildWidgets() {
  auto* top = new QVBoxLayout(this);

  auto* sourceRow = new QHBoxLayout;
  sourceRow->addWidget(new QLabel(QStringLiteral("Source:")));
  comboSource = new QComboBox;
  comboSource->setObjectName(QStringLiteral("comboSource"));
  comboSource->setMinimumContentsLength(16);
  sourceRow->addWidget(comboSource, 1);
  AddBtn = new QPushButton(QStringLiteral("Add"));
  AddBtn->setObjectName(QStringLiteral("AddBtn"));
  sourceRow->addWidget(AddBtn);
  RemoveBtn = new QPushButton(QStringLiteral("Remove"));
  RemoveBtn->setObjectName(QStringLiteral("RemoveBtn"));
  sourceRow->addWidget(RemoveBtn);
  top->addLayout(sourceRow);

  ScrollBox = new QScrollArea;
  ScrollBox->setObjectName(QStringLiteral("ScrollBox"));
  ScrollBox->setWidgetResizable(true);
  ScrollBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* panels = new QWidget;
  FPanelLayout = new QVBoxLayout(panels);
  FPanelLayout->setContentsMargins(2, 2, 2, 2);
  FPanelLayout->setSpacing(4);
  // The stretch stays last and keeps the panels at the top; AddBtnClick inserts each panel before
  // it.
  FPanelLayout->addStretch(1);
  ScrollBox->setWidget(panels);
  ScrollBox->setMinimumSize(600, 430);
  top->addWidget(ScrollBox, 1);

  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(new QLabel(QStringLiteral("Filename:")));
  editFileName = new QLineEdit;
  editFileName->setObjectName(QStringLiteral("editFileName"));
  fileRow->addWidget(editFileName, 1);
  BrowseBtn = new QPushButton(QStringLiteral("Browse"));
  BrowseBtn->setObjectName(QStringLiteral("BrowseBtn"));
  fileRow->addWidget(BrowseBtn);
  top->addLayout(fileRow);

  auto* bottomRow = new QHBoxLayout;
  LabelWarning = new QLabel(QStringLiteral("Warning: Different ZMT Devices"));
  LabelWarning->setObjectName(QStringLiteral("LabelWarning"));
  LabelWarning->setFont(PixelFont(font(), 13, true));
  QPalette warn = LabelWarning->palette();
  warn.setColor(QPalette::WindowText, Qt::red);
  LabelWarning->setPalette(warn);
  // Stays hidden until UpdateWarning finds counters from more than one device.
  LabelWarning->hide();
  bottomRow->addWidget(LabelWarning);
  bottomRow->addStretch(1);
  cbAddHeader = new QCheckBox(QStringLiteral("Add Header"));
  cbAddHeader->setObjectName(QStringLiteral("cbAddHeader"));
  cbAddHeader->setChecked(true);
  bottomRow->addWidget(cbAddHeader);
  cbEnabled = new QCheckBox(QStringLiteral("Enabled"));
  cbEnabled->setObjectName(QStringLiteral("cbEnabled"));
  cbEnabled->setChecked(true);
  bottomRow->addWidget(cbEnabled);
  bottomRow->addSpacing(12);
  const TOkCancelRow buttons = AddOkCancel(bottomRow);
  OkBtn = buttons.Ok;
  CancelBtn = buttons.Cancel;
  top->addLayout(bottomRow);

  connect(comboSource, &QComboBox::currentIndexChanged, this, [this] { ComboSourceChange(); });
  connect(AddBtn, &QPushButton::clicked, this, [this] { AddBtnClick(); });
  connect(RemoveBtn, &QPushButton::clicked, this, [this] { RemoveBtnClick(); });
  connect(BrowseBtn, &QPushButton::clicked, this, [this] { BrowseBtnClick(); });
  connect(OkBtn, &QPushButton::clicked, this, [this] { OkBtnClick(); });
  // Cancel closes without touching FLogic.
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

// --- what the main window hands in --------------------------------------------------------

void TFormLogFileDefinition::UpdateSessionList(const TSessionSlots& sessions) {
  // The panels belong to sessions of the old list, so they and FLogic's state are dropped before
  // the list is replaced.
  RemoveAllPanels();
  FLogic.Clear();
  FSessionList = sessions;
  {
    // Blocked so that clearing and refilling the combo does not call ComboSourceChange halfway; it
    // is called once below. The item data is the session index that ChooseSession searches for.
    const QSignalBlocker block(comboSource);
    comboSource->clear();
    for (TSessionItem* s : FSessionList)
      if (s) comboSource->addItem(QString::fromStdString(SessionChoiceText(*s)), s->Index());
  }
  // An empty combo gets -1, which leaves FSessionIndex at -1 and both buttons disabled.
  comboSource->setCurrentIndex(comboSource->count() > 0 ? 0 : -1);
  ComboSourceChange();
  UpdateWarning();
  ShowFileName(true);
  // Makes the next InitDef load even for the index it loaded last.
  FLastDefIndex = -1;
}

void TFormLogFileDefinition::SetPath(const std::string& folder) {
  FLogic.SetPath(folder);
  ShowFileName(true);
}

void TFormLogFileDefinition::SetNextDefIndex(int index) {
  FLogic.SetNextDefIndex(index);
  ShowFileName(true);
}

void TFormLogFileDefinition::InitNew() {
  RemoveAllPanels();
  FLogic.Clear();
  FLastDefIndex = -1;
  UpdateWarning();
  UpdateButtons();
  ShowFileName(true);
  // Cleared after the reset, so the reset itself does not count as a user change.
  FLogic.SetChanged(false);
}

void TFormLogFileDefinition::InitDef(int dIndex, const TLogDefinition& def) {
  // For the index loaded last, or the one the last GetDefinition returned, the dialog keeps its
  // state, unsaved edits included.
  if (dIndex == FLastDefIndex) return;
  InitNew();
  // Set before the panels are added, so the automatic name carries this definition's number.
  FLogic.SetNextDefIndex(dIndex);
  cbAddHeader->setChecked(def.FAddHeder);
  cbEnabled->setChecked(def.FEnabled);
  const auto [folder, name] = TLogDefinitionLogic::SplitFileName(def.FFileName);
  FLogic.SetPath(folder);
  for (const auto& simple : def.FDefinitionList) {
    // A part whose session is gone stays out.
    if (!ChooseSession(simple->FSource) || FLogic.HasPanel(simple->FSource)) continue;
    // AddBtnClick adds the session that ChooseSession has just made current.
    AddBtnClick();
    TPanelWidgets* w = FindPanelWidgets(simple->FSource);
    if (!w) continue;
    // button() is null for a type the panel lacks, since a sensor panel has only id 0; the type
    // then stays Phase.
    if (QAbstractButton* b = w->Types->button(simple->FType)) {
      b->setChecked(true);
      // setChecked does not emit idClicked, so TypeClick is called here to update FLogic and the
      // combination grid's visibility.
      TypeClick(simple->FSource, simple->FType);
    }
    for (int c = 1; c <= kLogGroupColumns; ++c) w->Channels->SetChannelEnabled(c, ::LogEnabled(simple->FEnabled, 1, c));
    // LinCombs exists only when the session had a linear combination switched on when the panel
    // was built.
    if (w->LinCombs)
      for (int c = 1; c <= w->LinCombs->MaxChannels(); ++c)
        w->LinCombs->SetChannelEnabled(c, ::LogEnabled(simple->FEnabled, 2, c));
    for (int c = 1; c <= TLogDefinitionLogic::kFDICards; ++c)
      if (QCheckBox* box = w->FDIs[static_cast<size_t>(c - 1)]) box->setChecked(::LogEnabled(simple->FEnabled, 3, c));
  }
  // A stored name other than the automatic one is kept as chosen.
  if (!name.empty()) FLogic.ChooseFile(folder, name);
  ShowFileName(true);
  // Loading a definition marks nothing as changed.
  FLogic.SetChanged(false);
}

// --- what the main window reads back ------------------------------------------------------

std::unique_ptr<TLogDefinition> TFormLogFileDefinition::GetDefinition() {
  // Until now the flags live only in the widgets.
  CollectFlags();
  auto def = FLogic.GetDefinition(AddHeader(), LogEnabled(), FileName());
  // Remembers which definition this is, so that InitDef with the same index keeps the dialog as it
  // is.
  if (def) FLastDefIndex = FLogic.NextDefIndex();
  return def;
}

bool TFormLogFileDefinition::AddHeader() const { return cbAddHeader->isChecked(); }

bool TFormLogFileDefinition::LogEnabled() const { return cbEnabled->isChecked(); }

// Text typed into the edit counts as a change, though FLogic does not know of it.
bool TFormLogFileDefinition::DefinitionChanged() const { return FLogic.Changed() || EditedByHand(); }

std::string TFormLogFileDefinition::FileName() const {
  // Typed text wins over FLogic's name.
  return EditedByHand() ? TypedFileName() : FLogic.FullFileName();
}

bool TFormLogFileDefinition::WarningShown() const { return !LabelWarning->isHidden(); }

// --- the user's work ----------------------------------------------------------------------

bool TFormLogFileDefinition::ChooseSession(int sessionIndex) {
  const int item = comboSource->findData(sessionIndex);
  if (item < 0) return false;
  comboSource->setCurrentIndex(item);
  ComboSourceChange();
  return true;
}

void TFormLogFileDefinition::ComboSourceChange() {
  const QVariant data = comboSource->currentData();
  FSessionIndex = data.isValid() ? data.toInt() : -1;
  UpdateButtons();
}

void TFormLogFileDefinition::UpdateButtons() {
  // The index is checked against the list's bounds and for an empty slot before the list is
  // indexed.
  const bool chosen = FSessionIndex >= 0 && FSessionIndex < static_cast<int>(FSessionList.size()) &&
                      FSessionList[static_cast<size_t>(FSessionIndex)] != nullptr;
  const bool has = chosen && FLogic.HasPanel(FSessionIndex);
  AddBtn->setEnabled(chosen && !has);
  RemoveBtn->setEnabled(has);
}

void TFormLogFileDefinition::AddBtnClick() {
  // The same checks as UpdateButtons, since InitDef calls this without a click.
  if (FSessionIndex < 0 || FSessionIndex >= static_cast<int>(FSessionList.size())) return;
  TSessionItem* session = FSessionList[static_cast<size_t>(FSessionIndex)];
  if (!session || FLogic.HasPanel(FSessionIndex)) return;
  // A session that is not a counter becomes a sensor panel; only counters give a serial number and
  // linear combinations.
  auto* counter = dynamic_cast<TQZSessionItem*>(session);

  TLogSourcePanel p;
  p.SessionIndex = FSessionIndex;
  p.Letter = session->Letter();
  p.Sensor = counter == nullptr;
  if (counter) {
    p.SerialNumber = counter->GetSerialNumber();
    // Either of the two combinations switched on is enough.
    p.HasLinCombs = counter->GetLinCombEnabled(1) || counter->GetLinCombEnabled(2);
  }
  p.Type = ltPhase;
  TPanelWidgets w = BuildPanel(*session, p);
  // Above the stretch that keeps the panels at the top.
  FPanelLayout->insertWidget(FPanelLayout->count() - 1, w.Panel);
  FPanelList.push_back(w);
  // HasPanel was checked above, so this Add takes the panel.
  FLogic.Add(p);
  UpdateWarning();
  UpdateButtons();
  ShowFileName(true);
}

void TFormLogFileDefinition::RemoveBtnClick() {
  auto it = std::find_if(FPanelList.begin(), FPanelList.end(),
                         [this](const TPanelWidgets& w) { return w.SessionIndex == FSessionIndex; });
  if (it == FPanelList.end()) return;
  // Deleting the frame also deletes its child widgets and the button group parented to it.
  delete it->Panel;
  FPanelList.erase(it);
  // Removes the panel of the session current in the combo.
  FLogic.Remove(FSessionIndex);
  UpdateWarning();
  UpdateButtons();
  ShowFileName(true);
}

void TFormLogFileDefinition::OkBtnClick() {
  const bool typed = EditedByHand();
  // Typed text is split into folder and name; TypedFileName has already put a relative name under
  // FLogic's folder. Otherwise FLogic's own folder and name are used.
  const auto [folder, name] = typed ? TLogDefinitionLogic::SplitFileName(TypedFileName())
                                    : std::pair(FLogic.Path(), FLogic.Filename());
  // When EnsureFolder returns false, the dialog stays open.
  if (!EnsureFolder(folder)) {
    RefuseInvalidPath(*editFileName, folder);
    return;
  }
  if (typed) {
    // The typed name is stored as chosen and shown again, so EditedByHand turns false.
    FLogic.ChooseFile(folder, name);
    ShowFileName(true);
  }
  accept();
}

void TFormLogFileDefinition::BrowseBtnClick() {
  QFileDialog dialog(this, QStringLiteral("Log File"), QString::fromStdString(FLogic.Path()),
                     QStringLiteral("text files (*.txt);;all files (*)"));
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // No overwrite prompt, so an existing log file can be chosen.
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  dialog.selectFile(QString::fromStdString(FLogic.Filename()));
  // Cancelling keeps the folder and the name as they were.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const auto [folder, name] = TLogDefinitionLogic::SplitFileName(dialog.selectedFiles().front().toStdString());
  FLogic.ChooseFile(folder, name);
  ShowFileName(true);
}

void TFormLogFileDefinition::TypeClick(int sessionIndex, int type) {
  FLogic.SetType(sessionIndex, type);
  if (TPanelWidgets* w = FindPanelWidgets(sessionIndex); w && w->LinCombs) {
    // Combinations are shown only for Frequency, as LinCombsShown requires.
    const bool shown = type == ltFrequency;
    w->LinCombLabel->setVisible(shown);
    w->LinCombs->setVisible(shown);
  }
  ShowFileName(true);
}

void TFormLogFileDefinition::SelectChannels(int sessionIndex, bool all) {
  TPanelWidgets* w = FindPanelWidgets(sessionIndex);
  if (!w) return;
  // When the channel count is 0 (unknown), all QZ_MaxChannels count. With a count of 8, Select All
  // turns on channels 1..8 and clears the rest.
  const int n = w->ChannelCount > 0 ? w->ChannelCount : QZ_MaxChannels;
  for (int c = 1; c <= QZ_MaxChannels; ++c) w->Channels->SetChannelEnabled(c, all && c <= n);
  FLogic.SetChanged(true);
}

// --- panels -------------------------------------------------------------------------------

TFormLogFileDefinition::TPanelWidgets TFormLogFileDefinition::BuildPanel(TSessionItem& session,
                                                                         const TLogSourcePanel& source) {
  const bool counter = !source.Sensor;
  const char letter = session.Letter();
  // sIndex is captured by value, so each panel's clicks reach its own session.
  const int sIndex = session.Index();
  TPanelWidgets w;
  w.SessionIndex = sIndex;

  auto* panel = new QFrame;
  panel->setObjectName(Named(letter, "Panel"));
  panel->setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 4, 4);
  layout->setSpacing(4);
  w.Panel = panel;

  // The caption strip in the session colour.
  auto* caption = new QFrame;
  caption->setObjectName(Named(letter, "PanelCaption"));
  caption->setAutoFillBackground(true);
  QPalette cp = caption->palette();
  cp.setColor(QPalette::Window, ToQColor(session.Color()));
  cp.setColor(QPalette::WindowText, ToQColor(ContrastTextColor(session.Color())));
  caption->setPalette(cp);
  auto* captionLayout = new QHBoxLayout(caption);
  captionLayout->setContentsMargins(6, 2, 6, 2);
  std::string text = SessionChoiceText(session);
  // Serial number 0x1A2B is shown as " (00001A2B)".
  if (counter) text += fmt::format(" ({:08X})", source.SerialNumber);
  auto* sourceCaption = new QLabel(QString::fromStdString(text));
  sourceCaption->setObjectName(Named(letter, "SourceCaption"));
  sourceCaption->setFont(PixelFont(font(), 13, true));
  sourceCaption->setPalette(cp);
  captionLayout->addWidget(sourceCaption);
  captionLayout->addStretch(1);
  layout->addWidget(caption);

  auto* body = new QVBoxLayout;
  body->setContentsMargins(6, 0, 2, 0);
  layout->addLayout(body);

  // The kind of values.
  auto* typeBox = new QGroupBox(QStringLiteral(" Type: "));
  typeBox->setObjectName(Named(letter, "LogTypes"));
  auto* typeLayout = new QGridLayout(typeBox);
  typeLayout->setContentsMargins(6, 2, 6, 2);
  // Parented to the panel, so it is deleted with it; the button ids are the type values.
  w.Types = new QButtonGroup(panel);
  if (counter) {
    for (int t = 0; t < 4; ++t) {
      auto* b = new QRadioButton(QString::fromLatin1(kCounterTypes[t]));
      b->setObjectName(Named(letter, "LogType_") + QString::number(t));
      w.Types->addButton(b, t);
      typeLayout->addWidget(b, 0, t);
    }
  } else {
    auto* b = new QRadioButton(QStringLiteral("Sensor"));
    b->setObjectName(Named(letter, "LogType_0"));
    w.Types->addButton(b, 0);
    typeLayout->addWidget(b, 0, 0);
    for (int t = 1; t < 4; ++t) typeLayout->setColumnStretch(t, 1);
    // A sensor's only type is fixed, so its box is disabled.
    typeBox->setEnabled(false);
  }
  // Each panel starts at Phase, as AddBtnClick sets p.Type.
  w.Types->button(ltPhase)->setChecked(true);
  connect(w.Types, &QButtonGroup::idClicked, this, [this, sIndex](int type) { TypeClick(sIndex, type); });
  body->addWidget(typeBox);

  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  body->addLayout(row);

  // Channels.
  {
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* label = new QLabel(QStringLiteral("Channels:"));
    label->setObjectName(Named(letter, "Label_1"));
    column->addWidget(label);
    w.Channels = new TQZ_Channels;
    w.Channels->setObjectName(Named(letter, "Channels"));
    w.Channels->InitChannels(session.ChannelData());
    w.Channels->SetOrientation(counter ? coAuto : coHorizontal);
    w.Channels->SetCellSize(counter ? kCounterCell : kSensorCell);
    // Counters 6 x 4; sensors two rows of twelve, as the horizontal grid folds
    // when a single row does not fit. A layout would shrink the cells otherwise.
    const int cell = (counter ? kCounterCell : kSensorCell) + kChannelGridLineWidth;
    w.Channels->setFixedSize((counter ? 6 : 12) * cell + 4, (counter ? 4 : 2) * cell + 4);
    if (session.DataManagement()) w.ChannelCount = session.DataManagement()->ChannelCount();
    // Channels past the session's count are switched off; the loop does not run when the count is
    // 0.
    for (int c = w.ChannelCount + 1; w.ChannelCount > 0 && c <= QZ_MaxChannels; ++c)
      w.Channels->SetChannelEnabled(c, false);
    w.Channels->SetOnChannelEnabled([this](TQZ_Channels*, int, bool) { FLogic.SetChanged(true); });
    column->addWidget(w.Channels, 0, Qt::AlignLeft | Qt::AlignTop);
    column->addStretch(1);
    row->addLayout(column);
  }

  if (counter) {
    // counter is true only when AddBtnClick's dynamic_cast succeeded, so this reference cast
    // matches.
    auto& qz = dynamic_cast<TQZSessionItem&>(session);
    if (source.HasLinCombs) {
      auto* column = new QVBoxLayout;
      column->setSpacing(2);
      w.LinCombLabel = new QLabel(QStringLiteral("Linear combinations:"));
      w.LinCombLabel->setObjectName(Named(letter, "Label_2"));
      column->addWidget(w.LinCombLabel);
      w.LinCombs = new TQZ_LinCombs;
      w.LinCombs->setObjectName(Named(letter, "LinCo"));
      w.LinCombs->InitChannels(qz.LinCombData());
      w.LinCombs->SetVisibleMask(qz.GetLinCombVisibleMask());
      w.LinCombs->SetCellSize(kCounterCell);
      w.LinCombs->setFixedSize(w.LinCombs->sizeHint());
      w.LinCombs->SetOnChannelEnabled([this](TQZ_Channels*, int, bool) { FLogic.SetChanged(true); });
      column->addWidget(w.LinCombs, 0, Qt::AlignLeft | Qt::AlignTop);
      column->addStretch(1);
      row->addLayout(column);
      // Only the frequencies have linear combinations.
      w.LinCombLabel->hide();
      w.LinCombs->hide();
    }

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* label = new QLabel(QStringLiteral("FDIs:"));
    label->setObjectName(Named(letter, "Label_3"));
    column->addWidget(label);
    for (int c = 1; c <= TLogDefinitionLogic::kFDICards; ++c) {
      auto* box = new QCheckBox(QStringLiteral("FDI card %1").arg(c));
      box->setObjectName(Named(letter, "FDI_") + QString::number(c));
      // clicked, not toggled: the setChecked calls in InitDef do not mark a change.
      connect(box, &QCheckBox::clicked, this, [this] { FLogic.SetChanged(true); });
      column->addWidget(box);
      w.FDIs[static_cast<size_t>(c - 1)] = box;
    }
    column->addStretch(1);
    row->addLayout(column);
  }
  row->addStretch(1);

  auto* buttons = new QVBoxLayout;
  buttons->setSpacing(6);
  auto* selectAll = new QPushButton(QStringLiteral("Select All"));
  selectAll->setObjectName(Named(letter, "Select_1"));
  connect(selectAll, &QPushButton::clicked, this, [this, sIndex] { SelectChannels(sIndex, true); });
  buttons->addWidget(selectAll);
  auto* selectNone = new QPushButton(QStringLiteral("Select None"));
  selectNone->setObjectName(Named(letter, "Select_2"));
  connect(selectNone, &QPushButton::clicked, this, [this, sIndex] { SelectChannels(sIndex, false); });
  buttons->addWidget(selectNone);
  buttons->addStretch(1);
  row->addLayout(buttons);
  return w;
}

TFormLogFileDefinition::TPanelWidgets* TFormLogFileDefinition::FindPanelWidgets(int sessionIndex) {
  auto it = std::find_if(FPanelList.begin(), FPanelList.end(),
                         [sessionIndex](const TPanelWidgets& w) { return w.SessionIndex == sessionIndex; });
  return it == FPanelList.end() ? nullptr : &*it;
}

void TFormLogFileDefinition::RemoveAllPanels() {
  // Deleting each frame deletes its child widgets too.
  for (TPanelWidgets& w : FPanelList) delete w.Panel;
  FPanelList.clear();
}

void TFormLogFileDefinition::CollectFlags() {
  for (const TPanelWidgets& w : FPanelList) {
    TLogSourcePanel* p = FLogic.FindPanel(w.SessionIndex);
    if (!p) continue;
    // Reset first, so nothing is left from an earlier collection.
    p->Enabled = TLogEnabledArray{};
    for (int c = 1; c <= QZ_MaxChannels; ++c) SetLogEnabled(p->Enabled, 1, c, w.Channels->ChannelEnabled(c));
    if (w.LinCombs)
      for (int c = 1; c <= w.LinCombs->MaxChannels(); ++c)
        SetLogEnabled(p->Enabled, 2, c, w.LinCombs->VisibleChannel(c) && w.LinCombs->ChannelEnabled(c));
    for (int c = 1; c <= TLogDefinitionLogic::kFDICards; ++c)
      if (const QCheckBox* box = w.FDIs[static_cast<size_t>(c - 1)])
        SetLogEnabled(p->Enabled, 3, c, box->isChecked());
  }
}

void TFormLogFileDefinition::UpdateWarning() { LabelWarning->setVisible(FLogic.DifferentDevices()); }

// --- the file name edit -------------------------------------------------------------------

void TFormLogFileDefinition::ShowFileName(bool force) {
  // Calls that are not forced, from show and resize, leave typed text alone; forced calls replace
  // it.
  if (!force && EditedByHand()) return;
  const QString full =
      FLogic.Filename().empty() ? QString() : QString::fromStdString(FLogic.FullFileName());
  // The elided text fits the edit's width and the tooltip keeps the full name; FShownFileName is
  // what EditedByHand compares with.
  FShownFileName = full.isEmpty() ? QString() : ElidedForEdit(full, *editFileName);
  editFileName->setText(FShownFileName);
  editFileName->setToolTip(full);
}

bool TFormLogFileDefinition::EditedByHand() const { return editFileName->text() != FShownFileName; }

std::string TFormLogFileDefinition::TypedFileName() const {
  const std::string text = editFileName->text().trimmed().toStdString();
  // A path starting with '/' is kept as typed and an empty one stays empty; anything else goes
  // under FLogic's folder.
  if (text.empty() || text.front() == '/') return text;
  return FLogic.Path() + text;
}

void TFormLogFileDefinition::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The edit's width may have changed, so the name is elided again unless the user has typed in
  // the edit.
  ShowFileName(false);
}

void TFormLogFileDefinition::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  ShowFileName(false);
}
