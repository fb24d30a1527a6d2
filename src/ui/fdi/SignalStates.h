#pragma once
// The digital-input window's logic without widgets: the states of the 32
// inputs of one board (current levels, reference levels, latched changes,
// switched-off inputs, what a click and "Clear All" do) and the arithmetic of
// the lamp row (lamp size from the panel length, shadow offset, separators,
// which lamp a point hits), plus the window's size limits.
//
// Inputs count from 1; input i is bit 1 << (i - 1) of a board's word.
//
// Pure logic, no widgets.

#include <array>
#include <cstdint>
#include <vector>

#include "foundation/QZ_CommonTypes.h"

// First word: the current level; second: the reference level, shown after a change.
enum TSignalState { ssInactive, ssHigh, ssLow, ssHighHigh, ssHighLow, ssLowLow, ssLowHigh };

inline constexpr int kMaxSignals = 32;
// Lamp colours (0x00BBGGRR), also the legend of the bottom bar.
inline constexpr TColor kSignalHighColor = 0x0080FF;
inline constexpr TColor kSignalLowColor = 0xA09E5F;

// How one lamp is filled: the front square and the shadow square behind it.
struct TSignalLook {
  bool FrontFilled = false;
  TColor Front = 0;
  bool ShadowShown = false;
  bool ShadowFilled = false;
  TColor Shadow = 0;
};
TSignalLook SignalLook(TSignalState state);

// The states of one board.
class TSignalStates {
 public:
  explicit TSignalStates(int count = kMaxSignals);

  int Count() const { return FCount; }
  // 1 ... 32; inputs above the count are ignored.
  void SetCount(int n);

  // A new word of the board. The first one is taken as the reference with no
  // change latched. True when a lamp changed its state.
  bool SetSignalLevels(uint32_t levels);
  uint32_t SignalLevels() const { return FHigh; }
  uint32_t ReferenceLevels() const { return FLastHigh; }
  uint32_t ChangedSignals() const { return FHighChanged; }
  bool LevelSet() const { return FLevelSet; }

  // Bit set: the input is switched off. The first change of the mask turns
  // "show all" off, so that switched-off inputs disappear. True when a lamp
  // changed its state or its visibility.
  bool SetInactiveSignals(uint32_t mask);
  uint32_t InactiveSignals() const { return FInactiveSignals; }
  // The user's choice; it outlasts the first-change rule above.
  void SetShowAllSignals(bool on);
  bool ShowAllSignals() const { return FShowAllSignals; }

  TSignalState State(int i) const;
  bool Shown(int i) const;
  // Bit set for every input that has a lamp on screen.
  uint32_t ShownMask() const;

  // A changed lamp takes the current level as its reference; a plain lamp is
  // switched off; a switched-off lamp comes back with no change.
  void Click(int i);
  // Every reference becomes the current level. The latched changes stay, so
  // a changed input shows one colour twice until it is clicked.
  void ClearAll();

 private:
  bool Recompute();
  uint32_t CountMask() const;

  int FCount;
  uint32_t FHigh = 0;
  uint32_t FLastHigh = 0;
  uint32_t FHighChanged = 0;
  bool FLevelSet = false;
  uint32_t FInactiveSignals = 0;
  bool FInactiveSet = false;
  bool FShowAllSignals = true;
  std::array<TSignalState, kMaxSignals> FSignals{};
};

// --- the lamp row -------------------------------------------------------------------------

inline constexpr int kSignalMinSize = 11;
inline constexpr int kSignalMaxSize = 50;
inline constexpr int kSignalMargin = 1;      // around each lamp and at both ends
inline constexpr int kSeparatorWidth = 3;
inline constexpr int kSeparatorSpace = 4;    // after inputs 8, 16 and 24
inline constexpr int kSignalNumberStrip = 20;  // numbers above a horizontal row, before names

// round(0.2 x size): how far the shadow sits behind the front.
int SignalShadowOffset(int size);

// Where the lamps of one row go, measured along the row from its start and
// across it from its edge. A lamp is a square of Size; its front is the
// square of Size - Offset at its corner, its shadow the same moved by Offset.
struct TSignalLayout {
  int Size = kSignalMinSize;
  int Offset = 0;
  double Pitch = 0;
  // Start of input i's lamp at [i - 1]; -1 for an input without a lamp.
  std::array<int, kMaxSignals> Position{};
  // Start of each separator line.
  std::vector<int> Separators;
  // The row's size across: the lamp and its margins.
  int Extent = 0;
};

// `shown` has a bit for every input with a lamp among the first `count`.
TSignalLayout LayoutSignals(int length, int count, uint32_t shown);

// The input whose lamp holds the point, 0 for none.
int SignalAt(const TSignalLayout& layout, int along, int across);

// --- the window ---------------------------------------------------------------------------

struct TWindowMinimum {
  int Width = 0;
  int Height = 0;
};
// The window's size limits for the orientation and the boards shown (1 ... 4).
TWindowMinimum FDIWindowMinimum(bool horizontal, int boards);
