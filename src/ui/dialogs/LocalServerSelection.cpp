/*
 * Dialog for the local TCP server: whether it runs, its port, the address it listens on, and
 * whether report archiving is on with its folder. The caller fills it through
 * UpdateLocalServerParams, SetListenAddress and SetArchive, runs Execute and reads the getters
 * back. The port goes to and from text through LocalServerPortText and LocalServerPortFromText.
 * The listen address is stored as each combo item's data, so the shown label and the value read
 * back can differ. The archive folder edit and its browse button are enabled only while the
 * archive box is checked.
 */
#include "ui/dialogs/LocalServerSelection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/dialogs/DialogInputs.h"
#include "ui/dialogs/DialogParts.h"

TFormLocalServerSelection::TFormLocalServerSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormLocalServerSelection"));
  setWindowTitle(QStringLiteral("Local Server Settings"));

  auto* layout = new QVBoxLayout(this);
  RunTcpBox = new QCheckBox(QStringLiteral("Run Local TCP-Server on"), this);
  RunTcpBox->setObjectName(QStringLiteral("RunTcpBox"));
  layout->addWidget(RunTcpBox);

  auto* grid = new QGridLayout;
  // The left margin indents the settings under the run box.
  grid->setContentsMargins(20, 0, 0, 0);
  grid->addWidget(new QLabel(QStringLiteral("IP:"), this), 0, 0, Qt::AlignLeft | Qt::AlignTop);
  // Every address of the machine but loopback: other machines reach none of 127.x.
  const TLocalAddresses addresses = LocalIPv4Addresses();
  IPLabel = new QLabel(QString::fromStdString(LocalAddressesText(addresses)), this);
  IPLabel->setObjectName(QStringLiteral("IPLabel"));
  IPLabel->setWordWrap(true);
  // The addresses can be selected and copied but not edited.
  IPLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  grid->addWidget(IPLabel, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("use Port:"), this), 1, 0);
  PortEdit = new QLineEdit(this);
  PortEdit->setObjectName(QStringLiteral("PortEdit"));
  PortEdit->setMaximumWidth(90);
  grid->addWidget(PortEdit, 1, 1, Qt::AlignLeft);
  auto* hint = new QLabel(QStringLiteral("System selects next free port number if auto or 0"), this);
  hint->setObjectName(QStringLiteral("PortHint"));
  grid->addWidget(hint, 2, 1);
  grid->addWidget(new QLabel(QStringLiteral("listen on:"), this), 3, 0);
  AddressCombo = new QComboBox(this);
  AddressCombo->setObjectName(QStringLiteral("AddressCombo"));
  // Empty data stands for every address: ListenAddress returns "" for this item.
  AddressCombo->addItem(QStringLiteral("every address of this machine"), QString());
  AddressCombo->addItem(QStringLiteral("127.0.0.1 (this machine only)"), QStringLiteral("127.0.0.1"));
  for (const std::string& a : addresses.Addresses)
    AddressCombo->addItem(QString::fromStdString(a), QString::fromStdString(a));
  grid->addWidget(AddressCombo, 3, 1, Qt::AlignLeft);
  grid->setColumnStretch(1, 1);
  layout->addLayout(grid);

  ArchiveBox = new QCheckBox(QStringLiteral("Keep an archive of the reports in:"), this);
  ArchiveBox->setObjectName(QStringLiteral("ArchiveBox"));
  layout->addWidget(ArchiveBox);
  auto* archive = new QHBoxLayout;
  archive->setContentsMargins(20, 0, 0, 0);
  ArchiveEdit = new QLineEdit(this);
  ArchiveEdit->setObjectName(QStringLiteral("ArchiveEdit"));
  ArchiveEdit->setPlaceholderText(QStringLiteral("the user's data folder"));
  ArchiveEdit->setMinimumWidth(260);
  ArchiveBrowseBtn = new QPushButton(QStringLiteral("Browse ..."), this);
  ArchiveBrowseBtn->setObjectName(QStringLiteral("ArchiveBrowseBtn"));
  ArchiveBrowseBtn->setAutoDefault(false);
  archive->addWidget(ArchiveEdit, 1);
  archive->addWidget(ArchiveBrowseBtn);
  layout->addLayout(archive);
  connect(ArchiveBox, &QCheckBox::toggled, this, [this] { UpdateArchiveState(); });
  connect(ArchiveBrowseBtn, &QPushButton::clicked, this, [this] {
    // Browsing starts at the current archive path. If no BrowseForFolder function is set, or
    // browsing is cancelled, the edit stays as it is.
    const std::string chosen =
        BrowseForFolder ? BrowseForFolder(this, "Archive folder", ArchivePath()) : std::string();
    if (!chosen.empty()) ArchiveEdit->setText(QString::fromStdString(chosen));
  });
  // Sets the edit and button to match the box's first, unchecked state.
  UpdateArchiveState();

  const TOkCancelRow buttons = OkCancelRow({.Centred = true, .CancelAutoDefault = false, .Parent = this});
  OkBtn = buttons.Ok;
  CancelBtn = buttons.Cancel;
  layout->addSpacing(6);
  layout->addLayout(buttons.Row);
  // The dialog is fixed to the layout's size hint, so the user cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

void TFormLocalServerSelection::UpdateLocalServerParams(bool runTcp, uint16_t tcpPort) {
  RunTcpBox->setChecked(runTcp);
  PortEdit->setText(QString::fromStdString(LocalServerPortText(tcpPort)));
}

bool TFormLocalServerSelection::Execute() { return exec() == QDialog::Accepted; }

bool TFormLocalServerSelection::RunLocalTcpServer() const { return RunTcpBox->isChecked(); }

uint16_t TFormLocalServerSelection::LocalTcpServerPortNumber() const {
  return LocalServerPortFromText(PortEdit->text().toStdString());
}

void TFormLocalServerSelection::SetListenAddress(const std::string& address) {
  const QString a = QString::fromStdString(address);
  // An address not offered yet, such as one saved earlier that the machine no longer has, is added
  // as its own item so that it stays selected and is read back unchanged.
  int i = AddressCombo->findData(a);
  if (i < 0) {
    AddressCombo->addItem(a, a);
    i = AddressCombo->count() - 1;
  }
  AddressCombo->setCurrentIndex(i);
}

std::string TFormLocalServerSelection::ListenAddress() const {
  return AddressCombo->currentData().toString().toStdString();
}

void TFormLocalServerSelection::SetArchive(bool on, const std::string& folder) {
  ArchiveBox->setChecked(on);
  ArchiveEdit->setText(QString::fromStdString(folder));
  // setChecked emits toggled only on a change, so this keeps the edit state right in every case.
  UpdateArchiveState();
}

bool TFormLocalServerSelection::ArchiveEnabled() const { return ArchiveBox->isChecked(); }

// Trimmed, so a path of only spaces reads as empty.
std::string TFormLocalServerSelection::ArchivePath() const { return ArchiveEdit->text().trimmed().toStdString(); }

void TFormLocalServerSelection::UpdateArchiveState() {
  ArchiveEdit->setEnabled(ArchiveBox->isChecked());
  ArchiveBrowseBtn->setEnabled(ArchiveBox->isChecked());
}
