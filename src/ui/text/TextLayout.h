#pragma once
// What the text windows compute before they paint: which rows and columns
// they show, how each value column keeps its numbers aligned on the decimal
// separator, and the font size that makes the widest value fit the window.
//
// Pure logic, no widgets.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One row of a text window: a channel 1..24 or a linear combination 1..2.
struct TTextRow {
  int Number = 0;
  bool LinComb = false;
  bool operator==(const TTextRow&) const = default;
};

// The enabled channels 1..channelCount in order, then the enabled linear
// combinations. A count outside 1..24 gives nothing (the caller keeps its rows).
std::vector<TTextRow> BuildTextRows(int channelCount, const std::function<bool(int)>& channelShown,
                                    const std::function<bool(int)>& linCombShown);

// A value as the window shows it: trimmed, with the window's decimal separator.
std::string WindowValueText(std::string_view text, char decimalSeparator);
// Characters after the first ',' (or, without one, the first '.'); 0 without
// a separator, or the whole length when `wholeWhenNone` (raw counter words).
int DecimalsOf(std::string_view text, bool wholeWhenNone = false);

// The alignment statistics of one value column. Every value is padded on the
// right by as many digit widths as it has fewer decimals than the most seen,
// so that all separators stand under each other.
class TColumnStats {
 public:
  void Reset() { *this = TColumnStats(); }
  // Takes a value; answers the padding in digit widths.
  int Add(std::string_view text, bool wholeWhenNone = false);
  // Widest text so far (before the decimals + most decimals).
  int MaxTextLength() const { return FMaxTextLength; }
  int Digits() const { return FDigits; }
  int Decimals() const { return FDecimals; }
  // Set when MaxTextLength grew since the last call.
  bool TakeGrown();

 private:
  int FMaxTextLength = 0;
  int FDigits = 0;    // most decimals seen
  int FDecimals = 0;  // longest text before the decimals
  bool FGrown = false;
};

// The four value columns of a text window (text modes 0..3) as the user
// chose them, and the view that shows all four while the bottom bar is open.
class TTextColumns {
 public:
  static constexpr int kColumns = 4;

  TTextColumns() { FEnabled.fill(true); }
  bool Enabled(int i) const { return FEnabled.at(static_cast<size_t>(i)); }
  void SetEnabled(int i, bool v) { FEnabled.at(static_cast<size_t>(i)) = v; }
  // Only the column of this text mode.
  void SetOnly(int i);
  // Bits 0..3 of each byte: byte i-1 non-zero -> column i.
  void SetFromBytes(uint32_t set);
  int ShownCount() const;
  std::vector<int> Shown() const;

  // A click on a column's header. In the all-columns view it toggles the
  // column in the kept choice, otherwise it hides the column; false (a beep)
  // when that would leave no column.
  bool HeaderClicked(int i);
  // The all-columns view: keeps the choice and shows all.
  void ShowAll();
  // Back to the kept choice.
  void ShowChosen();
  bool AllView() const { return FAllView; }
  // In the all-columns view: whether a column is in the kept choice.
  bool Chosen(int i) const { return FAllView ? FKept.at(static_cast<size_t>(i)) : Enabled(i); }

 private:
  std::array<bool, kColumns> FEnabled{};
  std::array<bool, kColumns> FKept{};
  bool FAllView = false;
};

// The smallest value font a table takes (pixels): below it digits are no
// longer read at a glance, and the table scrolls instead.
constexpr int kMinTableFontSize = 10;

// The font size at which `textWidthAt(size)` is narrower than `available`
// minus `reservedAt(size)`: grown from `start` while it fits, then shrunk
// while it does not. Never below `minSize` nor above `maxSize`.
int FitFontSize(int start, int available, const std::function<int(int)>& textWidthAt,
                const std::function<int(int)>& reservedAt, int minSize = 6, int maxSize = 96);
// Width of the number column for a font size: round(1.6 x size), at least 18.
int NumberColumnWidth(int fontSize);
// Row height for a font size: round(1.6 x size).
int RowHeightFor(int fontSize);
// Header font size: max(8, round(0.7 x size)).
int HeaderFontSize(int fontSize);
// Height of a table at a font size: the header row, the line below it and the rows.
int TableHeight(int fontSize, int rows);

// The room a table has: its size without scroll bars, and a bar's thickness.
struct TTableRoom {
  int Width = 0;
  int Height = 0;
  int ScrollBar = 0;
  int Rows = 0;
};
struct TTableFit {
  int FontSize = 0;
  bool VerticalBar = false;
  bool HorizontalBar = false;
  bool operator==(const TTableFit&) const = default;
};
// The font is fitted to the width (FitFontSize from `start`). When the rows
// then need more than the height, a vertical scroll bar shows and the font
// is one size smaller, and small enough for the width beside the bar. Never
// below minSize: a table still too wide there scrolls sideways too. The
// choice depends on the room only, never on the bars shown now, so showing
// a bar cannot undo the choice that showed it.
TTableFit FitTableFont(int start, const TTableRoom& room, const std::function<int(int)>& textWidthAt,
                       const std::function<int(int)>& reservedAt, int minSize = kMinTableFontSize,
                       int maxSize = 96);
