// The digital-input lamps without widgets: how a board's words, clicks and
// "Clear All" turn into lamp states, how the lamps are filled, where they go
// in a row, and the window's size limits.

#include "ui/fdi/SignalStates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Inputs are numbered from 1 to 32: Bit(1) is 0x1 and Bit(32) is 0x80000000, and Bit(13) - 1 masks
// inputs 1 to 12.
constexpr uint32_t Bit(int i) { return uint32_t{1} << (i - 1); }

// --- states -------------------------------------------------------------------------------

TEST(SignalStates, TheFirstWordBecomesTheReferenceWithoutLatchingAChange) {
  // Before the first word, no level is set; the first word becomes the reference and every lamp is
  // plain high or low.
  TSignalStates s;
  EXPECT_FALSE(s.LevelSet());
  s.SetSignalLevels(Bit(1) | Bit(3) | Bit(32));
  EXPECT_TRUE(s.LevelSet());
  EXPECT_EQ(s.ReferenceLevels(), Bit(1) | Bit(3) | Bit(32));
  EXPECT_EQ(s.ChangedSignals(), 0u);
  EXPECT_EQ(s.State(1), ssHigh);
  EXPECT_EQ(s.State(2), ssLow);
  EXPECT_EQ(s.State(3), ssHigh);
  EXPECT_EQ(s.State(32), ssHigh);
}

struct THistoryCase {
  std::vector<int> Levels;  // one input's level in successive words
  TSignalState Expected;
};

// The same histories on the first input, one in the middle and the top bit.
TEST(SignalStates, EachLevelHistoryEndsInTheStateOfItsCurrentAndLatchedReferenceLevel) {
  // The state names give the current level, then the reference. {0, 1} rises from a low reference,
  // giving HighLow; {0, 1, 0} returns low but keeps the change latched, giving LowLow rather than
  // plain Low. Only histories that never move stay plain.
  const std::vector<THistoryCase> cases = {
      {{1}, ssHigh},          {{0}, ssLow},           {{1, 1, 1}, ssHigh},   {{0, 0}, ssLow},
      {{0, 1}, ssHighLow},    {{1, 0}, ssLowHigh},    {{0, 1, 0}, ssLowLow}, {{1, 0, 1}, ssHighHigh},
      {{0, 1, 1}, ssHighLow}, {{1, 0, 1, 0}, ssLowHigh},
  };
  // The first input, a middle one and the top bit; the top input takes 31 as its neighbour because
  // there is no input 33.
  for (int input : {1, 17, 32}) {
    for (const THistoryCase& c : cases) {
      std::string history;
      for (int l : c.Levels) history += std::to_string(l);
      SCOPED_TRACE("input " + std::to_string(input) + ", levels " + history);
      TSignalStates s;
      // A neighbour that stays high must stay plain.
      const int neighbour = input == 32 ? 31 : input + 1;
      for (int l : c.Levels) s.SetSignalLevels((l ? Bit(input) : 0u) | Bit(neighbour));
      EXPECT_EQ(s.State(input), c.Expected);
      EXPECT_EQ(s.State(neighbour), ssHigh);
    }
  }
}

// SetSignalLevels returns true only when some lamp's look changes: a repeated word returns false.
// Clicking the plain low lamp 5 switches it off, so its rise changes nothing shown.
TEST(SignalStates, ReportsAChangeOnlyWhenALampLooksDifferent) {
  TSignalStates s;
  s.SetSignalLevels(0);
  EXPECT_FALSE(s.SetSignalLevels(0));
  EXPECT_TRUE(s.SetSignalLevels(Bit(4)));   // low -> high over low
  EXPECT_TRUE(s.SetSignalLevels(0));        // low over low
  EXPECT_FALSE(s.SetSignalLevels(0));
  s.Click(5);                               // switched off
  EXPECT_FALSE(s.SetSignalLevels(Bit(5))) << "a switched-off input shows nothing";
}

// A rise and fall leaves LowLow; one click acknowledges it to plain Low and clears the latched
// change without switching the input off.
TEST(SignalStates, ATripHighAndBackShowsLowOverLowUntilClickedThenPlainLow) {
  TSignalStates s;
  s.SetSignalLevels(0);
  s.SetSignalLevels(Bit(7));
  s.SetSignalLevels(0);
  EXPECT_EQ(s.State(7), ssLowLow);
  s.Click(7);
  EXPECT_EQ(s.State(7), ssLow);
  EXPECT_EQ(s.ChangedSignals(), 0u);
  EXPECT_EQ(s.InactiveSignals(), 0u) << "clicking a changed lamp only acknowledges it";
}

// The first click on a changed lamp acknowledges it and takes the current level as the reference;
// the second switches it off. A third click switches it back on with the level it has then, 0, as
// its reference.
TEST(SignalStates, ClicksAcknowledgeThenSwitchOffThenSwitchOnAtTheCurrentLevel) {
  TSignalStates s;
  s.SetSignalLevels(0);
  s.SetSignalLevels(Bit(2));
  ASSERT_EQ(s.State(2), ssHighLow);

  s.Click(2);
  EXPECT_EQ(s.State(2), ssHigh);
  EXPECT_EQ(s.ReferenceLevels() & Bit(2), Bit(2));

  s.Click(2);
  EXPECT_EQ(s.State(2), ssInactive);
  EXPECT_EQ(s.InactiveSignals(), Bit(2));

  s.SetSignalLevels(0);  // moves while switched off: nothing is latched
  EXPECT_EQ(s.ChangedSignals() & Bit(2), 0u);
  s.Click(2);
  EXPECT_EQ(s.State(2), ssLow);
  EXPECT_EQ(s.InactiveSignals(), 0u);
  EXPECT_EQ(s.ReferenceLevels() & Bit(2), 0u);
}

TEST(SignalStates, AnInputSwitchedOnByItsMaskStartsFromItsCurrentLevel) {
  TSignalStates s;
  s.SetSignalLevels(0);
  // Inputs 9 and 10 are off while 9 rises; dropping 9 from the mask switches it on at its current
  // high level, plain, not HighLow.
  s.SetInactiveSignals(Bit(9) | Bit(10));
  s.SetSignalLevels(Bit(9));
  s.SetInactiveSignals(Bit(10));
  EXPECT_EQ(s.State(9), ssHigh);
  EXPECT_EQ(s.State(10), ssInactive);
}

// ClearAll takes the current word as the reference, but latched changes stay: 1 rose and shows
// HighHigh, 2 fell and shows LowLow, and 3 never moved and stays plain High.
TEST(SignalStates, ClearAllTakesTheCurrentLevelsAsReferenceButKeepsTheLatchedChanges) {
  TSignalStates s;
  s.SetSignalLevels(Bit(2) | Bit(3));
  s.SetSignalLevels(Bit(1) | Bit(3));  // 1 rose, 2 fell, 3 stayed high
  s.ClearAll();
  EXPECT_EQ(s.ReferenceLevels(), Bit(1) | Bit(3));
  EXPECT_EQ(s.State(1), ssHighHigh);
  EXPECT_EQ(s.State(2), ssLowLow);
  EXPECT_EQ(s.State(3), ssHigh);

  s.Click(1);
  EXPECT_EQ(s.State(1), ssHigh);
  s.SetSignalLevels(Bit(1));  // 3 falls below its new reference
  EXPECT_EQ(s.State(3), ssLowHigh);
}

// At first every input is shown, and a mask with no change keeps it so. The first input switched
// off (3) is hidden from ShownMask. Once the user asks to show all, later switch-offs such as 4
// stay visible until showing all is turned off.
TEST(SignalStates, TheFirstChangeOfTheMaskHidesSwitchedOffInputsUntilTheUserShowsAll) {
  TSignalStates s;
  s.SetSignalLevels(0);
  s.SetInactiveSignals(0);  // no change, no effect
  EXPECT_TRUE(s.ShowAllSignals());

  s.Click(3);
  EXPECT_EQ(s.State(3), ssInactive);
  EXPECT_FALSE(s.Shown(3));
  EXPECT_EQ(s.ShownMask(), ~Bit(3));

  s.SetShowAllSignals(true);
  EXPECT_TRUE(s.Shown(3));
  s.Click(4);  // the user's choice outlasts later changes
  EXPECT_TRUE(s.Shown(4));
  EXPECT_EQ(s.State(4), ssInactive);

  s.SetShowAllSignals(false);
  EXPECT_EQ(s.ShownMask(), ~(Bit(3) | Bit(4)));
}

// With a count of 12, bit 13 is ignored and ShownMask is 0xFFF, inputs 1 to 12 only.
TEST(SignalStates, InputsAboveTheCountHaveNoLamp) {
  TSignalStates s(12);
  s.SetSignalLevels(Bit(12) | Bit(13));
  EXPECT_EQ(s.State(12), ssHigh);
  EXPECT_EQ(s.ShownMask(), Bit(13) - 1);
  EXPECT_FALSE(s.Shown(13));
}

// --- lamp colours -------------------------------------------------------------------------

TEST(SignalLook, FillsTheFrontWithTheCurrentLevelAndTheShadowWithTheReference) {
  constexpr TColor H = kSignalHighColor, L = kSignalLowColor;
  struct TCase {
    TSignalState State;
    bool FrontFilled;
    TColor Front;
    bool ShadowShown, ShadowFilled;
    TColor Shadow;
  };
  // The front shows the current level and the shadow the reference; plain states have no shadow,
  // and a switched-off input shows both outlines, with neither filled.
  const TCase cases[] = {
      {ssInactive, false, 0, true, false, 0},  // outlines only
      {ssHigh, true, H, false, false, 0},      {ssLow, true, L, false, false, 0},
      {ssHighHigh, true, H, true, true, H},    {ssHighLow, true, H, true, true, L},
      {ssLowLow, true, L, true, true, L},      {ssLowHigh, true, L, true, true, H},
  };
  EXPECT_EQ(H, 0x0080FFu);
  EXPECT_EQ(L, 0xA09E5Fu);
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.State));
    const TSignalLook l = SignalLook(c.State);
    EXPECT_EQ(l.FrontFilled, c.FrontFilled);
    // Colours are compared only where the part is filled; unfilled parts carry no meaningful
    // colour.
    if (c.FrontFilled) {
      EXPECT_EQ(l.Front, c.Front);
    }
    EXPECT_EQ(l.ShadowShown, c.ShadowShown);
    EXPECT_EQ(l.ShadowFilled, c.ShadowFilled);
    if (c.ShadowFilled) {
      EXPECT_EQ(l.Shadow, c.Shadow);
    }
  }
}

// --- the lamp row -------------------------------------------------------------------------

TEST(SignalLayout, TheShadowSitsOneFifthOfTheLampBehindTheFront) {
  // The offset is size / 5 rounded to the nearest pixel: 13 / 5 = 2.6 gives 3, 17 / 5 = 3.4 gives
  // 3, and 18 / 5 = 3.6 gives 4.
  const int cases[][2] = {{11, 2}, {12, 2}, {13, 3}, {15, 3}, {17, 3}, {18, 4}, {50, 10}};
  for (const auto& c : cases) EXPECT_EQ(SignalShadowOffset(c[0]), c[1]) << "size " << c[0];
}

// Lamps in input order, inside the row, apart by at least the margins, and
// the separators in the gaps after inputs 8, 16 and 24.
void ExpectTidyRow(const TSignalLayout& l, int length, uint32_t shown) {
  // Hidden inputs must sit at -1 and are skipped, so the gap check compares each shown lamp with
  // the previous shown one. The separator checks also skip a side whose lamp is hidden.
  int last = -1;
  int lastInput = 0;
  for (int i = 1; i <= kMaxSignals; ++i) {
    const int p = l.Position[static_cast<size_t>(i - 1)];
    if (!(shown & Bit(i))) {
      EXPECT_EQ(p, -1) << "input " << i;
      continue;
    }
    EXPECT_GE(p, kSignalMargin) << "input " << i;
    EXPECT_LE(p + l.Size, length - kSignalMargin) << "input " << i;
    if (last >= 0) {
      EXPECT_GE(p - (last + l.Size), 2 * kSignalMargin) << "inputs " << lastInput << ", " << i;
    }
    last = p;
    lastInput = i;
  }
  ASSERT_EQ(l.Separators.size(), 3u);
  for (int k = 1; k <= 3; ++k) {
    const int sep = l.Separators[static_cast<size_t>(k - 1)];
    const int before = l.Position[static_cast<size_t>(8 * k - 1)];
    const int after = l.Position[static_cast<size_t>(8 * k)];
    if (before >= 0) {
      EXPECT_GE(sep, before + l.Size) << "separator " << k;
    }
    if (after >= 0) {
      EXPECT_LE(sep + kSeparatorSpace, after) << "separator " << k;
    }
  }
}

TEST(SignalLayout, TheLampSizeIsThePitchLessItsMarginsWithinElevenToFifty) {
  struct TCase {
    int Length;
    uint32_t Shown;
    int Size;
  };
  // Hiding inputs 1 and 9 leaves 30 lamps to share 600 pixels, which lifts the size from 16 to 17;
  // three lamps would be far larger than the 50 cap allows.
  const TCase cases[] = {
      {446, ~0u, 11},                  // the narrowest horizontal window
      {600, ~0u, 16},                  // (600 - 2 - 12) / 32 = 18.3
      {700, ~0u, 19},
      {4000, ~0u, 50},                 // no bigger however long
      {600, ~(Bit(1) | Bit(9)), 17},   // switched-off inputs that are not shown leave room
      {600, Bit(1) | Bit(2) | Bit(30), 50},
  };
  // For every case, the shadow offset follows from the size, and the extent is the size plus a
  // margin on each side.
  for (const TCase& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.Length));
    const TSignalLayout l = LayoutSignals(c.Length, kMaxSignals, c.Shown);
    EXPECT_EQ(l.Size, c.Size);
    EXPECT_EQ(l.Offset, SignalShadowOffset(c.Size));
    EXPECT_EQ(l.Extent, c.Size + 2 * kSignalMargin);
    ExpectTidyRow(l, c.Length, c.Shown);
  }
}

TEST(SignalLayout, ARowTooShortKeepsTheSmallestLampsApartAndRunsPastItsEnd) {
  // 200 pixels cannot hold 32 of the smallest lamps, so the size stays at the minimum and the
  // lamps keep their spacing, running past the end of the row.
  const TSignalLayout l = LayoutSignals(200, kMaxSignals, ~0u);
  EXPECT_EQ(l.Size, kSignalMinSize);
  for (int i = 2; i <= kMaxSignals; ++i)
    EXPECT_GE(l.Position[static_cast<size_t>(i - 1)] - l.Position[static_cast<size_t>(i - 2)],
              kSignalMinSize + 2 * kSignalMargin)
        << "input " << i;
}

// Separators come only after input 8, 16 or 24 where a next input exists: 8 inputs have none and 9
// have one. Input 13 of a 12-input row has no position even though its bit is shown.
TEST(SignalLayout, ARowOfFewerInputsHasOnlyTheSeparatorsItReaches) {
  EXPECT_TRUE(LayoutSignals(300, 8, 0xFF).Separators.empty());
  EXPECT_EQ(LayoutSignals(300, 9, 0x1FF).Separators.size(), 1u);
  EXPECT_EQ(LayoutSignals(300, 12, ~0u).Position[12], -1) << "input 13 of a 12-input row";
}

// SignalAt returns the 1-based input under a point, or 0. Each shown lamp is hit at its centre and
// at both corners but not one pixel to its left; input 5 is hidden and skipped. The row just below
// the lamps and a point on the first separator also give 0.
TEST(SignalLayout, APointHitsTheLampItLiesOnAndNothingBetween) {
  const uint32_t shown = ~Bit(5);
  const TSignalLayout l = LayoutSignals(600, kMaxSignals, shown);
  const int middle = kSignalMargin + l.Size / 2;
  for (int i = 1; i <= kMaxSignals; ++i) {
    const int p = l.Position[static_cast<size_t>(i - 1)];
    if (p < 0) continue;
    EXPECT_EQ(SignalAt(l, p + l.Size / 2, middle), i);
    EXPECT_EQ(SignalAt(l, p, kSignalMargin), i) << "top left corner";
    EXPECT_EQ(SignalAt(l, p + l.Size - 1, kSignalMargin + l.Size - 1), i) << "bottom right corner";
    EXPECT_EQ(SignalAt(l, p - 1, middle), 0) << "just before input " << i;
  }
  EXPECT_EQ(SignalAt(l, l.Position[0] + 2, kSignalMargin + l.Size), 0) << "below the lamps";
  EXPECT_EQ(SignalAt(l, l.Separators[0] + 1, middle), 0);
}

// --- the window ---------------------------------------------------------------------------

TEST(SignalWindow, TheMinimumGrowsWithTheBoardsWhenHorizontalAndIsFixedWhenVertical) {
  struct TCase {
    bool Horizontal;
    int Boards, Width, Height;
  };
  // Horizontal windows are 454 wide and 124 high for up to one board, 44 higher for each further
  // board (168, 212, 256); vertical windows stay 374 by 518 however many boards there are.
  const TCase cases[] = {
      {true, 0, 454, 124},  {true, 1, 454, 124},  {true, 2, 454, 168},
      {true, 3, 454, 212},  {true, 4, 454, 256},  {false, 1, 374, 518},
      {false, 4, 374, 518},
  };
  for (const TCase& c : cases) {
    const TWindowMinimum m = FDIWindowMinimum(c.Horizontal, c.Boards);
    EXPECT_EQ(m.Width, c.Width) << c.Horizontal << " " << c.Boards;
    EXPECT_EQ(m.Height, c.Height) << c.Horizontal << " " << c.Boards;
  }
}

}  // namespace
