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

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const TStatusPanels& FPanels;
  TLetterColor FLetterColor;
  int FLogId;
};
