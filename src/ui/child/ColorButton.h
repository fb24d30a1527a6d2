#pragma once
// A push button whose face takes a colour of its own while it is checked, so a
// command that waits for the counter's answer stays visible at a glance
// ("Sync Enable" is light yellow until the counter reports the re-sync).
// Bound to an action, it shows the action's caption, enabled and checked
// state and triggers the action when clicked; unbound, it is a plain
// checkable button.
//
// Threads: UI thread only.

#include <QPushButton>

#include "foundation/QZ_CommonTypes.h"

class QAction;

class TTwoColorButton : public QPushButton {
  Q_OBJECT

 public:
  explicit TTwoColorButton(const QString& text, QWidget* parent = nullptr);

  // 0x00BBGGRR.
  TColor CheckedColor() const { return FCheckedColor; }
  void SetCheckedColor(TColor value);

  // Follows `action` from now on (null unbinds); the button does not own it.
  void SetAction(QAction* action);
  QAction* Action() const { return FAction; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void ActionChanged();

  TColor FCheckedColor = 0xFFFFFF;
  QAction* FAction = nullptr;
  QMetaObject::Connection FActionChanged;
  QMetaObject::Connection FActionGone;
  QMetaObject::Connection FActionClicked;
};
