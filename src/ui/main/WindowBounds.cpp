/*
 * Fits stored window bounds into the room available. FitOnScreens asks ScreenFor for a screen and
 * hands it to FitInside, which treats the horizontal and vertical axes separately through FitAxis.
 * BoundsStored and BoundsText serve the caller before and after reading. Positions plus sizes are
 * summed in 64 bits, so large hand-edited values cannot wrap.
 */
#include "ui/main/WindowBounds.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "foundation/App_Settings.h"

namespace {

// Sums of hand-edited values may not fit an int.
using TWide = int64_t;

// Length of the intersection of [a0,a1) and [b0,b1), or 0 when the intervals are apart or only
// touch; 0..100 and 80..300 overlap by 20.
TWide Overlap(TWide a0, TWide a1, TWide b0, TWide b1) { return std::max<TWide>(0, std::min(a1, b1) - std::max(a0, b0)); }

// One axis of FitInside.
void FitAxis(int& start, int& length, int roomStart, int roomLength, int minLength) {
  // A negative room counts as none. The length is the wanted one capped by the room, then raised
  // to minLength, so the minimum beats a smaller room: wanted 3000, room 1920 and min 400 give
  // 1920, while room 300 gives 400.
  const TWide room = std::max(0, roomLength);
  const TWide wanted = length;
  const TWide fitted = std::max<TWide>(std::min(wanted, room), minLength);
  length = static_cast<int>(fitted);
  const TWide lowest = roomStart;
  // highest is the last start that keeps the far edge inside. When the length exceeds the room it
  // falls to roomStart, so an oversized window is pinned to the room's start. With room 0..1920,
  // length 800 and start 1500, the start is clamped to 1120.
  const TWide highest = std::max(lowest, roomStart + room - fitted);
  start = static_cast<int>(std::clamp<TWide>(start, lowest, highest));
}

}  // namespace

bool BoundsStored(const TAppSettings& settings, const std::string& prefix) {
  for (const char* key : {"Left", "Top", "Width", "Height"})
    if (settings.IndexOfName(prefix + key) >= 0) return true;
  return false;
}

std::string BoundsText(const TBounds& b) { return fmt::format("{}, {}, {} x {}", b.Left, b.Top, b.Width, b.Height); }

TBounds FitInside(const TBounds& wanted, const TBounds& room, int minWidth, int minHeight) {
  TBounds b = wanted;
  FitAxis(b.Left, b.Width, room.Left, room.Width, minWidth);
  FitAxis(b.Top, b.Height, room.Top, room.Height, minHeight);
  return b;
}

int ScreenFor(const TBounds& wanted, const std::vector<TBounds>& screens) {
  int best = -1;
  TWide bestOverlap = 0;
  double bestDistance = std::numeric_limits<double>::max();
  // Negative sizes count as zero, so the centre of such a window is its corner.
  const TWide w = std::max(0, wanted.Width), h = std::max(0, wanted.Height);
  const TWide cx = TWide{wanted.Left} + w / 2, cy = TWide{wanted.Top} + h / 2;
  for (size_t i = 0; i < screens.size(); ++i) {
    const TBounds& s = screens[i];
    const TWide overlap = Overlap(wanted.Left, wanted.Left + w, s.Left, TWide{s.Left} + s.Width) *
                          Overlap(wanted.Top, wanted.Top + h, s.Top, TWide{s.Top} + s.Height);
    // Without any overlap the nearest screen by the window's centre.
    const TWide dx = std::max<TWide>({0, s.Left - cx, cx - (TWide{s.Left} + s.Width)});
    const TWide dy = std::max<TWide>({0, s.Top - cy, cy - (TWide{s.Top} + s.Height)});
    const double distance = static_cast<double>(dx) * static_cast<double>(dx) + static_cast<double>(dy) * static_cast<double>(dy);
    // Overlap outranks distance: a screen without overlap is taken only while no earlier screen
    // overlapped. Both comparisons are strict, so ties keep the earlier screen. A zero-size window
    // never overlaps and gets the nearest screen by its centre.
    if (overlap > bestOverlap || (overlap == 0 && bestOverlap == 0 && distance < bestDistance)) {
      best = static_cast<int>(i);
      bestOverlap = overlap;
      bestDistance = distance;
    }
  }
  return best;
}

TBounds FitOnScreens(const TBounds& wanted, const std::vector<TBounds>& screens, int minWidth, int minHeight) {
  const int screen = ScreenFor(wanted, screens);
  // Without screens the bounds pass unchanged.
  if (screen < 0) return wanted;
  return FitInside(wanted, screens[static_cast<size_t>(screen)], minWidth, minHeight);
}
