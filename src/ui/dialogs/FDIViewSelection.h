#pragma once
// "New Digital Inputs Window": the counter session whose digital inputs a new
// window shows. Sensor sessions have no digital inputs and are not offered.
//
// Threads: UI thread only.

#include <QDialog>

#include "ui/dialogs/SessionChoice.h"

class QComboBox;
class QPushButton;
class TColorStrip;

class TFormFDIViewSelection : public QDialog {
  Q_OBJECT

 public:
  explicit TFormFDIViewSelection(QWidget* parent = nullptr);

  // Lists the counter sessions of the list and chooses the first.
  void UpdateSessionList(const TSessionSlots& sessions);
  // Null when none is chosen.
  TSessionItem* Session() const;

 private:
  void SourceChange(int index);

  TSessionSlots FSessions;  // the listed counters, in combo order; never owned

  TColorStrip* ColorPanel = nullptr;
  QComboBox* comboSource = nullptr;
  QPushButton* OkBtn = nullptr;
};
