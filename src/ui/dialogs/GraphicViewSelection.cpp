/*
 * Dialog for a new graphic window: a standard graphic of one session or a double graphic of two,
 * plus the quantity drawn when a counter is involved. UpdateSessionList fills the left combo. Each
 * left change rebuilds FRightSessions from all the other sessions. Every change (kind, sources,
 * display) ends in Arrange, which shows or hides the right side and the display group, decides Ok
 * and refits the dialog. ModeLeft and ModeRight turn the chosen session and display button into a
 * graphic mode, with -1 for no session.
 */
#include "ui/dialogs/GraphicViewSelection.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

#include "sessions/VEL_Sessions.h"
#include "ui/dialogs/DialogParts.h"
#include "ui/graphic/GraphicLogic.h"

namespace {

// The " Display: " items by graphic mode (gmPhase .. gmFreqRel).
constexpr const char* kDisplayCaptions[3] = {"Phase Difference", "Absolute Frequency", "Relative Frequency"};

// A null session yields false here, since dynamic_cast of a null pointer gives null.
bool IsCounter(const TSessionItem* session) { return dynamic_cast<const TQZSessionItem*>(session) != nullptr; }

}  // namespace

TFormGraphicViewSelection::TFormGraphicViewSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormGraphicViewSelection"));
  setWindowTitle(QStringLiteral("New Graphic Window"));
  setModal(true);

  // The strips run across the very top, each above its own source; the layout
  // fits the dialog to what is shown.
  auto* strips = new QHBoxLayout;
  // No gap, so the two strips meet and each half lines up over its combo.
  strips->setSpacing(0);
  ColorPanelLeft = NewColorStrip(QStringLiteral("ColorPanelLeft"));
  ColorPanelRight = NewColorStrip(QStringLiteral("ColorPanelRight"));
  strips->addWidget(ColorPanelLeft, 1);
  strips->addWidget(ColorPanelRight, 1);
  QVBoxLayout* body = BodyBelowStrips(*this, strips);

  auto* kindGroup = new QGroupBox;
  auto* kindLayout = new QHBoxLayout(kindGroup);
  rbStandard = new QRadioButton(QStringLiteral("Standard Graphic"));
  rbStandard->setObjectName(QStringLiteral("rbStandard"));
  rbStandard->setChecked(true);
  rbDouble = new QRadioButton(QStringLiteral("Double Graphic"));
  rbDouble->setObjectName(QStringLiteral("rbDouble"));
  // Off until UpdateSessionList finds at least two sessions.
  rbDouble->setEnabled(false);
  kindLayout->addWidget(rbStandard);
  kindLayout->addWidget(rbDouble);
  kindLayout->addStretch();
  body->addWidget(kindGroup);

  auto* sourceGroup = new QGroupBox(QStringLiteral(" Select Source: "));
  auto* sourceLayout = new QHBoxLayout(sourceGroup);
  comboLeft = NewSessionCombo(QStringLiteral("comboLeft"));
  comboRight = NewSessionCombo(QStringLiteral("comboRight"));
  sourceLayout->addWidget(comboLeft, 1);
  sourceLayout->addWidget(comboRight, 1);
  body->addWidget(sourceGroup);

  FDisplayGroup = new QGroupBox(QStringLiteral(" Display: "));
  FDisplayGroup->setObjectName(QStringLiteral("DisplayGroup"));
  auto* displayLayout = new QVBoxLayout(FDisplayGroup);
  FDisplay = new QButtonGroup(this);
  // Each button's id is its mode, so checkedId() gives the mode directly. No button starts
  // checked, so checkedId() is -1 until the user picks one, and Arrange keeps Ok off in the
  // meantime.
  for (int mode = gmPhase; mode <= gmFreqRel; ++mode) {
    auto* b = new QRadioButton(QString::fromLatin1(kDisplayCaptions[mode]));
    b->setObjectName(QStringLiteral("rbDisplay%1").arg(mode));
    FDisplay->addButton(b, mode);
    displayLayout->addWidget(b);
  }
  body->addWidget(FDisplayGroup);

  OkBtn = AddChoiceButtons(*this, *body, 4);

  connect(rbStandard, &QRadioButton::clicked, this, [this] { KindClick(); });
  connect(rbDouble, &QRadioButton::clicked, this, [this] { KindClick(); });
  connect(FDisplay, &QButtonGroup::idClicked, this, [this] { Arrange(); });
  connect(comboLeft, &QComboBox::currentIndexChanged, this, [this](int index) { LeftChange(index); });
  connect(comboRight, &QComboBox::currentIndexChanged, this, [this](int index) { RightChange(index); });
  // Brings the first state into line: a standard graphic, so the right side is hidden.
  Arrange();
}

void TFormGraphicViewSelection::UpdateSessionList(const TSessionSlots& sessions) {
  FLeftSessions.clear();
  for (TSessionItem* s : sessions)
    if (s != nullptr) FLeftSessions.push_back(s);
  ListSessions(*comboLeft, FLeftSessions);
  const bool twoOrMore = FLeftSessions.size() > 1;
  rbDouble->setEnabled(twoOrMore);
  // With fewer than two sessions a double graphic cannot be kept, so the kind falls back to
  // standard.
  if (!twoOrMore) rbStandard->setChecked(true);
  // Called directly to rebuild the right list and arrange, even if the left index happened not to
  // change.
  LeftChange(comboLeft->currentIndex());
}

bool TFormGraphicViewSelection::DoubleGraphic() const { return rbDouble->isChecked(); }

TSessionItem* TFormGraphicViewSelection::SessionLeft() const {
  return ListedSession(FLeftSessions, comboLeft->currentIndex());
}

TSessionItem* TFormGraphicViewSelection::SessionRight() const {
  // In a standard graphic any leftover right choice is ignored.
  return DoubleGraphic() ? ListedSession(FRightSessions, comboRight->currentIndex()) : nullptr;
}

int TFormGraphicViewSelection::ModeLeft() const { return ModeOf(SessionLeft()); }

int TFormGraphicViewSelection::ModeRight() const { return ModeOf(SessionRight()); }

int TFormGraphicViewSelection::ModeOf(const TSessionItem* session) const {
  if (session == nullptr) return -1;
  // Sensor sessions ignore the display choice and always draw as gmSensor.
  if (!IsCounter(session)) return gmSensor;
  const int chosen = FDisplay->checkedId();
  // Without a checked button the mode reads as gmPhase, though Ok stays off then whenever the
  // group is shown.
  return chosen >= 0 ? chosen : gmPhase;
}

void TFormGraphicViewSelection::LeftChange(int index) {
  const TSessionItem* left = ListedSession(FLeftSessions, index);
  ShowSessionColor(*ColorPanelLeft, left);
  FRightSessions.clear();
  // The right list is every left session except the chosen one, so the same session can never be
  // picked twice. For example, with A, B and C and B on the left, the right list holds A and C.
  for (TSessionItem* s : FLeftSessions)
    if (s != left) FRightSessions.push_back(s);
  // Per the header, the right list is shown with none chosen. The strip is cleared to match.
  ListSessions(*comboRight, FRightSessions, false);
  ColorPanelRight->ClearColor();
  Arrange();
}

void TFormGraphicViewSelection::RightChange(int index) {
  const TSessionItem* right = ListedSession(FRightSessions, index);
  ShowSessionColor(*ColorPanelRight, right);
  Arrange();
}

void TFormGraphicViewSelection::KindClick() {
  if (!DoubleGraphic()) {
    // A standard graphic has no second source; a later double one starts without.
    const QSignalBlocker block(comboRight);
    comboRight->setCurrentIndex(-1);
    ColorPanelRight->ClearColor();
  }
  Arrange();
}

void TFormGraphicViewSelection::Arrange() {
  const bool twin = DoubleGraphic();
  comboRight->setVisible(twin);
  ColorPanelRight->setVisible(twin);
  // Side by side the two sources get the same width, each under its half of the strips.
  comboLeft->setMinimumWidth(0);
  comboRight->setMinimumWidth(0);
  if (twin) {
    const int width = std::max(comboLeft->sizeHint().width(), comboRight->sizeHint().width());
    comboLeft->setMinimumWidth(width);
    comboRight->setMinimumWidth(width);
  }
  const TSessionItem* left = SessionLeft();
  const TSessionItem* right = SessionRight();
  // The display group only matters when a counter is drawn on at least one side.
  const bool display = IsCounter(left) || IsCounter(right);
  FDisplayGroup->setVisible(display);
  // Ok needs a left session, a right one as well for a double graphic, and a display item whenever
  // the group is shown. For example, a double graphic with a counter on the left and no right
  // choice leaves Ok off.
  OkBtn->setEnabled(left != nullptr && (!twin || right != nullptr) && !(display && FDisplay->checkedId() < 0));
  // The groups' own layouts pass size changes on through posted requests: settle them now.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  adjustSize();
}
