#pragma once
// The kinds of child window, by the number saved as "View_<n>_Id": which
// window class shows it, in which of its modes, whether it needs a counter
// session, and its entry in a session's "open" menu. One table, read by the
// main window's NewChild, the menus and the settings.

#include <span>

// View kinds of the child windows, as saved in "View_<n>_Id".
enum TViewKind : int {
  vkGraphicPhaseDiff = 1,
  vkGraphicFreqAbs = 2,
  vkGraphicFreqRel = 3,
  vkTextPhase = 4,
  vkTextPhaseDiff = 5,
  vkTextFreqAbs = 6,
  vkTextFreqRel = 7,
  vkMessages = 8,
  vkFDI = 9,
  vkRawData = 10,
  vkTextSensor = 11,
  vkGraphicSensor = 12,
  vkGraphicCustom = 13,
  vkTextCustom = 14,
  vkStability = 15,
};

// The window class of a kind.
enum TViewFamily : int { vfMessages, vfGraphic, vfText, vfRaw, vfFDI, vfSensorText, vfSensorGraphic, vfStability };

struct TViewKindInfo {
  TViewKind Kind;
  TViewFamily Family;
  int Mode;                // the window's mode (graph or text mode), -1 for its own choice
  const char* ActionName;  // the entry of a session's "open" menu, nullptr for none
  const char* Caption;
};

std::span<const TViewKindInfo> ViewKinds();
// nullptr for a number no kind has.
const TViewKindInfo* ViewKindInfo(int kind);
// Windows of sensor sessions; every other kind but the messages shows a counter.
inline bool IsSensorFamily(TViewFamily f) { return f == vfSensorText || f == vfSensorGraphic; }
