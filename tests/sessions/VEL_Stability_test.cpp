#include "sessions/VEL_Stability.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sessions/VEL_SessionStability.h"

namespace {

using Series = std::vector<double>;

const auto& kAllKinds = VEL_StabKinds();

const char* Name(TVEL_StabKind kind) { return VEL_StabKindName(kind); }

// ---- textbook batch computation over whole phase arrays ------------------------

struct TBatch {
  double Dev = 0;
  int64_t Terms = 0;
};

// The deviation over all segments of phase (seconds), with the overlapping
// kinds' terms taken every `stride` samples (1: full overlap) from each
// segment's start; the non-overlapping kinds step by m.
TBatch Batch(TVEL_StabKind kind, const std::vector<Series>& segments, int64_t m, int64_t stride, double tau0) {
  if (kind == TVEL_StabKind::Adev || kind == TVEL_StabKind::Hdev) stride = m;
  double sum = 0;
  int64_t terms = 0;
  for (const Series& x : segments) {
    const int64_t n = static_cast<int64_t>(x.size());
    for (int64_t i = 0;; i += stride) {
      double t = 0;
      if (kind == TVEL_StabKind::Adev || kind == TVEL_StabKind::Oadev) {
        if (i + 2 * m > n - 1) break;
        t = x[i + 2 * m] - 2 * x[i + m] + x[i];
      } else if (kind == TVEL_StabKind::Hdev || kind == TVEL_StabKind::Ohdev) {
        if (i + 3 * m > n - 1) break;
        t = x[i + 3 * m] - 3 * x[i + 2 * m] + 3 * x[i + m] - x[i];
      } else {
        if (i + 3 * m - 1 > n - 1) break;
        for (int64_t j = i; j < i + m; ++j) t += x[j + 2 * m] - 2 * x[j + m] + x[j];
      }
      sum += t * t;
      ++terms;
    }
  }
  TBatch b;
  b.Terms = terms;
  if (terms == 0) return b;
  const double md = static_cast<double>(m), tau = md * tau0;
  const double mean = sum / static_cast<double>(terms);
  switch (kind) {
    case TVEL_StabKind::Adev:
    case TVEL_StabKind::Oadev: b.Dev = std::sqrt(mean / (2 * tau * tau)); break;
    case TVEL_StabKind::Hdev:
    case TVEL_StabKind::Ohdev: b.Dev = std::sqrt(mean / (6 * tau * tau)); break;
    case TVEL_StabKind::Mdev: b.Dev = std::sqrt(mean / (2 * md * md * tau * tau)); break;
    case TVEL_StabKind::Tdev: b.Dev = tau / std::sqrt(3.0) * std::sqrt(mean / (2 * md * md * tau * tau)); break;
  }
  return b;
}

Series Integrate(const Series& y, double tau0) {
  Series x{0.0};
  for (double v : y) x.push_back(x.back() + v * tau0);
  return x;
}

// The 1000-value fractional frequency set of the stability handbook: a
// Lehmer generator from 1234567890, the seed itself being the first value.
Series NistFrequencies() {
  Series y;
  int64_t n = 1234567890;
  for (int i = 0; i < 1000; ++i) {
    y.push_back(static_cast<double>(n) / 2147483647.0);
    n = 16807 * n % 2147483647;
  }
  return y;
}

enum class TNoise { WhitePm, WhiteFm, RandomWalkFm };

// Phase in seconds for the noise, sigma 1 of the white source.
Series MakePhase(TNoise noise, size_t n, unsigned seed, double tau0 = 1) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> g;
  Series x(n);
  double y = 0, phase = 0;
  for (size_t i = 0; i < n; ++i) {
    switch (noise) {
      case TNoise::WhitePm: x[i] = g(gen); break;
      case TNoise::WhiteFm: x[i] = phase, phase += g(gen) * tau0; break;
      case TNoise::RandomWalkFm: x[i] = phase, y += g(gen), phase += y * tau0; break;
    }
  }
  return x;
}

std::optional<TVEL_StabPoint> At(const std::vector<TVEL_StabPoint>& pts, double tau) {
  for (const TVEL_StabPoint& p : pts)
    if (std::fabs(p.Tau - tau) <= 1e-9 * tau) return p;
  return std::nullopt;
}

void ExpectRel(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::fabs(want)) << what;
}

// Streaming against batch at every octave the object reports: equal terms,
// equal deviations (1e-9 relative), with the batch at the object's stride.
void ExpectMatchesBatch(const TVEL_Stability& st, const std::vector<Series>& segments, double tau0) {
  for (TVEL_StabKind kind : kAllKinds) {
    const std::vector<TVEL_StabPoint> pts = st.Compute(kind);
    int checked = 0;
    for (int64_t m = 1; m < (int64_t{1} << 24); m *= 2) {
      const TBatch b = Batch(kind, segments, m, std::max<int64_t>(1, m / 8), tau0);
      const std::optional<TVEL_StabPoint> p = At(pts, static_cast<double>(m) * tau0);
      const std::string what = std::string(Name(kind)) + " m=" + std::to_string(m);
      if (b.Terms == 0) {
        EXPECT_FALSE(p) << what;
        break;
      }
      ASSERT_TRUE(p) << what;
      EXPECT_EQ(p->Terms, b.Terms) << what;
      ExpectRel(p->Dev, b.Dev, 1e-9, what);
      ++checked;
    }
    EXPECT_EQ(checked, static_cast<int>(pts.size())) << Name(kind) << ": points without a batch value";
  }
}

}  // namespace

// ---- reference values ------------------------------------------------------------

TEST(TVEL_Stability, BatchReproducesTheHandbookValuesOfItsDataSet) {
  const Series x = Integrate(NistFrequencies(), 1.0);
  struct Case {
    TVEL_StabKind kind;
    double dev[3];  // tau = 1, 10, 100 s
  };
  const Case cases[] = {
      {TVEL_StabKind::Adev, {2.922319e-01, 9.965736e-02, 3.897804e-02}},
      {TVEL_StabKind::Oadev, {2.922319e-01, 9.159953e-02, 3.241343e-02}},
      {TVEL_StabKind::Mdev, {2.922319e-01, 6.172376e-02, 2.170921e-02}},
      {TVEL_StabKind::Tdev, {1.687202e-01, 3.563623e-01, 1.253382e+00}},
      {TVEL_StabKind::Hdev, {2.943883e-01, 1.052754e-01, 3.910860e-02}},
      {TVEL_StabKind::Ohdev, {2.943883e-01, 9.581083e-02, 3.237638e-02}},
  };
  const int64_t ms[3] = {1, 10, 100};
  for (const Case& c : cases)
    for (int i = 0; i < 3; ++i)
      ExpectRel(Batch(c.kind, {x}, ms[i], 1, 1.0).Dev, c.dev[i], 1e-6,
                std::string(Name(c.kind)) + " tau=" + std::to_string(ms[i]));
}

TEST(TVEL_Stability, StreamingEqualsBatchAtEveryOctaveForPhaseAndFrequencyInput) {
  const Series y = NistFrequencies();
  const Series x = Integrate(y, 1.0);
  TVEL_Stability byFrequency(1.0, TVEL_StabInput::Frequency), byPhase(1.0, TVEL_StabInput::Phase);
  for (double v : y) byFrequency.Add(v);
  for (double v : x) byPhase.Add(v);
  EXPECT_EQ(byFrequency.Samples(), 1000);
  EXPECT_EQ(byPhase.Samples(), 1001);
  ExpectMatchesBatch(byFrequency, {x}, 1.0);
  ExpectMatchesBatch(byPhase, {x}, 1.0);
}

TEST(TVEL_Stability, StreamingEqualsBatchWithReducedOverlapOnALongerRun) {
  // Up to m = 4096 with 16 ms steps: the strided levels and their block sums.
  const double tau0 = 0.016;
  Series x = MakePhase(TNoise::WhiteFm, 20000, 7, tau0);
  const Series pm = MakePhase(TNoise::WhitePm, 20000, 8);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 1e-9 * (x[i] + 0.05 * pm[i]);
  TVEL_Stability st(tau0, TVEL_StabInput::Phase);
  for (double v : x) st.Add(v);
  ExpectMatchesBatch(st, {x}, tau0);
}

// ---- gaps and reset ------------------------------------------------------------------

TEST(TVEL_Stability, GapsSplitTheRunSoThatNoTermSpansThem) {
  // Segment lengths around the stride boundaries of the levels (16 = stride 2
  // at m = 16, 33 just past one), and a gap first, last and twice in a row.
  const size_t lengths[] = {37, 300, 16, 33, 129, 700};
  const Series all = MakePhase(TNoise::WhiteFm, 2000, 3);
  for (TVEL_StabInput input : {TVEL_StabInput::Phase, TVEL_StabInput::Frequency}) {
    TVEL_Stability st(1.0, input);
    std::vector<Series> segments;
    size_t at = 0;
    int64_t gaps = 0;
    st.AddGap(2);
    gaps += 2;
    for (size_t len : lengths) {
      Series seg(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + len));
      at += len;
      if (input == TVEL_StabInput::Phase) {
        for (double v : seg) st.Add(v);
        segments.push_back(seg);
      } else {
        Series y;
        for (size_t i = 1; i < seg.size(); ++i) y.push_back(seg[i] - seg[i - 1]);
        for (double v : y) st.Add(v);
        segments.push_back(Integrate(y, 1.0));
      }
      st.AddGap(len % 3 + 1);
      gaps += static_cast<int64_t>(len % 3 + 1);
      if (len == 16) {
        st.AddGap();
        ++gaps;
      }
    }
    SCOPED_TRACE(input == TVEL_StabInput::Phase ? "phase" : "frequency");
    EXPECT_EQ(st.Gaps(), gaps);
    ExpectMatchesBatch(st, segments, 1.0);
    // One segment of 700 phase points has no term at m = 256 (3m > 700), the run does not either.
    EXPECT_FALSE(At(st.Compute(TVEL_StabKind::Mdev), 256.0));
  }
}

TEST(TVEL_Stability, ANonFiniteSampleIsAGap) {
  const Series x = MakePhase(TNoise::WhitePm, 200, 4);
  TVEL_Stability st(1.0, TVEL_StabInput::Phase);
  for (size_t i = 0; i < x.size(); ++i) st.Add(i == 90 ? std::nan("") : x[i]);
  EXPECT_EQ(st.Gaps(), 1);
  EXPECT_EQ(st.Samples(), 199);
  ExpectMatchesBatch(st, {Series(x.begin(), x.begin() + 90), Series(x.begin() + 91, x.end())}, 1.0);
}

TEST(TVEL_Stability, ResetStartsOverAsANewObject) {
  const Series x = MakePhase(TNoise::WhiteFm, 3000, 5);
  TVEL_Stability st(1.0, TVEL_StabInput::Phase), fresh(1.0, TVEL_StabInput::Phase);
  for (int i = 0; i < 1700; ++i) st.Add(100 + x[static_cast<size_t>(i)]);  // leaves half blocks and rings behind
  st.AddGap(5);
  st.Reset();
  EXPECT_EQ(st.Samples(), 0);
  EXPECT_EQ(st.Gaps(), 0);
  for (TVEL_StabKind kind : kAllKinds) EXPECT_TRUE(st.Compute(kind).empty());
  for (double v : x) st.Add(v), fresh.Add(v);
  for (TVEL_StabKind kind : kAllKinds) {
    const auto a = st.Compute(kind), b = fresh.Compute(kind);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].Terms, b[i].Terms);
      EXPECT_EQ(a[i].Dev, b[i].Dev);
      EXPECT_EQ(a[i].Alpha, b[i].Alpha);
      EXPECT_EQ(a[i].Upper, b[i].Upper);
    }
  }
}

// ---- digits and memory -------------------------------------------------------------

TEST(TVEL_Stability, AFrequencyOffsetCostsNoDigits) {
  // 2^20 samples at 1 ms whose phase ramps to 0.6 s, as a week at 1 ms with a
  // 1e-6 offset does, over 1 ps of white PM: at long taus its differences are
  // ten orders below the phase. The deviations must not notice the ramp; a
  // running sum of the phase, block sums of the raw phase, or integrating an
  // offset frequency as it comes all lose digits here.
  const size_t n = size_t{1} << 20;
  const double tau0 = 1e-3;
  const Series pm = MakePhase(TNoise::WhitePm, n, 11);
  // Phase on a grid of 2^-50 s, so that the ramped input is exact and any
  // difference is the estimator's own.
  const double grid = std::ldexp(1.0, -50);
  const double ramp = 643000001;  // grid steps per sample: 0.6 s at the end
  TVEL_Stability plain(tau0, TVEL_StabInput::Phase), ramped(tau0, TVEL_StabInput::Phase);
  TVEL_Stability plainY(tau0, TVEL_StabInput::Frequency), offsetY(tau0, TVEL_StabInput::Frequency);
  for (size_t i = 0; i < n; ++i) {
    const double noise = std::round(1e-12 / grid * pm[i]);
    plain.Add(noise * grid);
    ramped.Add((noise + ramp * static_cast<double>(i)) * grid);
    if (i > 0) {
      const double y = 1e-12 * (pm[i] - pm[i - 1]) / tau0;
      plainY.Add(y);
      offsetY.Add(y + 1e-3);
    }
  }
  // The offset frequency itself is only good to its last bit, 2.2e-19 (white
  // FM): that much of the difference is the input's, not the estimator's.
  for (TVEL_StabKind kind : kAllKinds) {
    const auto a = plain.Compute(kind), b = ramped.Compute(kind);
    const auto c = plainY.Compute(kind), d = offsetY.Compute(kind);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(c.size(), d.size());
    ASSERT_GE(a.size(), 17u);
    for (size_t i = 0; i < a.size(); ++i) {
      const std::string what = std::string(Name(kind)) + " tau=" + std::to_string(a[i].Tau);
      ExpectRel(b[i].Dev, a[i].Dev, 1e-9, "phase ramp " + what);
      const double inSeconds = kind == TVEL_StabKind::Tdev ? c[i].Tau / std::sqrt(3.0) : 1.0;
      const double frequencyFloor = 4 * 2.2e-19 / std::sqrt(c[i].Tau / tau0) * inSeconds;
      EXPECT_NEAR(d[i].Dev, c[i].Dev, 1e-7 * c[i].Dev + frequencyFloor) << "frequency offset " << what;
    }
  }
}

TEST(TVEL_Stability, MemoryStaysFlatAsTheRunGrows) {
  TVEL_Stability st(1e-3, TVEL_StabInput::Frequency);
  std::mt19937_64 gen(1);
  std::normal_distribution<double> g;
  for (int i = 0; i < 1000000; ++i) st.Add(g(gen));
  const size_t early = st.MemoryBytes();
  const size_t levelsEarly = st.Compute(TVEL_StabKind::Oadev).size();
  for (int i = 0; i < 3000000; ++i) st.Add(g(gen));
  EXPECT_EQ(st.MemoryBytes(), early);
  EXPECT_GT(st.Compute(TVEL_StabKind::Oadev).size(), levelsEarly);  // more levels are in use
  EXPECT_LT(early, size_t{64} * 1024);
}

// ---- noise type and slopes --------------------------------------------------------

TEST(TVEL_Stability, IdentifiesPowerLawNoisesAndTheirSlopes) {
  struct Case {
    TNoise noise;
    int alpha;
    double adevSlope, mdevSlope;
  };
  const Case cases[] = {
      {TNoise::WhitePm, 2, -1.0, -1.5},
      {TNoise::WhiteFm, 0, -0.5, -0.5},
      {TNoise::RandomWalkFm, -2, 0.5, 0.5},
  };
  const size_t n = size_t{1} << 16;
  for (const Case& c : cases) {
    SCOPED_TRACE("alpha " + std::to_string(c.alpha));
    TVEL_Stability st(1.0, TVEL_StabInput::Phase);
    // With a frequency offset, which the identification must see through.
    const Series x = MakePhase(c.noise, n, 21);
    for (size_t i = 0; i < n; ++i) st.Add(x[i] + 3.0 * static_cast<double>(i));
    // The lag-1 ACF misjudges a noise now and then: a few per cent of the
    // taus with the full 129 points, a fifth with 30. More than one step off
    // with the full ring, or often, is a fault.
    int acf = 0, exact = 0;
    for (TVEL_StabKind kind : kAllKinds)
      for (const TVEL_StabPoint& p : st.Compute(kind)) {
        const double points = static_cast<double>(n) / p.Tau;  // decimated points at this tau
        if (points < 30) continue;
        ++acf;
        exact += p.Alpha == c.alpha;
        if (points > 128) {
          EXPECT_LE(std::abs(p.Alpha - c.alpha), 1) << Name(kind) << " tau " << p.Tau;
        }
      }
    EXPECT_GE(acf, 6 * 12);
    EXPECT_GE(exact, acf * 85 / 100);
    // Slope of log dev over log tau between tau = 4 and 1024.
    auto slope = [&](TVEL_StabKind kind) {
      const auto pts = st.Compute(kind);
      return std::log(At(pts, 1024)->Dev / At(pts, 4)->Dev) / std::log(256.0);
    };
    EXPECT_NEAR(slope(TVEL_StabKind::Oadev), c.adevSlope, 0.1);
    EXPECT_NEAR(slope(TVEL_StabKind::Ohdev), c.adevSlope, 0.1);
    EXPECT_NEAR(slope(TVEL_StabKind::Mdev), c.mdevSlope, 0.1);
  }
}

TEST(TVEL_Stability, IdentifiesNoiseAcrossGaps) {
  // White PM with a frequency offset in segments of 300 samples: the noise
  // type at m = 8..32 comes from points of several segments, each kept
  // relative to its own first difference. Joined without that slope put back
  // they would look like a random walk.
  TVEL_Stability st(1.0, TVEL_StabInput::Phase);
  const Series x = MakePhase(TNoise::WhitePm, 40 * 300, 31);
  for (size_t i = 0; i < x.size(); ++i) {
    if (i % 300 == 0) st.AddGap(7);
    st.Add(x[i] + 0.5 * static_cast<double>(i));
  }
  for (TVEL_StabKind kind : {TVEL_StabKind::Oadev, TVEL_StabKind::Mdev, TVEL_StabKind::Ohdev})
    for (double tau : {8.0, 16.0, 32.0}) {
      const std::optional<TVEL_StabPoint> p = At(st.Compute(kind), tau);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->Alpha, 2) << Name(kind) << " tau " << tau;
    }
}

TEST(TVEL_Stability, IdentifiesNoiseByB1WhereTooFewPointsForTheAcf) {
  // 20 frequency averages at m = 32: B1 (and R(n) for white PM) decides.
  // With so few points B1 is often wrong for one run, so it is judged over
  // many runs; a wrong formula or scale fails most of them.
  struct Case {
    TNoise noise;
    int alpha;
    double minShare;
  };
  const Case cases[] = {{TNoise::WhitePm, 2, 0.95}, {TNoise::WhiteFm, 0, 0.6}, {TNoise::RandomWalkFm, -2, 0.6}};
  const int runs = 100;
  for (const Case& c : cases) {
    int right = 0;
    for (int r = 0; r < runs; ++r) {
      TVEL_Stability st(1.0, TVEL_StabInput::Phase);
      for (double v : MakePhase(c.noise, 20 * 32 + 1, 1000 + static_cast<unsigned>(r))) st.Add(v);
      const std::optional<TVEL_StabPoint> p = At(st.Compute(TVEL_StabKind::Adev), 32);
      ASSERT_TRUE(p);
      right += p->Alpha == c.alpha;
    }
    EXPECT_GE(right, c.minShare * runs) << "alpha " << c.alpha;
  }
}

// ---- confidence ----------------------------------------------------------------------

TEST(VEL_Chi2Inv, InvertsTheDistributionFunction) {
  // Closed forms of the distribution function for small degrees of freedom,
  // and Simpson's rule over the density for a fractional one.
  auto cdf = [](double x, double k) {
    const double h = x / 2;
    if (k == 1) return std::erf(std::sqrt(h));
    if (k == 2) return 1 - std::exp(-h);
    if (k == 3) return std::erf(std::sqrt(h)) - std::sqrt(2 * x / std::numbers::pi) * std::exp(-h);
    if (k == 4) return 1 - std::exp(-h) * (1 + h);
    if (k == 10) return 1 - std::exp(-h) * (1 + h + h * h / 2 + h * h * h / 6 + h * h * h * h / 24);
    const int steps = 20000;  // substitute t = u^2 to tame the density's singularity at 0
    const double umax = std::sqrt(x), du = umax / steps;
    double s = 0;
    for (int i = 0; i <= steps; ++i) {
      const double u = i * du, t = u * u;
      const double f = i == 0 ? 0 : 2 * u * std::exp((k / 2 - 1) * std::log(t / 2) - t / 2 - std::lgamma(k / 2)) / 2;
      s += f * (i == 0 || i == steps ? 1 : (i % 2 ? 4 : 2));
    }
    return s * du / 3;
  };
  for (double k : {1.0, 2.0, 3.0, 4.0, 10.0, 2.5, 7.3})
    for (double p : {0.1585, 0.5, 0.8415, 0.025, 0.975}) {
      const double x = VEL_Chi2Inv(p, k);
      EXPECT_NEAR(cdf(x, k), p, 1e-7) << "k=" << k << " p=" << p;
    }
  EXPECT_NEAR(VEL_Chi2Inv(0.8415, 2), -2 * std::log(1 - 0.8415), 1e-12);
  // Large: the median is close to k (1 - 2/(9k))^3.
  ExpectRel(VEL_Chi2Inv(0.5, 1e6), 1e6 * std::pow(1 - 2 / 9e6, 3), 1e-9, "median 1e6");
  ExpectRel(VEL_Chi2Inv(0.5, 5e4), 5e4 * std::pow(1 - 2 / 4.5e5, 3), 1e-8, "median 5e4");
  EXPECT_TRUE(std::isnan(VEL_Chi2Inv(0.5, 0)));
}

TEST(VEL_StabEdf, MatchesHandDerivedCases) {
  // EDF = M R0^2 / sum (1 - |j|/M) R_j^2 over the autocovariances R_j of the
  // terms: second differences of white phase 6, -4, 1; of white frequency
  // (successive Allan terms) 2, -1; of random walk frequency 2/3, 1/6.
  auto edf = [](double m, std::vector<double> r) {
    double s = r[0] * r[0];
    for (size_t j = 1; j < r.size(); ++j) s += 2 * (1 - static_cast<double>(j) / m) * r[j] * r[j];
    return m * r[0] * r[0] / s;
  };
  struct Case {
    int alpha;
    int64_t m, S, terms;
    std::vector<double> r;  // at lags of 1/S tau
  };
  const Case cases[] = {
      {2, 1, 1, 50, {6, -4, 1}},
      {2, 64, 1, 7, {6, -4, 1}},
      {2, 2, 2, 40, {6, 0, -4, 0, 1}},  // overlapping: neighbours share no sample
      {0, 1, 1, 20, {2, -1}},
      {0, 4096, 1, 9, {2, -1}},
      {0, 8, 8, 100, {16, 13, 10, 7, 4, 1, -2, -5, -8, -7, -6, -5, -4, -3, -2, -1}},
      {-2, 4096, 1, 12, {4, 1}},
  };
  for (const Case& c : cases)
    ExpectRel(VEL_StabEdf(c.alpha, 2, c.m, c.m, c.S, c.terms), edf(static_cast<double>(c.terms), c.r), 1e-9,
              "alpha " + std::to_string(c.alpha) + " m " + std::to_string(c.m));
  EXPECT_TRUE(std::isnan(VEL_StabEdf(0, 2, 4, 4, 1, 0)));
}

TEST(TVEL_Stability, ARunTooShortToKnowItsNoiseStillGetsBounds) {
  // 4 phase points: nothing can tell the noise (3 frequency averages, B1
  // wants 4); the bounds assume white FM, and stay finite and around the
  // deviation.
  TVEL_Stability st(1.0, TVEL_StabInput::Phase);
  for (double v : {0.0, 1.0, 0.3, 2.0}) st.Add(v);
  for (TVEL_StabKind kind : kAllKinds) {
    const auto pts = st.Compute(kind);
    ASSERT_FALSE(pts.empty()) << Name(kind);
    for (const TVEL_StabPoint& p : pts) {
      EXPECT_EQ(p.Alpha, VEL_StabAlphaUnknown) << Name(kind);
      EXPECT_GE(p.Edf, 1.0) << Name(kind);
      EXPECT_LT(p.Lower, p.Dev) << Name(kind);
      EXPECT_GT(p.Upper, p.Dev) << Name(kind);
      EXPECT_TRUE(std::isfinite(p.Upper)) << Name(kind);
    }
  }
}

TEST(TVEL_Stability, ConfidenceBoundsCoverTheTrueValueAsOftenAsTheyClaim) {
  // White FM: the true Allan variance at m is sigma^2 / m. Over many runs the
  // spread of the estimates gives the EDF, and about 68.3 % of the intervals
  // hold the true value.
  const int runs = 1000;
  const size_t n = 1024;
  struct Case {
    TVEL_StabKind kind;
    double m;
  };
  const Case cases[] = {
      {TVEL_StabKind::Adev, 4}, {TVEL_StabKind::Oadev, 16}, {TVEL_StabKind::Ohdev, 8}, {TVEL_StabKind::Mdev, 8}};
  // Hadamard equals Allan for white FM; the modified one sums the kernel that
  // its m second differences lay over the frequencies.
  double mdevTruth = 0;
  {
    const int m = 8;
    std::vector<double> k(3 * m, 0.0);
    for (int i = 0; i < m; ++i)
      for (int l = 0; l < m; ++l) k[i + l] -= 1, k[i + m + l] += 1;
    double sq = 0;
    for (double v : k) sq += v * v;
    mdevTruth = std::sqrt(sq / (2.0 * m * m * m * m));
  }
  std::mt19937_64 gen(99);
  std::normal_distribution<double> g;
  std::vector<double> var[4], edf[4];
  int inside[4] = {0, 0, 0, 0};
  for (int r = 0; r < runs; ++r) {
    TVEL_Stability st(1.0, TVEL_StabInput::Frequency);
    for (size_t i = 0; i < n; ++i) st.Add(g(gen));
    for (int c = 0; c < 4; ++c) {
      const std::optional<TVEL_StabPoint> p = At(st.Compute(cases[c].kind), cases[c].m);
      ASSERT_TRUE(p);
      const double truth = cases[c].kind == TVEL_StabKind::Mdev ? mdevTruth : 1 / std::sqrt(cases[c].m);
      var[c].push_back(p->Dev * p->Dev);
      edf[c].push_back(p->Edf);
      inside[c] += p->Lower <= truth && truth <= p->Upper;
    }
  }
  for (int c = 0; c < 4; ++c) {
    double mean = 0, sq = 0, e = 0;
    for (int r = 0; r < runs; ++r) mean += var[c][r], e += edf[c][r];
    mean /= runs;
    e /= runs;
    for (double v : var[c]) sq += (v - mean) * (v - mean);
    const double observed = 2 * mean * mean / (sq / (runs - 1));
    SCOPED_TRACE(Name(cases[c].kind));
    EXPECT_NEAR(observed / e, 1.0, 0.15);
    EXPECT_NEAR(inside[c] / static_cast<double>(runs), 0.683, 0.045);
  }
}
