/*
 * Draws a scrolling chart widget into an off-screen RGB32 image and shows it by copying only the
 * changed parts to the screen. Drawing calls (traces, bands, persistence columns, the cursor,
 * cleared ranges) write into the image and record the x columns they touched in two span lists:
 * FScreenDirty tells DrawBitmap which strips to repaint, and FAxesDirty tells the next axes pass
 * where frame, grid and inside labels must be restored. Y labels sit either inside the frame,
 * redrawn wherever data crossed them, or outside it, where DrawOutsideLabels lays them out all
 * together in the margins. Setting FVector sends the same drawing code to an SVG painter through
 * TPixels and TTargetPainter, and SaveSvg restores the image's drawing state afterwards. The
 * legend and read-out overlays are painted on top at paint time and are not kept in the image,
 * while mouse events become TPlotMouse reports to FOnMouse.
 */
#include "ui/graphic/QZ_Plot.h"

#include <functional>
#include "ui/child/QtColors.h"
#include "ui/graphic/GraphView.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QRegion>
#include <QPainter>
#include <QPen>
#include <QResizeEvent>
#include <QScreen>
#include <QSvgGenerator>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// Text in a channel's colour on the white boxes: the light colours (yellow,
// light cyan, pale pink) are darkened until they read, keeping their hue.
QColor ReadableOnWhite(TColor c) {
  // Brightness uses the Rec. 601 luma weights, and each pass divides the HSV value by 1.4, at most
  // four times. Example: yellow (255,255,0) has luma 226, one pass gives about (182,182,0) with
  // luma 161, and a second gives (130,130,0) with luma 115, where the loop stops.
  QColor q = ToQColor(c);
  const auto luma = [](const QColor& x) { return 0.299 * x.red() + 0.587 * x.green() + 0.114 * x.blue(); };
  for (int k = 0; k < 4 && luma(q) > 150; ++k) q = q.darker(140);
  return q;
}

// Written straight into Format_RGB32 scan lines, so the alpha byte is kept at 0xFF.
constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kBlack = 0xFF000000;
constexpr QRgb kSilver = 0xFFC0C0C0;
constexpr QRgb kPurple = 0xFF800080;
// Between the outside labels and the frame line.
constexpr int kLabelGap = 6;
// Pixels the mouse moves with the left button down before a drag starts.
constexpr int kDragDistance = 3;

// Lines and pixels go straight into the scan lines: a grid or a cursor is a
// few hundred pixels, not worth a painter. Everything is clipped to the image.
// With a vector painter (an export), the same shapes go through it instead.
class TPixels {
 public:
  // In vector mode FBits is null and Row must not be used, so each drawing method checks FVec
  // first. FStride counts QRgb values, which is bytesPerLine / 4 because an RGB32 pixel takes four
  // bytes.
  explicit TPixels(QImage& img, QPainter* vector = nullptr)
      : FVec(vector), FBits(vector ? nullptr : img.bits()), FStride(img.bytesPerLine() / 4), FW(img.width()),
        FH(img.height()) {}

  // No bounds check here: callers clip x and y to the image first.
  QRgb* Row(int y) const { return reinterpret_cast<QRgb*>(FBits) + static_cast<ptrdiff_t>(y) * FStride; }
  bool Vector() const { return FVec != nullptr; }
  // Points outside the image are dropped without drawing anything.
  void Set(int x, int y, QRgb c) const {
    if (x < 0 || x >= FW || y < 0 || y >= FH) return;
    if (FVec)
      FVec->fillRect(x, y, 1, 1, QColor::fromRgb(c));
    else
      Row(y)[x] = c;
  }
  // Inclusive ends.
  void HLine(int x0, int x1, int y, QRgb c) const {
    if (y < 0 || y >= FH) return;
    // Clipping example: x0 = -5 and x1 = 10 on an image 8 wide fill columns 0 to 7, and a line
    // wholly to the left ends up with x0 > x1 and draws nothing.
    x0 = std::max(x0, 0);
    x1 = std::min(x1, FW - 1);
    if (x0 > x1) return;
    if (FVec)
      FVec->fillRect(x0, y, x1 - x0 + 1, 1, QColor::fromRgb(c));
    else
      std::fill(Row(y) + x0, Row(y) + x1 + 1, c);
  }
  void VLine(int x, int y0, int y1, QRgb c) const {
    if (x < 0 || x >= FW) return;
    y0 = std::max(y0, 0);
    y1 = std::min(y1, FH - 1);
    if (y0 > y1) return;
    if (FVec) {
      FVec->fillRect(x, y0, 1, y1 - y0 + 1, QColor::fromRgb(c));
      return;
    }
    // Walks down the column one stride per row instead of computing each row pointer anew.
    QRgb* p = Row(y0) + x;
    for (int y = y0; y <= y1; ++y, p += FStride) *p = c;
  }
  // [x0, x1) x [y0, y1)
  void Fill(int x0, int y0, int x1, int y1, QRgb c) const {
    // Half-open clip: x1 is capped at FW itself, not FW - 1, because the right edge is exclusive.
    x0 = std::max(x0, 0);
    x1 = std::min(x1, FW);
    y0 = std::max(y0, 0);
    y1 = std::min(y1, FH);
    if (x0 >= x1 || y0 >= y1) return;
    if (FVec) {
      FVec->fillRect(x0, y0, x1 - x0, y1 - y0, QColor::fromRgb(c));
      return;
    }
    for (int y = y0; y < y1; ++y) std::fill(Row(y) + x0, Row(y) + x1, c);
  }

 private:
  // Non-null selects vector mode for every call of this object.
  QPainter* FVec;
  uchar* FBits;
  ptrdiff_t FStride;
  int FW;
  int FH;
};

// A painter on the image, or the export's painter with its state kept.
class TTargetPainter {
 public:
  // With an export painter, save/restore around the caller's use keeps font, pen and hint changes
  // from leaking into later export drawing. Otherwise a painter is opened on the image and ended
  // when the optional is destroyed with this object.
  TTargetPainter(QImage& img, QPainter* vector) : FVec(vector) {
    if (FVec)
      FVec->save();
    else
      FOwn.emplace(&img);
  }
  ~TTargetPainter() {
    if (FVec) FVec->restore();
  }
  TTargetPainter(const TTargetPainter&) = delete;
  TTargetPainter& operator=(const TTargetPainter&) = delete;
  QPainter& operator*() { return FVec ? *FVec : *FOwn; }

 private:
  QPainter* FVec;
  std::optional<QPainter> FOwn;
};

// A dotted grid line as a vector: 3 on, 3 off, counted from `origin`.
void VectorDottedLine(QPainter& p, QPointF a, QPointF b, int offset) {
  QPen pen(QColor::fromRgb(kSilver));
  pen.setWidth(1);
  pen.setCapStyle(Qt::FlatCap);
  pen.setDashPattern({3.0, 3.0});
  // Taking the offset modulo 6 keeps the phase inside one 3+3 period, so the vector dashes start
  // in step with the raster dots counted from the same point.
  pen.setDashOffset(offset % 6);
  p.setPen(pen);
  p.drawLine(a, b);
}

// The band colour: the trace colour mixed with three parts of white.
QRgb BandTint(TColor c) {
  // Each channel is (v + 765) / 4. Example: red (255,0,0) becomes (255,191,191).
  const QRgb q = ToRgb(c);
  auto mix = [](int v) { return (v + 3 * 255) / 4; };
  return qRgb(mix(qRed(q)), mix(qGreen(q)), mix(qBlue(q)));
}

int ScreenMidRow() {
  // The persist image is centred on half the screen height, so the window can
  // grow to the full screen height without losing any of it.
  const QScreen* s = QGuiApplication::primaryScreen();
  // Without a primary screen the middle row falls back to 540.
  return s ? s->geometry().height() / 2 : 540;
}

}  // namespace

// The fixed-width system font is measured once; FTextHeight and FTextAscent are used for every
// label box and baseline below.
TQZ_Plot::TQZ_Plot(QWidget* parent)
    : QWidget(parent), FMittePersist(ScreenMidRow()), FFont(QFontDatabase::systemFont(QFontDatabase::FixedFont)) {
  const QFontMetrics fm(FFont);
  FTextHeight = fm.height();
  FTextAscent = fm.ascent();
  // Every pixel comes from the image: no background fill before paintEvent.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Tracking is on so moves without a button pressed reach mouseMoveEvent and produce Move
  // reports.
  setMouseTracking(true);
  // FPoints is reused by every DrawMeasurement call and cleared after each flush, so the
  // reservation holds across calls.
  FPoints.reserve(256);
}

// Ends the batch painter before the image it paints on is destroyed.
TQZ_Plot::~TQZ_Plot() { EndBatch(); }

QSize TQZ_Plot::sizeHint() const { return {600, 400}; }

// Index 2 maps to the second entry and any other value to the first; the public getters check
// ValidIndex before calling this.
const TYInfo& TQZ_Plot::YInfo(int index) const { return FY_Info[index == 2 ? 1 : 0]; }

// ---------------------------------------------------------------------------
// Image and geometry

void TQZ_Plot::CreateBitmap() {
  // A painter still open on the old image must end before the image is replaced.
  EndBatch();
  // An empty widget size gives a null image, which every drawing method checks for.
  FBitmap = QImage(size(), QImage::Format_RGB32);
  FScreenDirty.clear();
  FAxesDirty.clear();
  TouchAll();
  if (!FBitmap.isNull()) FBitmap.fill(kWhite);
  FFirstGrid = true;
  FFresh = true;
  FUnitBoxWidth = {};
  // -1 means no previous point, so the next trace starts from the centre line instead of a stale
  // row.
  for (TYInfo& info : FY_Info) info.OldY.fill(-1);
  Recalc();
}

// Uses the image's size when there is one, so the layout matches the pixels that are drawn into.
TPlotGeometry TQZ_Plot::ComputeGeometry() const {
  const QSize s = FBitmap.isNull() ? size() : FBitmap.size();
  if (!FLabelsOutside) return PlotGeometry(s.width(), s.height(), FAdjustWidth);
  // The strip above the frame holds the unit boxes.
  const int top = FTextHeight + 8;
  // First pass with bare margins: its division count is all LabelColumnWidth needs to measure the
  // widest labels, which then set the real side margins.
  const TPlotGeometry v = PlotGeometryOutside(s.width(), s.height(), FAdjustWidth, QZ_PlotLeft, top, QZ_PlotLeft);
  const int left = QZ_PlotLeft + LabelColumnWidth(1, v) + kLabelGap;
  const int right = FUseY2 ? QZ_PlotLeft + LabelColumnWidth(2, v) + kLabelGap : QZ_PlotLeft;
  return PlotGeometryOutside(s.width(), s.height(), FAdjustWidth, left, top, right);
}

// Returns the widest of the 2·Divisions()+1 scaled labels of one axis, in pixels of FFont.
int TQZ_Plot::LabelColumnWidth(int index, const TPlotGeometry& g) const {
  const QFontMetrics fm(FFont);
  const TYInfo& info = YInfo(index);
  const int d = g.Divisions();
  int w = 0;
  for (int f = -d; f <= d; ++f)
    w = std::max(w, fm.horizontalAdvance(QString::fromStdString(YLabelTextScaled(info, f, g.HalvedLabels(), FFS))));
  return w;
}

void TQZ_Plot::Recalc() {
  FGeometry = ComputeGeometry();
  RebuildTimeTexts();
}

// Builds one text per time label and caches its width, which DrawTimeLabels needs to centre it.
void TQZ_Plot::RebuildTimeTexts() {
  const QFontMetrics fm(FFont);
  const int n = FGeometry.TimeLabelCount();
  FTimeTexts.resize(static_cast<size_t>(n));
  FTimeWidths.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // With FTimeAxisEnd set, labels count back from the time at the right edge, using the last
    // column index MeasCount() - 1.
    QString t = QString::fromStdString(
        FTimeAxisEnd ? TimeLabelTextBack(FIntervalMs, i, FGeometry.MeasCount() - 1, *FTimeAxisEnd, FFS)
                     : TimeLabelText(FIntervalMs, i, FFS));
    FTimeWidths[static_cast<size_t>(i)] = fm.horizontalAdvance(t);
    FTimeTexts[static_cast<size_t>(i)] = std::move(t);
  }
}

void TQZ_Plot::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // A pending resize to the size we already have (at show time) is no resize.
  if (FBitmap.size() == e->size()) return;
  CreateBitmap();
}

void TQZ_Plot::paintEvent(QPaintEvent* e) {
  // Recreates the image if the widget size changed without a resize event reaching resizeEvent
  // first.
  if (FBitmap.size() != size()) CreateBitmap();
  if (FBitmap.isNull()) return;
  // FFresh is set by CreateBitmap: the first paint of a new image draws the axes and asks the
  // owner to redraw its data through the callback.
  if (FFresh) {
    FFresh = false;
    Axes();
    if (FOnDrawMeasurement) FOnDrawMeasurement();
  }
  // Pending batched strokes must land in the image before it is copied to the screen.
  EndBatch();
  QPainter p(this);
  // Only what Qt asks for: a tick's strip, not the whole image.
  for (const QRect& r : e->region()) p.drawImage(r.topLeft(), FBitmap, r);
  DrawOverlays(p);
  // When the exposed region covered the whole widget, every dirty strip is already on screen.
  if (QRegion(rect()).subtracted(e->region()).isEmpty()) {
    // All of the image is on the screen now: nothing waits for DrawBitmap.
    FScreenAll = false;
    FScreenDirty.clear();
  }
}

// Full redraw of axes and data, then a repaint of what changed.
void TQZ_Plot::Paint() {
  if (FBitmap.size() != size()) CreateBitmap();
  if (FBitmap.isNull()) return;
  FFresh = false;
  Axes();
  if (FOnDrawMeasurement) FOnDrawMeasurement();
  DrawBitmap();
}

// Each dirty span becomes a full-height strip of the widget. Example: span {100,104} becomes
// QRect(100, 0, 5, height).
void TQZ_Plot::DrawBitmap() {
  if (FBitmap.isNull()) return;
  EndBatch();
  if (FScreenAll) {
    update();
  } else if (!FScreenDirty.empty()) {
    QRegion region;
    for (const TSpan& s : FScreenDirty) region += QRect(s.X0, 0, s.X1 - s.X0 + 1, FBitmap.height());
    update(region);
  }
  FScreenAll = false;
  FScreenDirty.clear();
}

// Appends [x0, x1] to a span list, merging it into the last span when the two overlap or are
// adjacent. Example: last {10,20} and new {21,25} give {10,25}, while new {23,25} is appended.
void TQZ_Plot::AddSpan(std::vector<TSpan>& spans, int x0, int x1) {
  // Consecutive columns (a trace, a cleared band) grow the last span.
  if (!spans.empty()) {
    TSpan& last = spans.back();
    if (x0 <= last.X1 + 1 && x1 >= last.X0 - 1) {
      last.X0 = std::min(last.X0, x0);
      last.X1 = std::max(last.X1, x1);
      return;
    }
  }
  // Many scattered pieces become one span around them: more is redrawn, never less.
  constexpr size_t kMaxSpans = 32;
  // At 32 spans the list collapses into one span that covers all of them and the new one.
  if (spans.size() >= kMaxSpans) {
    TSpan all{x0, x1};
    for (const TSpan& s : spans) {
      all.X0 = std::min(all.X0, s.X0);
      all.X1 = std::max(all.X1, s.X1);
    }
    spans.assign(1, all);
    return;
  }
  spans.push_back({x0, x1});
}

void TQZ_Plot::Touch(int x0, int x1) {
  // During an export the image is not drawn into, so nothing is recorded as dirty.
  if (FVector) return;
  AddSpan(FScreenDirty, x0, x1);
  AddSpan(FAxesDirty, x0, x1);
}

// True when the closed range [x0, x1] overlaps any span waiting for an axes redraw.
bool TQZ_Plot::AxesDirty(int x0, int x1) const {
  for (const TSpan& s : FAxesDirty)
    if (x0 <= s.X1 && x1 >= s.X0) return true;
  return false;
}

// Opens a painter on the image on first use and keeps it across calls until EndBatch; it has to be
// ended before the image is copied, replaced or painted by another QPainter.
QPainter& TQZ_Plot::BatchPainter() {
  if (!FBatch) FBatch.emplace(&FBitmap);
  return *FBatch;
}

void TQZ_Plot::EndBatch() const { FBatch.reset(); }

// The left label zone runs from x = 0 to the wider of 8 + widest Y label and 12 + widest unit box.
// Example: TextPixel 40 and a box of 30 give left = max(48, 42) = 48, so any range starting at x ≤
// 52 hits it; the right zone is mirrored from FRechtsGrid - 8.
bool TQZ_Plot::InsideLabelsAt(int x0, int x1) const {
  if (FLabelsOutside) return false;
  // Glyphs may reach a little past their advance.
  constexpr int kGlyphMargin = 4;
  const TPlotGeometry& g = FGeometry;
  int left = 8 + YInfo(1).TextPixel;
  for (int w : FUnitBoxWidth[0]) left = std::max(left, 12 + w);
  if (x0 <= left + kGlyphMargin) return true;
  if (!FUseY2) return false;
  int right = g.FRechtsGrid - 8 - YInfo(2).TextPixel;
  for (int w : FUnitBoxWidth[1]) right = std::min(right, g.FRechtsGrid - 8 - w);
  return x1 >= right - kGlyphMargin;
}

void TQZ_Plot::ClearBitmap() {
  // Resets label widths so they are measured anew, and sets FFirstGrid so the following axes pass
  // is a full one.
  if (FBitmap.isNull()) return;
  TouchAll();
  TPixels(FBitmap, FVector).Fill(0, 0, FBitmap.width(), FBitmap.height(), kWhite);
  for (TYInfo& info : FY_Info) info.TextPixel = 0;
  FUnitBoxWidth = {};
  FFirstGrid = true;
  // FFresh is cleared because the axes and data are redrawn right here.
  FFresh = false;
  Axes();
  if (FOnDrawMeasurement) FOnDrawMeasurement();
  DrawBitmap();
}

// ---------------------------------------------------------------------------
// Frame, grid and labels

void TQZ_Plot::Axes() {
  // A length of -1 asks DrawAxes for a full redraw.
  if (!FBitmap.isNull()) DrawAxes(0, -1);
}

// Redraws axes over len columns starting at column x; GridSegments splits the range into at most
// two pieces where it wraps past the right edge.
void TQZ_Plot::AxesRange(int x, int len) {
  if (FBitmap.isNull()) return;
  len = std::max(len, 0);
  // The horizontal grid is drawn over these columns.
  std::array<TGridSegment, 2> pieces;
  const int n = GridSegments(FGeometry, FGeometry.ColumnX(x), len, pieces);
  for (int i = 0; i < n; ++i) {
    const TGridSegment& piece = pieces[static_cast<size_t>(i)];
    // Marking the pieces dirty lets DrawAxes restore frame, vertical grid and labels over them
    // too.
    if (piece.Len > 0) Touch(piece.X, piece.X + piece.Len - 1);
  }
  DrawAxes(x, len);
}

void TQZ_Plot::DrawAxes(int x, int len) {
  // Full when the grid was never drawn, when len < 0 asks for it, or during an export, which
  // starts from a blank page.
  const bool full = FFirstGrid || len < 0 || FVector != nullptr;
  if (full) TouchAll();
  DrawFrame(full);
  if (len < 0)
    DrawHorizontalGridPiece(FGeometry.Left, FGeometry.FRechtsGrid - FGeometry.Left, FFirstGrid);
  else
    DrawHorizontalGrid(x, len, FFirstGrid);
  // The vertical grid goes under the labels so that they stay readable.
  DrawVerticalGrid(full);
  // Order matters: frame, horizontal grid, vertical grid, then labels on top.
  FFirstGrid = false;
  // Labels inside the frame are drawn again where something covered them.
  bool labels = full;
  if (!full && !FLabelsOutside)
    for (const TSpan& s : FAxesDirty) labels = labels || InsideLabelsAt(s.X0, s.X1);
  // An export draws through its own painter: the image's columns still wait.
  if (!FVector) FAxesDirty.clear();
  if (FLabelsOutside) {
    // Outside the frame nothing but a change of the labels touches them.
    if (full) DrawOutsideLabels();
    return;
  }
  if (!labels) return;
  TouchAll();
  EndBatch();
  TTargetPainter tp(FBitmap, FVector);
  QPainter& p = *tp;
  BeginLabels(p);
  DrawYLabels(p, 1, false);
  if (FUseY2) DrawYLabels(p, 2, false);
  DrawTimeLabels(p);
}

void TQZ_Plot::DrawFrame(bool full) {
  // A full redraw draws all four frame lines; otherwise only the frame pieces under dirty columns
  // come back.
  const TPixels px(FBitmap, FVector);
  const TPlotGeometry& g = FGeometry;
  if (full) {
    px.HLine(g.Left, g.FRechtsGrid, g.Top, kBlack);
    px.HLine(g.Left, g.FRechtsGrid, g.FUnten, kBlack);
    px.VLine(g.Left, g.Top, g.FUnten, kBlack);
    px.VLine(g.FRechtsGrid, g.Top, g.FUnten, kBlack);
    return;
  }
  // Only a cursor or a cleared band reaches the frame lines: there they come back.
  for (const TSpan& s : FAxesDirty) {
    const int x0 = std::max(s.X0, g.Left), x1 = std::min(s.X1, g.FRechtsGrid);
    if (x0 > x1) continue;
    px.HLine(x0, x1, g.Top, kBlack);
    px.HLine(x0, x1, g.FUnten, kBlack);
    // The rewritten frame pixels must also reach the screen.
    AddSpan(FScreenDirty, x0, x1);
  }
  // The vertical frame lines are redrawn only when their own column is dirty.
  for (const int x : {g.Left, g.FRechtsGrid})
    if (AxesDirty(x, x)) px.VLine(x, g.Top, g.FUnten, kBlack);
}

// Splits the column range at the wrap and draws each piece of the horizontal grid.
void TQZ_Plot::DrawHorizontalGrid(int column, int len, bool full) {
  std::array<TGridSegment, 2> pieces;
  const int n = GridSegments(FGeometry, FGeometry.ColumnX(column), len, pieces);
  for (int i = 0; i < n; ++i) DrawHorizontalGridPiece(pieces[static_cast<size_t>(i)].X, pieces[static_cast<size_t>(i)].Len, full);
}

void TQZ_Plot::DrawHorizontalGridPiece(int x, int len, bool full) {
  const TPlotGeometry& g = FGeometry;
  // A trace lying on the centre line is not painted over by a partial redraw.
  bool centreBusy = false;
  // OldY holds the row each trace last ended on; if any sits on FMitte the centre grid line is
  // skipped in this partial redraw.
  if (!full)
    for (const TYInfo& info : FY_Info)
      if (std::find(info.OldY.begin(), info.OldY.end(), g.FMitte) != info.OldY.end()) centreBusy = true;

  // The frame lines keep their own pixels.
  const int lo = g.Left + 1;
  const int hi = g.FRechtsGrid;  // exclusive
  const int d = g.Divisions();
  if (FVector) {
    const int from = std::max(x, lo);
    const int to = std::min(x + len, hi);
    if (from >= to) return;
    FVector->save();
    for (int f = -d; f <= d; ++f) {
      const int y = g.DivisionY(f);
      if ((f == 0 && centreBusy) || y <= g.Top || y >= g.FUnten) continue;
      VectorDottedLine(*FVector, QPointF(from, y + 0.5), QPointF(to, y + 0.5), from - g.Left);
    }
    FVector->restore();
    return;
  }
  // The plan has a single run of solid pixels (SingleFrom, SingleCount) and a dotted run from
  // DottedFrom to DottedTo with a 6-pixel period.
  const TDottedPlan plan = DottedSegmentPlan(x, len, g.Left);
  const TPixels px(FBitmap);
  for (int f = -d; f <= d; ++f) {
    if (f == 0 && centreBusy) continue;
    const int y = g.DivisionY(f);
    // Rows on or outside the frame lines, or beyond the image, are skipped.
    if (y <= g.Top || y >= g.FUnten || y >= FBitmap.height()) continue;
    QRgb* row = px.Row(y);
    for (int i = std::max(plan.SingleFrom, lo); i < std::min(plan.SingleFrom + plan.SingleCount, hi); ++i) row[i] = kSilver;
    // The dotted piece starts on a period boundary: 3 on, 3 off.
    const int to = std::min(plan.DottedTo, hi);
    for (int p0 = plan.DottedFrom; p0 < to; p0 += 6)
      for (int i = std::max(p0, lo); i < std::min(p0 + 3, to); ++i) row[i] = kSilver;
  }
}

// Vertical grid lines stand every QZ_PlotGridStep pixels right of Left; raster pixels are set
// where DottedOn(y, Top) holds.
void TQZ_Plot::DrawVerticalGrid(bool full) {
  const TPlotGeometry& g = FGeometry;
  if (FVector) {
    FVector->save();
    for (int x = g.Left + QZ_PlotGridStep; x < g.FRechtsGrid; x += QZ_PlotGridStep)
      VectorDottedLine(*FVector, QPointF(x + 0.5, g.Top + 1), QPointF(x + 0.5, g.FUnten), 1);
    FVector->restore();
    return;
  }
  const TPixels px(FBitmap);
  for (int x = g.Left + QZ_PlotGridStep; x < g.FRechtsGrid; x += QZ_PlotGridStep) {
    // A line nothing was drawn over since the last axes redraw is still whole.
    if (!full && !AxesDirty(x, x)) continue;
    // Each column redrawn in a partial pass must also be repainted on screen.
    if (!full) AddSpan(FScreenDirty, x, x);
    for (int y = g.Top + 1; y < g.FUnten; ++y)
      if (DottedOn(y, g.Top)) px.Set(x, y, kSilver);
  }
}

// Labels are drawn without antialiasing in the label font.
void TQZ_Plot::BeginLabels(QPainter& p) {
  p.setFont(FFont);
  p.setRenderHint(QPainter::Antialiasing, false);
}

// Shared path for label redraws outside an axes pass: the whole image is marked dirty, and in
// outside mode the given drawing function is not used because all outside labels are laid out
// together.
void TQZ_Plot::PaintLabels(const std::function<void(QPainter&)>& draw) {
  if (FBitmap.isNull()) return;
  TouchAll();
  // Labels outside the data are laid out all together.
  if (FLabelsOutside) {
    DrawOutsideLabels();
    return;
  }
  EndBatch();
  TTargetPainter tp(FBitmap, FVector);
  BeginLabels(*tp);
  draw(*tp);
}

void TQZ_Plot::DrawTimeLabels() {
  PaintLabels([this](QPainter& p) { DrawTimeLabels(p); });
}

// Everything below the bottom frame line is cleared across the full width before the labels are
// drawn. Label i sits at Left + i·QZ_PlotGridStep on a baseline 8 pixels below the frame plus the
// ascent.
void TQZ_Plot::DrawTimeLabels(QPainter& p) {
  const TPlotGeometry& g = FGeometry;
  p.fillRect(0, g.FUnten + 1, FBitmap.width(), FBitmap.height() - g.FUnten - 1, Qt::white);
  p.setPen(Qt::black);
  const int baseline = g.FUnten + 8 + FTextAscent;
  for (size_t i = 0; i < FTimeTexts.size(); ++i) {
    const int centre = QZ_PlotGridStep * static_cast<int>(i) + g.Left;
    // The first label starts at its line, the others are centred on theirs.
    const int x = i == 0 ? centre : centre - FTimeWidths[i] / 2;
    p.drawText(x, baseline, FTimeTexts[i]);
  }
  // Inside mode also puts the unit boxes of each shown axis on the top and bottom frame lines.
  if (FLabelsOutside) return;
  for (int n = 1; n <= 2; ++n)
    if (AxisShown(n)) {
      DrawUnitLabel(p, n, g.Top);
      DrawUnitLabel(p, n, g.FUnten);
    }
}

void TQZ_Plot::DrawYLabels(int index) {
  if (!AxisShown(index)) return;
  PaintLabels([&](QPainter& p) { DrawYLabels(p, index, true); });
}

void TQZ_Plot::DrawShownYLabels() {
  PaintLabels([this](QPainter& p) {
    DrawYLabels(p, 1, true);
    if (FUseY2) DrawYLabels(p, 2, true);
  });
}

void TQZ_Plot::DrawYLabels(QPainter& p, int index, bool withUnit) {
  const TPlotGeometry& g = FGeometry;
  // TextPixel only grows, so it holds the widest label drawn on this axis since it was last reset.
  TYInfo& info = Info(index);
  const QFontMetrics fm(FFont);
  const bool left = index == 1;
  const bool halved = g.HalvedLabels();
  const int d = g.Divisions();
  const int rightEdge = g.FRechtsGrid - 8;
  p.setPen(Qt::black);
  for (int f = -d; f <= d; ++f) {
    const QString text = QString::fromStdString(YLabelText(info, f, halved, FFS));
    const int tw = fm.horizontalAdvance(text);
    info.TextPixel = std::max(info.TextPixel, tw);
    // Each label box is centred vertically on its division row.
    const int top = g.DivisionY(f) - FTextHeight / 2;
    // A narrower text first clears the box of the widest one, so that no
    // remains of an earlier, wider label stay beside it.
    if (tw < info.TextPixel)
      p.fillRect(left ? 8 : rightEdge - info.TextPixel, top, info.TextPixel, FTextHeight, Qt::white);
    // Left labels start at x = 8, right ones end at FRechtsGrid - 8. Example: widest 40 and a new
    // text 28 wide on the left clear x 8 to 48 and then draw the text at 8.
    const int x = left ? 8 : rightEdge - tw;
    p.fillRect(x, top, tw, FTextHeight, Qt::white);
    p.drawText(x, top + FTextAscent, text);
  }
  if (withUnit) {
    DrawUnitLabel(p, index, g.Top);
    DrawUnitLabel(p, index, g.FUnten);
  }
}

void TQZ_Plot::DrawUnitLabel(QPainter& p, int index, int centreY) {
  const TYInfo& info = Info(index);
  const QString text = QString::fromStdString(UnitLabelText(info));
  const TPlotGeometry& g = FGeometry;
  const bool left = index == 1;
  const int top = centreY - FTextHeight / 2;
  // A blank unit text gives width 0 and no box; otherwise the box is the text width plus 2 pixels
  // each side.
  const int w = text.trimmed().isEmpty() ? 0 : QFontMetrics(FFont).horizontalAdvance(text) + 4;
  // A narrower box than before: the strip it leaves is made white again and
  // the frame line through it restored.
  int& last = FUnitBoxWidth[static_cast<size_t>(index - 1)][centreY == g.Top ? 0 : 1];
  if (w < last) {
    // Shrink example on the left: last 50 and w 30 clear x 42 to 62 and redraw the frame line from
    // 42 to 61.
    const int x0 = left ? 12 + w : g.FRechtsGrid - 8 - last;
    const int x1 = left ? 12 + last : g.FRechtsGrid - 8 - w;
    p.fillRect(x0, top, x1 - x0, FTextHeight, Qt::white);
    p.setPen(Qt::black);
    p.drawLine(x0, centreY, x1 - 1, centreY);
  }
  last = w;
  if (w == 0) return;
  const int x = left ? 12 : g.FRechtsGrid - 8 - w;
  p.fillRect(x, top, w, FTextHeight, ToQColor(info.Color));
  // The box is filled with the axis colour and its text takes the contrasting colour from
  // ContrastTextColor.
  p.setPen(ToQColor(ContrastTextColor(info.Color)));
  p.drawText(x + 2, top + FTextAscent, text);
}

void TQZ_Plot::DrawOutsideLabels() {
  if (FBitmap.isNull()) return;
  TouchAll();
  const TPlotGeometry& g = FGeometry;
  EndBatch();
  TTargetPainter tp(FBitmap, FVector);
  QPainter& p = *tp;
  BeginLabels(p);
  const int w = FBitmap.width();
  const int h = FBitmap.height();
  // Everything around the frame lines is label room: made white, then drawn anew.
  p.fillRect(0, 0, w, g.Top, Qt::white);
  p.fillRect(0, 0, g.Left, h, Qt::white);
  p.fillRect(g.FRechtsGrid + 1, 0, w - g.FRechtsGrid - 1, h, Qt::white);
  p.fillRect(0, g.FUnten + 1, w, h - g.FUnten - 1, Qt::white);

  const QFontMetrics fm(FFont);
  const bool halved = g.HalvedLabels();
  const int d = g.Divisions();
  // Only every step-th division gets a label, so labels stay apart when divisions are close
  // together.
  const int step = YLabelStep(g.DivisionSpacing(), FTextHeight);
  int stripLeft = g.Left;
  int stripRight = g.FRechtsGrid + 1;
  for (int n = 1; n <= 2; ++n) {
    if (!AxisShown(n)) continue;
    TYInfo& info = Info(n);
    p.setPen(Qt::black);
    for (int f = -d; f <= d; ++f) {
      if (f % step != 0) continue;
      const QString text = QString::fromStdString(YLabelTextScaled(info, f, halved, FFS));
      const int tw = fm.horizontalAdvance(text);
      info.TextPixel = std::max(info.TextPixel, tw);
      // Right-aligned against the left frame, left-aligned after the right one.
      const int x = n == 1 ? g.Left - kLabelGap + 2 - tw : g.FRechtsGrid + kLabelGap - 2;
      p.drawText(x, g.DivisionY(f) - FTextHeight / 2 + FTextAscent, text);
    }
    // The strip: unit box and the per-division text, left axis from the
    // left, right axis from the right.
    const QString unit = QString::fromStdString(UnitLabelText(info)).trimmed();
    const QString perDiv = QString::fromStdString(FPerDivText[static_cast<size_t>(n - 1)]);
    const int boxW = unit.isEmpty() ? 0 : fm.horizontalAdvance(unit) + 6;
    const int textW = perDiv.isEmpty() ? 0 : fm.horizontalAdvance(perDiv);
    // Box, 6-pixel gap when both parts exist, then text. Example: a box of 40 and text of 60 give
    // 106.
    const int all = boxW + (boxW > 0 && textW > 0 ? 6 : 0) + textW;
    const int x0 = n == 1 ? stripLeft : stripRight - all;
    // Centres the strip vertically in the margin above the top frame line.
    const int top = (g.Top - FTextHeight) / 2 - 1;
    if (boxW > 0) {
      p.fillRect(x0, top, boxW, FTextHeight, ToQColor(info.Color));
      p.setPen(ToQColor(ContrastTextColor(info.Color)));
      p.drawText(x0 + 3, top + FTextAscent, unit);
    }
    if (textW > 0) {
      p.setPen(Qt::black);
      p.drawText(x0 + all - textW, top + FTextAscent, perDiv);
    }
    // The left axis strip grows to the right from Left and the right one to the left from the
    // right frame, with 12 pixels between them.
    if (n == 1)
      stripLeft += all + 12;
    else
      stripRight -= all + 12;
  }
  DrawTimeLabels(p);
}

// Only the left inside labels are checked, covering x from 8 to TextPixel + 8.
bool TQZ_Plot::TouchesLabels(int x0, int x1) const {
  return !FLabelsOutside && x1 >= 8 && x0 <= YInfo(1).TextPixel + 8;
}

// ---------------------------------------------------------------------------
// Columns

void TQZ_Plot::ClearRange(int startX, int len) {
  // startX is a column index; len is capped at the column count so at most one wrap occurs.
  const int mc = MeasCount();
  if (FBitmap.isNull() || mc <= 0 || len <= 0) return;
  const TPlotGeometry& g = FGeometry;
  len = std::min(len, mc);
  const int x0 = g.ColumnX(startX);
  const int end = x0 + len;
  // [from, to) pieces: up to the last column, the rest from the left edge.
  const std::array<std::pair<int, int>, 2> pieces{{{x0, std::min(end, g.FRechts)},
                                                   {g.Left, g.Left + std::max(end - g.FRechts, 0)}}};
  const TPixels px(FBitmap, FVector);
  bool labels = false;
  for (const auto& [from, to] : pieces) {
    if (from >= to) continue;
    Touch(from, to - 1);
    // Fills between the frame rows only, keeping the top and bottom frame lines.
    px.Fill(from, g.Top + 1, to, g.FUnten, kWhite);
    // A piece starting at Left has just covered the left frame line, which is drawn again.
    if (from == g.Left) px.VLine(g.Left, g.Top, g.FUnten, kBlack);
    if (TouchesLabels(from, to - 1)) labels = true;
  }
  // Grid lines in the columns just marked dirty come back at once.
  DrawVerticalGrid(false);
  if (labels) DrawYLabels(1);
}

void TQZ_Plot::DrawCursor(int startX) {
  if (FBitmap.isNull() || MeasCount() <= 0) return;
  // A one-column purple line; marking it dirty lets the next axes pass restore the grid and frame
  // under it.
  const int x = FGeometry.ColumnX(startX);
  Touch(x, x);
  TPixels(FBitmap, FVector).VLine(x, FGeometry.Top, FGeometry.FUnten - 1, kPurple);
}

// index selects axis 1 or 2 and kanal a trace from 1 to QZ_PlotTraces; values are drawn one per
// column from startX, wrapping at the right edge.
void TQZ_Plot::DrawMeasurement(int index, std::span<const double> values, int startX, int kanal, TColor aColor) {
  if (FBitmap.isNull() || !ValidIndex(index) || kanal < 1 || kanal > QZ_PlotTraces || values.empty() ||
      MeasCount() <= 0)
    return;
  const TPlotGeometry& g = FGeometry;
  TYInfo& info = Info(index);
  const size_t k = static_cast<size_t>(kanal - 1);
  int x = g.ColumnX(startX);
  bool touched = false;
  bool wrapped = false;

  // The traces of a tick share one painter on the image.
  std::optional<TTargetPainter> vector;
  if (FVector) vector.emplace(FBitmap, FVector);
  // An export uses a scoped painter on the SVG, while the image uses the batch painter shared by
  // all traces until EndBatch.
  QPainter& p = vector ? **vector : BatchPainter();
  QPen pen(ToQColor(aColor));
  // A cosmetic pen keeps its width in device pixels whatever transform the painter has.
  pen.setCosmetic(true);
  p.setPen(pen);
  // One polyline per run of columns: the pen only moves at a new start and after the wrap.
  const bool dashed = FDashed[static_cast<size_t>(index - 1)];
  auto flush = [&] {
    // The points of a run go from left to right: their columns are what is drawn into.
    if (!FPoints.empty()) Touch(FPoints.front().x(), FPoints.back().x());
    if (!dashed) {
      if (FPoints.size() >= 2) p.drawPolyline(FPoints.data(), static_cast<int>(FPoints.size()));
    } else {
      // The steps into the "on" columns, as polylines of their own.
      size_t from = 0;
      for (size_t i = 1; i <= FPoints.size(); ++i) {
        if (i < FPoints.size() && TraceDashOn(FPoints[i].x(), g.Left)) continue;
        if (i - from >= 2) p.drawPolyline(FPoints.data() + from, static_cast<int>(i - from));
        from = i;
      }
    }
    FPoints.clear();
  };
  FPoints.clear();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      x = g.NextX(x);
      // Reaching Left means the columns wrapped: the points so far are drawn so no line runs back
      // across the plot.
      if (x == g.Left) {
        wrapped = true;
        flush();
      }
    }
    const int y = TraceY(g.FMitte, values[i], kanal, g.FUnten, g.Top);
    // The first value joins the previous call's last row one column to the left, unless the
    // channel was reset or the run begins at the left edge; with no previous row it starts from
    // the centre line.
    if (i == 0 && !info.ResetYOld[k] && x != g.Left) {
      const int from = info.OldY[k] == -1 ? g.FMitte : info.OldY[k];
      FPoints.emplace_back(x - 1, from);
      touched = touched || TouchesLabels(x - 1, x - 1);
    }
    info.ResetYOld[k] = false;
    FPoints.emplace_back(x, y);
    info.OldY[k] = y;
    touched = touched || TouchesLabels(x, x);
  }
  flush();
  // After a wrap or a crossing of the labels the left labels are drawn again through the same
  // painter.
  if (!FLabelsOutside && (touched || wrapped)) {
    TouchAll();
    BeginLabels(p);
    DrawYLabels(p, 1, true);
  }
}

void TQZ_Plot::DrawBand(int index, std::span<const double> lows, std::span<const double> highs, int startX,
                        int kanal, TColor aColor) {
  // Uses the shorter of the two spans, so extra values in either are ignored.
  const size_t n = std::min(lows.size(), highs.size());
  if (FBitmap.isNull() || !ValidIndex(index) || kanal < 1 || kanal > QZ_PlotTraces || n == 0 || MeasCount() <= 0)
    return;
  const TPlotGeometry& g = FGeometry;
  const TPixels px(FBitmap, FVector);
  const QRgb c = BandTint(aColor);
  int x = g.ColumnX(startX);
  bool touched = false;
  bool wrapped = false;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) {
      x = g.NextX(x);
      if (x == g.Left) wrapped = true;
    }
    int y0 = TraceY(g.FMitte, highs[i], kanal, g.FUnten, g.Top);
    int y1 = TraceY(g.FMitte, lows[i], kanal, g.FUnten, g.Top);
    // The swap lets high and low come in either order.
    if (y0 > y1) std::swap(y0, y1);
    Touch(x, x);
    px.VLine(x, y0, y1, c);
    touched = touched || TouchesLabels(x, x);
  }
  if (!FLabelsOutside && (touched || wrapped)) DrawYLabels(1);
}

// Adapts a span of persist columns; out-of-range columns yield an empty span, which
// DrawPersistColumns skips.
void TQZ_Plot::DrawPersist(int index, std::span<const TPersistColumn> aPersist, int startX, int anz,
                           TColor aColor) {
  DrawPersistColumns(
      index,
      [aPersist](int c) {
        return c >= 0 && static_cast<size_t>(c) < aPersist.size() ? std::span<const uint32_t>(aPersist[static_cast<size_t>(c)])
                                                                   : std::span<const uint32_t>();
      },
      startX, anz, aColor);
}

void TQZ_Plot::DrawPersistColumns(int index, const std::function<std::span<const uint32_t>(int column)>& column,
                                  int startX, int anz, TColor aColor) {
  if (FBitmap.isNull() || !ValidIndex(index) || anz <= 0 || MeasCount() <= 0) return;
  const TPlotGeometry& g = FGeometry;
  const TPixels px(FBitmap, FVector);
  const QRgb c = ToRgb(aColor);
  // Row 0 of the persist data maps to FMitte - FMittePersist, since that data is centred on
  // FMittePersist.
  const int top = g.FMitte - FMittePersist;
  int x = g.ColumnX(startX);
  bool touched = false;
  bool wrapped = false;
  for (int j = 0; j < anz; ++j) {
    if (j > 0) {
      x = g.NextX(x);
      if (x == g.Left) wrapped = true;
    }
    // The column drawn at x is plot column x - left, wherever the segment started.
    const std::span<const uint32_t> words = column(x - g.Left);
    if (words.empty()) continue;
    Touch(x, x);
    // Runs of set rows are drawn as vertical lines and lone rows as single pixels.
    ForEachPersistRun(
        words, top, g.FUnten, [&](int y0, int y1) { px.VLine(x, y0, y1, c); }, [&](int y) { px.Set(x, y, c); });
    touched = touched || TouchesLabels(x, x);
  }
  if (!FLabelsOutside && (touched || wrapped)) DrawYLabels(1);
}

void TQZ_Plot::SetDashedTraces(int index, bool value) {
  if (ValidIndex(index)) FDashed[static_cast<size_t>(index - 1)] = value;
}

bool TQZ_Plot::DashedTraces(int index) const { return ValidIndex(index) && FDashed[static_cast<size_t>(index - 1)]; }

// The next trace of each channel starts fresh instead of joining its last point.
void TQZ_Plot::ResetYOld() {
  for (TYInfo& info : FY_Info) info.ResetYOld.fill(true);
}

// ---------------------------------------------------------------------------
// Axis properties

bool TQZ_Plot::GetAbsNotation(int index) const { return ValidIndex(index) && YInfo(index).AbsNotation; }
bool TQZ_Plot::GetENotation(int index) const { return ValidIndex(index) && YInfo(index).ENotation; }
double TQZ_Plot::GetUnitsPerDiv(int index) const { return ValidIndex(index) ? YInfo(index).UnitsPerDiv : 1.0; }
TColor TQZ_Plot::GetUnitColor(int index) const { return ValidIndex(index) ? YInfo(index).Color : 0; }
std::string TQZ_Plot::GetUnitText(int index) const { return ValidIndex(index) ? YInfo(index).UnitText : std::string(); }

void TQZ_Plot::YLabelsChanged(int index) {
  // Outside labels may change the margins and so the data area: Relayout decides how much to
  // redraw.
  if (FLabelsOutside) {
    Relayout();
    return;
  }
  DrawYLabels(index);
  DrawBitmap();
}

// Without an image only the geometry is updated for later use.
void TQZ_Plot::Relayout() {
  if (FBitmap.isNull()) {
    Recalc();
    return;
  }
  const TPlotGeometry g = ComputeGeometry();
  // Compares the new geometry's data edges and centre with the current ones.
  if (g.Left != FGeometry.Left || g.Top != FGeometry.Top || g.FRechts != FGeometry.FRechts ||
      g.FRechtsGrid != FGeometry.FRechtsGrid || g.FMitte != FGeometry.FMitte) {
    // The data columns moved: everything is drawn anew.
    Recalc();
    ClearBitmap();
    return;
  }
  // Same data area: only the labels around it are redrawn.
  DrawOutsideLabels();
  DrawBitmap();
}

void TQZ_Plot::SetAbsNotation(int index, bool enable, double absValue) {
  if (!ValidIndex(index)) return;
  TYInfo& info = Info(index);
  // No change when the mode is the same and, if enabled, the centre value is unchanged.
  if (info.AbsNotation == enable && (!enable || info.AvgValue == absValue)) return;
  info.AbsNotation = enable;
  if (enable) {
    info.AvgValue = absValue;
    // The decimals of large scales come from the centre value: they follow it.
    info.Digits = DigitsFor(info.UnitsPerDiv, info.AvgValue);
  }
  YLabelsChanged(index);
}

void TQZ_Plot::SetENotation(int index, bool value) {
  if (!ValidIndex(index) || Info(index).ENotation == value) return;
  TYInfo& info = Info(index);
  info.ENotation = value;
  // The prefix belongs to plain numbers only.
  info.UnitSize = value ? " " : UnitPrefixFor(info.UnitsPerDiv).UnitSize;
  YLabelsChanged(index);
}

void TQZ_Plot::SetUnitColor(int index, TColor value) {
  if (!ValidIndex(index) || Info(index).Color == value) return;
  Info(index).Color = value;
  YLabelsChanged(index);
}

void TQZ_Plot::SetUnitText(int index, const std::string& value) {
  if (!ValidIndex(index) || Info(index).UnitText == value) return;
  Info(index).UnitText = value;
  YLabelsChanged(index);
}

void TQZ_Plot::SetUnitsPerDiv(int index, double value) {
  if (!ValidIndex(index) || Info(index).UnitsPerDiv == value) return;
  ApplyUnitsPerDiv(Info(index), value);
  YLabelsChanged(index);
}

void TQZ_Plot::SetIntervalMs(int value) {
  // Values of zero or below are clamped to 1 ms.
  if (value <= 0) value = 1;
  if (value == FIntervalMs) return;
  FIntervalMs = value;
  RebuildTimeTexts();
  DrawTimeLabels();
  DrawBitmap();
}

void TQZ_Plot::SetTimeAxisEnd(std::optional<double> secondsAtRightEdge) {
  // An empty optional means labels count forward from the left edge.
  if (secondsAtRightEdge == FTimeAxisEnd) return;
  FTimeAxisEnd = secondsAtRightEdge;
  RebuildTimeTexts();
  DrawTimeLabels();
  DrawBitmap();
}

void TQZ_Plot::SetUseY2(bool value) {
  if (value == FUseY2) return;
  // The right axis changes the margins in outside mode, so everything is redrawn.
  FUseY2 = value;
  Recalc();
  ClearBitmap();
}

void TQZ_Plot::SetAdjustWidth(bool value) {
  FAdjustWidth = value;
  // Only the geometry is updated; the image is redrawn by a later full redraw.
  Recalc();
}

void TQZ_Plot::SetFormatSettings(const TFormatSettings& value) {
  // Time texts depend on the format settings and are rebuilt before any label is drawn.
  FFS = value;
  RebuildTimeTexts();
  if (FLabelsOutside) {
    Relayout();
    return;
  }
  if (FBitmap.isNull()) return;
  DrawTimeLabels();
  DrawShownYLabels();
  DrawBitmap();
}

// ---------------------------------------------------------------------------
// Outside layout

void TQZ_Plot::SetLabelsOutside(bool value) {
  if (value == FLabelsOutside) return;
  FLabelsOutside = value;
  // Label widths are measured anew for the new placement.
  for (TYInfo& info : FY_Info) info.TextPixel = 0;
  Recalc();
  ClearBitmap();
}

void TQZ_Plot::SetPerDivText(int index, const std::string& text) {
  if (!ValidIndex(index) || FPerDivText[static_cast<size_t>(index - 1)] == text) return;
  FPerDivText[static_cast<size_t>(index - 1)] = text;
  // The text is stored in both modes but drawn only with outside labels.
  if (!FLabelsOutside || FBitmap.isNull()) return;
  DrawOutsideLabels();
  DrawBitmap();
}

// ---------------------------------------------------------------------------
// Overlays

void TQZ_Plot::SetReadOut(int column, std::vector<TReadOutLine> lines) {
  // Overlays are not in the image, so update() repaints the widget and paintEvent draws them over
  // it.
  FReadOutColumn = column;
  FReadOut = std::move(lines);
  update();
}

void TQZ_Plot::ClearReadOut() {
  // Nothing shown means no repaint is needed.
  if (FReadOutColumn < 0 && FReadOut.empty()) return;
  FReadOutColumn = -1;
  FReadOut.clear();
  update();
}

void TQZ_Plot::SetLegend(std::vector<TLegendRow> rows) {
  FLegend = std::move(rows);
  update();
}

// Placed 6 pixels inside the frame's top left corner; the height holds the heading plus one row
// per entry. Example: 3 rows and text height 14 give 14·4 + 6 = 62.
QRect TQZ_Plot::LegendRect() const {
  if (FLegend.empty()) return {};
  const QFontMetrics fm(FFont);
  int w = 0;
  for (const int cw : LegendColumns()) w += cw;
  return {FGeometry.Left + 6, FGeometry.Top + 6, w + 10, FTextHeight * (static_cast<int>(FLegend.size()) + 1) + 6};
}

// Column 0 is a fixed 14 pixels for the colour mark; the others are the widest of heading and row
// texts plus a 12-pixel gap.
std::array<int, 5> TQZ_Plot::LegendColumns() const {
  // Colour mark, name, last, mean, standard deviation; with the headings.
  const QFontMetrics fm(FFont);
  std::array<int, 5> w{14, fm.horizontalAdvance(QStringLiteral("Trace")), fm.horizontalAdvance(QStringLiteral("Last")),
                       fm.horizontalAdvance(QStringLiteral("Mean")), fm.horizontalAdvance(QStringLiteral("Std dev"))};
  for (const TLegendRow& r : FLegend) {
    w[1] = std::max(w[1], fm.horizontalAdvance(QString::fromStdString(r.Name)));
    w[2] = std::max(w[2], fm.horizontalAdvance(QString::fromStdString(r.Last)));
    w[3] = std::max(w[3], fm.horizontalAdvance(QString::fromStdString(r.Mean)));
    w[4] = std::max(w[4], fm.horizontalAdvance(QString::fromStdString(r.StdDev)));
  }
  for (size_t i = 1; i < w.size(); ++i) w[i] += 12;
  return w;
}

void TQZ_Plot::DrawOverlays(QPainter& p) const {
  // Painted on the widget, on a snapshot or on the export, never into FBitmap itself.
  if (FBitmap.isNull() || (FLegend.empty() && FReadOut.empty() && FReadOutColumn < 0)) return;
  const TPlotGeometry& g = FGeometry;
  p.save();
  p.setFont(FFont);
  p.setRenderHint(QPainter::Antialiasing, false);
  const QRect legend = LegendRect();
  if (!FLegend.empty()) {
    p.setPen(QColor(128, 128, 128));
    // The legend box is white with alpha 215, so the traces under it stay faintly visible.
    p.setBrush(QColor(255, 255, 255, 215));
    p.drawRect(legend);
    const std::array<int, 5> cw = LegendColumns();
    auto row = [&](int r, const std::array<QString, 4>& texts, const QColor& color, const QColor* mark) {
      const int top = legend.top() + 3 + r * FTextHeight;
      int x = legend.left() + 5;
      if (mark) p.fillRect(x, top + FTextHeight / 2 - 1, 10, 3, *mark);
      x += cw[0];
      for (size_t i = 0; i < texts.size(); ++i) {
        p.setPen(color);
        // Names from the left, figures right-aligned in their columns.
        const int tw = p.fontMetrics().horizontalAdvance(texts[i]);
        const int tx = i == 0 ? x : x + cw[i + 1] - 12 - tw + 12;
        p.drawText(tx, top + FTextAscent, texts[i]);
        x += cw[i + 1];
      }
    };
    row(0, {QStringLiteral("Trace"), QStringLiteral("Last"), QStringLiteral("Mean"), QStringLiteral("Std dev")},
        Qt::black, nullptr);
    for (size_t r = 0; r < FLegend.size(); ++r) {
      const TLegendRow& l = FLegend[r];
      const QColor chip = ToQColor(l.Color);
      row(static_cast<int>(r) + 1,
          {QString::fromStdString(l.Name), QString::fromStdString(l.Last), QString::fromStdString(l.Mean),
           QString::fromStdString(l.StdDev)},
          ReadableOnWhite(l.Color), &chip);
    }
  }
  // The read-out line marks plot column FReadOutColumn, at x = Left + column.
  if (FReadOutColumn >= 0 && FReadOutColumn < g.MeasCount()) {
    const int x = g.Left + FReadOutColumn;
    p.setPen(QColor(64, 64, 64));
    p.drawLine(x, g.Top + 1, x, g.FUnten - 1);
    if (!FReadOut.empty()) {
      const QFontMetrics fm(FFont);
      int w = 0;
      for (const TReadOutLine& l : FReadOut) w = std::max(w, fm.horizontalAdvance(QString::fromStdString(l.Text)));
      w += 10;
      const int h = FTextHeight * static_cast<int>(FReadOut.size()) + 6;
      // Right of the line, or left of it where the right side has no room.
      int bx = x + 8;
      // Flip example: x 600, w 100 and FRechtsGrid 650 give 708 > 648, so bx = max(Left + 2, 492)
      // = 492.
      if (bx + w > g.FRechtsGrid - 2) bx = std::max(g.Left + 2, x - 8 - w);
      int by = g.Top + 6;
      // A box overlapping the legend moves below it, and is then clamped to stay inside the frame.
      if (!legend.isNull() && QRect(bx, by, w, h).intersects(legend)) by = legend.bottom() + 6;
      by = std::max(g.Top + 2, std::min(by, g.FUnten - 2 - h));
      p.setPen(QColor(128, 128, 128));
      p.setBrush(QColor(255, 255, 255, 230));
      p.drawRect(bx, by, w, h);
      for (size_t i = 0; i < FReadOut.size(); ++i) {
        p.setPen(ReadableOnWhite(FReadOut[i].Color));
        p.drawText(bx + 5, by + 3 + static_cast<int>(i) * FTextHeight + FTextAscent,
                   QString::fromStdString(FReadOut[i].Text));
      }
    }
  }
  p.restore();
}

QImage TQZ_Plot::Snapshot() const {
  // Pending batched strokes are ended first so the copy holds them.
  EndBatch();
  QImage img = FBitmap.copy();
  if (img.isNull()) return img;
  QPainter p(&img);
  DrawOverlays(p);
  return img;
}

// ---------------------------------------------------------------------------
// Export

bool TQZ_Plot::SaveSvg(const QString& file, QString* error) {
  auto fail = [error](const QString& message) {
    if (error) *error = message;
    return false;
  };
  if (FBitmap.isNull()) return fail(QStringLiteral("The chart has not been drawn yet."));
  QSvgGenerator gen;
  gen.setFileName(file);
  gen.setSize(FBitmap.size());
  // The view box equals the image size, so the export uses the same pixel coordinates as the
  // image.
  gen.setViewBox(QRect(QPoint(0, 0), FBitmap.size()));
  gen.setTitle(QStringLiteral("Chart"));
  QPainter vp;
  if (!vp.begin(&gen)) return fail(QStringLiteral("Cannot write %1.").arg(file));
  // The drawing state belongs to the image: the export leaves it as it was.
  const auto infos = FY_Info;
  const auto boxes = FUnitBoxWidth;
  const bool firstGrid = FFirstGrid;
  const bool fresh = FFresh;
  // From here on TPixels, TTargetPainter and the grid code draw through the SVG painter, and Touch
  // records nothing.
  FVector = &vp;
  vp.fillRect(QRect(QPoint(0, 0), FBitmap.size()), Qt::white);
  FFirstGrid = true;
  FUnitBoxWidth = {};
  Axes();
  if (FOnDrawMeasurement) FOnDrawMeasurement();
  DrawOverlays(vp);
  FVector = nullptr;
  FY_Info = infos;
  FUnitBoxWidth = boxes;
  FFirstGrid = firstGrid;
  FFresh = fresh;
  if (!vp.end()) return fail(QStringLiteral("Cannot write %1.").arg(file));
  return true;
}

// ---------------------------------------------------------------------------
// Mouse

int TQZ_Plot::ColumnAt(QPoint pos) const {
  const TPlotGeometry& g = FGeometry;
  if (FBitmap.isNull() || pos.y() < g.Top || pos.y() > g.FUnten) return -1;
  return ColumnAtX(pos.x(), g.Left, g.MeasCount());
}

void TQZ_Plot::Report(TPlotMouse::Kind what, QPoint pos, Qt::KeyboardModifiers modifiers, int wheelSteps) {
  if (!FOnMouse) return;
  TPlotMouse m;
  m.What = what;
  m.X = pos.x();
  m.Y = pos.y();
  m.Column = ColumnAt(pos);
  m.WheelSteps = wheelSteps;
  // DX and DY are set only for drag reports, measured from the press point.
  if (what == TPlotMouse::DragStart || what == TPlotMouse::Drag || what == TPlotMouse::DragEnd) {
    m.DX = pos.x() - FDragFrom.x();
    m.DY = pos.y() - FDragFrom.y();
  }
  m.Modifiers = modifiers;
  FOnMouse(m);
}

void TQZ_Plot::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  // Example: a press at (10,10) and a move to (12,11) give a Manhattan length of 3, so the drag
  // starts and DragStart is reported at the press point.
  if (FPressed && !FDragging && (pos - FDragFrom).manhattanLength() >= kDragDistance) {
    FDragging = true;
    Report(TPlotMouse::DragStart, FDragFrom, e->modifiers(), 0);
  }
  Report(FDragging ? TPlotMouse::Drag : TPlotMouse::Move, pos, e->modifiers(), 0);
}

// Other buttons go to the base class and start no drag.
void TQZ_Plot::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(e);
    return;
  }
  // A drag starts once the mouse has moved a few pixels with the button down.
  FPressed = true;
  FDragging = false;
  FDragFrom = e->position().toPoint();
}

void TQZ_Plot::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    QWidget::mouseReleaseEvent(e);
    return;
  }
  // The drag state is read before it is cleared; a click without enough movement reports nothing
  // on release.
  const bool dragging = FDragging;
  FPressed = false;
  FDragging = false;
  if (dragging) {
    FDragging = false;
    Report(TPlotMouse::DragEnd, e->position().toPoint(), e->modifiers(), 0);
  }
}

void TQZ_Plot::wheelEvent(QWheelEvent* e) {
  // Fine-grained wheels send parts of a notch: they add up to whole ones.
  FWheelRest += e->angleDelta().y();
  const int steps = FWheelRest / 120;
  FWheelRest -= steps * 120;
  if (steps != 0) Report(TPlotMouse::Wheel, e->position().toPoint(), e->modifiers(), steps);
  e->accept();
}

void TQZ_Plot::leaveEvent(QEvent* e) {
  QWidget::leaveEvent(e);
  // A Leave report carries no position.
  if (FOnMouse) {
    TPlotMouse m;
    m.What = TPlotMouse::Leave;
    FOnMouse(m);
  }
}
