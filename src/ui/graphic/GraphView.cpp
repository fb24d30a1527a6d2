/*
 * Helpers of the graph view that use no widgets. They compute statistics over sample spans and
 * pick the per-division step and centres for an auto-fit. They reduce samples to one min/mean/max
 * band per screen column, map columns to sample ages and times, and thin axis labels. They also
 * build the per-division caption and the CSV export. NaN and infinite samples are gaps and are
 * skipped, not read as zeros. The functions share no state; the view calls them with its own
 * buffers and columns.
 */
#include "ui/graphic/GraphView.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "ui/graphic/PlotLayout.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Infinities count as gaps along with NaN, so they never reach a sum.
bool IsGap(double v) { return !std::isfinite(v); }

// The shortest text that reads back as exactly v.
std::string ShortestChars(double v) {
  char buf[64];
  // Without a format argument, to_chars gives the shortest form that reads back exactly; on
  // failure the field stays empty.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

// A CSV field: quoted (quotes doubled) when it holds the separator, a quote or a line break.
void AppendField(std::string& out, const std::string& text, char sep) {
  if (text.find_first_of(std::string{sep, '"', '\n', '\r'}) == std::string::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Mean and largest distance from it of the values that are not gaps.
struct TChannelSpread {
  int Count = 0;
  double Mean = 0;
  double MaxDeviation = 0;
};

TChannelSpread ChannelSpread(std::span<const double> values) {
  TChannelSpread r;
  const TSpanStats s = SpanStats(values);
  r.Count = s.Count;
  if (s.Count == 0) return r;
  r.Mean = s.Mean;
  // This takes the larger distance to either extreme, so a channel of 1, 2, 9 (mean 4) gives 5.
  r.MaxDeviation = std::max(s.Max - s.Mean, s.Mean - s.Min);
  return r;
}

}  // namespace

// Example with 10, 12, NaN, 14: first is 10, the offsets sum to 6 over 3 values, so the mean is
// 12; the squares are 4 + 0 + 4 = 8 and the sample deviation is sqrt(8 / 2) = 2; Min is 10, Max 14
// and Last 14.
TSpanStats SpanStats(std::span<const double> values) {
  TSpanStats r;
  // Sums of differences from the first value: a large common offset (10 MHz
  // with millihertz changes) costs no digits in the mean or the deviation.
  double first = 0;
  double sum = 0;
  for (double v : values) {
    if (IsGap(v)) continue;
    if (r.Count == 0) {
      first = v;
      r.Min = r.Max = v;
    }
    ++r.Count;
    sum += v - first;
    r.Min = std::min(r.Min, v);
    r.Max = std::max(r.Max, v);
    r.Last = v;
  }
  if (r.Count == 0) return r;
  const double meanOffset = sum / r.Count;
  r.Mean = first + meanOffset;
  // A single value has no sample deviation, so StdDev keeps its default.
  if (r.Count > 1) {
    double squares = 0;
    for (double v : values) {
      if (IsGap(v)) continue;
      const double d = (v - first) - meanOffset;
      squares += d * d;
    }
    r.StdDev = std::sqrt(squares / (r.Count - 1));
  }
  return r;
}

TRangeStep StepAtLeast(double unitsPerDiv, int minFaktor, int maxFaktor) {
  if (minFaktor > maxFaktor) std::swap(minFaktor, maxFaktor);
  if (!(unitsPerDiv > 0)) return {1, minFaktor};
  // A spread computed from the data may land a few ulps above an exact step.
  const double wanted = unitsPerDiv * (1 - 1e-12);
  // The search starts one decade below the value, clamped to the allowed exponents, and tries 1,
  // 2, 5 within each exponent; for 0.3 the decade is -1, so it begins at exponent -2.
  const double decade = std::floor(std::log10(unitsPerDiv));
  const int start = decade - 1 < minFaktor   ? minFaktor
                    : decade - 1 > maxFaktor ? maxFaktor
                                             : static_cast<int>(decade) - 1;
  for (int e = start; e <= maxFaktor; ++e)
    for (int d : {1, 2, 5})
      if (RangeUnitsPerDiv(d, e) >= wanted) return {d, e};
  // When nothing up to maxFaktor is large enough, the largest step is returned, and FitScale
  // reports it as clamped.
  return {5, maxFaktor};
}

TFitResult FitScale(const std::vector<std::span<const double>>& channels, int halfDivisions,
                    int minFaktor, int maxFaktor, TRangeStep current) {
  TFitResult r;
  r.Step = current;
  r.Centres.reserve(channels.size());
  double maxDeviation = 0;
  for (const auto& values : channels) {
    const TChannelSpread s = ChannelSpread(values);
    r.Centres.push_back(s.Count > 0 ? s.Mean : kNaN);
    if (s.Count > 0) maxDeviation = std::max(maxDeviation, s.MaxDeviation);
  }
  // If every channel is flat or empty, the current step stays and Valid stays false, but the
  // centres are still filled in.
  if (!(maxDeviation > 0)) return r;
  if (minFaktor > maxFaktor) std::swap(minFaktor, maxFaktor);
  // The widest channel must fit within kFitMargin of the half-divisions on each side of its own
  // centre; a non-positive count acts as 1.
  const double needed = maxDeviation / (kFitMargin * std::max(halfDivisions, 1));
  r.Valid = true;
  r.Step = StepAtLeast(needed, minFaktor, maxFaktor);
  r.Clamped = needed > RangeUnitsPerDiv(5, maxFaktor) * (1 + 1e-12);
  return r;
}

void ColumnBands(std::span<const double> values, int samplesPerColumn,
                 std::vector<TColumnBand>& out) {
  const size_t per = static_cast<size_t>(std::max(samplesPerColumn, 1));
  // This is a ceiling division: 10 samples at 4 per column give 3 columns, the last holding 2.
  // Resizing the caller's vector lets it be reused on every redraw.
  out.resize((values.size() + per - 1) / per);
  for (size_t c = 0; c < out.size(); ++c) {
    const auto group = values.subspan(c * per, std::min(per, values.size() - c * per));
    TColumnBand b;
    double sum = 0;
    for (double v : group) {
      if (IsGap(v)) continue;
      if (b.Count == 0) b.Min = b.Max = v;
      b.Min = std::min(b.Min, v);
      b.Max = std::max(b.Max, v);
      sum += v;
      ++b.Count;
    }
    // A column of only gaps gets NaN for all three values.
    if (b.Count == 0)
      b.Min = b.Max = b.Mean = kNaN;
    else
      b.Mean = sum / b.Count;
    out[c] = b;
  }
}

int ColumnAge(int column, int plotX, int anzX, bool cleared) {
  if (anzX < 1 || column < 0 || column >= anzX) return -1;
  if (cleared) {
    // After a clear, only the columns already written hold samples, the newest at written - 1.
    const int written = std::clamp(plotX, 0, anzX);
    return column < written ? written - 1 - column : -1;
  }
  // Here plotX is the next column to write, so with 100 columns and plotX 30, column 29 has age 0
  // and column 30 age 99. The double modulo keeps a negative plotX in range.
  const int p = (plotX % anzX + anzX) % anzX;
  return ((p - 1 - column) % anzX + anzX) % anzX;
}

int ColumnAtX(int x, int dataLeft, int columns) {
  // The subtraction is widened so that a far-off x cannot overflow it.
  const long long c = static_cast<long long>(x) - dataLeft;
  return c >= 0 && c < columns ? static_cast<int>(c) : -1;
}

std::string PerDivText(double unitsPerDiv, const std::string& unit, bool eNotation,
                       char decimalSeparator) {
  if (eNotation && unitsPerDiv > 0)
    return ENotationText(unitsPerDiv, decimalSeparator) + (unit.empty() ? "" : " " + unit) + "/div";
  std::string prefix;
  double shown = unitsPerDiv;
  if (!unit.empty() && unitsPerDiv > 0 && std::isfinite(unitsPerDiv)) {
    const TUnitPrefix p = UnitPrefixFor(unitsPerDiv);
    prefix = p.UnitSize;
    shown = unitsPerDiv * p.UnitsFactor;
  } else if (!unit.empty()) {
    // When there is no usable value for a prefix, a space still separates the number from the
    // unit.
    prefix = " ";
  }
  // Twelve digits hide the binary noise of the prefix factor (199.99999999999997 µ).
  std::string number = WithSeparator(ToChars(shown, std::chars_format::general, 12), decimalSeparator);
  return number + prefix + unit + "/div";
}

// Picks which labels to show so that neighbours are at least height apart; the label nearest keep
// is always kept, and on a tie the first one wins.
std::vector<int> LabelsThatFit(std::span<const int> centres, int height, int keep) {
  const int n = static_cast<int>(centres.size());
  std::vector<int> picked;
  if (n == 0) return picked;
  int k = 0;
  for (int i = 1; i < n; ++i)
    if (std::abs(static_cast<long long>(centres[static_cast<size_t>(i)]) - keep) <
        std::abs(static_cast<long long>(centres[static_cast<size_t>(k)]) - keep))
      k = i;
  auto at = [&](int i) { return static_cast<long long>(centres[static_cast<size_t>(i)]); };
  auto apart = [&](int a, int b) { return std::abs(at(b) - at(a)) >= height; };
  picked.reserve(static_cast<size_t>(n));
  // Each stride starts at k % stride so that k is always in the set. Example: centres 0, 10, 20,
  // 30, height 15, keep 20 give k = 2; stride 1 fails on 0 and 10, and stride 2 gives 0 and 20,
  // which fit.
  for (int stride = 1; stride <= n; ++stride) {
    picked.clear();
    for (int i = k % stride; i < n; i += stride) picked.push_back(i);
    // The first label joins unless it collides with the kept one; labels of
    // the stride that it collides with make room for it.
    if (picked.front() != 0 && apart(0, k)) {
      std::erase_if(picked, [&](int i) { return i != k && !apart(0, i); });
      picked.insert(picked.begin(), 0);
    }
    bool fits = true;
    // Only neighbours in the picked order are compared.
    for (size_t j = 1; j < picked.size() && fits; ++j) fits = apart(picked[j - 1], picked[j]);
    if (fits) return picked;
  }
  return {k};
}

std::string SpanCsv(std::span<const std::string> names, std::span<const TCsvRow> rows,
                    char decimalSeparator) {
  // The field separator must differ from the decimal separator: ';' with a decimal comma, ','
  // otherwise.
  const char sep = decimalSeparator == ',' ? ';' : ',';
  std::string out = "time";
  for (const std::string& name : names) {
    out += sep;
    AppendField(out, name, sep);
  }
  out += '\n';
  for (const TCsvRow& row : rows) {
    AppendField(out, row.Time, sep);
    for (size_t i = 0; i < names.size(); ++i) {
      out += sep;
      // A missing or NaN value leaves its field empty, and values beyond the names are dropped, so
      // every row has as many fields as the header.
      if (i < row.Values.size() && !std::isnan(row.Values[i]))
        out += WithSeparator(ShortestChars(row.Values[i]), decimalSeparator);
    }
    out += '\n';
  }
  return out;
}

std::string SampleTimeText(double newestEpochSeconds, int age, int intervalMs) {
  // Beyond 1e15 seconds, multiplying by 1000 could leave the range of long long, so such times
  // give an empty text.
  if (!std::isfinite(newestEpochSeconds) || std::fabs(newestEpochSeconds) > 1e15) return {};
  using namespace std::chrono;
  // The sample age ticks before the newest lies age x intervalMs earlier: newest 1.5 s, age 2 and
  // interval 250 ms give 1000 ms.
  const long long ms = std::llround(newestEpochSeconds * 1000.0) -
                       static_cast<long long>(age) * static_cast<long long>(intervalMs);
  const sys_time<milliseconds> t{milliseconds{ms}};
  // Taking floor rather than truncating keeps the time of day non-negative before the epoch; the
  // text is in UTC.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> hms{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

double PannedCentre(double centre, int dyPixels, double unitsPerDiv) {
  // A drag of one division's pixels moves the centre by one unitsPerDiv, downward for a positive
  // dy.
  return centre - dyPixels * unitsPerDiv / kGraphicPixelsPerDiv;
}
