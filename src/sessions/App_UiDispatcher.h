#pragma once
// How the application core reaches the user-interface thread without knowing
// the toolkit. A report thread hands its news over without waiting, so a slow
// window can never hold up the reading; a UI thread that waits for a report
// thread to end keeps serving the calls queued meanwhile. The Qt program
// implements the interface on its event loop; TQueuedUiDispatcher is a plain
// queue served by whichever thread owns it (tests, the command-line front end).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class TUiDispatcher {
 public:
  virtual ~TUiDispatcher() = default;

  // Runs `call` on the UI thread and returns once it has run; on the UI thread
  // itself it runs at once. An exception thrown by the call is rethrown here.
  // False when the call could not be delivered (the dispatcher shut down); it
  // has then not run.
  virtual bool RunOnUiThreadAndWait(std::function<void()> call) = 0;
  // Queues `call` for the UI thread without waiting (dropped after shut-down).
  virtual void PostToUiThread(std::function<void()> call) = 0;
  // Runs `call` at once on the UI thread, and from any other thread queues it
  // without waiting. When the newest queued call has the same non-empty
  // `mergeKey` and has not started, that one runs once more instead: a stream
  // of equal news costs one entry however slowly the UI thread serves.
  virtual void HandToUiThread(std::function<void()> call, std::string mergeKey) = 0;
  // On the UI thread: runs the calls that are pending; when none is, waits up
  // to `maxWait` for one to arrive. Returns the number of calls run.
  virtual int ServePendingCalls(std::chrono::milliseconds maxWait) = 0;
  virtual bool IsUiThread() const = 0;
};

class TQueuedUiDispatcher : public TUiDispatcher {
 public:
  // The constructing thread is the UI thread.
  TQueuedUiDispatcher();
  ~TQueuedUiDispatcher() override;
  TQueuedUiDispatcher(const TQueuedUiDispatcher&) = delete;
  TQueuedUiDispatcher& operator=(const TQueuedUiDispatcher&) = delete;

  bool RunOnUiThreadAndWait(std::function<void()> call) override;
  void PostToUiThread(std::function<void()> call) override;
  void HandToUiThread(std::function<void()> call, std::string mergeKey) override;
  int ServePendingCalls(std::chrono::milliseconds maxWait) override;
  bool IsUiThread() const override;

  // Hands the UI role to the calling thread.
  void SetUiThread();
  // Called on the queuing thread after each call is queued, with the queue's
  // lock held so that a shut-down cannot pass it: an event loop uses it to
  // post itself a wake-up, and it must do no more than that. Set before any
  // other thread queues.
  void SetOnQueued(std::function<void()> wake) { FOnQueued = std::move(wake); }
  size_t PendingCount() const;
  // Waits until at least one call is pending; false on time-out.
  bool WaitUntilPending(std::chrono::milliseconds timeout);
  // Releases every waiting caller without running its call and refuses new
  // ones; used when the UI goes away before its workers.
  void Shutdown();

 private:
  struct TWaiter {
    bool Done = false;
    bool Ran = false;
    std::exception_ptr Error;
  };
  struct TItem {
    std::function<void()> Call;
    std::shared_ptr<TWaiter> Waiter;  // none for posted calls
    std::string MergeKey;
    size_t Runs = 1;
  };

  void Queue(TItem item);  // with the lock held

  mutable std::mutex FLock;
  std::condition_variable FQueued;  // a call arrived
  std::condition_variable FDone;    // a waited-for call finished (or shut-down)
  std::deque<TItem> FQueue;
  std::thread::id FUiThread;
  bool FShutdown = false;
  std::function<void()> FOnQueued;
};
