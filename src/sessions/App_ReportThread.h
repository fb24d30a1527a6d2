#pragma once
// The background thread of a session: it asks the session's get-report
// routine for the next report, paced or as fast as reports come, and hands
// errors, warnings, infos and reports to the UI thread without waiting for it,
// so that no window can make it miss a report. The thread keeps itself alive
// while it runs (shared ownership); its owner asks it to end, waits a bounded
// time while serving its UI calls, and otherwise forgets it. When it ends it
// posts its termination handler to the UI thread, which also joins it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/QZ_Utils.h"
#include "sessions/App_HandlerSlot.h"

class TDataManagement;
class TUiDispatcher;

// Pacing of a report thread that must deliver at a fixed rate.
struct TDeliver {
  bool Enabled = false;
  uint32_t Rate = 0;            // ms
  uint64_t LastTick = 0;        // ms tick count, 0 = none
  TDateTime LastCallTime = 0;   // time of the last due call in days, 0 = none
  uint64_t NextTick = 0;        // ms tick count

  // Milliseconds still to wait; 0 when the next call is due (and then the
  // cadence advances).
  uint32_t Delay(uint64_t tickMs, TDateTime now);
  void SetRate(uint32_t rate, uint64_t tickMs, TDateTime now);
};

class TReportThread : public std::enable_shared_from_this<TReportThread> {
 public:
  // Returns -1 when nothing was available.
  using TGetReport = std::function<int()>;
  using TOnText = std::function<void(const std::string&)>;
  using TOnReport = std::function<void(uint16_t, const std::string&)>;
  using TNotify = std::function<void()>;

  TReportThread(std::shared_ptr<TDataManagement> dataManagement, TGetReport getReport, int logId,
                int sessId, TUiDispatcher& ui);
  virtual ~TReportThread();
  TReportThread(const TReportThread&) = delete;
  TReportThread& operator=(const TReportThread&) = delete;

  // Runs the thread; on the UI thread, once, on an object owned by a shared_ptr.
  void Start();
  // Asks the thread to end; wakes its waits.
  void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // The loop has ended (the termination handler may still be pending).
  bool Finished() const { return FFinished.load(); }

  // False when the command did not go to the source (the reason is shown).
  virtual bool AddCmd(const std::string& command) = 0;

  // Log, then the handler on the UI thread, without waiting for it.
  void AddError(const std::string& text);
  void AddInfo(const std::string& text);
  void AddWarning(const std::string& text);
  void AddReport(uint16_t header, const std::string& text);

  // Set by every delivered report; reading resets it.
  bool AliveFlag();
  uint32_t DeliveryDuration() const;
  void SetDeliveryDuration(uint32_t ms);
  int LogId() const { return FLogId.load(std::memory_order_relaxed); }
  void SetLogId(int id) { FLogId.store(id, std::memory_order_relaxed); }
  int SessId() const { return FSessId; }
  uint32_t WaitMs() const { return FWaitMs.load(); }
  void SetWaitMs(uint32_t ms) { FWaitMs.store(ms); }

  // Handlers run on the UI thread; set them before Start.
  void SetOnError(TOnText h);
  void SetOnInfo(TOnText h);
  void SetOnWarning(TOnText h);
  void SetOnReport(TOnReport h);
  void SetOnTerminate(TNotify h);
  // The owner gives up on the thread: no handler of it runs any more.
  void DetachHandlers();

 protected:
  // Sleeps up to `ms`, returning early when the thread is asked to end.
  void WaitFor(uint32_t ms);
  // Terminate's wake-up of a wait outside WaitFor (a read waiting for data).
  virtual void WakeRead() {}
  // Reports are handed on at a set pace (SetDeliveryDuration).
  bool Paced() const;
  const std::shared_ptr<TDataManagement>& DataManagement() const { return FDataManagement; }
  TUiDispatcher& Ui() const { return FUi; }

 private:
  void Run();
  void Execute();
  uint32_t PacingDelay();
  template <class H, class... A>
  void Deliver(const char* what, const THandlerSlot<H>& slot, const std::string& mergeText, const A&... args);

  std::atomic<bool> FAliveFlag{false};
  std::shared_ptr<TDataManagement> FDataManagement;
  std::atomic<int> FLogId;
  const int FSessId;
  THandlerSlot<TOnText> FOnError, FOnInfo, FOnWarning;
  THandlerSlot<TOnReport> FOnReport;
  THandlerSlot<TNotify> FOnTerminate;
  mutable std::mutex FLockObj;  // pacing
  TGetReport FGetReport;
  TDeliver FDeliver;
  std::atomic<uint32_t> FWaitMs{1000};
  TUiDispatcher& FUi;

  std::mutex FWaitLock;
  std::condition_variable FWaitEvent;  // woken by Terminate only
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::thread FThread;
};
