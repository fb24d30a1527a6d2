#pragma once
// "[<letter>] Linear Combinations": the modal dialog in which the user sets up
// the two linear combinations of a counter session: whether each is on, its
// name and its 24 factors, one per channel, in two rows of twelve. Factors
// are shown and typed with the window's decimal separator; a factor that
// cannot be read keeps the dialog open on "Ok" (beep, message, the cell
// focused), so that no value changes unseen. The main window reads Data()
// after "Ok".
//
// Made once and filled before each use. Threads: UI thread only.

#include <QDialog>

#include <array>
#include <optional>
#include <string>

#include "sessions/VEL_Sessions.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class TColorStrip;

class TFormLinearCombs : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kCombs = 2;
  static constexpr int kFactorsPerGrid = 12;

  explicit TFormLinearCombs(QWidget* parent = nullptr);

  void SetSessionChar(char c);
  void SetSessionColor(TColor c);
  // The decimal separator factors are shown and typed with ('.' or ','); the
  // main window gives its window decimal separator. Default '.'.
  void SetDecimalSeparator(char c);
  char DecimalSeparator() const { return FDecimalSeparator; }
  void InitData(const std::array<TLinCombSetup, 2>& data);
  // As last given or taken by "Ok".
  std::array<TLinCombSetup, 2> Data() const { return FData; }

  // The key filter of a factor cell: the character entered for a typed one,
  // or 0 when it is dropped (with a beep by the caller). Digits, '-', backspace,
  // Enter pass; ',' and '.' become the decimal separator.
  static char FilterFactorKey(char typed, char decimalSeparator);
  // A factor as shown, and read back; nothing for a text that is no number.
  static std::string FormatFactor(double value, char decimalSeparator);
  static std::optional<double> ReadFactor(const std::string& text, char decimalSeparator);

  // The factor grid of combination 0..1 for channels 1..12 (half 0) or 13..24 (half 1).
  QTableWidget* FactorGrid(int comb, int half) const { return FGrids[static_cast<size_t>(comb)][static_cast<size_t>(half)]; }
  // "Ok": takes every entry over and closes, or refuses an unreadable factor.
  void OkBtnClick();

 private:
  void BuildPage(int comb);
  QTableWidget* GridFor(int comb, int channel) const;

  TColorStrip* ColorPanel = nullptr;
  QTabWidget* FTabs = nullptr;
  std::array<QCheckBox*, 2> FEnabled{};
  std::array<QLineEdit*, 2> FNames{};
  std::array<std::array<QTableWidget*, 2>, 2> FGrids{};
  QPushButton* OkBtn = nullptr;
  QPushButton* CancelBtn = nullptr;

  std::array<TLinCombSetup, 2> FData{};
  char FDecimalSeparator = '.';
};
