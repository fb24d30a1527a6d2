#pragma once
// The panels of the main window's status bar as data: per session a letter
// panel (owner-drawn in the session colour), user, lost count and time; the
// last panel always shows the logging state. The widget paints what is here.
//
// Pure logic, no widgets.

#include <string>
#include <vector>

struct TStatusPanel {
  int Width = 0;
  std::string Text;
  bool OwnerDrawn = false;
  bool RightAligned = false;
};

class TStatusPanels {
 public:
  static constexpr int kPanelsPerSession = 4;

  // The designed bar: [0] owner-drawn 20, [1] "User: -" 40, [2] "Lost: -" 50,
  // [3] "Time: -" 94, [4] right-aligned owner-drawn "Debug Logging " 104.
  TStatusPanels();

  int Count() const { return static_cast<int>(FPanels.size()); }
  const TStatusPanel& Panel(int k) const { return FPanels.at(static_cast<size_t>(k)); }
  // Text of panel k; a k outside the bar is ignored.
  void SetText(int k, const std::string& text);
  const std::vector<TStatusPanel>& Panels() const { return FPanels; }

  // Makes room for session i: while the bar has fewer than 4*i + 5 panels,
  // four copies of panels 0..3 (width, style, text, alignment) go in before
  // the logging panel. Then the letter panel of the session reads "[<letter>]".
  void AddSession(int i);
  // The four panels of session i read "-" (the session is gone).
  void ClearSession(int i);

  static int LetterPanel(int i) { return kPanelsPerSession * i; }
  static int UserPanel(int i) { return kPanelsPerSession * i + 1; }
  static int LostPanel(int i) { return kPanelsPerSession * i + 2; }
  static int TimePanel(int i) { return kPanelsPerSession * i + 3; }
  int LoggingPanel() const { return Count() - 1; }
  // Session of a letter panel, -1 for every other panel.
  int SessionOfLetterPanel(int k) const;

  // The narrowest window that shows every panel: the widths of all panels
  // but the last, the text width of "Logging       " + 2, and the bar height.
  int MinWidth(int loggingTextWidth, int barHeight) const;

  // "Debug Logging ", "Debug         ", "Logging       " or "".
  static std::string LoggingText(bool debugActive, bool logFileActive);
  // "User: -" for the id 255 (none), else "User: <id>".
  static std::string UserText(int userId);

 private:
  std::vector<TStatusPanel> FPanels;
};
