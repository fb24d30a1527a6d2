#pragma once
// The application core's way onto the UI thread, on Qt's event loop. Calls
// wait in the core's own queue; each queued call posts one wake-up to the
// event loop, which then serves the queue. A UI thread that waits for a
// report thread (closing a session) serves the same queue directly, without
// running any other event, so neither side can block the other.

#include <QObject>

#include "sessions/App_UiDispatcher.h"

class TQtUiDispatcher : public TQueuedUiDispatcher {
 public:
  // The constructing thread is the UI thread; it must run a Qt event loop.
  TQtUiDispatcher();
  ~TQtUiDispatcher() override;

 private:
  // Lives on the UI thread; wake-ups are queued calls to it and die with it.
  QObject FTarget;
};
