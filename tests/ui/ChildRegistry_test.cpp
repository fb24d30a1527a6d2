/*
 * Tests the slot array that registers child windows, and the numbering of child windows that share
 * a title. The array hands out the lowest free slot, reopens cleared slots, grows when asked for a
 * slot while full or when set past its end, and reads out-of-range slots as empty.
 * SameCaptionNumbers numbers equal titles in slot order and gives 0 to unique titles and closed
 * slots. Fake windows are distinct addresses inside one static char array.
 */
#include "ui/main/ChildRegistry.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

// The registry only stores and compares window pointers, so distinct
// addresses stand in for windows.
std::array<char, 64> gWindows{};
// Each k from 0 to 63 gives its own address in gWindows; at() throws for k outside that range, so
// every test keeps its window numbers below 64.
TMDIChild* Window(int k) {
  return reinterpret_cast<TMDIChild*>(&gWindows.at(static_cast<size_t>(k)));
}

// These ids are stored beside each window; the tests only check that the id set is read back and
// that a cleared slot reads id 0.
constexpr int kTextView = 3;
constexpr int kGraphView = 5;

}  // namespace

// Slots 0, 1 and 2 are taken in order; after slot 1 is cleared it is the next free slot, ahead of
// slot 3.
TEST(TChildArray, AClosedSlotIsTakenByTheNextWindow) {
  TChildArray a;
  for (int k = 0; k < 3; ++k) {
    const int slot = a.NextFreeSlot();
    EXPECT_EQ(slot, k);
    a.Set(slot, kTextView, Window(k));
  }
  a.Clear(1);
  EXPECT_EQ(a.At(1).Id, 0);
  EXPECT_EQ(a.At(1).View, nullptr);
  EXPECT_EQ(a.FindSlot(Window(1)), -1);
  EXPECT_EQ(a.NextFreeSlot(), 1);
  EXPECT_EQ(a.UsedSlots(), (std::vector<int>{0, 2}));
  EXPECT_EQ(a.UsedCount(), 2);
}

TEST(TChildArray, AFullArrayDoublesAndKeepsItsWindows) {
  TChildArray a;
  ASSERT_EQ(a.Size(), TChildArray::kInitialSlots);
  for (int k = 0; k < TChildArray::kInitialSlots; ++k) {
    a.Set(a.NextFreeSlot(), kTextView, Window(k));
  }

  // The literal 20 and 40 assume kInitialSlots is 20: once every slot is used, asking for a free
  // slot doubles the array and answers its first new slot.
  EXPECT_EQ(a.NextFreeSlot(), 20);
  EXPECT_EQ(a.Size(), 40);
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(a.At(k).View, Window(k)) << "slot " << k;
    EXPECT_EQ(a.FindSlot(Window(k)), k);
  }
  EXPECT_EQ(a.UsedCount(), 20);
  // The answered slot is not taken until it is set.
  EXPECT_EQ(a.NextFreeSlot(), 20);
  EXPECT_EQ(a.Size(), 40);
}

// With no slots at all, NextFreeSlot must still grow the array and answer slot 0.
TEST(TChildArray, AnArrayWithoutSlotsStillGrows) {
  TChildArray a(0);
  EXPECT_EQ(a.NextFreeSlot(), 0);
  EXPECT_GE(a.Size(), 1);
}

// Setting slot 45 grows the array to at least 46 slots, and UsedSlots lists the used slots in
// ascending order.
TEST(TChildArray, SettingASlotBeyondTheArrayGrowsIt) {
  TChildArray a;
  a.Set(2, kTextView, Window(2));
  a.Set(45, kGraphView, Window(45));
  EXPECT_GE(a.Size(), 46);
  EXPECT_EQ(a.At(45).Id, kGraphView);
  EXPECT_EQ(a.At(45).View, Window(45));
  EXPECT_EQ(a.At(2).View, Window(2));
  EXPECT_EQ(a.UsedSlots(), (std::vector<int>{2, 45}));
  EXPECT_EQ(a.FindSlot(Window(45)), 45);
  // The gap stays free and is handed out first.
  EXPECT_EQ(a.NextFreeSlot(), 0);
}

TEST(TChildArray, SlotsOutsideTheArrayReadEmptyAndAreLeftAlone) {
  TChildArray a;
  a.Set(0, kTextView, Window(0));
  // Cases are one before the start, 20 (just past the end of 20 slots) and far beyond; Clear
  // leaves all of them alone.
  for (const int slot : {-1, 20, 1000}) {
    a.Clear(slot);
    EXPECT_EQ(a.At(slot).Id, 0) << "slot " << slot;
    EXPECT_EQ(a.At(slot).View, nullptr) << "slot " << slot;
  }
  // A negative slot is ignored by Set: the array neither grows nor records the window.
  a.Set(-1, kTextView, Window(1));
  EXPECT_EQ(a.Size(), TChildArray::kInitialSlots);
  EXPECT_EQ(a.UsedSlots(), (std::vector<int>{0}));
}

TEST(TChildArray, OnlyRegisteredWindowsAreFound) {
  TChildArray a;
  a.Set(4, kTextView, Window(4));
  EXPECT_EQ(a.FindSlot(Window(4)), 4);
  EXPECT_EQ(a.FindSlot(Window(5)), -1);
  // Empty slots hold no window, so null is not found in them.
  EXPECT_EQ(a.FindSlot(nullptr), -1);
}

namespace {

using Titles = std::vector<std::optional<std::string>>;

// Each titles entry stands for one slot, with nullopt for a closed slot; numbers holds the
// expected number for each slot.
struct CaptionCase {
  const char* what;
  Titles titles;
  std::vector<int> numbers;
};

}  // namespace

TEST(SameCaptionNumbers, EqualTitlesAreNumberedInSlotOrder) {
  const std::optional<std::string> none;
  // Comparison is exact: case and a trailing space make titles differ, and an empty string is a
  // title. Each group of equal titles is numbered from 1 in slot order, for example A at slots 0,
  // 2 and 4 gets 1, 2, 3, and interleaved pairs are numbered per group.
  const std::vector<CaptionCase> cases = {
      {"no windows", {}, {}},
      {"unique titles", {"A", "B", none, "C"}, {0, 0, 0, 0}},
      {"three equal among others", {"A", "B", "A", none, "A"}, {1, 0, 2, 0, 3}},
      {"the first of two closed", {none, "A"}, {0, 0}},
      {"two pairs interleaved", {"A", "B", "B", "A"}, {1, 1, 2, 2}},
      {"equal only when spelt alike", {"Graph", "graph", "Graph "}, {0, 0, 0}},
      {"empty text is a title", {"", none, ""}, {1, 0, 2}},
  };
  for (const CaptionCase& c : cases) {
    EXPECT_EQ(SameCaptionNumbers(c.titles), c.numbers) << c.what;
  }
}
