#pragma once
// Answers the dialogs as a user would, for tests of the main window: the
// dialog is never shown, its entries are set and the answer is returned.

#include <QDialog>
#include <QRadioButton>

#include <string>

#include "ui/dialogs/ConnectionChoice.h"
#include "ui/dialogs/VEL_ConnectionSettings.h"

// "None / Demo" with "Demo Data" for a counter, keeping the name and colour
// the main window handed in; confirmed.
inline bool AnswerDemoData(TFormConnectionSettings& d) {
  const std::string name = d.FriendlyName();
  const TColor color = d.Color();
  d.SetSessionType(0);
  d.findChild<QRadioButton*>(QStringLiteral("rbDemo"))->setChecked(true);
  d.SetConnectionType(ctNone);
  d.SetFriendlyName(name);
  d.SetColor(color);
  return true;
}

// Any other dialog of the commands: cancelled, so that no test waits on a modal loop.
inline bool CancelDialog(QDialog&) { return false; }
