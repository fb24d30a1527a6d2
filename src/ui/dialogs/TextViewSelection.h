#pragma once
// "New Text Window": the source of a new text window and, for a counter, the
// columns it shows (or its raw data). Made at first use; the main window
// hands in its session list before each use and reads the choice back after
// Ok. The boxes keep their checks between uses; what a counter's current
// measurement mode cannot deliver is disabled and never reported.
//
// Threads: UI thread only.

#include <QDialog>

#include <array>

#include "ui/dialogs/SessionChoice.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QPushButton;
class TColorStrip;

class TFormTextViewSelection : public QDialog {
  Q_OBJECT

 public:
  explicit TFormTextViewSelection(QWidget* parent = nullptr);

  // Lists the existing sessions and chooses the first.
  void UpdateSessionList(const TSessionSlots& sessions);
  // Null when none is chosen.
  TSessionItem* Session() const;
  // Phase, Phase Difference, Absolute Frequency, Relative Frequency: checked
  // and enabled. A sensor session gives the first flag only.
  std::array<bool, 4> GetColumnEnabled() const;
  // A counter session with "Raw Data" enabled and checked.
  bool GetRawDataEnabled() const;

 private:
  void SourceChange(int index);
  void ColumnClick();
  // Enables the four column boxes by what the session delivers; all off while "Raw Data" is checked.
  void ApplyColumnStates();
  void UpdateOkState();
  bool CounterChosen() const;

  TSessionSlots FSessions;  // the listed ones, in combo order; never owned

  TColorStrip* ColorPanel = nullptr;
  QComboBox* comboSource = nullptr;
  QGroupBox* FCounterColumns = nullptr;
  std::array<QCheckBox*, 4> FColumns{};
  QCheckBox* cbRawData = nullptr;
  QGroupBox* FSensorColumns = nullptr;
  QPushButton* OkBtn = nullptr;
};
