/*
 * Turns a client size into the frame, centre and data column positions, and writes the chart's
 * time and Y labels through std::to_chars so that only the given decimal separator appears.
 * ColumnX and GridSegments wrap columns modulo MeasCount as the sweep does. TraceY keeps points
 * inside the frame. DottedSegmentPlan continues the 6-pixel dot period counted from the left frame
 * line. ApplyUnitsPerDiv sets the scale, prefix, factor and Digits together from one value, and
 * the label functions read them back.
 */
#include "ui/graphic/PlotLayout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace {

// "-0" or "-0.00" after rounding shows as plain zero.
void DropNegativeZero(std::string& s) {
  // Only a leading minus followed by nothing but zeros and dots is dropped: "-0.00" becomes
  // "0.00", while "-0.01" keeps its sign because '1' is found.
  if (s.size() > 1 && s[0] == '-' && s.find_first_not_of("0.", 1) == std::string::npos) s.erase(0, 1);
}

}  // namespace

// std::to_chars never looks at the C locale, which the Qt program sets from
// the environment: the separator comes from our own format settings only.
std::string ToChars(double v, std::chars_format fmt, int precision) {
  char buf[128];
  // Any double fits in 128 characters in general or scientific form; a fixed form with too many
  // digits sets ec, and the caller gets an empty string.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, fmt, precision);
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

std::string WithSeparator(std::string s, char sep) {
  for (char& c : s)
    if (c == '.') c = sep;
  return s;
}

int TPlotGeometry::ColumnX(long long column) const {
  const int mc = MeasCount();
  if (mc <= 0) return Left;
  // C++ % keeps the dividend's sign, so a negative remainder is moved up: with MeasCount 500,
  // column -1 gives 499 and x = 503.
  long long m = column % mc;
  if (m < 0) m += mc;
  return static_cast<int>(m) + Left;
}

int TPlotGeometry::TimeLabelCount() const {
  if (FRechtsGrid <= Left) return 0;
  // Counts the i >= 0 with Left + 100 i < FRechtsGrid: with Left 4 and FRechtsGrid 504, (504 - 4 -
  // 1) / 100 + 1 = 5 labels, at x 4 ... 404.
  return (FRechtsGrid - Left - 1) / QZ_PlotGridStep + 1;
}

TPlotGeometry PlotGeometry(int clientWidth, int clientHeight, bool adjustWidth) {
  TPlotGeometry g;
  g.Width = clientWidth;
  g.Height = clientHeight;
  g.FUnten = clientHeight - QZ_PlotBottomGap;
  g.FMitte = static_cast<int>(std::lround(g.FUnten / 2.0));
  g.FRechts = g.FRechtsGrid = clientWidth - QZ_PlotLeft;
  // The data width clientWidth - 8 is cut to a multiple of 20: width 1000 gives m = 12 and FRechts
  // 996 - 12 = 984; because more than 4 pixels were cut, the frame line moves in to 992.
  if (adjustWidth && clientWidth >= 2 * QZ_PlotLeft) {
    const int m = (clientWidth - 2 * QZ_PlotLeft) % 20;
    g.FRechts -= m;
    if (m > 4) g.FRechtsGrid -= 4;
  }
  return g;
}

double TimeLabelSeconds(int intervalMs, int i) {
  return static_cast<double>(intervalMs) * QZ_PlotGridStep * i / 1000.0;
}

std::string TimeLabelText(int intervalMs, int i, const TFormatSettings& fs) {
  const double seconds = TimeLabelSeconds(intervalMs, i);
  // Below 10 ms per column a label can fall on a fraction of a second (5 ms gives 0.5 s per
  // label), so the shortest exact text is used; from 10 ms on, labels are rounded to whole
  // seconds.
  if (intervalMs < 10)
    return WithSeparator(ToChars(seconds, std::chars_format::general, 15), fs.DecimalSeparator) + "s";
  return std::to_string(std::llround(seconds)) + "s";
}

double TimeLabelAge(int intervalMs, int i, int lastColumn, double endSeconds) {
  // Labels right of lastColumn count as lastColumn itself: with lastColumn 250, labels 0, 1 and 2
  // lie 250, 150 and 50 columns back, and label 3 lies 0 back; a negative endSeconds counts as 0.
  const int columnsBack = std::max(0, lastColumn - QZ_PlotGridStep * i);
  return std::max(endSeconds, 0.0) + static_cast<double>(intervalMs) * columnsBack / 1000.0;
}

std::string TimeLabelTextBack(int intervalMs, int i, int lastColumn, double endSeconds, const TFormatSettings& fs) {
  const double age = TimeLabelAge(intervalMs, i, lastColumn, endSeconds);
  const std::string s = intervalMs < 10
                            ? WithSeparator(ToChars(age, std::chars_format::general, 15), fs.DecimalSeparator)
                            : std::to_string(std::llround(age));
  // An age that rounds to 0, or that fails to format, reads "0s" without a minus sign.
  if (s.empty() || s == "0") return "0s";
  return "-" + s + "s";
}

double YLabelValue(const TYInfo& info, int f, bool halved) {
  double value = f * info.UnitsPerDiv;
  if (halved) value /= 2;
  if (info.AbsNotation) value += info.AvgValue;
  return value;
}

std::string ENotationText(double value, char decimalSeparator) {
  if (value == 0) return "0";
  std::string s = ToChars(value, std::chars_format::scientific, 1);
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;  // inf, nan
  std::string mantissa = s.substr(0, e);
  if (mantissa.size() > 2 && mantissa.compare(mantissa.size() - 2, 2, ".0") == 0)
    mantissa.resize(mantissa.size() - 2);
  return WithSeparator(mantissa, decimalSeparator) + "E" + s.substr(e + 1);
}

std::string YLabelText(const TYInfo& info, int f, bool halved, const TFormatSettings& fs) {
  // In relative notation the centre line is always "0"; in absolute notation it shows AvgValue.
  if (f == 0 && !info.AbsNotation) return "0";
  const double value = YLabelValue(info, f, halved);
  const double a = std::fabs(value);
  // Magnitudes up to 9E-13 go to E notation, and so do those from 1000000001 on; zero is among
  // them, and ENotationText writes it as "0".
  if (info.ENotation || a <= 9e-13 || a >= 1000000001.0) return ENotationText(value, fs.DecimalSeparator);
  std::string s = info.AbsNotation
                      ? ToChars(value, std::chars_format::fixed, std::clamp(info.Digits, 0, 30))
                      : ToChars(value * info.UnitsFactor, std::chars_format::fixed, 0);
  DropNegativeZero(s);
  return " " + WithSeparator(s, fs.DecimalSeparator);
}

std::string YLabelTextScaled(const TYInfo& info, int f, bool halved, const TFormatSettings& fs) {
  if (info.AbsNotation || info.ENotation) return YLabelText(info, f, halved, fs);
  if (f == 0) return "0";
  const double step = (halved ? info.UnitsPerDiv / 2 : info.UnitsPerDiv) * info.UnitsFactor;
  const double value = f * step;
  if (!std::isfinite(value) || std::fabs(value) >= 1e9) return ENotationText(value, fs.DecimalSeparator);
  // The step's own decimals, capped at 6, keep small prefixed steps from rounding to 0, and
  // relative values stay out of E notation up to 1E9.
  std::string s = ToChars(value, std::chars_format::fixed, std::clamp(DecimalsOfValue(step), 0, 6));
  DropNegativeZero(s);
  return WithSeparator(s, fs.DecimalSeparator);
}

int YLabelStep(int spacing, int textHeight) {
  if (spacing <= 0) return 1;
  const int need = 2 * std::max(textHeight, 1);
  // Rounds up: labels 30 pixels apart with a text height of 20 need 40 pixels, so every second
  // label is shown.
  return std::max(1, (need + spacing - 1) / spacing);
}

std::string UnitLabelText(const TYInfo& info) {
  return info.AbsNotation ? info.UnitText : info.UnitSize + info.UnitText;
}

TUnitPrefix UnitPrefixFor(double unitsPerDiv) {
  // Lower bounds of each prefix, a little below the decade so that
  // scales like 0.999 do not fall a prefix lower through rounding.
  static constexpr struct {
    double From;
    TUnitPrefix Prefix;
  } kPrefixes[] = {
      {999999.9, {" M", 1e-6}}, {999.9, {" k", 1e-3}},     {0.999, {" ", 1.0}},
      {0.000999, {" m", 1e3}},  {9.99e-7, {" µ", 1e6}}, {9.99e-10, {" n", 1e9}},
  };
  // The bounds are checked from the largest down, and the first one the scale reaches wins;
  // anything below 9.99E-10, including zero, negatives and NaN, falls to pico.
  for (const auto& p : kPrefixes)
    if (unitsPerDiv >= p.From) return p.Prefix;
  return {" p", 1e12};
}

int DecimalsOfValue(double value) {
  if (!std::isfinite(value)) return 0;
  const std::string s = ToChars(value, std::chars_format::general, 15);
  const size_t e = s.find('e');
  const std::string_view mantissa = std::string_view(s).substr(0, e);
  int decimals = DecimalPlaces(mantissa);
  // The exponent moves the point. For 1.5e-07, atoi reads -7, so 7 is added to the mantissa's
  // decimals.
  if (e != std::string::npos) decimals -= std::atoi(s.c_str() + e + 1);
  return std::max(decimals, 0);
}

int DigitsFor(double unitsPerDiv, double avgValue) {
  return DecimalsOfValue(unitsPerDiv < 1 ? unitsPerDiv : avgValue);
}

void ApplyUnitsPerDiv(TYInfo& info, double unitsPerDiv) {
  const TUnitPrefix p = UnitPrefixFor(unitsPerDiv);
  info.UnitsPerDiv = unitsPerDiv;
  // E notation shows plain values: the prefix goes, the factor is kept.
  info.UnitSize = info.ENotation ? " " : p.UnitSize;
  info.UnitsFactor = p.UnitsFactor;
  info.Digits = DigitsFor(unitsPerDiv, info.AvgValue);
}

int TraceY(int mitte, double v, int kanal, int unten, int top) {
  // Far-off values only need to land outside the frame.
  const double c = std::isnan(v) ? 0.0 : std::clamp(v, -1e9, 1e9);
  const long long y = mitte - std::llround(c);
  // Clipped points stack one row per channel: channel 3 above the frame sits at top + 3, and below
  // it at unten - 3.
  if (y <= top) return kanal + top;
  if (y > unten) return unten - kanal;
  return static_cast<int>(y);
}

TDottedPlan DottedSegmentPlan(int x, int len, int origin) {
  TDottedPlan p;
  if (len <= 0) return p;
  // Pixels 0..2 of each 6-pixel period are on. For x = 11 with origin 4, h = 1, so pixels 11 and
  // 12 are set singly, and the dotted line starts at 16 if len reaches past it.
  int h = (x - origin) % 6;
  if (h < 0) h += 6;
  if (h == 0) {
    p.DottedFrom = x;
    p.DottedTo = x + len;
    return p;
  }
  if (h < 3) {
    p.SingleFrom = x;
    p.SingleCount = std::min(len, 3 - h);
  }
  const int next = x - h + 6;
  if (x + len > next) {
    p.DottedFrom = next;
    p.DottedTo = x + len;
  }
  return p;
}

int GridSegments(const TPlotGeometry& g, int x, int len, std::array<TGridSegment, 2>& out) {
  const int mc = g.MeasCount();
  if (len <= 0 || mc <= 0) return 0;
  // A segment longer than the data width is cut to it. With Left 4, FRechts 984 and FRechtsGrid
  // 992, x = 900 and len = 100 give {900, 92} up to the frame line and {4, 16} for the wrapped
  // columns.
  len = std::min(len, mc);
  const int end = x + len;
  if (end < g.FRechts) {
    out[0] = {x, len};
    return 1;
  }
  out[0] = {x, g.FRechtsGrid - x};
  if (end == g.FRechts) return 1;
  out[1] = {g.Left, end - g.FRechts};
  return 2;
}

TPlotGeometry PlotGeometryOutside(int clientWidth, int clientHeight, bool adjustWidth, int left, int top, int right) {
  TPlotGeometry g;
  g.Left = left;
  g.Top = top;
  g.LabelsOutside = true;
  g.Width = clientWidth;
  g.Height = clientHeight;
  g.FUnten = clientHeight - QZ_PlotBottomGap;
  // The centre lies midway between the top and bottom frame lines, not between the client edges.
  g.FMitte = static_cast<int>(std::lround((top + g.FUnten) / 2.0));
  // The frame never ends left of its start, so MeasCount is 0 or more.
  g.FRechts = g.FRechtsGrid = std::max(clientWidth - right, left);
  // The data width is cut to a multiple of 20 counted from `left`, with no minimum client width;
  // nothing is cut when the width is already a multiple of 20.
  const int m = (g.FRechts - left) % 20;
  if (adjustWidth && m > 0) {
    g.FRechts -= m;
    if (m > 4) g.FRechtsGrid -= 4;
  }
  return g;
}
