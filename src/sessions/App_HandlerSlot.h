#pragma once
// One event handler that an owner sets and detaches on the UI thread while a
// worker thread raises the event. The worker hands the call to the UI thread
// and waits; the handler is looked up again there, because the owner may have
// detached it meanwhile (detaching happens on the UI thread too, so a handler
// never runs after its owner let go of it).

#include <mutex>
#include <utility>

#include "sessions/App_UiDispatcher.h"

template <class F>
class THandlerSlot {
 public:
  void Set(F handler) {
    std::lock_guard<std::mutex> g(FLock);
    FHandler = std::move(handler);
  }
  void Clear() { Set(nullptr); }
  bool IsSet() const {
    std::lock_guard<std::mutex> g(FLock);
    return static_cast<bool>(FHandler);
  }
  F Get() const {
    std::lock_guard<std::mutex> g(FLock);
    return FHandler;
  }
  // The handler, leaving the slot empty: for an event that comes once.
  F Take() {
    std::lock_guard<std::mutex> g(FLock);
    F h = std::move(FHandler);
    FHandler = nullptr;
    return h;
  }
  // Runs the handler on the UI thread with `args` and waits for it. False,
  // without a call to the UI thread, when no handler is set.
  template <class... A>
  bool CallOnUi(TUiDispatcher& ui, const A&... args) const {
    if (!IsSet()) return false;
    ui.RunOnUiThreadAndWait([&] {
      if (F h = Get()) h(args...);
    });
    return true;
  }

 private:
  mutable std::mutex FLock;
  F FHandler;
};
