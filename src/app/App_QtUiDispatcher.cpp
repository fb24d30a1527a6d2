#include "app/App_QtUiDispatcher.h"

#include <QMetaObject>

TQtUiDispatcher::TQtUiDispatcher() {
  SetOnQueued([this] {
    QMetaObject::invokeMethod(
        &FTarget, [this] { ServePendingCalls(std::chrono::milliseconds(0)); }, Qt::QueuedConnection);
  });
}

TQtUiDispatcher::~TQtUiDispatcher() {
  // Waiting callers are released before the wake-up target goes away.
  Shutdown();
}
