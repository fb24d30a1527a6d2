/*
 * Holds the pure helpers the text windows call before painting: row lists from enable predicates,
 * values with one separator, per-column alignment counts, the column choice with its all-columns
 * view, and font fitting. FitFontSize is the core search. FitTableFont runs it for the full width
 * and again beside a vertical bar. The size helpers turn a font size into the pixel heights and
 * widths it is tested against.
 */
#include "ui/text/TextLayout.h"

#include <algorithm>
#include <cmath>

#include "foundation/QZ_Utils.h"

std::vector<TTextRow> BuildTextRows(int channelCount, const std::function<bool(int)>& channelShown,
                                    const std::function<bool(int)>& linCombShown) {
  std::vector<TTextRow> rows;
  // A null channel predicate shows every channel, a null combination predicate adds none; the two
  // combinations always follow the channels.
  if (channelCount < 1 || channelCount > 24) return rows;
  for (int k = 1; k <= channelCount; ++k)
    if (!channelShown || channelShown(k)) rows.push_back({k, false});
  if (linCombShown)
    for (int k = 1; k <= 2; ++k)
      if (linCombShown(k)) rows.push_back({k, true});
  return rows;
}

std::string WindowValueText(std::string_view text, char decimalSeparator) {
  std::string s = TrimText(text);
  for (char& c : s)
    if (c == '.' || c == ',') {
      // Only the first separator is replaced, e.g. "1.5" with ',' gives "1,5".
      c = decimalSeparator;
      break;
    }
  return s;
}

int DecimalsOf(std::string_view text, bool wholeWhenNone) {
  // A comma wins over a dot wherever both stand: "1.234,5" gives 1, "12.345" gives 3.
  size_t p = text.find(',');
  if (p == std::string_view::npos) p = text.find('.');
  if (p == std::string_view::npos) return wholeWhenNone ? static_cast<int>(text.size()) : 0;
  return static_cast<int>(text.size() - p - 1);
}

int TColumnStats::Add(std::string_view text, bool wholeWhenNone) {
  const int d = DecimalsOf(text, wholeWhenNone);
  // FDecimals keeps the longest part before the decimals and FDigits the most decimals: "12.345"
  // (3 before, 3 after) then "1234.5" (5 before, 1 after) grows the length from 6 to 8, sets
  // FGrown and answers 2.
  FDecimals = std::max(FDecimals, static_cast<int>(text.size()) - d);
  if (d > FDigits) FDigits = d;
  const int length = FDigits + FDecimals;
  if (length > FMaxTextLength) {
    FMaxTextLength = length;
    FGrown = true;
  }
  return FDigits - d;
}

bool TColumnStats::TakeGrown() {
  const bool g = FGrown;
  // Clearing on read reports each growth once.
  FGrown = false;
  return g;
}

void TTextColumns::SetOnly(int i) {
  FEnabled.fill(false);
  if (i >= 0 && i < kColumns) FEnabled[static_cast<size_t>(i)] = true;
  // At least one column stays shown: an out-of-range index leaves column 0.
  if (ShownCount() == 0) FEnabled[0] = true;
  FAllView = false;
}

void TTextColumns::SetFromBytes(uint32_t set) {
  // Byte i drives column i, e.g. 0x00010001 shows columns 0 and 2; a zero set falls back to column
  // 0.
  for (int i = 0; i < kColumns; ++i) FEnabled[static_cast<size_t>(i)] = ((set >> (8 * i)) & 0xFF) != 0;
  if (ShownCount() == 0) FEnabled[0] = true;
  FAllView = false;
}

int TTextColumns::ShownCount() const {
  return static_cast<int>(std::count(FEnabled.begin(), FEnabled.end(), true));
}

std::vector<int> TTextColumns::Shown() const {
  std::vector<int> v;
  for (int i = 0; i < kColumns; ++i)
    if (FEnabled[static_cast<size_t>(i)]) v.push_back(i);
  return v;
}

bool TTextColumns::HeaderClicked(int i) {
  if (i < 0 || i >= kColumns) return false;
  // In the all-columns view clicks edit the kept choice while all four stay shown; a column not in
  // it is added back at once.
  std::array<bool, kColumns>& set = FAllView ? FKept : FEnabled;
  auto& flag = set[static_cast<size_t>(i)];
  if (FAllView && !flag) {
    flag = true;
    return true;
  }
  // The last true entry is never cleared, so the set cannot become empty.
  if (std::count(set.begin(), set.end(), true) <= 1) return false;
  flag = false;
  return true;
}

void TTextColumns::ShowAll() {
  if (FAllView) return;
  // Only the entering call saves the choice, so a repeated ShowAll cannot overwrite it with all
  // four.
  FKept = FEnabled;
  FEnabled.fill(true);
  FAllView = true;
}

void TTextColumns::ShowChosen() {
  if (!FAllView) return;
  FEnabled = FKept;
  FAllView = false;
}

int FitFontSize(int start, int available, const std::function<int(int)>& textWidthAt,
                const std::function<int(int)>& reservedAt, int minSize, int maxSize) {
  auto fits = [&](int size) { return textWidthAt(size) < available - reservedAt(size); };
  // The test is strict. E.g. start 12 with 14 the last size to fit grows to 14 and the shrink loop
  // keeps it; when nothing fits, minSize comes back anyway.
  int size = std::clamp(start, minSize, maxSize);
  while (size < maxSize && fits(size + 1)) ++size;
  while (size > minSize && !fits(size)) --size;
  return size;
}

int NumberColumnWidth(int fontSize) {
  // E.g. size 10 gives 16, raised to 18.
  return std::max(18, static_cast<int>(std::lround(1.6 * fontSize)));
}

int RowHeightFor(int fontSize) { return static_cast<int>(std::lround(1.6 * fontSize)); }

int HeaderFontSize(int fontSize) { return std::max(8, static_cast<int>(std::lround(0.7 * fontSize))); }

int TableHeight(int fontSize, int rows) {
  // E.g. font 20 with 5 rows: header font 14 gives a 22-pixel header, plus 1, plus 5 x 32, making
  // 183 pixels.
  return RowHeightFor(HeaderFontSize(fontSize)) + 1 + std::max(0, rows) * RowHeightFor(fontSize);
}

TTableFit FitTableFont(int start, const TTableRoom& room, const std::function<int(int)>& textWidthAt,
                       const std::function<int(int)>& reservedAt, int minSize, int maxSize) {
  TTableFit fit;
  fit.FontSize = FitFontSize(start, room.Width, textWidthAt, reservedAt, minSize, maxSize);
  int width = room.Width;
  int height = room.Height;
  fit.VerticalBar = TableHeight(fit.FontSize, room.Rows) > height;
  if (fit.VerticalBar) {
    width -= room.ScrollBar;
    const int beside = FitFontSize(fit.FontSize, width, textWidthAt, reservedAt, minSize, maxSize);
    // The font drops at least one size below the width-only fit but never below minSize: at 20,
    // room for 18 beside the bar gives 18, room for 20 gives 19.
    fit.FontSize = std::max(minSize, std::min(fit.FontSize - 1, beside));
  }
  auto fits = [&](int w) { return textWidthAt(fit.FontSize) < w - reservedAt(fit.FontSize); };
  // The horizontal test uses the final font against the width left beside any vertical bar.
  fit.HorizontalBar = !fits(width);
  if (fit.HorizontalBar && !fit.VerticalBar) {
    // A horizontal bar alone takes height from the rows, which can then call for a vertical bar
    // too; the font is not refitted for that bar.
    height -= room.ScrollBar;
    fit.VerticalBar = TableHeight(fit.FontSize, room.Rows) > height;
  }
  return fit;
}
