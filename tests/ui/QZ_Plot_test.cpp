// The sweep chart, read back pixel by pixel from its off-screen image: frame,
// dotted grid and its partial redraw, trace columns, clipping, the wrap, the
// cursor, cleared bands, persist columns and the label boxes.

#include "ui/graphic/QZ_Plot.h"
#include "ui/PaintRegions.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Exercises a TQZ_Plot by drawing into its off-screen image and reading pixels back. The fixtures
// resize the plot and call Paint to create that image. Each test then drives calls such as
// DrawMeasurement, ClearRange, AxesRange, DrawCursor, DrawPersist and DrawBand, and checks exact
// colours at positions worked out from the geometry. In the default layout, column c lies at x = c
// + 4, and columns past the last one wrap back to the left edge. Later tests cover labels drawn
// outside the frame, overlays, mouse events sent through QApplication, SVG export, and how
// settings behave before the image exists or with bad axis indices.
constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kBlack = 0xFF000000;
constexpr QRgb kSilver = 0xFFC0C0C0;
constexpr QRgb kPurple = 0xFF800080;

// Colours are 0x00BBGGRR.
constexpr TColor kRedColor = 0x0000FF;
constexpr TColor kBlueColor = 0xFF0000;
constexpr TColor kGreenColor = 0x008000;
// Swaps the byte order of a TColor into a QRgb. For example, kRedColor 0x0000FF gives red 0xFF,
// green 0 and blue 0, which is qRgb(255, 0, 0).
QRgb Rgb(TColor c) { return qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// Expected label extents are measured in the system fixed-pitch font, so these tests assume the
// chart draws its text in that same font.
int TextWidth(const char* text) {
  return QFontMetrics(QFontDatabase::systemFont(QFontDatabase::FixedFont)).horizontalAdvance(QString::fromUtf8(text));
}
int TextHeight() { return QFontMetrics(QFontDatabase::systemFont(QFontDatabase::FixedFont)).height(); }

// With the default scaling used here, a constant value v draws a flat trace v pixels above the
// centre row, as the offset checks below show.
std::vector<double> Flat(size_t n, double v) { return std::vector<double>(n, v); }

// 617 x 530: 609 columns at x 4..612, frame 8..500, centre 250, divisions 100 apart.
class TQZ_PlotDrawing : public ::testing::Test {
 protected:
  // Paint creates the image. Every Px read depends on it, so a null image stops the test before
  // any pixel is read.
  void SetUp() override {
    FPlot.resize(617, 530);
    FPlot.Paint();
    ASSERT_FALSE(FPlot.Image().isNull());
  }

  QRgb Px(int x, int y) const { return FPlot.Image().pixel(x, y); }
  const TPlotGeometry& G() const { return FPlot.Geometry(); }
  int Mitte() const { return G().FMitte; }
  int Unten() const { return G().FUnten; }
  // Columns beside the left labels and off the vertical grid lines, where a
  // division line shows its own pattern.
  bool PlainGridColumn(int x) const {
    // Skips the left label text (TextPixel past the frame plus margin), the vertical grid lines at
    // x = 4, 104, 204, ... and everything from the right frame on. For example, x 104 is skipped
    // and x 105 is kept.
    return x > FPlot.YInfo(1).TextPixel + 9 && (x - 4) % 100 != 0 && x < G().FRechtsGrid;
  }
  // The division line at y shows exactly the dotted pattern counted from x = 4.
  void ExpectDottedRow(int y) const {
    for (int x = 5; x < G().FRechtsGrid; ++x)
      if (PlainGridColumn(x)) {
        // The expected pattern uses the chart's own DottedOn with origin 4, so the phase is
        // anchored at the left frame line and not at the start of any redrawn band.
        ASSERT_EQ(Px(x, y), DottedOn(x, 4) ? kSilver : kWhite) << "x " << x << " y " << y;
      }
  }
  // Any pixel of this colour within [x0, x1] x [y0, y1].
  bool AnyIn(int x0, int x1, int y0, int y1, QRgb c) const {
    // Both ranges are inclusive at both ends, so a single column or row is given as x0 == x1.
    return AnyWhere(x0, x1, y0, y1, [c](QRgb p) { return p == c; });
  }
  // Text is smoothed: its strokes are dark, never silver like the grid.
  bool AnyDarkIn(int x0, int x1, int y0, int y1) const {
    // Silver has qGray 192 and white 255, so neither counts as dark. The black frame lines would
    // count, so the callers choose ranges that stay off them.
    return AnyWhere(x0, x1, y0, y1, [](QRgb p) { return qGray(p) < 128; });
  }
  // Scans row by row and returns at the first match, so a hit near the top ends the search early.
  template <class Pred>
  bool AnyWhere(int x0, int x1, int y0, int y1, Pred pred) const {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        if (pred(Px(x, y))) return true;
    return false;
  }

  TQZ_Plot FPlot;
};

TEST_F(TQZ_PlotDrawing, TheFrameIsABlackRectangleAroundThePlotArea) {
  ASSERT_EQ(G().FRechtsGrid, 613);
  ASSERT_EQ(Unten(), 500);
  // Samples both ends and a middle point on each frame line. The corners at x 4 and 613 belong to
  // both the horizontal and the vertical lines.
  for (int x : {4, 300, 613}) {
    EXPECT_EQ(Px(x, 8), kBlack) << x;
    EXPECT_EQ(Px(x, 500), kBlack) << x;
  }
  for (int y : {8, 100, 499}) {
    EXPECT_EQ(Px(4, y), kBlack) << y;
    EXPECT_EQ(Px(613, y), kBlack) << y;
  }
  // The pixels just outside the frame stay white, which shows the frame is one pixel wide and is
  // not drawn past 4..613 or above y 8.
  EXPECT_EQ(Px(3, 100), kWhite);
  EXPECT_EQ(Px(614, 100), kWhite);
  EXPECT_EQ(Px(300, 7), kWhite);
}

TEST_F(TQZ_PlotDrawing, DivisionLinesAreDottedThreeOnThreeOff) {
  ASSERT_EQ(Mitte(), 250);
  ASSERT_EQ(G().Divisions(), 2);
  // The five division rows are the centre at 250 plus two divisions of 100 pixels on each side.
  for (int y : {50, 150, 250, 350, 450}) ExpectDottedRow(y);
  // Vertical lines every 100 pixels, dotted from the top frame.
  for (int y = 9; y < Unten(); ++y) {
    // Skips rows where a horizontal division line crosses this column, because the crossing pixel
    // belongs to both patterns.
    if ((y - 250) % 100 == 0) continue;
    // x 504 is column 500, a vertical grid line. Its dots are counted down from the top frame at y
    // 8, not from the centre.
    ASSERT_EQ(Px(504, y), DottedOn(y, 8) ? kSilver : kWhite) << y;
  }
}

TEST_F(TQZ_PlotDrawing, APartialGridRedrawContinuesThePatternSeamlessly) {
  // Every phase of the 6-pixel period, and a range across the wrap.
  const struct {
    // The first six cases start at 200..205 and so cover all six phases. The last, 590 + 60, runs
    // past column 608 and wraps to columns 0..40.
    int Column, Len;
  } cases[] = {{200, 40}, {201, 40}, {202, 3}, {203, 1}, {204, 40}, {205, 17}, {590, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "columns " << c.Column << " + " << c.Len);
    // ClearRange leaves the horizontal division rows white. AxesRange must then redraw them in the
    // band with the same phase as the untouched pattern on both sides.
    FPlot.ClearRange(c.Column, c.Len);
    // Rounds Column up to the next multiple of 6. For example, 200 % 6 = 2 and (6 - 2) % 6 = 4, so
    // the check uses column 204, which is x 208.
    const int x0 = G().ColumnX(c.Column + (6 - c.Column % 6) % 6);  // an "on" pixel inside the band
    // A short band may not reach that column. For example, 203 + 1 rounds up to 204, which lies
    // outside the band. So the cleared-band check only runs when Len > 6.
    if (c.Len > 6) {
      ASSERT_EQ(Px(x0, 150), kWhite) << "the band was cleared";
    }
    FPlot.AxesRange(c.Column, c.Len);
    for (int y : {50, 150, 250, 350, 450}) ExpectDottedRow(y);
  }
}

TEST_F(TQZ_PlotDrawing, APartialRedrawLeavesATraceOnTheCentreLineAlone) {
  // Channel 3 draws along the centre row across columns 100..149. x 130 is column 126, which falls
  // on an "on" phase of the dotted centre line.
  FPlot.ClearRange(100, 50);
  FPlot.DrawMeasurement(1, Flat(50, 0), 100, 3, kRedColor);
  // Row 150 was cleared and the trace only touched the centre, so this division row is still white
  // before AxesRange.
  ASSERT_EQ(Px(130, 150), kWhite);
  FPlot.AxesRange(100, 50);
  EXPECT_EQ(Px(130, Mitte()), Rgb(kRedColor)) << "an 'on' pixel of the pattern";
  EXPECT_EQ(Px(130, 150), kSilver) << "other divisions are redrawn";
}

TEST_F(TQZ_PlotDrawing, DashedTracesKeepTheirDashesWhereverTheSegmentsAreCut) {
  const QRgb red = Rgb(kRedColor);
  // Axis 2 must be switched on before traces are drawn on it, and dashing is set for axis 2 alone.
  FPlot.SetUseY2(true);
  FPlot.SetDashedTraces(2, true);
  // The same steps on both axes, axis 2 cut into segments of 1, 2 and 4 columns.
  FPlot.DrawMeasurement(1, Flat(30, 40), 300, 1, kRedColor);
  // Feeds axis 2 in pieces of 1, 2, 4, 1, 7 and 15 values, 30 in total. The pieces cover the same
  // columns 300..329 as the single axis 1 call, so the dash phase must not restart at each cut.
  int column = 300;
  for (size_t n : {1, 2, 4, 1, 7, 15}) {
    FPlot.DrawMeasurement(2, Flat(n, -40), column, 1, kRedColor);
    column += static_cast<int>(n);
  }
  // A step into an "on" column also marks the column it starts from.
  int gaps = 0;
  for (int x = 305; x < 333; ++x) {  // the last column, 333, has no step after it
    // A column is red when it is "on" itself, or when the step into the next column starts there.
    const bool dash = TraceDashOn(x) || TraceDashOn(x + 1);
    EXPECT_EQ(Px(x, Mitte() - 40), red) << "axis 1 solid at " << x;
    EXPECT_EQ(Px(x, Mitte() + 40) == red, dash) << "axis 2 dashed at " << x;
    if (!dash) ++gaps;
  }
  // Makes sure the dashing really leaves gaps. Without this, a fully solid axis 2 trace could pass
  // only where the dash expectation happened to be true.
  EXPECT_GE(gaps, 8);
  // Dashing set on axis 2 does not spread to axis 1.
  EXPECT_FALSE(FPlot.DashedTraces(1));
}

TEST_F(TQZ_PlotDrawing, ATraceIsDrawnAtItsOffsetsAndJoinsItsNextSegment) {
  const QRgb red = Rgb(kRedColor);
  // Columns 300..309 are x 304..313, all on the row 20 above the centre.
  FPlot.DrawMeasurement(1, Flat(10, 20), 300, 1, kRedColor);
  for (int x = 304; x <= 313; ++x) EXPECT_EQ(Px(x, Mitte() - 20), red) << x;
  // x 303 is one column before the trace. No red there means the first segment did not join from a
  // previous point or from the centre.
  EXPECT_FALSE(AnyIn(303, 303, 9, Unten() - 1, red)) << "a new trace starts without a line from anywhere";
  // The next segment starts from the last point: a steep line from 20 above to 30 below.
  FPlot.DrawMeasurement(1, Flat(1, -30), 310, 1, kRedColor);
  // Column 310 is x 314. Value -30 lands 30 rows below the centre.
  EXPECT_EQ(Px(314, Mitte() + 30), red);
  // The joining line falls 50 rows over two columns. Every row between the old and new point must
  // be red in one of them, so the line has no gaps.
  for (int y = Mitte() - 20; y <= Mitte() + 30; ++y)
    EXPECT_TRUE(Px(313, y) == red || Px(314, y) == red) << "gap at y " << y;
}

TEST_F(TQZ_PlotDrawing, AfterAResizeATraceGoesOnFromTheCentreLine) {
  FPlot.DrawMeasurement(1, Flat(5, 40), 0, 2, kRedColor);
  // Changing the height moves the centre row, so the saved last point no longer fits. The next
  // segment starts from the new centre instead.
  FPlot.resize(617, 400);
  FPlot.Paint();
  const int mitte = Mitte();
  FPlot.DrawMeasurement(1, Flat(1, 40), 200, 2, kRedColor);
  EXPECT_EQ(Px(204, mitte - 40), Rgb(kRedColor));
  // x 203 is the column before the new point. A red pixel on the centre row there shows where the
  // joining line began.
  EXPECT_EQ(Px(203, mitte), Rgb(kRedColor)) << "the line comes from the centre";
}

TEST_F(TQZ_PlotDrawing, ClippedTracesRunOnRowsOfTheirChannelInsideTheFrame) {
  const struct {
    int Kanal;
    double Value;
    TColor Color;
    int Row;
  } cases[] = {{1, 1e6, kRedColor, 9},
               {2, 1e6, kBlueColor, 10},
               {1, -1e6, kRedColor, 499},
               {2, -1e6, kBlueColor, 498}};
  for (const auto& c : cases) {
    // Every case starts again at column 400. Without ResetYOld, each case would join from the
    // previous case's far-off last point.
    FPlot.ResetYOld();
    FPlot.DrawMeasurement(1, Flat(20, c.Value), 400, c.Kanal, c.Color);
  }
  // Clipped values of either sign go onto a row set by the channel: channel 1 at frame + 1,
  // channel 2 at frame + 2, and the mirror rows at the bottom. Traces on different channels
  // therefore stay apart. Checking starts at x 405 because x 404 is each trace's first point.
  for (const auto& c : cases)
    for (int x = 405; x <= 423; ++x) ASSERT_EQ(Px(x, c.Row), Rgb(c.Color)) << "kanal " << c.Kanal << " x " << x;
  EXPECT_EQ(Px(410, 8), kBlack) << "the frame stays";
  EXPECT_EQ(Px(410, 500), kBlack);
}

TEST_F(TQZ_PlotDrawing, ASegmentAcrossTheRightEndGoesOnAtTheLeftWithoutAConnectingLine) {
  const QRgb blue = Rgb(kBlueColor);
  std::vector<double> values = Flat(10, 100);  // columns 604..608: x 608..612
  std::fill(values.begin() + 5, values.end(), -100.0);  // columns 609..613: x 4..8
  // Ten values from column 604 fill columns 604..613. Columns 609..613 wrap to 0..4, because
  // MeasCount is 609.
  FPlot.DrawMeasurement(1, values, 604, 5, kBlueColor);
  for (int x = 608; x <= 612; ++x) EXPECT_EQ(Px(x, Mitte() - 100), blue) << x;
  // x 5 is column 1 after the wrap. It is checked in place of x 4, where the left frame line lies.
  EXPECT_EQ(Px(5, Mitte() + 100), blue);
  // No pixel in the middle is blue, so the wrap does not draw a line from the right end back to
  // the left edge.
  EXPECT_FALSE(AnyIn(9, 607, 9, Unten() - 1, blue)) << "nothing between the two ends";
}

TEST_F(TQZ_PlotDrawing, TheCursorIsAPurpleColumnFromTheTopFrameToAboveTheBottom) {
  FPlot.DrawCursor(700);  // column 91 after the wrap
  // The cursor covers the top frame pixel at y 8 but stops one row above the bottom frame.
  for (int y = 8; y < Unten(); ++y) ASSERT_EQ(Px(95, y), kPurple) << y;
  EXPECT_EQ(Px(95, Unten()), kBlack);
  // The neighbouring columns have no purple, so the cursor is exactly one pixel wide.
  EXPECT_FALSE(AnyIn(94, 94, 0, Unten(), kPurple));
  EXPECT_FALSE(AnyIn(96, 96, 0, Unten(), kPurple));
}

TEST_F(TQZ_PlotDrawing, AClearedBandIsWhiteWithItsVerticalGridAndFrameBack) {
  const QRgb red = Rgb(kRedColor);
  std::vector<double> ramp;
  // A ramp from -200 to 199, repeated over all 609 columns, puts red somewhere in every column.
  // Any column left uncleared can then be found.
  for (int i = 0; i < G().MeasCount(); ++i) ramp.push_back((i % 400) - 200);
  FPlot.DrawMeasurement(1, ramp, 0, 1, kRedColor);
  FPlot.ClearRange(80, 40);  // x 84..123
  // Inside the band only the vertical grid at x 104 comes back. The horizontal division rows stay
  // white, because ClearRange does not redraw them and AxesRange does.
  for (int x = 84; x <= 123; ++x)
    for (int y = 9; y < Unten(); ++y) {
      const QRgb want = x == 104 && DottedOn(y, 8) ? kSilver : kWhite;
      ASSERT_EQ(Px(x, y), want) << x << "," << y;
    }
  EXPECT_EQ(Px(100, 8), kBlack);
  EXPECT_EQ(Px(100, Unten()), kBlack);
  EXPECT_TRUE(AnyIn(83, 83, 9, Unten() - 1, red)) << "the trace left of the band stays";
  EXPECT_TRUE(AnyIn(124, 124, 9, Unten() - 1, red)) << "the trace right of the band stays";

  // Across the wrap: the rest from the left edge, frame and labels restored.
  FPlot.ClearRange(600, 40);
  // 600 + 40 runs 31 columns past 608. The clear covers x 604..612 and then columns 0..30, which
  // are x 4..34.
  EXPECT_FALSE(AnyIn(604, 612, 9, Unten() - 1, red));
  EXPECT_FALSE(AnyIn(5, 34, 9, Unten() - 1, red));
  // Column 31 (x 35) is the first column past the wrapped band, so its trace is still there.
  EXPECT_TRUE(AnyIn(35, 35, 9, Unten() - 1, red));
  // Clearing from the left edge redraws the whole left frame line, including its top and bottom
  // corners.
  for (int y = 8; y <= Unten(); ++y) ASSERT_EQ(Px(4, y), kBlack) << y;
  const int top = Mitte() - TextHeight() / 2;
  // The "0" label sits inside the cleared band on the centre row, so the clear must draw it again.
  EXPECT_TRUE(AnyDarkIn(8, 8 + FPlot.YInfo(1).TextPixel, top, top + TextHeight())) << "the '0' label is back";
}

TEST_F(TQZ_PlotDrawing, TheNextPartialRedrawPutsGridAndFrameBackWhereverTheLastTickDrew) {
  // A trace over the grid line at x 104 and the cursor on the top frame at
  // x 124, then a tick far from both.
  const QRgb red = Rgb(kRedColor);
  // Searches upward from 20 for a row where the vertical grid at x 104 has an "on" dot. The later
  // silver check then depends on a real grid pixel.
  int v = 20;
  while (!DottedOn(Mitte() - v, 8)) ++v;
  // Columns 60..119 are x 64..123 and cross the grid line at x 104. The cursor at column 120 is x
  // 124 and covers the top frame pixel.
  FPlot.ClearRange(60, 60);
  FPlot.AxesRange(60, 60);
  FPlot.DrawMeasurement(1, Flat(60, v), 60, 1, kRedColor);
  FPlot.DrawCursor(120);
  ASSERT_EQ(Px(104, Mitte() - v), red);
  ASSERT_EQ(Px(124, 8), kPurple);
  // This tick lies far from both. The chart must still restore the grid and frame wherever the
  // previous tick drew.
  FPlot.ClearRange(300, 40);
  FPlot.AxesRange(300, 40);
  EXPECT_EQ(Px(104, Mitte() - v), kSilver) << "the grid lies over the trace again";
  EXPECT_EQ(Px(103, Mitte() - v), red) << "the trace beside the line stays";
  EXPECT_EQ(Px(124, 8), kBlack) << "the frame over the cursor";
  // Only the cursor's frame pixel is restored. Its column below the frame stays purple until a
  // ClearRange covers column 120.
  EXPECT_EQ(Px(124, 100), kPurple) << "the cursor's column stays until it is cleared";
  // Nothing was drawn there since: the next partial redraw leaves it alone.
  const QImage left = FPlot.Image().copy(0, 0, 390, FPlot.Image().height());
  // After the restore, nothing new was drawn left of x 390. A second far-away tick must leave that
  // area exactly as it was.
  FPlot.ClearRange(400, 40);
  FPlot.AxesRange(400, 40);
  EXPECT_EQ(FPlot.Image().copy(0, 0, 390, FPlot.Image().height()), left);
}

TEST(TQZ_PlotScreen, ATickRepaintsTheColumnsItDrewAndALabelChangeRepaintsAll) {
  TQZ_Plot plot;
  plot.resize(617, 530);
  // paints gathers the repaint requests from the widget. Each Take below is read as the area asked
  // for since the previous step.
  TPaintRegions paints(&plot);
  plot.ClearRange(300, 40);
  plot.AxesRange(300, 40);
  plot.DrawMeasurement(1, Flat(40, 30), 300, 1, kRedColor);
  plot.DrawCursor(340);
  // DrawBitmap pushes what the tick drew to the screen. The expected area covers the drawn columns
  // only, over the full widget height.
  plot.DrawBitmap();
  // Columns 300..339 are x 304..343 (304 a grid line), the cursor x 344; a
  // trace may start one column to the left, at its last point.
  const QRect tick = paints.Take().boundingRect();
  EXPECT_GE(tick.left(), 303);
  EXPECT_LE(tick.left(), 304);
  EXPECT_EQ(tick.right(), 344);
  EXPECT_EQ(tick.top(), 0);
  EXPECT_EQ(tick.height(), plot.height());

  // A second DrawBitmap with nothing drawn in between asks for no repaint.
  plot.DrawBitmap();
  EXPECT_TRUE(paints.Take().isEmpty()) << "nothing new drawn";

  // A unit or legend change affects label areas anywhere in the widget, so the whole rectangle is
  // repainted.
  plot.SetUnitText(1, "Hz");
  EXPECT_EQ(paints.Take().boundingRect(), plot.rect());
  plot.SetLegend({{"Ch1", "1,5", "1,2", "0,1", kRedColor}});
  EXPECT_EQ(paints.Take().boundingRect(), plot.rect());
}

TEST_F(TQZ_PlotDrawing, PersistColumnsDrawFullWordsAsRunsAndOtherBitsSingly) {
  const QRgb green = Rgb(kGreenColor);
  // Row 0 of a persist column is drawn at y = Mitte - MittePersist. Bit b of word w is drawn at
  // top + 32 * w + b.
  const int top = Mitte() - FPlot.MittePersist();  // y of row 0
  // Rounds up. For example, if top were 10, then (30 + 31) / 32 = 1 and y0 = 42.
  const int w0 = (40 - top + 31) / 32;              // first word lying wholly below y = 40
  const int y0 = top + 32 * w0;
  // Gives three more words than the frame needs, so column 51 also has set bits below the bottom
  // frame, which must be clipped.
  const size_t words = static_cast<size_t>((Unten() - top) / 32 + 3);
  std::vector<TPersistColumn> persist(52, TPersistColumn(words, 0));
  TPersistColumn& col = persist[50];
  // Two full words form one run of 64 pixels, y0..y0 + 63. 0x5 sets bits 0 and 2, so rows y0 + 64
  // and y0 + 66 are set and y0 + 65 is not.
  col[static_cast<size_t>(w0)] = col[static_cast<size_t>(w0) + 1] = 0xFFFFFFFFu;
  col[static_cast<size_t>(w0) + 2] = 0x5;
  // Column 51 is full everywhere: it stops above the bottom frame.
  std::fill(persist[51].begin(), persist[51].end(), 0xFFFFFFFFu);

  // Draws columns 50 and 51 (x 54 and 55). persist is indexed by plot column, so it needs entries
  // up to 51.
  FPlot.DrawPersist(1, persist, 50, 2, kGreenColor);
  for (int y = y0; y < y0 + 64; ++y) ASSERT_EQ(Px(54, y), green) << y;
  // An unchanged pixel matches its untouched neighbour at x 53, whatever the background is.
  EXPECT_EQ(Px(54, y0 - 1), Px(53, y0 - 1)) << "nothing above the run";
  EXPECT_EQ(Px(54, y0 + 64), green);
  EXPECT_NE(Px(54, y0 + 65), green);
  EXPECT_EQ(Px(54, y0 + 66), green);
  EXPECT_FALSE(AnyIn(54, 54, y0 + 67, Unten(), green));
  // Column 51 is set everywhere, yet it is drawn only from the image top or row 0, whichever is
  // lower, down to the row above the bottom frame.
  for (int y = std::max(top, 0); y < Unten(); ++y) ASSERT_EQ(Px(55, y), green) << y;
  EXPECT_EQ(Px(55, Unten()), kBlack);
}

// A persist image as the graphic window keeps it: one column per plot column.
struct ColumnImage {
  std::vector<TPersistColumn> Columns;
  // Out-of-range columns give an empty span, so drawing past the stored columns reads nothing.
  std::span<const uint32_t> Column(int c) const {
    return c >= 0 && c < static_cast<int>(Columns.size()) ? std::span<const uint32_t>(Columns[static_cast<size_t>(c)])
                                                          : std::span<const uint32_t>();
  }
};

TEST_F(TQZ_PlotDrawing, PersistColumnsPastTheRightEndComeFromTheFirstPlotColumns) {
  const QRgb green = Rgb(kGreenColor);
  const int top = Mitte() - FPlot.MittePersist();
  // Picks a word that starts somewhere around y 100, so its first few rows fall inside the frame.
  const int w = (100 - top) / 32;  // a word lying wholly inside the frame
  const int y = top + 32 * w;
  ColumnImage image{std::vector<TPersistColumn>(static_cast<size_t>(G().MeasCount()), TPersistColumn(40, 0))};
  image.Columns[608][static_cast<size_t>(w)] = 0x1;  // last plot column: row y
  image.Columns[0][static_cast<size_t>(w)] = 0x4;    // first plot column: row y + 2
  image.Columns[1][static_cast<size_t>(w)] = 0x10;   // second: row y + 4
  // Three columns from 608 are 608, then 0 and 1 after the wrap. Bit 0 of column 608 is row y, bit
  // 2 of column 0 is y + 2, and bit 4 of column 1 is y + 4.
  FPlot.DrawPersist(1, image, 608, 3, kGreenColor);
  EXPECT_EQ(Px(612, y), green);
  EXPECT_EQ(Px(4, y + 2), green);
  EXPECT_EQ(Px(5, y + 4), green);
  // Rows below y + 4 in the first two columns stay clear, so only the set bits are drawn.
  EXPECT_FALSE(AnyIn(4, 5, y + 5, Unten() - 1, green));
}

TEST_F(TQZ_PlotDrawing, ANarrowerLabelLeavesNoRemainsOfAWiderOne) {
  // At 0.001 units per division, absolute notation around 123456.25 gives labels far wider than "
  // -1". This leaves a strip that only the wide labels touched.
  FPlot.SetUnitsPerDiv(1, 0.001);
  FPlot.SetAbsNotation(1, true, 123456.25);  // " 123456.251" and the like
  const int wide = FPlot.YInfo(1).TextPixel;
  const int narrow = TextWidth(" -1");
  ASSERT_GT(wide, narrow + 10);
  const int h = TextHeight();
  for (int f : {-1, 0, 1}) {
    const int top = G().DivisionY(f) - h / 2;
    // Makes sure the wide text really reached past the narrow width before testing that it is
    // erased.
    ASSERT_TRUE(AnyDarkIn(8 + narrow + 2, 8 + wide - 1, top, top + h - 1)) << "wide label at " << f;
  }
  FPlot.SetAbsNotation(1, false, 0);  // " 1", "0", " -1"
  for (int f : {-1, 0, 1}) {
    const int top = G().DivisionY(f) - h / 2;
    // After narrow labels replace the wide ones, the whole box once used by the wide text must be
    // white. The test starts one pixel past the narrow text's end.
    for (int y = top; y < top + h; ++y)
      for (int x = 8 + narrow + 1; x < 8 + wide; ++x) ASSERT_EQ(Px(x, y), kWhite) << "f " << f << " at " << x << "," << y;
  }
}

TEST_F(TQZ_PlotDrawing, ATimeAxisEndCountsTheLabelsBackFromTheRightEdgeUntilItIsCleared) {
  // 100 ms per column and a division every 100 columns give labels 10 s apart.
  FPlot.SetIntervalMs(100);
  const auto texts = [this] {
    std::vector<std::string> out;
    for (const QString& t : FPlot.TimeTexts()) out.push_back(t.toStdString());
    return out;
  };
  const std::vector<std::string> sweep = texts();
  ASSERT_EQ(sweep, (std::vector<std::string>{"0s", "10s", "20s", "30s", "40s", "50s", "60s"}));
  // The band below the bottom frame, where the time labels are drawn.
  const QRect strip(0, Unten() + 1, FPlot.Image().width(), FPlot.Image().height() - Unten() - 1);
  const QImage sweepStrip = FPlot.Image().copy(strip);

  // Column 608 lies 2 s back: 62.8 s at column 0, 2.8 s at column 600.
  FPlot.SetTimeAxisEnd(2.0);
  // The end is 2 s back at column 608. Column 0 is 608 * 0.1 + 2 = 62.8 s back, shown as -63s.
  // Column 600 is 0.8 + 2 = 2.8 s back, shown as -3s.
  EXPECT_EQ(FPlot.TimeAxisEnd(), 2.0);
  EXPECT_EQ(texts(), (std::vector<std::string>{"-63s", "-53s", "-43s", "-33s", "-23s", "-13s", "-3s"}));
  EXPECT_NE(FPlot.Image().copy(strip), sweepStrip);

  // A full redraw and a resize keep counting back, from the new right edge.
  FPlot.ClearBitmap();
  EXPECT_EQ(texts().front(), "-63s");
  // 409 columns end at 408. Column 0 is then 40.8 + 2 = 42.8 s back, so labels run from -43s to
  // -3s.
  FPlot.resize(417, 530);  // 409 columns
  FPlot.Paint();
  EXPECT_EQ(texts(), (std::vector<std::string>{"-43s", "-33s", "-23s", "-13s", "-3s"}));
  FPlot.resize(617, 530);
  FPlot.Paint();

  // Clearing the end brings back the forward sweep labels and exactly the same pixels in the
  // strip.
  FPlot.SetTimeAxisEnd(std::nullopt);
  EXPECT_EQ(texts(), sweep);
  EXPECT_EQ(FPlot.Image().copy(strip), sweepStrip);
}

TEST_F(TQZ_PlotDrawing, TracesThroughTheLeftLabelsPassBeneathThem) {
  const QRgb red = Rgb(kRedColor);
  FPlot.DrawMeasurement(1, Flat(100, 0), 0, 1, kRedColor);  // along the centre, over the "0"
  const int tw = TextWidth("0");
  // The label is drawn after the trace, so the "0" text covers every pixel of the centre row
  // within its width.
  for (int x = 8; x < 8 + tw; ++x) EXPECT_NE(Px(x, Mitte()), red) << x;
  // Past the label box the same trace is visible again.
  EXPECT_EQ(Px(8 + FPlot.YInfo(1).TextPixel + 4, Mitte()), red);
}

TEST_F(TQZ_PlotDrawing, UnitLabelsAreBoxesInTheAxisColourOnBothFrameLines) {
  // 0.002 per division with unit "Hz" makes the label " mHz", as the tests below spell out.
  FPlot.SetUnitsPerDiv(1, 0.002);
  FPlot.SetUnitColor(1, kBlueColor);
  FPlot.SetUnitText(1, "Hz");  // " mHz"
  // The box starts at x 12 and reaches 4 pixels past the text width, so its last pixel is boxEnd -
  // 1.
  const int boxEnd = 12 + TextWidth(" mHz") + 4;
  for (int y : {8, Unten()}) {
    EXPECT_EQ(Px(12, y), Rgb(kBlueColor)) << y;
    EXPECT_EQ(Px(boxEnd - 1, y), Rgb(kBlueColor)) << y;
    const QRgb box = Rgb(kBlueColor);
    // Some pixel inside the box differs from its fill colour, so text was drawn into it.
    EXPECT_TRUE(AnyWhere(14, boxEnd - 3, y - TextHeight() / 2, y + TextHeight() / 2, [box](QRgb p) { return p != box; }))
        << "text in the box at " << y;
  }
  // A shorter unit gives its old box back to the frame line.
  FPlot.SetUnitText(1, "");  // " m"
  // An empty unit leaves just " m". The part of the old box past the shorter one must go back to
  // black frame line with no blue left.
  const int shortEnd = 12 + TextWidth(" m") + 4;
  for (int y : {8, Unten()}) {
    EXPECT_EQ(Px(boxEnd - 1, y), kBlack) << y;
    EXPECT_FALSE(AnyIn(shortEnd, boxEnd - 1, y - TextHeight() / 2, y + TextHeight() / 2, Rgb(kBlueColor))) << y;
  }
}

TEST_F(TQZ_PlotDrawing, TheRightAxisLabelsAppearOnlyWithIt) {
  const int h = TextHeight();
  // Right-axis labels end 8 pixels left of the right frame line.
  const int right = G().FRechtsGrid - 8;
  const int top = G().DivisionY(1) - h / 2;
  const int labelFrom = right - TextWidth(" 1");
  // Before SetUseY2 there is no text in that box.
  EXPECT_FALSE(AnyDarkIn(labelFrom, right - 1, top, top + h - 1));
  FPlot.SetUseY2(true);
  EXPECT_TRUE(AnyDarkIn(labelFrom, right - 1, top, top + h - 1));
  // No dark pixels between the label end and the frame show that the labels are right-aligned to
  // this edge.
  EXPECT_FALSE(AnyDarkIn(right, G().FRechtsGrid - 1, top, top + h - 1)) << "right-aligned to the frame - 8";
}

TEST_F(TQZ_PlotDrawing, ClearBitmapAndAResizeLetTheOwnerRedrawItsTraces) {
  // Both ClearBitmap and a resize followed by Paint call this callback to redraw. ResetYOld keeps
  // the redrawn trace from joining an old last point.
  FPlot.SetOnDrawMeasurement([&] {
    FPlot.ResetYOld();
    FPlot.DrawMeasurement(1, Flat(30, 50), 200, 1, kGreenColor);
  });
  FPlot.DrawCursor(100);
  FPlot.ClearBitmap();
  // x 215 is column 211, inside the callback's columns 200..229.
  EXPECT_EQ(Px(215, Mitte() - 50), Rgb(kGreenColor));
  // The cursor at column 100 (x 104) is not part of the callback, so ClearBitmap leaves it gone.
  EXPECT_NE(Px(104, 100), kPurple) << "the rest is wiped";
  FPlot.resize(700, 300);
  FPlot.Paint();
  EXPECT_EQ(FPlot.Image().size(), QSize(700, 300));
  EXPECT_EQ(Px(215, Mitte() - 50), Rgb(kGreenColor));
}

TEST(TQZ_PlotSettings, NothingIsDrawnBeforeTheImageExists) {
  TQZ_Plot plot;
  plot.resize(400, 300);
  // None of these calls comes after a Paint, so each must do nothing while the image is null.
  plot.Axes();
  plot.AxesRange(0, 10);
  plot.ClearBitmap();
  plot.ClearRange(0, 10);
  plot.DrawCursor(3);
  plot.DrawMeasurement(1, Flat(5, 1), 0, 1, kRedColor);
  plot.DrawPersist(1, std::vector<TPersistColumn>(3, TPersistColumn(4, 1)), 0, 3, kRedColor);
  plot.SetUnitsPerDiv(1, 0.5);
  plot.SetFormatSettings({',', '.'});
  EXPECT_TRUE(plot.Image().isNull());
  // Setters still store their values, which will be used once Paint creates the image.
  EXPECT_EQ(plot.GetUnitsPerDiv(1), 0.5) << "settings are kept for later";
}

TEST(TQZ_PlotSettings, ATinyPlotDrawsOnlyInsideItsImage) {
  // Sizes where the frame, the divisions or the columns have no room.
  for (const QSize size : {QSize(10, 20), QSize(3, 3), QSize(200, 35), QSize(1, 200)}) {
    TQZ_Plot plot;
    plot.resize(size);
    // The second axis is switched on so its labels and margin must also fit into the tiny sizes.
    plot.SetUseY2(true);
    plot.Paint();
    // Only the image size is checked. The calls after it must run to completion even where frame,
    // divisions or columns have no room, with channel 26, values of 1e6 and every persist bit set.
    ASSERT_EQ(plot.Image().size(), size);
    plot.ClearRange(0, 50);
    plot.AxesRange(0, 50);
    plot.DrawMeasurement(1, Flat(50, 1e6), 0, 26, kRedColor);
    plot.DrawPersist(2, std::vector<TPersistColumn>(50, TPersistColumn(64, 0xFFFFFFFFu)), 0, 50, kRedColor);
    plot.DrawCursor(7);
    plot.ClearBitmap();
  }
}

TEST(TQZ_PlotSettings, AxisIndicesOutsideOneAndTwoAreIgnored) {
  TQZ_Plot plot;
  plot.resize(400, 300);
  plot.Paint();
  const QImage before = plot.Image().copy();
  for (int index : {0, 3, -1}) {
    // Every setter below is given indices 0, 3 and -1. The getters must then report defaults, and
    // DrawMeasurement must draw nothing.
    plot.SetAbsNotation(index, true, 5);
    plot.SetENotation(index, true);
    plot.SetUnitColor(index, kRedColor);
    plot.SetUnitText(index, "x");
    plot.SetUnitsPerDiv(index, 7);
    plot.DrawMeasurement(index, Flat(5, 1), 0, 1, kRedColor);
    EXPECT_FALSE(plot.GetAbsNotation(index));
    EXPECT_FALSE(plot.GetENotation(index));
    EXPECT_EQ(plot.GetUnitsPerDiv(index), 1.0);
    EXPECT_EQ(plot.GetUnitColor(index), 0u);
    EXPECT_EQ(plot.GetUnitText(index), "");
  }
  // Axes 1 and 2 keep their defaults, so a bad index is not mapped onto a valid axis.
  for (int index : {1, 2}) {
    EXPECT_FALSE(plot.GetAbsNotation(index));
    EXPECT_EQ(plot.GetUnitsPerDiv(index), 1.0);
    EXPECT_EQ(plot.GetUnitText(index), "");
  }
  // The image matches the copy taken before, pixel for pixel, so none of the rejected calls drew
  // anything.
  EXPECT_EQ(plot.Image(), before);
}

TEST(TQZ_PlotSettings, TheIntervalIsAtLeastOneMillisecond) {
  TQZ_Plot plot;
  // The default is already the lower bound of 1 ms.
  EXPECT_EQ(plot.IntervalMs(), 1);
  // 0 and negative values are raised to 1, and values above 1 are kept.
  for (const auto& [set, got] : {std::pair{100, 100}, std::pair{0, 1}, std::pair{-5, 1}}) {
    plot.SetIntervalMs(set);
    EXPECT_EQ(plot.IntervalMs(), got) << set;
  }
}

TEST(TQZ_PlotSettings, AdjustWidthMakesTheDataWidthAMultipleOfTwenty) {
  TQZ_Plot plot;
  plot.resize(517, 300);
  // 517 - 8 = 509 columns round down to the multiple of 20 below, which is 500. The data end
  // FRechts becomes 4 + 500, while the grid frame stays at 509.
  plot.SetAdjustWidth(true);
  EXPECT_EQ(plot.MeasCount(), 500);
  EXPECT_EQ(plot.Geometry().FRechts, 504);
  EXPECT_EQ(plot.Geometry().FRechtsGrid, 509);
  plot.SetAdjustWidth(false);
  // Turning the option off gives back the full 509 columns.
  EXPECT_EQ(plot.MeasCount(), 509);
}

// ---------------------------------------------------------------------------
// Labels outside the frame, bands, overlays, mouse and export.

// 617 x 530 with the labels outside; the left axis in ms (labels -4 .. 4).
class TQZ_PlotOutside : public ::testing::Test {
 protected:
  void SetUp() override {
    FPlot.resize(617, 530);
    // All settings come before Paint, so the first image already uses the outside layout with
    // millisecond labels.
    FPlot.SetUnitsPerDiv(1, 0.002);
    FPlot.SetUnitText(1, "s");
    FPlot.SetUnitColor(1, kBlueColor);
    FPlot.SetLabelsOutside(true);
    FPlot.Paint();
    ASSERT_FALSE(FPlot.Image().isNull());
  }
  QRgb Px(int x, int y) const { return FPlot.Image().pixel(x, y); }
  const TPlotGeometry& G() const { return FPlot.Geometry(); }
  // Counts matching pixels over an inclusive rectangle.
  int Count(int x0, int x1, int y0, int y1, QRgb c) const {
    int n = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) n += Px(x, y) == c ? 1 : 0;
    return n;
  }
  bool AnyDark(int x0, int x1, int y0, int y1) const {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        if (qGray(Px(x, y)) < 128) return true;
    return false;
  }
  void Send(QEvent* e) { QApplication::sendEvent(&FPlot, e); }
  void Mouse(QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
    // Position and global position are given explicitly. sendEvent delivers the event
    // synchronously, so the callbacks have run by the time Mouse returns.
    QMouseEvent e(type, QPointF(pos), FPlot.mapToGlobal(QPointF(pos)), button, buttons, Qt::NoModifier);
    Send(&e);
  }

  TQZ_Plot FPlot;
};

TEST_F(TQZ_PlotOutside, TheDataAreaStartsRightOfTheWidestLabelAndBelowTheUnitStrip) {
  // Divisions -2..2 of 2 ms: "-4" is the widest label.
  EXPECT_EQ(FPlot.DataLeft(), 4 + TextWidth("-4") + 6);
  // The unit strip above the frame is one text height plus 8 pixels tall.
  EXPECT_EQ(FPlot.DataTop(), TextHeight() + 8);
  // The columns fill the space between the new left frame and FRechts, so wider labels mean fewer
  // columns.
  EXPECT_EQ(FPlot.MeasCount(), G().FRechts - FPlot.DataLeft());
  EXPECT_EQ(Px(FPlot.DataLeft(), G().FMitte), kBlack) << "left frame line";
  EXPECT_EQ(Px(FPlot.DataLeft() + 50, FPlot.DataTop()), kBlack) << "top frame line";

  // Wider labels push the frame right; the columns follow.
  FPlot.SetUnitsPerDiv(1, 123456);  // " k": -246,912 .. 246,912
  // At 123456 per division, the outer labels at ±2 divisions are ±246,912 with the " k" prefix.
  // The frame moves right by the width of that text.
  EXPECT_EQ(FPlot.DataLeft(), 4 + TextWidth("-246,912") + 6);
  EXPECT_EQ(Px(FPlot.DataLeft(), G().FMitte), kBlack);
  EXPECT_EQ(G().ColumnX(0), FPlot.DataLeft());

  // A second axis takes room on the right.
  const int rechts = G().FRechtsGrid;
  // At 1e-9 per division the second axis labels run to "-2". The right frame moves left by that
  // width plus 4 and 6 pixels of margin.
  FPlot.SetUnitsPerDiv(2, 1e-9);
  FPlot.SetUseY2(true);
  EXPECT_EQ(G().FRechtsGrid, 617 - 4 - TextWidth("-2") - 6);
  EXPECT_LT(G().FRechtsGrid, rechts);
}

TEST_F(TQZ_PlotOutside, TheUnitBoxIsShownOnceAboveTheFrameWithThePerDivisionText) {
  FPlot.SetPerDivText(1, "2 ms/div");
  const QRgb blue = Rgb(kBlueColor);
  // The left axis unit box is drawn in blue inside the strip.
  EXPECT_GT(Count(FPlot.DataLeft(), 300, 0, FPlot.DataTop() - 1, blue), 0) << "unit box in the strip";
  // No blue at or below DataTop means the box is not also drawn on the frame lines, as it is in
  // the classic layout.
  EXPECT_EQ(Count(0, 616, FPlot.DataTop(), 529, blue), 0) << "no unit box on or below the frame";
  // The per-division text stands right of the box.
  const int boxRight = [&] {
    // Finds the rightmost column with blue in the strip, which is the box's right edge.
    int r = 0;
    for (int x = 0; x < 617; ++x)
      if (Count(x, x, 0, FPlot.DataTop() - 1, blue) > 0) r = x;
    return r;
  }();
  EXPECT_TRUE(AnyDark(boxRight + 2, boxRight + 6 + TextWidth("2 ms/div"), 0, FPlot.DataTop() - 1));
}

TEST_F(TQZ_PlotOutside, LabelsNeverCoverATraceAndStayOutOfTheFrame) {
  const int w = FPlot.MeasCount();
  // Full-width traces: red on the centre row for channel 1, and green 100 rows up for channel 2.
  FPlot.DrawMeasurement(1, Flat(static_cast<size_t>(w), 0), 0, 1, kRedColor);
  FPlot.DrawMeasurement(1, Flat(static_cast<size_t>(w), 100), 0, 2, kGreenColor);
  // "-2" and "-4" have the same width in the fixed font. The frame stays put, so only the labels
  // are redrawn and the traces are not cleared.
  FPlot.SetUnitsPerDiv(1, 0.001);  // same label widths: only the labels are redrawn
  // Every column inside the frame keeps both traces, so no label was drawn over them.
  for (int x = FPlot.DataLeft() + 1; x < G().FRechts; ++x) {
    ASSERT_EQ(Px(x, G().FMitte), Rgb(kRedColor)) << x;
    ASSERT_EQ(Px(x, G().FMitte - 100), Rgb(kGreenColor)) << x;
  }
  // Text pixels only left of the frame, none inside it at the label rows.
  EXPECT_TRUE(AnyDark(0, FPlot.DataLeft() - 1, G().FMitte - 100 - 8, G().FMitte - 100 + 8));
}

// YLabelStep returns how many divisions apart the drawn labels are.
TEST_F(TQZ_PlotOutside, LabelsAreThinnedToEverySecondDivisionWhenCrowded) {
  // The step rule the chart uses at its divisions' spacing.
  EXPECT_EQ(YLabelStep(G().DivisionSpacing(), TextHeight()), 1);
  // A low chart: labels drawn at most one per two text heights, never overlapping.
  TQZ_Plot plot;
  // 160 pixels high puts the divisions close enough that a step above 1 may be needed.
  plot.resize(400, 160);
  plot.SetLabelsOutside(true);
  plot.Paint();
  const TPlotGeometry& g = plot.Geometry();
  const int step = YLabelStep(g.DivisionSpacing(), TextHeight());
  // Each pair of labels that is drawn must be at least two text heights apart.
  for (int f = -g.Divisions(); f + step <= g.Divisions(); f += step)
    EXPECT_GE(g.DivisionY(f) - g.DivisionY(f + step), 2 * TextHeight());
}

TEST_F(TQZ_PlotOutside, BandsFillTheirColumnsAndClipOnTheirChannelsRows) {
  const TPlotGeometry& g = G();
  // Channel 1: -20..+30 around the centre; channels 2 and 3 wholly above the frame.
  FPlot.DrawBand(1, Flat(3, -20), Flat(3, 30), 10, 1, kRedColor);
  // Values of 1e6 and 2e6 put the whole band above the frame. It collapses to one pixel on a row
  // set by its channel: Top + 2 for channel 2 and Top + 3 for channel 3.
  FPlot.DrawBand(1, Flat(3, 1e6), Flat(3, 2e6), 20, 2, kRedColor);
  FPlot.DrawBand(1, Flat(3, 1e6), Flat(3, 2e6), 20, 3, kRedColor);
  const int x = g.ColumnX(10);
  // The band colour is read from the image, so the checks work for any tint the chart picks.
  const QRgb band = Px(x, g.FMitte);
  EXPECT_NE(band, kWhite);
  EXPECT_NE(band, Rgb(kRedColor)) << "a lighter tint than the trace";
  EXPECT_GT(qRed(band), qGreen(band));
  // The lower bound -20 maps to 20 rows below the centre and the upper 30 to 30 rows above,
  // inclusive at both ends.
  for (int y = g.FMitte - 30; y <= g.FMitte + 20; ++y) ASSERT_EQ(Px(x, y), band) << y;
  EXPECT_NE(Px(x, g.FMitte - 31), band);
  EXPECT_NE(Px(x, g.FMitte + 21), band);
  // Clipped bands: one pixel each, on rows of their own.
  const int x2 = g.ColumnX(20);
  EXPECT_EQ(Px(x2, g.Top + 2), band);
  EXPECT_EQ(Px(x2, g.Top + 3), band);
  // Below the two clipped rows this column holds no band colour, so each clipped band is a single
  // pixel.
  EXPECT_EQ(Count(x2, x2, g.Top + 4, g.FUnten - 1, band), 0);

  // Across the right end the band goes on at the left edge.
  FPlot.DrawBand(1, Flat(4, -5), Flat(4, 5), FPlot.MeasCount() - 2, 1, kRedColor);
  // Four columns from MeasCount - 2 fill the last two columns and then columns 0 and 1.
  for (const int c : {FPlot.MeasCount() - 2, FPlot.MeasCount() - 1, 0, 1}) EXPECT_EQ(Px(g.ColumnX(c), g.FMitte), band) << c;
}

TEST_F(TQZ_PlotOutside, TheReadOutIsPaintedOverTheImageNotIntoIt) {
  const QImage before = FPlot.Image().copy();
  // The read-out line sits at column 200. The box lists the time and a channel line with its
  // colour.
  FPlot.SetReadOut(200, {{"0,200s", 0x000000}, {"Ch1  1,5 ms", kRedColor}});
  FPlot.SetLegend({{"Ch1", "1,5", "1,2", "0,1", kRedColor}});
  // Read-out and legend are overlays: the image itself stays unchanged, and Snapshot combines the
  // overlays with it.
  EXPECT_EQ(FPlot.Image(), before);
  const QImage shot = FPlot.Snapshot();
  ASSERT_EQ(shot.size(), before.size());
  EXPECT_NE(shot, before);
  const int x = FPlot.DataLeft() + 200;
  EXPECT_NE(shot.pixel(x, G().FUnten - 20), before.pixel(x, G().FUnten - 20)) << "the read-out line";
  bool red = false;
  for (int y = G().Top; y < G().FUnten && !red; ++y)
    for (int dx = 8; dx < 120 && !red; ++dx) red = qRed(shot.pixel(x + dx, y)) > 150 && qGreen(shot.pixel(x + dx, y)) < 100;
  EXPECT_TRUE(red) << "the box beside the line shows the channel line in its colour";
  FPlot.ClearReadOut();
  FPlot.SetLegend({});
  // With both overlays cleared, the snapshot equals the plain image again.
  EXPECT_EQ(FPlot.Snapshot(), before);
}

TEST_F(TQZ_PlotOutside, TheMouseReportsMovesWheelAndDragsWithTheColumnUnderIt) {
  std::vector<TPlotMouse> got;
  FPlot.SetOnMouse([&](TPlotMouse m) { got.push_back(m); });
  const int left = FPlot.DataLeft();
  const int mid = G().FMitte;
  Mouse(QEvent::MouseMove, {left + 50, mid}, Qt::NoButton, Qt::NoButton);
  // A position left of the data area reports column -1.
  Mouse(QEvent::MouseMove, {left - 3, mid}, Qt::NoButton, Qt::NoButton);
  // An angle delta of 240 is two notches of 120 each, reported as 2 wheel steps at column 10 with
  // the Control modifier.
  QWheelEvent wheel(QPointF(left + 10, mid), FPlot.mapToGlobal(QPointF(left + 10, mid)), {}, {0, 240}, Qt::NoButton,
                    Qt::ControlModifier, Qt::NoScrollPhase, false);
  Send(&wheel);
  // The press reports nothing by itself. A drag starts only once the mouse has moved far enough.
  Mouse(QEvent::MouseButtonPress, {left + 100, mid}, Qt::LeftButton, Qt::LeftButton);
  // One pixel is below the drag threshold, so it reports a plain Move at column 101.
  Mouse(QEvent::MouseMove, {left + 101, mid}, Qt::NoButton, Qt::LeftButton);  // below the drag distance
  // Passing the threshold reports DragStart at the press column 100 and then Drag with offsets
  // from the press point: 130 - 100 = 30 and -10.
  Mouse(QEvent::MouseMove, {left + 130, mid - 10}, Qt::NoButton, Qt::LeftButton);
  Mouse(QEvent::MouseButtonRelease, {left + 140, mid + 5}, Qt::LeftButton, Qt::NoButton);
  QEvent leave(QEvent::Leave);
  Send(&leave);

  // Eight events for eight sends: the press reports nothing, and the move at +130 reports both
  // DragStart and Drag.
  const struct {
    TPlotMouse::Kind What;
    int Column, Steps, DX, DY;
  } want[] = {
      {TPlotMouse::Move, 50, 0, 0, 0},      {TPlotMouse::Move, -1, 0, 0, 0},       {TPlotMouse::Wheel, 10, 2, 0, 0},
      {TPlotMouse::Move, 101, 0, 0, 0},     {TPlotMouse::DragStart, 100, 0, 0, 0}, {TPlotMouse::Drag, 130, 0, 30, -10},
      {TPlotMouse::DragEnd, 140, 0, 40, 5}, {TPlotMouse::Leave, -1, 0, 0, 0},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].What, want[i].What);
    EXPECT_EQ(got[i].Column, want[i].Column);
    EXPECT_EQ(got[i].WheelSteps, want[i].Steps);
    EXPECT_EQ(got[i].DX, want[i].DX);
    EXPECT_EQ(got[i].DY, want[i].DY);
  }
  EXPECT_EQ(got[2].Modifiers, Qt::ControlModifier);
}

TEST_F(TQZ_PlotOutside, SaveSvgWritesTracesAsVectorsAndLabelsAsText) {
  FPlot.SetPerDivText(1, "2 ms/div");
  const int w = FPlot.MeasCount();
  std::vector<double> wave(static_cast<size_t>(w));
  for (size_t i = 0; i < wave.size(); ++i) wave[i] = 80.0 * std::sin(static_cast<double>(i) * 0.05);
  // The export draws through this callback, which ClearBitmap also calls. The callback must reset
  // the last point before each full redraw.
  FPlot.SetOnDrawMeasurement([&] {
    FPlot.ResetYOld();
    FPlot.DrawBand(1, Flat(wave.size(), -30), Flat(wave.size(), 30), 0, 1, kRedColor);
    FPlot.DrawMeasurement(1, wave, 0, 1, kRedColor);
  });
  FPlot.ClearBitmap();
  const QImage before = FPlot.Image().copy();

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath("chart.svg");
  QString error;
  // A valid path must succeed. The error text is printed only if it does not.
  ASSERT_TRUE(FPlot.SaveSvg(file, &error)) << error.toStdString();
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray svg = f.readAll();
  EXPECT_TRUE(svg.contains("<polyline") || svg.contains("<path")) << "the trace as a vector";
  EXPECT_TRUE(svg.contains("2 ms/div")) << "labels as text";
  EXPECT_TRUE(svg.contains(">-4<") || svg.contains("-4</text>"));
  // Export draws elsewhere, so the widget's image stays unchanged.
  EXPECT_EQ(FPlot.Image(), before) << "the export leaves the image alone";

  // The directory does not exist, so saving fails and an error message is filled in.
  EXPECT_FALSE(FPlot.SaveSvg(dir.filePath("missing/dir/chart.svg"), &error));
  EXPECT_FALSE(error.isEmpty());
}

TEST(TQZ_PlotLayoutSwitch, TurningTheOutsideLabelsOffRestoresTheClassicGeometry) {
  TQZ_Plot plot;
  plot.resize(617, 530);
  plot.Paint();
  // Taken before any layout change, for comparing after the round trip.
  const QImage classic = plot.Image().copy();
  plot.SetLabelsOutside(true);
  EXPECT_GT(plot.DataLeft(), QZ_PlotLeft);
  plot.SetLabelsOutside(false);
  EXPECT_EQ(plot.DataLeft(), QZ_PlotLeft);
  EXPECT_EQ(plot.DataTop(), QZ_PlotTop);
  // Turning the outside labels on and off again gives the classic image pixel for pixel, so
  // nothing from the outside layout is left behind.
  EXPECT_EQ(plot.Image(), classic);
}

}  // namespace
