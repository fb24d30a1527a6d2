/*
 * Builds the "New Text Window" dialog. It has a session combo, a column group with four text-mode
 * boxes and "Raw Data" for counter sessions, and a fixed one-box group for sensor sessions. A
 * session counts as a counter when it is a TQZSessionItem; its data management decides which text
 * modes may be chosen. Every source change or box click runs ApplyColumnStates and then
 * UpdateOkState. The getters count only boxes that are both checked and enabled, so a check left
 * on a disabled box is ignored.
 */
#include "ui/dialogs/TextViewSelection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "ui/dialogs/DialogParts.h"

namespace {

// The column boxes by text mode (tmPhase .. tmFreqRel).
constexpr const char* kColumnCaptions[4] = {"Phase", "Phase Difference", "Absolute Frequency", "Relative Frequency"};

// A null session and a non-counter session both give null; with a session present, null means the
// sensor layout.
const TVEL_DataManagement* CounterData(const TSessionItem* session) {
  const auto* counter = dynamic_cast<const TQZSessionItem*>(session);
  return counter ? counter->VelDataManagement().get() : nullptr;
}

}  // namespace

TFormTextViewSelection::TFormTextViewSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormTextViewSelection"));
  setWindowTitle(QStringLiteral("New Text Window"));
  setModal(true);

  ColorPanel = NewColorStrip();
  QVBoxLayout* body = BodyBelowStrip(*this, ColorPanel);
  comboSource = AddSourceRow(*body);

  FCounterColumns = new QGroupBox(QStringLiteral(" Columns: "));
  FCounterColumns->setObjectName(QStringLiteral("CounterColumns"));
  auto* columns = new QVBoxLayout(FCounterColumns);
  // The mode values index both kColumnCaptions and FColumns directly, so the modes from tmPhase to
  // tmFreqRel must map to 0 to 3.
  for (int mode = tmPhase; mode <= tmFreqRel; ++mode) {
    auto* box = new QCheckBox(QString::fromLatin1(kColumnCaptions[mode]));
    box->setObjectName(QStringLiteral("cbColumn%1").arg(mode));
    // The boxes start disabled; ApplyColumnStates enables those the chosen counter allows.
    box->setEnabled(false);
    connect(box, &QCheckBox::clicked, this, [this] { ColumnClick(); });
    columns->addWidget(box);
    FColumns[static_cast<size_t>(mode)] = box;
  }
  cbRawData = new QCheckBox(QStringLiteral("Raw Data"));
  cbRawData->setObjectName(QStringLiteral("cbRawData"));
  cbRawData->setEnabled(false);
  connect(cbRawData, &QCheckBox::clicked, this, [this] { ColumnClick(); });
  columns->addWidget(cbRawData);
  body->addWidget(FCounterColumns);

  // A sensor session has one kind of value: shown, not chosen.
  FSensorColumns = new QGroupBox(QStringLiteral(" Columns: "));
  FSensorColumns->setObjectName(QStringLiteral("SensorColumns"));
  auto* sensorLayout = new QVBoxLayout(FSensorColumns);
  auto* sensorBox = new QCheckBox(QStringLiteral("Sensor"));
  sensorBox->setObjectName(QStringLiteral("cbSensor"));
  sensorBox->setChecked(true);
  sensorLayout->addWidget(sensorBox);
  // The whole group is disabled, so its checked box cannot be unchecked.
  FSensorColumns->setEnabled(false);
  FSensorColumns->hide();
  body->addWidget(FSensorColumns);

  OkBtn = AddChoiceButtons(*this, *body, 4);

  // The signal alone is not enough: when ListSessions leaves the index unchanged no signal comes,
  // which is why UpdateSessionList also calls SourceChange itself.
  connect(comboSource, &QComboBox::currentIndexChanged, this, [this](int index) { SourceChange(index); });
}

void TFormTextViewSelection::UpdateSessionList(const TSessionSlots& sessions) {
  // Empty slots are dropped, so a combo index is not a session index; Session() maps it back
  // through FSessions.
  FSessions.clear();
  for (TSessionItem* s : sessions)
    if (s != nullptr) FSessions.push_back(s);
  ListSessions(*comboSource, FSessions);
  SourceChange(comboSource->currentIndex());
}

TSessionItem* TFormTextViewSelection::Session() const { return ListedSession(FSessions, comboSource->currentIndex()); }

bool TFormTextViewSelection::CounterChosen() const { return CounterData(Session()) != nullptr; }

std::array<bool, 4> TFormTextViewSelection::GetColumnEnabled() const {
  std::array<bool, 4> on{};
  const TSessionItem* s = Session();
  // With no session chosen every column is off.
  if (s == nullptr) return on;
  if (!CounterChosen()) {
    // A sensor session reports its single value as the first column.
    on[0] = true;
    return on;
  }
  for (size_t i = 0; i < on.size(); ++i) on[i] = FColumns[i]->isChecked() && FColumns[i]->isEnabled();
  return on;
}

bool TFormTextViewSelection::GetRawDataEnabled() const {
  return CounterChosen() && cbRawData->isEnabled() && cbRawData->isChecked();
}

void TFormTextViewSelection::SourceChange(int) {
  const TSessionItem* s = Session();
  ShowSessionColor(*ColorPanel, s);
  const bool sensor = s != nullptr && !CounterChosen();
  FCounterColumns->setVisible(!sensor);
  FSensorColumns->setVisible(sensor);
  ApplyColumnStates();
  UpdateOkState();
}

void TFormTextViewSelection::ColumnClick() {
  ApplyColumnStates();
  UpdateOkState();
}

void TFormTextViewSelection::ApplyColumnStates() {
  const TVEL_DataManagement* dm = CounterData(Session());
  // "Raw Data" is offered only for a counter whose data management enables tmRawData.
  cbRawData->setEnabled(dm != nullptr && dm->IsTextModeEnabled(tmRawData));
  // Raw data is a window of its own: no columns beside it.
  const bool raw = cbRawData->isEnabled() && cbRawData->isChecked();
  for (int mode = tmPhase; mode <= tmFreqRel; ++mode) {
    QCheckBox* box = FColumns[static_cast<size_t>(mode)];
    // Choosing raw data unchecks and disables the columns; unchecking it again re-enables them by
    // mode but leaves them unchecked.
    if (raw) box->setChecked(false);
    box->setEnabled(!raw && dm != nullptr && dm->IsTextModeEnabled(mode));
  }
}

void TFormTextViewSelection::UpdateOkState() {
  bool ok = false;
  if (Session() != nullptr) {
    // A sensor session is always acceptable; a counter needs raw data or at least one column; with
    // no session "Ok" stays disabled.
    ok = !CounterChosen() || GetRawDataEnabled();
    for (bool on : GetColumnEnabled()) ok = ok || on;
  }
  OkBtn->setEnabled(ok);
}
