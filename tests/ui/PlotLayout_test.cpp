// What the sweep chart computes before it draws: geometry, label texts, unit
// prefixes, where trace points land, the dotted grid and persist runs.

#include "ui/graphic/PlotLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// One row of expected geometry: the client size, whether the width is adjusted, and the edges,
// column count and divisions PlotGeometry should give.
struct GeometryCase {
  const char* What;
  int Width, Height;
  bool Adjust;
  int Unten, Mitte, Rechts, RechtsGrid, MeasCount, Divisions, Spacing;
};

TEST(PlotGeometry, FollowsTheClientSizeForEveryEdge) {
  // FUnten is Height - 30, FMitte half of that, FRechts is Width - 4, and MeasCount is FRechts -
  // 4. With Adjust the count drops to a multiple of 20. When more than 4 columns are cut,
  // FRechtsGrid is the unadjusted edge moved in by 4 (517: 513 - 4 = 509); otherwise it stays on
  // that edge (512: 508). A centre under 100 gets one 50-pixel division; from 100 on there are
  // FMitte / 100 divisions of 100 (435: 4).
  const GeometryCase cases[] = {
      {"low plot: one halved division each side", 600, 150, false, 120, 60, 596, 596, 592, 1, 50},
      {"just below two divisions' room", 600, 228, false, 198, 99, 596, 596, 592, 1, 50},
      {"centre at 100: full divisions", 600, 230, false, 200, 100, 596, 596, 592, 1, 100},
      {"large plot", 1600, 900, false, 870, 435, 1596, 1596, 1592, 4, 100},
      {"adjusted, remainder 9 moves the frame in", 517, 400, true, 370, 185, 504, 509, 500, 1, 100},
      {"adjusted, remainder 5 moves the frame in", 513, 400, true, 370, 185, 504, 505, 500, 1, 100},
      {"adjusted, remainder 4 keeps the frame", 512, 400, true, 370, 185, 504, 508, 500, 1, 100},
      {"adjusted, no remainder", 508, 400, true, 370, 185, 504, 504, 500, 1, 100},
      {"unadjusted width 517", 517, 400, false, 370, 185, 513, 513, 509, 1, 100},
  };
  for (const auto& c : cases) {
    const TPlotGeometry g = PlotGeometry(c.Width, c.Height, c.Adjust);
    SCOPED_TRACE(c.What);
    EXPECT_EQ(g.FUnten, c.Unten);
    EXPECT_EQ(g.FMitte, c.Mitte);
    EXPECT_EQ(g.FRechts, c.Rechts);
    EXPECT_EQ(g.FRechtsGrid, c.RechtsGrid);
    EXPECT_EQ(g.MeasCount(), c.MeasCount);
    EXPECT_EQ(g.Divisions(), c.Divisions);
    EXPECT_EQ(g.DivisionSpacing(), c.Spacing);
    EXPECT_EQ(g.HalvedLabels(), c.Spacing == 50);
    // Only an adjusted width promises a multiple of 20; the unadjusted 517 gives 509.
    if (c.Adjust) {
      EXPECT_EQ(g.MeasCount() % 20, 0);
    }
  }
}

TEST(PlotGeometry, DivisionsLieAroundTheCentreWithinTheFrame) {
  // DivisionY(k) is FMitte - k * spacing: 60 - 50 = 10, and 435 - 4 * 100 = 35 on the large plot.
  const TPlotGeometry low = PlotGeometry(600, 150, false);
  EXPECT_EQ(low.DivisionY(1), 10);
  EXPECT_EQ(low.DivisionY(0), 60);
  EXPECT_EQ(low.DivisionY(-1), 110);
  const TPlotGeometry big = PlotGeometry(1600, 900, false);
  EXPECT_EQ(big.DivisionY(4), 35);
  EXPECT_EQ(big.DivisionY(-4), 835);
}

TEST(PlotGeometry, ColumnsWrapOntoTheLeftEdge) {
  const TPlotGeometry g = PlotGeometry(517, 400, true);  // 500 columns, x 4..503
  // ColumnX takes the column modulo the 500 data columns and adds the left edge 4. So 1234 gives
  // 234 + 4 = 238, and -1 wraps to 503.
  const std::pair<long long, int> cases[] = {{0, 4}, {499, 503}, {500, 4}, {1234, 238}, {-1, 503}};
  for (const auto& [column, x] : cases) EXPECT_EQ(g.ColumnX(column), x) << "column " << column;
  EXPECT_EQ(g.NextX(502), 503);
  EXPECT_EQ(g.NextX(503), 4) << "the last data column is followed by the first";
}

TEST(PlotGeometry, ATooNarrowPlotHasNoColumnsToWrapInto) {
  // Width 6 leaves no data columns. ColumnX then returns the left edge without wrapping, and no
  // time labels are placed.
  const TPlotGeometry g = PlotGeometry(6, 40, true);
  EXPECT_LE(g.MeasCount(), 0);
  EXPECT_EQ(g.ColumnX(17), 4);
  EXPECT_EQ(g.TimeLabelCount(), 0);
}

TEST(PlotGeometry, TimeLabelsStandOnEveryGridLineLeftOfTheFrame) {
  // A label line at 4 + 100 k counts only when it lies strictly left of FRechtsGrid. On width 508
  // the line at 504 is dropped.
  EXPECT_EQ(PlotGeometry(517, 400, true).TimeLabelCount(), 6);   // 4 .. 504 < 509
  EXPECT_EQ(PlotGeometry(512, 400, true).TimeLabelCount(), 6);   // 504 < 508
  EXPECT_EQ(PlotGeometry(508, 400, true).TimeLabelCount(), 5);   // 504 is the frame itself
  EXPECT_EQ(PlotGeometry(1600, 900, false).TimeLabelCount(), 16);
}

TEST(PlotLabels, TimeLabelsShowTenthsBelowTenMillisecondsAndWholeSecondsAbove) {
  // Label i stands 100 i columns in and reads i * 100 * IntervalMs milliseconds. Below 10 ms per
  // column tenths are shown (1 ms, label 3: 0,3s); from 10 ms on the time rounds to whole seconds
  // (15 ms, label 1: 1500 ms shows 2s). The first TFormatSettings field is the decimal separator.
  const TFormatSettings comma{',', '.'};
  const TFormatSettings point{'.', ','};
  const struct {
    int IntervalMs, I;
    const TFormatSettings* Fs;
    const char* Text;
  } cases[] = {
      {1, 0, &comma, "0s"},    {1, 1, &comma, "0,1s"}, {1, 2, &comma, "0,2s"}, {1, 3, &comma, "0,3s"},
      {1, 15, &point, "1.5s"}, {5, 1, &point, "0.5s"}, {100, 0, &comma, "0s"}, {100, 1, &comma, "10s"},
      {100, 2, &comma, "20s"}, {15, 1, &comma, "2s"},  {15, 2, &comma, "3s"},  {1000, 3, &comma, "300s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TimeLabelText(c.IntervalMs, c.I, *c.Fs), c.Text) << c.IntervalMs << " ms, label " << c.I;
}

TEST(PlotLabels, ABackwardTimeAxisCountsTheAgeOfEachLabelsColumnFromTheRightEnd) {
  const TFormatSettings comma{',', '.'};
  const TFormatSettings point{'.', ','};
  // Label i stands at column 100 i; the last column lies `End` seconds back.
  const struct {
    int IntervalMs, I, LastColumn;
    double End;
    const TFormatSettings* Fs;
    const char* Text;
  } cases[] = {
      {1000, 0, 599, 300, &comma, "-899s"},  {1000, 5, 599, 300, &comma, "-399s"},
      {1000, 5, 599, 0, &comma, "-99s"},     {100, 0, 499, 1.5, &comma, "-51s"},
      {100, 4, 499, 0, &comma, "-10s"},      {15, 0, 99, 0, &comma, "-1s"},
      {1, 0, 499, 0, &comma, "-0,499s"},     {1, 4, 499, 0.3, &comma, "-0,399s"},
      {5, 2, 499, 0.25, &point, "-1.745s"},  {2, 1, 399, 1.2, &point, "-1.798s"},
      // The newest value itself, and a label past the last column (a frame cut
      // in by the width adjustment) showing the right end's time.
      {1000, 3, 300, 0, &comma, "0s"},       {1, 5, 499, 0, &comma, "0s"},
      {1, 5, 499, 0.02, &comma, "-0,02s"},   {100, 5, 499, 12, &comma, "-12s"},
      {100, 0, 0, 0.4, &comma, "0s"},
  };
  // The age is End + (LastColumn - 100 i) * IntervalMs / 1000 seconds, shown negative. For
  // example, 1000 ms with label 5 gives 300 + 99 = 399, and 100 ms with label 0 gives 1.5 + 49.9,
  // which rounds to 51. Below 10 ms up to three decimals stay (0.25 + 1.495 = 1,745) and trailing
  // zeros drop. An age that rounds to zero shows 0s with no sign.
  for (const auto& c : cases)
    EXPECT_EQ(TimeLabelTextBack(c.IntervalMs, c.I, c.LastColumn, c.End, *c.Fs), c.Text)
        << c.IntervalMs << " ms, label " << c.I << ", last column " << c.LastColumn << ", end " << c.End;
}

// The notation flags and centre value are set before ApplyUnitsPerDiv, because the decimals it
// picks depend on them.
TYInfo Scale(double unitsPerDiv, bool abs = false, double avg = 0, bool eNotation = false) {
  TYInfo info;
  info.ENotation = eNotation;
  info.AbsNotation = abs;
  info.AvgValue = avg;
  ApplyUnitsPerDiv(info, unitsPerDiv);
  return info;
}

TEST(PlotUnits, ThePrefixFollowsTheScale) {
  const struct {
    double Value;
    const char* Size;
    double Factor;
  } cases[] = {
      {2e6, " M", 1e-6},     {999999.9, " M", 1e-6}, {999999.8, " k", 1e-3}, {5000, " k", 1e-3},
      {999.9, " k", 1e-3},   {999.8, " ", 1},        {1, " ", 1},            {0.999, " ", 1},
      {0.998, " m", 1e3},    {0.002, " m", 1e3},     {0.000999, " m", 1e3},  {0.0005, " µ", 1e6},
      {9.99e-7, " µ", 1e6},  {9.98e-7, " n", 1e9},   {9.99e-10, " n", 1e9},  {9.98e-10, " p", 1e12},
      {1e-12, " p", 1e12},
  };
  // Each neighbouring pair straddles a switch just under a power of a thousand: 999.9 already
  // takes kilo while 999.8 stays plain. UnitsFactor converts a value into the prefixed unit, so
  // 0.002 times 1e3 reads 2 m.
  for (const auto& c : cases) {
    const TUnitPrefix p = UnitPrefixFor(c.Value);
    EXPECT_STREQ(p.UnitSize, c.Size) << c.Value;
    EXPECT_EQ(p.UnitsFactor, c.Factor) << c.Value;
  }
}

TEST(PlotUnits, ANewScaleSetsPrefixFactorAndDecimals) {
  // Relative scales take their decimals from the scale itself: 0.002 has three, 5000 none.
  const TYInfo milli = Scale(0.002);
  EXPECT_EQ(milli.UnitSize, " m");
  EXPECT_EQ(milli.UnitsFactor, 1000);
  EXPECT_EQ(milli.Digits, 3);
  const TYInfo kilo = Scale(5000);
  EXPECT_EQ(kilo.UnitSize, " k");
  EXPECT_EQ(kilo.UnitsFactor, 0.001);
  EXPECT_EQ(kilo.Digits, 0);
  // Large scales take their decimals from the centre value.
  EXPECT_EQ(Scale(5000, true, 10.25).Digits, 2);
  EXPECT_EQ(Scale(2, true, 1e-7).Digits, 7);
  // E notation shows plain values: no prefix, but the factor stays.
  const TYInfo e = Scale(0.002, false, 0, true);
  EXPECT_EQ(e.UnitSize, " ");
  EXPECT_EQ(e.UnitsFactor, 1000);
}

TEST(PlotUnits, DecimalsAreThoseOfANumbersShortestText) {
  const std::pair<double, int> cases[] = {{0.002, 3}, {0.5, 1}, {2.5e-7, 8}, {1e-12, 12}, {123.456, 3},
                                          {5000, 0},  {0, 0},   {1.5e20, 0}, {std::nan(""), 0}};
  // Counts the decimals of the shortest text of the value: 2.5e-7 is 0.00000025, eight decimals.
  // Whole values, the huge 1.5e20 and NaN all give 0.
  for (const auto& [v, d] : cases) EXPECT_EQ(DecimalsOfValue(v), d) << v;
}

TEST(PlotLabels, YLabelsAreFormattedInEachNotation) {
  const TFormatSettings comma{',', '.'};
  // A relative label is F divisions times units per division in the prefixed unit, with a leading
  // space (F = -2 at 0.002: -4). Halved counts half a division per step. An absolute label offsets
  // the centre value using the scale's decimals (5 - 0.002 = 4,998). Centre and E texts have no
  // leading space, and 5e-13 or 2e9 switch to E notation unasked.
  const struct {
    const char* What;
    TYInfo Info;
    int F;
    bool Halved;
    const char* Text;
  } cases[] = {
      {"relative centre", Scale(0.002), 0, false, "0"},
      {"relative, in the prefixed unit", Scale(0.002), 1, false, " 2"},
      {"relative below the centre", Scale(0.002), -2, false, " -4"},
      {"relative, 50-pixel divisions halve the value", Scale(0.002), 1, true, " 1"},
      {"relative kilo", Scale(5000), 3, false, " 15"},
      {"absolute centre shows the centre value", Scale(0.2, true, 10.5), 0, false, " 10,5"},
      {"absolute above the centre", Scale(0.2, true, 10.5), 1, false, " 10,7"},
      {"absolute, halved offset around the centre", Scale(0.2, true, 10.5), -1, true, " 10,4"},
      {"absolute with the scale's decimals", Scale(0.002, true, 5), -1, false, " 4,998"},
      {"E notation asked for", Scale(1.5e-12, false, 0, true), 1, false, "1,5E-12"},
      {"E notation drops a zero decimal", Scale(2e-12, false, 0, true), -1, false, "-2E-12"},
      {"tiny values switch to E notation", Scale(5e-13), 1, false, "5E-13"},
      {"huge values switch to E notation", Scale(2e9), 1, false, "2E+09"},
      {"just below the huge limit stays plain", Scale(1e9), 1, false, " 1000"},
      {"an absolute zero is plain 0", Scale(1, true, -1), 1, false, "0"},
      {"rounding to zero loses its sign", Scale(1), -1, true, " 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(YLabelText(c.Info, c.F, c.Halved, comma), c.Text) << c.What;
}

TEST(PlotLabels, ENotationRoundsToOneDecimalAndCarriesIntoTheExponent) {
  // One decimal is kept, and a mantissa that rounds up to 10 carries into the exponent: 9.96e-6
  // becomes 1E-05. The exponent has at least two digits.
  EXPECT_EQ(ENotationText(9.96e-6, '.'), "1E-05");
  EXPECT_EQ(ENotationText(1.25e3, '.'), "1.2E+03");
  EXPECT_EQ(ENotationText(-3.36e-9, ','), "-3,4E-09");
  EXPECT_EQ(ENotationText(4.2e123, '.'), "4.2E+123");
  EXPECT_EQ(ENotationText(0.0, '.'), "0");
}

TEST(PlotLabels, TheUnitIsPrefixedOnlyInRelativeNotation) {
  TYInfo info = Scale(0.002);
  info.UnitText = "s";
  EXPECT_EQ(UnitLabelText(info), " ms");
  info.AbsNotation = true;
  EXPECT_EQ(UnitLabelText(info), "s");
}

TEST(PlotTrace, ClippedChannelsKeepRowsOfTheirOwn) {
  // Height 150: centre 60, bottom frame 120.
  const struct {
    double V;
    int Kanal, Y;
  } cases[] = {
      {0, 1, 60},        {2.4, 1, 58},      {-2.6, 1, 63},  {51, 1, 9},      {51, 5, 9},
      {52, 1, 9},        {52, 7, 15},       {1e6, 1, 9},    {1e6, 2, 10},    {1e300, 24, 32},
      {-60, 3, 120},     {-61, 3, 117},     {-1e9, 1, 119}, {-1e300, 2, 118}, {std::nan(""), 4, 60},
      {std::numeric_limits<double>::infinity(), 26, 34},
  };
  // With the centre at 60, a value lifts the trace by itself, rounded (2.4: 58). A value above the
  // top lands on row 8 plus its channel (52 on channel 7: 15). One below lands on 120 minus its
  // channel (-61 on channel 3: 117), so clipped channels keep separate rows. NaN stays at the
  // centre.
  for (const auto& c : cases) EXPECT_EQ(TraceY(60, c.V, c.Kanal, 120), c.Y) << c.V << " kanal " << c.Kanal;
}

// The pixels a plan sets, single ones and the dotted piece.
std::set<int> PlanPixels(const TDottedPlan& p) {
  // The dotted piece repeats three pixels on and three off from DottedFrom, a period of 6.
  std::set<int> on;
  for (int i = 0; i < p.SingleCount; ++i) on.insert(p.SingleFrom + i);
  for (int x = p.DottedFrom; x < p.DottedTo; ++x)
    if ((x - p.DottedFrom) % 6 < 3) on.insert(x);
  return on;
}

TEST(PlotGrid, APartialRedrawSetsExactlyThePatternsOnPixels) {
  // Checks every start from 4 to 39 and every length up to 20 against DottedOn, whose period
  // begins at x = 4.
  for (int x = 4; x < 40; ++x)
    for (int len = 0; len <= 20; ++len) {
      std::set<int> expected;
      for (int i = x; i < x + len; ++i)
        if (DottedOn(i, 4)) expected.insert(i);
      const TDottedPlan p = DottedSegmentPlan(x, len);
      EXPECT_EQ(PlanPixels(p), expected) << "x " << x << " len " << len;
      if (p.DottedTo > p.DottedFrom) {
        EXPECT_TRUE(DottedOn(p.DottedFrom, 4)) << "dotted piece starts on";
      }
    }
}

TEST(PlotGrid, APartialRedrawPiecesAPeriodTogetherFromItsRest) {
  const struct {
    int X, Len;
    TDottedPlan Plan;
  } cases[] = {
      {4, 20, {0, 0, 4, 24}},   // on a period start: one dotted line
      {5, 10, {5, 2, 10, 15}},  // two "on" pixels left, then from the next period
      {6, 1, {6, 1, 0, 0}},     // the last "on" pixel only
      {8, 10, {0, 0, 10, 18}},  // in the gap: nothing until the next period
      {8, 2, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const TDottedPlan p = DottedSegmentPlan(c.X, c.Len);
    EXPECT_EQ(p.SingleCount, c.Plan.SingleCount) << c.X;
    if (c.Plan.SingleCount) {
      EXPECT_EQ(p.SingleFrom, c.Plan.SingleFrom) << c.X;
    }
    EXPECT_EQ(p.DottedFrom, c.Plan.DottedFrom) << c.X;
    EXPECT_EQ(p.DottedTo, c.Plan.DottedTo) << c.X;
  }
}

TEST(PlotGrid, SegmentsFollowTheColumnsAcrossTheWrapAndReachTheFrame) {
  const TPlotGeometry g = PlotGeometry(517, 400, true);  // columns 4..503, frame at 509
  const struct {
    const char* What;
    int X, Len, N;
    TGridSegment A, B;
  } cases[] = {
      {"inside", 100, 50, 1, {100, 50}, {}},
      {"ending on the last column: taken to the frame", 454, 50, 1, {454, 55}, {}},
      {"crossing the wrap: the rest from the left edge", 454, 60, 2, {454, 55}, {4, 10}},
      {"longer than the width: whole width once", 300, 900, 2, {300, 209}, {4, 296}},
      {"empty", 100, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    std::array<TGridSegment, 2> out{};
    ASSERT_EQ(GridSegments(g, c.X, c.Len, out), c.N) << c.What;
    if (c.N > 0) {
      EXPECT_EQ(std::make_pair(out[0].X, out[0].Len), std::make_pair(c.A.X, c.A.Len)) << c.What;
    }
    if (c.N > 1) {
      EXPECT_EQ(std::make_pair(out[1].X, out[1].Len), std::make_pair(c.B.X, c.B.Len)) << c.What;
    }
  }
}

// What ForEachPersistRun reported, in call order: inclusive row ranges in Runs and single rows in
// Pixels.
struct PersistDrawing {
  std::vector<std::pair<int, int>> Runs;
  std::vector<int> Pixels;
};

PersistDrawing Persist(const std::vector<uint32_t>& words, int top, int unten) {
  PersistDrawing d;
  ForEachPersistRun(
      std::span<const uint32_t>(words), top, unten, [&](int y0, int y1) { d.Runs.emplace_back(y0, y1); },
      [&](int y) { d.Pixels.push_back(y); });
  return d;
}

// Rows from through to, inclusive, followed by the extra rows given.
std::vector<int> Rows(int from, int to, std::vector<int> then = {}) {
  std::vector<int> v;
  for (int y = from; y <= to; ++y) v.push_back(y);
  v.insert(v.end(), then.begin(), then.end());
  return v;
}

TEST(PlotPersist, FullWordsMakeOneRunAndOtherBitsSinglePixels) {
  const uint32_t full = 0xFFFFFFFFu;
  const struct {
    const char* What;
    std::vector<uint32_t> Words;
    int Top, Unten;
    std::vector<std::pair<int, int>> Runs;
    std::vector<int> Pixels;
  } cases[] = {
      {"two full words, then bits 0 and 2", {full, full, 0x5, 0}, 0, 200, {{0, 63}}, {64, 66}},
      {"a zero word ends the run", {full, 0, full}, 0, 200, {{0, 31}, {64, 95}}, {}},
      {"offset rows", {0, 0x80000001u}, 10, 200, {}, {42, 73}},
      {"above the image: skipped, or set singly when partly inside",
       {full, full, full, 0x80000000u}, -40, 200, {{24, 55}}, Rows(0, 23, {87})},
      {"a run clipped above the bottom frame, later words not read", {0, full, full}, 0, 40, {{32, 39}}, {}},
      {"single bits from the bottom frame on are dropped", {0, 0xFu}, 0, 35, {}, {32, 33, 34}},
      {"a run pending at the end is drawn", {0x3, full}, 0, 200, {{32, 63}}, {0, 1}},
  };
  for (const auto& c : cases) {
    const PersistDrawing d = Persist(c.Words, c.Top, c.Unten);
    EXPECT_EQ(d.Runs, c.Runs) << c.What;
    EXPECT_EQ(d.Pixels, c.Pixels) << c.What;
  }
}

// ---------------------------------------------------------------------------
// The outside layout: labels beside the frame, unit strip above it.

TEST(PlotGeometryOutside, TheFrameStartsWhereTheLabelsEndAndTheCentreIsMidway) {
  // FRechts is 800 minus the last argument, 30. FMitte lies midway between Top and FUnten: (24 +
  // 500) / 2 = 262. The 730 data columns run from Left 40 to 769, so ColumnX and the wrap start
  // from 40.
  const TPlotGeometry g = PlotGeometryOutside(800, 530, false, 40, 24, 30);
  EXPECT_EQ(g.Left, 40);
  EXPECT_EQ(g.Top, 24);
  EXPECT_EQ(g.FUnten, 500);
  EXPECT_EQ(g.FMitte, 262);
  EXPECT_EQ(g.FRechts, 770);
  EXPECT_EQ(g.FRechtsGrid, 770);
  EXPECT_EQ(g.MeasCount(), 730);
  EXPECT_EQ(g.ColumnX(0), 40);
  EXPECT_EQ(g.ColumnX(-1), 769);
  EXPECT_EQ(g.NextX(769), 40) << "the wrap goes back to the moved left edge";
  EXPECT_EQ(g.TimeLabelCount(), 8);  // 40 .. 740 < 770
  std::array<TGridSegment, 2> out;
  // Columns 760 to 769 fill the first segment up to the frame at 770. The other 10 restart at 40.
  ASSERT_EQ(GridSegments(g, 760, 20, out), 2);
  EXPECT_EQ(out[1].X, 40);
  EXPECT_EQ(out[1].Len, 10);
}

TEST(PlotGeometryOutside, DivisionsStayInsideTheFrame) {
  // Centre to top: 238, 138, 88, 38 pixels.
  const struct {
    int Height, Divisions, Spacing;
  } cases[] = {{530, 2, 100}, {330, 1, 100}, {230, 1, 50}, {130, 0, 50}};
  for (const auto& c : cases) {
    const TPlotGeometry g = PlotGeometryOutside(600, c.Height, false, 40, 24, 4);
    EXPECT_EQ(g.Divisions(), c.Divisions) << c.Height;
    EXPECT_EQ(g.DivisionSpacing(), c.Spacing) << c.Height;
    EXPECT_GE(g.DivisionY(g.Divisions()), g.Top) << c.Height;
    EXPECT_LE(g.DivisionY(-g.Divisions()), g.FUnten) << c.Height;
  }
}

TEST(PlotGeometryOutside, AdjustedWidthKeepsTwentyColumnSteps) {
  // The 772 columns drop to 760, the multiple of 20 below. FRechtsGrid is the unadjusted right
  // edge 809 moved in by 4.
  const TPlotGeometry g = PlotGeometryOutside(813, 400, true, 37, 24, 4);  // 772 columns unadjusted
  EXPECT_EQ(g.MeasCount(), 760);
  EXPECT_EQ(g.FRechtsGrid, 805) << "more than 4 columns cut: the frame moves in by 4";
}

TEST(PlotGeometryOutside, LabelsAreThinnedWhenDivisionsComeCloserThanTwoTextHeights) {
  const struct {
    int Spacing, TextHeight, Step;
  } cases[] = {{100, 16, 1}, {50, 16, 1}, {50, 25, 1}, {50, 26, 2}, {25, 16, 2}, {20, 16, 2}, {10, 16, 4}, {0, 16, 1}};
  // The expected steps keep labelled divisions at least two text heights apart. So 50 against 25
  // keeps step 1, 50 against 26 needs 2, and 10 against 16 needs 4 (40 >= 32). Zero spacing keeps
  // step 1.
  for (const auto& c : cases) EXPECT_EQ(YLabelStep(c.Spacing, c.TextHeight), c.Step) << c.Spacing << " " << c.TextHeight;
}

TEST(PlotGeometryOutside, ScaledLabelsMatchTheUnitBox) {
  const TFormatSettings fs{',', '.'};
  auto info = [](double unitsPerDiv, bool e = false) {
    TYInfo i;
    i.ENotation = e;
    ApplyUnitsPerDiv(i, unitsPerDiv);
    return i;
  };
  const struct {
    TYInfo Info;
    int F;
    bool Halved;
    const char* Text;
  } cases[] = {
      {info(2e-13), 1, false, "0,2"},     // " p": not "2E-13" beside "ps"
      {info(2e-13), -2, true, "-0,2"},
      {info(0.002), 2, false, "4"},       // " m"
      {info(0.0025), 1, true, "1,25"},
      {info(5e5), -1, false, "-500"},     // " k"
      {info(2e-13), 0, false, "0"},
      {info(2e-13, true), 1, false, "2E-13"},  // E notation: no prefix in the box either
  };
  // The scaled text has no leading space and uses the prefixed unit even where YLabelText switches
  // to E notation: 2e-13 per division reads 0,2 in pico.
  for (const auto& c : cases) EXPECT_EQ(YLabelTextScaled(c.Info, c.F, c.Halved, fs), c.Text) << c.Text;
}

}  // namespace
