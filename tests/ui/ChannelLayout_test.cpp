// The channel grid's arrangement, cell sizes, cell-to-channel mapping and
// click rules, without widgets.

#include "ui/channels/ChannelLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/App_Settings.h"

namespace {

// --- arrangement -----------------------------------------------------------------

struct ArrangeCase {
  TQZ_ChannelOrientation Orientation;
  int Visible;
  int ClientW, ClientH;
  TChannelArrangement Expected;
};

class ChannelArrangement : public ::testing::TestWithParam<ArrangeCase> {};

TEST_P(ChannelArrangement, FollowsTheOrientationAndTheVisibleCount) {
  const ArrangeCase& c = GetParam();
  EXPECT_EQ(ArrangeChannelCells(c.Orientation, c.Visible, c.ClientW, c.ClientH), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ChannelArrangement,
    ::testing::Values(
        // Automatic: one row up to four, two rows of four up to eight, then
        // four rows numbered down the columns; the client size plays no part.
        ArrangeCase{coAuto, 0, 90, 60, {1, 1, true}}, ArrangeCase{coAuto, 3, 90, 60, {3, 1, true}},
        ArrangeCase{coAuto, 4, 10, 10, {4, 1, true}}, ArrangeCase{coAuto, 5, 90, 60, {4, 2, true}},
        ArrangeCase{coAuto, 6, 90, 60, {4, 2, true}}, ArrangeCase{coAuto, 8, 90, 60, {4, 2, true}},
        ArrangeCase{coAuto, 9, 90, 60, {3, 4, false}}, ArrangeCase{coAuto, 10, 90, 60, {3, 4, false}},
        ArrangeCase{coAuto, 24, 90, 60, {6, 4, false}},
        // Horizontal: one row while 24 cells of at least 14 plus their lines fit ...
        ArrangeCase{coHorizontal, 24, 24 * 15, 14, {24, 1, true}},
        // ... one pixel less, or too low a row, folds into two rows.
        ArrangeCase{coHorizontal, 24, 24 * 15 - 1, 14, {12, 2, true}},
        ArrangeCase{coHorizontal, 3, 300, 13, {2, 2, true}},
        // A single cell has no line beside it.
        ArrangeCase{coHorizontal, 1, 14, 14, {1, 1, true}},
        // Vertical: the same by columns.
        ArrangeCase{coVertical, 5, 14, 5 * 15, {1, 5, false}},
        ArrangeCase{coVertical, 5, 14, 5 * 15 - 1, {2, 3, false}},
        ArrangeCase{coVertical, 2, 13, 200, {2, 1, false}}));

struct FitCase {
  TQZ_ChannelOrientation Orientation;
  int Cols, Rows, ClientW, ClientH;
  int Expected;
};

class ChannelFittingSizes : public ::testing::TestWithParam<FitCase> {};

TEST_P(ChannelFittingSizes, AreTheLargestSquaresThatFitButNeverBelowFourteen) {
  const FitCase& c = GetParam();
  EXPECT_EQ(ChannelFittingSize(c.Orientation, c.Cols, c.Rows, c.ClientW, c.ClientH), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ChannelFittingSizes,
    ::testing::Values(
        FitCase{coAuto, 6, 4, 90, 60, 14},         // the creation size
        FitCase{coAuto, 6, 4, 200, 100, 24},       // the height limits: 100/4 - 1
        FitCase{coAuto, 6, 4, 300, 300, 49},       // the width limits: 300/6 - 1
        FitCase{coAuto, 1, 1, 50, 30, 30},         // no lines around a single cell
        FitCase{coAuto, 6, 4, 20, 20, 14},         // never below 14
        FitCase{coHorizontal, 24, 1, 400, 40, 15}, // 400/24 - 1, the row takes no line
        FitCase{coHorizontal, 12, 2, 480, 100, 19},// the width is shared by both rows
        FitCase{coVertical, 1, 24, 40, 400, 15},
        FitCase{coVertical, 2, 12, 100, 480, 19}));

// --- cells and channels ------------------------------------------------------------

struct CellCase {
  TChannelArrangement Arrangement;
  uint32_t Mask;
  int MaxChannels;
  int Col, Row;
  int Expected;
};

class ChannelOfACell : public ::testing::TestWithParam<CellCase> {};

TEST_P(ChannelOfACell, CountsVisibleChannelsInTheGridsNumbering) {
  const CellCase& c = GetParam();
  EXPECT_EQ(ChannelOfCell(c.Arrangement, c.Col, c.Row, c.Mask, c.MaxChannels), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ChannelOfACell,
    ::testing::Values(
        // Channels 1 and 3 visible: the second cell shows channel 3.
        CellCase{{2, 1, true}, 0b101, 3, 0, 0, 1}, CellCase{{2, 1, true}, 0b101, 3, 1, 0, 3},
        // Numbered row by row, or down the columns.
        CellCase{{4, 2, true}, 0xFFFFFF, 6, 0, 1, 5},
        CellCase{{3, 4, false}, 0xFFFFFF, 10, 1, 0, 5},
        CellCase{{3, 4, false}, 0xFFFFFF, 10, 0, 3, 4},
        // Invisible channels before the k-th visible one are passed over.
        CellCase{{3, 4, false}, 0xFFFFFF & ~0b110u, 24, 0, 1, 4},
        // Beyond the visible channels: k plus every invisible channel.
        CellCase{{4, 2, true}, 0xFFFFFF, 6, 2, 1, 7},
        CellCase{{2, 1, true}, 0b100, 3, 1, 0, 4}));

TEST(ChannelFontSizes, StaySmallInSmallCellsAndReadableInLargerOnes) {
  EXPECT_EQ(ChannelFontSize(14), 7);
  EXPECT_EQ(ChannelFontSize(16), 8);
  EXPECT_EQ(ChannelFontSize(30), 12);
  EXPECT_EQ(LinCombFontSize(15, 12), 7);
  EXPECT_EQ(LinCombFontSize(16, 7), 8) << "back from small cells";
  EXPECT_EQ(LinCombFontSize(40, 10), 10) << "a larger font is kept";
}

// --- the layout: record, rules and geometry --------------------------------------

// What the layout reported, in order.
struct Recorder : TChannelLayoutEvents {
  std::vector<std::string> Log;
  void ChannelEnabledChanged(int c, bool e) override { Log.push_back("enabled " + Str(c, e)); }
  void PersistEnabledChanged(int c, bool e) override { Log.push_back("persist " + Str(c, e)); }
  void ChannelSelected(int c) override { Log.push_back("selected " + std::to_string(c)); }
  void SwitchOffRefused() override { Log.push_back("beep"); }
  static std::string Str(int c, bool e) { return std::to_string(c) + (e ? " on" : " off"); }
};

class ChannelLayoutRules : public ::testing::Test {
 protected:
  ChannelLayoutRules() { L.SetEvents(&Events); }
  TChannelLayout L;
  Recorder Events;
};

TEST_F(ChannelLayoutRules, StartAsACounterOfTwentyFourChannelsAllOn) {
  EXPECT_EQ(L.MaxChannels(), 24);
  EXPECT_EQ(L.VisibleCount(), 24);
  EXPECT_EQ(L.Arrangement(), (TChannelArrangement{6, 4, false}));
  EXPECT_EQ(L.CellSize(), 14);
  EXPECT_EQ(L.GridWidth(), 6 * 15);
  EXPECT_EQ(L.GridHeight(), 4 * 15);
  EXPECT_EQ(L.Data().GetChannelName(24), "Channel_24");
  EXPECT_TRUE(L.ChannelEnabled(1) && L.ChannelEnabled(24));
  EXPECT_EQ(L.SelectedChannel(), 0);
  EXPECT_FALSE(L.DrawBorder());
}

TEST_F(ChannelLayoutRules, ReportOnlyRealChangesOfTheEnabledAndPersistFlags) {
  EXPECT_FALSE(L.SetChannelEnabled(3, true)) << "already on";
  EXPECT_TRUE(L.SetChannelEnabled(3, false));
  EXPECT_FALSE(L.SetPersistEnabled(3, true)) << "a switched-off channel cannot be marked";
  EXPECT_TRUE(L.SetPersistEnabled(4, true));
  EXPECT_FALSE(L.SetPersistEnabled(4, true));
  EXPECT_FALSE(L.SetChannelEnabled(25, false));
  EXPECT_EQ(Events.Log, (std::vector<std::string>{"enabled 3 off", "persist 4 on"}));
}

TEST_F(ChannelLayoutRules, ForceOneEnabledKeepsTheLastEnabledVisibleChannelOn) {
  L.SetMaxChannels(3);
  L.SetForceOneEnabled(true);
  L.SetVisibleMask(0b101);  // channel 2 has no cell: its flag does not count
  ASSERT_TRUE(L.SetChannelEnabled(1, false));
  EXPECT_FALSE(L.SetChannelEnabled(3, false));
  EXPECT_TRUE(L.ChannelEnabled(3));
  EXPECT_TRUE(L.ChannelEnabled(2));
  EXPECT_EQ(Events.Log, (std::vector<std::string>{"enabled 1 off", "beep"}));

  // Switching on is never refused, and two on may become one.
  EXPECT_TRUE(L.SetChannelEnabled(1, true));
  EXPECT_TRUE(L.SetChannelEnabled(3, false));
}

TEST_F(ChannelLayoutRules, SelectingIsAlwaysReportedAndMinusOneAsksForTheFrame) {
  L.SetSelectedChannel(5);
  L.SetSelectedChannel(5);
  EXPECT_FALSE(L.DrawBorder());
  L.SetSelectedChannel(-1);
  EXPECT_TRUE(L.DrawBorder());
  EXPECT_EQ(Events.Log, (std::vector<std::string>{"selected 5", "selected 5", "selected -1"}));
}

TEST_F(ChannelLayoutRules, ClicksActByTheClickAction) {
  L.SetMaxChannels(6);
  L.Arrange(400, 400);  // two rows of four, row by row
  const int col = 1, row = 1;  // channel 6
  ASSERT_EQ(L.GetIndex(col, row), 6);

  L.SetMouseClickAction(mcaToggleEnabled);
  L.Click(col, row);
  EXPECT_FALSE(L.ChannelEnabled(6));
  L.Click(col, row);
  EXPECT_TRUE(L.ChannelEnabled(6));

  L.SetMouseClickAction(mcaTogglePersist);
  L.Click(col, row);
  EXPECT_TRUE(L.PersistEnabled(6));

  L.SetMouseClickAction(mcaNone);
  L.Click(col, row);
  EXPECT_TRUE(L.PersistEnabled(6));

  EXPECT_EQ(Events.Log,
            (std::vector<std::string>{"enabled 6 off", "enabled 6 on", "persist 6 on"}));
}

TEST_F(ChannelLayoutRules, CellsWithoutAChannelIgnoreClicks) {
  L.SetMaxChannels(6);
  L.Arrange(400, 400);
  L.Click(3, 1);   // the eighth cell of six channels
  L.Click(9, 0);   // outside the grid
  EXPECT_TRUE(Events.Log.empty());
  EXPECT_FALSE(L.ShownChannel(L.GetIndex(3, 1)));
}

struct SelectCase {
  const char* Name;
  bool ForceOne;
  bool SecondOn;  // channel 1 is on and selected; channel 2 as given
  int Clicked;
  int ExpectedSelected;
  bool ExpectedClickedOn;
  std::vector<std::string> ExpectedLog;
};

class ChannelSelectingClicks : public ::testing::TestWithParam<SelectCase> {};

TEST_P(ChannelSelectingClicks, EnableGreyCellsAndMoveOrDropTheSelection) {
  const SelectCase& c = GetParam();
  TChannelLayout l;
  l.SetMaxChannels(2);
  l.Arrange(100, 100);  // one row: channel 1, channel 2
  l.SetForceOneEnabled(c.ForceOne);
  l.SetMouseClickAction(mcaSelectedToggleEnabled);
  l.SetChannelEnabled(2, c.SecondOn);
  l.SetSelectedChannel(1);
  Recorder events;
  l.SetEvents(&events);

  l.Click(c.Clicked - 1, 0);

  EXPECT_EQ(l.SelectedChannel(), c.ExpectedSelected);
  EXPECT_EQ(l.ChannelEnabled(c.Clicked), c.ExpectedClickedOn);
  EXPECT_EQ(events.Log, c.ExpectedLog);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ChannelSelectingClicks,
    ::testing::Values(
        // A grey cell is only switched on, not selected.
        SelectCase{"GreyCell", false, false, 2, 1, true, {"enabled 2 on"}},
        // Another enabled channel becomes the selected one.
        SelectCase{"OtherEnabled", false, true, 2, 2, true, {"selected 2"}},
        // The selected channel is switched off and nothing stays selected ...
        SelectCase{"SelectedOff", false, true, 1, 0, false, {"enabled 1 off", "selected 0"}},
        // ... unless it is the last one on.
        SelectCase{"LastOneStays", true, false, 1, 1, true, {"beep"}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ChannelLayoutRules, MaxChannelsAreClampedAndZeroOrTheSameChangeNothing) {
  EXPECT_FALSE(L.SetMaxChannels(24));
  EXPECT_FALSE(L.SetMaxChannels(0));
  EXPECT_FALSE(L.SetMaxChannels(30)) << "30 is 24, the current count";
  EXPECT_TRUE(L.SetMaxChannels(10));
  EXPECT_EQ(L.VisibleCount(), 10);
  L.SetVisibleMask(0xFFFFF0);
  EXPECT_EQ(L.VisibleCount(), 6);
  EXPECT_FALSE(L.SetChannelEnabled(11, false)) << "beyond the count";
}

TEST_F(ChannelLayoutRules, ArrangingReportsOnlyANewRowOrColumnCount) {
  EXPECT_FALSE(L.Arrange(90, 60)) << "six by four again";
  L.SetMaxChannels(23);
  EXPECT_FALSE(L.Arrange(90, 60)) << "23 channels still take six columns";
  L.SetMaxChannels(3);
  EXPECT_TRUE(L.Arrange(90, 60));
  EXPECT_EQ(L.Arrangement(), (TChannelArrangement{3, 1, true}));
}

TEST_F(ChannelLayoutRules, CellSizesBelowFourteenAreFourteen) {
  L.SetCellSize(10);
  EXPECT_EQ(L.CellSize(), 14);
  L.SetCellSize(20);
  EXPECT_EQ(L.ColWidth(5), 20);
  EXPECT_EQ(L.RowHeight(3), 20);
  EXPECT_EQ(L.GridWidth(), 6 * 21);
}

TEST_F(ChannelLayoutRules, CellsSitBetweenTheirLinesAndOwnTheLineAfterThem) {
  L.SetCellSize(20);
  EXPECT_EQ(L.CellRect(0, 0), (TChannelCellRect{0, 0, 20, 20}));
  EXPECT_EQ(L.CellRect(2, 3), (TChannelCellRect{42, 63, 20, 20}));
  int col = -1, row = -1;
  ASSERT_TRUE(L.CellAt(62, 20, col, row));  // the lines after cell (2, 0)
  EXPECT_EQ(col, 2);
  EXPECT_EQ(row, 0);
  ASSERT_TRUE(L.CellAt(63, 21, col, row));
  EXPECT_EQ(col, 3);
  EXPECT_EQ(row, 1);
  EXPECT_FALSE(L.CellAt(6 * 21, 0, col, row));
  EXPECT_FALSE(L.CellAt(-1, 5, col, row));
  EXPECT_EQ(col, -1);
}

TEST(ChannelLayoutOfLinCombs, StartsAsOneHorizontalRowOfTwo) {
  const TChannelLayout l(ckLinComb);
  EXPECT_EQ(l.MaxChannels(), 2);
  EXPECT_EQ(l.VisibleMask(), 3u);
  EXPECT_EQ(l.Orientation(), coHorizontal);
  EXPECT_EQ(l.Arrangement(), (TChannelArrangement{2, 1, true}));
  EXPECT_EQ(l.GridWidth(), 2 * 15);
  EXPECT_EQ(l.GridHeight(), 14);
  EXPECT_EQ(l.Data().GetChannelName(2), "LC_2");
}

TEST(ChannelLayoutOfLinCombs, ALineOfCellsWithoutAVisibleEntryTakesNoRoom) {
  // Only L2 left, before the cells are arranged again: the second cell shows nothing.
  TChannelLayout l(ckLinComb);
  l.SetVisibleMask(0b10);
  EXPECT_EQ(l.GetIndex(0, 0), 2);
  EXPECT_EQ(l.ColWidth(0), 14);
  EXPECT_EQ(l.ColWidth(1), 0);
  EXPECT_EQ(l.GridWidth(), 15);
  l.SetVisibleMask(0);
  EXPECT_EQ(l.GridWidth(), 0);

  TChannelLayout counter;
  counter.SetVisibleMask(0);
  EXPECT_EQ(counter.ColWidth(0), 14) << "a counter grid keeps its cells";
}

TEST(ChannelLayoutSettings, KeepsNamesColoursAndFlagsUnderTheOwnersKeys) {
  TAppSettings settings;
  TChannelLayout a;
  a.SetChannelColor(2, 0x123456);
  a.SetChannelEnabled(1, false);
  a.SetPersistEnabled(3, true);
  a.SaveSettingsSession(settings, "S1_");
  a.SaveSettingsView(settings, "View_");
  EXPECT_EQ(settings.GetValue("View_", ""), "011111111111111111111111");
  EXPECT_EQ(settings.GetValue("View_Persist", ""), "001000000000000000000000");

  TChannelLayout b;
  b.ReadSettingsSession(settings, "S1_");
  b.ReadSettingsView(settings, "View_");
  EXPECT_EQ(b.Data().GetChannelColor(2), 0x123456u);
  EXPECT_FALSE(b.ChannelEnabled(1));
  EXPECT_TRUE(b.PersistEnabled(3));

  TChannelLayout lc(ckLinComb);
  TAppSettings empty;
  lc.ReadSettingsSession(empty, "LC_");
  EXPECT_EQ(lc.Data().GetChannelColor(1), DefaultChannelColor(ckLinComb, 1))
      << "missing keys take the linear-combination defaults";
}

TEST(ChannelLayoutData, TakesColoursFromTheSessionAndFlagsFromTheView) {
  TQZ_ChannelData session;
  session.InitDefaults(ckCounter);
  session.FMaxChannels = 8;
  session.SetChannelColor(1, 0x010203);
  session.SetChannelEnabled(2, false);
  TQZ_ChannelData view;
  view.InitDefaults(ckCounter);
  view.SetChannelEnabled(1, false);
  view.SetPersistEnabled(4, true);

  TChannelLayout l;
  EXPECT_TRUE(l.SetData(session, view)) << "the channel count changed";
  EXPECT_EQ(l.MaxChannels(), 8);
  EXPECT_EQ(l.VisibleCount(), 8);
  EXPECT_EQ(l.Data().GetChannelColor(1), 0x010203u);
  EXPECT_FALSE(l.ChannelEnabled(1));
  EXPECT_TRUE(l.ChannelEnabled(2));
  EXPECT_TRUE(l.PersistEnabled(4));
  EXPECT_FALSE(l.SetData(session, view));

  session.FSelected = -1;
  l.SetData(session);
  EXPECT_TRUE(l.DrawBorder());
}

}  // namespace
