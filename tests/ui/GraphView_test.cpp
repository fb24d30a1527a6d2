// What the graph window computes to look at its traces: statistics, fitting
// the scale, min/max bands, columns under the mouse, scale texts, label
// thinning, CSV export, sample times and panning.

#include "ui/graphic/GraphView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

// NaN marks a gap in a trace.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// --- statistics ---------------------------------------------------------------------------

TEST(GraphViewStats, SkipsGaps) {
  // Of the four values the mean is 2.5. The squared deviations 2.25 + 0.25 + 0.25 + 2.25 sum to 5,
  // and dividing by 3 gives the deviation checked below.
  const std::vector<double> v{NaN, 1, 2, NaN, 3, 4, NaN};
  const TSpanStats s = SpanStats(v);
  EXPECT_EQ(s.Count, 4);
  EXPECT_DOUBLE_EQ(s.Mean, 2.5);
  EXPECT_NEAR(s.StdDev, std::sqrt(5.0 / 3.0), 1e-12);  // sample deviation, n - 1
  EXPECT_EQ(s.Min, 1);
  EXPECT_EQ(s.Max, 4);
  EXPECT_EQ(s.Last, 4);  // the trailing gap is not the last value
}

TEST(GraphViewStats, NothingButGapsAndSingleValue) {
  // Infinity is skipped like NaN, so this trace has no values at all.
  const std::vector<double> gaps{NaN, NaN, std::numeric_limits<double>::infinity()};
  const TSpanStats none = SpanStats(gaps);
  EXPECT_EQ(none.Count, 0);
  EXPECT_EQ(none.Mean, 0);
  EXPECT_EQ(none.StdDev, 0);

  // With one value the deviation is 0 rather than a division by n - 1 = 0.
  const std::vector<double> one{NaN, 7.5};
  const TSpanStats s = SpanStats(one);
  EXPECT_EQ(s.Count, 1);
  EXPECT_EQ(s.Mean, 7.5);
  EXPECT_EQ(s.StdDev, 0);
}

TEST(GraphViewStats, KeepsMillihertzOnTenMegahertz) {
  // Summing squares of the raw values would lose the deviation entirely.
  const std::vector<double> v{10e6 + 1e-3, 10e6 + 2e-3, 10e6 + 3e-3};
  // Deviations of ±1e-3 around the mean give squares of 1e-6 each; their sum 2e-6 divided by 2 is
  // 1e-6, whose root is 1e-3.
  const TSpanStats s = SpanStats(v);
  EXPECT_NEAR(s.Mean, 10e6 + 2e-3, 1e-8);
  EXPECT_NEAR(s.StdDev, 1e-3, 1e-9);
}

// --- 1-2-5 steps and fitting ----------------------------------------------------------

struct StepCase {
  // The expected step is RangeDiff × 10^RangeFaktor from the 1-2-5 series, with the exponent held
  // between Min and Max.
  const char* What;
  double UnitsPerDiv;
  int Min, Max;
  TRangeStep Expected;
};

// For example 150 needs 2 × 10^2. With 5.1 the next step is 1 × 10^1. 1e12 stops at the largest, 5
// × 10^8. With Max -1, 0.7 stops at 5 × 10^-1. Zero, NaN and values below 10^-15 all give the
// smallest step. The rounding case lies a hair above 2 and still gets 2.
TEST(GraphViewFit, StepAtLeastTakesTheSmallestStepNotBelow) {
  const StepCase cases[] = {
      {"exact step", 2e-12, -15, 8, {2, -12}},
      {"just above a step", 2.000001e-12, -15, 8, {5, -12}},
      {"between 1 and 2", 150, -15, 8, {2, 2}},
      {"one", 1, -15, 8, {1, 0}},
      {"below one", 0.9, -15, 8, {1, 0}},
      {"above five", 5.1, -15, 8, {1, 1}},
      {"rounding noise above 2", (0.1 + 0.2) / 0.15, -15, 8, {2, 0}},
      {"beyond the largest", 1e12, -15, 8, {5, 8}},
      {"relative frequency limit", 0.7, -15, -1, {5, -1}},
      {"below the smallest", 1e-20, -15, 8, {1, -15}},
      {"sensor limit", 1e-6, -3, 8, {1, -3}},
      {"zero", 0, -15, 8, {1, -15}},
      {"NaN", NaN, -15, 8, {1, -15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const TRangeStep s = StepAtLeast(c.UnitsPerDiv, c.Min, c.Max);
    EXPECT_EQ(s.RangeDiff, c.Expected.RangeDiff);
    EXPECT_EQ(s.RangeFaktor, c.Expected.RangeFaktor);
  }
}

// The centre is each channel's mean, not the midpoint of its extremes: a's values lie at -2, +1
// and +1 mHz around 10 MHz, so its mean is 10 MHz. The all-gap channel gets a NaN centre, and the
// current step {2, 2} is ignored once a fit is found.
TEST(GraphViewFit, CentresEachChannelAndFitsTheWidestSpread) {
  // Frequencies at 10 MHz moving by millihertz: at 200 Hz/div they lie on
  // the centre line. Largest deviation 2 mHz over 0.8 × 4 divisions needs
  // 0.625 mHz/div: 1 mHz.
  const std::vector<double> a{10e6 - 2e-3, NaN, 10e6 + 1e-3, 10e6 + 1e-3};
  const std::vector<double> b{5e6 + 0.5e-3, 5e6 - 0.5e-3};
  const std::vector<double> gaps{NaN, NaN};
  const TFitResult r = FitScale({a, b, gaps}, 4, -15, 8, TRangeStep{2, 2});
  EXPECT_TRUE(r.Valid);
  EXPECT_FALSE(r.Clamped);
  EXPECT_EQ(r.Step, (TRangeStep{1, -3}));
  ASSERT_EQ(r.Centres.size(), 3u);
  EXPECT_NEAR(r.Centres[0], 10e6, 1e-8);
  EXPECT_NEAR(r.Centres[1], 5e6, 1e-8);
  EXPECT_TRUE(std::isnan(r.Centres[2]));
}

TEST(GraphViewFit, KeepsTwentyPercentMargin) {
  // 80 % of 4 divisions is 3.2: a deviation of 3.2 just fits at 1 per division.
  const std::vector<double> fits{-3.2, 3.2};
  // 3.2 / 3.2 = 1 fits exactly, while 3.3 / 3.2 ≈ 1.03 needs the next step. Over two divisions,
  // 3.2 / 1.6 = 2.
  EXPECT_EQ(FitScale({fits}, 4, -15, 8, {}).Step, (TRangeStep{1, 0}));
  const std::vector<double> over{-3.3, 3.3};
  EXPECT_EQ(FitScale({over}, 4, -15, 8, {}).Step, (TRangeStep{2, 0}));
  // Half the height: the same spread needs twice the step.
  EXPECT_EQ(FitScale({fits}, 2, -15, 8, {}).Step, (TRangeStep{2, 0}));
}

TEST(GraphViewFit, ClampsAtTheExponentLimits) {
  const std::vector<double> wide{-10, 10};
  // 10 / 3.2 = 3.125 would need 5 × 10^0, above the highest exponent -1, so the step stops at 5 ×
  // 10^-1 and Clamped is set.
  const TFitResult top = FitScale({wide}, 4, -15, -1, {});
  EXPECT_TRUE(top.Valid);
  EXPECT_TRUE(top.Clamped);
  EXPECT_EQ(top.Step, (TRangeStep{5, -1}));

  const std::vector<double> tiny{-1e-20, 1e-20};
  // Stopping at the smallest step does not set Clamped; only the top limit does in these cases.
  const TFitResult bottom = FitScale({tiny}, 4, -15, 8, {});
  EXPECT_TRUE(bottom.Valid);
  EXPECT_FALSE(bottom.Clamped);
  EXPECT_EQ(bottom.Step, (TRangeStep{1, -15}));
}

// Without any spread the current step is kept and Valid is false. A flat channel still yields its
// centre, and an empty channel list yields no centres.
TEST(GraphViewFit, NoSpreadKeepsTheCurrentStep) {
  const TRangeStep current{5, 3};
  const std::vector<double> gaps{NaN, NaN};
  const TFitResult none = FitScale({gaps, gaps}, 4, -15, 8, current);
  EXPECT_FALSE(none.Valid);
  EXPECT_EQ(none.Step, current);
  ASSERT_EQ(none.Centres.size(), 2u);
  EXPECT_TRUE(std::isnan(none.Centres[0]));

  const std::vector<double> flat{5, NaN, 5, 5};
  const TFitResult still = FitScale({flat}, 4, -15, 8, current);
  EXPECT_FALSE(still.Valid);
  EXPECT_EQ(still.Step, current);
  ASSERT_EQ(still.Centres.size(), 1u);
  EXPECT_EQ(still.Centres[0], 5);  // the centre is still worth taking

  const TFitResult empty = FitScale({}, 4, -15, 8, current);
  EXPECT_FALSE(empty.Valid);
  EXPECT_TRUE(empty.Centres.empty());
}

// --- bands --------------------------------------------------------------------------------

TEST(GraphViewBands, ThousandPointsInHundredColumns) {
  // Alternating signs: each group of ten has its minimum at its last odd
  // index, its maximum at its last even one and mean -0.5.
  std::vector<double> v(1000);
  // Group c covers indices 10c to 10c+9. Odd indices are negative, so the minimum is -(10c+9) and
  // the maximum 10c+8. The five pairs each sum to -1, giving -5 / 10 = -0.5.
  for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 2 ? -1.0 : 1.0) * static_cast<double>(i);
  std::vector<TColumnBand> out;
  ColumnBands(v, 10, out);
  ASSERT_EQ(out.size(), 100u);
  for (int c = 0; c < 100; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(out[static_cast<size_t>(c)].Count, 10);
    EXPECT_EQ(out[static_cast<size_t>(c)].Min, -(10.0 * c + 9));
    EXPECT_EQ(out[static_cast<size_t>(c)].Max, 10.0 * c + 8);
    EXPECT_DOUBLE_EQ(out[static_cast<size_t>(c)].Mean, -0.5);
  }
}

TEST(GraphViewBands, PartialLastGroupAndGroupOfGaps) {
  // Groups of three: {1,2,3}, three gaps, and the partial {NaN, 7}. A group with no values has
  // Count 0 and NaN fields, and the buffer of ten shrinks to three.
  const std::vector<double> v{1, 2, 3, NaN, NaN, NaN, NaN, 7};
  std::vector<TColumnBand> out(10);  // longer than needed: shrinks
  ColumnBands(v, 3, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Count, 3);
  EXPECT_EQ(out[0].Min, 1);
  EXPECT_EQ(out[0].Max, 3);
  EXPECT_EQ(out[0].Mean, 2);
  EXPECT_EQ(out[1].Count, 0);
  EXPECT_TRUE(std::isnan(out[1].Min) && std::isnan(out[1].Max) && std::isnan(out[1].Mean));
  EXPECT_EQ(out[2].Count, 1);  // the gap in the partial group is skipped
  EXPECT_EQ(out[2].Min, 7);
  EXPECT_EQ(out[2].Max, 7);
  EXPECT_EQ(out[2].Mean, 7);
}

TEST(GraphViewBands, ReusesTheBufferAndHandlesDegenerateInput) {
  std::vector<double> v(1000, 1.0);
  std::vector<TColumnBand> out;
  // Reserved to exactly 1000, the largest result below (one value per column), so none of the
  // calls should reallocate, which the pointer check confirms.
  out.reserve(1000);
  const TColumnBand* data = out.data();
  ColumnBands(v, 10, out);
  ColumnBands(v, 1, out);
  ColumnBands(v, 100, out);
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out.capacity(), 1000u);
  ASSERT_EQ(out.size(), 10u);

  ColumnBands(std::span<const double>(v.data(), 3), 0, out);  // 0 samples per column: one each
  EXPECT_EQ(out.size(), 3u);
  ColumnBands({}, 10, out);
  EXPECT_TRUE(out.empty());
}

// --- columns -------------------------------------------------------------------------------

struct AgeCase {
  // Column under test, the write position, the column count, whether the sweep was cleared, and
  // the expected age or -1.
  int Column, PlotX, AnzX;
  bool Cleared;
  int Age;
};

// Age 0 is the column just before the write position. In a wrapped sweep the age is (PlotX - 1 -
// Column) mod AnzX: column 9 with PlotX 4 gives (3 - 9) mod 10 = 4. In a cleared sweep, columns at
// or after PlotX were never written and give -1.
TEST(GraphViewColumns, AgeInClearedAndWrappedSweeps) {
  const AgeCase cases[] = {
      // Cleared, four columns written.
      {3, 4, 10, true, 0},
      {0, 4, 10, true, 3},
      {4, 4, 10, true, -1},
      {9, 4, 10, true, -1},
      // Cleared, nothing written yet / every column written once.
      {0, 0, 10, true, -1},
      {9, 10, 10, true, 0},
      {0, 10, 10, true, 9},
      // Wrapped: the columns after plotX are the oldest.
      {3, 4, 10, false, 0},
      {0, 4, 10, false, 3},
      {9, 4, 10, false, 4},
      {4, 4, 10, false, 9},
      {9, 0, 10, false, 0},
      {0, 0, 10, false, 9},
      // Outside.
      {-1, 4, 10, false, -1},
      {10, 4, 10, false, -1},
      {0, 0, 0, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "column " << c.Column << " plotX " << c.PlotX << " anzX "
                                    << c.AnzX << (c.Cleared ? " cleared" : " wrapped"));
    EXPECT_EQ(ColumnAge(c.Column, c.PlotX, c.AnzX, c.Cleared), c.Age);
  }
}

TEST(GraphViewColumns, ColumnAtXEdges) {
  // The column is x minus the second argument while it lies in 0 to the third argument minus one:
  // 595 - 4 = 591, while 596 - 4 = 592 is one past the end. With no columns the result is always
  // -1.
  EXPECT_EQ(ColumnAtX(3, 4, 592), -1);
  EXPECT_EQ(ColumnAtX(4, 4, 592), 0);
  EXPECT_EQ(ColumnAtX(595, 4, 592), 591);
  EXPECT_EQ(ColumnAtX(596, 4, 592), -1);
  EXPECT_EQ(ColumnAtX(4, 4, 0), -1);
}

// --- texts ----------------------------------------------------------------------------------

struct PerDivCase {
  double UnitsPerDiv;
  const char* Unit;
  bool E;
  char Sep;
  const char* Expected;
};

TEST(GraphViewPerDiv, TextTable) {
  // A unit takes an SI prefix, and below the smallest prefix the value stays in ps, as 2e-15 reads
  // 0.002 ps. Without a unit there is no prefix. The E form uses a two-digit exponent, and the
  // space before the unit appears only when there is a unit.
  const PerDivCase cases[] = {
      {2e-4, "Hz", false, '.', "200 µHz/div"},
      {2e-12, "s", false, '.', "2 ps/div"},
      {5000, "Hz", false, '.', "5 kHz/div"},
      {200, "Hz", false, '.', "200 Hz/div"},
      {5e8, "Hz", false, '.', "500 MHz/div"},
      {0.02, "°C", false, '.', "20 m°C/div"},
      {5e-13, "s", false, ',', "0,5 ps/div"},
      {2e-15, "s", false, '.', "0.002 ps/div"},
      {0.02, "", false, '.', "0.02/div"},
      {1e-12, "", true, '.', "1E-12/div"},
      {1e-3, "%", true, '.', "1E-03 %/div"},
      {5e-9, "", true, ',', "5E-09/div"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expected);
    EXPECT_EQ(PerDivText(c.UnitsPerDiv, c.Unit, c.E, c.Sep), c.Expected);
  }
}

// Every drawn pair is at least `height` apart and the kept label is drawn.
void ExpectFits(std::span<const int> centres, int height, int keepIndex, const std::vector<int>& got) {
  // Also requires the indices to ascend, so the check relies on centres being sorted.
  ASSERT_FALSE(got.empty());
  for (size_t j = 1; j < got.size(); ++j) {
    EXPECT_LT(got[j - 1], got[j]);
    EXPECT_GE(centres[static_cast<size_t>(got[j])] - centres[static_cast<size_t>(got[j - 1])], height);
  }
  EXPECT_NE(std::find(got.begin(), got.end(), keepIndex), got.end());
}

TEST(GraphViewLabels, ThinsDenseLabelsEvenly) {
  std::vector<int> centres;
  for (int y = 0; y <= 200; y += 20) centres.push_back(y);  // 11 labels, 20 apart

  // The third argument is a position: the label nearest to it is kept, here the one at 80, and the
  // others are thinned around it in steps wide enough for the height.
  const auto even = LabelsThatFit(centres, 30, 80);  // keeps index 4: every second
  EXPECT_EQ(even, (std::vector<int>{0, 2, 4, 6, 8, 10}));
  ExpectFits(centres, 30, 4, even);

  const auto odd = LabelsThatFit(centres, 30, 100);  // keeps index 5; index 1 gives way to 0
  EXPECT_EQ(odd, (std::vector<int>{0, 3, 5, 7, 9}));
  ExpectFits(centres, 30, 5, odd);

  // A height of 70 needs four steps of 20 between labels. Counting from index 5 gives 1 and 9, and
  // index 1 gives way to 0, which is still 100 away from 5.
  const auto tall = LabelsThatFit(centres, 70, 100);  // every fourth around index 5
  EXPECT_EQ(tall, (std::vector<int>{0, 5, 9}));
  ExpectFits(centres, 70, 5, tall);
}

TEST(GraphViewLabels, KeptLabelWinsOverTheFirst) {
  std::vector<int> centres;
  for (int y = 0; y <= 100; y += 10) centres.push_back(y);
  // Steps of three, 30 px apart, run from the kept index 1, so index 0 is dropped rather than 1.
  const auto got = LabelsThatFit(centres, 30, 12);  // nearest: index 1, collides with 0
  EXPECT_EQ(got, (std::vector<int>{1, 4, 7, 10}));
  ExpectFits(centres, 30, 1, got);
}

TEST(GraphViewLabels, SparseAndUnevenLabels) {
  const std::vector<int> sparse{0, 50, 100};
  EXPECT_EQ(LabelsThatFit(sparse, 30, 50), (std::vector<int>{0, 1, 2}));

  const std::vector<int> uneven{0, 100, 110, 200};
  // Index 3, at 200, is kept. Of the colliding pair at 100 and 110, the one at 100 is drawn. An
  // empty list gives no labels and a single label is always drawn.
  const auto got = LabelsThatFit(uneven, 30, 200);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 3}));
  ExpectFits(uneven, 30, 3, got);

  EXPECT_TRUE(LabelsThatFit({}, 30, 0).empty());
  const std::vector<int> one{42};
  EXPECT_EQ(LabelsThatFit(one, 30, 0), (std::vector<int>{0}));
}

// --- CSV ------------------------------------------------------------------------------------

TEST(GraphViewCsv, GapIsAnEmptyField) {
  const std::vector<std::string> names{"A", "B"};
  const std::vector<TCsvRow> rows{{"2024-01-01 00:00:00.000", {1.5, NaN}},
                                  {"2024-01-01 00:00:00.001", {0.1, 1e-12}}};
  // With ',' as decimal separator the field separator becomes ';'. 1e-12 is written in exponent
  // form.
  EXPECT_EQ(SpanCsv(names, rows, '.'),
            "time,A,B\n"
            "2024-01-01 00:00:00.000,1.5,\n"
            "2024-01-01 00:00:00.001,0.1,1e-12\n");
  EXPECT_EQ(SpanCsv(names, rows, ','),
            "time;A;B\n"
            "2024-01-01 00:00:00.000;1,5;\n"
            "2024-01-01 00:00:00.001;0,1;1e-12\n");
}

TEST(GraphViewCsv, OneFieldPerNameAndQuotedTexts) {
  const std::vector<std::string> names{"Ch 1, Hz", "Ch \"2\""};
  const std::vector<TCsvRow> rows{{"t0", {1}}, {"t1", {1, 2, 3}}};
  // A name containing the separator or a quote is quoted, with inner quotes doubled. A row with
  // fewer values is padded with empty fields and one with more is cut to the names.
  EXPECT_EQ(SpanCsv(names, rows, '.'),
            "time,\"Ch 1, Hz\",\"Ch \"\"2\"\"\"\n"
            "t0,1,\n"
            "t1,1,2\n");
  // With ';' between fields the comma needs no quotes.
  EXPECT_EQ(SpanCsv(std::span(names).first(1), std::span(rows).first(1), ','),
            "time;Ch 1, Hz\nt0;1\n");
}

TEST(GraphViewCsv, ValuesReadBackExactly) {
  const std::vector<double> values{1.0 / 3.0, 10e6 + 1e-6, 0.1 + 0.2, -2.5e-300, 123456789.123456789};
  const std::vector<std::string> names(values.size(), "v");
  const std::vector<TCsvRow> rows{{"t", values}};
  const std::string csv = SpanCsv(names, rows, '.');
  const std::string line = csv.substr(csv.find('\n') + 1);
  // 0.1 + 0.2 needs all 17 digits to read back exactly, and no more are written.
  EXPECT_NE(line.find(",0.30000000000000004,"), std::string::npos);  // no needless digits either
  // Starts after the time field; end + 1 then steps over each comma.
  const char* p = line.c_str() + line.find(',') + 1;
  for (double v : values) {
    char* end = nullptr;
    EXPECT_EQ(std::strtod(p, &end), v);
    p = end + 1;
  }
}

// --- times and panning ------------------------------------------------------------------

TEST(GraphViewTime, SampleTimeText) {
  // The second argument times the third, in milliseconds, is taken off the time: 123 × 1 gives
  // .000, and 1 × 1000 goes back a whole second. Time 0 printing as the epoch's midnight shows the
  // text is in UTC. NaN gives an empty text.
  EXPECT_EQ(SampleTimeText(0, 0, 1), "1970-01-01 00:00:00.000");
  EXPECT_EQ(SampleTimeText(1700000000.123, 0, 1), "2023-11-14 22:13:20.123");
  EXPECT_EQ(SampleTimeText(1700000000.123, 123, 1), "2023-11-14 22:13:20.000");
  EXPECT_EQ(SampleTimeText(1700000000.123, 1, 1000), "2023-11-14 22:13:19.123");
  EXPECT_EQ(SampleTimeText(1704067200.0, 1, 1), "2023-12-31 23:59:59.999");  // across the year
  EXPECT_EQ(SampleTimeText(1709164800.0 + 0.5, 0, 1), "2024-02-29 00:00:00.500");
  EXPECT_EQ(SampleTimeText(NaN, 0, 1), "");
}

TEST(GraphViewPan, TracesFollowTheMouse) {
  // The cases imply 100 pixels per division: 50 px at 2 per division moves the centre from 10 to
  // 9, and -100 px moves 0 up by one division.
  EXPECT_DOUBLE_EQ(PannedCentre(10, 50, 2), 9);  // half a division up
  EXPECT_DOUBLE_EQ(PannedCentre(0, -100, 1e-12), 1e-12);
  EXPECT_EQ(PannedCentre(7, 0, 5), 7);
  // A value's offset above the centre line grows by the dragged pixels.
  const double upd = 2e-3, centre = 10e6, v = 10e6 + 1e-3;
  // A value's height above the centre line in pixels, before and after a 30 px drag; the
  // difference must be those 30 px.
  const double before = (v - centre) / upd * kGraphicPixelsPerDiv;
  const double after = (v - PannedCentre(centre, 30, upd)) / upd * kGraphicPixelsPerDiv;
  EXPECT_NEAR(after - before, 30, 1e-3);
}

}  // namespace
