#include "ui/graphic/QZ_Plot.h"
#include "ui/child/QtColors.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QResizeEvent>
#include <QScreen>

#include <algorithm>

namespace {


constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kBlack = 0xFF000000;
constexpr QRgb kSilver = 0xFFC0C0C0;
constexpr QRgb kPurple = 0xFF800080;

// Lines and pixels go straight into the scan lines: a grid or a cursor is a
// few hundred pixels, not worth a painter. Everything is clipped to the image.
class TPixels {
 public:
  explicit TPixels(QImage& img)
      : FBits(img.bits()), FStride(img.bytesPerLine() / 4), FW(img.width()), FH(img.height()) {}

  QRgb* Row(int y) const { return reinterpret_cast<QRgb*>(FBits) + static_cast<ptrdiff_t>(y) * FStride; }
  void Set(int x, int y, QRgb c) const {
    if (x >= 0 && x < FW && y >= 0 && y < FH) Row(y)[x] = c;
  }
  // Inclusive ends.
  void HLine(int x0, int x1, int y, QRgb c) const {
    if (y < 0 || y >= FH) return;
    x0 = std::max(x0, 0);
    x1 = std::min(x1, FW - 1);
    if (x0 <= x1) std::fill(Row(y) + x0, Row(y) + x1 + 1, c);
  }
  void VLine(int x, int y0, int y1, QRgb c) const {
    if (x < 0 || x >= FW) return;
    y0 = std::max(y0, 0);
    y1 = std::min(y1, FH - 1);
    if (y0 > y1) return;
    QRgb* p = Row(y0) + x;
    for (int y = y0; y <= y1; ++y, p += FStride) *p = c;
  }
  // [x0, x1) x [y0, y1)
  void Fill(int x0, int y0, int x1, int y1, QRgb c) const {
    x0 = std::max(x0, 0);
    x1 = std::min(x1, FW);
    y0 = std::max(y0, 0);
    y1 = std::min(y1, FH);
    if (x0 >= x1) return;
    for (int y = y0; y < y1; ++y) std::fill(Row(y) + x0, Row(y) + x1, c);
  }

 private:
  uchar* FBits;
  ptrdiff_t FStride;
  int FW;
  int FH;
};

int ScreenMidRow() {
  // The persist image is centred on half the screen height, so the window can
  // grow to the full screen height without losing any of it.
  const QScreen* s = QGuiApplication::primaryScreen();
  return s ? s->geometry().height() / 2 : 540;
}

}  // namespace

TQZ_Plot::TQZ_Plot(QWidget* parent)
    : QWidget(parent), FMittePersist(ScreenMidRow()), FFont(QFontDatabase::systemFont(QFontDatabase::FixedFont)) {
  const QFontMetrics fm(FFont);
  FTextHeight = fm.height();
  FTextAscent = fm.ascent();
  // Every pixel comes from the image: no background fill before paintEvent.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  FPoints.reserve(256);
}

TQZ_Plot::~TQZ_Plot() = default;

QSize TQZ_Plot::sizeHint() const { return {600, 400}; }

const TYInfo& TQZ_Plot::YInfo(int index) const { return FY_Info[index == 2 ? 1 : 0]; }

// ---------------------------------------------------------------------------
// Image and geometry

void TQZ_Plot::CreateBitmap() {
  FBitmap = QImage(size(), QImage::Format_RGB32);
  if (!FBitmap.isNull()) FBitmap.fill(kWhite);
  FFirstGrid = true;
  FFresh = true;
  FUnitBoxWidth = {};
  for (TYInfo& info : FY_Info) info.OldY.fill(-1);
  Recalc();
}

void TQZ_Plot::Recalc() {
  const QSize s = FBitmap.isNull() ? size() : FBitmap.size();
  FGeometry = PlotGeometry(s.width(), s.height(), FAdjustWidth);
  RebuildTimeTexts();
}

void TQZ_Plot::RebuildTimeTexts() {
  const QFontMetrics fm(FFont);
  const int n = FGeometry.TimeLabelCount();
  FTimeTexts.resize(static_cast<size_t>(n));
  FTimeWidths.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    QString t = QString::fromStdString(TimeLabelText(FIntervalMs, i, FFS));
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

void TQZ_Plot::paintEvent(QPaintEvent*) {
  if (FBitmap.size() != size()) CreateBitmap();
  if (FBitmap.isNull()) return;
  if (FFresh) {
    FFresh = false;
    Axes();
    if (FOnDrawMeasurement) FOnDrawMeasurement();
  }
  QPainter p(this);
  p.drawImage(0, 0, FBitmap);
}

void TQZ_Plot::Paint() {
  if (FBitmap.size() != size()) CreateBitmap();
  if (FBitmap.isNull()) return;
  FFresh = false;
  Axes();
  if (FOnDrawMeasurement) FOnDrawMeasurement();
  DrawBitmap();
}

void TQZ_Plot::DrawBitmap() {
  if (!FBitmap.isNull()) update();
}

void TQZ_Plot::ClearBitmap() {
  if (FBitmap.isNull()) return;
  FBitmap.fill(kWhite);
  for (TYInfo& info : FY_Info) info.TextPixel = 0;
  FUnitBoxWidth = {};
  FFirstGrid = true;
  FFresh = false;
  Axes();
  if (FOnDrawMeasurement) FOnDrawMeasurement();
  DrawBitmap();
}

// ---------------------------------------------------------------------------
// Frame, grid and labels

void TQZ_Plot::Axes() {
  if (!FBitmap.isNull()) DrawAxes(0, -1);
}

void TQZ_Plot::AxesRange(int x, int len) {
  if (!FBitmap.isNull()) DrawAxes(x, std::max(len, 0));
}

void TQZ_Plot::DrawAxes(int x, int len) {
  DrawFrame();
  if (len < 0)
    DrawHorizontalGridPiece(QZ_PlotLeft, FGeometry.FRechtsGrid - QZ_PlotLeft, FFirstGrid);
  else
    DrawHorizontalGrid(x, len, FFirstGrid);
  // The vertical grid goes under the labels so that they stay readable.
  DrawVerticalGrid();
  FFirstGrid = false;
  QPainter p(&FBitmap);
  BeginLabels(p);
  DrawYLabels(p, 1, false);
  if (FUseY2) DrawYLabels(p, 2, false);
  DrawTimeLabels(p);
}

void TQZ_Plot::DrawFrame() {
  const TPixels px(FBitmap);
  const TPlotGeometry& g = FGeometry;
  px.HLine(QZ_PlotLeft, g.FRechtsGrid, QZ_PlotTop, kBlack);
  px.HLine(QZ_PlotLeft, g.FRechtsGrid, g.FUnten, kBlack);
  px.VLine(QZ_PlotLeft, QZ_PlotTop, g.FUnten, kBlack);
  px.VLine(g.FRechtsGrid, QZ_PlotTop, g.FUnten, kBlack);
}

void TQZ_Plot::DrawHorizontalGrid(int column, int len, bool full) {
  std::array<TGridSegment, 2> pieces;
  const int n = GridSegments(FGeometry, FGeometry.ColumnX(column), len, pieces);
  for (int i = 0; i < n; ++i) DrawHorizontalGridPiece(pieces[static_cast<size_t>(i)].X, pieces[static_cast<size_t>(i)].Len, full);
}

void TQZ_Plot::DrawHorizontalGridPiece(int x, int len, bool full) {
  const TPlotGeometry& g = FGeometry;
  // A trace lying on the centre line is not painted over by a partial redraw.
  bool centreBusy = false;
  if (!full)
    for (const TYInfo& info : FY_Info)
      if (std::find(info.OldY.begin(), info.OldY.end(), g.FMitte) != info.OldY.end()) centreBusy = true;

  const TDottedPlan plan = DottedSegmentPlan(x, len);
  // The frame lines keep their own pixels.
  const int lo = QZ_PlotLeft + 1;
  const int hi = g.FRechtsGrid;  // exclusive
  const TPixels px(FBitmap);
  const int d = g.Divisions();
  for (int f = -d; f <= d; ++f) {
    if (f == 0 && centreBusy) continue;
    const int y = g.DivisionY(f);
    if (y <= QZ_PlotTop || y >= g.FUnten || y >= FBitmap.height()) continue;
    QRgb* row = px.Row(y);
    for (int i = std::max(plan.SingleFrom, lo); i < std::min(plan.SingleFrom + plan.SingleCount, hi); ++i) row[i] = kSilver;
    // The dotted piece starts on a period boundary: 3 on, 3 off.
    const int to = std::min(plan.DottedTo, hi);
    for (int p0 = plan.DottedFrom; p0 < to; p0 += 6)
      for (int i = std::max(p0, lo); i < std::min(p0 + 3, to); ++i) row[i] = kSilver;
  }
}

void TQZ_Plot::DrawVerticalGrid() {
  const TPlotGeometry& g = FGeometry;
  const TPixels px(FBitmap);
  for (int x = QZ_PlotLeft + QZ_PlotGridStep; x < g.FRechtsGrid; x += QZ_PlotGridStep) {
    for (int y = QZ_PlotTop + 1; y < g.FUnten; ++y)
      if (DottedOn(y, QZ_PlotTop)) px.Set(x, y, kSilver);
  }
}

void TQZ_Plot::BeginLabels(QPainter& p) {
  p.setFont(FFont);
  p.setRenderHint(QPainter::Antialiasing, false);
}

void TQZ_Plot::DrawTimeLabels() {
  if (FBitmap.isNull()) return;
  QPainter p(&FBitmap);
  BeginLabels(p);
  DrawTimeLabels(p);
}

void TQZ_Plot::DrawTimeLabels(QPainter& p) {
  const TPlotGeometry& g = FGeometry;
  p.fillRect(0, g.FUnten + 1, FBitmap.width(), FBitmap.height() - g.FUnten - 1, Qt::white);
  p.setPen(Qt::black);
  const int baseline = g.FUnten + 8 + FTextAscent;
  for (size_t i = 0; i < FTimeTexts.size(); ++i) {
    const int centre = QZ_PlotGridStep * static_cast<int>(i) + QZ_PlotLeft;
    // The first label starts at its line, the others are centred on theirs.
    const int x = i == 0 ? centre : centre - FTimeWidths[i] / 2;
    p.drawText(x, baseline, FTimeTexts[i]);
  }
  for (int n = 1; n <= 2; ++n)
    if (AxisShown(n)) {
      DrawUnitLabel(p, n, QZ_PlotTop);
      DrawUnitLabel(p, n, g.FUnten);
    }
}

void TQZ_Plot::DrawYLabels(int index) {
  if (FBitmap.isNull() || !AxisShown(index)) return;
  QPainter p(&FBitmap);
  BeginLabels(p);
  DrawYLabels(p, index, true);
}

void TQZ_Plot::DrawShownYLabels() {
  if (FBitmap.isNull()) return;
  QPainter p(&FBitmap);
  BeginLabels(p);
  DrawYLabels(p, 1, true);
  if (FUseY2) DrawYLabels(p, 2, true);
}

void TQZ_Plot::DrawYLabels(QPainter& p, int index, bool withUnit) {
  const TPlotGeometry& g = FGeometry;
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
    const int top = g.DivisionY(f) - FTextHeight / 2;
    // A narrower text first clears the box of the widest one, so that no
    // remains of an earlier, wider label stay beside it.
    if (tw < info.TextPixel)
      p.fillRect(left ? 8 : rightEdge - info.TextPixel, top, info.TextPixel, FTextHeight, Qt::white);
    const int x = left ? 8 : rightEdge - tw;
    p.fillRect(x, top, tw, FTextHeight, Qt::white);
    p.drawText(x, top + FTextAscent, text);
  }
  if (withUnit) {
    DrawUnitLabel(p, index, QZ_PlotTop);
    DrawUnitLabel(p, index, g.FUnten);
  }
}

void TQZ_Plot::DrawUnitLabel(QPainter& p, int index, int centreY) {
  const TYInfo& info = Info(index);
  const QString text = QString::fromStdString(UnitLabelText(info));
  const TPlotGeometry& g = FGeometry;
  const bool left = index == 1;
  const int top = centreY - FTextHeight / 2;
  const int w = text.trimmed().isEmpty() ? 0 : QFontMetrics(FFont).horizontalAdvance(text) + 4;
  // A narrower box than before: the strip it leaves is made white again and
  // the frame line through it restored.
  int& last = FUnitBoxWidth[static_cast<size_t>(index - 1)][centreY == QZ_PlotTop ? 0 : 1];
  if (w < last) {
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
  p.setPen(ToQColor(ContrastTextColor(info.Color)));
  p.drawText(x + 2, top + FTextAscent, text);
}

bool TQZ_Plot::TouchesLabels(int x0, int x1) const {
  return x1 >= 8 && x0 <= YInfo(1).TextPixel + 8;
}

// ---------------------------------------------------------------------------
// Columns

void TQZ_Plot::ClearRange(int startX, int len) {
  const int mc = MeasCount();
  if (FBitmap.isNull() || mc <= 0 || len <= 0) return;
  const TPlotGeometry& g = FGeometry;
  len = std::min(len, mc);
  const int x0 = g.ColumnX(startX);
  const int end = x0 + len;
  // [from, to) pieces: up to the last column, the rest from the left edge.
  const std::array<std::pair<int, int>, 2> pieces{{{x0, std::min(end, g.FRechts)},
                                                   {QZ_PlotLeft, QZ_PlotLeft + std::max(end - g.FRechts, 0)}}};
  const TPixels px(FBitmap);
  bool labels = false;
  for (const auto& [from, to] : pieces) {
    if (from >= to) continue;
    px.Fill(from, QZ_PlotTop + 1, to, g.FUnten, kWhite);
    if (from == QZ_PlotLeft) px.VLine(QZ_PlotLeft, QZ_PlotTop, g.FUnten, kBlack);
    if (TouchesLabels(from, to - 1)) labels = true;
  }
  DrawVerticalGrid();
  if (labels) DrawYLabels(1);
}

void TQZ_Plot::DrawCursor(int startX) {
  if (FBitmap.isNull() || MeasCount() <= 0) return;
  TPixels(FBitmap).VLine(FGeometry.ColumnX(startX), QZ_PlotTop, FGeometry.FUnten - 1, kPurple);
}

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

  QPainter p(&FBitmap);
  QPen pen(ToQColor(aColor));
  pen.setCosmetic(true);
  p.setPen(pen);
  // One polyline per run of columns: the pen only moves at a new start and after the wrap.
  const bool dashed = FDashed[static_cast<size_t>(index - 1)];
  auto flush = [&] {
    if (!dashed) {
      if (FPoints.size() >= 2) p.drawPolyline(FPoints.data(), static_cast<int>(FPoints.size()));
    } else {
      // The steps into the "on" columns, as polylines of their own.
      size_t from = 0;
      for (size_t i = 1; i <= FPoints.size(); ++i) {
        if (i < FPoints.size() && TraceDashOn(FPoints[i].x())) continue;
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
      if (x == QZ_PlotLeft) {
        wrapped = true;
        flush();
      }
    }
    const int y = TraceY(g.FMitte, values[i], kanal, g.FUnten);
    if (i == 0 && !info.ResetYOld[k] && x != QZ_PlotLeft) {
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
  if (touched || wrapped) {
    BeginLabels(p);
    DrawYLabels(p, 1, true);
  }
}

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
  const TPixels px(FBitmap);
  const QRgb c = ToRgb(aColor);
  const int top = g.FMitte - FMittePersist;
  int x = g.ColumnX(startX);
  bool touched = false;
  bool wrapped = false;
  for (int j = 0; j < anz; ++j) {
    if (j > 0) {
      x = g.NextX(x);
      if (x == QZ_PlotLeft) wrapped = true;
    }
    // The column drawn at x is plot column x - 4, wherever the segment started.
    const std::span<const uint32_t> words = column(x - QZ_PlotLeft);
    if (words.empty()) continue;
    ForEachPersistRun(
        words, top, g.FUnten, [&](int y0, int y1) { px.VLine(x, y0, y1, c); }, [&](int y) { px.Set(x, y, c); });
    touched = touched || TouchesLabels(x, x);
  }
  if (touched || wrapped) DrawYLabels(1);
}

void TQZ_Plot::SetDashedTraces(int index, bool value) {
  if (ValidIndex(index)) FDashed[static_cast<size_t>(index - 1)] = value;
}

bool TQZ_Plot::DashedTraces(int index) const { return ValidIndex(index) && FDashed[static_cast<size_t>(index - 1)]; }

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
  DrawYLabels(index);
  DrawBitmap();
}

void TQZ_Plot::SetAbsNotation(int index, bool enable, double absValue) {
  if (!ValidIndex(index)) return;
  TYInfo& info = Info(index);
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
  if (value <= 0) value = 1;
  if (value == FIntervalMs) return;
  FIntervalMs = value;
  RebuildTimeTexts();
  DrawTimeLabels();
  DrawBitmap();
}

void TQZ_Plot::SetUseY2(bool value) {
  if (value == FUseY2) return;
  FUseY2 = value;
  Recalc();
  ClearBitmap();
}

void TQZ_Plot::SetAdjustWidth(bool value) {
  FAdjustWidth = value;
  Recalc();
}

void TQZ_Plot::SetFormatSettings(const TFormatSettings& value) {
  FFS = value;
  RebuildTimeTexts();
  if (FBitmap.isNull()) return;
  DrawTimeLabels();
  DrawShownYLabels();
  DrawBitmap();
}
