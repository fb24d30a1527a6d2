#pragma once
// "Local Server Settings": whether a counter session runs its local TCP data
// server and on which port (0 or "auto": the system picks a free one), the
// address it listens on (every address, this machine only, or one of the
// machine's addresses) and whether it keeps an archive of the reports, where.
// The machine's own addresses are shown so that the user can tell them to the
// other machines; they are read once, when the dialog is made.
//
// Threads: UI thread only.

#include <QDialog>

#include <cstdint>
#include <string>

#include "ui/dialogs/FolderSelection.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TFormLocalServerSelection : public QDialog {
  Q_OBJECT

 public:
  explicit TFormLocalServerSelection(QWidget* parent = nullptr);

  // The check box and the port, shown as "auto" for 0.
  void UpdateLocalServerParams(bool runTcp, uint16_t tcpPort);
  // Modal; false when cancelled.
  bool Execute();
  bool RunLocalTcpServer() const;
  // The edit's port; 0 for anything that is not a port number.
  uint16_t LocalTcpServerPortNumber() const;
  // Empty: every address of the machine. One not listed is added to the list.
  void SetListenAddress(const std::string& address);
  std::string ListenAddress() const;
  // Empty folder: the user's data folder.
  void SetArchive(bool on, const std::string& folder);
  bool ArchiveEnabled() const;
  std::string ArchivePath() const;

  TBrowseForFolder BrowseForFolder = BrowseForFolderWithSystemDialog;

 private:
  void UpdateArchiveState();

  QCheckBox* RunTcpBox = nullptr;
  QLabel* IPLabel = nullptr;
  QLineEdit* PortEdit = nullptr;
  QComboBox* AddressCombo = nullptr;
  QCheckBox* ArchiveBox = nullptr;
  QLineEdit* ArchiveEdit = nullptr;
  QPushButton* ArchiveBrowseBtn = nullptr;
  QPushButton* OkBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
};
