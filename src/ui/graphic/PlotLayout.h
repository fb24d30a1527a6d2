#pragma once
// What the sweep chart (ui/QZ_Plot) computes before it draws: where the frame,
// the divisions and the data columns lie for a client size, the texts of the
// time and Y labels, the unit prefix of a scale, where a trace point lands,
// which grid pixels are dotted "on", and how a persist column breaks into
// vertical runs and single pixels.
//
// Pure logic, no widgets.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>

#include "foundation/QZ_CommonTypes.h"
#include "foundation/QZ_Utils.h"

// Traces per Y axis: 24 channels and the two linear combinations.
inline constexpr int QZ_PlotTraces = 26;

// One Y axis of the chart (1 = left, 2 = right).
struct TYInfo {
  TColor Color = 0;           // box of the unit label
  double UnitsPerDiv = 1.0;   // value per division
  int Digits = 0;             // decimals of absolute labels
  std::string UnitText;       // e.g. "s"
  std::string UnitSize = " "; // prefix: " M", " k", " ", " m", " µ", " n", " p"
  double UnitsFactor = 1.0;   // value -> prefixed unit
  bool ENotation = false;
  bool AbsNotation = false;
  double AvgValue = 0.0;      // value of the centre line in absolute notation
  int TextPixel = 0;          // widest label drawn so far
  // Per trace (index kanal - 1): last y, -1 = none; next point starts a new line.
  std::array<int, QZ_PlotTraces> OldY = FilledOldY();
  std::array<bool, QZ_PlotTraces> ResetYOld = FilledResetYOld();

  static constexpr std::array<int, QZ_PlotTraces> FilledOldY() {
    std::array<int, QZ_PlotTraces> a{};
    for (int& v : a) v = -1;
    return a;
  }
  static constexpr std::array<bool, QZ_PlotTraces> FilledResetYOld() {
    std::array<bool, QZ_PlotTraces> a{};
    for (bool& v : a) v = true;
    return a;
  }
};

// A number as std::to_chars writes it, whatever the C locale says; empty when it does not fit.
std::string ToChars(double v, std::chars_format fmt, int precision);
// Every '.' of a number's text becomes the decimal separator.
std::string WithSeparator(std::string s, char sep);

// ---------------------------------------------------------------------------
// Geometry in bitmap pixels (x to the right, y downwards).
inline constexpr int QZ_PlotLeft = 4;      // left frame line and data column 0
inline constexpr int QZ_PlotTop = 8;       // top frame line
inline constexpr int QZ_PlotBottomGap = 30; // room for the time labels
inline constexpr int QZ_PlotGridStep = 100; // pixels per division and per time label

struct TPlotGeometry {
  int Left = QZ_PlotLeft;  // left frame line and data column 0
  int Top = QZ_PlotTop;    // top frame line
  // Labels beside the frame: the divisions fit between Top and the centre.
  bool LabelsOutside = false;
  int Width = 0;
  int Height = 0;
  int FUnten = 0;       // bottom frame line
  int FMitte = 0;       // centre line
  int FRechts = 0;      // x after the last data column
  int FRechtsGrid = 0;  // right frame line

  int MeasCount() const { return FRechts - Left; }
  // Room for divisions above the centre line.
  int DivisionRoom() const { return LabelsOutside ? FMitte - Top : FMitte; }
  // Labels lose half their value when the divisions are 50 pixels apart.
  bool HalvedLabels() const { return DivisionRoom() < QZ_PlotGridStep; }
  // d: divisions above (and below) the centre line.
  int Divisions() const {
    if (!LabelsOutside) return HalvedLabels() ? 1 : FMitte / QZ_PlotGridStep;
    return std::max(DivisionRoom(), 0) / DivisionSpacing();
  }
  int DivisionSpacing() const { return HalvedLabels() ? QZ_PlotGridStep / 2 : QZ_PlotGridStep; }
  // y of division f, -d <= f <= d.
  int DivisionY(int f) const { return FMitte - DivisionSpacing() * f; }
  // x of a data column, taken modulo MeasCount (negative columns too).
  int ColumnX(long long column) const;
  // The x after x: wraps from FRechts to the left edge.
  int NextX(int x) const { return x + 1 >= FRechts ? Left : x + 1; }
  // Number of time labels: i = 0, 1, ... while 100 i + 4 < FRechtsGrid.
  int TimeLabelCount() const;
};

// FUnten = height - 30, FMitte = round(FUnten / 2); FRechts = FRechtsGrid =
// width - 4, and with adjustWidth the data width is made a multiple of 20
// (the frame moves in by 4 when more than 4 pixels are cut).
TPlotGeometry PlotGeometry(int clientWidth, int clientHeight, bool adjustWidth);
// The outside layout: the frame starts at `left` and `top` and ends `right`
// pixels before the right edge; the centre lies midway between the frame lines.
TPlotGeometry PlotGeometryOutside(int clientWidth, int clientHeight, bool adjustWidth, int left, int top, int right);

// ---------------------------------------------------------------------------
// Labels.

// Seconds at time label i: intervalMs x 100 x i / 1000.
double TimeLabelSeconds(int intervalMs, int i);
// "0,1s" with the separator below 10 ms per column, whole seconds ("10s") above.
std::string TimeLabelText(int intervalMs, int i, const TFormatSettings& fs);
// A span drawn oldest-left counts back from its right end: the last data
// column (lastColumn) lies endSeconds before the newest value. Seconds back at
// time label i (column 100 i, taken no further right than lastColumn).
double TimeLabelAge(int intervalMs, int i, int lastColumn, double endSeconds);
// "-12s", "-0,5s", "0s" at the newest value: the age of label i as a time
// before now, with the number rules of TimeLabelText.
std::string TimeLabelTextBack(int intervalMs, int i, int lastColumn, double endSeconds, const TFormatSettings& fs);

// Value at division f: f x UnitsPerDiv (halved for 50-pixel divisions), plus
// AvgValue in absolute notation.
double YLabelValue(const TYInfo& info, int f, bool halved);
// Label text of division f ("0" on the centre line in relative notation).
std::string YLabelText(const TYInfo& info, int f, bool halved, const TFormatSettings& fs);
// "#.#E+00": one optional decimal, signed exponent of two digits or more; "0" for 0.
std::string ENotationText(double value, char decimalSeparator);
// Labels of the outside layout, in the unit of the unit box: relative values
// in the prefixed unit with the decimals the step needs (no switch to E
// notation for small steps, so "0,2" stands beside "ps" and not "2E-13"),
// E notation of the prefixed value only past 1E9; E notation and absolute
// notation as YLabelText.
std::string YLabelTextScaled(const TYInfo& info, int f, bool halved, const TFormatSettings& fs);
// Every how many divisions a Y label is shown, so that labels `spacing`
// pixels apart keep at least one text height between them.
int YLabelStep(int spacing, int textHeight);
// The unit label: UnitText in absolute notation, otherwise UnitSize + UnitText.
std::string UnitLabelText(const TYInfo& info);

// Unit prefix and the factor from value to prefixed unit for a scale.
struct TUnitPrefix {
  const char* UnitSize;
  double UnitsFactor;
};
TUnitPrefix UnitPrefixFor(double unitsPerDiv);
// Decimals of absolute labels: those of the scale below 1, else those of avgValue.
int DigitsFor(double unitsPerDiv, double avgValue);
// Decimals of a number's shortest text (15 significant digits), exponent resolved.
int DecimalsOfValue(double value);
// A new scale: UnitsPerDiv, prefix (" " with ENotation), factor and Digits.
void ApplyUnitsPerDiv(TYInfo& info, double unitsPerDiv);

// ---------------------------------------------------------------------------
// Traces.

// y of a trace point v pixels above the centre. Points beyond the frame are
// kept inside, each channel on a row of its own so clipped traces stay apart:
// y <= 8 -> kanal + 8, y > unten -> unten - kanal.
// `top` is the top frame line.
int TraceY(int mitte, double v, int kanal, int unten, int top = QZ_PlotTop);

// ---------------------------------------------------------------------------
// Dotted grid: 3 pixels on, 3 off, counted from `origin` (x = 4 for
// horizontal lines, y = 8 for vertical ones).
inline bool DottedOn(int pos, int origin) {
  int h = (pos - origin) % 6;
  if (h < 0) h += 6;
  return h < 3;
}

// Dashed traces (the second session of a graph): a step into column x is
// drawn when x lies in the first 5 of every 10 columns from the left frame;
// with the column it starts from, a dash is 6 pixels and a gap 4. Counted
// from the frame, the dashes keep their places however the segments are cut.
inline bool TraceDashOn(int x, int left = QZ_PlotLeft) {
  int h = (x - left) % 10;
  if (h < 0) h += 10;
  return h < 5;
}

// A partial redraw of a horizontal grid line from x over len pixels, pieced
// so that it continues the pattern of the line around it: the rest of the
// current period's "on" pixels one by one, then a dotted line from the next
// period start.
struct TDottedPlan {
  int SingleFrom = 0;   // first single pixel
  int SingleCount = 0;  // single "on" pixels from SingleFrom
  int DottedFrom = 0;   // dotted line [DottedFrom, DottedTo), starting "on"
  int DottedTo = 0;
};
// `origin` is the left frame line.
TDottedPlan DottedSegmentPlan(int x, int len, int origin = QZ_PlotLeft);

// A horizontal grid segment after the wrap: at most two pieces.
struct TGridSegment {
  int X = 0;
  int Len = 0;
};
// Pieces of a grid segment over len columns from pixel x (a data column): a
// segment running past the last column goes on from x = 4, as the columns do,
// and the piece that reaches the last column is taken to the right frame line.
// Answers the number of pieces (0..2).
int GridSegments(const TPlotGeometry& g, int x, int len, std::array<TGridSegment, 2>& out);

// ---------------------------------------------------------------------------
// Persist columns: bit b of word w is row 32 w + b, drawn at y = top + row.
// Words wholly above y = 0 are skipped, one starting above 0 is set pixel by
// pixel; full words gather into one vertical run (clipped to unten - 1), any
// other word first ends the run and then sets its bits singly below unten.
// Stops at the first word starting at or below unten.
// run(y0, y1) gets inclusive rows; pixel(y) one row.
template <class Run, class Pixel>
void ForEachPersistRun(std::span<const uint32_t> words, int top, int unten, Run&& run, Pixel&& pixel) {
  int runFrom = -1;
  int runTo = -1;
  auto flush = [&] {
    if (runFrom < 0) return;
    const int to = runTo < unten - 1 ? runTo : unten - 1;
    if (to >= runFrom) run(runFrom, to);
    runFrom = -1;
  };
  for (size_t w = 0; w < words.size(); ++w) {
    const long long start = static_cast<long long>(top) + 32LL * static_cast<long long>(w);
    if (start >= unten) break;
    if (start + 31 < 0) continue;
    const uint32_t word = words[w];
    const int y0 = static_cast<int>(start);
    if (y0 < 0) {
      for (uint32_t bits = word; bits != 0; bits &= bits - 1) {
        const int y = y0 + std::countr_zero(bits);
        if (y >= 0 && y < unten) pixel(y);
      }
      continue;
    }
    if (word == 0xFFFFFFFFu) {
      if (runFrom < 0) runFrom = y0;
      runTo = y0 + 31;
      continue;
    }
    flush();
    for (uint32_t bits = word; bits != 0; bits &= bits - 1) {
      const int y = y0 + std::countr_zero(bits);
      if (y < unten) pixel(y);
    }
  }
  flush();
}
