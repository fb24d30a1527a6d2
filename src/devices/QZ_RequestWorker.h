#pragma once
// A thread of a device's own for what must not hold its caller: requests to a
// counter or a data server that may take seconds (commands, liveness checks,
// reconnects). Jobs run one after the other in the order queued. A halt
// empties the queue, makes the cancel descriptor readable so that a request
// under way ends at once (see TQZ_LineLimits::CancelFd), and waits until the
// running job has returned.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

class TQZ_RequestWorker {
 public:
  using TJob = std::function<void()>;

  explicit TQZ_RequestWorker(int logId);
  // Halts and joins the thread.
  ~TQZ_RequestWorker();
  TQZ_RequestWorker(const TQZ_RequestWorker&) = delete;
  TQZ_RequestWorker& operator=(const TQZ_RequestWorker&) = delete;

  // Queues a job; false while jobs are not taken (before Accept, after Halt).
  // `counted` jobs are counted by Pending (a device's commands).
  bool Queue(TJob job, bool counted = false);
  // Jobs are taken from now on (a device that opened).
  void Accept();
  // Stops taking jobs, drops the queued ones, cancels the running one's
  // requests and waits until it has returned. Not from a job.
  void Halt();
  // A halt is under way or done: a running job ends as soon as it can.
  bool Halting() const;
  // Counted jobs queued or running.
  uint32_t Pending() const;
  // Readable while a halt cancels the running job's requests.
  int CancelFd() const { return FCancelRead; }

 private:
  struct TEntry {
    TJob Job;
    bool Counted = false;
  };
  void Loop(const std::stop_token& stop);

  int FLogId;
  mutable std::mutex FLock;
  std::condition_variable_any FChanged;
  std::deque<TEntry> FQueue;
  bool FAccepting = false;
  bool FBusy = false;
  bool FBusyCounted = false;
  int FCancelRead = -1;
  int FCancelWrite = -1;
  std::jthread FThread;  // last: starts when everything else exists
};
