#include "devices/QZ_Simulator.h"

#include <exception>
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

TQZ_SimulThread::TQZ_SimulThread(TQZ_StepTarget& target, int logId)
    : FTarget(target), FLogId(logId), FThread([this](std::stop_token st) { Execute(st); }) {}

TQZ_SimulThread::~TQZ_SimulThread() {
  FThread.request_stop();
  if (FThread.joinable()) FThread.join();
}

void TQZ_SimulThread::Retime() {
  {
    std::lock_guard lock(FLock);
    FRetimed = true;
  }
  FWake.notify_all();
}

void TQZ_SimulThread::Execute(std::stop_token stop) {
  using Clock = TQZ_StepSchedule::Clock;
  try {
    TQZ_StepSchedule schedule;
    schedule.Start(Clock::now(), std::chrono::milliseconds(FTarget.StepWaitMs()));
    auto lastWake = Clock::now();
    std::unique_lock lock(FLock);
    while (!stop.stop_requested()) {
      // Fast rates are served in small batches: the deadlines stay exact on
      // average, and the thread wakes at most every kMinWake, as a counter's
      // USB blocks arrive.
      const auto wakeAt = std::max(schedule.Deadline(), lastWake + kMinWake);
      const bool retimed = FWake.wait_until(lock, stop, wakeAt, [this] { return FRetimed; });
      if (stop.stop_requested()) break;
      if (retimed) {
        FRetimed = false;
        lock.unlock();  // the target takes its own lock; never hold both
        const auto wait = std::chrono::milliseconds(FTarget.StepWaitMs());
        lock.lock();
        schedule.Retime(Clock::now(), wait);
        continue;
      }
      lastWake = Clock::now();
      while (!stop.stop_requested() && !FRetimed && schedule.Due(Clock::now())) {
        lock.unlock();
        try {
          FTarget.TimedStep();
        } catch (const std::exception& e) {
          LogException(FLogId, "TQZ_SimulThread.Execute", &e);
        }
        lock.lock();
        const auto now = Clock::now();
        const auto late = now - schedule.Deadline();
        if (schedule.Advance(now))
          LogIt(FLogId,
                fmt::format("TQZ_SimulThread: {} ms behind, schedule restarted",
                            std::chrono::duration_cast<std::chrono::milliseconds>(late).count()));
      }
    }
  } catch (const std::exception& e) {
    LogException(FLogId, "TQZ_SimulThread.Execute", &e);
  }
}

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

void TQZ_SimulDevice::TimedStep() {
  std::lock_guard lock(FLock);
  // A close has taken the thread away: nothing more goes into the buffer.
  if (FThread) FGenerator.Step(FEncoder, *this);
}

void TQZ_SimulDevice::Deliver(TQZ_SimReportKind kind, std::string_view bytes) {
  if (FLowLevelLog) {
    const char* step = kind == srTimeStamp       ? "GenerateTimeStamp"
                       : kind == srDigitalInputs ? "GenerateFDI"
                                                 : "GenerateData";
    LogIt(FLogId, fmt::format("TQZ_SimulDevice.{} {}", step, AnsiToHex(bytes)));
  }
  if (FReceiveBuffer->WriteAnsiString(bytes)) return;
  // Nobody reads fast enough: the backlog is dropped and reported as every
  // transport reports an overflow. The error is set before the clear, so a
  // reader that finds the buffer cleared finds the error too.
  LogIt(FLogId, "TQZ_SimulDevice: Buffer overflow -> Buffer cleared");
  SetError(QZ_Err_ReceiveBufferOverflow, "SimulDevice: Receive buffer overflow, buffer cleared");
  FReceiveBuffer->Clear();
  FReceiveBuffer->WriteAnsiString(bytes);
}
