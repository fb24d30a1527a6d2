#include "ui/main/ChildRegistry.h"

#include <algorithm>
#include <cstddef>

namespace {

// A slot counts as taken as soon as either half is set, so that a kind
// registered before its window exists is not handed out twice.
bool IsUsed(const TChildItem& item) { return item.Id != 0 || item.View != nullptr; }

}  // namespace

TChildArray::TChildArray(int initialSlots)
    : FItems(static_cast<size_t>(std::max(initialSlots, 0))) {}

int TChildArray::NextFreeSlot() {
  for (size_t k = 0; k < FItems.size(); ++k) {
    if (!IsUsed(FItems[k])) return static_cast<int>(k);
  }
  const size_t first = FItems.size();
  FItems.resize(std::max<size_t>(first * 2, first + 1));
  return static_cast<int>(first);
}

void TChildArray::Set(int slot, int id, TMDIChild* view) {
  if (slot < 0) return;
  const auto k = static_cast<size_t>(slot);
  if (k >= FItems.size()) FItems.resize(std::max(FItems.size() * 2, k + 1));
  FItems[k] = TChildItem{id, view};
}

void TChildArray::Clear(int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= FItems.size()) return;
  FItems[static_cast<size_t>(slot)] = TChildItem{};
}

TChildItem TChildArray::At(int slot) const {
  if (slot < 0 || static_cast<size_t>(slot) >= FItems.size()) return TChildItem{};
  return FItems[static_cast<size_t>(slot)];
}

int TChildArray::FindSlot(const TMDIChild* view) const {
  // Empty slots hold null too; null is never a registered window.
  if (view == nullptr) return -1;
  for (size_t k = 0; k < FItems.size(); ++k) {
    if (FItems[k].View == view) return static_cast<int>(k);
  }
  return -1;
}

std::vector<int> TChildArray::UsedSlots() const {
  std::vector<int> used;
  for (size_t k = 0; k < FItems.size(); ++k) {
    if (IsUsed(FItems[k])) used.push_back(static_cast<int>(k));
  }
  return used;
}

int TChildArray::UsedCount() const {
  return static_cast<int>(std::count_if(FItems.begin(), FItems.end(), IsUsed));
}

std::vector<int> SameCaptionNumbers(const std::vector<std::optional<std::string>>& titles) {
  std::vector<int> numbers(titles.size(), 0);
  for (size_t i = 0; i < titles.size(); ++i) {
    if (!titles[i]) continue;
    int n = 1;
    // A slot numbered by an earlier equal title finds its followers already
    // numbered and keeps its own number.
    for (size_t j = i + 1; j < titles.size(); ++j) {
      if (numbers[j] <= 0 && titles[j] && *titles[j] == *titles[i]) numbers[j] = ++n;
    }
    if (n > 1) numbers[i] = 1;
  }
  return numbers;
}
