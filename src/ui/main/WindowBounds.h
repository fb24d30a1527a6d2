#pragma once
// Where a window may go: bounds read from the settings file are taken only
// as far as they fit the room there is. The main window stays on a screen,
// a child window inside the visible part of the MDI area, so a hand-edited or
// stale file can never make a window nobody can reach, or one so large that
// its image alone costs gigabytes.
//
// Pure logic, no widgets.

#include <string>
#include <vector>

struct TBounds {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  bool operator==(const TBounds&) const = default;
};

class TAppSettings;

// Any of prefix + "Left", "Top", "Width", "Height" is in the settings. Asked
// before the bounds are read: a read adds the default.
bool BoundsStored(const TAppSettings& settings, const std::string& prefix);

// "<left>, <top>, <width> x <height>", for messages.
std::string BoundsText(const TBounds& b);

// The wanted bounds moved and shrunk into `room`: the size at most the room's
// (and at least the minimum, even where the room is smaller), the position so
// that the whole window lies inside, moved as little as possible.
TBounds FitInside(const TBounds& wanted, const TBounds& room, int minWidth, int minHeight);

// The screen the window belongs on: the one it overlaps most, else the one
// nearest to it; -1 without screens.
int ScreenFor(const TBounds& wanted, const std::vector<TBounds>& screens);

// The main window on the screen it belongs on (see ScreenFor); unchanged
// without screens.
TBounds FitOnScreens(const TBounds& wanted, const std::vector<TBounds>& screens, int minWidth, int minHeight);
