#pragma once
// "Debug Files": the root folder of the debug files, the application's own
// debug file and, per session, its debug file, hex reports and low-level
// trace. Made at first use; the main window hands in its sessions before
// each use and reads the choices after "Ok". Root folder and application
// debug file go to the settings on "Ok" only; "Cancel" leaves both as they were.
//
// Threads: UI thread only.

#include <QDialog>

#include <string>
#include <vector>

#include "ui/dialogs/FolderSelection.h"
#include "ui/dialogs/SessionChoice.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class TColorStrip;
class TVELSettings;

class TFormDebugSelection : public QDialog {
  Q_OBJECT

 public:
  // Reads DebugRootFolder and AppDebugLog from the settings now; Ok writes them back.
  explicit TFormDebugSelection(TVELSettings& settings, QWidget* parent = nullptr);

  // One group " [A: name] " per session, its boxes set from the session's
  // debug, report and low-level flags; the dialog's height follows.
  void UpdateSessionList(const TSessionSlots& sessions);
  // Stored and created when missing; the edit shows it shortened to its width.
  void SetDebugRoot(const std::string& folder);
  const std::string& DebugRoot() const { return FDebugRoot; }
  bool AppDebug() const;
  // The boxes of session sIndex's group; false when it has none.
  bool SourceDebug(int sIndex) const;
  bool SourceReport(int sIndex) const;
  bool SourceLowLevel(int sIndex) const;

  // Stands in for the system's folder-browse dialog.
  TBrowseForFolder BrowseForFolder = BrowseForFolderWithSystemDialog;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  struct TSessionGroup {
    QGroupBox* Group = nullptr;
    TColorStrip* Strip = nullptr;
    QCheckBox* Debug = nullptr;
    QCheckBox* Report = nullptr;
    QCheckBox* LowLevel = nullptr;
  };

  void BrowseBtnClick();
  void OkBtnClick();
  void ShowDebugRoot();
  // The edit's folder, or the stored one while the edit shows its shortened form.
  std::string EnteredFolder() const;
  const TSessionGroup* GroupOf(int sIndex) const;
  void FitHeight();

  TVELSettings& FSettings;
  std::string FDebugRoot;
  QString FShownRoot;  // what ShowDebugRoot put into the edit
  bool FAppDebug = false;
  std::vector<TSessionGroup> FGroups;  // index = session index
  QLineEdit* DebugRootEdit = nullptr;
  QPushButton* BrowseBtn = nullptr;
  QCheckBox* AppDebugBox = nullptr;
  QVBoxLayout* FSessionLayout = nullptr;
  QPushButton* OkBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
};
