#include "ui/main/StatusBarWidget.h"
#include "ui/child/QtColors.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyleOptionFrame>

#include <algorithm>
#include <cmath>

namespace {


constexpr TColor kSilver = 0xC0C0C0;
constexpr TColor kLime = 0x00FF00;
// The designed widths fit a font whose average character is this wide.
constexpr double kDesignCharWidth = 5.0;

}  // namespace

TStatusBarWidget::TStatusBarWidget(const TStatusPanels& panels, TLetterColor letterColor, int logId,
                                   QWidget* parent)
    : QWidget(parent), FPanels(panels), FLetterColor(std::move(letterColor)), FLogId(logId) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

int TStatusBarWidget::Scaled(int designWidth) const {
  const double scale = std::max(1.0, fontMetrics().averageCharWidth() / kDesignCharWidth);
  return static_cast<int>(std::lround(designWidth * scale));
}

int TStatusBarWidget::MinWidth() const {
  int sum = 0;
  for (int k = 0; k + 1 < FPanels.Count(); ++k) sum += Scaled(FPanels.Panel(k).Width);
  return sum + fontMetrics().horizontalAdvance(QStringLiteral("Logging       ")) + 2 + height();
}

QSize TStatusBarWidget::sizeHint() const { return {MinWidth(), fontMetrics().height() + 8}; }
QSize TStatusBarWidget::minimumSizeHint() const { return sizeHint(); }

void TStatusBarWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int h = height();
  int x = 0;
  const int last = FPanels.LoggingPanel();
  for (int k = 0; k < FPanels.Count(); ++k) {
    const TStatusPanel& panel = FPanels.Panel(k);
    // The logging panel takes what is left on the right.
    const int w = k == last ? std::max(0, width() - x) : Scaled(panel.Width);
    QRect r(x, 0, w, h);
    x += w;
    QRect inner = r.adjusted(1, 1, -2, -1);
    p.setPen(palette().color(QPalette::Mid));
    p.drawRect(r.adjusted(0, 0, -1, -1));
    const QString text = QString::fromStdString(panel.Text);
    const int session = FPanels.SessionOfLetterPanel(k);
    if (session >= 0) {
      const std::optional<TColor> c = FLetterColor ? FLetterColor(session) : std::nullopt;
      const TColor fill = c.value_or(kSilver);
      p.fillRect(inner, ToQColor(fill));
      p.setPen(ToQColor(ContrastTextColor(fill)));
      p.drawText(inner, Qt::AlignCenter, text);
    } else if (k == last) {
      if (!text.isEmpty()) {
        // Drawn in the rightmost part, as wide as the designed panel.
        const int lw = std::min(inner.width(), Scaled(panel.Width));
        QRect lr(inner.right() - lw + 1, inner.top(), lw, inner.height());
        p.fillRect(lr, ToQColor(kLime));
        p.setPen(Qt::black);
        p.drawText(lr.adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
      }
    } else {
      p.setPen(palette().color(QPalette::WindowText));
      p.drawText(inner.adjusted(3, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
  }
}
