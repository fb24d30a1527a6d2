#pragma once
// Manual-reset event: stays signalled until reset, wakes every waiter. Devices
// set it when bytes arrive; readers wait on it with a bounded time-out.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class TEvent {
 public:
  explicit TEvent(bool initialState = false);
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // True when the event is (or becomes) signalled within timeoutMs; false on time-out.
  // The event stays signalled.
  bool WaitFor(uint32_t timeoutMs);
  bool IsSet() const { return FSignaled.load(std::memory_order_acquire); }

 private:
  std::mutex FLock;
  std::condition_variable FCond;
  // Written under FLock; read without it only to skip redundant set/reset on the hot path.
  std::atomic<bool> FSignaled;
};
