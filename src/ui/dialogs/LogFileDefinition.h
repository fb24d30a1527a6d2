#pragma once
// "Define Log": the modal dialog in which the user puts a log definition
// together: the sources (one panel each, the first is the main source), per
// source the kind of values, the channels, linear combinations and digital-
// input cards, and the file. Made at first use; the main window hands in
// its session slots, the log folder and the next definition index, then
// starts a new definition (InitNew) or loads one (InitDef), and reads the
// definition back after "Ok".
//
// A panel's widgets are named with the session's letter and "_" in front
// ("A_Panel", "A_LogTypes", "A_Channels", "A_LinCo", "A_FDI_1" ...).
//
// The file name edit shows the folder and name shortened to its width. Text
// the user types there replaces the file when "Ok" is pressed (a name
// without a folder goes into the log folder).
//
// Threads: UI thread only.

#include <QDialog>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "logging/App_LogDefinition.h"
#include "ui/dialogs/LogDefinitionLogic.h"
#include "ui/dialogs/SessionChoice.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class TQZ_Channels;
class TQZ_LinCombs;
class TSessionItem;

class TFormLogFileDefinition : public QDialog {
  Q_OBJECT

 public:
  explicit TFormLogFileDefinition(QWidget* parent = nullptr);
  ~TFormLogFileDefinition() override;

  // Removes every panel and lists the existing sessions; the first is chosen.
  void UpdateSessionList(const TSessionSlots& sessions);
  // The log root folder.
  void SetPath(const std::string& folder);
  // The index the multi-sampler gives the next definition (for the file name).
  void SetNextDefIndex(int index);
  // An empty definition: no panels, no file name, unchanged.
  void InitNew();
  // The definition dIndex as the main window holds it; nothing happens when
  // the dialog still holds that definition as last confirmed.
  void InitDef(int dIndex, const TLogDefinition& def);
  // A new definition from the panels, or null without panels.
  std::unique_ptr<TLogDefinition> GetDefinition();
  bool AddHeader() const;
  bool LogEnabled() const;
  bool DefinitionChanged() const;
  // The folder and name the definition gets: the typed text when the user
  // edited the file name, else the log folder + the (automatic) name.
  std::string FileName() const;

  // The buttons' work, as a click does it.
  // Chooses the session in the combo; false when it is not listed.
  bool ChooseSession(int sessionIndex);
  void AddBtnClick();
  void RemoveBtnClick();
  // Closes with Accepted when the file's folder exists or could be made.
  void OkBtnClick();
  bool WarningShown() const;
  const TLogDefinitionLogic& Logic() const { return FLogic; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The widgets of one source panel.
  struct TPanelWidgets {
    int SessionIndex = -1;
    int ChannelCount = 0;  // 0: unknown
    QWidget* Panel = nullptr;
    QButtonGroup* Types = nullptr;
    TQZ_Channels* Channels = nullptr;
    QLabel* LinCombLabel = nullptr;
    TQZ_LinCombs* LinCombs = nullptr;  // only with a linear combination switched on
    std::array<QCheckBox*, TLogDefinitionLogic::kFDICards> FDIs{};
  };

  void BuildWidgets();
  TPanelWidgets BuildPanel(TSessionItem& session, const TLogSourcePanel& source);
  TPanelWidgets* FindPanelWidgets(int sessionIndex);
  void RemoveAllPanels();
  void ComboSourceChange();
  void UpdateButtons();
  void TypeClick(int sessionIndex, int type);
  void SelectChannels(int sessionIndex, bool all);
  // Writes the grids' and boxes' flags into the logic's panels.
  void CollectFlags();
  void UpdateWarning();
  // Shows FPath + FFilename shortened; typed text stays unless `force`.
  void ShowFileName(bool force);
  bool EditedByHand() const;
  std::string TypedFileName() const;
  void BrowseBtnClick();

  TLogDefinitionLogic FLogic;
  TSessionSlots FSessionList;
  std::vector<TPanelWidgets> FPanelList;
  int FLastDefIndex = -1;
  int FSessionIndex = -1;
  QString FShownFileName;  // what ShowFileName put into the edit

  QComboBox* comboSource = nullptr;
  QPushButton* AddBtn = nullptr;
  QPushButton* RemoveBtn = nullptr;
  QScrollArea* ScrollBox = nullptr;
  QVBoxLayout* FPanelLayout = nullptr;
  QLineEdit* editFileName = nullptr;
  QPushButton* BrowseBtn = nullptr;
  QLabel* LabelWarning = nullptr;
  QCheckBox* cbAddHeader = nullptr;
  QCheckBox* cbEnabled = nullptr;
  QPushButton* OkBtn = nullptr;
  QPushButton* CancelBtn = nullptr;
};
