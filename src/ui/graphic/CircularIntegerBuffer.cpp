/*
 * Keeps the newest Size values in a fixed vector, with an oldest index, a write index, a fill
 * count and a count of values not yet handed out. Write advances all four. The readers index back
 * from the write index, and only the span version of GetLastValues lowers the new count.
 */
#include "ui/graphic/CircularIntegerBuffer.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "foundation/LogUnit.h"

TCircularIntegerBuffer::TCircularIntegerBuffer(int count, int logId)
    : FLogId(logId), FBuffer(static_cast<size_t>(std::max(count, 1)), 0), FSize(std::max(count, 1)) {}

// This wraps only once, so back must lie in 0 ... Size; with Size 5 and write index 1, back 3
// gives index 3.
int TCircularIntegerBuffer::IndexBack(int back) const {
  int x = FWriteIndex - back;
  if (x < 0) x += FSize;
  return x;
}

void TCircularIntegerBuffer::Write(int value) {
  FBuffer[static_cast<size_t>(FWriteIndex)] = value;
  if (++FWriteIndex >= FSize) FWriteIndex -= FSize;
  // The new count runs round like the indices: a reader that fell a whole
  // buffer behind starts counting again.
  if (++FNewCount >= FSize) FNewCount -= FSize;
  // Once the buffer is full, the oldest index moves with the write index, so both point at the
  // slot the next write overwrites.
  if (FAmount < FSize) {
    ++FAmount;
  } else if (++FFirstIndex >= FSize) {
    FFirstIndex -= FSize;
  }
}

int TCircularIntegerBuffer::GetValue(int index) const {
  if (index < 0 || index >= FAmount) return DefaultValue;
  int x = FFirstIndex + index;
  if (x >= FSize) x -= FSize;
  return FBuffer[static_cast<size_t>(x)];
}

int TCircularIntegerBuffer::GetLastValue() const {
  if (FAmount == 0) return DefaultValue;
  return FBuffer[static_cast<size_t>(IndexBack(1))];
}

std::vector<int> TCircularIntegerBuffer::GetLastValues(int count) const {
  const int n = std::clamp(count, 0, FAmount);
  std::vector<int> r(static_cast<size_t>(n));
  const int offset = IndexBack(n);
  for (int k = 0; k < n; ++k) {
    int x = offset + k;
    if (x >= FSize) x -= FSize;
    r[static_cast<size_t>(k)] = FBuffer[static_cast<size_t>(x)];
  }
  return r;
}

int TCircularIntegerBuffer::GetLastValues(int count, std::span<int> dest) {
  const int result = std::min(std::clamp(count, 0, FAmount), static_cast<int>(dest.size()));
  const int offset = IndexBack(result);
  // Formatted on the stack: this runs every display tick.
  const bool logging = FLogId >= 0;
  if (logging) {
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line),
                   "TCircularIntegerBuffer.GetLastValues: FAmount={}, Result={}, FNewCount={}, "
                   "FFirstIndex={}, offset={}",
                   FAmount, result, FNewCount, FFirstIndex, offset);
    LogIt(FLogId, std::string_view(line.data(), line.size()));
  }
  const auto src = FBuffer.begin() + offset;
  if (offset + result <= FSize) {
    std::copy(src, src + result, dest.begin());
  } else {
    // Up to the end of the storage, then the rest from its start.
    const int first = FSize - offset;
    if (logging) {
      fmt::memory_buffer line;
      fmt::format_to(std::back_inserter(line), "in zwei Happen: anz={}", first);
      LogIt(FLogId, std::string_view(line.data(), line.size()));
    }
    std::copy(src, FBuffer.end(), dest.begin());
    std::copy(FBuffer.begin(), FBuffer.begin() + (result - first), dest.begin() + first);
  }
  // The new count drops by the number copied and stops at zero, even when the copy reached back
  // past the new values.
  FNewCount = std::max(FNewCount - result, 0);
  return result;
}

void TCircularIntegerBuffer::Reset() {
  // The old numbers stay in the vector but cannot be read, because every reader is bounded by
  // FAmount; DefaultValue is kept.
  FFirstIndex = 0;
  FWriteIndex = 0;
  FAmount = 0;
  FNewCount = 0;
}
