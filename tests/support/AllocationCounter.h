#pragma once
// How often the calling thread allocated through the global operator new.
// support/AllocationCounter.cpp replaces that operator; a program using this
// header links it once (a second replacement would not link).

#include <cstdint>

namespace vel_test {

// This thread's allocations since it started.
uint64_t ThreadAllocations();

// This thread's allocations since the object was made.
class TAllocationScope {
 public:
  TAllocationScope() : FStart(ThreadAllocations()) {}
  uint64_t Count() const { return ThreadAllocations() - FStart; }

 private:
  uint64_t FStart;
};

}  // namespace vel_test
