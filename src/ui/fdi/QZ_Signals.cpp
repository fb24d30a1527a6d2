/*
 * Lays out and draws the digital-input lamps. TSignalShape paints one lamp as a front square,
 * optionally with a shadow offset down and right, in the look given by its state. TSignalPanel
 * keeps the states in FStates and copies them into its shapes. It places the shapes with
 * LayoutSignals along its length and paints them with separator bars. A left click on a lamp goes
 * to FStates.Click, and a lamp's name shows as a tooltip. TFDIPanel pairs a signal panel with a
 * label strip of input numbers (plus names when vertical). It tells its owner when its needed
 * cross size changes and redraws the strip after each placement.
 */
#include "ui/fdi/QZ_Signals.h"
#include "ui/child/QtColors.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QToolTip>

#include <fmt/format.h>

#include <algorithm>

namespace {


const QColor kOutline(0x60, 0x60, 0x60);
const QColor kSeparator(0x90, 0x90, 0x90);
constexpr int kNumberIndent = 3;  // between a vertical row's lamps and its numbers

// Half a pixel in, so that a one-pixel outline stays sharp inside the square.
QRectF Inner(const QRect& r) { return QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5); }

QFont StripFont() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

// Inputs are numbered from zero, padded to two characters: lamp 1 gives " 0" and lamp 12 gives
// "11".
QString NumberText(int i) { return QString::fromStdString(fmt::format("{:2d}", i - 1)); }

// The strip font, smaller where two digits would be wider than `room`:
// numbers over narrow lamps must not run together.
QFont FittedFont(int room) {
  QFont f = StripFont();
  // Shrinking stops after twelve steps or at a floor (5 points, or 7 pixels for pixel-sized
  // fonts). A 9-point font can reach 5 points in 8 steps but no further, so "00" may still be
  // wider than room.
  for (int step = 0; step < 12 && QFontMetrics(f).horizontalAdvance(QStringLiteral("00")) > room; ++step) {
    if (f.pointSizeF() > 0) {
      if (f.pointSizeF() <= 5) break;
      f.setPointSizeF(f.pointSizeF() - 0.5);
    } else {
      if (f.pixelSize() <= 7) break;
      f.setPixelSize(f.pixelSize() - 1);
    }
  }
  return f;
}

}  // namespace

// --- TSignalShape -------------------------------------------------------------------------

void TSignalShape::SetBounds(const QRect& bounds) {
  FBounds = bounds;
  // Only the width counts. The front square's side is the width less the shadow offset, and the
  // shadow is the same square shifted by that offset.
  FSignalSize = bounds.width();
  FOffset = SignalShadowOffset(FSignalSize);
  const int side = FSignalSize - FOffset;
  FShape = QRect(bounds.topLeft(), QSize(side, side));
  FShadowShape = FShape.translated(FOffset, FOffset);
}

void TSignalShape::Paint(QPainter& p) const {
  // A hidden lamp has empty bounds and paints nothing.
  if (FBounds.isEmpty()) return;
  const TSignalLook look = SignalLook(FSignalState);
  // The corner radius is a quarter of the side, but at least 2: a 20-pixel square gets 5 and a
  // 6-pixel square gets 2.
  const qreal radius = FShapeType == stRoundSquare ? std::max(2, FShape.width() / 4) : 0;
  // Saving and restoring keeps pen, brush and antialiasing from leaking into the caller's painter.
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(QPen(kOutline, 1));
  // The shadow is painted first, so the front overlaps it.
  if (look.ShadowShown) {
    p.setBrush(look.ShadowFilled ? QBrush(ToQColor(look.Shadow)) : QBrush(Qt::NoBrush));
    p.drawRoundedRect(Inner(FShadowShape), radius, radius);
  }
  p.setBrush(look.FrontFilled ? QBrush(ToQColor(look.Front)) : QBrush(Qt::NoBrush));
  p.drawRoundedRect(Inner(FShape), radius, radius);
  p.restore();
}

// --- TSignalPanel -------------------------------------------------------------------------

TSignalPanel::TSignalPanel(QWidget* parent) : QWidget(parent) {
  // The attribute holds because paintEvent fills the whole rectangle itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // The first layout is for zero length, before the widget has a size.
  FLayout = LayoutFor(0);
  TakeStates();
}

TSignalLayout TSignalPanel::LayoutFor(int length) const {
  return LayoutSignals(length, FCount, FStates.ShownMask());
}

void TSignalPanel::SetCount(int n) {
  // Counts below 1 become 1; counts above kMaxSignals become kMaxSignals.
  FCount = std::clamp(n, 1, kMaxSignals);
  FStates.SetCount(FCount);
  TakeStates();
  Relayout();
  update();
}

void TSignalPanel::SetHorizontal(bool on) {
  if (on == FHorizontal) return;
  FHorizontal = on;
  Relayout();
  update();
}

void TSignalPanel::SetSignalLevels(uint32_t levels) {
  // FStates reports whether anything changed, so an unchanged tick costs no repaint. Levels alter
  // states only, not positions, so no relayout follows.
  if (!FStates.SetSignalLevels(levels)) return;
  TakeStates();
  update();
}

void TSignalPanel::SetInactiveSignals(uint32_t mask) {
  // The mask feeds ShownMask, which decides which lamps are laid out, so the lamps are placed
  // again.
  if (!FStates.SetInactiveSignals(mask)) return;
  TakeStates();
  Relayout();
  update();
}

void TSignalPanel::SetShowAllSignals(bool on) {
  FStates.SetShowAllSignals(on);
  Relayout();
  update();
}

void TSignalPanel::ClearAll() {
  FStates.ClearAll();
  TakeStates();
  update();
}

void TSignalPanel::ClickSignal(int i) {
  // A click can change what the layout depends on, so the lamps are placed again as with a new
  // mask.
  FStates.Click(i);
  TakeStates();
  Relayout();
  update();
}

void TSignalPanel::TakeStates() {
  // All kMaxSignals shapes are updated, not just the first FCount, so a later SetCount finds them
  // current.
  for (int i = 1; i <= kMaxSignals; ++i)
    FSignals[static_cast<size_t>(i - 1)].SetSignalState(FStates.State(i));
}

QRect TSignalPanel::SignalRect(int i) const {
  if (i < 1 || i > kMaxSignals) return QRect();
  return FSignals[static_cast<size_t>(i - 1)].Bounds();
}

void TSignalPanel::Relayout() {
  const TSignalLayout l = LayoutFor(Length());
  const bool moved = l.Position != FLayout.Position || l.Size != FLayout.Size ||
                     l.Separators != FLayout.Separators;
  FLayout = l;
  FSignalSize = l.Size;
  for (int i = 1; i <= kMaxSignals; ++i) {
    const int pos = l.Position[static_cast<size_t>(i - 1)];
    QRect r;
    // A negative position marks a lamp that is not laid out; it gets empty bounds, which Paint and
    // SignalRect then report as nothing.
    if (pos >= 0)
      r = FHorizontal ? QRect(pos, kSignalMargin, l.Size, l.Size) : QRect(kSignalMargin, pos, l.Size, l.Size);
    FSignals[static_cast<size_t>(i - 1)].SetBounds(r);
  }
  FTrennerCount = std::min(static_cast<int>(l.Separators.size()), static_cast<int>(FTrenner.size()));
  for (int k = 0; k < FTrennerCount; ++k) {
    // Each bar is centred in its separator space, starting half the difference of space and width
    // after the separator's position.
    const int s = l.Separators[static_cast<size_t>(k)] + (kSeparatorSpace - kSeparatorWidth) / 2;
    FTrenner[static_cast<size_t>(k)] =
        FHorizontal ? QRect(s, 0, kSeparatorWidth, l.Extent) : QRect(0, s, l.Extent, kSeparatorWidth);
  }
  // The owner is told only when positions, size or separators actually changed.
  if (!moved) return;
  FresizeNeeded = true;
  if (!FInternalCall && FOnResizeNeeded) {
    // The flag stops a nested callback if the owner's reaction leads back into Relayout.
    FInternalCall = true;
    FOnResizeNeeded();
    FInternalCall = false;
  }
  FresizeNeeded = false;
}

void TSignalPanel::resizeEvent(QResizeEvent* /*event*/) { Relayout(); }

void TSignalPanel::paintEvent(QPaintEvent* /*event*/) {
  QPainter p(this);
  // The background is filled here because the widget is marked opaque.
  p.fillRect(rect(), palette().window());
  for (int k = 0; k < FTrennerCount; ++k) p.fillRect(FTrenner[static_cast<size_t>(k)], kSeparator);
  for (int i = 1; i <= FCount; ++i) FSignals[static_cast<size_t>(i - 1)].Paint(p);
}

void TSignalPanel::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  const QPoint pt = event->position().toPoint();
  // SignalAt takes the coordinate along the row first: x when horizontal, y when vertical.
  const int i = FHorizontal ? SignalAt(FLayout, pt.x(), pt.y()) : SignalAt(FLayout, pt.y(), pt.x());
  if (i > 0) ClickSignal(i);
}

bool TSignalPanel::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QWidget::event(event);
  auto* help = static_cast<QHelpEvent*>(event);
  const QPoint pt = help->pos();
  const int i = FHorizontal ? SignalAt(FLayout, pt.x(), pt.y()) : SignalAt(FLayout, pt.y(), pt.x());
  if (i > 0 && !FNames[static_cast<size_t>(i - 1)].empty()) {
    // Passing the lamp's rectangle makes the tooltip hide once the pointer leaves that lamp.
    QToolTip::showText(help->globalPos(), QString::fromStdString(FNames[static_cast<size_t>(i - 1)]), this,
                       SignalRect(i));
  } else {
    QToolTip::hideText();
    // The event counts as handled either way; an unnamed lamp or a miss just shows no tooltip.
    event->ignore();
  }
  return true;
}

// --- TFDIPanel ----------------------------------------------------------------------------

TFDIPanel::TFDIPanel(QWidget* parent)
    : QWidget(parent), FPaintBox(new QLabel(this)), FSignalPanel(new TSignalPanel(this)) {
  FPaintBox->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  FPaintBox->setMinimumSize(0, 0);
  FSignalPanel->SetOnResizeNeeded([this] { SignalLayoutChanged(); });
}

void TFDIPanel::SetHorizontal(bool on) {
  if (on == FHorizontal) return;
  FHorizontal = on;
  // The signal panel's callback is dropped during the change, and one SignalLayoutChanged follows
  // instead.
  FInternalCall = true;
  FSignalPanel->SetHorizontal(on);
  FInternalCall = false;
  SignalLayoutChanged();
}

void TFDIPanel::SetData(const TFDIData& data) {
  FData = data;
  FSignalPanel->SetNames(data.Names);
  MeasureNames();
  FInternalCall = true;
  FSignalPanel->SetInactiveSignals(data.InactiveSignals);
  FInternalCall = false;
  // New names may need a wider column, a new mask another lamp size.
  SignalLayoutChanged();
}

TFDIData TFDIPanel::Data() const {
  TFDIData d = FData;
  // The live mask, changed by clicks, replaces the one stored at SetData.
  d.InactiveSignals = FSignalPanel->InactiveSignals();
  return d;
}

int TFDIPanel::CrossSizeFor(int length) const {
  const int extent = FSignalPanel->LayoutFor(length).Extent;
  // The cross size is lamps plus number strip. Vertical panels add the longest name, since names
  // are drawn only then.
  return FHorizontal ? extent + kSignalNumberStrip : extent + kSignalNumberStrip + FMaxNamePixel;
}

void TFDIPanel::MeasureNames() {
  const QFontMetrics fm(StripFont());
  FMaxNamePixel = 0;
  for (const std::string& n : FData.Names)
    FMaxNamePixel = std::max(FMaxNamePixel, fm.horizontalAdvance(QString::fromStdString(": " + n)));
}

void TFDIPanel::resizeEvent(QResizeEvent* /*event*/) { PlaceChildren(); }

void TFDIPanel::SignalLayoutChanged() {
  // Callbacks raised by this panel's own placement are ignored.
  if (FInternalCall) return;
  const int length = FHorizontal ? width() : height();
  const int cross = FHorizontal ? height() : width();
  // The owner is asked only when the needed cross size differs. Its resize comes back through
  // resizeEvent to PlaceChildren.
  if (CrossSizeFor(length) != cross && FOnResizeNeeded) FOnResizeNeeded();
  PlaceChildren();
}

void TFDIPanel::PlaceChildren() {
  FInternalCall = true;
  if (FHorizontal) {
    const int extent = FSignalPanel->LayoutFor(width()).Extent;
    // Horizontal: the strip sits on top and the lamps below it. Both start at x = 0, so lamp
    // positions also serve as x positions in the strip.
    FPaintBox->setGeometry(0, 0, width(), kSignalNumberStrip);
    FSignalPanel->setGeometry(0, kSignalNumberStrip, width(), extent);
  } else {
    const int extent = FSignalPanel->LayoutFor(height()).Extent;
    // Vertical: the lamps sit on the left and the strip takes the rest of the width. Both start at
    // y = 0.
    FSignalPanel->setGeometry(0, 0, extent, height());
    FPaintBox->setGeometry(extent, 0, std::max(0, width() - extent), height());
  }
  // A hidden panel gets its resize events only when shown; the lamps must be right now.
  FSignalPanel->Relayout();
  FInternalCall = false;
  DrawStrip();
}

void TFDIPanel::DrawStrip() {
  const QSize size = FPaintBox->size();
  // An empty strip is not redrawn, and the label keeps its previous pixmap.
  if (size.isEmpty()) return;
  FBitmap = QImage(size, QImage::Format_ARGB32_Premultiplied);
  FBitmap.fill(palette().window().color());
  QPainter p(&FBitmap);
  const TSignalLayout& l = FSignalPanel->Layout();
  // Numbers are fitted to the pitch less 2 pixels, so that neighbours do not touch.
  const QFont font = FHorizontal ? FittedFont(static_cast<int>(l.Pitch) - 2) : StripFont();
  p.setFont(font);
  p.setPen(palette().windowText().color());
  const QFontMetrics fm(font);
  for (int i = 1; i <= FSignalPanel->Count(); ++i) {
    const int pos = l.Position[static_cast<size_t>(i - 1)];
    // Lamps that are not laid out get no number.
    if (pos < 0) continue;
    const int centre = pos + l.Size / 2;
    if (FHorizontal) {
      const int w = fm.horizontalAdvance(NumberText(i));
      // The box is twice the text width and centred on the lamp; text aligned to the bottom sits
      // right above the lamp.
      p.drawText(QRect(centre - w, 0, 2 * w, kSignalNumberStrip), Qt::AlignHCenter | Qt::AlignBottom,
                 NumberText(i));
    } else {
      // The number leaves a little room after the lamp; the name follows it directly.
      const int top = centre - fm.height() / 2;
      // The name starts where the number ends, after the indent.
      const int nameAt = kNumberIndent + fm.horizontalAdvance(NumberText(i));
      p.drawText(QRect(kNumberIndent, top, nameAt - kNumberIndent, fm.height()),
                 Qt::AlignLeft | Qt::AlignVCenter, NumberText(i));
      p.drawText(QRect(nameAt, top, std::max(0, size.width() - nameAt), fm.height()),
                 Qt::AlignLeft | Qt::AlignVCenter,
                 QString::fromStdString(": " + FData.Names[static_cast<size_t>(i - 1)]));
    }
  }
  p.end();
  FPaintBox->setPixmap(QPixmap::fromImage(FBitmap));
}
