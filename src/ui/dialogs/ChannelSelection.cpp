/*
 * Builds the display-channel dialog around one channel grid in which clicks toggle the enabled
 * flags. Each toggle is passed straight to the FOnChannelEnable handler and then rechecks Ok,
 * which stays enabled only while at least one channel up to the grid's maximum is on. done asks
 * ClosingAllowed with that state before every close. InitChannels copies only the enabled flags
 * into the grid's own record, so the grid's colours and names stay its own.
 */
#include "ui/dialogs/ChannelSelection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/channels/QZ_Channels.h"
#include "ui/dialogs/DialogParts.h"

TFormChannelSelection::TFormChannelSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormChannelSelection"));
  setWindowTitle(QStringLiteral("Display Channel Selection"));
  setModal(true);

  ColorPanel = NewColorStrip();
  auto* body = new QVBoxLayout;
  QVBoxLayout* top = StripAndBodyLayout(*this, ColorPanel, body);
  LabelChildCaption = AddChildCaption(*body);
  qzChannels = new TQZ_Channels;
  SetUpChannelDialogGrid(*qzChannels, QStringLiteral("qzChannels"), mcaToggleEnabled);
  qzChannels->SetOnChannelEnabled([this](TQZ_Channels*, int i, bool v) { ChannelToggled(i, v); });
  body->addWidget(qzChannels, 0, Qt::AlignLeft | Qt::AlignTop);

  OkBtn = AddAllNoneOk(*this, *top, [this] { AllClick(); }, [this] { NoneClick(); });
  UpdateOkState();
}

void TFormChannelSelection::SetTransmittedChannels(int n) {
  qzChannels->SetMaxChannels(n);
  // A new arrangement was fitted to the old size: back to 40-pixel cells.
  qzChannels->SetCellSize(kChannelDialogCellSize);
}

void TFormChannelSelection::InitChannels(const TQZ_ChannelData& data) {
  TQZ_ChannelData d = qzChannels->Data();
  for (int i = 1; i <= QZ_MaxChannels; ++i) {
    // Channels beyond the grid's FMaxChannels are forced off, and every persist flag is cleared.
    d.FChannelEnabled[i - 1] = i <= d.FMaxChannels && data.GetChannelEnabled(i);
    d.FPersistEnabled[i - 1] = false;
  }
  qzChannels->InitChannels(d);
  UpdateOkState();
}

void TFormChannelSelection::SetSessionColor(TColor c) { ColorPanel->SetColor(c); }

void TFormChannelSelection::SetChildCaption(const QString& caption) { LabelChildCaption->setText(caption); }

bool TFormChannelSelection::OkEnabled() const { return OkBtn->isEnabled(); }

void TFormChannelSelection::AllClick() {
  for (int i = 1; i <= QZ_MaxChannels; ++i) qzChannels->SetChannelEnabled(i, true);
}

void TFormChannelSelection::NoneClick() {
  for (int i = 1; i <= QZ_MaxChannels; ++i) qzChannels->SetChannelEnabled(i, false);
}

void TFormChannelSelection::ChannelToggled(int channel, bool value) {
  if (FOnChannelEnable) FOnChannelEnable(channel, value);
  // Rechecked after the handler has run, whatever the handler did.
  UpdateOkState();
}

void TFormChannelSelection::UpdateOkState() {
  bool any = false;
  // Stops at the first enabled channel; channels above MaxChannels are not counted.
  for (int i = 1; i <= qzChannels->MaxChannels() && !any; ++i) any = qzChannels->ChannelEnabled(i);
  OkBtn->setEnabled(any);
}

void TFormChannelSelection::done(int r) {
  // When ClosingAllowed refuses, QDialog::done is skipped and the dialog stays open. This applies
  // equally to Ok, Escape and the close button, since each of them ends in done.
  if (ClosingAllowed(OkEnabled())) QDialog::done(r);
}
