/*
 * Holds the status bar panels' texts and designed widths: one group of kSessionPanels panels per
 * session, beginning with its letter panel, then a single logging panel at the end. Sessions are
 * added by repeating the first group just before the logging panel.
 */
#include "ui/main/StatusPanels.h"

#include <string>

namespace {

constexpr int kSessionPanels = TStatusPanels::kPanelsPerSession;

std::string SessionLetterText(int i) {
  // Sessions 0 to 25 get [A] to [Z]; any other index gets [?].
  const char letter = i >= 0 && i < 26 ? static_cast<char>('A' + i) : '?';
  return std::string{'[', letter, ']'};
}

}  // namespace

TStatusPanels::TStatusPanels()
    : FPanels{
          {20, "", true, false},
          {40, "User: -", false, false},
          {50, "Lost: -", false, false},
          {94, "Time: -", false, false},
          {104, "Debug Logging ", true, true},
      } {}

void TStatusPanels::SetText(int k, const std::string& text) {
  if (k < 0 || k >= Count()) return;
  FPanels[static_cast<size_t>(k)].Text = text;
}

void TStatusPanels::AddSession(int i) {
  if (i < 0) return;
  // AddSession(2) grows the list to three groups plus the logging panel. The copies carry session
  // 0's current texts, and only the letter text is replaced afterwards.
  while (Count() < kSessionPanels * i + kSessionPanels + 1) {
    // Copy first: inserting may move the panels being copied.
    const std::vector<TStatusPanel> first(FPanels.begin(), FPanels.begin() + kSessionPanels);
    FPanels.insert(FPanels.end() - 1, first.begin(), first.end());
  }
  SetText(LetterPanel(i), SessionLetterText(i));
}

void TStatusPanels::ClearSession(int i) {
  // A session without panels would otherwise reach the logging panel.
  if (i < 0 || TimePanel(i) >= LoggingPanel()) return;
  for (int k = LetterPanel(i); k <= TimePanel(i); ++k) SetText(k, "-");
}

int TStatusPanels::SessionOfLetterPanel(int k) const {
  // Letter panels are the multiples of the group size that lie before the logging panel.
  if (k < 0 || k >= LoggingPanel() || k % kSessionPanels != 0) return -1;
  return k / kSessionPanels;
}

int TStatusPanels::MinWidth(int loggingTextWidth, int barHeight) const {
  int width = 0;
  // Uses the unscaled designed widths.
  for (int k = 0; k < LoggingPanel(); ++k) width += FPanels[static_cast<size_t>(k)].Width;
  return width + loggingTextWidth + 2 + barHeight;
}

std::string TStatusPanels::LoggingText(bool debugActive, bool logFileActive) {
  if (debugActive && logFileActive) return "Debug Logging ";
  if (debugActive) return "Debug         ";
  if (logFileActive) return "Logging       ";
  return "";
}

std::string TStatusPanels::UserText(int userId) {
  constexpr int kNoUser = 255;
  // 255 means no user; an id of 12 gives "User: 12".
  return userId == kNoUser ? "User: -" : "User: " + std::to_string(userId);
}
