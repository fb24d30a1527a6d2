#include "ui/dialogs/ChannelSelection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/channels/QZ_Channels.h"
#include "ui/dialogs/DialogParts.h"

namespace {
constexpr int kCellSize = 40;
}  // namespace

TFormChannelSelection::TFormChannelSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormChannelSelection"));
  setWindowTitle(QStringLiteral("Display Channel Selection"));
  setModal(true);

  ColorPanel = NewColorStrip();
  auto* body = new QVBoxLayout;
  QVBoxLayout* top = StripAndBodyLayout(*this, ColorPanel, body);
  LabelChildCaption = AddChildCaption(*body);
  qzChannels = new TQZ_Channels;
  qzChannels->setObjectName(QStringLiteral("qzChannels"));
  qzChannels->SetMouseClickAction(mcaToggleEnabled);
  qzChannels->SetCellSize(kCellSize);
  qzChannels->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  qzChannels->SetOnChannelEnabled([this](TQZ_Channels*, int i, bool v) { ChannelToggled(i, v); });
  body->addWidget(qzChannels, 0, Qt::AlignLeft | Qt::AlignTop);

  const TAllNoneOkRow buttons = AddAllNoneOk(*this, *top, [this] { AllClick(); }, [this] { NoneClick(); });
  AllBtn = buttons.All;
  NoneBtn = buttons.None;
  OkBtn = buttons.Ok;
  CountEnabled();
}

void TFormChannelSelection::SetTransmittedChannels(int n) {
  qzChannels->SetMaxChannels(n);
  // A new arrangement was fitted to the old size: back to 40-pixel cells.
  qzChannels->SetCellSize(kCellSize);
}

void TFormChannelSelection::InitChannels(const TQZ_ChannelData& data) {
  TQZ_ChannelData d = qzChannels->Data();
  for (int i = 1; i <= QZ_MaxChannels; ++i) {
    d.FChannelEnabled[i - 1] = i <= d.FMaxChannels && data.GetChannelEnabled(i);
    d.FPersistEnabled[i - 1] = false;
  }
  qzChannels->InitChannels(d);
  CountEnabled();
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
  CountEnabled();
}

void TFormChannelSelection::CountEnabled() {
  int n = 0;
  for (int i = 1; i <= qzChannels->MaxChannels(); ++i)
    if (qzChannels->ChannelEnabled(i)) ++n;
  FEnabledChannelsCount = n;
  OkBtn->setEnabled(n > 0);
}

void TFormChannelSelection::done(int r) {
  if (ClosingAllowed(OkEnabled())) QDialog::done(r);
}
