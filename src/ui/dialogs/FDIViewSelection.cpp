#include "ui/dialogs/FDIViewSelection.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "sessions/VEL_Sessions.h"
#include "ui/dialogs/DialogParts.h"

TFormFDIViewSelection::TFormFDIViewSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormFDIViewSelection"));
  setWindowTitle(QStringLiteral("New Digital Inputs Window"));
  setModal(true);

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
  body->addSpacing(8);
  body->addLayout(buttons);

  connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(comboSource, &QComboBox::currentIndexChanged, this, [this](int index) { SourceChange(index); });
}

void TFormFDIViewSelection::UpdateSessionList(const TSessionSlots& sessions) {
  FSessions.clear();
  {
    const QSignalBlocker block(comboSource);
    comboSource->clear();
    // Digital inputs come with the counters only.
    for (TSessionItem* s : sessions) {
      if (dynamic_cast<TQZSessionItem*>(s) == nullptr) continue;
      FSessions.push_back(s);
      comboSource->addItem(QString::fromStdString(SessionChoiceText(*s)));
    }
    comboSource->setCurrentIndex(FSessions.empty() ? -1 : 0);
  }
  SourceChange(comboSource->currentIndex());
}

TSessionItem* TFormFDIViewSelection::Session() const {
  const int i = comboSource->currentIndex();
  return i >= 0 && i < static_cast<int>(FSessions.size()) ? FSessions[static_cast<size_t>(i)] : nullptr;
}

void TFormFDIViewSelection::SourceChange(int) {
  const TSessionItem* s = Session();
  if (s != nullptr)
    ColorPanel->SetColor(s->Color());
  else
    ColorPanel->ClearColor();
  OkBtn->setEnabled(s != nullptr);
}
