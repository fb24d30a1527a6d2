/*
 * Dialog for picking the counter session whose digital inputs a new window shows.
 * UpdateSessionList keeps only the TQZSessionItem entries and lists them in the combo. Each combo
 * change shows that session's colour in the top strip and enables Ok only while a session is
 * chosen. Session() reads the choice back by combo index from FSessions, which follows the combo
 * order.
 */
#include "ui/dialogs/FDIViewSelection.h"

#include <QComboBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "sessions/VEL_Sessions.h"
#include "ui/dialogs/DialogParts.h"

TFormFDIViewSelection::TFormFDIViewSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormFDIViewSelection"));
  setWindowTitle(QStringLiteral("New Digital Inputs Window"));
  setModal(true);

  ColorPanel = NewColorStrip();
  QVBoxLayout* body = BodyBelowStrip(*this, ColorPanel);
  comboSource = AddSourceRow(*body);

  OkBtn = AddChoiceButtons(*this, *body, 8);

  connect(comboSource, &QComboBox::currentIndexChanged, this, [this](int index) { SourceChange(index); });
}

void TFormFDIViewSelection::UpdateSessionList(const TSessionSlots& sessions) {
  FSessions.clear();
  // Digital inputs come with the counters only.
  for (TSessionItem* s : sessions)
    if (dynamic_cast<TQZSessionItem*>(s) != nullptr) FSessions.push_back(s);
  ListSessions(*comboSource, FSessions);
  // Called directly, so that the strip and Ok match the new list even when the combo's index does
  // not change and no signal fires.
  SourceChange(comboSource->currentIndex());
}

TSessionItem* TFormFDIViewSelection::Session() const { return ListedSession(FSessions, comboSource->currentIndex()); }

void TFormFDIViewSelection::SourceChange(int) {
  const TSessionItem* s = Session();
  ShowSessionColor(*ColorPanel, s);
  OkBtn->setEnabled(s != nullptr);
}
