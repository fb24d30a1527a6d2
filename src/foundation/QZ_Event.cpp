#include "foundation/QZ_Event.h"

#include <chrono>

TEvent::TEvent(bool initialState) : FSignaled(initialState) {}

void TEvent::SetEvent() {
  // The ring buffer sets the event on every write: skip the lock when nothing changes.
  if (FSignaled.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FSignaled.store(true, std::memory_order_release);
  }
  FCond.notify_all();
}

void TEvent::ResetEvent() {
  if (!FSignaled.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(FLock);
  FSignaled.store(false, std::memory_order_release);
}

bool TEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(FLock);
  return FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [this] { return FSignaled.load(std::memory_order_relaxed); });
}
