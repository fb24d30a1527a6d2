/*
 * Computes everything the stability window shows, using pure numbers and text. Values become
 * whole-decade logarithmic axes: StabRangesFor scans every usable point for the tau and deviation
 * ranges, and LogTicks turns an axis into labelled major ticks and unlabelled minor ticks.
 * StabTableLines formats each point of each row as table text using the window's decimal
 * separator, and StabTableCell reads those texts by column. StabTableStampOf reduces the rows to
 * slot, samples and gaps so the window can tell whether a new table differs. StabFileName builds a
 * CSV name from a local time.
 */
#include "ui/stability/StabilityLogic.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

// Noise names for alpha = 2 .. -4 (phase, frequency, their flicker, the walks).
constexpr std::array<const char*, 7> kNoiseNames = {"WPM", "FPM", "WFM", "FFM", "RWFM", "FWFM", "RRFM"};

// floor(log10(v)) without the rounding of log10 at exact powers of ten.
int DecadeBelow(double v) {
  // log10 can land just below or above an exact power of ten. The two checks move d by one toward
  // the true decade: if log10(1000) came out as 2.9999, floor gives 2, and 10^3 <= 1000 raises it
  // to 3.
  int d = static_cast<int>(std::floor(std::log10(v)));
  if (std::pow(10.0, d + 1) <= v) ++d;
  if (std::pow(10.0, d) > v) --d;
  return d;
}

int DecadeAbove(double v) {
  const int d = DecadeBelow(v);
  // Returns the smallest d with 10^d >= v: 1000 gives 3 and 1001 gives 4.
  return std::pow(10.0, d) < v ? d + 1 : d;
}

std::string WithSeparator(std::string text, char decSep) {
  // Only '.' is replaced; the fmt formats used here write no group separators.
  if (decSep != '.') std::replace(text.begin(), text.end(), '.', decSep);
  return text;
}

}  // namespace

std::string StabNoiseName(int alpha) {
  // Index 2 - alpha maps alpha 2 to 0 ("WPM") and -4 to 6 ("RRFM").
  if (alpha > 2 || alpha < -4) return std::string();
  return kNoiseNames[static_cast<size_t>(2 - alpha)];
}

double TLogAxis::Min() const { return std::pow(10.0, FirstDecade); }
double TLogAxis::Max() const { return std::pow(10.0, LastDecade); }

double TLogAxis::Pixel(double value, double p0, double p1) const {
  // The negated test also sends NaN to p0.
  if (!(value > 0)) return p0;
  // f is the value's fraction of the decades. On an axis of -3..0, the value 0.01 gives (-2 + 3) /
  // 3 = 1/3, one third of the way from p0 to p1. Values outside the axis extrapolate beyond p0 or
  // p1.
  const double f = (std::log10(value) - FirstDecade) / static_cast<double>(LastDecade - FirstDecade);
  return p0 + f * (p1 - p0);
}

TLogAxis LogAxisFor(double lo, double hi) {
  const bool loOk = lo > 0 && std::isfinite(lo);
  const bool hiOk = hi > 0 && std::isfinite(hi);
  // StabRangesFor passes an infinite lo and a zero hi when no point qualifies; that case lands
  // here.
  if (!loOk && !hiOk) return {-1, 0};
  // An unusable bound takes the other's value, so a single value spans the decade it lies in.
  if (!loOk) lo = hi;
  if (!hiOk) hi = lo;
  if (lo > hi) std::swap(lo, hi);
  // Example: lo 2.5e-12 and hi 3e-10 give decades -12..-9. With lo = hi = 1000 both are 3, and the
  // line below widens the axis to 3..4.
  TLogAxis a{DecadeBelow(lo), DecadeAbove(hi)};
  if (a.LastDecade <= a.FirstDecade) a.LastDecade = a.FirstDecade + 1;
  return a;
}

std::string TauLabel(int decade) {
  static constexpr std::array<const char*, 3> kUnits = {"ns", "\u00B5s", "ms"};
  static constexpr std::array<const char*, 3> kDigits = {"1", "10", "100"};
  // Decades -9..-1 map to k = 0..8; k % 3 picks the digits and k / 3 the unit. So -5 gives k = 4,
  // which is "10 µs".
  if (decade >= -9 && decade < 0) {
    const int k = decade + 9;
    return fmt::format("{} {}", kDigits[static_cast<size_t>(k % 3)], kUnits[static_cast<size_t>(k / 3)]);
  }
  // lround guards against pow returning 99.999 for 100.
  if (decade >= 0 && decade <= 3) return fmt::format("{} s", static_cast<int>(std::lround(std::pow(10.0, decade))));
  return fmt::format("1e{} s", decade);
}

std::string TauText(double seconds) {
  // Example: 2.5e-7 gives "250 ns", and 0.05 gives "50 ms". Zero, negative and non-finite values
  // fall through to seconds.
  if (seconds > 0 && seconds < 1e-6) return fmt::format("{:g} ns", seconds * 1e9);
  if (seconds > 0 && seconds < 1e-3) return fmt::format("{:g} \u00B5s", seconds * 1e6);
  if (seconds > 0 && seconds < 0.1) return fmt::format("{:g} ms", seconds * 1e3);
  return fmt::format("{:g} s", seconds);
}

std::string DecadeLabel(int decade) { return fmt::format("1e{}", decade); }

std::vector<TLogTick> LogTicks(const TLogAxis& axis, TLogLabels labels) {
  std::vector<TLogTick> ticks;
  // Each decade gives one labelled major tick, followed by minor ticks at 2..9 times it, except
  // after the last decade. An axis of 0..2 yields 1, 2..9, 10, 20..90, 100: 19 ticks.
  for (int d = axis.FirstDecade; d <= axis.LastDecade; ++d) {
    const double base = std::pow(10.0, d);
    ticks.push_back({base, true, labels == TLogLabels::Seconds ? TauLabel(d) : DecadeLabel(d)});
    if (d == axis.LastDecade) break;
    for (int m = 2; m <= 9; ++m) ticks.push_back({m * base, false, std::string()});
  }
  return ticks;
}

TStabRanges StabRangesFor(const std::vector<TVEL_StabRow>& rows) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double tauLo = kInf, tauHi = 0, devLo = kInf, devHi = 0;
  for (const TVEL_StabRow& r : rows)
    for (const TVEL_StabPoint& p : r.Points) {
      // Points with a deviation or tau that is not positive (NaN included) cannot go on a log axis
      // and are left out of both ranges.
      if (!(p.Dev > 0) || !(p.Tau > 0)) continue;
      tauLo = std::min(tauLo, p.Tau);
      tauHi = std::max(tauHi, p.Tau);
      // A bound that is not positive, or an Upper that is infinite, falls back to Dev. Render
      // draws the error bars with the same rule, so every bar end lies inside the deviation axis.
      const double lower = p.Lower > 0 ? p.Lower : p.Dev;
      const double upper = std::isfinite(p.Upper) && p.Upper > 0 ? p.Upper : p.Dev;
      devLo = std::min(devLo, lower);
      devHi = std::max(devHi, upper);
    }
  return {LogAxisFor(tauLo, tauHi), LogAxisFor(devLo, devHi)};
}

const std::vector<std::string>& StabTableCaptions() {
  // The order must match the switch in StabTableCell and the fields of TStabTableLine.
  static const std::vector<std::string> kCaptions = {"Channel", "Tau [s]", "Terms",   "Deviation", "Lower",
                                                     "Upper",   "Noise",   "Samples", "Gaps"};
  return kCaptions;
}

const std::string& StabTableCell(const TStabTableLine& line, int column) {
  switch (column) {
    case 0: return line.Channel;
    case 1: return line.Tau;
    case 2: return line.Terms;
    case 3: return line.Dev;
    case 4: return line.Lower;
    case 5: return line.Upper;
    case 6: return line.Noise;
    case 7: return line.Samples;
    // Every column outside 0..7 returns Gaps.
    default: return line.Gaps;
  }
}

std::vector<TStabTableLine> StabTableLines(const std::vector<TVEL_StabRow>& rows, char decSep) {
  std::vector<TStabTableLine> lines;
  for (const TVEL_StabRow& r : rows) {
    bool first = true;
    for (const TVEL_StabPoint& p : r.Points) {
      TStabTableLine l;
      l.Slot = r.Slot;
      l.Channel = VEL_StabSlotName(r.Slot);
      l.Tau = WithSeparator(fmt::format("{:.6g}", p.Tau), decSep);
      l.Terms = std::to_string(p.Terms);
      l.Dev = WithSeparator(fmt::format("{:.3e}", p.Dev), decSep);
      l.Lower = WithSeparator(fmt::format("{:.3e}", p.Lower), decSep);
      // An infinite upper bound shows as "-".
      l.Upper = std::isfinite(p.Upper) ? WithSeparator(fmt::format("{:.3e}", p.Upper), decSep) : std::string("-");
      l.Noise = StabNoiseName(p.Alpha);
      // Samples and Gaps are filled only on a row's first line; the other lines of that row leave
      // them empty.
      if (first) {
        l.Samples = std::to_string(r.Samples);
        l.Gaps = std::to_string(r.Gaps);
        first = false;
      }
      lines.push_back(std::move(l));
    }
  }
  return lines;
}

TStabTableStamp StabTableStampOf(const std::vector<TVEL_StabRow>& rows) {
  TStabTableStamp s;
  // Three values per row, in row order: equal stamps mean the same slots with the same samples and
  // gaps.
  s.Values.reserve(rows.size() * 3);
  for (const TVEL_StabRow& r : rows) {
    s.Values.push_back(r.Slot);
    s.Values.push_back(r.Samples);
    s.Values.push_back(r.Gaps);
  }
  return s;
}

std::string StabFileName(char sessionLetter, const std::tm& local) {
  // tm_year counts from 1900 and tm_mon starts at 0, hence the +1900 and +1.
  return fmt::format("Stability_{}_{:04}{:02}{:02}_{:02}{:02}{:02}.csv", sessionLetter, local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}
