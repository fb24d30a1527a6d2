#include "ui/dialogs/TextViewSelection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "ui/dialogs/DialogParts.h"

namespace {

// The column boxes by text mode (tmPhase .. tmFreqRel).
constexpr const char* kColumnCaptions[4] = {"Phase", "Phase Difference", "Absolute Frequency", "Relative Frequency"};

const TVEL_DataManagement* CounterData(const TSessionItem* session) {
  const auto* counter = dynamic_cast<const TQZSessionItem*>(session);
  return counter ? counter->VelDataManagement().get() : nullptr;
}

}  // namespace

TFormTextViewSelection::TFormTextViewSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormTextViewSelection"));
  setWindowTitle(QStringLiteral("New Text Window"));
  setModal(true);

  // The strip runs across the very top; everything else keeps the usual margins.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->setSizeConstraint(QLayout::SetFixedSize);
  ColorPanel = new TColorStrip;
  ColorPanel->setObjectName(QStringLiteral("ColorPanel"));
  outer->addWidget(ColorPanel);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(11, 9, 11, 11);
  outer->addLayout(body);

  auto* sourceRow = new QHBoxLayout;
  sourceRow->addWidget(new QLabel(QStringLiteral("Source:")));
  comboSource = new QComboBox;
  comboSource->setObjectName(QStringLiteral("comboSource"));
  comboSource->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  comboSource->setMinimumContentsLength(12);
  sourceRow->addWidget(comboSource, 1);
  body->addLayout(sourceRow);

  FCounterColumns = new QGroupBox(QStringLiteral(" Columns: "));
  FCounterColumns->setObjectName(QStringLiteral("CounterColumns"));
  auto* columns = new QVBoxLayout(FCounterColumns);
  for (int mode = tmPhase; mode <= tmFreqRel; ++mode) {
    auto* box = new QCheckBox(QString::fromLatin1(kColumnCaptions[mode]));
    box->setObjectName(QStringLiteral("cbColumn%1").arg(mode));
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
  FSensorColumns->setEnabled(false);
  FSensorColumns->hide();
  body->addWidget(FSensorColumns);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  OkBtn = new QPushButton(QStringLiteral("Ok"));
  OkBtn->setObjectName(QStringLiteral("OkBtn"));
  OkBtn->setDefault(true);
  OkBtn->setEnabled(false);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  cancel->setObjectName(QStringLiteral("CancelBtn"));
  buttons->addWidget(OkBtn);
  buttons->addWidget(cancel);
  body->addSpacing(4);
  body->addLayout(buttons);

  connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(comboSource, &QComboBox::currentIndexChanged, this, [this](int index) { SourceChange(index); });
}

void TFormTextViewSelection::UpdateSessionList(const TSessionSlots& sessions) {
  FSessions.clear();
  {
    const QSignalBlocker block(comboSource);
    comboSource->clear();
    for (TSessionItem* s : sessions) {
      if (s == nullptr) continue;
      FSessions.push_back(s);
      comboSource->addItem(QString::fromStdString(SessionChoiceText(*s)));
    }
    comboSource->setCurrentIndex(FSessions.empty() ? -1 : 0);
  }
  SourceChange(comboSource->currentIndex());
}

TSessionItem* TFormTextViewSelection::Session() const {
  const int i = comboSource->currentIndex();
  return i >= 0 && i < static_cast<int>(FSessions.size()) ? FSessions[static_cast<size_t>(i)] : nullptr;
}

bool TFormTextViewSelection::CounterChosen() const { return CounterData(Session()) != nullptr; }

std::array<bool, 4> TFormTextViewSelection::GetColumnEnabled() const {
  std::array<bool, 4> on{};
  const TSessionItem* s = Session();
  if (s == nullptr) return on;
  if (!CounterChosen()) {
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
  if (s != nullptr)
    ColorPanel->SetColor(s->Color());
  else
    ColorPanel->ClearColor();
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
  cbRawData->setEnabled(dm != nullptr && dm->IsTextModeEnabled(tmRawData));
  // Raw data is a window of its own: no columns beside it.
  const bool raw = cbRawData->isEnabled() && cbRawData->isChecked();
  for (int mode = tmPhase; mode <= tmFreqRel; ++mode) {
    QCheckBox* box = FColumns[static_cast<size_t>(mode)];
    if (raw) box->setChecked(false);
    box->setEnabled(!raw && dm != nullptr && dm->IsTextModeEnabled(mode));
  }
}

void TFormTextViewSelection::UpdateOkState() {
  bool ok = false;
  if (Session() != nullptr) {
    ok = !CounterChosen() || GetRawDataEnabled();
    for (bool on : GetColumnEnabled()) ok = ok || on;
  }
  OkBtn->setEnabled(ok);
}
