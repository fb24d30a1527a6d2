#pragma once
// Records what a widget is asked to repaint: the regions of its paint events,
// merged, until Take. The widget is shown and its first paints are let through
// first, so only what the test itself causes is recorded.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPaintEvent>
#include <QRegion>
#include <QWidget>

class TPaintRegions : public QObject {
 public:
  // widget: whose paint events count; shown: the window it belongs to (itself by default).
  explicit TPaintRegions(QWidget* widget, QWidget* shown = nullptr) : FWidget(widget) {
    (shown ? shown : widget)->show();
    Settle();
    widget->installEventFilter(this);
  }
  ~TPaintRegions() override { FWidget->removeEventFilter(this); }

  // Lets the queued repaints happen, then hands over what they covered.
  QRegion Take() {
    Settle();
    QRegion r = FRegion;
    FRegion = QRegion();
    return r;
  }
  int Paints() const { return FPaints; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == FWidget && event->type() == QEvent::Paint) {
      FRegion += static_cast<QPaintEvent*>(event)->region();
      ++FPaints;
    }
    return false;
  }

 private:
  static void Settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  QWidget* FWidget;
  QRegion FRegion;
  int FPaints = 0;
};
