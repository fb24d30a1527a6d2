#pragma once
// "Digital Input Names": the modal dialog in which the user names the 32
// digital inputs of each of a counter session's four boards. One board is
// shown at a time, its inputs in four lists of eight side by side; names
// edited on one board are kept while another is shown, and reach the session
// only with "Ok". The chosen board is kept between uses.
//
// Made once and filled before each use. Threads: UI thread only.

#include <QDialog>

#include <array>
#include <string>

#include "foundation/QZ_CommonTypes.h"

class QButtonGroup;
class QPushButton;
class QTableWidget;
class TColorStrip;
class TQZSessionItem;

class TFormDigitalInputName : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kBoards = 4;
  static constexpr int kInputs = 32;
  static constexpr int kInputsPerGrid = 8;

  explicit TFormDigitalInputName(QWidget* parent = nullptr);

  // Names of the four boards; "Ok" writes them back (each board's
  // InactiveSignals stays). The session must outlive the dialog's use.
  void InitSession(TQZSessionItem& session);
  void SetSessionColor(TColor c);
  // 1..4, kept between uses.
  int SelectedBoard() const { return FSelectedBoard; }
  // As a click on the board's button: the shown names are kept first.
  void SelectBoard(int board);
  // The list of input 1..32 (0-based grid index 0..3) and its row there (0-based).
  static int GridOfInput(int input) { return (input - 1) / kInputsPerGrid; }
  static int RowOfInput(int input) { return (input - 1) % kInputsPerGrid; }
  QTableWidget* InputGrid(int k) const { return FGrids[static_cast<size_t>(k)]; }

  void OkBtnClick();

 private:
  void StoreBoard();
  void ShowBoard();

  TColorStrip* ColorPanel = nullptr;
  QButtonGroup* FBoardButtons = nullptr;
  std::array<QTableWidget*, 4> FGrids{};
  QPushButton* OkBtn = nullptr;
  QPushButton* CancelBtn = nullptr;

  TQZSessionItem* FSession = nullptr;
  std::array<std::array<std::string, kInputs>, kBoards> FSignalNames{};
  int FSelectedBoard = 1;
};
