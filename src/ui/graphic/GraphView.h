#pragma once
// What the graph window needs for looking at its traces rather than drawing
// them: statistics of the visible values, a scale and centres that fit them,
// min/max bands when many samples share one pixel column, which sample a
// column (and so the mouse) shows, the scale text per axis, labels that do
// not overlap, the visible span as CSV and panning by dragging.
//
// Pure logic, no widgets. UI thread only.

#include <span>
#include <string>
#include <vector>

#include "ui/graphic/GraphicLogic.h"

// Statistics of the visible values of one channel. NaN (and infinite)
// entries are gaps and are skipped. StdDev is the sample standard deviation
// (n - 1), 0 for a single value; Last is the last value that is not a gap.
// Count 0: every other field is 0.
struct TSpanStats {
  int Count = 0;
  double Mean = 0, StdDev = 0, Min = 0, Max = 0, Last = 0;
};
TSpanStats SpanStats(std::span<const double> values);

// The smallest 1-2-5 step within [minFaktor, maxFaktor] whose value is >=
// unitsPerDiv (a value a few ulps above a step still takes that step).
// Beyond the largest step: 5 × 10^maxFaktor; at or below the smallest, and
// for zero, negative or NaN: 1 × 10^minFaktor.
TRangeStep StepAtLeast(double unitsPerDiv, int minFaktor, int maxFaktor);

// Share of the half height the fitted traces may use.
inline constexpr double kFitMargin = 0.8;

// A scale and centres for the visible values of the shown channels. Each
// channel is centred on its own mean; the common step is the smallest 1-2-5
// step at which every channel's values stay within kFitMargin × halfDivisions
// divisions of its centre (halfDivisions below 1 counts as 1).
//   Valid: the step was fitted. False when no channel has a value or no
//     channel has any spread (all values equal): Step is then `current`,
//     the centres are still given.
//   Clamped: even the largest step (5 × 10^maxFaktor) leaves the traces
//     beyond the margin; Step is that step. (A spread below the smallest
//     step simply takes 1 × 10^minFaktor and fits.)
//   Centres: per channel given, its mean; NaN when it had no values.
struct TFitResult {
  bool Valid = false;
  bool Clamped = false;
  TRangeStep Step;
  std::vector<double> Centres;
};
TFitResult FitScale(const std::vector<std::span<const double>>& channels, int halfDivisions,
                    int minFaktor, int maxFaktor, TRangeStep current);

// One pixel column of many samples: their min, max and mean over the values
// that are not gaps. A column of gaps only has Count 0 and NaN elsewhere.
struct TColumnBand {
  double Min = 0, Max = 0, Mean = 0;
  int Count = 0;
};
// Consecutive groups of samplesPerColumn values (below 1 counts as 1) become
// one band each; the last group may be partial. `out` is resized to the
// number of groups and does not allocate when its capacity suffices.
void ColumnBands(std::span<const double> values, int samplesPerColumn,
                 std::vector<TColumnBand>& out);

// The age in columns of sweep column c (0..anzX-1, next one to write plotX):
// 0 = the newest (plotX - 1), 1 the one before, ... wrapping around. While
// `cleared` (no wrap since the sweep was cleared) columns >= plotX are empty
// and plotX may equal anzX (every column written once). -1 for an empty
// column, a column outside 0..anzX-1 or anzX < 1.
int ColumnAge(int column, int plotX, int anzX, bool cleared);

// Data column under plot x, the columns starting at dataLeft; -1 outside.
int ColumnAtX(int x, int dataLeft, int columns);

// The scale of an axis as "200 µHz/div", "2 ps/div", "20 m°C/div": the
// number with the plot's unit prefix and no trailing zeros. An empty unit
// (a dimensionless value) takes no prefix: "0.02/div". eNotation: the
// plot's E notation (ENotationText), "1E-12/div", "1E-03 %/div". A scale
// that is not > 0 is written as it is.
std::string PerDivText(double unitsPerDiv, const std::string& unit, bool eNotation,
                       char decimalSeparator);

// Indices of the labels to draw (ascending) given their centres (pixels,
// ascending) and a label height: no two drawn labels are closer than
// `height`. The labels are thinned evenly (every second, third, ...) around
// the one nearest to `keep`, which is always drawn; the first label is
// drawn as well unless it collides with that one.
std::vector<int> LabelsThatFit(std::span<const int> centres, int height, int keep);

// One line of the CSV export: the time text and one value per channel.
struct TCsvRow {
  std::string Time;
  std::vector<double> Values;
};
// The visible span as CSV: a header "time" + the channel names, then one line
// per row ("\n" line ends). Fields are separated by ',' or, when the decimal
// separator is ',', by ';'. Values are written shortest round-trip with the
// decimal separator; a gap (NaN) is an empty field. Every line has one field
// per name: missing values are empty, extra ones left out. Texts containing
// the separator, a quote or a line break are quoted.
std::string SpanCsv(std::span<const std::string> names, std::span<const TCsvRow> rows,
                    char decimalSeparator);

// Time of the sample `age` samples before the newest (seconds since the
// epoch, UTC) as "YYYY-MM-DD HH:MM:SS.mmm" UTC, to the nearest millisecond.
// Empty for a time that is not finite.
std::string SampleTimeText(double newestEpochSeconds, int age, int intervalMs);

// The centre after dragging the traces by dyPixels (positive = up) at
// unitsPerDiv per 100 pixels: the traces follow the mouse.
double PannedCentre(double centre, int dyPixels, double unitsPerDiv);
