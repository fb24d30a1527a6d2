#pragma once
// What the graphic window computes before it paints: the scales of its one or
// two bases (1 = first session, 2 = second session), values turned into pixel
// offsets, range steps, captions, the common start of two sessions, the
// resampling of the second session onto the first session's columns, and the
// persist images. The widget (ui/GraphicWin) reads the sessions, calls these
// once per display tick and paints what comes out.
//
// Pure logic, no widgets. UI thread only.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/graphic/CircularIntegerBuffer.h"

enum TGraphicMode { gmPhase, gmFreqAbs, gmFreqRel, gmSensor };

// Scales per base: channels 1..24, then the linear combinations as 25 and 26.
inline constexpr int kGraphicScaleCount = 26;
inline constexpr int kGraphicChannelCount = 24;
// One division of the plot.
inline constexpr int kGraphicPixelsPerDiv = 100;
// Pixel offsets never go beyond this: far off any screen, yet any row or
// column computed from it still fits an int.
inline constexpr double kGraphicMaxPixelOffset = 1e6;
// Second-session positions kept for the first session's columns.
inline constexpr int kZoomBufferSize = 2048;

// rangeDiff × 10^rangeFaktor, as exact as a double gets it (2e-15, not 2.0000000000000002e-15).
double RangeUnitsPerDiv(int rangeDiff, int rangeFaktor);

struct TScaleInfo {
  double AvgDisplay = 0;   // centre value as the user entered it
  int OffsetDiv = 0;       // centre shift in divisions, -4..4
  double AvgValue = 0;     // value at the centre line
  double CenterVal = 0;    // subtracted from counter traces
  // A scale nobody has set yet is the counter default, 200 per division.
  int RangeDiff = 2;       // 1, 2 or 5
  int RangeFaktor = 2;     // decimal exponent
  double UnitsPerDiv = 200;
  std::string UnitName;

  // Range and the units per division that follow from it.
  void SetRange(int rangeDiff, int rangeFaktor);
  // AvgValue := avgDisplay - offsetDiv × the base's units per division.
  void SetCentre(double avgDisplay, int offsetDiv, double baseUnitsPerDiv);
};

struct TGraphInfo {
  TGraphicMode GraphicMode = gmPhase;
  std::string SignalName;
  int SignalIndex = 0;
  bool RepeatSignalIndex = false;  // the sensor signal selection must be applied again
  int ScaleFrom = 0;               // 0 defaults, 1 from the sensor device, 2 from the settings
  double UnitsPerDiv = 0;          // the base's current value per division
  int ScaleChannelCount = 0;
  bool SetCenterValue = false;     // the next drawn values become the centre
  std::array<TScaleInfo, kGraphicScaleCount> Scale{};
  int SelectedChannel = 1;
  int LastTimeStamp = -1;

  // By channel number 1..26; std::out_of_range outside.
  TScaleInfo& ScaleOf(int channel);
  const TScaleInfo& ScaleOf(int channel) const;
  // The selected channel's scale (the one the axis shows).
  TScaleInfo& SelectedScale() { return ScaleOf(SelectedChannel); }
  const TScaleInfo& SelectedScale() const { return ScaleOf(SelectedChannel); }

  // Unit names of channels 1..24 for the mode.
  void SetUnitNames(TGraphicMode mode);
  // Creation scales of channels 1..24: centre 0, no offset, 200 per division,
  // or 0.02 for a sensor session without device. The caller then applies the
  // selected channel's units per division to the base.
  void SetDefaultScales(bool sensorWithoutDevice);
};

// --- values, units and texts ---------------------------------------------------------

// Any offset, infinity and NaN included, limited to ±kGraphicMaxPixelOffset.
// NaN goes to the top limit: a broken value shows as an outlier at the edge
// rather than as a believable value on the centre line.
double LimitPixelOffset(double pixel);
// Offset of a trace value above the centre line, in pixels (100 per division);
// channels 25 and 26 are linear combinations.
double TracePixel(TGraphicMode mode, int channel, const TScaleInfo& s, double v);
// The same for a persist image: the frequency modes leave the centre out, so
// that "Center" moves the traces but not what has been collected.
double PersistPixel(TGraphicMode mode, const TScaleInfo& s, double v);
// Whole arrays; `out` (at least as long as `values`) may be `values` itself.
void TracePixels(TGraphicMode mode, int channel, const TScaleInfo& s,
                 std::span<const double> values, std::span<double> out);
void PersistPixels(TGraphicMode mode, const TScaleInfo& s, std::span<const double> values,
                   std::span<double> out);

// What the plot gets as units per division: its phase axis shows seconds.
double PlotUnitsPerDiv(TGraphicMode mode, double unitsPerDiv);
// "s", "Hz", "%", or empty for a sensor.
std::string_view GraphicUnitName(TGraphicMode mode);
// The view text of a base in the caption.
std::string_view GraphicViewText(TGraphicMode mode, bool averaging);

// --- range steps -------------------------------------------------------------------------

int RangeFaktorMax(TGraphicMode mode);  // -1 for relative frequency, else 8
int RangeFaktorMin(TGraphicMode mode);  // -3 for a sensor, else -15

struct TRangeStep {
  int RangeDiff = 2;
  int RangeFaktor = 2;
  double UnitsPerDiv() const { return RangeUnitsPerDiv(RangeDiff, RangeFaktor); }
  bool operator==(const TRangeStep&) const = default;
};

// One press of "Range +" (diff > 0), "Range -" (diff < 0), "Range ++"
// (faktor > 0) or "Range - -" (faktor < 0) from mantissa r and exponent e.
TRangeStep DoRangeStep(TGraphicMode mode, int r, int e, int diff, int faktor);

// --- common start of two sessions ---------------------------------------------------

// What one base's data management reports when a common start is tried.
struct TStartBase {
  bool IsCounter = true;
  int LastTimeStamp = -1;   // counter: its current time stamp
  int TimeStampCount = 0;   // counter: how many time stamps it has seen
  // Counter: values since the last time stamp; sensor: values in all.
  int AnzData = 0;
  int IntervalMs = 0;
  // Counter: the ring position of the last time stamp; sensor: the position
  // after the newest value (the start is then that many values back).
  int StartX = -1;
};

// Known only for two counter sessions; they do not apply otherwise.
struct TStartChecks {
  bool SerialNumbersKnown = false;
  bool SameTimestampsNeeded = false;
  bool SameTimeCountNeeded = false;
};

struct TCommonStart {
  bool Started = false;
  // Why not, as logged after "SetCommonStartPosition ": "Abbruch ...".
  std::string Refusal;
  std::array<int, 2> AnzData{0, 0};      // as reported
  std::array<int64_t, 2> Ms{0, 0};       // AnzData × interval
  std::array<int, 2> DataX{-1, -1};      // start positions; -1/-1 when refused
  std::array<int, 2> Count{0, 0};        // values from DataX on, after shortening
  // "anzData=<a1>/<a2>, ms=<m1>/<m2>"
  std::string StartText() const;
};

TCommonStart DecideCommonStart(const TStartBase& base1, const TStartBase& base2,
                               const TStartChecks& checks);

// --- resampling of the second session ------------------------------------------------

struct TResampleResult {
  int D = 0;  // columns base 2 draws: FPlotX[2] advances by it
  int C = 0;  // second-session values consumed: FDataX[2] advances by it
  // The intervals differ: the values read for base 2 go through MapValues.
  bool Mapped = false;
  // Second-session positions of the D columns, oldest first (empty unless Mapped).
  std::span<const int> Zoom;
};

// Lays the second session's samples onto the first session's columns, keeping
// a time account across ticks so that neither session runs ahead of the other.
class TResampler {
 public:
  explicit TResampler(int logId = -1);

  // Once per tick with two sessions, before any value is read. I1, I2: the
  // sessions' intervals in ms; new1, new2: their new counts; S: FDataX[2].
  // Zoom stays valid until the next call.
  TResampleResult Resample(int I1, int I2, int new1, int new2, int S);
  // The values read for base 2 (new2 of them from S) become the D values of
  // the last Resample; see MapZoomValues.
  void MapValues(std::span<const double> read, std::vector<double>& out) const;

  // Start again: account and stored positions.
  void Reset();
  // Only the account (a new common start keeps the stored positions).
  void ResetAccount();

  int MissingAnz() const { return FMissingAnz; }
  int MissingMs() const { return FMissingMs; }
  // Every position chosen so far, for a full redraw.
  const TCircularIntegerBuffer& ZoomInfos() const { return FZoomInfos; }

 private:
  void WritePosition(int s, int i);
  void TakeZoomValues(int d);

  int FMissingAnz = 0;  // first-session columns base 2 still owes
  int FMissingMs = 0;   // time remainder of the account
  TCircularIntegerBuffer FZoomInfos;
  std::vector<int> FZoomValues;
  int FZoomS = 0;
};

// out[k] := read[(zoom[k] - s) mod 2048] for every k. A position outside the
// read values (a bookkeeping slip, never expected) takes the nearest read
// value instead, so the trace stays where it was; with nothing read at all
// `out` is empty and nothing is drawn.
void MapZoomValues(std::span<const double> read, int s, std::span<const int> zoom,
                   std::vector<double>& out);

// --- persist images -------------------------------------------------------------------

// One bit per screen row and column: bit b of word w of a column is row 32·w + b.
class TPersistImage {
 public:
  TPersistImage(int columns, int rows);

  int Columns() const { return FColumns; }
  int Rows() const { return FRows; }
  int WordsPerColumn() const { return FWords; }

  void Clear();
  // Rows and columns outside the image are left alone.
  void SetRow(int col, int row);
  // Every row from fromRow to toRow (either order): the vertical line between
  // the previous and the current value.
  void SetColumnRun(int col, int fromRow, int toRow);
  bool Row(int col, int row) const;
  // The words of one column, for painting; empty outside.
  std::span<const uint32_t> Column(int col) const;

 private:
  int FColumns;
  int FRows;
  int FWords;
  std::vector<uint32_t> FBits;
};

// Puts channel `channel`'s new values (already in pixels) into its image:
// value i lands in column (plotX + i) mod anzX at row round(mitte - pixel),
// the pixel held within ±(mitte - channel) so that stacked channels stay
// apart at the edges, joined to the previous row when oldY >= 0. Returns the
// new previous row (PersistOldY).
int WritePersistValues(TPersistImage& image, std::span<const double> pixels, int channel, int mitte,
                       int plotX, int anzX, int oldY);

// --- window size -------------------------------------------------------------------------

// A write position at or beyond the new width moves both to round(0.8 × anzX).
// True when they moved.
bool NarrowPlotPositions(int& plotX1, int& plotX2, int anzX);
