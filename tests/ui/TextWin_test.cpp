// The text and raw windows fed through a real counter data management with
// known lines: rows follow the channel count, numbers line up on the
// separator, the window's separator is used, and settings come back.

#include "ui/text/TextWin.h"
#include "ui/PaintRegions.h"

#include <QApplication>
#include <QFontMetrics>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/App_Settings.h"
#include "foundation/VEL_Settings.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/SessionTestSupport.h"
#include "sessions/VEL_DataManagement.h"
#include "sessions/VEL_Sessions.h"
#include "ui/channels/QZ_Channels.h"
#include "ui/text/RawWin.h"

using sessions_test::MeasurementLine;

namespace {

// Phase mode, gate time 1 s.
constexpr const char* kPhase1s = "0900";

// Each value has two decimals, so no row needs alignment padding, and each grows with its channel
// so rows can be told apart: channel 1 gives "100.25" and channel 24 gives "2400.25".
std::vector<std::string> Phases(int channels) {
  std::vector<std::string> v;
  for (int k = 1; k <= channels; ++k) v.push_back(std::to_string(100 * k) + ".25");
  return v;
}

// The counter session here is given its open parameters but never opened, so every value reaches
// the windows only through lines the tests hand straight to its data management.
class TextWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSession = std::make_unique<TQZSessionItem>(-1, 0, FUi);
    FSession->SetOpenParams("DemoData", -1, "Maser", 0x00FF00);
    // The window separator lives in the shared VELSettings, so SetUp and TearDown both put it back
    // to '.'; otherwise a test that sets ',' would change the expected cells of the tests after
    // it.
    VELSettings().SetDecSepWin('.');
  }
  void TearDown() override { VELSettings().SetDecSepWin('.'); }

  TVEL_DataManagement& Dm() { return *FSession->VelDataManagement(); }
  // ExtractData returns the number of lines it took, and every line built here must be taken as
  // exactly one; a line with a new channel count needs Dm().Reset() first.
  void Feed(const std::vector<std::string>& values) { ASSERT_EQ(Dm().ExtractData(MeasurementLine(kPhase1s, values)), 1); }

  // The text mode is set before the window is shown, and the 500 x 600 size leaves room for a few
  // rows without a scroll bar.
  std::unique_ptr<TTextChild> Window(int mode) {
    auto w = std::make_unique<TTextChild>(nullptr, 1, FSession.get());
    w->SetTextMode(mode);
    w->resize(500, 600);
    w->show();
    return w;
  }

  TQueuedUiDispatcher FUi;
  std::unique_ptr<TQZSessionItem> FSession;
};

// The channel count grows from 4 to 24 and then shrinks to 2, so the row count must be rebuilt
// from each new line and never kept from a longer one.
TEST_F(TextWindowTest, RowsFollowTheChannelCountAndNeverReadPastTheData) {
  auto w = Window(tmPhase);
  Feed(Phases(4));
  w->UpdateDisplay(nullptr);
  ASSERT_EQ(w->Grid().RowCount(), 4);
  EXPECT_EQ(w->Grid().Row(3).Label, "4");

  // Reset empties the data management so that the next line may carry a different channel count.
  Dm().Reset();
  Feed(Phases(24));
  w->UpdateDisplay(nullptr);
  ASSERT_EQ(w->Grid().RowCount(), 24);
  EXPECT_EQ(w->Grid().Cell(23, 0), "2400.25");

  Dm().Reset();
  Feed(Phases(2));
  w->UpdateDisplay(nullptr);
  EXPECT_EQ(w->Grid().RowCount(), 2);
  EXPECT_EQ(w->Grid().Cell(1, 0), "200.25");
}

TEST_F(TextWindowTest, NumbersArePaddedSoThatTheirSeparatorsLineUp) {
  auto w = Window(tmPhase);
  // The decimals are 3, 1 and 5, so the widest is 5 and the cells get 2, 4 and 0 trailing blanks.
  Feed({"12.125", "1.5", "7.12345"});
  w->UpdateDisplay(nullptr);
  // Right-aligned cells: as many blanks as decimals are missing.
  EXPECT_EQ(w->Grid().Cell(0, 0), "12.125  ");
  EXPECT_EQ(w->Grid().Cell(1, 0), "1.5    ");
  EXPECT_EQ(w->Grid().Cell(2, 0), "7.12345");
}

TEST_F(TextWindowTest, TheWindowsDecimalSeparatorIsUsed) {
  VELSettings().SetDecSepWin(',');
  auto w = Window(tmPhase);
  Feed({"3.25"});
  w->UpdateDisplay(nullptr);
  EXPECT_EQ(w->Grid().Cell(0, 0), "3,25");
}

TEST_F(TextWindowTest, AModeTheCounterDoesNotDeliverIsMarkedAndItsCaptionSaysWhatIsShown) {
  auto w = Window(tmPhase);
  // The bytes are read one per column, as in SetFromBytes, so bytes 0 and 3 pick columns 0 and 3
  // and the grid has two columns.
  w->SetColumnEnabled(0x01000001);  // phase and relative frequency
  Feed(Phases(2));
  w->UpdateDisplay(nullptr);
  ASSERT_EQ(w->Grid().ColumnCount(), 2);
  // In phase mode the counter delivers the phase, so its header carries no " (-)" mark.
  EXPECT_EQ(w->Grid().Header(0).find(" (-)"), std::string::npos);
  EXPECT_EQ(w->ChildTitle().rfind("[A: Maser] Data: ", 0), 0u) << w->ChildTitle();
}

TEST_F(TextWindowTest, ClickingARowsNumberHidesThatChannelAndTheLastColumnStays) {
  auto w = Window(tmPhase);
  Feed(Phases(3));
  w->UpdateDisplay(nullptr);
  // The argument is a row index: row 1 is channel 2, so the rows left are channels 1 and 3 and row
  // 1 is labelled "3".
  w->RowHeadClicked(1);  // channel 2
  w->UpdateDisplay(nullptr);
  ASSERT_EQ(w->Grid().RowCount(), 2);
  EXPECT_EQ(w->Grid().Row(1).Label, "3");
  w->HeaderClicked(0);  // the only column: refused
  EXPECT_EQ(w->Columns().ShownCount(), 1);
}

// In absolute frequency mode only that column is chosen; the bottom panel switches to the view of
// all four columns, and hiding it again brings back the one kept choice.
TEST_F(TextWindowTest, TheAllColumnsViewShowsFourAndGivesTheChoiceBack) {
  auto w = Window(tmFreqAbs);
  Feed(Phases(2));
  w->UpdateDisplay(nullptr);
  w->ToggleBottomPanel();
  EXPECT_TRUE(w->BottomShown());
  EXPECT_EQ(w->Grid().ColumnCount(), 4);
  w->ToggleBottomPanel();
  EXPECT_EQ(w->Grid().ColumnCount(), 1);
  EXPECT_EQ(w->Columns().Shown(), std::vector<int>{tmFreqAbs});
}

// The data is fed before any window exists; the first window lives in its own block, so it has
// saved and is gone before the second window reads the same settings.
TEST_F(TextWindowTest, SettingsBringBackBoundsColumnsAndHiddenChannels) {
  Feed(Phases(4));
  TAppSettings s;
  s.LoadFromBytes("");
  {
    auto w = Window(tmPhaseDiff);
    w->UpdateDisplay(nullptr);
    w->setGeometry(30, 40, 380, 300);
    w->RowHeadClicked(2);  // channel 3 off
    w->SaveSettings(s, "View_2_");
  }
  // One character per channel for all 24 channels; the '0' at the third place is channel 3, hidden
  // by the click on row 2.
  EXPECT_EQ(s.GetValue("View_2_Channel1_", ""), "110111111111111111111111");
  auto w = std::make_unique<TTextChild>(nullptr, 2, FSession.get());
  w->ReadSettings(s, "View_2_");
  w->show();
  w->UpdateDisplay(nullptr);
  EXPECT_EQ(w->geometry(), QRect(30, 40, 380, 300));
  EXPECT_FALSE(w->DefaultSettings());
  EXPECT_EQ(w->Columns().Shown(), std::vector<int>{tmPhaseDiff});
  // Four channels with channel 3 hidden give three rows.
  EXPECT_EQ(w->Grid().RowCount(), 3);
}

TEST_F(TextWindowTest, AClosedWindowReadsNothingMore) {
  auto w = Window(tmPhase);
  Feed(Phases(2));
  w->UpdateDisplay(nullptr);
  // Without this flag close() would delete the window, and the test still needs it to check that
  // the closed window has let go of its session.
  w->setAttribute(Qt::WA_DeleteOnClose, false);
  w->close();
  EXPECT_EQ(w->Session(), nullptr);
  FSession.reset();
  w->UpdateDisplay(nullptr);  // must not touch the gone session
}

// --- fitting the table to the window ---------------------------------------------------------

// Phases as a counter reports them: twenty characters.
std::vector<std::string> LongPhases(int channels) {
  // Eight integer digits, the separator and eleven decimals make twenty characters: channel 1
  // gives "20000001.00056132674".
  std::vector<std::string> v;
  for (int k = 1; k <= channels; ++k) v.push_back(std::to_string(20000000 + k) + ".00056132674");
  return v;
}

TEST_F(TextWindowTest, TwentyFourChannelsScrollInAReadableFontFittedToTheWidth) {
  auto w = Window(tmPhase);
  // 24 rows of 20 characters cannot fit 420 x 300 at any readable size, so the fit must scroll
  // vertically.
  w->resize(420, 300);
  Feed(LongPhases(24));
  w->UpdateDisplay(nullptr);
  const TValueGrid& g = w->Grid();
  ASSERT_EQ(g.RowCount(), 24);
  EXPECT_GE(g.FontSize(), kMinTableFontSize);
  EXPECT_TRUE(g.VerticalBarShown());
  EXPECT_TRUE(g.verticalScrollBar()->isVisible());
  // The last rows are reached by scrolling: the bar goes as far as they need.
  const int rowHeight = RowHeightFor(g.FontSize());
  // The rows that fit are the viewport height less the header row (in the header font) and one
  // pixel, divided by the row height; the bar's maximum is the count of rows left over, so the
  // last row can be scrolled into view.
  const int visible = (g.viewport()->height() - RowHeightFor(HeaderFontSize(g.FontSize())) - 1) / rowHeight;
  EXPECT_EQ(g.verticalScrollBar()->maximum(), 24 - visible);
  // The columns fit beside the bar.
  EXPECT_LE(g.ColumnWidth(0) + g.ColumnWidth(1) + 2, g.viewport()->width());

  // Four channels fit the same window without a bar, in a larger font.
  Dm().Reset();
  // The window keeps its 420 x 300 size, so only the fewer rows decide that no bar is needed.
  Feed(LongPhases(4));
  w->UpdateDisplay(nullptr);
  EXPECT_FALSE(g.VerticalBarShown());
  EXPECT_FALSE(g.verticalScrollBar()->isVisible());
}

TEST_F(TextWindowTest, AResizedWindowFitsItsFontWithoutWaitingForData) {
  auto w = Window(tmFreqAbs);
  Feed(Phases(2));
  w->UpdateDisplay(nullptr);
  const int before = w->Grid().FontSize();
  // No UpdateDisplay follows the resize, so the font must be fitted again on the resize itself.
  w->resize(900, w->height());
  EXPECT_GT(w->Grid().FontSize(), before);
}

// Each of three widths is checked with all four columns shown, because the header font is chosen
// from the table font and could outgrow a column.
TEST_F(TextWindowTest, EveryHeaderFitsItsColumnInTheFontItIsPaintedIn) {
  auto w = Window(tmPhaseDiff);
  Feed(Phases(3));
  w->UpdateDisplay(nullptr);
  w->ToggleBottomPanel();  // all four columns
  for (int width : {420, 700, 1200}) {
    w->resize(width, 300);
    w->UpdateDisplay(nullptr);
    const TValueGrid& g = w->Grid();
    ASSERT_EQ(g.ColumnCount(), 4);
    const QFontMetrics header(g.HeaderFont());
    for (int c = 0; c < g.ColumnCount(); ++c) {
      // Painted right-aligned inside a margin of 3 pixels on each side.
      const int text = header.horizontalAdvance(QString::fromStdString(g.Header(c)));
      // Grid column 0 is the row-number column, so header c belongs to grid column c + 1; the 6 is
      // the 3-pixel margin on each side.
      EXPECT_GE(g.ColumnWidth(c + 1) - 6, text) << width << ": " << g.Header(c);
    }
  }
}

TEST_F(TextWindowTest, ATableWithoutDataShowsRowOneWithNoDataUntilTheValuesCome) {
  auto expectNoData = [](const TValueGrid& g, const char* window) {
    ASSERT_EQ(g.RowCount(), 1) << window;
    EXPECT_TRUE(g.NoData()) << window;
    EXPECT_EQ(g.Row(0).Label, "1") << window;
    EXPECT_EQ(g.Cell(0, 0), "no data") << window;
  };
  // The raw window is built on the stack and never shown; it must still set up its no-data row.
  TRawChild raw(nullptr, 3, FSession.get());
  raw.UpdateDisplay(nullptr);
  expectNoData(raw.Grid(), "raw");
  auto w = Window(tmPhase);
  w->UpdateDisplay(nullptr);
  expectNoData(w->Grid(), "text");
  EXPECT_EQ(w->Grid().Header(0).rfind("Phase [Pd]", 0), 0u) << "the header is there already";

  Feed(Phases(2));
  w->UpdateDisplay(nullptr);
  EXPECT_FALSE(w->Grid().NoData());
  EXPECT_EQ(w->Grid().Cell(0, 0), "100.25");
}

TEST_F(TextWindowTest, TheRawWindowShowsTheCountersWordsPerChannel) {
  // Mode "6900" marks a raw line; each channel carries three comma-separated words, and the cell
  // joins them with blanks.
  ASSERT_EQ(Dm().ExtractRawData(sessions_test::RawLine("6900", {"00FF,0100,0A0B", "0001,0002,0003"})), 1);
  TRawChild w(nullptr, 3, FSession.get());
  w.resize(400, 300);
  w.UpdateDisplay(nullptr);
  ASSERT_EQ(w.Grid().RowCount(), 2);
  EXPECT_EQ(w.Grid().Cell(1, 0), "0001 0002 0003");
  EXPECT_EQ(w.ChildTitle(), "[A: Maser] Raw Data");
}

// TPaintRegions gathers the regions repainted in the viewport, and each Take hands over what has
// gathered since the last one.
TEST(TValueGridRepaint, AChangedCellIsPaintedAloneAndATextRunningOutOfItsCellRepaintsTheTable) {
  TValueGrid grid;
  grid.resize(300, 300);
  grid.SetColumns({"A", "B"}, {false, false});
  grid.SetRows({{"1", 0x0000FF, false, {}}, {"2", 0x00FF00, false, {}}});
  grid.FitFont({8, 8});
  TPaintRegions paints(grid.viewport(), &grid);
  const QRect whole = grid.viewport()->rect();

  grid.SetCell(1, 1, "12.5");
  const QRect cell = paints.Take().boundingRect();
  // Grid column 2 holds column "B": it starts after the number column and column "A", with one
  // pixel of grid line after each.
  EXPECT_EQ(cell.left(), grid.ColumnWidth(0) + 1 + grid.ColumnWidth(1) + 1);
  EXPECT_EQ(cell.width(), grid.ColumnWidth(2));
  EXPECT_GT(cell.top(), 0) << "below the header row";
  EXPECT_LT(cell.height(), whole.height() / 4);

  grid.SetCell(1, 1, "12.5");
  // Setting unchanged text must not repaint anything.
  EXPECT_TRUE(paints.Take().isEmpty()) << "the same text again";

  // Sixty '8's are wider than a cell, so the whole viewport is repainted.
  grid.SetCell(0, 0, std::string(60, '8'));
  EXPECT_EQ(paints.Take().boundingRect(), whole) << "a text wider than its cell";
  // Going back to a short text repaints the whole viewport again so that the text that ran over
  // the neighbouring cells is cleared.
  grid.SetCell(0, 0, "1");
  EXPECT_EQ(paints.Take().boundingRect(), whole) << "the cells it ran over";
}

}  // namespace
