// What the text windows compute before painting: rows, alignment on the
// decimal separator, column choices and the font fit.

#include "ui/text/TextLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(BuildTextRows, ListsEnabledChannelsThenEnabledLinearCombinations) {
  const auto rows = BuildTextRows(
      4, [](int k) { return k != 2; }, [](int k) { return k == 2; });
  const std::vector<TTextRow> expected{{1, false}, {3, false}, {4, false}, {2, true}};
  EXPECT_EQ(rows, expected);
}

TEST(BuildTextRows, ACountOutsideTheChannelRangeGivesNoRows) {
  for (int count : {0, -1, 25}) EXPECT_TRUE(BuildTextRows(count, nullptr, nullptr).empty()) << count;
  EXPECT_EQ(BuildTextRows(24, nullptr, nullptr).size(), 24u);
}

TEST(WindowValueText, TakesTheWindowsSeparatorAndDropsBlanks) {
  EXPECT_EQ(WindowValueText("   3.25", ','), "3,25");
  EXPECT_EQ(WindowValueText("-1,5  ", '.'), "-1.5");
  EXPECT_EQ(WindowValueText("12", ','), "12");
  EXPECT_EQ(WindowValueText("", ','), "");
}

TEST(TColumnStats, PadsFewerDecimalsSoThatSeparatorsLineUp) {
  TColumnStats s;
  // 12.125 first: 1.5 then needs two digit widths after it.
  EXPECT_EQ(s.Add("12.125"), 0);
  EXPECT_EQ(s.Add("1.5"), 2);
  EXPECT_EQ(s.Add("7"), 3);
  EXPECT_EQ(s.MaxTextLength(), 6);  // "12" before, "125" after, plus the separator
  // A value with more decimals widens the column; later ones pad to it.
  EXPECT_TRUE(s.TakeGrown());
  EXPECT_EQ(s.Add("0.12345"), 0);
  EXPECT_TRUE(s.TakeGrown());
  EXPECT_FALSE(s.TakeGrown());
  EXPECT_EQ(s.Add("12.125"), 2);
}

TEST(TColumnStats, RawWordsWithoutSeparatorCountWhole) {
  TColumnStats s;
  EXPECT_EQ(DecimalsOf("1A2B", true), 4);
  EXPECT_EQ(DecimalsOf("1A2B", false), 0);
  EXPECT_EQ(DecimalsOf("1,5.3"), 3) << "the comma comes first";
  EXPECT_EQ(s.Add("00FF 0100 0A0B", true), 0);
}

TEST(TTextColumns, TheLastShownColumnCannotBeHidden) {
  TTextColumns c;
  c.SetOnly(2);
  EXPECT_EQ(c.Shown(), std::vector<int>{2});
  EXPECT_FALSE(c.HeaderClicked(2));
  EXPECT_EQ(c.Shown(), std::vector<int>{2});
  c.SetFromBytes(0x01000100);  // bytes 1 and 3 -> columns 1 and 3 (0-based)
  EXPECT_EQ(c.Shown(), (std::vector<int>{1, 3}));
  EXPECT_TRUE(c.HeaderClicked(1));
  EXPECT_EQ(c.Shown(), std::vector<int>{3});
}

TEST(TTextColumns, TheAllColumnsViewTogglesTheKeptChoiceAndGivesItBack) {
  TTextColumns c;
  c.SetOnly(1);
  c.ShowAll();
  EXPECT_EQ(c.ShownCount(), 4);
  EXPECT_TRUE(c.Chosen(1));
  EXPECT_FALSE(c.Chosen(0));
  EXPECT_TRUE(c.HeaderClicked(0));   // joins the choice
  EXPECT_TRUE(c.HeaderClicked(1));   // leaves it: column 0 is still chosen
  EXPECT_FALSE(c.HeaderClicked(0));  // the last chosen one stays
  EXPECT_EQ(c.ShownCount(), 4);
  c.ShowChosen();
  EXPECT_EQ(c.Shown(), std::vector<int>{0});
}

TEST(FitFontSize, GrowsAndShrinksToTheLargestSizeThatFits) {
  // Ten characters of 0.6 x size each, and a number column of 1.6 x size.
  auto text = [](int size) { return 6 * size; };
  auto reserved = [](int size) { return NumberColumnWidth(size); };
  for (int start : {6, 13, 40, 96}) {
    const int size = FitFontSize(start, 400, text, reserved);
    EXPECT_LT(text(size), 400 - reserved(size)) << start;
    EXPECT_GE(text(size + 1), 400 - reserved(size + 1)) << start;
  }
  EXPECT_EQ(FitFontSize(13, 10, text, reserved), 6) << "never below the smallest size";
}

TEST(FitFontSize, RowsAndHeadersFollowTheFontSize) {
  EXPECT_EQ(NumberColumnWidth(5), 18);
  EXPECT_EQ(NumberColumnWidth(20), 32);
  EXPECT_EQ(RowHeightFor(13), 21);
  EXPECT_EQ(HeaderFontSize(6), 8);
  EXPECT_EQ(HeaderFontSize(20), 14);
}

TEST(FitTableFont, RowsBeyondTheHeightScrollAndTheFontStaysReadable) {
  // Twenty characters of 0.6 x size, and the number column.
  auto text = [](int size) { return 12 * size; };
  auto reserved = [](int size) { return NumberColumnWidth(size) + 2; };
  ASSERT_EQ(FitFontSize(13, 420, text, reserved), 30);
  const struct {
    const char* Name;
    TTableRoom Room;
    TTableFit Expected;
  } cases[] = {
      {"four rows fit under the header", {420, 230, 16, 4}, {30, false, false}},
      {"twenty-four rows scroll, fitted beside the bar", {420, 230, 16, 24}, {29, true, false}},
      {"a thin bar still costs one size", {420, 230, 2, 24}, {29, true, false}},
      {"too narrow: the smallest readable size scrolls sideways", {100, 230, 16, 4}, {kMinTableFontSize, false, true}},
      {"too narrow and too low: both bars", {100, 120, 16, 24}, {kMinTableFontSize, true, true}},
      {"the sideways bar takes the last rows' room", {100, 98, 16, 5}, {kMinTableFontSize, true, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitTableFont(13, c.Room, text, reserved), c.Expected) << c.Name;
    // The start size does not matter: a resize never keeps a stale font.
    EXPECT_EQ(FitTableFont(60, c.Room, text, reserved), c.Expected) << c.Name;
  }
  EXPECT_EQ(TableHeight(30, 4), 34 + 1 + 4 * 48);
}

}  // namespace
