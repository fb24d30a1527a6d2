/*
 * Dialog that asks for one folder under a description and, on Ok, only closes once EnsureFolder
 * accepts that folder. The caller sets the description, start folder and folder, runs the dialog
 * and reads Folder() back. "Browse ..." opens whatever the replaceable BrowseForFolder member
 * holds, which by default is the system dialog. Text read from the edit is trimmed and given a
 * trailing separator through WithTrailingSeparator before use.
 */
#include "ui/dialogs/FolderSelection.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "ui/dialogs/DialogParts.h"
#include "ui/dialogs/SessionChoice.h"

std::string BrowseForFolderWithSystemDialog(QWidget* parent, const std::string& title, const std::string& start) {
  // A cancelled QFileDialog gives an empty QString, so the caller gets an empty string.
  return QFileDialog::getExistingDirectory(parent, QString::fromStdString(title), QString::fromStdString(start))
      .toStdString();
}

TFormFolderSelection::TFormFolderSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormFolderSelection"));
  setWindowTitle(QStringLiteral("Select Folder"));

  auto* layout = new QVBoxLayout(this);
  FDescription = new QLabel(this);
  FDescription->setObjectName(QStringLiteral("Description"));
  FDescription->setAlignment(Qt::AlignCenter);
  FDescription->setWordWrap(true);
  layout->addWidget(FDescription);

  auto* folderRow = new QHBoxLayout;
  FolderName = new QLineEdit(this);
  FolderName->setObjectName(QStringLiteral("FolderName"));
  FolderName->setMinimumWidth(380);
  BrowseBtn = new QPushButton(QStringLiteral("Browse ..."), this);
  BrowseBtn->setObjectName(QStringLiteral("BrowseBtn"));
  BrowseBtn->setAutoDefault(false);
  folderRow->addWidget(FolderName, 1);
  folderRow->addWidget(BrowseBtn);
  layout->addLayout(folderRow);

  const TOkCancelRow buttons = OkCancelRow({.Centred = true, .CancelAutoDefault = false, .Parent = this});
  OkBtn = buttons.Ok;
  CancelBtn = buttons.Cancel;
  layout->addSpacing(6);
  layout->addLayout(buttons.Row);

  connect(BrowseBtn, &QPushButton::clicked, this, &TFormFolderSelection::BrowseBtnClick);
  connect(OkBtn, &QPushButton::clicked, this, &TFormFolderSelection::OkBtnClick);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

void TFormFolderSelection::SetDescription(const std::string& text) {
  FDescription->setText(QString::fromStdString(text));
}

std::string TFormFolderSelection::Description() const { return FDescription->text().toStdString(); }

void TFormFolderSelection::SetStartFolder(const std::string& folder) { FStartFolder = folder; }

void TFormFolderSelection::SetFolder(const std::string& folder) { FolderName->setText(QString::fromStdString(folder)); }

std::string TFormFolderSelection::Folder() const {
  const std::string folder = FolderName->text().trimmed().toStdString();
  // An empty edit stays empty rather than becoming a lone separator. For example, " C:/data "
  // comes back as "C:/data" plus the separator.
  return folder.empty() ? folder : WithTrailingSeparator(folder);
}

void TFormFolderSelection::BrowseBtnClick() {
  // Start where the edit points when that folder exists, else at the start folder.
  const std::string typed = FolderName->text().trimmed().toStdString();
  // The error_code overload of is_directory does not throw; on an error it reports false, so
  // browsing starts at FStartFolder instead.
  std::error_code ec;
  const std::string start = !typed.empty() && std::filesystem::is_directory(typed, ec) ? typed : FStartFolder;
  const std::string chosen = BrowseForFolder(this, Description(), start);
  // Cancelling the browse dialog leaves the edit as it was.
  if (!chosen.empty()) SetFolder(WithTrailingSeparator(chosen));
}

void TFormFolderSelection::OkBtnClick() {
  const std::string folder = Folder();
  // Folder() is checked rather than the raw edit. An empty or refused folder keeps the dialog open
  // with the edit marked, and accept() is not reached.
  if (!EnsureFolder(folder)) {
    RefuseInvalidPath(*FolderName, FolderName->text().trimmed().toStdString());
    return;
  }
  accept();
}
