#include "ui/dialogs/DialogParts.h"

#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include "foundation/QZ_Utils.h"
#include "ui/child/QtColors.h"

TColorStrip::TColorStrip(QWidget* parent) : QWidget(parent) {
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TColorStrip::SetColor(TColor color) {
  FHasColor = true;
  FColor = color;
  update();
}

void TColorStrip::ClearColor() {
  FHasColor = false;
  update();
}

void TColorStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), FHasColor ? ToQColor(FColor) : palette().color(QPalette::Button));
}

QString ElidedForEdit(const QString& text, const QLineEdit& edit) {
  // The room inside the frame, less a few pixels of text margin.
  QStyleOptionFrame option;
  option.initFrom(&edit);
  const QRect inner = edit.style()->subElementRect(QStyle::SE_LineEditContents, &option, &edit);
  const int width = (inner.isValid() ? inner.width() : edit.width()) - 6;
  return edit.fontMetrics().elidedText(text, Qt::ElideMiddle, width > 0 ? width : edit.width());
}

void RefuseInvalidPath(QLineEdit& edit, const std::string& folder) {
  ::Beep();
  ::ShowError("Invalid path " + folder, "");
  edit.setFocus();
}
