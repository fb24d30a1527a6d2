#pragma once
// A fixed ring of integers that keeps the newest values. The graphic window
// stores in it which second-session sample each first-session column showed,
// so that a full redraw can show the same samples again.
//
// Pure logic, no widgets. UI thread only.

#include <span>
#include <vector>

class TCircularIntegerBuffer {
 public:
  // `count` values of room (at least one); every counter starts at 0.
  TCircularIntegerBuffer(int count, int logId);

  // Stores at the write index. Once full, the oldest value is overwritten.
  void Write(int value);
  // Relative to the oldest value; DefaultValue outside 0 .. Amount() - 1.
  int GetValue(int index) const;
  // The newest value, or DefaultValue when empty.
  int GetLastValue() const;
  // The newest min(count, Amount()) values, oldest first.
  std::vector<int> GetLastValues(int count) const;
  // The same into `dest` (at most dest.size() values), without allocating;
  // the values handed out no longer count as new. Returns how many it copied.
  int GetLastValues(int count, std::span<int> dest);
  void Reset();

  int Size() const { return FSize; }
  int Amount() const { return FAmount; }
  int NewCount() const { return FNewCount; }
  // Room for values not yet read.
  int AvailableSpace() const { return FSize - FNewCount; }

  // Answered for indices with no value.
  int DefaultValue = 0;

 private:
  // Buffer index of the value `back` places before the write index (1 = newest).
  int IndexBack(int back) const;

  int FLogId;
  std::vector<int> FBuffer;
  int FSize;
  int FFirstIndex = 0;
  int FWriteIndex = 0;
  int FAmount = 0;
  int FNewCount = 0;
};
