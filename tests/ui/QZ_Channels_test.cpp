// The channel grid and its linear-combination variant: what they paint, what
// mouse clicks do, how they size themselves and what they report.

#include "ui/channels/QZ_Channels.h"

#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QMouseEvent>
#include <QToolTip>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// TColor holds red in the low byte, then green, then blue: 0x0080FF becomes (255, 128, 0).
QColor Q(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

const QColor kWhite(255, 255, 255);
const QColor kRed(255, 0, 0);
const QColor kYellow(255, 255, 0);
const QColor kGrey(0xC0, 0xC0, 0xC0);

QImage Render(QWidget& w) {
  QImage img(w.size(), QImage::Format_RGB32);
  // Pixels the widget does not paint stay black, a colour none of the cases expects.
  img.fill(Qt::black);
  w.render(&img);
  return img;
}

QColor Pixel(const QImage& img, const QPoint& p) { return img.pixelColor(p); }

// The cell that shows channel i.
QRect CellOf(const TQZ_Channels& w, int i) {
  // Channels are numbered from 1 down the columns, so the search goes by GetIndex and not by
  // position.
  for (int r = 0; r < w.RowCount(); ++r)
    for (int c = 0; c < w.ColCount(); ++c)
      if (w.GetIndex(c, r) == i) return w.CellRect(c, r);
  ADD_FAILURE() << "no cell for channel " << i;
  return {};
}

void SendMouse(QWidget& w, QEvent::Type type, const QPoint& pos, Qt::MouseButton button = Qt::LeftButton) {
  // The button is listed as held only on a press, so a release carries no held buttons.
  QMouseEvent e(type, QPointF(pos), QPointF(w.mapToGlobal(pos)), button,
                type == QEvent::MouseButtonPress ? button : Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &e);
}

struct Report {
  std::string What;
  int Channel;
  bool Value;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << r.What << " " << r.Channel << " " << r.Value;
}

// Everything a grid reported, and that it named itself as the sender.
struct Reports {
  explicit Reports(TQZ_Channels& w) {
    // Each callback records its label, channel and value and checks that the grid passed itself as
    // sender. Dimension changes are only counted.
    auto add = [this, &w](const char* what) {
      return [this, &w, what](TQZ_Channels* sender, int channel, bool value) {
        EXPECT_EQ(sender, &w);
        List.push_back({what, channel, value});
      };
    };
    w.SetOnChannelEnabled(add("enabled"));
    w.SetOnPersistEnabled(add("persist"));
    w.SetOnChannelSelected(add("selected"));
    w.SetOnDimChanged([this] { ++DimChanges; });
  }
  std::vector<Report> List;
  int DimChanges = 0;
};

// --- creation ----------------------------------------------------------------------

TEST(TQZ_Channels, StartsAsSixByFourCellsOfFourteenPixels) {
  TQZ_Channels w;
  EXPECT_EQ(w.ColCount(), 6);
  EXPECT_EQ(w.RowCount(), 4);
  EXPECT_EQ(w.CellSize(), 14);
  EXPECT_EQ(w.MaxChannels(), 24);
  EXPECT_EQ(w.VisibleMask(), 0xFFFFFFFFu);
  EXPECT_EQ(w.ChannelName(7), "Channel_7");
  // Each cell takes CellSize plus one separator line, and the grid adds 2 pixels on each side: 6 *
  // 15 + 4 = 94.
  EXPECT_EQ(w.sizeHint(), QSize(6 * 15 + 4, 4 * 15 + 4));
  EXPECT_EQ(w.size(), w.sizeHint());
}

TEST(TQZ_LinCombs, StartsAsOneRowOfTwoAndStaysAtTwoHorizontalEntries) {
  TQZ_LinCombs w;
  EXPECT_EQ(w.ColCount(), 2);
  EXPECT_EQ(w.RowCount(), 1);
  EXPECT_EQ(w.VisibleMask(), 3u);
  EXPECT_EQ(w.Orientation(), coHorizontal);
  EXPECT_EQ(w.sizeHint(), QSize(2 * 15 + 4, 14 + 4));
  EXPECT_EQ(w.ChannelColor(1), DefaultChannelColor(ckLinComb, 1));

  // A linear-combination grid caps its channels at 2 and stays horizontal whatever count or
  // orientation it is given.
  w.SetMaxChannels(5);
  EXPECT_EQ(w.MaxChannels(), 2);
  w.SetOrientation(coVertical);
  w.SetOrientation(coAuto);
  EXPECT_EQ(w.Orientation(), coHorizontal);
}

// --- painting ------------------------------------------------------------------------

TEST(TQZ_Channels, PaintsEnabledCellsInTheirColourAndDisabledOnesGrey) {
  TQZ_Channels w;
  w.SetCellSize(30);  // room around the numbers
  w.SetChannelEnabled(5, false);
  const QImage img = Render(w);
  const QRect on = CellOf(w, 2), off = CellOf(w, 5);
  // The inner rect's corner, clear of the number; the cell's own corner is
  // the white edge that separates the cells.
  EXPECT_EQ(Pixel(img, on.topLeft() + QPoint(1, 1)), Q(w.ChannelColor(2)));
  EXPECT_EQ(Pixel(img, on.topLeft()), kWhite);
  // A disabled cell's inside is grey (0xC0C0C0), while an enabled one's colour reaches the cell's
  // bottom-right pixel.
  EXPECT_EQ(Pixel(img, off.topLeft() + QPoint(1, 1)), kGrey);
  EXPECT_EQ(Pixel(img, on.bottomRight()), Q(w.ChannelColor(2)));
}

TEST(TQZ_Channels, FramesTheSelectedCellYellowOnRedOrOrangeAndRedOnAnythingElse) {
  struct Case {
    int Channel;
    TColor Colour;
    QColor Frame;
  };
  // 0x0000FF and 0x0080FF read as red and orange, so their frame is yellow; green 0x00FF00 gets a
  // red frame.
  for (const Case& c : {Case{3, 0x0000FF, kYellow}, Case{3, 0x0080FF, kYellow},
                        Case{2, 0x00FF00, kRed}}) {
    TQZ_Channels w;
    w.SetCellSize(30);
    w.SetChannelColor(c.Channel, c.Colour);
    w.SetSelectedChannel(c.Channel);
    const QImage img = Render(w);
    const QRect r = CellOf(w, c.Channel);
    EXPECT_EQ(Pixel(img, r.topLeft()), c.Frame) << c.Channel;
    EXPECT_EQ(Pixel(img, r.bottomRight()), c.Frame) << c.Channel;
    EXPECT_EQ(Pixel(img, r.topLeft() + QPoint(2, 2)), Q(c.Colour)) << "the inside keeps its colour";
    // No other cell is framed.
    const QRect other = CellOf(w, 20);
    EXPECT_EQ(Pixel(img, other.topLeft() + QPoint(1, 1)), Q(w.ChannelColor(20)));
  }
}

TEST(TQZ_Channels, DrawsARedFrameAroundAllCellsWhileNothingIsSelected) {
  TQZ_Channels w;
  const QRect first = w.CellRect(0, 0), last = w.CellRect(w.ColCount() - 1, w.RowCount() - 1);
  EXPECT_NE(Pixel(Render(w), first.topLeft()), kRed);

  w.SetSelectedChannel(-1);
  const QImage img = Render(w);
  // With -1 the red frame lies 2 pixels outside the outer cells while inner cells keep their
  // colour. Selecting 0 removes it again.
  EXPECT_EQ(Pixel(img, first.topLeft() - QPoint(2, 2)), kRed);
  EXPECT_EQ(Pixel(img, last.bottomRight() + QPoint(2, 2)), kRed);
  EXPECT_EQ(Pixel(img, last.bottomRight() - QPoint(1, 1)), kRed);
  const QRect middle = CellOf(w, 10);
  EXPECT_EQ(Pixel(img, middle.topLeft() + QPoint(1, 1)), Q(w.ChannelColor(10)));

  w.SetSelectedChannel(0);
  EXPECT_NE(Pixel(Render(w), first.topLeft()), kRed);
}

TEST(TQZ_Channels, MarksPersistedChannelsWithAYellowSquareInTheLowerRightThird) {
  TQZ_Channels w;
  w.SetCellSize(30);
  w.SetPersistEnabled(4, true);
  const QImage img = Render(w);
  const QRect r = CellOf(w, 4);
  EXPECT_EQ(Pixel(img, r.bottomRight()), kYellow);
  // In a 30-pixel cell the square starts 20 pixels in, two thirds of the way, and runs to the
  // bottom-right pixel. One column further left the channel colour shows.
  EXPECT_EQ(Pixel(img, r.topLeft() + QPoint(r.width() / 3 * 2, r.height() / 3 * 2)), kYellow);
  EXPECT_EQ(Pixel(img, r.topLeft() + QPoint(r.width() / 3 * 2 - 1, r.height() - 1)),
            Q(w.ChannelColor(4)));
  EXPECT_EQ(Pixel(img, CellOf(w, 5).bottomRight()), Q(w.ChannelColor(5)));
}

// True when the cell's inner rect holds nothing but its background.
bool Plain(const QImage& img, const QRect& cell, const QColor& back) {
  // Starts one pixel in, past the separator line at the top and left.
  for (int y = cell.top() + 1; y <= cell.bottom(); ++y)
    for (int x = cell.left() + 1; x <= cell.right(); ++x)
      if (img.pixelColor(x, y) != back) return false;
  return true;
}

TEST(TQZ_Channels, WritesNumbersUnlessClicksDoNothing) {
  TQZ_Channels w;
  w.SetCellSize(30);
  const QRect r = CellOf(w, 1);
  EXPECT_FALSE(Plain(Render(w), r, Q(w.ChannelColor(1))));
  // With mcaNone the cell stays plain, so numbers are drawn only when a click has an effect.
  w.SetMouseClickAction(mcaNone);
  EXPECT_TRUE(Plain(Render(w), r, Q(w.ChannelColor(1))));
}

TEST(TQZ_LinCombs, PaintsCirclesOnWhiteInTheirColourOrGrey) {
  TQZ_LinCombs w;
  w.SetCellSize(30);
  w.SetChannelEnabled(2, false);
  const QImage img = Render(w);
  const QRect l1 = w.CellRect(0, 0), l2 = w.CellRect(1, 0);
  // Three pixels in at mid height lies inside the circle but left of its label; the corner pixel
  // lies outside the circle.
  const QPoint leftOfLabel(3, 15);
  EXPECT_EQ(Pixel(img, l1.topLeft() + leftOfLabel), Q(w.ChannelColor(1)));
  EXPECT_EQ(Pixel(img, l2.topLeft() + leftOfLabel), kGrey);
  EXPECT_EQ(Pixel(img, l1.topLeft() + QPoint(1, 1)), kWhite) << "outside the circle";
  EXPECT_FALSE(Plain(img, QRect(l1.center() - QPoint(6, 4), QSize(12, 8)), Q(w.ChannelColor(1))))
      << "labelled";
}

// --- clicks --------------------------------------------------------------------------

TEST(TQZ_Channels, ActsOnAMouseClickThatStartsAndEndsInTheSameCell) {
  TQZ_Channels w;
  Reports reports(w);
  const QPoint five = CellOf(w, 5).center(), six = CellOf(w, 6).center();

  // A press released in another cell and a right-button click neither change nor report anything.
  SendMouse(w, QEvent::MouseButtonPress, five);
  SendMouse(w, QEvent::MouseButtonRelease, six);
  SendMouse(w, QEvent::MouseButtonPress, five, Qt::RightButton);
  SendMouse(w, QEvent::MouseButtonRelease, five, Qt::RightButton);
  EXPECT_TRUE(reports.List.empty());

  // A left press and release in the same cell toggles channel 5 off and reports it once.
  SendMouse(w, QEvent::MouseButtonPress, five);
  SendMouse(w, QEvent::MouseButtonRelease, five);
  EXPECT_FALSE(w.ChannelEnabled(5));
  EXPECT_EQ(reports.List, (std::vector<Report>{{"enabled", 5, false}}));

  // The line after a cell belongs to it.
  SendMouse(w, QEvent::MouseButtonPress, CellOf(w, 5).bottomRight() + QPoint(1, 1));
  SendMouse(w, QEvent::MouseButtonRelease, CellOf(w, 5).bottomRight() + QPoint(1, 1));
  // The click on the separator line after cell 5 toggled it back on.
  EXPECT_TRUE(w.ChannelEnabled(5));
}

TEST(TQZ_Channels, ReportsPersistAndSelectionChangesOfClickedCells) {
  TQZ_Channels w;
  Reports reports(w);
  w.SetMouseClickAction(mcaTogglePersist);
  // ClickCell takes column and row: (0, 0) is channel 1 and (0, 1) is channel 2. Under
  // mcaSelectedToggleEnabled the first click selects channel 2. The second, on the selected cell,
  // turns it off and moves the selection to 0, and each step is reported.
  w.ClickCell(0, 0);
  w.SetMouseClickAction(mcaSelectedToggleEnabled);
  w.ClickCell(0, 1);
  w.ClickCell(0, 1);
  EXPECT_EQ(w.SelectedChannel(), 0);
  EXPECT_EQ(reports.List, (std::vector<Report>{{"persist", 1, true},
                                               {"selected", 2, true},
                                               {"enabled", 2, false},
                                               {"selected", 0, true}}));
}

TEST(TQZ_Channels, KeepsTheLastEnabledVisibleChannelOnWhenForcedTo) {
  TQZ_Channels w;
  Reports reports(w);
  w.SetMaxChannels(2);
  w.SetForceOneEnabled(true);
  w.SetChannelEnabled(1, false);
  // Channel 1 is already off, so this click leaves the last enabled channel on and adds no report.
  w.ClickCell(1, 0);
  EXPECT_TRUE(w.ChannelEnabled(2));
  EXPECT_EQ(reports.List, (std::vector<Report>{{"enabled", 1, false}}));
}

// --- size and arrangement ------------------------------------------------------------

TEST(TQZ_Channels, ReportsOnlyANewRowOrColumnCount) {
  TQZ_Channels w;
  Reports reports(w);
  // 23 channels still fit six columns of four rows, so no change is reported. Ten need three
  // columns, numbered downward, so column 1 starts with channel 5.
  w.SetMaxChannels(23);
  EXPECT_EQ(reports.DimChanges, 0);
  w.SetMaxChannels(10);
  EXPECT_EQ(reports.DimChanges, 1);
  EXPECT_EQ(w.ColCount(), 3);
  EXPECT_EQ(w.RowCount(), 4);
  EXPECT_EQ(w.GetIndex(1, 0), 5) << "numbered down the columns";
  w.SetMaxChannels(6);
  EXPECT_EQ(reports.DimChanges, 2);
  EXPECT_EQ(w.ColCount(), 4);
  EXPECT_EQ(w.RowCount(), 2);
  // Six cells of 14 under each other need 90 pixels; the grid has 30.
  w.SetOrientation(coVertical);
  EXPECT_EQ(reports.DimChanges, 3);
  EXPECT_EQ(w.ColCount(), 2);
  EXPECT_EQ(w.RowCount(), 3);
  // Folded into two columns of three rows, column 1 starts with channel 4.
  EXPECT_EQ(w.GetIndex(1, 0), 4);
}

TEST(TQZ_Channels, TakesTheSizeOfItsCellsAndNeverGoesBelowFourteen) {
  TQZ_Channels w;
  // Sizes below 14 are raised to 14. At 20 the cell pitch is 21, so cell (1, 1) starts at 2 + 21.
  w.SetCellSize(10);
  EXPECT_EQ(w.CellSize(), 14);
  w.SetCellSize(20);
  EXPECT_EQ(w.size(), QSize(6 * 21 + 4, 4 * 21 + 4));
  EXPECT_EQ(w.CellRect(1, 1), QRect(2 + 21, 2 + 21, 20, 20));
}

TEST(TQZ_Channels, FitsItsCellsToANewSizeAndShrinksToThem) {
  QWidget parent;
  auto* w = new TQZ_Channels(&parent);
  parent.show();
  w->resize(300, 500);  // the width limits: 296 / 6 - 1
  // (300 - 4) / 6 - 1 is 48 in integer division, and the widget then shrinks to 6 * 49 + 4 wide.
  EXPECT_EQ(w->CellSize(), 48);
  EXPECT_EQ(w->size(), QSize(6 * 49 + 4, 4 * 49 + 4));
  w->resize(90, 90);
  EXPECT_EQ(w->CellSize(), 14);

  // A horizontal grid folds into two rows when one row does not fit.
  w->SetOrientation(coHorizontal);
  // One row of 24 cells needs 24 * 15 + 4 = 364 pixels; one pixel less folds it into two rows of
  // 12.
  w->resize(24 * 15 + 4, 40);
  EXPECT_EQ(w->RowCount(), 1);
  w->resize(24 * 15 + 3, 40);
  EXPECT_EQ(w->RowCount(), 2);
  EXPECT_EQ(w->ColCount(), 12);
  EXPECT_EQ(w->size(), w->sizeHint());
}

TEST(TQZ_Channels, GivesCellsOnlyToVisibleChannels) {
  TQZ_Channels w;
  w.SetMaxChannels(3);
  // Bits 0 and 2 stand for channels 1 and 3, so two cells remain and cell (1, 0) acts on channel
  // 3.
  w.SetVisibleMask(0b101);
  EXPECT_EQ(w.ColCount(), 2);
  EXPECT_EQ(w.RowCount(), 1);
  EXPECT_EQ(w.GetIndex(0, 0), 1);
  EXPECT_EQ(w.GetIndex(1, 0), 3);
  EXPECT_EQ(w.GetColor(1, 0), w.ChannelColor(3));
  EXPECT_FALSE(w.VisibleChannel(2));
  EXPECT_EQ(w.size(), w.sizeHint());
  w.ClickCell(1, 0);
  EXPECT_FALSE(w.ChannelEnabled(3));
}

TEST(TQZ_Channels, RearrangesForARecordWithAnotherChannelCount) {
  TQZ_Channels w;
  Reports reports(w);
  TQZ_ChannelData session;
  session.InitDefaults(ckCounter);
  session.FMaxChannels = 4;
  session.SetChannelColor(1, 0x112233);
  TQZ_ChannelData view = w.Data();
  view.SetChannelEnabled(2, false);
  // The session record supplies the channel count and colours, the view record the enabled state.
  // Going from six columns to one row of four reports one dimension change.
  w.InitChannels(session, view);
  EXPECT_EQ(w.ColCount(), 4);
  EXPECT_EQ(w.RowCount(), 1);
  EXPECT_EQ(reports.DimChanges, 1);
  EXPECT_EQ(w.ChannelColor(1), 0x112233u);
  EXPECT_FALSE(w.ChannelEnabled(2));
}

TEST(TQZ_Channels, ShowsTheChannelNameAsTheTipOfACell) {
  QWidget parent;
  auto* w = new TQZ_Channels(&parent);
  parent.show();
  const QPoint pos = CellOf(*w, 7).center();
  // A tool-tip event at the cell's centre makes the grid show that channel's name.
  QHelpEvent e(QEvent::ToolTip, pos, w->mapToGlobal(pos));
  QCoreApplication::sendEvent(w, &e);
  EXPECT_EQ(QToolTip::text().toStdString(), "Channel_7");
  QToolTip::hideText();
}

TEST(TQZ_LinCombs, HidesForAnEmptyMaskAndShowsASingleEntryAlone) {
  QWidget parent;
  auto* w = new TQZ_LinCombs(&parent);
  parent.show();
  // An empty mask hides the grid, and a non-empty one shows it again, here with channel 2 alone.
  w->SetVisibleMask(0);
  EXPECT_TRUE(w->isHidden());
  w->SetVisibleMask(0b10);
  EXPECT_FALSE(w->isHidden());
  EXPECT_EQ(w->ColCount(), 1);
  EXPECT_EQ(w->GetIndex(0, 0), 2);

  // A grid its owner hid stays hidden.
  w->hide();
  w->SetVisibleMask(0);
  w->SetVisibleMask(3);
  // hide() came from outside, so the mask going empty and back again does not show the grid.
  EXPECT_TRUE(w->isHidden());
}

}  // namespace
