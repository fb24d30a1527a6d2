#include "devices/QZ_Simulator.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <stop_token>
#include <thread>
#include <vector>
#include <random>

#include <fmt/format.h>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"

// --- schedule -----------------------------------------------------------------------

void TQZ_StepSchedule::Start(Clock::time_point now, std::chrono::milliseconds step) {
  FStep = step;
  FLast = now;
  FDeadline = now + FStep;
}

void TQZ_StepSchedule::Retime(Clock::time_point now, std::chrono::milliseconds step) {
  FStep = step;
  FDeadline = FLast + FStep;
  if (FDeadline < now) FDeadline = now;
}

bool TQZ_StepSchedule::Advance(Clock::time_point now) {
  FLast = FDeadline;
  FDeadline += FStep;
  if (now - FDeadline <= kMaxLag) return false;
  Start(now, FStep);
  return true;
}

// --- timing thread --------------------------------------------------------------

namespace {

// The one thread that paces every simulator of the process. It runs while at
// least one simulator is open. The targets are only called without the
// clock's lock: a target takes its own lock, and a device calls Retime with
// that lock held.
class TQZ_SimulClock {
 public:
  using Clock = TQZ_StepSchedule::Clock;

  static TQZ_SimulClock& Instance() {
    // Never destroyed: a device closed during the program's exit may still
    // reach it; by then it has no thread left.
    static TQZ_SimulClock* clock = new TQZ_SimulClock;
    return *clock;
  }

  uint64_t Add(TQZ_StepTarget& target, int logId) {
    std::lock_guard lock(FLock);
    const uint64_t id = FNextId++;
    FEntries.push_back(TEntry{id, &target, logId});
    if (!FThread.joinable())
      FThread = std::jthread([this](std::stop_token st) {
        QZ_ThreadBegins();
        Execute(st);
      });
    FChanged = true;
    FWake.notify_all();
    return id;
  }

  void Remove(uint64_t id) {
    std::jthread ended;
    {
      std::unique_lock lock(FLock);
      // A step of this target in progress ends first (unless it is the step
      // itself that closes its device).
      if (std::this_thread::get_id() != FThread.get_id())
        FStepDone.wait(lock, [&] { return FBusy != id; });
      std::erase_if(FEntries, [&](const TEntry& e) { return e.Id == id; });
      if (FEntries.empty() && FThread.joinable() && std::this_thread::get_id() != FThread.get_id()) {
        ended = std::move(FThread);
        ended.request_stop();
      }
      FChanged = true;
    }
    FWake.notify_all();
    // Joined outside the lock; it holds no step of anyone any more.
  }

  void Retime(uint64_t id) {
    {
      std::lock_guard lock(FLock);
      if (TEntry* e = Find(id)) e->Retimed = true;
      FChanged = true;
    }
    FWake.notify_all();
  }

 private:
  struct TEntry {
    uint64_t Id;
    TQZ_StepTarget* Target;
    int LogId;
    TQZ_StepSchedule Schedule{};
    Clock::time_point LastWake{};
    bool Started = false;
    bool Retimed = false;
  };

  TEntry* Find(uint64_t id) {
    for (TEntry& e : FEntries)
      if (e.Id == id) return &e;
    return nullptr;
  }

  // Calls into the target without the lock; the entry may be gone after.
  template <class F>
  void Call(std::unique_lock<std::mutex>& lock, const TEntry& e, F&& call) {
    const uint64_t id = e.Id;
    const int logId = e.LogId;
    TQZ_StepTarget* target = e.Target;
    FBusy = id;
    lock.unlock();
    try {
      call(*target);
    } catch (const std::exception& ex) {
      LogException(logId, "TQZ_SimulThread.Execute", &ex);
    }
    lock.lock();
    FBusy = 0;
    FStepDone.notify_all();
  }

  void Execute(std::stop_token stop) {
    try {
      std::unique_lock lock(FLock);
      std::vector<uint64_t> ids;
      while (!stop.stop_requested()) {
        // Cleared before the targets are asked: a registration or re-timing
        // that comes while the lock is given up keeps the loop from sleeping.
        FChanged = false;
        // New and re-timed targets: their wait, asked outside the lock.
        ids.clear();
        for (const TEntry& e : FEntries)
          if (!e.Started || e.Retimed) ids.push_back(e.Id);
        for (uint64_t id : ids) {
          TEntry* e = Find(id);
          // A stopped clock leaves everything to its successor.
          if (stop.stop_requested()) return;
          if (!e) continue;
          e->Retimed = false;
          uint32_t wait = 0;
          Call(lock, *e, [&](TQZ_StepTarget& t) { wait = t.StepWaitMs(); });
          if ((e = Find(id)) == nullptr) continue;
          const auto now = Clock::now();
          if (!e->Started) {
            e->Schedule.Start(now, std::chrono::milliseconds(wait));
            e->LastWake = now;
            e->Started = true;
          } else {
            e->Schedule.Retime(now, std::chrono::milliseconds(wait));
          }
        }
        // Fast rates are served in batches: the deadlines stay exact on
        // average, and each simulator is woken for at most every kMinWake,
        // as a counter's USB blocks arrive.
        auto wakeAt = Clock::time_point::max();
        for (const TEntry& e : FEntries)
          if (e.Started) wakeAt = std::min(wakeAt, std::max(e.Schedule.Deadline(), e.LastWake + TQZ_SimulThread::kMinWake));
        if (wakeAt == Clock::time_point::max())
          FWake.wait(lock, stop, [this] { return FChanged; });
        else
          FWake.wait_until(lock, stop, wakeAt, [this] { return FChanged; });
        if (stop.stop_requested()) break;
        if (FChanged) continue;
        // Everyone due is served now, whoever the wake was for: the batches
        // of all simulators fall together.
        const auto now = Clock::now();
        ids.clear();
        for (const TEntry& e : FEntries)
          if (e.Started && !e.Retimed && e.Schedule.Due(now)) ids.push_back(e.Id);
        for (uint64_t id : ids) {
          TEntry* e = Find(id);
          if (stop.stop_requested()) return;
          if (!e || e->Retimed) continue;
          e->LastWake = now;
          int count = 0;
          bool restarted = false;
          const auto late = now - e->Schedule.Deadline();
          while (e->Schedule.Due(now) && !restarted) {
            ++count;
            restarted = e->Schedule.Advance(now);
          }
          if (restarted)
            LogIt(e->LogId, fmt::format("TQZ_SimulThread: {} ms behind, schedule restarted",
                                        std::chrono::duration_cast<std::chrono::milliseconds>(late).count()));
          Call(lock, *e, [&](TQZ_StepTarget& t) { t.TimedSteps(count); });
        }
      }
    } catch (const std::exception& e) {
      LogException(-1, "TQZ_SimulThread.Execute", &e);
    }
  }

  std::mutex FLock;
  std::condition_variable_any FWake;
  std::condition_variable FStepDone;
  std::vector<TEntry> FEntries;
  uint64_t FNextId = 1;
  uint64_t FBusy = 0;  // the target being called, 0: none
  bool FChanged = false;
  std::jthread FThread;
};

}  // namespace

TQZ_SimulThread::TQZ_SimulThread(TQZ_StepTarget& target, int logId)
    : FId(TQZ_SimulClock::Instance().Add(target, logId)) {}

TQZ_SimulThread::~TQZ_SimulThread() { TQZ_SimulClock::Instance().Remove(FId); }

void TQZ_SimulThread::Retime() { TQZ_SimulClock::Instance().Retime(FId); }

// --- device --------------------------------------------------------------------------

TQZ_SimulDevice::TQZ_SimulDevice(int logId) : TQZ_SimulDevice(logId, std::random_device{}()) {}

TQZ_SimulDevice::TQZ_SimulDevice(int logId, uint32_t seed)
    : TQZ_BaseDevice(logId), FGenerator(seed) {
  FDevType = QZ_Simul;
  FDemoData = true;
}

TQZ_SimulDevice::~TQZ_SimulDevice() { StopThread(); }

bool TQZ_SimulDevice::OpenPort(std::string& /*errorMessage*/) {
  std::lock_guard lock(FLock);
  if (FThread) return true;
  LogIt(FLogId, "TQZ_SimulDevice.OpenPort");
  FGenerator.Retime();
  FThread = std::make_unique<TQZ_SimulThread>(static_cast<TQZ_StepTarget&>(*this), FLogId);
  FPortIsOpened = true;
  return true;
}

void TQZ_SimulDevice::ClosePort() {
  if (FPortIsOpened) LogIt(FLogId, "TQZ_SimulDevice.ClosePort");
  StopThread();
}

void TQZ_SimulDevice::StopThread() {
  std::unique_ptr<TQZ_SimulThread> thread;
  {
    std::lock_guard lock(FLock);
    thread = std::move(FThread);
    FPortIsOpened = false;
  }
  // Joined outside the lock: a step in progress is waiting for it.
  thread.reset();
}

bool TQZ_SimulDevice::CheckDeviceClosed() {
  if (FPortIsOpened) return false;
  SetError(QZ_DeviceNotConnected, "SimulDevice closed");
  LogIt(FLogId, "TQZ_SimulDevice.CheckDeviceClosed: SimulDevice closed");
  return true;
}

bool TQZ_SimulDevice::DeviceWrite(const std::string& data) {
  std::lock_guard lock(FLock);
  if (!FThread) {
    SetError(QZ_DeviceNotConnected, "SimulDevice closed");
    LogIt(FLogId, "TQZ_SimulDevice.DeviceWrite: no thread");
    return false;
  }
  if (data.empty()) {
    SetError(QZ_CmdIgnored, "command missing");
    LogIt(FLogId, "TQZ_SimulDevice.DeviceWrite: no command");
    return false;
  }
  const std::string hex = AnsiToHex(data);
  LogIt(FLogId, "TQZ_SimulDevice.DeviceWrite " + hex);
  switch (FGenerator.ApplyCommand(data)) {
    case scRefused: SetError(QZ_CmdIgnored, "Unknown command " + hex); return false;
    case scRetimed: FThread->Retime(); return true;
    default: return true;
  }
}

int TQZ_SimulDevice::ChannelCount() const {
  std::lock_guard lock(FLock);
  return FGenerator.ChannelCount();
}

uint8_t TQZ_SimulDevice::Mode() const {
  std::lock_guard lock(FLock);
  return FGenerator.Mode();
}

uint8_t TQZ_SimulDevice::Rate() const {
  std::lock_guard lock(FLock);
  return FGenerator.Rate();
}

uint32_t TQZ_SimulDevice::IntervalMs() const {
  std::lock_guard lock(FLock);
  return FGenerator.IntervalMs();
}

uint8_t TQZ_SimulDevice::Scrambler() const {
  std::lock_guard lock(FLock);
  return FGenerator.Scrambler();
}

uint32_t TQZ_SimulDevice::StepWaitMs() {
  std::lock_guard lock(FLock);
  return FGenerator.StepWaitMs();
}

void TQZ_SimulDevice::TimedSteps(int count) {
  std::lock_guard lock(FLock);
  // A close has taken the thread away: nothing more goes into the buffer.
  if (!FThread) return;
  FBatch.clear();
  for (int i = 0; i < count; ++i) FGenerator.Step(FEncoder, *this);
  if (FBatch.empty()) return;
  // The batch reaches the reader at once: it wakes once for all of it.
  if (FReceiveBuffer->WriteAnsiString(FBatch)) return;
  // Nobody reads fast enough: the backlog is dropped and reported as every
  // transport reports an overflow. The error is set before the clear, so a
  // reader that finds the buffer cleared finds the error too.
  LogIt(FLogId, "TQZ_SimulDevice: Buffer overflow -> Buffer cleared");
  SetError(QZ_Err_ReceiveBufferOverflow, "SimulDevice: Receive buffer overflow, buffer cleared");
  FReceiveBuffer->Clear();
  FReceiveBuffer->WriteAnsiString(FBatch);
}

void TQZ_SimulDevice::Deliver(TQZ_SimReportKind kind, std::string_view bytes) {
  if (FLowLevelLog) {
    const char* step = kind == srTimeStamp       ? "GenerateTimeStamp"
                       : kind == srDigitalInputs ? "GenerateFDI"
                                                 : "GenerateData";
    LogIt(FLogId, fmt::format("TQZ_SimulDevice.{} {}", step, AnsiToHex(bytes)));
  }
  FBatch.append(bytes);
}
