#pragma once
// The sweep chart of the graphic window: a frame with one or two Y axes around
// a horizontal centre line, a time axis below, dotted grid lines every 100
// pixels, and traces written column by column from left to right that wrap
// to the left edge, with a purple cursor at the write position. Persist
// columns (one bit per row) are drawn the same way.
//
// The chart owns no data: the graphic window decides what goes where and
// calls the drawing operations; the chart maps columns and offsets to pixels
// and draws. Everything goes to an off-screen image of the client size
// (antialiasing off), which DrawBitmap copies to the screen once per tick:
// only the pixel columns drawn into since the last copy, unless something
// else (labels, a full redraw) changed. A resize discards the image; the next
// paint draws the axes and asks the owner through OnDrawMeasurement to draw
// its traces again.
//
// A partial redraw of the axes (AxesRange) restores the vertical grid, the
// frame and the labels inside the frame only where something was drawn since
// the last redraw of the axes: elsewhere they are still as that left them.
//
// Geometry, label texts, prefixes and the pixel rules live in ui/PlotLayout.
// Axis indices are 1 (left) and 2 (right); others are ignored. Every drawing
// operation does nothing until the image exists (the first resize or paint).
//
// Threads: UI thread only.

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>
#include <Qt>

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/QZ_CommonTypes.h"
#include "foundation/QZ_Utils.h"
#include "ui/graphic/PlotLayout.h"

class QPaintDevice;

// One line of the read-out box beside the mouse line (the first: the time).
struct TReadOutLine {
  std::string Text;
  TColor Color = 0;
};

// One row of the legend box: a trace's name and its figures as texts.
struct TLegendRow {
  std::string Name;
  std::string Last;
  std::string Mean;
  std::string StdDev;
  TColor Color = 0;
};

// What the mouse did over the chart. X, Y are widget pixels; Column is the
// data column under the mouse (x - DataLeft()) inside the data area, else -1.
// DX, DY: distance from where the drag started (left button).
struct TPlotMouse {
  enum Kind { Move, Leave, Wheel, DragStart, Drag, DragEnd } What = Move;
  int X = 0, Y = 0;
  int Column = -1;
  int WheelSteps = 0;  // notches, positive upwards
  int DX = 0, DY = 0;
  Qt::KeyboardModifiers Modifiers;
};

// One persist column: bit b of word w stands for row 32 w + b.
using TPersistColumn = std::vector<uint32_t>;

// A persist image that answers the words of its column c (empty outside).
template <class T>
concept CPersistColumns = requires(const T& t, int c) {
  { t.Column(c) } -> std::convertible_to<std::span<const uint32_t>>;
};

class TQZ_Plot : public QWidget {
  Q_OBJECT

 public:
  explicit TQZ_Plot(QWidget* parent = nullptr);
  ~TQZ_Plot() override;

  // Full redraw of frame, grid and labels.
  void Axes();
  // The same, with the horizontal grid only over len columns from column x.
  void AxesRange(int x, int len);
  // Whole image white, label widths forgotten, Axes, OnDrawMeasurement, DrawBitmap.
  void ClearBitmap();
  // Shows the image (the widget repaints from it).
  void DrawBitmap();
  // Clears len columns from column startX (wrapping); the owner redraws the
  // horizontal grid there with AxesRange.
  void ClearRange(int startX, int len);
  // Purple line at column startX from the top frame to just above the bottom.
  void DrawCursor(int startX);
  // One segment of trace kanal (1..26) on axis index: values are pixel offsets
  // above the centre line for consecutive columns from startX.
  void DrawMeasurement(int index, std::span<const double> values, int startX, int kanal, TColor aColor);
  // anz persist columns from column startX on. The image is indexed by plot
  // column like the bitmap: past the right end both go on from column 0.
  void DrawPersist(int index, std::span<const TPersistColumn> aPersist, int startX, int anz, TColor aColor);
  template <CPersistColumns T>
  void DrawPersist(int index, const T& aPersist, int startX, int anz, TColor aColor) {
    DrawPersistColumns(index, [&aPersist](int c) { return std::span<const uint32_t>(aPersist.Column(c)); }, startX,
                       anz, aColor);
  }
  // A band per column from startX (wrapping): a vertical line from lows[i] to
  // highs[i] (pixel offsets above the centre, clipped as traces are) in a
  // lighter tint of aColor. The owner draws the mean line over it.
  void DrawBand(int index, std::span<const double> lows, std::span<const double> highs, int startX, int kanal,
                TColor aColor);
  // Every trace of both axes starts a new line with its next point.
  void ResetYOld();
  // The traces of an axis drawn dashed, so a second session's channels are
  // told from the first's of the same colour.
  void SetDashedTraces(int index, bool value);
  bool DashedTraces(int index) const;
  // Creates the image if missing, Axes, OnDrawMeasurement, DrawBitmap.
  void Paint();

  bool GetAbsNotation(int index) const;
  bool GetENotation(int index) const;
  double GetUnitsPerDiv(int index) const;
  TColor GetUnitColor(int index) const;
  std::string GetUnitText(int index) const;
  // absValue is the centre line's value while enabled.
  void SetAbsNotation(int index, bool enable, double absValue);
  void SetENotation(int index, bool value);
  void SetUnitColor(int index, TColor value);
  void SetUnitText(int index, const std::string& value);
  // New scale: prefix, factor and decimals follow.
  void SetUnitsPerDiv(int index, double value);

  int IntervalMs() const { return FIntervalMs; }
  // Values <= 0 become 1.
  void SetIntervalMs(int value);
  // A time axis counting back to the right end of the data area: the last
  // column lies secondsAtRightEdge before the newest value and the labels
  // read "-12s", "-11s", ... there. nullopt: the sweep labels from 0 s at the left.
  void SetTimeAxisEnd(std::optional<double> secondsAtRightEdge);
  std::optional<double> TimeAxisEnd() const { return FTimeAxisEnd; }
  // The time label texts as drawn, left to right.
  const std::vector<QString>& TimeTexts() const { return FTimeTexts; }
  bool UseY2() const { return FUseY2; }
  void SetUseY2(bool value);
  bool AdjustWidth() const { return FAdjustWidth; }
  void SetAdjustWidth(bool value);
  const TFormatSettings& FormatSettings() const { return FFS; }
  void SetFormatSettings(const TFormatSettings& value);
  // Called after every full redraw of the axes: the owner redraws its traces.
  void SetOnDrawMeasurement(std::function<void()> h) { FOnDrawMeasurement = std::move(h); }

  // Labels beside the frame instead of inside it: the frame moves in by the
  // room the Y labels need, the unit boxes go to a strip above it (once per
  // axis, with the per-division text). Off: the classic layout.
  void SetLabelsOutside(bool value);
  bool LabelsOutside() const { return FLabelsOutside; }
  // Text beside the unit box of an axis in the outside layout, e.g. "200 µHz/div".
  void SetPerDivText(int index, const std::string& text);
  // x of data column 0 and y of the top frame line.
  int DataLeft() const { return FGeometry.Left; }
  int DataTop() const { return FGeometry.Top; }

  // Overlays painted over the image (never into it): a vertical line at data
  // column `column` with a box of coloured lines beside it.
  void SetReadOut(int column, std::vector<TReadOutLine> lines);
  void ClearReadOut();
  // A legend box in the top left corner of the data area; empty hides it.
  void SetLegend(std::vector<TLegendRow> rows);
  // Mouse moves, leaving, wheel notches and left-button drags.
  void SetOnMouse(std::function<void(TPlotMouse)> h) { FOnMouse = std::move(h); }

  // The image with the overlays as shown.
  QImage Snapshot() const;
  // The chart as vector graphics: axes, the owner's traces (redrawn through
  // OnDrawMeasurement) and the overlays. False with a message on failure.
  bool SaveSvg(const QString& file, QString* error);

  int MeasCount() const { return FGeometry.MeasCount(); }
  const TPlotGeometry& Geometry() const { return FGeometry; }
  // Row of a persist column's centre: half the screen height.
  int MittePersist() const { return FMittePersist; }
  // Axis 1 or 2 (axis 1 for other indices).
  const TYInfo& YInfo(int index) const;
  // The off-screen image; null until the first resize or paint.
  const QImage& Image() const {
    EndBatch();
    return FBitmap;
  }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  static bool ValidIndex(int index) { return index == 1 || index == 2; }
  TYInfo& Info(int index) { return FY_Info[static_cast<size_t>(index - 1)]; }
  bool AxisShown(int index) const { return index == 1 || (index == 2 && FUseY2); }

  // Pixel columns [X0, X1] of the image.
  struct TSpan {
    int X0, X1;
  };
  // Columns x0..x1 were drawn into: shown by the next DrawBitmap, and their
  // grid, frame and labels restored by the next axes redraw.
  void Touch(int x0, int x1);
  static void AddSpan(std::vector<TSpan>& spans, int x0, int x1);
  bool AxesDirty(int x0, int x1) const;
  // The whole image goes to the screen with the next DrawBitmap.
  void TouchAll() { FScreenAll = true; }
  // The painter the traces share between other drawing; ended before
  // anything else draws into, copies or replaces the image.
  QPainter& BatchPainter();
  void EndBatch() const;
  // Labels inside the frame overlap columns x0..x1 (with a margin for the glyphs).
  bool InsideLabelsAt(int x0, int x1) const;
  void DrawPersistColumns(int index, const std::function<std::span<const uint32_t>(int column)>& column, int startX,
                          int anz, TColor aColor);
  void CreateBitmap();
  void Recalc();
  // The geometry for the image size and the layout; outside, it follows the label widths.
  TPlotGeometry ComputeGeometry() const;
  // Widest Y label of an axis in the outside layout.
  int LabelColumnWidth(int index, const TPlotGeometry& g) const;
  // Outside layout after a label change: all anew when the frame moves, else the labels.
  void Relayout();
  // Y labels, unit strip and time labels of the outside layout.
  void DrawOutsideLabels();
  void DrawOverlays(QPainter& p) const;
  QRect LegendRect() const;
  std::array<int, 5> LegendColumns() const;
  int ColumnAt(QPoint pos) const;
  void Report(TPlotMouse::Kind what, QPoint pos, Qt::KeyboardModifiers modifiers, int wheelSteps);
  // Frame, grid and labels; the horizontal grid over len columns from column x, or whole when len < 0.
  void DrawAxes(int x, int len);
  // full: all of it; else only where something was drawn since the last axes redraw.
  void DrawFrame(bool full);
  void DrawHorizontalGrid(int column, int len, bool full);
  // Pixels [x, x + len) of every division line.
  void DrawHorizontalGridPiece(int x, int len, bool full);
  void DrawVerticalGrid(bool full);
  void BeginLabels(QPainter& p);
  // The entry points' common part: the labels outside the data are redrawn
  // whole; inside, `draw` paints on the image.
  void PaintLabels(const std::function<void(QPainter&)>& draw);
  void DrawTimeLabels();
  void DrawTimeLabels(QPainter& p);
  // Y labels of a shown axis with its unit labels.
  void DrawYLabels(int index);
  void DrawYLabels(QPainter& p, int index, bool withUnit);
  void DrawShownYLabels();
  // Unit label of an axis, centred on row centreY (top or bottom frame line).
  void DrawUnitLabel(QPainter& p, int index, int centreY);
  void YLabelsChanged(int index);
  // Columns [x0, x1] reach into the left label column.
  bool TouchesLabels(int x0, int x1) const;
  void RebuildTimeTexts();

  TFormatSettings FFS;
  int FIntervalMs = 1;
  std::optional<double> FTimeAxisEnd;
  std::array<TYInfo, 2> FY_Info;
  bool FUseY2 = false;
  std::array<bool, 2> FDashed{};
  std::function<void()> FOnDrawMeasurement;
  QImage FBitmap;
  TPlotGeometry FGeometry;
  int FMittePersist = 540;
  bool FAdjustWidth = false;
  bool FFirstGrid = true;
  // The image was made anew and waits for its first full drawing.
  bool FFresh = false;

  QFont FFont;
  int FTextHeight = 0;
  int FTextAscent = 0;
  // Time label texts, made when interval, separator or width change.
  std::vector<QString> FTimeTexts;
  std::vector<int> FTimeWidths;
  // Points of a trace segment, kept so drawing does not allocate.
  std::vector<QPoint> FPoints;
  // Width of each unit label box as last drawn, [axis][top, bottom].
  std::array<std::array<int, 2>, 2> FUnitBoxWidth{};

  bool FLabelsOutside = false;
  std::array<std::string, 2> FPerDivText;
  int FReadOutColumn = -1;
  std::vector<TReadOutLine> FReadOut;
  std::vector<TLegendRow> FLegend;
  std::function<void(TPlotMouse)> FOnMouse;
  bool FPressed = false;
  bool FDragging = false;
  int FWheelRest = 0;
  QPoint FDragFrom;
  // While SaveSvg runs: every drawing goes through this painter instead of the image.
  QPainter* FVector = nullptr;
  // Columns drawn into since the last DrawBitmap, and since the last axes redraw.
  std::vector<TSpan> FScreenDirty;
  std::vector<TSpan> FAxesDirty;
  bool FScreenAll = true;
  // Open between consecutive traces of a tick (declared after the image: ends first).
  mutable std::optional<QPainter> FBatch;
};
