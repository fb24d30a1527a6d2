#pragma once
// The main window's registry of child windows. A slot holds the view kind and
// the window; the 1-based slot number (the window's tag) names the window in
// its settings, its log lines and SetActiveChild. A closed window leaves its
// slot empty for the next one; a full registry doubles.
//
// Also the numbering of equal captions: windows with the same title get
// 1, 2, 3, ... in slot order so that the user can tell them apart.
//
// Pure logic, no widgets: the main window stores its windows here.

#include <optional>
#include <string>
#include <vector>

class TMDIChild;

struct TChildItem {
  int Id = 0;                 // view kind, 0 for an empty slot
  TMDIChild* View = nullptr;  // borrowed; null for an empty slot
};

class TChildArray {
 public:
  static constexpr int kInitialSlots = 20;

  explicit TChildArray(int initialSlots = kInitialSlots);

  // First empty slot (0-based); when every slot is used the array doubles
  // (entries kept) and the first new slot is answered.
  int NextFreeSlot();
  // Fills a slot; grows the array when the slot lies beyond it.
  void Set(int slot, int id, TMDIChild* view);
  // Empties a slot; a slot outside the array is ignored.
  void Clear(int slot);
  int Size() const { return static_cast<int>(FItems.size()); }
  // An empty item for a slot outside the array.
  TChildItem At(int slot) const;
  // Slot of a window, -1 when it is not registered.
  int FindSlot(const TMDIChild* view) const;
  // The used slots in slot order.
  std::vector<int> UsedSlots() const;
  int UsedCount() const;

 private:
  std::vector<TChildItem> FItems;
};

// Caption numbers for one title per slot (nullopt: empty slot). In slot order,
// every later slot whose number is still 0 and whose title equals the current
// one gets the next number 2, 3, ...; if any did, the current slot gets 1.
// Unique titles and empty slots get 0.
std::vector<int> SameCaptionNumbers(const std::vector<std::optional<std::string>>& titles);
