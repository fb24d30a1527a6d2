#pragma once
// Pieces the dialogs share: the colour strip across a dialog's top in the
// colour of the session it concerns, a path shortened to fit an edit, and the
// refusal of a folder that cannot be made.

#include <QWidget>

#include <string>

#include "foundation/QZ_CommonTypes.h"

class QLineEdit;

// 8 pixels high; the button-face colour while no session is chosen.
class TColorStrip : public QWidget {
 public:
  static constexpr int kHeight = 8;
  explicit TColorStrip(QWidget* parent = nullptr);
  void SetColor(TColor color);
  void ClearColor();
  bool HasColor() const { return FHasColor; }
  TColor Color() const { return FColor; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool FHasColor = false;
  TColor FColor = 0;
};

// The text shortened with an ellipsis in the middle to the edit's width.
QString ElidedForEdit(const QString& text, const QLineEdit& edit);

// The dialog stays open: a beep, the error box "Invalid path <folder>" and
// the edit focused.
void RefuseInvalidPath(QLineEdit& edit, const std::string& folder);
