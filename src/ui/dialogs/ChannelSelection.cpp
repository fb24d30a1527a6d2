#include "ui/dialogs/ChannelSelection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/QZ_Utils.h"
#include "ui/channels/QZ_Channels.h"
#include "ui/dialogs/DialogParts.h"

namespace {
constexpr int kCellSize = 40;
}  // namespace

TFormChannelSelection::TFormChannelSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormChannelSelection"));
  setWindowTitle(QStringLiteral("Display Channel Selection"));
  setModal(true);

  auto* top = new QVBoxLayout(this);
  top->setContentsMargins(0, 0, 0, 8);
  ColorPanel = new TColorStrip;
  ColorPanel->setObjectName(QStringLiteral("ColorPanel"));
  top->addWidget(ColorPanel);

  auto* body = new QVBoxLayout;
  body->setContentsMargins(8, 0, 8, 0);
  top->addLayout(body);
  LabelChildCaption = new QLabel;
  LabelChildCaption->setObjectName(QStringLiteral("LabelChildCaption"));
  body->addWidget(LabelChildCaption);
  qzChannels = new TQZ_Channels;
  qzChannels->setObjectName(QStringLiteral("qzChannels"));
  qzChannels->SetMouseClickAction(mcaToggleEnabled);
  qzChannels->SetCellSize(kCellSize);
  qzChannels->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  qzChannels->SetOnChannelEnabled([this](TQZ_Channels*, int i, bool v) { ChannelToggled(i, v); });
  body->addWidget(qzChannels, 0, Qt::AlignLeft | Qt::AlignTop);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(8, 0, 8, 0);
  AllBtn = new QPushButton(QStringLiteral("All"));
  AllBtn->setObjectName(QStringLiteral("AllBtn"));
  NoneBtn = new QPushButton(QStringLiteral("None"));
  NoneBtn->setObjectName(QStringLiteral("NoneBtn"));
  OkBtn = new QPushButton(QStringLiteral("Ok"));
  OkBtn->setObjectName(QStringLiteral("OkBtn"));
  OkBtn->setDefault(true);
  buttons->addWidget(AllBtn);
  buttons->addWidget(NoneBtn);
  buttons->addStretch(1);
  buttons->addWidget(OkBtn);
  top->addLayout(buttons);
  top->setSizeConstraint(QLayout::SetFixedSize);

  connect(AllBtn, &QPushButton::clicked, this, [this] { AllClick(); });
  connect(NoneBtn, &QPushButton::clicked, this, [this] { NoneClick(); });
  connect(OkBtn, &QPushButton::clicked, this, [this] { accept(); });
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
  if (!OkEnabled()) {
    ::Beep();
    return;
  }
  QDialog::done(r);
}
