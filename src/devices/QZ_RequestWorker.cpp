/*
 * Runs queued jobs on one worker thread, first in first out, with one mutex and one condition
 * variable that both the worker and Halt wait on. A non-blocking pipe carries cancellation. Halt
 * writes a byte so that a running job's requests, which watch the read end, end early. It then
 * waits for FBusy to drop and drains the pipe, so the next job starts with the read end
 * unreadable.
 */
#include "devices/QZ_RequestWorker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"

namespace {

void Signal(int fd) {
  const char c = 1;
  // Retries only on EINTR. A full pipe (EAGAIN) needs no second byte, as the unread one keeps the
  // read end readable.
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

TQZ_RequestWorker::TQZ_RequestWorker(int logId) : FLogId(logId) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::system_category(), "pipe2");
  FCancelRead = fds[0];
  FCancelWrite = fds[1];
  FThread = std::jthread([this](std::stop_token stop) {
    QZ_ThreadBegins();
    Loop(stop);
  });
}

TQZ_RequestWorker::~TQZ_RequestWorker() {
  Halt();
  FThread.request_stop();
  FChanged.notify_all();
  if (FThread.joinable()) FThread.join();
  ::close(FCancelRead);
  ::close(FCancelWrite);
}

bool TQZ_RequestWorker::Queue(TJob job, bool counted) {
  {
    std::lock_guard lock(FLock);
    if (!FAccepting) return false;
    FQueue.push_back({std::move(job), counted});
  }
  FChanged.notify_all();
  return true;
}

void TQZ_RequestWorker::Accept() {
  std::lock_guard lock(FLock);
  FAccepting = true;
}

void TQZ_RequestWorker::Halt() {
  std::unique_lock lock(FLock);
  FAccepting = false;
  FQueue.clear();
  if (FBusy) {
    Signal(FCancelWrite);
    // The wait releases the lock. The worker clears FBusy under it and then notifies, which wakes
    // this.
    FChanged.wait(lock, [this] { return !FBusy; });
  }
  Drain(FCancelRead);
}

bool TQZ_RequestWorker::Halting() const {
  std::lock_guard lock(FLock);
  return !FAccepting;
}

uint32_t TQZ_RequestWorker::Pending() const {
  std::lock_guard lock(FLock);
  uint32_t n = FBusyCounted ? 1 : 0;
  for (const TEntry& e : FQueue) n += e.Counted ? 1 : 0;
  return n;
}

void TQZ_RequestWorker::Loop(const std::stop_token& stop) {
  for (;;) {
    TEntry entry;
    {
      std::unique_lock lock(FLock);
      // The stop_token overload also wakes on the destructor's request_stop, so the thread returns
      // even with an empty queue.
      FChanged.wait(lock, stop, [this] { return !FQueue.empty(); });
      if (stop.stop_requested()) return;
      entry = std::move(FQueue.front());
      FQueue.pop_front();
      FBusy = true;
      FBusyCounted = entry.Counted;
    }
    try {
      entry.Job();
    } catch (const std::exception& e) {
      LogException(FLogId, "RequestWorker: job failed", &e);
    }
    {
      std::lock_guard lock(FLock);
      FBusy = false;
      FBusyCounted = false;
    }
    FChanged.notify_all();
  }
}
