/*
 * Draws the panels of a TStatusPanels side by side, each at its designed width scaled to the font,
 * with the logging panel taking whatever width is left on the right. PanelRect and paintEvent walk
 * the panels with the same left-to-right accumulation, so they must stay in step. For each panel,
 * paintEvent records the letter fill it used and whether the text ran past the panel. UpdatePanels
 * compares against that record to repaint only the panels that need it. It repaints the whole bar
 * when the record does not match the panel list or when a text spills.
 */
#include "ui/main/StatusBarWidget.h"
#include "ui/child/QtColors.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QStyleOptionFrame>

#include <algorithm>
#include <cmath>

namespace {


// Fill for a letter panel whose session has no colour, and the default record for panels not yet
// painted.
constexpr TColor kSilver = 0xC0C0C0;
// Background behind the logging text while that text is not empty.
constexpr TColor kLime = 0x00FF00;
// The designed widths fit a font whose average character is this wide.
constexpr double kDesignCharWidth = 5.0;

}  // namespace

TStatusBarWidget::TStatusBarWidget(const TStatusPanels& panels, TLetterColor letterColor, int logId,
                                   QWidget* parent)
    : QWidget(parent), FPanels(panels), FLetterColor(std::move(letterColor)), FLogId(logId) {
  // Height is fixed at the size hint's height, while the bar stretches horizontally.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

int TStatusBarWidget::Scaled(int designWidth) const {
  // The scale never drops below 1. An average character of 7 px gives 1.4, so a designed 94
  // becomes lround(131.6) = 132, while a 4 px average gives 1.0 and keeps 94.
  const double scale = std::max(1.0, fontMetrics().averageCharWidth() / kDesignCharWidth);
  return static_cast<int>(std::lround(designWidth * scale));
}

int TStatusBarWidget::MinWidth() const {
  int sum = 0;
  // Every panel before the last is counted at its scaled width. The last one gets room for the
  // padded logging text, plus 2 px and a square of the bar's height.
  for (int k = 0; k + 1 < FPanels.Count(); ++k) sum += Scaled(FPanels.Panel(k).Width);
  return sum + fontMetrics().horizontalAdvance(QStringLiteral("Logging       ")) + 2 + height();
}

QSize TStatusBarWidget::sizeHint() const { return {MinWidth(), fontMetrics().height() + 8}; }
QSize TStatusBarWidget::minimumSizeHint() const { return sizeHint(); }

QRect TStatusBarWidget::PanelRect(int k) const {
  const int h = height();
  const int last = FPanels.LoggingPanel();
  int x = 0;
  for (int i = 0; i < FPanels.Count(); ++i) {
    // The logging panel takes what is left on the right.
    const int w = i == last ? std::max(0, width() - x) : Scaled(FPanels.Panel(i).Width);
    if (i == k) return {x, 0, w, h};
    x += w;
  }
  // An index outside the panel list gives an empty rectangle.
  return {};
}

QRect TStatusBarWidget::TextRect(int k, const QRect& inner) const {
  // Letter panels draw their text centred over the whole inner rectangle.
  if (FPanels.SessionOfLetterPanel(k) >= 0) return inner;
  if (k == FPanels.LoggingPanel()) {
    // Drawn in the rightmost part, as wide as the designed panel.
    const int lw = std::min(inner.width(), Scaled(FPanels.Panel(k).Width));
    // With an inner width of 300 and a scaled width of 104, the text takes the rightmost 104
    // pixels and then loses 2 on the left as a margin, leaving 102.
    return QRect(inner.right() - lw + 1, inner.top(), lw, inner.height()).adjusted(2, 0, 0, 0);
  }
  return inner.adjusted(3, 0, 0, 0);
}

bool TStatusBarWidget::Spills(int k, const std::string& text) const {
  if (text.empty()) return false;
  // These are the same insets paintEvent uses, so the measurement matches what is drawn.
  const QRect inner = PanelRect(k).adjusted(1, 1, -2, -1);
  return fontMetrics().horizontalAdvance(QString::fromStdString(text)) > TextRect(k, inner).width();
}

void TStatusBarWidget::UpdatePanels(const std::vector<int>& changed) {
  const int n = FPanels.Count();
  // Before the first paint, or after panels were added, the painted record has no entry to compare
  // with, so the whole bar is repainted.
  if (static_cast<int>(FPaintedFill.size()) != n || static_cast<int>(FPaintedSpill.size()) != n) {
    update();
    return;
  }
  QRegion region;
  for (int k : changed) {
    if (k < 0 || k >= n) continue;
    // A text past its panel lies over the next ones: they are painted again too.
    if (FPaintedSpill[static_cast<size_t>(k)] || Spills(k, FPanels.Panel(k).Text)) {
      update();
      return;
    }
    region += PanelRect(k);
  }
  if (FLetterColor)
    for (int k = 0; k < n; ++k) {
      const int session = FPanels.SessionOfLetterPanel(k);
      if (session < 0) continue;
      // A letter panel is repainted when its session's current colour (silver when there is none)
      // differs from the fill painted last, even if its text is unchanged.
      if (FLetterColor(session).value_or(kSilver) != FPaintedFill[static_cast<size_t>(k)]) region += PanelRect(k);
    }
  if (!region.isEmpty()) update(region);
}

void TStatusBarWidget::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const int h = height();
  int x = 0;
  const int last = FPanels.LoggingPanel();
  // Growing the records gives new panels silver and no spill. Existing entries keep their values,
  // including those of panels the loop skips below.
  FPaintedFill.resize(static_cast<size_t>(FPanels.Count()), kSilver);
  FPaintedSpill.resize(static_cast<size_t>(FPanels.Count()), false);
  for (int k = 0; k < FPanels.Count(); ++k) {
    const TStatusPanel& panel = FPanels.Panel(k);
    // The logging panel takes what is left on the right.
    const int w = k == last ? std::max(0, width() - x) : Scaled(panel.Width);
    QRect r(x, 0, w, h);
    x += w;
    // Only the panels asked for: every panel keeps to its own rectangle
    // unless its text runs past it, and then the whole bar is asked for.
    if (!event->region().intersects(r)) continue;
    QRect inner = r.adjusted(1, 1, -2, -1);
    p.setPen(palette().color(QPalette::Mid));
    // The frame is drawn just inside r, so neighbouring frames do not overlap.
    p.drawRect(r.adjusted(0, 0, -1, -1));
    const QString text = QString::fromStdString(panel.Text);
    const int session = FPanels.SessionOfLetterPanel(k);
    QRect drawn;
    if (session >= 0) {
      const std::optional<TColor> c = FLetterColor ? FLetterColor(session) : std::nullopt;
      const TColor fill = c.value_or(kSilver);
      FPaintedFill[static_cast<size_t>(k)] = fill;
      p.fillRect(inner, ToQColor(fill));
      p.setPen(ToQColor(ContrastTextColor(fill)));
      p.drawText(inner, Qt::AlignCenter, text, &drawn);
    } else if (k == last) {
      if (!text.isEmpty()) {
        const QRect tr = TextRect(k, inner);
        // The lime reaches 2 px left of the text to cover the margin TextRect left there.
        p.fillRect(tr.adjusted(-2, 0, 0, 0), ToQColor(kLime));
        p.setPen(Qt::black);
        p.drawText(tr, Qt::AlignLeft | Qt::AlignVCenter, text, &drawn);
      }
    } else {
      p.setPen(palette().color(QPalette::WindowText));
      p.drawText(TextRect(k, inner), Qt::AlignLeft | Qt::AlignVCenter, text, &drawn);
    }
    // An empty logging text leaves drawn null, so that panel records no spill.
    FPaintedSpill[static_cast<size_t>(k)] = !drawn.isNull() && !r.contains(drawn);
  }
}
