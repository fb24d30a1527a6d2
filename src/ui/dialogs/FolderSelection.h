#pragma once
// "Select Folder": a folder with a description of what it is for. Made at
// first use; the main window sets the description and folder before each
// use and reads Folder back after "Ok". "Ok" only closes the dialog once the
// folder exists or could be made.
//
// Threads: UI thread only.

#include <QDialog>

#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

// The system's folder-browse dialog: the chosen folder, empty when cancelled.
// Tests put a stand-in in its place.
using TBrowseForFolder =
    std::function<std::string(QWidget* parent, const std::string& title, const std::string& start)>;
// The system's own, through QFileDialog.
std::string BrowseForFolderWithSystemDialog(QWidget* parent, const std::string& title, const std::string& start);

class TFormFolderSelection : public QDialog {
  Q_OBJECT

 public:
  explicit TFormFolderSelection(QWidget* parent = nullptr);

  void SetDescription(const std::string& text);
  std::string Description() const;
  // Where "Browse ..." starts when the edit holds no existing folder.
  void SetStartFolder(const std::string& folder);
  const std::string& StartFolder() const { return FStartFolder; }
  void SetFolder(const std::string& folder);
  // The edit's folder with a trailing separator; empty for an empty edit.
  std::string Folder() const;

  // Stands in for the system's folder-browse dialog.
  TBrowseForFolder BrowseForFolder = BrowseForFolderWithSystemDialog;

 private:
  void BrowseBtnClick();
  void OkBtnClick();

  std::string FStartFolder;
  QLabel* FDescription = nullptr;
  QLineEdit* FolderName = nullptr;
  QPushButton* BrowseBtn = nullptr;
  QPushButton* OkBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
};
