/*
 * A Qt widget that paints a TChannelLayout, passes clicks and settings on to it, and resizes
 * itself to fit the grid. It registers as the layout's events object, so each change repaints and
 * calls the owner's callback. ArrangeCells picks the counts and calls FitCells. FitCells sets the
 * cell size from the client size, resizes the widget to the new size hint and rebuilds the fonts.
 * A resize event calls FitCells again. The FFitting flag and the comparison with the last hint
 * stop this from recursing. TQZ_LinCombs reuses all of it with labels L1 and L2 and round cells,
 * and hides itself while its mask shows nothing.
 */
#include "ui/channels/QZ_Channels.h"
#include "ui/child/QtColors.h"

#include "foundation/QZ_Utils.h"

#include <QApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

namespace {

// Cells of switched-off channels.
constexpr TColor kDisabledBack = 0xC0C0C0;
constexpr TColor kDisabledText = 0x808080;
// Frames and marks.
constexpr TColor kRed = 0x0000FF;
constexpr TColor kOrange = 0x0080FF;
constexpr TColor kYellow = 0x00FFFF;
constexpr TColor kWhite = 0xFFFFFF;
// Width of the selection and border frames. AroundEdge puts half of it outside the rectangle it
// surrounds.
constexpr int kFrameWidth = 4;


// A frame `width` pixels wide just inside `outer`, as four bands, so that
// no pen rounding decides which pixels it covers.
void FillFrame(QPainter& p, const QRect& outer, int width, const QColor& c) {
  // Four filled bands: top, bottom, left, right; the corners are filled twice. Example: a 10 by 10
  // outer rect at (0,0) with width 4 gives a top band on rows 0..3 and a bottom band on rows 6..9.
  p.fillRect(QRect(outer.left(), outer.top(), outer.width(), width), c);
  p.fillRect(QRect(outer.left(), outer.bottom() - width + 1, outer.width(), width), c);
  p.fillRect(QRect(outer.left(), outer.top(), width, outer.height()), c);
  p.fillRect(QRect(outer.right() - width + 1, outer.top(), width, outer.height()), c);
}

// A frame of pen width 4 centred on the edge of `r`.
QRect AroundEdge(const QRect& r) {
  // half is 2, so the rect grows by 2 on each side. A 4-wide frame inside it covers 2 pixels
  // outside the original edge and 2 inside.
  const int half = kFrameWidth / 2;
  return r.adjusted(-half, -half, half, half);
}

}  // namespace

// --- TQZ_Channels --------------------------------------------------------------

TQZ_Channels::TQZ_Channels(QWidget* parent) : TQZ_Channels(ckCounter, parent) {}

TQZ_Channels::TQZ_Channels(int kind, QWidget* parent) : QWidget(parent), FLayout(kind) {
  // From here on every change in the layout calls back into this widget.
  FLayout.SetEvents(this);
  for (int i = 0; i < QZ_MaxChannels; ++i) FLabels[i] = QString::number(i + 1);
  // A virtual call from a constructor runs this class's version, so TQZ_LinCombs calls its own
  // AdjustFontSize again in its constructor.
  AdjustFontSize();
  // FLastHint is set before the first resize, so TakeCellsSize has something to compare with.
  FLastHint = sizeHint();
  resize(FLastHint);
}

void TQZ_Channels::InitChannels(const TQZ_ChannelData& data) {
  // A record with another channel count would leave the cells of the old one.
  if (FLayout.SetData(data)) ArrangeCells();
  // Repaints in any case, because colours and flags may have changed even at the same count.
  update();
}

void TQZ_Channels::InitChannels(const TQZ_ChannelData& sessionData, const TQZ_ChannelData& viewData) {
  if (FLayout.SetData(sessionData, viewData)) ArrangeCells();
  update();
}

void TQZ_Channels::ReadSettingsSession(TAppSettings& settings, const std::string& prefix) {
  FLayout.ReadSettingsSession(settings, prefix);
  // Settings may change the count, mask and flags, so the cells are always rearranged.
  Rearrange();
}

void TQZ_Channels::SaveSettingsSession(TAppSettings& settings, const std::string& prefix) const {
  FLayout.SaveSettingsSession(settings, prefix);
}

void TQZ_Channels::ReadSettingsView(TAppSettings& settings, const std::string& key) {
  FLayout.ReadSettingsView(settings, key);
  Rearrange();
}

void TQZ_Channels::SaveSettingsView(TAppSettings& settings, const std::string& key) const {
  FLayout.SaveSettingsView(settings, key);
}

void TQZ_Channels::Rearrange() {
  ArrangeCells();
  update();
}

void TQZ_Channels::SetMaxChannels(int v) {
  // No update here: ArrangeCells reaches FitCells, which repaints.
  if (FLayout.SetMaxChannels(v)) ArrangeCells();
}

void TQZ_Channels::SetChannelColor(int i, TColor c) {
  FLayout.SetChannelColor(i, c);
  update();
}

void TQZ_Channels::SetOrientation(TQZ_ChannelOrientation o) {
  if (FLayout.SetOrientation(o)) ArrangeCells();
}

void TQZ_Channels::SetCellSize(int v) {
  FLayout.SetCellSize(v);
  // The widget takes the new grid size at once, and the fonts follow the new cell size.
  TakeCellsSize();
  AdjustFontSize();
  update();
}

void TQZ_Channels::SetMouseClickAction(TQZ_ChannelMouseClickAction a) {
  FLayout.SetMouseClickAction(a);
  update();  // mcaNone shows no numbers
}

void TQZ_Channels::SetVisibleMask(uint32_t m) {
  if (!FLayout.SetVisibleMask(m)) return;
  // FitCells both arranges and fits. TakeCellsSize still runs when FitCells returns at once
  // because a fit is already in progress.
  FitCells();
  TakeCellsSize();
}

QRect TQZ_Channels::CellRect(int col, int row) const {
  const TChannelCellRect r = FLayout.CellRect(col, row);
  // kFrame moves layout coordinates, which start at the first cell, into widget coordinates.
  return QRect(kFrame + r.X, kFrame + r.Y, r.W, r.H);
}

QPoint TQZ_Channels::CellAt(const QPoint& pos) const {
  int col = -1, row = -1;
  // The result is ignored; off the cells the layout has already set both values to -1.
  FLayout.CellAt(pos.x() - kFrame, pos.y() - kFrame, col, row);
  return QPoint(col, row);
}

void TQZ_Channels::ClickCell(int col, int row) {
  FLayout.Click(col, row);
  // Clears the pressed cell, so a later release without a new press cannot click again.
  FMouseCol = FMouseRow = -1;
}

void TQZ_Channels::ArrangeCells() {
  // Counts come from the current client size. FitCells calls back into ArrangeCells, whose nested
  // FitCells returns at once while FFitting is set.
  const bool changed = FLayout.Arrange(ClientWidth(), ClientHeight());
  FitCells();
  if (changed && FOnDimChanged) FOnDimChanged();
}

void TQZ_Channels::FitCells() {
  // Arranging fits, and taking the new size resizes: both come back here.
  if (FFitting) return;
  FFitting = true;
  ArrangeCells();
  // Fits the cell size to the arrangement just chosen.
  FLayout.SetCellSize(FLayout.FittingSize(ClientWidth(), ClientHeight()));
  TakeCellsSize();
  AdjustFontSize();
  update();
  // A hook for subclasses, called after each completed fit; TQZ_LinCombs shows or hides itself
  // here.
  CellsFitted();
  FFitting = false;
}

void TQZ_Channels::TakeCellsSize() {
  const QSize hint = sizeHint();
  // Only a new hint asks the layout again, so that fitting and layout settle.
  if (hint != FLastHint) {
    FLastHint = hint;
    updateGeometry();
  }
  // Resizes whenever the widget differs from the hint, even when the hint itself is unchanged.
  if (size() != hint) resize(hint);
}

QSize TQZ_Channels::sizeHint() const {
  return QSize(FLayout.GridWidth() + 2 * kFrame, FLayout.GridHeight() + 2 * kFrame);
}

QSize TQZ_Channels::minimumSizeHint() const {
  return QSize(FLayout.MinimumGridWidth() + 2 * kFrame, FLayout.MinimumGridHeight() + 2 * kFrame);
}

// Clamped at 0 for a widget smaller than its two frame margins.
int TQZ_Channels::ClientWidth() const { return std::max(0, width() - 2 * kFrame); }

int TQZ_Channels::ClientHeight() const { return std::max(0, height() - 2 * kFrame); }

void TQZ_Channels::AdjustFontSize() {
  FCellFont = font();
  FCellFont.setPointSize(ChannelFontSize(CellSize()));
  FBoldFont = FCellFont;
  FBoldFont.setBold(true);
  FPersistFont = FCellFont;
  // The persist letter uses half the cell font size.
  FPersistFont.setPointSizeF(FCellFont.pointSizeF() / 2);
}

void TQZ_Channels::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A white ground under the whole grid. The cell colours leave it visible at their top and left
  // edges, where it forms the grid lines.
  p.fillRect(QRect(kFrame, kFrame, FLayout.GridWidth(), FLayout.GridHeight()), ToQColor(kWhite));
  const int selected = SelectedChannel();
  QRect selectedRect;
  for (int row = 0; row < RowCount(); ++row) {
    for (int col = 0; col < ColCount(); ++col) {
      const QRect r = CellRect(col, row);
      const int i = GetIndex(col, row);
      // An empty rect belongs to a hidden line of a ckLinComb grid.
      if (r.isEmpty() || !FLayout.ShownChannel(i)) continue;
      // Its frame reaches into the neighbours: drawn after them.
      if (i == selected) {
        selectedRect = r;
        continue;
      }
      DrawCell(p, r, i, false);
    }
  }
  // selectedRect stays a null QRect when no shown cell is selected. At most one cell is drawn
  // last.
  if (!selectedRect.isNull()) DrawCell(p, selectedRect, selected, true);

  if (FLayout.DrawBorder()) {
    // The bottom right of the last cell closes the grid. The red frame is centred on the grid's
    // edge and reaches into the kFrame margin.
    const QRect last = CellRect(ColCount() - 1, RowCount() - 1);
    const QRect all(QPoint(kFrame, kFrame), QPoint(last.right(), last.bottom()));
    FillFrame(p, AroundEdge(all), kFrameWidth, ToQColor(kRed));
  }
}

void TQZ_Channels::DrawCell(QPainter& p, const QRect& r, int channel, bool selected) {
  const bool on = ChannelEnabled(channel);
  const TColor back = on ? ChannelColor(channel) : kDisabledBack;
  const TColor text = on ? ContrastTextColor(back) : kDisabledText;
  // The white edge left above (and left of) the inner rect separates the cells.
  const int line = kChannelGridLineWidth;
  QRect inner = r;
  // One column needs only a top separator and one row only a left one; otherwise both. Example: a
  // cell at (5,5) in a 6 by 4 grid has its inner rect start at (6,6).
  if (ColCount() == 1)
    inner.setTop(r.top() + line);
  else if (RowCount() == 1)
    inner.setLeft(r.left() + line);
  else
    inner.setTopLeft(r.topLeft() + QPoint(line, line));

  if (selected) {
    p.fillRect(r, ToQColor(back));
    // Red and orange cells get a yellow frame and all others a red one, so the frame stands out
    // against the cell.
    const TColor frame = back == kRed || back == kOrange ? kYellow : kRed;
    FillFrame(p, AroundEdge(r), kFrameWidth, ToQColor(frame));
  } else {
    p.fillRect(r, ToQColor(kWhite));
    p.fillRect(inner, ToQColor(back));
  }
  if (MouseClickAction() != mcaNone) {
    // Switched-off channels show their number in bold.
    p.setFont(on ? FCellFont : FBoldFont);
    p.setPen(ToQColor(text));
    p.drawText(inner, Qt::AlignCenter, FLabels[channel - 1]);
  }
  if (PersistEnabled(channel)) DrawPersistMark(p, r);
}

void TQZ_Channels::DrawPersistMark(QPainter& p, const QRect& r) {
  // The mark covers the lower-right third of the cell. Example: a 30 by 30 cell at (0,0) gives a
  // mark from (20,20) to (29,29).
  const QRect mark(QPoint(r.left() + r.width() / 3 * 2, r.top() + r.height() / 3 * 2), r.bottomRight());
  p.fillRect(mark, ToQColor(kYellow));
  p.setFont(FPersistFont);
  p.setPen(ToQColor(ContrastTextColor(kYellow)));
  p.drawText(mark, Qt::AlignCenter, QStringLiteral("P"));
}

void TQZ_Channels::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  FitCells();
}

void TQZ_Channels::mousePressEvent(QMouseEvent* e) {
  // Only the left button: the owner's windows keep the right one for menus.
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  // A press only records the cell. The click happens on a release in the same cell, so dragging
  // off cancels it.
  const QPoint cell = CellAt(e->position().toPoint());
  FMouseCol = cell.x();
  FMouseRow = cell.y();
}

void TQZ_Channels::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(e);
  const QPoint cell = CellAt(e->position().toPoint());
  // CellAt sets both values to -1 off the cells, so checking x alone rules that case out.
  if (cell.x() >= 0 && cell.x() == FMouseCol && cell.y() == FMouseRow) ClickCell(cell.x(), cell.y());
  FMouseCol = FMouseRow = -1;
}

bool TQZ_Channels::event(QEvent* e) {
  if (e->type() != QEvent::ToolTip) return QWidget::event(e);
  const auto* help = static_cast<QHelpEvent*>(e);
  const QPoint cell = CellAt(help->pos());
  // GetIndex is asked only for a real cell.
  const int i = cell.x() >= 0 ? GetIndex(cell.x(), cell.y()) : 0;
  if (cell.x() >= 0 && FLayout.ShownChannel(i)) {
    QToolTip::showText(help->globalPos(), QString::fromStdString(ChannelName(i)), this,
                       CellRect(cell.x(), cell.y()));
  } else {
    QToolTip::hideText();
    // Marks the event as not used while still reporting it handled, and any shown tip is hidden.
    e->ignore();
  }
  return true;
}

void TQZ_Channels::ChannelEnabledChanged(int channel, bool enabled) {
  update();
  if (FOnChannelEnabled) FOnChannelEnabled(this, channel, enabled);
}

void TQZ_Channels::PersistEnabledChanged(int channel, bool enabled) {
  update();
  if (FOnPersistEnabled) FOnPersistEnabled(this, channel, enabled);
}

void TQZ_Channels::ChannelSelected(int channel) {
  // The owner hears of the selection before the repaint, always with true as the third argument.
  if (FOnChannelSelected) FOnChannelSelected(this, channel, true);
  update();
}

void TQZ_Channels::SwitchOffRefused() { ::Beep(); }

// --- TQZ_LinCombs --------------------------------------------------------------

TQZ_LinCombs::TQZ_LinCombs(QWidget* parent) : TQZ_Channels(ckLinComb, parent) {
  // Replaces the numbers with L1, L2 and so on. The fonts are rebuilt because the base constructor
  // ran only the base version.
  for (int i = 0; i < QZ_MaxChannels; ++i) FLabels[i] = QStringLiteral("L") + QString::number(i + 1);
  AdjustFontSize();
}

// A linear-combination grid has at most two entries.
void TQZ_LinCombs::SetMaxChannels(int v) { TQZ_Channels::SetMaxChannels(std::min(v, 2)); }

void TQZ_LinCombs::SetOrientation(TQZ_ChannelOrientation o) {
  // Auto is turned into horizontal here, before the layout sees it.
  TQZ_Channels::SetOrientation(o == coAuto ? coHorizontal : o);
}

void TQZ_LinCombs::AdjustFontSize() {
  // Starts from the current cell font size instead of the widget font, so the size is kept unless
  // the cell is small.
  FCellFont.setPointSize(LinCombFontSize(CellSize(), FCellFont.pointSize()));
  FBoldFont = FCellFont;
  FBoldFont.setBold(true);
  FPersistFont = FCellFont;
  FPersistFont.setPointSizeF(FCellFont.pointSizeF() / 2);
}

void TQZ_LinCombs::DrawCell(QPainter& p, const QRect& r, int channel, bool) {
  const bool on = ChannelEnabled(channel);
  const TColor back = on ? ChannelColor(channel) : kDisabledBack;
  const TColor text = on ? ContrastTextColor(back) : kDisabledText;
  p.fillRect(r, ToQColor(kWhite));
  // Circles want smooth edges; everything else stays on whole pixels.
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(ToQColor(back));
  // The circle is drawn 1 pixel beyond the cell on each side. Antialiasing is switched off again
  // right after, so the text and later fills stay on whole pixels.
  p.drawEllipse(r.adjusted(-1, -1, 1, 1));
  p.setRenderHint(QPainter::Antialiasing, false);
  if (MouseClickAction() != mcaNone) {
    p.setFont(on ? FCellFont : FBoldFont);
    p.setPen(ToQColor(text));
    p.drawText(r, Qt::AlignCenter, FLabels[channel - 1]);
  }
  if (PersistEnabled(channel)) DrawPersistMark(p, r);
}

void TQZ_LinCombs::CellsFitted() {
  // A mask of 0 shows no entries. The widget hides itself once and records that it did.
  if (VisibleMask() == 0) {
    // A grid its owner hid stays the owner's business.
    const bool ownerHid = isHidden() && testAttribute(Qt::WA_WState_ExplicitShowHide);
    if (!FHiddenByMask && !ownerHid) {
      FHiddenByMask = true;
      hide();
    }
  } else if (FHiddenByMask) {
    FHiddenByMask = false;
    // Shown again only with a parent, because showing a parentless widget would open it as a
    // window of its own.
    if (parentWidget()) show();
  }
}
