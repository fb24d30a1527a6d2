// The stability window's pure half: log axes over whole decades, their ticks
// and labels, the noise names, the table's text, the redraw stamp and the
// file name.

#include "ui/stability/StabilityLogic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ui/main/ChildKinds.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Arguments come in the order of the table's columns: tau, terms, deviation, lower, upper, then
// alpha.
TVEL_StabPoint Point(double tau, int64_t terms, double dev, double lower, double upper, int alpha) {
  TVEL_StabPoint p;
  p.Tau = tau;
  p.Terms = terms;
  p.Dev = dev;
  p.Lower = lower;
  p.Upper = upper;
  p.Alpha = alpha;
  return p;
}

}  // namespace

TEST(StabNoiseName, NamesEveryExponentAndNothingElse) {
  const struct {
    int alpha;
    const char* name;
  } cases[] = {{2, "WPM"},   {1, "FPM"},   {0, "WFM"}, {-1, "FFM"},
               {-2, "RWFM"}, {-3, "FWFM"}, {-4, "RRFM"}, {3, ""}, {-5, ""}, {VEL_StabAlphaUnknown, ""}};
  // Alphas 2 down to -4 each have a name; 3, -5 and the unknown marker give an empty string.
  for (const auto& c : cases) EXPECT_EQ(StabNoiseName(c.alpha), c.name) << c.alpha;
}

TEST(LogAxisFor, CoversTheValuesWithWholeDecades) {
  const struct {
    double lo, hi;
    int first, last;
  } cases[] = {
      {1e-3, 1.0, -3, 0},       // exact powers stay where they are
      {0.002, 512, -3, 3},      // octave taus of a millisecond counter
      {1.2e-11, 3e-11, -11, -10},
      {5e-12, 5e-12, -12, -11},  // a single value gets its decade
      {1e-12, 1e-12, -12, -11},  // also on a power of ten
      {3e-10, 2e-12, -12, -9},   // given the wrong way round
      {0, 5, 0, 1},              // zero is no log value: the other stands alone
      {0, -1, -1, 0},            // nothing positive at all
      {kInf, kInf, -1, 0},
  };
  for (const auto& c : cases) {
    // For 0.002 .. 512, log10 spans about -2.7 .. 2.7, which floors to -3 and ceils to 3. A single
    // value such as 5e-12 still gets two distinct ends, -12 .. -11.
    const TLogAxis a = LogAxisFor(c.lo, c.hi);
    EXPECT_EQ(a.FirstDecade, c.first) << c.lo << " .. " << c.hi;
    EXPECT_EQ(a.LastDecade, c.last) << c.lo << " .. " << c.hi;
  }
}

TEST(TLogAxis, PixelsAreLogarithmicBetweenTheEnds) {
  const TLogAxis a{-12, -8};  // four decades over 400 pixels, drawn upwards
  EXPECT_DOUBLE_EQ(a.Pixel(1e-12, 400, 0), 400);
  EXPECT_DOUBLE_EQ(a.Pixel(1e-8, 400, 0), 0);
  // The first decade maps to the length and the last to the start. 1e-10 is two of the four
  // decades up, so 400 - 200 = 200.
  EXPECT_NEAR(a.Pixel(1e-10, 400, 0), 200, 1e-9);
  // 2e-11 lies 1 + log10 2 decades above 1e-12, at 100 pixels each: about 400 - 130.1 = 269.9.
  EXPECT_NEAR(a.Pixel(2e-11, 400, 0), 400 - 100 - 100 * std::log10(2.0), 1e-9);
  EXPECT_DOUBLE_EQ(a.Pixel(0, 400, 0), 400) << "nothing to take the log of: at the axis' start";
  EXPECT_DOUBLE_EQ(a.Pixel(-1, 400, 0), 400);
}

TEST(LogTicks, DecadesAreLabelledAndTheMinorTicksFillThem) {
  const std::vector<TLogTick> t = LogTicks({-3, 0}, TLogLabels::Seconds);
  // Each of the three decades has ticks at 1 to 9 times its power, plus the closing tick at 1 s:
  // 27 + 1 = 28.
  ASSERT_EQ(t.size(), 3u * 9 + 1);
  std::vector<std::string> labels;
  for (const TLogTick& k : t) {
    if (k.Major) {
      labels.push_back(k.Label);
    } else {
      EXPECT_TRUE(k.Label.empty());
    }
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"1 ms", "10 ms", "100 ms", "1 s"}));
  // t[1] is the first minor tick, 2 x 1e-3; t[9] starts the next decade at 1e-2.
  EXPECT_NEAR(t[1].Value, 2e-3, 1e-15);
  EXPECT_NEAR(t[8].Value, 9e-3, 1e-15);
  EXPECT_TRUE(t[9].Major);
  EXPECT_NEAR(t.back().Value, 1.0, 1e-15);

  const std::vector<TLogTick> y = LogTicks({-13, -11}, TLogLabels::Plain);
  // Plain labels are bare powers of ten, without a unit.
  EXPECT_EQ(y.front().Label, "1e-13");
  EXPECT_EQ(y.back().Label, "1e-11");
}

TEST(TauLabel, SecondsWithAPrefixInTheirRangeAndPowersOutside) {
  const struct {
    int decade;
    const char* label;
  } cases[] = {{-10, "1e-10 s"}, {-9, "1 ns"}, {-7, "100 ns"}, {-6, "1 \u00B5s"}, {-4, "100 \u00B5s"},
               {-3, "1 ms"},     {-2, "10 ms"}, {0, "1 s"},     {2, "100 s"},     {3, "1000 s"},
               {4, "1e4 s"},     {6, "1e6 s"}};
  // Labels from 1 ns to 1000 s use a unit prefix; outside that range, a power of ten with s.
  for (const auto& c : cases) EXPECT_EQ(TauLabel(c.decade), c.label) << c.decade;
  EXPECT_EQ(DecadeLabel(-12), "1e-12");
  // The interval as the window's caption line says it.
  EXPECT_EQ(TauText(2.5e-7), "250 ns");
  EXPECT_EQ(TauText(1e-4), "100 \u00B5s");
  EXPECT_EQ(TauText(0.001), "1 ms");
  EXPECT_EQ(TauText(0.5), "0.5 s");
  EXPECT_EQ(TauText(100), "100 s");
  EXPECT_EQ(DecadeLabel(0), "1e0");
}

TEST(StabRangesFor, TheDeviationAxisHoldsEveryBoundThatCanBeDrawn) {
  TVEL_StabRow a{0, 100, 0, {Point(1, 99, 2e-11, 1.5e-11, 3e-11, 0), Point(64, 1, 4e-12, 0, kInf, 99)}};
  TVEL_StabRow b{24, 100, 2, {Point(0.5, 99, 8e-13, 7e-13, 9e-13, -1)}};
  const TStabRanges r = StabRangesFor({a, b});
  // Taus 0.5 to 64 give decades -1 to 2, since 64 rounds up to 100.
  EXPECT_EQ(r.Tau.FirstDecade, -1);
  EXPECT_EQ(r.Tau.LastDecade, 2);
  // The last point of a has no lower and no finite upper bound: its deviation counts.
  EXPECT_EQ(r.Dev.FirstDecade, -13);
  // Values from 7e-13 up to 3e-11 floor to -13 and ceil to 10^-10; the infinite upper bound is
  // left out.
  EXPECT_EQ(r.Dev.LastDecade, -10);
}

TEST(StabTableLines, OneLinePerPointWithTheChannelsCountsOnItsFirst) {
  TVEL_StabRow ch1{0, 1000, 3, {Point(0.001, 999, 1.25e-11, 1.2e-11, 1.3126e-11, 0), Point(0.002, 997, 9e-12, 8e-12, kInf, VEL_StabAlphaUnknown)}};
  TVEL_StabRow lk2{25, 40, 0, {Point(1024, 1, 3.5e-13, 2e-13, 1.1e-12, -2)}};
  // With ',' as the separator, numbers get three decimals: 1.3126e-11 prints as 1,313e-11. An
  // infinite bound prints "-", an unknown alpha an empty name, and only a channel's first line
  // carries samples and gaps.
  const std::vector<TStabTableLine> lines = StabTableLines({ch1, lk2}, ',');
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::vector<std::string>> expected = {
      {"1", "0,001", "999", "1,250e-11", "1,200e-11", "1,313e-11", "WFM", "1000", "3"},
      {"1", "0,002", "997", "9,000e-12", "8,000e-12", "-", "", "", ""},
      {"LK2", "1024", "1", "3,500e-13", "2,000e-13", "1,100e-12", "RWFM", "40", "0"},
  };
  for (size_t r = 0; r < lines.size(); ++r)
    for (int c = 0; c < kStabTableColumns; ++c)
      EXPECT_EQ(StabTableCell(lines[r], c), expected[r][static_cast<size_t>(c)]) << "line " << r << " column " << c;
  // The line keeps its row's slot number alongside the label shown in its first cell.
  EXPECT_EQ(lines[2].Slot, 25);
  EXPECT_EQ(StabTableCaptions().size(), static_cast<size_t>(kStabTableColumns));
  // With '.' as the separator, the same tau reads 0.001.
  EXPECT_EQ(StabTableLines({ch1}, '.')[0].Tau, "0.001");
}

TEST(TStabTableStamp, ChangesWithSamplesGapsOrSlotsOnly) {
  TVEL_StabRow a{0, 100, 0, {Point(1, 99, 2e-11, 1e-11, 3e-11, 0)}};
  const TStabTableStamp s0 = StabTableStampOf({a});
  TVEL_StabRow same = a;
  same.Points.clear();  // the points follow from the samples: not compared
  EXPECT_EQ(StabTableStampOf({same}), s0);
  // Unary + turns each captureless lambda into a plain function pointer, so all three share one
  // initializer-list type.
  for (auto change : {+[](TVEL_StabRow& r) { ++r.Samples; }, +[](TVEL_StabRow& r) { ++r.Gaps; },
                      +[](TVEL_StabRow& r) { r.Slot = 1; }}) {
    TVEL_StabRow b = a;
    change(b);
    EXPECT_FALSE(StabTableStampOf({b}) == s0);
  }
  // Two rows stamp differently from one, even when the two are identical.
  EXPECT_FALSE(StabTableStampOf({a, a}) == s0);
}

TEST(StabFileName, LetterAndLocalTimeWithLeadingZeros) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0. Every one-digit field must come out padded to two
  // digits.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(StabFileName('C', t), "Stability_C_20260105_070309.csv");
}

TEST(ViewKinds, TheStabilityWindowHasItsOwnNumberFamilyAndOpenEntry) {
  // 15 is the number saved settings store for the stability window, as View_1_Id.
  const TViewKindInfo* info = ViewKindInfo(15);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Kind, vkStability);
  EXPECT_EQ(info->Family, vfStability);
  EXPECT_STREQ(info->ActionName, "ViewStability");
  EXPECT_FALSE(IsSensorFamily(info->Family));
  // Saved files know the numbers: each stays one kind's.
  for (const TViewKindInfo& k : ViewKinds())
    EXPECT_EQ(ViewKindInfo(k.Kind), &k) << k.Kind;
}
