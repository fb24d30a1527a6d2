/*
 * Paces a session's report thread, runs it, and hands its news to the UI thread. Start launches a
 * std::thread whose lambda owns the object through shared_from_this. Run calls Execute, whose loop
 * asks PacingDelay whether a report is due, calls the get-report routine, and sleeps in WaitFor,
 * which Terminate cuts short. The pacing state FDeliver is read and changed only under FLockObj,
 * so SetDeliveryDuration may come from another thread. AddError, AddInfo, AddWarning and AddReport
 * log first, then queue the matching handler's call on the UI dispatcher with a merge key.
 */
#include "sessions/App_ReportThread.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

#include "foundation/LogUnit.h"
#include "sessions/App_DataManagement.h"
#include "sessions/App_UiDispatcher.h"
#include "foundation/QZ_Utils.h"

namespace {

constexpr double kMsPerDay = 86400000.0;
// Below this the tick count alone does not hold the thread back.
constexpr uint64_t kMinTickRestMs = 15;

// Never 0, so that 0 can mean "no tick yet".
uint64_t TickMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
             duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) +
         1;
}

// The time of the calls in days, but from the steady clock: the wall clock
// jumps (daylight saving) and would hold a paced thread back for an hour.
TDateTime SteadyDays() { return static_cast<double>(TickMs()) / kMsPerDay; }

}  // namespace

// --- pacing ---------------------------------------------------------------------

uint32_t TDeliver::Delay(uint64_t tickMs, TDateTime now) {
  if (!Enabled) return 0;
  // Tick check. With Rate 100 and LastTick 1000, a call at 1050 waits 50 ms. At 1090 the rest of
  // 10 is not above kMinTickRestMs, so the day-time check below decides.
  if (LastTick != 0 && tickMs - LastTick < Rate) {
    const uint64_t rest = Rate - (tickMs - LastTick);
    if (rest > kMinTickRestMs) return static_cast<uint32_t>(rest);
  }
  if (LastCallTime != 0) {
    const double since = (now - LastCallTime) * kMsPerDay;
    // A clock that went back (daylight saving, a clock step) says nothing.
    const double rest = static_cast<double>(Rate) - since;
    if (since >= 0 && rest >= 1) return static_cast<uint32_t>(rest);
  }
  // Due: keep the cadence of the previous tick rather than of this late call.
  LastTick = NextTick != 0 ? NextTick : tickMs;
  LastCallTime = now;
  NextTick = LastTick + Rate;
  return 0;
}

void TDeliver::SetRate(uint32_t rate, uint64_t tickMs, TDateTime now) {
  auto clearTicks = [&] {
    LastTick = 0;
    NextTick = 0;
    LastCallTime = 0;
  };
  // When pacing is off, or the same rate is set again, the old cadence is dropped and the next
  // Delay is due at once.
  if (!Enabled || rate == Rate) {
    clearTicks();
    Enabled = rate != 0;
  } else if (rate == 0) {
    Enabled = false;
    clearTicks();
  } else if (rate > Rate) {
    LastTick = tickMs;
    LastCallTime = now;
    NextTick = LastTick + rate - Rate;
  } else {
    // A faster rate drops the cadence, so the next call is due at once.
    clearTicks();
  }
  // Stored last, because the branches above compare against the old Rate.
  Rate = rate;
}

// --- thread ---------------------------------------------------------------------

TReportThread::TReportThread(std::shared_ptr<TDataManagement> dataManagement,
                             TGetReport getReport, int logId, int sessId, TUiDispatcher& ui)
    : FDataManagement(std::move(dataManagement)),
      FLogId(logId),
      FSessId(sessId),
      FGetReport(std::move(getReport)),
      FUi(ui) {
  LogIt(logId, fmt::format("TReportThread[{}].Create", sessId));
}

TReportThread::~TReportThread() {
  if (!FThread.joinable()) return;
  // The last owner is the thread itself only when nobody else waits for it.
  if (FThread.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself, so it is detached and ends on its own.
    FThread.detach();
  } else {
    Terminate();
    FThread.join();  // the thread has released its own reference: it is ending
  }
}

void TReportThread::Start() {
  // The lambda's copy of the shared_ptr keeps the object alive while the thread runs.
  // shared_from_this needs an existing shared_ptr owner.
  FThread = std::thread([self = shared_from_this()] {
    QZ_ThreadBegins();
    self->Run();
  });
}

void TReportThread::Terminate() {
  {
    std::lock_guard<std::mutex> g(FWaitLock);
    // The flag is set under FWaitLock, so a WaitFor between its predicate check and its sleep
    // cannot miss the notify.
    FTerminated.store(true);
  }
  FWaitEvent.notify_all();
  WakeRead();
}

void TReportThread::WaitFor(uint32_t ms) {
  std::unique_lock<std::mutex> g(FWaitLock);
  FWaitEvent.wait_for(g, std::chrono::milliseconds(ms), [&] { return FTerminated.load(); });
}

void TReportThread::Run() {
  Execute();
  FFinished.store(true);
  // The UI side joins and forgets the thread; the object lives until then.
  FUi.PostToUiThread([self = shared_from_this()] {
    if (self->FThread.joinable() && self->FThread.get_id() != std::this_thread::get_id())
      self->FThread.join();
    // Take empties the slot, so the termination handler runs at most once, and not at all after
    // DetachHandlers.
    if (TNotify h = self->FOnTerminate.Take()) h();
  });
}

void TReportThread::Execute() {
  LogIt(LogId(), fmt::format("TReportThread[{}].Execute START", FSessId));
  try {
    while (!Terminated()) {
      const uint32_t delay = PacingDelay();
      if (delay != 0) {
        WaitFor(delay);
        continue;
      }
      try {
        // A return of -1 means nothing was available. Sleep WaitMs (1000 ms unless set) or until
        // Terminate.
        if (FGetReport() == -1) {
          WaitFor(WaitMs());
        } else {
          FAliveFlag.store(true);
          bool paced;
          uint32_t rate;
          {
            // Copied under the lock, because SetDeliveryDuration may change the pacing from
            // another thread.
            std::lock_guard<std::mutex> g(FLockObj);
            paced = FDeliver.Enabled;
            rate = FDeliver.Rate;
          }
          if (paced) {
            const uint32_t d = PacingDelay();
            // The report just taken advanced the cadence. Wait for the next due tick, or for a
            // full rate when Delay already reports the call as due.
            WaitFor(d != 0 ? d : rate);
          }
        }
      } catch (const std::exception& e) {
        LogException(LogId(), "TReportThread.GetReport failed -> Terminate", &e);
        // Terminate comes first, so the loop ends after this pass even if AddError fails.
        Terminate();
        AddError(fmt::format("Exception({}) nach TReportThread.GetReport: {}",
                             ExceptionClassName(e), e.what()));
      }
    }
  } catch (const std::exception& e) {
    LogException(LogId(), "TReportThread.Execute failed -> Terminate", &e);
    Terminate();
    // AddError formats and allocates and may throw again, so that failure is only logged.
    try {
      AddError(fmt::format("Exception({}) in TReportThread.Execute: {}", ExceptionClassName(e),
                           e.what()));
    } catch (...) {
      LogError(LogId(), fmt::format("TReportThread[{}].AddError failed", FSessId));
    }
  } catch (...) {
    LogError(LogId(), "TReportThread.Execute failed -> Terminate");
    Terminate();
  }
  LogIt(LogId(), fmt::format("TReportThread[{}].Terminated={}", FSessId,
                             Terminated() ? "True" : "False"));
  LogIt(LogId(), fmt::format("TReportThread[{}].Execute END", FSessId));
}

uint32_t TReportThread::PacingDelay() {
  std::lock_guard<std::mutex> g(FLockObj);
  if (!FDeliver.Enabled) return 0;
  return FDeliver.Delay(TickMs(), SteadyDays());
}

bool TReportThread::Paced() const {
  std::lock_guard<std::mutex> g(FLockObj);
  return FDeliver.Enabled;
}

// exchange reads and clears in one step, so a report flagged between a separate read and reset is
// not lost.
bool TReportThread::AliveFlag() { return FAliveFlag.exchange(false); }

uint32_t TReportThread::DeliveryDuration() const {
  std::lock_guard<std::mutex> g(FLockObj);
  return FDeliver.Rate;
}

void TReportThread::SetDeliveryDuration(uint32_t ms) {
  LogIt(LogId(), fmt::format("TReportThread.SetDeliveryDuration {}", ms));
  std::lock_guard<std::mutex> g(FLockObj);
  FDeliver.SetRate(ms, TickMs(), SteadyDays());
}

// --- hand-over to the UI thread ----------------------------------------------------

template <class H, class... A>
void TReportThread::Deliver(const char* what, const THandlerSlot<H>& slot, const std::string& mergeText,
                            const A&... args) {
  // With no handler there is no log line and no UI call. HandToUi checks the slot again.
  if (!slot.IsSet()) return;
  LogIt(LogId(), fmt::format("TReportThread[{}].{} Synchronize", FSessId, what));
  slot.HandToUi(FUi, slot.MergeKey(mergeText), args...);
}

void TReportThread::AddError(const std::string& text) {
  LogError(LogId(), fmt::format("TReportThread[{}].AddError {}", FSessId, text));
  Deliver("AddError", FOnError, text, text);
}

void TReportThread::AddInfo(const std::string& text) {
  LogIt(LogId(), fmt::format("TReportThread[{}].AddInfo {}", FSessId, text));
  Deliver("AddInfo", FOnInfo, text, text);
}

void TReportThread::AddWarning(const std::string& text) {
  LogIt(LogId(), fmt::format("TReportThread[{}].AddWarning {}", FSessId, text));
  Deliver("AddWarning", FOnWarning, text, text);
}

void TReportThread::AddReport(uint16_t header, const std::string& text) {
  LogIt(LogId(), fmt::format("TReportThread[{}].AddReport({:04X}) {}", FSessId, header, text));
  // The header in the merge text keeps equal texts with different headers apart: header 0x1A and
  // text x give "001A x".
  Deliver("AddReport", FOnReport, fmt::format("{:04X} {}", header, text), header, text);
}

// --- handlers ---------------------------------------------------------------------

void TReportThread::SetOnError(TOnText h) { FOnError.Set(std::move(h)); }
void TReportThread::SetOnInfo(TOnText h) { FOnInfo.Set(std::move(h)); }
void TReportThread::SetOnWarning(TOnText h) { FOnWarning.Set(std::move(h)); }
void TReportThread::SetOnReport(TOnReport h) { FOnReport.Set(std::move(h)); }
void TReportThread::SetOnTerminate(TNotify h) { FOnTerminate.Set(std::move(h)); }

// Queued calls look the handler up when they run, so clearing here also silences calls already
// handed to the UI thread, including the pending termination handler.
void TReportThread::DetachHandlers() {
  FOnError.Clear();
  FOnInfo.Clear();
  FOnWarning.Clear();
  FOnReport.Clear();
  FOnTerminate.Clear();
}
