#include "sessions/VEL_Stability.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

constexpr int kFullOverlapLevels = 4;  // m = 1, 2, 4, 8 use every term; beyond, every (m/8)-th
constexpr int kAcfMinPoints = 30;      // fewer decimated points: B1 ratio instead of the lag-1 ACF
constexpr int kRingMask = 31;

int64_t Stride(int k) { return k < kFullOverlapLevels ? 1 : int64_t{1} << (k - (kFullOverlapLevels - 1)); }
int TermsPerTau(int k) { return k < kFullOverlapLevels ? 1 << k : 8; }

// ---- chi-squared quantile -----------------------------------------------------

// Regularised lower incomplete gamma function P(a, x): series below a + 1,
// continued fraction (modified Lentz) above.
double GammaP(double a, double x) {
  if (x <= 0) return 0;
  const double lead = std::exp(-x + a * std::log(x) - std::lgamma(a));
  if (x < a + 1) {
    double term = 1 / a, sum = term;
    for (int n = 1; n < 1000000; ++n) {
      term *= x / (a + n);
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
    }
    return std::min(1.0, sum * lead);
  }
  constexpr double tiny = 1e-300;
  double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
  for (int i = 1; i < 1000000; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1) < 1e-16) break;
  }
  return std::max(0.0, 1 - lead * h);
}

double NormalInv(double p) {
  double z = 0;
  for (int i = 0; i < 100; ++i) {
    const double f = 0.5 * std::erfc(-z / std::sqrt(2.0)) - p;
    const double step = f / (std::exp(-0.5 * z * z) / std::sqrt(2 * std::numbers::pi));
    z -= step;
    if (std::fabs(step) < 1e-15 * (1 + std::fabs(z))) break;
  }
  return z;
}

double WilsonHilferty(double p, double dof) {
  const double v = 2 / (9 * dof);
  const double c = 1 - v + NormalInv(p) * std::sqrt(v);
  return dof * std::max(c, 1e-3) * std::max(c, 1e-3) * std::max(c, 1e-3);
}

// ---- equivalent degrees of freedom ----------------------------------------------

// The generalised autocovariance of the phase for f^alpha frequency noise, up
// to a constant factor and to polynomials that the differences remove.
double Sw(double t, int alpha) {
  const double a = std::fabs(t);
  const double lg = a > 0 ? std::log(a) : 0;
  switch (alpha) {
    case 2: return -a;
    case 1: return a * a * lg;
    case 0: return a * a * a;
    case -1: return -a * a * a * a * lg;
    case -2: return -std::pow(a, 5);
    case -3: return std::pow(a, 6) * lg;
    default: return std::pow(a, 7);
  }
}

// The phase averaged over tau / F; F = 0 stands for the phase as sampled
// (infinite F). For flicker PM at large F the second difference is rewritten
// so that it does not cancel its digits away.
double Sx(double t, double F, int alpha) {
  if (F == 0) return Sw(t, alpha + 2);
  const double h = 1 / F;
  const double a = std::fabs(t);
  if (alpha == 1 && a >= 2 * h) {
    const double r = h / a;
    const double g = -2 * h * h * std::log(a) - (a * a + h * h) * std::log1p(-r * r) - 4 * a * h * std::atanh(r);
    return F * F * g;
  }
  return F * F * (2 * Sw(t, alpha) - Sw(t - h, alpha) - Sw(t + h, alpha));
}

// The autocovariance of the d-th differences at lag t (in units of tau).
double Sz(double t, double F, int alpha, int d) {
  auto x = [&](double u) { return Sx(u, F, alpha); };
  switch (d) {
    case 1: return 2 * x(t) - x(t - 1) - x(t + 1);
    case 2: return 6 * x(t) - 4 * (x(t - 1) + x(t + 1)) + x(t - 2) + x(t + 2);
    default:
      return 20 * x(t) - 15 * (x(t - 1) + x(t + 1)) + 6 * (x(t - 2) + x(t + 2)) - x(t - 3) - x(t + 3);
  }
}

// ---- noise identification -----------------------------------------------------

// Barnes' B1 for N frequency averages and the exponent mu of the Allan variance.
double B1Theory(double n, int mu) {
  if (mu == 0) return n * std::log(n) / (2 * (n - 1) * std::log(2.0));
  return n * (1 - std::pow(n, mu)) / (2 * (n - 1) * (1 - std::pow(2.0, mu)));
}

}  // namespace

// ---- public numerical helpers ---------------------------------------------------

double VEL_Chi2Inv(double p, double dof) {
  if (!(p > 0 && p < 1 && dof > 0)) return std::numeric_limits<double>::quiet_NaN();
  // Wilson and Hilferty's cube is good to about 2e-6 from here on (5e-8
  // from 1e4; its error falls as dof^-1.5), far finer than any bound is
  // sure of, and the incomplete gamma function's series grow with the square
  // root of dof: a table of many channels would spend most of its time here.
  if (dof > 1e3) return WilsonHilferty(p, dof);
  const double a = dof / 2;
  double x = WilsonHilferty(p, dof);
  double lo = 0, hi = x;
  while (GammaP(a, hi / 2) < p) hi *= 2;
  for (int i = 0; i < 200; ++i) {
    const double f = GammaP(a, x / 2) - p;
    if (f < 0) lo = x; else hi = x;
    const double pdf = std::exp((a - 1) * std::log(x / 2) - x / 2 - std::lgamma(a)) / 2;
    double next = pdf > 0 ? x - f / pdf : 0;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (std::fabs(next - x) <= 1e-14 * x || hi - lo <= 1e-14 * hi) return next;
    x = next;
  }
  return x;
}

// Greenhall and Riley's EDF for finite-difference variances: the terms are
// d-th differences spaced tau/S apart, M of them, of phase averaged over
// tau/F; their correlation is summed out to the span of the differences.
double VEL_StabEdf(int alpha, int d, int64_t m, int64_t F, int64_t S, int64_t terms) {
  if (terms < 1 || m < 1 || F < 1 || S < 1 || d < 1 || d > 3 || alpha > 2 || alpha < -4)
    return std::numeric_limits<double>::quiet_NaN();
  const double M = static_cast<double>(terms);
  const int64_t J = std::min<int64_t>(terms, (d + 1) * S);
  // Unmodified variances of FM noise see the phase as sampled; only PM noise
  // needs the averaging over tau0 (F = m) to be finite.
  const double f = F == m && alpha <= 0 ? 0.0 : static_cast<double>(F);
  const double s = static_cast<double>(S);
  const double s0 = Sz(0, f, alpha, d);
  double sum = s0 * s0;
  for (int64_t j = 1; j < J; ++j) {
    const double v = Sz(j / s, f, alpha, d);
    sum += 2 * (1 - j / M) * v * v;
  }
  const double vj = Sz(J / s, f, alpha, d);
  sum += (1 - J / M) * vj * vj;
  return M * s0 * s0 / sum;
}

// ---- the estimator ----------------------------------------------------------------

void TVEL_Stability::TSum::Add(double v) {
  const double t = S + v;
  C += std::fabs(S) >= std::fabs(v) ? (S - t) + v : (v - t) + S;
  S = t;
}

bool TVEL_Stability::TDiffRing::Push(double z, double offset, double& diff) {
  const bool hasDiff = HasLast;
  auto store = [this](float v) {
    D[Head] = v;
    Head = (Head + 1) % NoiseRing;
    Count = std::min(Count + 1, NoiseRing);
  };
  if (HasLast) {
    diff = (z - Last) + offset;
    store(static_cast<float>(diff));
  } else if (Count > 0 && !std::isnan(D[(Head + NoiseRing - 1) % NoiseRing])) {
    store(std::numeric_limits<float>::quiet_NaN());  // a segment starts: the series breaks here
  }
  Last = z;
  HasLast = true;
  return hasDiff;
}

TVEL_Stability::TVEL_Stability(double tau0, TVEL_StabInput input) : FTau0(tau0), FInput(input) {}

void TVEL_Stability::Reset() {
  for (TLevel& l : FLevels) l = TLevel{};
  FSamples = FGaps = 0;
  NewSegment();
}

void TVEL_Stability::NewSegment() {
  FIndex = 0;
  FInSegment = false;
  for (TLevel& l : FLevels) {
    l.PhaseCount = l.BlockCount = l.WindowCount = 0;
    l.HasHalf = false;
    l.Dec.HasLast = false;
  }
}

void TVEL_Stability::AddGap(int64_t missing) {
  if (missing <= 0) return;
  FGaps += missing;
  if (FIndex > 0 || FInSegment) NewSegment();
}

void TVEL_Stability::Add(double value) {
  if (!std::isfinite(value)) {
    AddGap(1);
    return;
  }
  ++FSamples;
  if (FInput == TVEL_StabInput::Phase) {
    // Kept relative to the segment's first phase and first difference, so
    // that a frequency offset does not take the digits of the block sums.
    if (FIndex == 0) FRef = value;
    if (FIndex == 1) FSlope = FRemoved = value - FRef;
    PushPhase((value - FRef) - static_cast<double>(FIndex) * FSlope);
    return;
  }
  if (!FInSegment) {
    // The segment's phase starts at zero before its first frequency.
    FInSegment = true;
    FFirstY = value;
    FRemoved = value * FTau0;
    FPhase = TSum{};
    PushPhase(0);
  }
  FPhase.Add((value - FFirstY) * FTau0);
  PushPhase(FPhase.Value());
}

void TVEL_Stability::PushPhase(double u) {
  const int64_t n = FIndex++;
  // Stride boundaries: levels 0..3 at every sample, level k beyond where 2^(k-3) divides n.
  for (int k = 0; k < MaxLevels && (n & (Stride(k) - 1)) == 0; ++k) PhaseBoundary(k, u);
  // Block ends: the levels up to 3 take the sample itself; each level above
  // pairs two blocks of the one below, which makes the sums pairwise sums.
  for (int k = 0; k < kFullOverlapLevels; ++k) BlockEnd(k, u);
  double sum = u;
  for (int k = kFullOverlapLevels; k < MaxLevels; ++k) {
    TLevel& l = FLevels[k];
    if (!l.HasHalf) {
      l.Half = sum;
      l.HasHalf = true;
      break;
    }
    sum += l.Half;
    l.HasHalf = false;
    BlockEnd(k, sum);
  }
}

void TVEL_Stability::PhaseBoundary(int k, double u) {
  TLevel& l = FLevels[k];
  const int64_t n = FIndex - 1;
  const int64_t m = int64_t{1} << k;
  const int q = TermsPerTau(k);
  l.PhaseHead = (l.PhaseHead + 1) & kRingMask;
  l.Phase[l.PhaseHead] = u;
  l.PhaseCount = std::min(l.PhaseCount + 1, RingCap);
  auto p = [&](int back) { return l.Phase[(l.PhaseHead - back) & kRingMask]; };
  const bool aligned = (n & (m - 1)) == 0;  // a non-overlapping term ends here
  if (l.PhaseCount >= 2 * q + 1) {
    const double d2 = p(0) - 2 * p(q) + p(2 * q);
    l.A.Add(d2);
    if (aligned) l.AN.Add(d2);
  }
  if (l.PhaseCount >= 3 * q + 1) {
    const double d3 = p(0) - 3 * p(q) + 3 * p(2 * q) - p(3 * q);
    l.H.Add(d3);
    if (aligned) l.HN.Add(d3);
  }
  if (aligned) {
    double diff = 0;
    if (l.Dec.Push(u, static_cast<double>(m) * FRemoved, diff)) {
      ++l.YN;
      const double delta = diff - l.YMean;
      l.YMean += delta / static_cast<double>(l.YN);
      l.YM2 += delta * (diff - l.YMean);
    }
  }
}

void TVEL_Stability::BlockEnd(int k, double sum) {
  TLevel& l = FLevels[k];
  const int q = TermsPerTau(k);
  l.BlockHead = (l.BlockHead + 1) & (BlockCap - 1);
  l.Block[l.BlockHead] = sum;
  l.BlockCount = std::min(l.BlockCount + 1, BlockCap);
  if (l.BlockCount < q) return;
  // The phase summed over the last m samples, afresh from its blocks (a
  // running window sum would carry its rounding along the whole run).
  double w = 0;
  for (int b = 0; b < q; ++b) w += l.Block[(l.BlockHead - b) & (BlockCap - 1)];
  l.WindowHead = (l.WindowHead + 1) & kRingMask;
  l.Window[l.WindowHead] = w;
  l.WindowCount = std::min(l.WindowCount + 1, RingCap);
  if (l.WindowCount >= 2 * q + 1)
    l.M.Add(w - 2 * l.Window[(l.WindowHead - q) & kRingMask] + l.Window[(l.WindowHead - 2 * q) & kRingMask]);
}

namespace {

struct TNoiseInput {
  const float* Ring;
  int Head, Count, Cap;
};

// Lag-1 autocorrelation pooled over pieces, each about its own mean.
double PooledLag1(const double* z, const int* start, int pieces) {
  double num = 0, den = 0;
  for (int p = 0; p < pieces; ++p) {
    const int b = start[p], e = start[p + 1];
    if (e - b < 2) continue;
    double mean = 0;
    for (int i = b; i < e; ++i) mean += z[i];
    mean /= e - b;
    for (int i = b; i < e; ++i) {
      den += (z[i] - mean) * (z[i] - mean);
      if (i + 1 < e) num += (z[i] - mean) * (z[i + 1] - mean);
    }
  }
  return den > 0 ? num / den : 0;
}

// Riley and Greenhall's lag-1 autocorrelation identification on the series
// rebuilt from its first differences. A gap splits it into pieces with one
// frequency offset, which is taken out, and offsets of their own. dmax is 2
// for the Allan and modified kinds, 3 for the Hadamard ones. Unknown with
// fewer than kAcfMinPoints points.
int AcfAlpha(const TNoiseInput& in, int dmax) {
  double z[TVEL_Stability::NoiseRing + 1];
  int start[TVEL_Stability::NoiseRing + 2];
  int n = 0, pieces = 0;
  bool open = false;
  const int first = (in.Head - in.Count + in.Cap) % in.Cap;
  for (int i = 0; i < in.Count; ++i) {
    const float v = in.Ring[(first + i) % in.Cap];
    if (std::isnan(v)) {
      open = false;
      continue;
    }
    if (!open) start[pieces++] = n, z[n++] = 0, open = true;
    z[n] = z[n - 1] + v;
    ++n;
  }
  start[pieces] = n;
  if (n < kAcfMinPoints) return VEL_StabAlphaUnknown;
  // Without the frequency offset, which would pass for a random walk of the phase.
  double sxy = 0, sxx = 0;
  for (int p = 0; p < pieces; ++p) {
    const int b = start[p], len = start[p + 1] - b;
    double mean = 0;
    for (int i = b; i < b + len; ++i) mean += z[i];
    mean /= len;
    for (int i = 0; i < len; ++i) {
      const double di = i - 0.5 * (len - 1);
      sxy += di * (z[b + i] - mean), sxx += di * di;
    }
  }
  const double slope = sxx > 0 ? sxy / sxx : 0;
  for (int p = 0; p < pieces; ++p)
    for (int i = start[p]; i < start[p + 1]; ++i) z[i] -= slope * (i - start[p]);
  for (int d = 0;; ++d) {
    const double r1 = PooledLag1(z, start, pieces);
    const double delta = r1 / (1 + r1);
    if (delta < 0.25 || d >= dmax || n - pieces < 4) {
      const double p = -2 * (delta + d);
      return static_cast<int>(std::lround(p + 2));  // phase data
    }
    // Differences within the pieces; a piece of one point goes.
    int out = 0, kept = 0;
    for (int p = 0; p < pieces; ++p) {
      const int b = start[p], e = start[p + 1];
      if (e - b < 2) continue;
      start[kept++] = out;
      for (int i = b; i + 1 < e; ++i) z[out++] = z[i + 1] - z[i];
    }
    pieces = kept;
    start[pieces] = n = out;
  }
}

}  // namespace

std::vector<TVEL_StabPoint> TVEL_Stability::Compute(TVEL_StabKind kind) const {
  std::vector<TVEL_StabPoint> out;
  const bool modified = kind == TVEL_StabKind::Mdev || kind == TVEL_StabKind::Tdev;
  const bool hadamard = kind == TVEL_StabKind::Hdev || kind == TVEL_StabKind::Ohdev;
  const bool nonOverlapping = kind == TVEL_StabKind::Adev || kind == TVEL_StabKind::Hdev;
  const int d = hadamard ? 3 : 2;
  const int alphaMin = hadamard ? -4 : -2;
  int carried = VEL_StabAlphaUnknown;  // the last identified alpha at a shorter tau
  for (int k = 0; k < MaxLevels; ++k) {
    const TLevel& l = FLevels[k];
    const TAcc& acc = kind == TVEL_StabKind::Adev    ? l.AN
                      : kind == TVEL_StabKind::Oadev ? l.A
                      : kind == TVEL_StabKind::Hdev  ? l.HN
                      : kind == TVEL_StabKind::Ohdev ? l.H
                                                     : l.M;
    if (acc.N == 0) continue;
    const int64_t m = int64_t{1} << k;
    const double md = static_cast<double>(m), tau = md * FTau0;
    const double mean = acc.Sum.Value() / static_cast<double>(acc.N);
    double var = mean / (2 * md * md * FTau0 * FTau0);
    if (hadamard) var = mean / (6 * md * md * FTau0 * FTau0);
    if (modified) var /= md * md;
    TVEL_StabPoint pt;
    pt.Tau = tau;
    pt.Terms = acc.N;
    pt.Dev = std::sqrt(var);
    if (kind == TVEL_StabKind::Tdev) pt.Dev *= tau / std::sqrt(3.0);

    // Noise type: lag-1 ACF with enough points, else B1 (and R(n) between white and flicker PM).
    int alpha = AcfAlpha({l.Dec.D, l.Dec.Head, l.Dec.Count, NoiseRing}, hadamard ? 3 : 2);
    if (alpha == VEL_StabAlphaUnknown && l.YN >= 4 && l.AN.N > 0 && l.AN.Sum.Value() > 0) {
      const double b1 = (l.YM2 / static_cast<double>(l.YN - 1)) /
                        (l.AN.Sum.Value() / (2 * static_cast<double>(l.AN.N)));
      const double nf = static_cast<double>(l.YN);
      int best = 1;
      double bestDist = std::numeric_limits<double>::infinity();
      for (int mu = 1; mu >= -2; --mu) {
        const double dist = std::fabs(std::log(b1 / B1Theory(nf, mu)));
        if (dist < bestDist) bestDist = dist, best = mu;
      }
      alpha = -best - 1;
      if (best == -2) {
        alpha = 2;
        if (m >= 4 && l.A.N > 0 && l.M.N > 0 && l.A.Sum.Value() > 0) {
          const double r = (l.M.Sum.Value() / (md * md * static_cast<double>(l.M.N))) /
                           (l.A.Sum.Value() / static_cast<double>(l.A.N));
          const double rFlicker = 3.37 / (1.038 + 3 * std::log(std::numbers::pi * md));
          if (r > std::sqrt(rFlicker / md)) alpha = 1;
        }
      }
    }
    if (alpha != VEL_StabAlphaUnknown) {
      alpha = std::clamp(alpha, alphaMin, 2);
      carried = alpha;
    }
    pt.Alpha = alpha;

    const int edfAlpha = carried != VEL_StabAlphaUnknown ? carried : 0;
    const int64_t S = nonOverlapping ? 1 : TermsPerTau(k);
    double edf = VEL_StabEdf(edfAlpha, d, m, modified ? 1 : m, S, acc.N);
    if (!(edf > 0) || !std::isfinite(edf)) edf = static_cast<double>(acc.N);
    pt.Edf = edf;
    pt.Lower = pt.Dev * std::sqrt(edf / VEL_Chi2Inv(0.8415, edf));
    pt.Upper = pt.Dev * std::sqrt(edf / VEL_Chi2Inv(0.1585, edf));
    out.push_back(pt);
  }
  return out;
}
