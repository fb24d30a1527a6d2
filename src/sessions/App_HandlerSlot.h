#pragma once
// One event handler that an owner sets and detaches on the UI thread while a
// worker thread raises the event. The worker hands the call to the UI thread
// without waiting; the handler is looked up again there, because the owner may
// have detached it meanwhile (detaching happens on the UI thread too, so a
// handler never runs after its owner let go of it). The handler lives in a
// shared part that queued calls keep, so a call may outlive the slot's owner.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "sessions/App_UiDispatcher.h"

template <class F>
class THandlerSlot {
 public:
  void Set(F handler) {
    std::lock_guard<std::mutex> g(FShared->Lock);
    FShared->Handler = std::move(handler);
  }
  void Clear() { Set(nullptr); }
  bool IsSet() const {
    std::lock_guard<std::mutex> g(FShared->Lock);
    return static_cast<bool>(FShared->Handler);
  }
  F Get() const { return FShared->Get(); }
  // The handler, leaving the slot empty: for an event that comes once.
  F Take() {
    std::lock_guard<std::mutex> g(FShared->Lock);
    F h = std::move(FShared->Handler);
    FShared->Handler = nullptr;
    return h;
  }
  // The handler's call with copies of `args`, to run later: it calls the
  // handler set at that time, if any.
  template <class... A>
  std::function<void()> Bind(A... args) const {
    return [shared = FShared, ... args = std::move(args)] {
      if (F h = shared->Get()) h(args...);
    };
  }
  // Equal for calls of this slot with the same `text`: repeated news merge
  // while they wait for the UI thread (TUiDispatcher::HandToUiThread).
  std::string MergeKey(std::string_view text) const {
    const TShared* slot = FShared.get();
    std::string key(reinterpret_cast<const char*>(&slot), sizeof slot);
    key.append(text);
    return key;
  }
  // Hands the handler's call with `args` to the UI thread without waiting.
  // False, without a call to the UI thread, when no handler is set.
  template <class... A>
  bool HandToUi(TUiDispatcher& ui, std::string mergeKey, A... args) const {
    if (!IsSet()) return false;
    ui.HandToUiThread(Bind(std::move(args)...), std::move(mergeKey));
    return true;
  }

 private:
  struct TShared {
    mutable std::mutex Lock;
    F Handler;
    F Get() const {
      std::lock_guard<std::mutex> g(Lock);
      return Handler;
    }
  };
  std::shared_ptr<TShared> FShared = std::make_shared<TShared>();
};
