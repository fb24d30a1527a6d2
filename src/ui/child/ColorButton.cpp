/*
 * A checkable push button that shows its checked state as a fill colour instead of a pressed
 * frame. It can follow a QAction: text, enabled and checked state are copied from the action on
 * each of its changes, and a click is handed to the action. The three connections are kept so that
 * a new action replaces the old one, and the action's destruction clears the pointer.
 */
#include "ui/child/ColorButton.h"
#include "ui/child/QtColors.h"

#include <QAction>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace {


// The frame the style draws around the face; the face itself is ours.
constexpr int kFrame = 2;
// The focus rectangle sits 4 pixels inside every edge, within the face.
constexpr int kFocusInset = 4;

}  // namespace

TTwoColorButton::TTwoColorButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setCheckable(true);
}

void TTwoColorButton::SetCheckedColor(TColor value) {
  // An unchanged colour causes no repaint.
  if (value == FCheckedColor) return;
  FCheckedColor = value;
  update();
}

void TTwoColorButton::SetAction(QAction* action) {
  if (action == FAction) return;
  if (FAction) {
    // The old action stops driving the button before the new one is bound.
    disconnect(FActionChanged);
    disconnect(FActionGone);
    disconnect(FActionClicked);
  }
  FAction = action;
  if (!FAction) return;
  FActionChanged = connect(FAction, &QAction::changed, this, &TTwoColorButton::ActionChanged);
  // The click connection uses the action as its context, so it ends when the action goes as well.
  FActionGone = connect(FAction, &QObject::destroyed, this, [this] { FAction = nullptr; });
  // The action decides the checked state: the button's own toggle is undone first.
  FActionClicked = connect(this, &QPushButton::clicked, FAction, [this] {
    // The click has already toggled the button; this restores the action's state, and any change
    // the trigger makes comes back through changed and ActionChanged.
    setChecked(FAction->isChecked());
    FAction->trigger();
  });
  // The button takes the action's current state at once, not only at its next change.
  ActionChanged();
}

void TTwoColorButton::ActionChanged() {
  if (!FAction) return;
  setText(FAction->text());
  setEnabled(FAction->isEnabled());
  setChecked(FAction->isChecked());
}

void TTwoColorButton::paintEvent(QPaintEvent* /*event*/) {
  QStylePainter p(this);
  QStyleOptionButton opt;
  initStyleOption(&opt);
  // Checked shows as colour, not as a pressed frame: only a held button looks pushed.
  opt.state &= ~QStyle::State_On;
  if (isDown()) opt.state |= QStyle::State_Sunken;
  if (isChecked()) opt.palette.setColor(QPalette::Button, ToQColor(FCheckedColor));
  p.drawControl(QStyle::CE_PushButtonBevel, opt);
  // The face inside the style's frame is filled as well, so the colour shows whatever the bevel
  // drew.
  if (isChecked()) p.fillRect(rect().adjusted(kFrame, kFrame, -kFrame, -kFrame), ToQColor(FCheckedColor));

  // Drawn after the fill so the text stays on top; the mnemonic character is shown underlined.
  p.drawItemText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, palette(), isEnabled(), text(),
                 QPalette::ButtonText);

  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = rect().adjusted(kFocusInset, kFocusInset, -kFocusInset, -kFocusInset);
    // The focus frame is drawn against the face colour it actually lies on.
    focus.backgroundColor = isChecked() ? ToQColor(FCheckedColor) : palette().color(QPalette::Button);
    p.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
  }
}
