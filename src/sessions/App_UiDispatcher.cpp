#include "sessions/App_UiDispatcher.h"

#include <utility>

TQueuedUiDispatcher::TQueuedUiDispatcher() : FUiThread(std::this_thread::get_id()) {}

TQueuedUiDispatcher::~TQueuedUiDispatcher() { Shutdown(); }

void TQueuedUiDispatcher::SetUiThread() {
  std::lock_guard<std::mutex> g(FLock);
  FUiThread = std::this_thread::get_id();
}

bool TQueuedUiDispatcher::IsUiThread() const {
  std::lock_guard<std::mutex> g(FLock);
  return FUiThread == std::this_thread::get_id();
}

size_t TQueuedUiDispatcher::PendingCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return FQueue.size();
}

bool TQueuedUiDispatcher::WaitUntilPending(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(FLock);
  return FQueued.wait_for(g, timeout, [&] { return !FQueue.empty(); });
}

bool TQueuedUiDispatcher::RunOnUiThreadAndWait(std::function<void()> call) {
  if (IsUiThread()) {
    call();
    return true;
  }
  auto waiter = std::make_shared<TWaiter>();
  std::unique_lock<std::mutex> g(FLock);
  if (FShutdown) return false;
  Queue(TItem{std::move(call), waiter, {}, 1});
  FDone.wait(g, [&] { return waiter->Done; });
  if (waiter->Error) {
    std::exception_ptr e = waiter->Error;
    g.unlock();
    std::rethrow_exception(e);
  }
  return waiter->Ran;
}

void TQueuedUiDispatcher::Queue(TItem item) {
  FQueue.push_back(std::move(item));
  FQueued.notify_all();
  if (FOnQueued) FOnQueued();
}

void TQueuedUiDispatcher::PostToUiThread(std::function<void()> call) {
  std::lock_guard<std::mutex> g(FLock);
  if (FShutdown) return;
  Queue(TItem{std::move(call), nullptr, {}, 1});
}

void TQueuedUiDispatcher::HandToUiThread(std::function<void()> call, std::string mergeKey) {
  if (IsUiThread()) {
    call();
    return;
  }
  std::lock_guard<std::mutex> g(FLock);
  if (FShutdown) return;
  // Only the newest entry merges: anything queued after it must still come after.
  if (!mergeKey.empty() && !FQueue.empty() && FQueue.back().MergeKey == mergeKey) {
    ++FQueue.back().Runs;
    return;
  }
  Queue(TItem{std::move(call), nullptr, std::move(mergeKey), 1});
}

int TQueuedUiDispatcher::ServePendingCalls(std::chrono::milliseconds maxWait) {
  std::unique_lock<std::mutex> g(FLock);
  if (FShutdown) {
    // Nothing will be served any more: the caller still waits, it must not spin.
    FQueued.wait_for(g, maxWait, [] { return false; });
    return 0;
  }
  FQueued.wait_for(g, maxWait, [&] { return !FQueue.empty() || FShutdown; });
  // Only what is queued now: a call that queues another must not keep us here.
  size_t n = FQueue.size();
  int ran = 0;
  while (n-- > 0 && !FQueue.empty()) {
    TItem item = std::move(FQueue.front());
    FQueue.pop_front();
    g.unlock();
    std::exception_ptr error;
    try {
      for (size_t r = 0; r < item.Runs; ++r) item.Call();
    } catch (...) {
      error = std::current_exception();
    }
    ++ran;
    // The call's captures may refer to the waiting caller: drop them before
    // the caller is released.
    item.Call = nullptr;
    g.lock();
    if (item.Waiter) {
      item.Waiter->Done = true;
      item.Waiter->Ran = true;
      item.Waiter->Error = error;
      FDone.notify_all();
    }
  }
  return ran;
}

void TQueuedUiDispatcher::Shutdown() {
  std::deque<TItem> dropped;
  {
    std::lock_guard<std::mutex> g(FLock);
    FShutdown = true;
    dropped.swap(FQueue);
    for (TItem& item : dropped)
      if (item.Waiter) item.Waiter->Done = true;
    FDone.notify_all();
    FQueued.notify_all();
  }
  // Dropped calls may own objects whose destructors want this dispatcher's
  // lock; they go out of scope here, after it is released.
}
