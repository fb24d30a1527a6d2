/*
 * Turns board words into lamp states and lamp rows into pixel positions. TSignalStates keeps the
 * current levels, the reference levels, a latch mask of inputs that differed from their reference,
 * and the switched-off mask. Every mutator ends in Recompute, which rebuilds the per-input states
 * and reports whether any changed. SignalLook turns a state into fills, LayoutSignals turns a
 * length and the shown mask into lamp positions that SignalAt hit-tests, and FDIWindowMinimum
 * gives fixed window limits.
 */
#include "ui/fdi/SignalStates.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

// Input 1 is bit 0 and input 32 the top bit; the callers keep i in 1 ... 32.
constexpr uint32_t Bit(int i) { return uint32_t{1} << (i - 1); }

}  // namespace

// The front carries the current level and the shadow the reference, so ssHighLow is a high front
// over a low shadow.
TSignalLook SignalLook(TSignalState state) {
  TSignalLook l;
  switch (state) {
    case ssInactive:
      l.ShadowShown = true;  // both outlines, so the switched-off lamp can still be found
      break;
    case ssHigh:
    case ssLow:
      l.FrontFilled = true;
      l.Front = state == ssHigh ? kSignalHighColor : kSignalLowColor;
      break;
    case ssHighHigh:
    case ssHighLow:
    case ssLowLow:
    case ssLowHigh:
      l.FrontFilled = true;
      l.Front = state == ssHighHigh || state == ssHighLow ? kSignalHighColor : kSignalLowColor;
      l.ShadowShown = true;
      l.ShadowFilled = true;
      l.Shadow = state == ssHighHigh || state == ssLowHigh ? kSignalHighColor : kSignalLowColor;
      break;
  }
  return l;
}

// --- states -------------------------------------------------------------------------------

TSignalStates::TSignalStates(int count) : FCount(std::clamp(count, 1, kMaxSignals)) {
  FSignals.fill(ssLow);
  Recompute();
}

void TSignalStates::SetCount(int n) {
  FCount = std::clamp(n, 1, kMaxSignals);
  Recompute();
}

uint32_t TSignalStates::CountMask() const {
  // This is (1 << FCount) - 1, so a count of 8 gives 0xFF; 32 is handled apart because Bit(33)
  // would shift by 32.
  return FCount >= kMaxSignals ? ~uint32_t{0} : Bit(FCount + 1) - 1;
}

bool TSignalStates::Recompute() {
  bool changed = false;
  for (int i = 1; i <= FCount; ++i) {
    const uint32_t m = Bit(i);
    TSignalState s;
    // A switched-off input latches nothing, so its changes while off are not remembered.
    if (FInactiveSignals & m) {
      s = ssInactive;
    } else {
      // The latch is sticky: an input that returns to its reference level stays latched and shows
      // ssHighHigh or ssLowLow until it is clicked or switched off and on.
      if ((FHigh ^ FLastHigh) & m) FHighChanged |= m;
      const bool high = FHigh & m;
      const bool refHigh = FLastHigh & m;
      if (!(FHighChanged & m))
        s = high ? ssHigh : ssLow;
      else if (high)
        s = refHigh ? ssHighHigh : ssHighLow;
      else
        s = refHigh ? ssLowHigh : ssLowLow;
    }
    TSignalState& old = FSignals[static_cast<size_t>(i - 1)];
    if (old != s) changed = true;
    old = s;
  }
  return changed;
}

bool TSignalStates::SetSignalLevels(uint32_t levels) {
  FHigh = levels;
  // Without this the first word would be compared with the all-low start, and every high input
  // would latch.
  if (!FLevelSet) {
    FLastHigh = levels;
    FLevelSet = true;
  }
  return Recompute();
}

bool TSignalStates::SetInactiveSignals(uint32_t mask) {
  // An unchanged mask returns before the first-change rule, so it cannot turn show-all off.
  if (mask == FInactiveSignals) return false;
  const uint32_t shownBefore = ShownMask();
  if (!FInactiveSet) {
    FInactiveSet = true;
    FShowAllSignals = false;
  }
  // An input switched on again starts from its current level, whatever it did meanwhile.
  const uint32_t back = FInactiveSignals & ~mask;
  FLastHigh = (FLastHigh & ~back) | (FHigh & back);
  FHighChanged &= ~back;
  FInactiveSignals = mask;
  const bool states = Recompute();
  return states || ShownMask() != shownBefore;
}

void TSignalStates::SetShowAllSignals(bool on) {
  FInactiveSet = true;
  FShowAllSignals = on;
}

TSignalState TSignalStates::State(int i) const {
  if (i < 1 || i > FCount) return ssInactive;
  return FSignals[static_cast<size_t>(i - 1)];
}

bool TSignalStates::Shown(int i) const {
  if (i < 1 || i > FCount) return false;
  return FShowAllSignals || !(FInactiveSignals & Bit(i));
}

uint32_t TSignalStates::ShownMask() const {
  return (FShowAllSignals ? ~uint32_t{0} : ~FInactiveSignals) & CountMask();
}

void TSignalStates::Click(int i) {
  if (i < 1 || i > FCount) return;
  const uint32_t m = Bit(i);
  // Switching on or off goes through SetInactiveSignals, so that re-enabling resets the reference
  // and the show-all rule applies; only the latched case edits the levels here.
  switch (State(i)) {
    case ssInactive:
      SetInactiveSignals(FInactiveSignals & ~m);
      break;
    case ssHigh:
    case ssLow:
      SetInactiveSignals(FInactiveSignals | m);
      break;
    default:
      FLastHigh = (FLastHigh & ~m) | (FHigh & m);
      FHighChanged &= ~m;
      Recompute();
      break;
  }
}

void TSignalStates::ClearAll() {
  FLastHigh = FHigh;
  Recompute();
}

// --- the lamp row -------------------------------------------------------------------------

int SignalShadowOffset(int size) { return static_cast<int>(std::lround(0.2 * size)); }

// Example for length 400 with 32 inputs shown: room = 400 - 2 - 3 x 4 = 386, pitch 12.06, size 10
// clamped up to 11, pitch raised to 13, so the row needs 430 pixels. At length 1000 the pitch is
// 30.81 and the size 28, and input 1 starts at round(1 + 1.41) = 2.
TSignalLayout LayoutSignals(int length, int count, uint32_t shown) {
  count = std::clamp(count, 1, kMaxSignals);
  const uint32_t countMask = count >= kMaxSignals ? ~uint32_t{0} : Bit(count + 1) - 1;
  const int n = std::popcount(shown & countMask);
  // Separators follow the count, not the shown lamps: 32 inputs give 3, 9 give 1 and 8 give none.
  const int separators = (count - 1) / 8;

  TSignalLayout l;
  l.Position.fill(-1);
  const double room = length - 2 * kSignalMargin - separators * kSeparatorSpace;
  l.Pitch = n > 0 ? room / n : 0.0;
  l.Size = std::clamp(static_cast<int>(std::floor(l.Pitch)) - 2 * kSignalMargin, kSignalMinSize,
                      kSignalMaxSize);
  // Too short a row: the lamps run past its end rather than overlap.
  l.Pitch = std::max(l.Pitch, static_cast<double>(l.Size + 2 * kSignalMargin));
  l.Offset = SignalShadowOffset(l.Size);
  l.Extent = l.Size + 2 * kSignalMargin;

  int gaps = 0;
  int j = 0;
  for (int i = 1; i <= count; ++i) {
    if (i > 1 && (i - 1) % 8 == 0) {
      // A separator sits after the j lamps shown so far, so hidden inputs before it move it toward
      // the start.
      l.Separators.push_back(kSignalMargin + gaps * kSeparatorSpace +
                             static_cast<int>(std::lround(j * l.Pitch)));
      ++gaps;
    }
    if (!(shown & Bit(i))) continue;
    // Each lamp sits in the middle of its cell.
    const double cell = kSignalMargin + gaps * kSeparatorSpace + j * l.Pitch;
    l.Position[static_cast<size_t>(i - 1)] = static_cast<int>(std::lround(cell + (l.Pitch - l.Size) / 2));
    ++j;
  }
  return l;
}

int SignalAt(const TSignalLayout& layout, int along, int across) {
  // Only the lamp square counts, so clicks in the margins hit nothing; hidden inputs hold -1 and
  // are skipped.
  if (across < kSignalMargin || across >= kSignalMargin + layout.Size) return 0;
  for (int i = 1; i <= kMaxSignals; ++i) {
    const int p = layout.Position[static_cast<size_t>(i - 1)];
    if (p >= 0 && along >= p && along < p + layout.Size) return i;
  }
  return 0;
}

// --- the window ---------------------------------------------------------------------------

TWindowMinimum FDIWindowMinimum(bool horizontal, int boards) {
  // Boards are clamped to 1 ... 4, so three horizontal boards give a height of 124 + 88 = 212.
  if (!horizontal) return {374, 518};
  // Each further board adds one panel of lamps with its number strip.
  return {454, 124 + 44 * (std::clamp(boards, 1, 4) - 1)};
}
