#pragma once
// The main window's status bar: the panels of TStatusPanels side by side,
// a session's letter panel filled with the session colour while it runs
// (silver otherwise), and the logging panel lime while a debug or log file
// is written. Panel widths are the designed ones, scaled with the font.
//
// Threads: UI thread only.

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/QZ_CommonTypes.h"
#include "ui/main/StatusPanels.h"

class TStatusBarWidget : public QWidget {
  Q_OBJECT

 public:
  // Colour of a running session's letter panel; nothing for a stopped or absent one.
  using TLetterColor = std::function<std::optional<TColor>(int session)>;

  TStatusBarWidget(const TStatusPanels& panels, TLetterColor letterColor, int logId,
                   QWidget* parent = nullptr);

  // Designed pixels to screen pixels.
  int Scaled(int designWidth) const;
  // Narrowest width that shows every panel.
  int MinWidth() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Repaints the panels whose text changed, and the letter panels whose colour
  // is no longer the one painted; the whole bar when a text runs past its panel.
  void UpdatePanels(const std::vector<int>& changed);
  // Panel k's place in the bar.
  QRect PanelRect(int k) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The text would run past the inner rectangle of panel k.
  bool Spills(int k, const std::string& text) const;
  QRect TextRect(int k, const QRect& inner) const;

  const TStatusPanels& FPanels;
  TLetterColor FLetterColor;
  int FLogId;
  // As last painted, per panel: the letter panels' fill, and whether the text ran past its panel.
  std::vector<TColor> FPaintedFill;
  std::vector<bool> FPaintedSpill;
};
