// The graphic window's arithmetic without painting: scales, pixel offsets,
// range steps, texts, the common start of two sessions, the resampling of
// the second session, persist images and the narrowing rule.

#include "ui/graphic/GraphicLogic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The infinities and NaN feed the pixel conversions, which must still return a finite, roundable
// offset for them.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- scales ------------------------------------------------------------------------------

struct UnitsCase {
  // Diff is the mantissa and Faktor the exponent of ten, so {5, -3} expects 5 × 10^-3 = 0.005.
  int Diff, Faktor;
  double Expected;
};

class GraphicRangeUnits : public ::testing::TestWithParam<UnitsCase> {};

TEST_P(GraphicRangeUnits, AreTheExactDecimalOfMantissaAndExponent) {
  // Exact, because the window compares a new value with the stored one to
  // decide whether to clear and redraw.
  const UnitsCase& c = GetParam();
  // EXPECT_EQ, not EXPECT_NEAR: the free function and SetRange must give the very double that the
  // literal gives, e.g. exactly 2e-15 for {2, -15}.
  EXPECT_EQ(RangeUnitsPerDiv(c.Diff, c.Faktor), c.Expected);
  TScaleInfo s;
  s.SetRange(c.Diff, c.Faktor);
  EXPECT_EQ(s.UnitsPerDiv, c.Expected);
}

// The cases cover positive, zero and negative exponents, including -15, which is
// RangeFaktorMin(gmFreqAbs) further down.
INSTANTIATE_TEST_SUITE_P(GraphicScales, GraphicRangeUnits,
                         ::testing::Values(UnitsCase{2, 2, 200}, UnitsCase{2, -2, 0.02},
                                           UnitsCase{1, -15, 1e-15}, UnitsCase{2, -15, 2e-15},
                                           UnitsCase{5, -3, 0.005}, UnitsCase{5, 8, 5e8},
                                           UnitsCase{1, 0, 1}, UnitsCase{5, -1, 0.5}));

TEST(GraphicScales, DefaultsAreTwoHundredPerDivisionOrAFiftiethForASensorWithoutDevice) {
  // Channel 3 is dirtied first, so the loop proves that SetDefaultScales(false) resets the centre
  // and offset fields rather than just finding a fresh object's zeros.
  TGraphInfo counter;
  counter.ScaleOf(3).AvgValue = 7;
  counter.ScaleOf(3).CenterVal = 8;
  counter.ScaleOf(3).OffsetDiv = 2;
  counter.SetDefaultScales(false);
  // Channels run from 1 to kGraphicScaleCount inclusive, the numbering that ScaleOf takes.
  for (int k = 1; k <= kGraphicScaleCount; ++k) {
    const TScaleInfo& s = counter.ScaleOf(k);
    EXPECT_EQ(s.RangeDiff, 2) << k;
    EXPECT_EQ(s.RangeFaktor, 2) << k;
    EXPECT_EQ(s.UnitsPerDiv, 200) << k;
    EXPECT_EQ(s.AvgValue, 0) << k;
    EXPECT_EQ(s.CenterVal, 0) << k;
    EXPECT_EQ(s.OffsetDiv, 0) << k;
  }

  TGraphInfo sensor;
  sensor.SetDefaultScales(true);
  // The sensor default is {2, -2}, so 2 × 10^-2 = 0.02 per division for channels 1 through 24.
  EXPECT_EQ(sensor.ScaleOf(1).UnitsPerDiv, 0.02);
  EXPECT_EQ(sensor.ScaleOf(24).RangeFaktor, -2);
  // The linear combinations were never the sensor's: they keep a usable scale.
  EXPECT_EQ(sensor.ScaleOf(25).UnitsPerDiv, 200);
}

TEST(GraphicScales, ChannelsAreNumberedFromOneAndRefuseWhatIsNotThere) {
  TGraphInfo g;
  g.ScaleOf(1).UnitName = "first";
  g.ScaleOf(26).UnitName = "last";
  // ScaleOf(k) is Scale[k - 1]: 1 lands in Scale[0] and 26 in Scale[25]. ScaleOf(27) throws below,
  // so 26 is the highest channel.
  EXPECT_EQ(g.Scale[0].UnitName, "first");
  EXPECT_EQ(g.Scale[25].UnitName, "last");
  // SelectedChannel uses the same 1-based numbering as ScaleOf.
  g.SelectedChannel = 26;
  EXPECT_EQ(g.SelectedScale().UnitName, "last");
  EXPECT_THROW(g.ScaleOf(0), std::out_of_range);
  EXPECT_THROW(g.ScaleOf(27), std::out_of_range);
}

TEST(GraphicScales, TheCentreLineValueIsTheEnteredValueShiftedByWholeDivisionsOfTheBase) {
  TScaleInfo s;
  s.SetRange(5, 0);  // the channel's own scale plays no part
  // The expected values fit AvgValue = entered value − OffsetDiv × base: 10 − (−3) × 2 = 16. The
  // range of 5 per division never enters.
  s.SetCentre(10, -3, 2);
  EXPECT_EQ(s.AvgDisplay, 10);
  EXPECT_EQ(s.OffsetDiv, -3);
  EXPECT_EQ(s.AvgValue, 16);
}

TEST(GraphicScales, UnitNamesFollowTheModeOnTheChannelsOnly) {
  TGraphInfo g;
  g.ScaleOf(25).UnitName = "lc";
  // Only channels 1 to 24 are renamed, so channel 25 still reads "lc" afterwards.
  g.SetUnitNames(gmFreqAbs);
  EXPECT_EQ(g.ScaleOf(1).UnitName, "Hz");
  EXPECT_EQ(g.ScaleOf(24).UnitName, "Hz");
  EXPECT_EQ(g.ScaleOf(25).UnitName, "lc");
  g.SetUnitNames(gmSensor);
  EXPECT_EQ(g.ScaleOf(1).UnitName, "");
}

// --- pixels --------------------------------------------------------------------------------

struct PixelCase {
  // Trace and Persist are the offsets that TracePixel and PersistPixel are expected to return, in
  // pixels at 100 per division.
  const char* Name;
  TGraphicMode Mode;
  int Channel;
  double CenterVal, AvgValue, UnitsPerDiv;
  double Value;
  double Trace, Persist;
};

class GraphicPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(GraphicPixels, AreOneHundredPerDivisionFromTheModesCentre) {
  const PixelCase& c = GetParam();
  TScaleInfo s;
  s.CenterVal = c.CenterVal;
  s.AvgValue = c.AvgValue;
  s.UnitsPerDiv = c.UnitsPerDiv;
  EXPECT_NEAR(TracePixel(c.Mode, c.Channel, s, c.Value), c.Trace, 1e-9) << c.Name;
  EXPECT_NEAR(PersistPixel(c.Mode, s, c.Value), c.Persist, 1e-9) << c.Name;
}

// Traced: "absolute" gives a trace of (210 − 10) / 200 × 100 = 100 and a persist of 210 / 200 ×
// 100 = 105. "relative" gives (−2e-9 + 1e-9) / 1e-9 × 100 = −100 and −200. "sensor" uses AvgValue,
// so (1.52 − 1.5) / 0.02 × 100 = 100. "lin. comb. relative" gives (3 − 1) / 2 × 100 = 100 for the
// trace, while the persist takes the raw value, 3 / 2 × 100 = 150.
INSTANTIATE_TEST_SUITE_P(
    Graphic, GraphicPixels,
    ::testing::Values(
        // Phase differences and the scale are both in picoseconds.
        PixelCase{"phase", gmPhase, 1, 100, 5, 200, 300, 100, 100},
        // Frequency: "Center" moves the trace, the persist image keeps the raw value.
        PixelCase{"absolute", gmFreqAbs, 2, 10, 5, 200, 210, 100, 105},
        PixelCase{"relative", gmFreqRel, 24, -1e-9, 5, 1e-9, -2e-9, -100, -200},
        // Sensors measure from the centre line value; the counter centre plays no part.
        PixelCase{"sensor", gmSensor, 1, 99, 1.5, 0.02, 1.52, 100, 100},
        // Linear combinations trace like frequencies in any mode, persist like the mode.
        PixelCase{"lin. comb. in phase", gmPhase, 25, 100, 5, 200, 300, 100, 100},
        PixelCase{"lin. comb. relative", gmFreqRel, 26, 1, 5, 2, 3, 100, 150}));

// Expected is always plus or minus kGraphicMaxPixelOffset, the clamp both converters share.
struct NonFiniteCase {
  const char* Name;
  double Value;
  double UnitsPerDiv;
  double Expected;
};

class GraphicPixelLimits : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(GraphicPixelLimits, KeepEveryOffsetFiniteAndRoundableInAllModes) {
  const NonFiniteCase& c = GetParam();
  TScaleInfo s;
  s.UnitsPerDiv = c.UnitsPerDiv;
  for (TGraphicMode mode : {gmPhase, gmFreqAbs, gmFreqRel, gmSensor}) {
    // Channel 25 is included because linear combinations take the frequency path in TracePixel
    // whatever the mode.
    for (int channel : {1, 25}) {
      EXPECT_EQ(TracePixel(mode, channel, s, c.Value), c.Expected) << c.Name << " mode " << mode;
    }
    EXPECT_EQ(PersistPixel(mode, s, c.Value), c.Expected) << c.Name << " mode " << mode;
  }
}

// NaN clamps to the positive limit. A zero scale clamps by the value's sign: −5 goes to the
// negative limit, and 0 over a zero scale ends like NaN.
INSTANTIATE_TEST_SUITE_P(
    Graphic, GraphicPixelLimits,
    ::testing::Values(NonFiniteCase{"+inf", kInf, 200, kGraphicMaxPixelOffset},
                      NonFiniteCase{"-inf", -kInf, 200, -kGraphicMaxPixelOffset},
                      NonFiniteCase{"NaN", kNaN, 200, kGraphicMaxPixelOffset},
                      NonFiniteCase{"huge", 1e300, 1e-15, kGraphicMaxPixelOffset},
                      NonFiniteCase{"huge negative", -1e300, 1e-15, -kGraphicMaxPixelOffset},
                      NonFiniteCase{"no scale", -5, 0, -kGraphicMaxPixelOffset},
                      NonFiniteCase{"nothing over no scale", 0, 0, kGraphicMaxPixelOffset}));

TEST(GraphicPixels, ConvertWholeArraysInPlace) {
  TScaleInfo s;
  s.CenterVal = 1;
  s.UnitsPerDiv = 2;
  std::vector<double> v = {1, 3, kNaN, -1};
  // Input and output are the same vector, so the conversion must work in place. With centre 1 and
  // 2 per division, 1 → 0, 3 → 100, NaN → the limit and −1 → −100.
  TracePixels(gmFreqAbs, 1, s, v, v);
  EXPECT_EQ(v, (std::vector<double>{0, 100, kGraphicMaxPixelOffset, -100}));
  std::vector<double> p = {1, 3};
  // The persist conversion ignores CenterVal in absolute frequency: 1 / 2 × 100 = 50 and 3 / 2 ×
  // 100 = 150.
  PersistPixels(gmFreqAbs, s, p, p);
  EXPECT_EQ(p, (std::vector<double>{50, 150}));
}

// --- texts -----------------------------------------------------------------------------------

TEST(GraphicTexts, ThePhaseAxisGetsSecondsAndTheOthersTheirOwnUnits) {
  // The phase scale is held in picoseconds and plotted in seconds: 200 ps is 2e-10 s. DOUBLE_EQ
  // allows for the rounding of that product.
  EXPECT_DOUBLE_EQ(PlotUnitsPerDiv(gmPhase, 200), 2e-10);
  for (TGraphicMode mode : {gmFreqAbs, gmFreqRel, gmSensor}) EXPECT_EQ(PlotUnitsPerDiv(mode, 200), 200);
  EXPECT_EQ(GraphicUnitName(gmPhase), "s");
  EXPECT_EQ(GraphicUnitName(gmFreqAbs), "Hz");
  EXPECT_EQ(GraphicUnitName(gmFreqRel), "%");
  EXPECT_EQ(GraphicUnitName(gmSensor), "");
}

TEST(GraphicTexts, ViewTextsSayWhetherTheSessionAverages) {
  struct Case {
    TGraphicMode Mode;
    bool Averaging;
    const char* Text;
  };
  for (const Case& c : {Case{gmPhase, false, "Phase Difference"},
                        Case{gmPhase, true, "Phase Average Difference"},
                        Case{gmFreqAbs, false, "Absolute Frequency Offset"},
                        Case{gmFreqAbs, true, "Absolute Frequency Avg. Offset"},
                        Case{gmFreqRel, false, "Relative Frequency Offset"},
                        Case{gmFreqRel, true, "Relative Frequency Avg. Offset"},
                        Case{gmSensor, false, "Sensor"}, Case{gmSensor, true, "Sensor"}}) {
    // Sensor ignores the averaging flag. The other modes insert "Average" or "Avg." when it is
    // set.
    EXPECT_EQ(GraphicViewText(c.Mode, c.Averaging), c.Text) << c.Mode << " " << c.Averaging;
  }
}

// --- range steps -----------------------------------------------------------------------------

class RangeWalks : public ::testing::TestWithParam<TGraphicMode> {};

// 1, 2, 5 × 10^n for every exponent between the mode's limits.
std::vector<TRangeStep> Ladder(TGraphicMode mode) {
  // Each exponent between the mode's limits yields 1, 2 and 5 in ascending order; the exponents −1
  // and 0 give 0.1, 0.2, 0.5, 1, 2, 5.
  std::vector<TRangeStep> r;
  for (int e = RangeFaktorMin(mode); e <= RangeFaktorMax(mode); ++e)
    for (int d : {1, 2, 5}) r.push_back({d, e});
  return r;
}

TEST_P(RangeWalks, UpwardsThroughOneTwoFiveAndStopAtTheTop) {
  const TGraphicMode mode = GetParam();
  const std::vector<TRangeStep> ladder = Ladder(mode);
  TRangeStep at = ladder.front();
  for (size_t k = 1; k < ladder.size(); ++k) {
    // Each single step up (1, 0) must land on the next ladder entry. One more step at the top must
    // stay at ladder.back().
    at = DoRangeStep(mode, at.RangeDiff, at.RangeFaktor, 1, 0);
    ASSERT_EQ(at, ladder[k]) << "step " << k;
  }
  EXPECT_EQ(DoRangeStep(mode, at.RangeDiff, at.RangeFaktor, 1, 0), ladder.back());
}

TEST_P(RangeWalks, DownwardsThroughFiveTwoOneAndStopAtTheBottom) {
  const TGraphicMode mode = GetParam();
  const std::vector<TRangeStep> ladder = Ladder(mode);
  TRangeStep at = ladder.back();
  // The post-decrement in the condition runs k from size − 2 down to 0 without wrapping the
  // unsigned counter.
  for (size_t k = ladder.size() - 1; k-- > 0;) {
    at = DoRangeStep(mode, at.RangeDiff, at.RangeFaktor, -1, 0);
    ASSERT_EQ(at, ladder[k]) << "step " << k;
  }
  EXPECT_EQ(DoRangeStep(mode, at.RangeDiff, at.RangeFaktor, -1, 0), ladder.front());
}

TEST_P(RangeWalks, ByDecadesKeepTheMantissaUntilALimitPinsIt) {
  const TGraphicMode mode = GetParam();
  const int min = RangeFaktorMin(mode);
  const int max = RangeFaktorMax(mode);
  TRangeStep at{2, min};
  for (int e = min + 1; e <= max; ++e) {
    // A decade step (0, 1) keeps mantissa 2 and raises the exponent by one, with no stop at 5 or
    // 10.
    at = DoRangeStep(mode, at.RangeDiff, at.RangeFaktor, 0, 1);
    ASSERT_EQ(at, (TRangeStep{2, e}));
  }
  // At the top "Range ++" takes the largest mantissa, at the bottom "Range - -" the smallest.
  EXPECT_EQ(DoRangeStep(mode, 2, max, 0, 1), (TRangeStep{5, max}));
  for (int e = max - 1; e >= min; --e) {
    at = DoRangeStep(mode, at.RangeDiff, at.RangeFaktor, 0, -1);
    ASSERT_EQ(at, (TRangeStep{2, e}));
  }
  // Below the lowest exponent a decade down cannot drop the exponent, so it falls back to mantissa
  // 1.
  EXPECT_EQ(DoRangeStep(mode, 2, min, 0, -1), (TRangeStep{1, min}));
}

INSTANTIATE_TEST_SUITE_P(RangeSteps, RangeWalks,
                         ::testing::Values(gmPhase, gmFreqAbs, gmFreqRel, gmSensor));

TEST(RangeSteps, HaveTheModesLimits) {
  EXPECT_EQ(RangeFaktorMax(gmPhase), 8);
  EXPECT_EQ(RangeFaktorMax(gmFreqRel), -1);
  EXPECT_EQ(RangeFaktorMin(gmFreqAbs), -15);
  EXPECT_EQ(RangeFaktorMin(gmSensor), -3);
}

TEST(RangeSteps, PullAScaleFromAnotherModeBackWithinTheLimits) {
  // A phase scale of 200 per division taken over into relative frequency.
  EXPECT_EQ(DoRangeStep(gmFreqRel, 2, 2, 0, 1), (TRangeStep{5, -1}));
  EXPECT_EQ(DoRangeStep(gmFreqRel, 5, 2, 1, 0), (TRangeStep{5, -1}));
  // The sensor minimum is −3, so a step down from {1, −9} is lifted to {1, −3}.
  EXPECT_EQ(DoRangeStep(gmSensor, 1, -9, -1, 0), (TRangeStep{1, -3}));
  EXPECT_DOUBLE_EQ((TRangeStep{5, -1}).UnitsPerDiv(), 0.5);
}

// --- common start ----------------------------------------------------------------------------

TStartBase Counter(int stamp, int stamps, int anz, int intervalMs, int timeIndex) {
  // Counter bases carry true plus a time stamp and a stamp count; Sensor bases carry false, −1 and
  // 0 there. The last three arguments are the value count, the interval in ms and a data index.
  return {true, stamp, stamps, anz, intervalMs, timeIndex};
}
TStartBase Sensor(int anz, int intervalMs, int laufX) { return {false, -1, 0, anz, intervalMs, laufX}; }

struct RefusalCase {
  const char* Name;
  TStartBase Base1, Base2;
  TStartChecks Checks;
  const char* Refusal;
};

class CommonStartRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CommonStartRefusals, LeaveBothPositionsUnstartedAndSayWhy) {
  const RefusalCase& c = GetParam();
  const TCommonStart r = DecideCommonStart(c.Base1, c.Base2, c.Checks);
  EXPECT_FALSE(r.Started) << c.Name;
  EXPECT_EQ(r.Refusal, c.Refusal) << c.Name;
  // A refusal must also leave both data positions at −1, which is what the window reads as "not
  // started".
  EXPECT_EQ(r.DataX, (std::array<int, 2>{-1, -1})) << c.Name;
}

// Each case differs from a start in one respect: equal stamp counts with different stamps (17/18),
// different stamp counts (3/4), or zero values on one side. Two counters with all checks false are
// refused for the serial number.
INSTANTIATE_TEST_SUITE_P(
    CommonStart, CommonStartRefusals,
    ::testing::Values(
        RefusalCase{"serial numbers", Counter(5, 1, 3, 100, 10), Counter(5, 1, 3, 100, 10),
                    {false, false, false}, "Abbruch Seriennummer unbekannt"},
        RefusalCase{"one device", Counter(17, 4, 3, 100, 10), Counter(18, 4, 3, 100, 10),
                    {true, true, false}, "Abbruch verschiedene Timestamps: 17/18"},
        RefusalCase{"two devices", Counter(17, 3, 3, 100, 10), Counter(90, 4, 3, 100, 10),
                    {true, false, true}, "Abbruch Anzahl Timestamps verschieden: 3/4"},
        RefusalCase{"no values since the time stamp", Counter(5, 1, 0, 100, 10),
                    Counter(5, 1, 5, 100, 10), {true, true, false}, "Abbruch keine Daten: anzData=0/5"},
        RefusalCase{"a sensor without values", Counter(5, 1, 5, 100, 10), Sensor(0, 10, 40),
                    {false, false, false}, "Abbruch keine Daten: anzData=5/0"}));

TEST(CommonStart, OfTwoCountersIsAtTheirTimeStampsWhateverTheirSpans) {
  const TCommonStart r =
      DecideCommonStart(Counter(9, 2, 3, 100, 2046), Counter(9, 2, 30, 100, 17), {true, true, false});
  ASSERT_TRUE(r.Started);
  // DataX is each counter's own index (2046 and 17) and Count each value count. The spans differ
  // (300 ms against 3000 ms) and are not cut.
  EXPECT_EQ(r.DataX, (std::array<int, 2>{2046, 17}));
  EXPECT_EQ(r.Count, (std::array<int, 2>{3, 30}));
  // The ms figures are count × interval: 3 × 100 = 300 and 30 × 100 = 3000.
  EXPECT_EQ(r.StartText(), "anzData=3/30, ms=300/3000");
}

TEST(CommonStart, DoesNotAskASensorForSerialNumbersOrTimeStamps) {
  const TCommonStart r =
      DecideCommonStart(Counter(9, 2, 5, 100, 0), Sensor(50, 10, 100), {false, true, true});
  EXPECT_TRUE(r.Started) << r.Refusal;
}

struct ShortenCase {
  const char* Name;
  TStartBase Base1, Base2;
  std::array<int, 2> DataX, Count;
  const char* Text;
};

class CommonStartSpans : public ::testing::TestWithParam<ShortenCase> {};

TEST_P(CommonStartSpans, OfASensorCutTheLongerHistoryToWithinOneOfItsIntervals) {
  const ShortenCase& c = GetParam();
  // Default checks: with a sensor involved they do not decide the outcome, and only the spans
  // matter.
  const TCommonStart r = DecideCommonStart(c.Base1, c.Base2, {});
  ASSERT_TRUE(r.Started) << c.Name;
  EXPECT_EQ(r.DataX, c.DataX) << c.Name;
  EXPECT_EQ(r.Count, c.Count) << c.Name;
  // The log shows the spans as found, before cutting.
  EXPECT_EQ(r.StartText(), c.Text) << c.Name;
}

// Traced for "sensor longer": 500 ms of counter against 80 × 10 = 800 ms of sensor. Keeping 51
// values gives 510 ms, within one 10 ms interval, and the sensor starts at 2040 − 51 = 1989. For
// "counter longer", 21 × 100 = 2100 ms against 2000 ms, so the counter start moves 50 − 21 = 29
// on, from 200 to 229. The sensor starts are always their data index minus the count kept.
INSTANTIATE_TEST_SUITE_P(
    CommonStart, CommonStartSpans,
    ::testing::Values(
        // 800 ms of sensor against 500 ms of counter: 29 oldest sensor values go.
        ShortenCase{"sensor longer", Counter(1, 1, 5, 100, 100), Sensor(80, 10, 2040), {100, 1989},
                    {5, 51}, "anzData=5/80, ms=500/800"},
        // 5000 ms of counter against 2000 ms of sensor: the counter starts 29 later.
        ShortenCase{"counter longer", Counter(1, 1, 50, 100, 200), Sensor(2, 1000, 500), {229, 498},
                    {21, 2}, "anzData=50/2, ms=5000/2000"},
        // The sensor's start lies before the ring's end and is cut across it.
        ShortenCase{"across the ring", Counter(1, 1, 1, 1000, 7), Sensor(30, 100, 15), {7, 4},
                    {1, 11}, "anzData=1/30, ms=1000/3000"},
        // Within one interval of each other nothing is cut.
        ShortenCase{"close enough", Sensor(10, 100, 60), Sensor(11, 100, 600), {50, 589}, {10, 11},
                    "anzData=10/11, ms=1000/1100"}));

// --- resampling --------------------------------------------------------------------------------

// Plays the window's side of the resampling: by each tick a session has
// delivered everything up to the tick less its delay; base 1 draws all that
// is new, base 2 what the resampler says, and the data positions advance as
// the window advances them.
class TTwoSessions {
 public:
  // The intervals are in ms per value for each session; tickMs is the time between display ticks.
  TTwoSessions(int i1, int i2, int tickMs) : FI1(i1), FI2(i2), FTickMs(tickMs) {}

  struct TTick {
    int New1 = 0, New2 = 0, D = 0, C = 0;
    std::vector<int> Rel;  // the drawn samples, relative to S
  };

  // One display tick; the delays hold values back (late deliveries).
  TTick Step(int delay1 = 0, int delay2 = 0) {
    FNow += FTickMs;
    // Each count of delivered values is (now − delay) / interval, kept monotonic by max, so a
    // longer delay on a later tick never withdraws values already delivered.
    FDelivered1 = std::max(FDelivered1, (FNow - delay1) / FI1);
    FDelivered2 = std::max(FDelivered2, (FNow - delay2) / FI2);
    TTick t;
    t.New1 = static_cast<int>(FDelivered1 - Consumed1);
    t.New2 = static_cast<int>(FDelivered2 - Consumed2);
    // Nothing new from base 1 means no Resample call, so the resampler's account stays untouched
    // on such ticks.
    if (t.New1 == 0) return t;  // the window draws nothing
    // s is the ring position of session 2's first unconsumed value, the position the resampler
    // counts its zoom list from.
    const int s = static_cast<int>(Consumed2 % kZoomBufferSize);
    const TResampleResult r = Resampler.Resample(FI1, FI2, t.New1, t.New2, s);
    t.D = r.D;
    t.C = r.C;
    EXPECT_EQ(r.Zoom.size(), static_cast<size_t>(r.D));
    // Zoom positions are ring positions. The double modulo maps them relative to s into [0,
    // kZoomBufferSize) even when a position has wrapped past the ring's end below s.
    for (int z : r.Zoom) t.Rel.push_back(((z - s) % kZoomBufferSize + kZoomBufferSize) % kZoomBufferSize);
    Consumed1 += t.New1;
    // Session 2 advances only by what the resampler consumed (C), not by what was delivered, so
    // unconsumed values are offered again next tick.
    Consumed2 += r.C;
    Columns2 += r.D;
    return t;
  }

  int64_t Delivered2() const { return FDelivered2; }

  TResampler Resampler;
  int64_t Consumed1 = 0;  // = columns of base 1
  int64_t Consumed2 = 0;
  // Columns2 is the number of columns drawn for base 2, to be compared with Consumed1.
  int64_t Columns2 = 0;

 private:
  int FI1, FI2, FTickMs;
  int64_t FNow = 0;
  int64_t FDelivered1 = 0, FDelivered2 = 0;
};

TEST(Resampler, SlowSecondSessionOwesAColumnInEachOfNineTicksThenDrawsItsSampleInTenColumns) {
  // With a 100 ms tick, base 1 delivers one value per tick while base 2 delivers one per ten
  // ticks. Ticks 1 to 9 each owe one column, and tick 10 draws ten columns that all repeat that
  // single sample at offset 0.
  TTwoSessions s(100, 1000, 100);
  for (int tick = 1; tick <= 40; ++tick) {
    const TTwoSessions::TTick t = s.Step();
    if (tick % 10 != 0) {
      EXPECT_EQ(t.D, 0) << tick;
      EXPECT_EQ(t.C, 0) << tick;
      EXPECT_EQ(s.Resampler.MissingAnz(), tick % 10) << tick;
    } else {
      EXPECT_EQ(t.D, 10) << tick;
      EXPECT_EQ(t.C, 1) << tick;
      EXPECT_EQ(t.Rel, std::vector<int>(10, 0)) << tick;
      EXPECT_EQ(s.Resampler.MissingAnz(), 0) << tick;
    }
  }
}

TEST(Resampler, FastSecondSessionDrawsTheSampleAtWhichTheAccountReachesTheFirstInterval) {
  // Ten 10 ms samples arrive per 100 ms column. The drawn one is offset 9, the tenth, where the 10
  // × 10 ms account reaches the 100 ms of base 1.
  TTwoSessions s(100, 10, 100);
  for (int tick = 1; tick <= 30; ++tick) {
    const TTwoSessions::TTick t = s.Step();
    EXPECT_EQ(t.D, 1) << tick;
    EXPECT_EQ(t.C, 10) << tick;
    EXPECT_EQ(t.Rel, std::vector<int>{9}) << tick;
  }
}

TEST(Resampler, FastSecondSessionCatchesUpTheColumnsOfATickItMissed) {
  TTwoSessions s(100, 10, 100);
  s.Step();
  // Its next ten samples come late, with the ten after them.
  const TTwoSessions::TTick lost = s.Step(0, 100);
  EXPECT_EQ(lost.New2, 0);
  EXPECT_EQ(lost.D, 0);
  EXPECT_EQ(lost.C, 0);
  EXPECT_EQ(s.Resampler.MissingAnz(), 1);
  const TTwoSessions::TTick next = s.Step();
  // At 300 ms twenty samples are new: the missed column and the current one, drawn from offsets 9
  // and 19.
  EXPECT_EQ(next.New2, 20);
  EXPECT_EQ(next.D, 2);
  EXPECT_EQ(next.C, 20);
  EXPECT_EQ(next.Rel, (std::vector<int>{9, 19}));
  EXPECT_EQ(s.Resampler.MissingAnz(), 0);
}

TEST(Resampler, EqualIntervalsDrawColumnForColumnAndALateSecondSessionCatchesUp) {
  TResampler r;
  // With equal intervals no zoom list is built (Mapped false), and columns pair one to one with
  // values.
  TResampleResult e = r.Resample(100, 100, 4, 4, 17);
  EXPECT_EQ(e.D, 4);
  EXPECT_EQ(e.C, 4);
  EXPECT_FALSE(e.Mapped);
  EXPECT_TRUE(e.Zoom.empty());
  // One value late: never past the newest value, the rest is owed...
  e = r.Resample(100, 100, 4, 1, 21);
  EXPECT_EQ(e.C, 1);
  EXPECT_EQ(e.D, 1);
  EXPECT_EQ(r.MissingAnz(), 3);
  // ...and drawn when the values come.
  e = r.Resample(100, 100, 4, 7, 22);
  EXPECT_EQ(e.C, 7);
  EXPECT_EQ(e.D, 7);
  EXPECT_EQ(r.MissingAnz(), 0);
  EXPECT_EQ(r.ZoomInfos().Amount(), 0);
}

TEST(Resampler, ResetForgetsTheAccountAndThePositionsButANewStartKeepsThePositions) {
  TResampler r;
  // One 100 ms column from ten 10 ms samples starting at 0 stores zoom position 9. The second call
  // owes two columns because no 1000 ms sample has arrived.
  r.Resample(100, 10, 1, 10, 0);
  r.Resample(100, 1000, 2, 0, 10);
  ASSERT_EQ(r.MissingAnz(), 2);
  r.ResetAccount();
  EXPECT_EQ(r.MissingAnz(), 0);
  EXPECT_EQ(r.MissingMs(), 0);
  // ResetAccount clears only the owed counts; the stored zoom positions survive, so the last one
  // is still 9.
  EXPECT_EQ(r.ZoomInfos().GetLastValue(), 9);
  r.Reset();
  EXPECT_EQ(r.ZoomInfos().Amount(), 0);
  EXPECT_EQ(r.ZoomInfos().GetLastValue(), -1);
}

struct RateCase {
  int I1, I2;
  // Late mode draws each delay from 0 to 699 ms.
  bool Late;  // deliveries come up to 700 ms late, at random
};

// Googletest prints parameter values in failures with this overload, so a failing case reads "100
// ms under 1000 ms, late".
void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.I1 << " ms under " << c.I2 << " ms" << (c.Late ? ", late" : "");
}

class ResamplerRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(ResamplerRates, KeepUpWithTheFirstSessionAndDrawOnlySamplesThatWereRead) {
  const RateCase& c = GetParam();
  TTwoSessions s(c.I1, c.I2, 100);
  uint32_t seed = 12345;
  // A fixed-seed generator makes every run draw the same delays, so failures are repeatable.
  auto delay = [&] {
    seed = seed * 1103515245u + 12345u;
    return c.Late ? static_cast<int>((seed >> 8) % 700) : 0;
  };
  int64_t lastPosition = -1;  // of all drawn samples, unwrapped
  // Without late deliveries base 2 owes at most the columns of one of its
  // samples. Late ones can leave it further behind, but only by about what
  // came late: it must never drift away.
  const int64_t maxOwed =
      c.Late ? 2 * (700 + c.I2) / c.I1 + 2 : std::max(c.I2 / c.I1, 1);
  for (int tick = 0; tick < 3000; ++tick) {
    // Consumed2 before the step turns each relative offset into an unwrapped position, for the
    // ordering check below.
    const int64_t before = s.Consumed2;
    // At the end everything due arrives, so that both sessions can settle.
    const TTwoSessions::TTick t = tick < 2900 ? s.Step(delay(), delay()) : s.Step();
    ASSERT_GE(t.C, 0) << tick;
    ASSERT_LE(t.C, std::max(t.New2, 0)) << "consumed more than there was, tick " << tick;
    for (int rel : t.Rel) {
      ASSERT_LT(rel, t.New2) << "drew a sample that was not read, tick " << tick;
      // Equal positions are allowed, since a slow base 2 repeats one sample over several columns;
      // only going backwards fails.
      ASSERT_GE(before + rel, lastPosition) << "went back in time, tick " << tick;
      lastPosition = before + rel;
    }
    ASSERT_LE(s.Columns2, s.Consumed1) << "base 2 ran ahead, tick " << tick;
    // Both bounds together: base 2 never draws more columns than base 1, nor falls more than
    // maxOwed behind it.
    ASSERT_LE(s.Consumed1 - s.Columns2, maxOwed) << "fell behind, tick " << tick;
  }
  // What is left unread is less than one first-session column's worth.
  EXPECT_LE(s.Delivered2() - s.Consumed2, std::max(c.I1 / c.I2, 1));
}

INSTANTIATE_TEST_SUITE_P(Resampler, ResamplerRates,
                         ::testing::Values(RateCase{100, 1000, false}, RateCase{100, 1000, true},
                                           RateCase{100, 10, false}, RateCase{100, 10, true},
                                           RateCase{10, 1000, true}, RateCase{1000, 10, true},
                                           RateCase{100, 250, true}, RateCase{250, 100, true},
                                           RateCase{30, 100, true}, RateCase{100, 30, true},
                                           RateCase{100, 150, true}, RateCase{100, 101, true}));

struct MapCase {
  const char* Name;
  std::vector<double> Read;
  int S;
  std::vector<int> Zoom;
  std::vector<double> Expected;
};

class ResamplerMapping : public ::testing::TestWithParam<MapCase> {};

TEST_P(ResamplerMapping, TakesEachColumnsSampleFromTheValuesRead) {
  const MapCase& c = GetParam();
  // out starts with a stray 99, so each expectation also proves that the call replaces the
  // contents instead of appending.
  std::vector<double> out = {99};
  MapZoomValues(c.Read, c.S, c.Zoom, out);
  EXPECT_EQ(out, c.Expected) << c.Name;
}

// Zoom positions index Read from S: with S = 5, positions 5, 6 and 7 pick 10, 11 and 12. Across
// the ring, 2046, 2047, 0 and 1 count as indices 0 to 3. Positions past the read values clamp to
// the last one (140 → 11), and positions before S, including −1, clamp to the first.
INSTANTIATE_TEST_SUITE_P(
    Resampler, ResamplerMapping,
    ::testing::Values(
        MapCase{"repeats", {10, 11, 12}, 5, {5, 5, 6, 6, 7}, {10, 10, 11, 11, 12}},
        MapCase{"skips", {10, 11, 12, 13, 14, 15}, 0, {2, 5}, {12, 15}},
        MapCase{"across the ring", {10, 11, 12, 13}, 2046, {2046, 2047, 0, 1}, {10, 11, 12, 13}},
        // Never read outside: past the end takes the last, before S the first.
        MapCase{"past the end", {10, 11}, 100, {101, 140}, {11, 11}},
        MapCase{"before the start", {10, 11}, 100, {99}, {10}},
        MapCase{"no position stored", {10, 11}, 0, {-1}, {10}},
        MapCase{"nothing read", {}, 0, {0, 0}, {}}));

TEST(Resampler, MapsTheReadValuesOfItsLastStep) {
  TResampler r;
  // Two 100 ms columns from twenty 10 ms samples store zoom positions 2049 and 2059 relative to S
  // = 2040, so MapValues picks read[9] and read[19].
  r.Resample(100, 10, 2, 20, 2040);
  std::vector<double> read(20);
  for (size_t k = 0; k < read.size(); ++k) read[k] = static_cast<double>(k);
  std::vector<double> out;
  r.MapValues(read, out);
  EXPECT_EQ(out, (std::vector<double>{9, 19}));
}

// --- persist images -------------------------------------------------------------------------

std::set<int> RowsOf(const TPersistImage& image, int col) {
  std::set<int> r;
  for (int y = 0; y < image.Rows(); ++y)
    if (image.Row(col, y)) r.insert(y);
  return r;
}

// Both ends included.
std::set<int> Span(int from, int to) {
  std::set<int> r;
  for (int y = from; y <= to; ++y) r.insert(y);
  return r;
}

TEST(PersistImage, HoldsOneBitPerRowInWordsOfThirtyTwo) {
  // Three columns of 64 rows each.
  TPersistImage image(3, 64);
  EXPECT_EQ(image.WordsPerColumn(), 3);
  ASSERT_EQ(image.Column(1).size(), 3u);
  image.SetRow(1, 0);
  image.SetRow(1, 33);
  image.SetRow(1, 63);
  EXPECT_EQ(image.Column(1)[0], 0x00000001u);
  // Row y sits at bit y % 32 of word y / 32. Row 33 is bit 1 and row 63 is bit 31 of word 1,
  // giving 0x80000002.
  EXPECT_EQ(image.Column(1)[1], 0x80000002u);
  EXPECT_EQ(image.Column(1)[2], 0u);
  // Outside the image nothing happens.
  image.SetRow(3, 0);
  image.SetRow(-1, 0);
  image.SetRow(0, 64);
  image.SetRow(0, -1);
  EXPECT_TRUE(RowsOf(image, 0).empty());
  EXPECT_TRUE(RowsOf(image, 2).empty());
  EXPECT_TRUE(image.Column(3).empty());
  image.Clear();
  EXPECT_TRUE(RowsOf(image, 1).empty());
}

struct RunCase {
  int From, To;
  std::set<int> Expected;
};

class PersistRuns : public ::testing::TestWithParam<RunCase> {};

// The run covers both ends inclusive in either order and is clipped to the image: 90 to 400 keeps
// 90 to 99, −5 to 2 keeps 0 to 2. The case 31 to 32 crosses a word boundary.
TEST_P(PersistRuns, SetEveryRowBetweenTheEndsInTheirColumnOnly) {
  const RunCase& c = GetParam();
  TPersistImage image(3, 100);
  image.SetColumnRun(1, c.From, c.To);
  EXPECT_EQ(RowsOf(image, 1), c.Expected);
  EXPECT_TRUE(RowsOf(image, 0).empty());
  EXPECT_TRUE(RowsOf(image, 2).empty());
}

INSTANTIATE_TEST_SUITE_P(PersistImage, PersistRuns,
                         ::testing::Values(RunCase{5, 5, {5}}, RunCase{3, 9, Span(3, 9)},
                                           RunCase{9, 3, Span(3, 9)}, RunCase{30, 34, Span(30, 34)},
                                           RunCase{31, 32, {31, 32}}, RunCase{0, 99, Span(0, 99)},
                                           RunCase{20, 70, Span(20, 70)},
                                           RunCase{90, 400, Span(90, 99)},
                                           RunCase{-5, 2, Span(0, 2)}));

TEST(PersistImage, ValuesJoinTheirRowsAndWrapAtThePlotsWidth) {
  TPersistImage image(10, 100);
  // Columns 6 and 7, then back to 0: the plot is 8 columns wide.
  const std::vector<double> pixels = {0, 10, -10};
  // The arguments after the image are the pixels, the channel (its edge distance), the centre row
  // 50, the start column 6, the plot width 8 and oldY −1. Row = 50 − pixel, so 0, 10 and −10 give
  // rows 50, 40 and 60. With oldY −1 the first column sets only its own row; each later column
  // joins from the previous row, and the function returns the last row, 60.
  const int oldY = WritePersistValues(image, pixels, 1, 50, 6, 8, -1);
  EXPECT_EQ(oldY, 60);
  EXPECT_EQ(RowsOf(image, 6), std::set<int>{50});
  EXPECT_EQ(RowsOf(image, 7), Span(40, 50));
  EXPECT_EQ(RowsOf(image, 0), Span(40, 60));
  EXPECT_TRUE(RowsOf(image, 8).empty());
  // The next tick goes on from the stored row.
  const std::vector<double> next = {-10.4, -9.6};
  // −10.4 and −9.6 both round to row 60. Starting from the stored 60, each column sets only that
  // row.
  EXPECT_EQ(WritePersistValues(image, next, 1, 50, 1, 8, oldY), 60);
  EXPECT_EQ(RowsOf(image, 1), std::set<int>{60});
  EXPECT_EQ(RowsOf(image, 2), std::set<int>{60});
}

TEST(PersistImage, HoldsEachChannelItsOwnDistanceFromTheEdges) {
  TPersistImage image(4, 100);
  const std::vector<double> pixels = {kInf, kNaN, -1e9, 1e300};
  // Channel 3 keeps rows 3 to 97 of 100. Infinity and NaN clamp to row 3, −1e9 to row 97, and
  // 1e300 back to 3. The last two columns therefore span 3 to 97 joined from the previous row, and
  // 3 is returned.
  EXPECT_EQ(WritePersistValues(image, pixels, 3, 50, 0, 4, -1), 3);
  EXPECT_EQ(RowsOf(image, 0), std::set<int>{3});
  EXPECT_EQ(RowsOf(image, 1), std::set<int>{3});
  EXPECT_EQ(RowsOf(image, 2), Span(3, 97));
  EXPECT_EQ(RowsOf(image, 3), Span(3, 97));
}

TEST(PersistImage, WritesNothingIntoAPlotWithoutColumns) {
  TPersistImage image(4, 100);
  const std::vector<double> pixels = {0};
  // With a width of zero nothing is written, and the stored row 17 comes back unchanged.
  EXPECT_EQ(WritePersistValues(image, pixels, 1, 50, 0, 0, 17), 17);
  for (int col = 0; col < 4; ++col) EXPECT_TRUE(RowsOf(image, col).empty());
}

// --- window size --------------------------------------------------------------------------

TEST(GraphicNarrowing, MovesBothWritePositionsToFourFifthsOnlyWhenOneFallsOff) {
  struct Case {
    int P1, P2, AnzX;
    bool Moved;
    int Q1, Q2;
  };
  // A position equal to AnzX counts as off the plot (400 in 400), but 399 does not. When either
  // position is off, both move to four fifths of the width: 400 gives 320, 7 gives 6 and 3 gives
  // 2.
  for (const Case& c : {Case{500, 100, 400, true, 320, 320}, Case{100, 500, 400, true, 320, 320},
                        Case{400, 0, 400, true, 320, 320}, Case{399, 399, 400, false, 399, 399},
                        Case{7, 0, 7, true, 6, 6}, Case{3, 3, 3, true, 2, 2}}) {
    int p1 = c.P1;
    int p2 = c.P2;
    EXPECT_EQ(NarrowPlotPositions(p1, p2, c.AnzX), c.Moved) << c.P1 << "/" << c.P2 << " in " << c.AnzX;
    EXPECT_EQ(p1, c.Q1) << c.P1 << "/" << c.P2 << " in " << c.AnzX;
    EXPECT_EQ(p2, c.Q2) << c.P1 << "/" << c.P2 << " in " << c.AnzX;
  }
}

}  // namespace
