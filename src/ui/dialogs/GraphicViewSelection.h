#pragma once
// "New Graphic Window": a standard graphic of one session or a double graphic
// of two, and for counters the quantity drawn. Made at first use; the main
// window hands in its session list before each use and reads the choice back
// after Ok. The dialog shows only the parts that apply and fits its height to
// them.
//
// Threads: UI thread only.

#include <QDialog>

#include "ui/dialogs/SessionChoice.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QPushButton;
class QRadioButton;
class TColorStrip;

class TFormGraphicViewSelection : public QDialog {
  Q_OBJECT

 public:
  explicit TFormGraphicViewSelection(QWidget* parent = nullptr);

  // Lists the existing sessions on the left and chooses the first; the right
  // list then holds the others with none chosen. "Double Graphic" is offered
  // with more than one session only.
  void UpdateSessionList(const TSessionSlots& sessions);
  bool DoubleGraphic() const;
  // Null when none is chosen.
  TSessionItem* SessionLeft() const;
  // Null for a standard graphic.
  TSessionItem* SessionRight() const;
  // -1 without a session, gmSensor for a sensor session, else the chosen
  // " Display: " item (gmPhase, gmFreqAbs, gmFreqRel; gmPhase while none is chosen).
  int ModeLeft() const;
  int ModeRight() const;

 private:
  void LeftChange(int index);
  void RightChange(int index);
  void KindClick();
  // Shows what applies (right side, display group), sets Ok and fits the height.
  void Arrange();
  int ModeOf(const TSessionItem* session) const;

  TSessionSlots FLeftSessions;   // all listed sessions; never owned
  TSessionSlots FRightSessions;  // all but the left one

  TColorStrip* ColorPanelLeft = nullptr;
  TColorStrip* ColorPanelRight = nullptr;
  QRadioButton* rbStandard = nullptr;
  QRadioButton* rbDouble = nullptr;
  QComboBox* comboLeft = nullptr;
  QComboBox* comboRight = nullptr;
  QGroupBox* FDisplayGroup = nullptr;
  QButtonGroup* FDisplay = nullptr;
  QPushButton* OkBtn = nullptr;
};
