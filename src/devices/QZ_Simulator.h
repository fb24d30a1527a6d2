#pragma once
// The built-in simulator ("DemoData"): a device that needs no hardware and
// streams the reports of a counter into its receive buffer at the pace of the
// selected rate, taking the counter's setting commands. The report content
// comes from TQZ_ReportGenerator, the bytes from the simulator's record encoder,
// the pace from a timing thread that keeps to the wall clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "devices/QZ_BaseDevice.h"
#include "devices/QZ_ReportEncoder.h"
#include "devices/QZ_ReportGenerator.h"

// Deadlines of a paced loop on a monotonic clock. Each deadline follows the
// previous one by the step, not the end of the previous step, so the loop keeps
// the wall-clock rate however long a step takes. A loop that fell far behind
// (a suspended machine) starts a fresh grid instead of bursting to catch up.
class TQZ_StepSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMaxLag{500};

  void Start(Clock::time_point now, std::chrono::milliseconds step);
  // A new step: the next deadline is one new step after the last one, or now
  // when that has passed, so neither a shorter step nor a stream of re-timings
  // holds the loop back.
  void Retime(Clock::time_point now, std::chrono::milliseconds step);
  Clock::time_point Deadline() const { return FDeadline; }
  bool Due(Clock::time_point now) const { return now >= FDeadline; }
  // After the step for the current deadline; true when the grid was restarted.
  bool Advance(Clock::time_point now);

 private:
  Clock::time_point FLast{};  // deadline of the last step, or the start
  Clock::time_point FDeadline{};
  std::chrono::milliseconds FStep{};
};

// What a timing thread drives.
class TQZ_StepTarget {
 public:
  virtual uint32_t StepWaitMs() = 0;
  // The steps that fell due since the last call, at least one, in one go.
  virtual void TimedSteps(int count) = 0;

 protected:
  ~TQZ_StepTarget() = default;
};

// Calls the target's TimedStep on a TQZ_StepSchedule. All simulators share
// one timing thread (TQZ_SimulClock): at fast rates it wakes at most every
// kMinWake and serves every simulator whose steps are due, so many simulated
// counters cost a handful of wake-ups a second, not a thread each. Destroying
// the registration stops its steps: it waits for a step in progress, never
// for the next one.
class TQZ_SimulThread {
 public:
  TQZ_SimulThread(TQZ_StepTarget& target, int logId);
  ~TQZ_SimulThread();
  TQZ_SimulThread(const TQZ_SimulThread&) = delete;
  TQZ_SimulThread& operator=(const TQZ_SimulThread&) = delete;

  // Shortest time between two wake-ups; faster steps are served in batches,
  // one batch per refresh of the windows.
  static constexpr std::chrono::milliseconds kMinWake{100};

  // The target's step wait changed: the next step comes one new wait from now.
  void Retime();

 private:
  uint64_t FId;
};

class TQZ_SimulDevice : public TQZ_BaseDevice,
                        private TQZ_StepTarget,
                        private TQZ_ReportOutput {
 public:
  explicit TQZ_SimulDevice(int logId);
  // A fixed seed makes the simulated values repeatable.
  TQZ_SimulDevice(int logId, uint32_t seed);
  ~TQZ_SimulDevice() override;

  // Starts the timing thread; cannot fail.
  bool OpenPort(std::string& errorMessage) override;
  void ClosePort() override;
  bool CheckDeviceClosed() override;
  // One counter command; refusals leave QZ_CmdIgnored or QZ_DeviceNotConnected.
  bool DeviceWrite(const std::string& data) override;

  // Current settings (they survive a close and reopen).
  int ChannelCount() const;
  uint8_t Mode() const;
  uint8_t Rate() const;
  uint32_t IntervalMs() const;
  uint8_t Scrambler() const;

 private:
  uint32_t StepWaitMs() override;
  void TimedSteps(int count) override;
  void Deliver(TQZ_SimReportKind kind, std::string_view bytes) override;
  void StopThread();

  mutable std::mutex FLock;  // guards FGenerator and FThread
  TQZ_ReportGenerator FGenerator;
  TQZ_SimulRecordEncoder FEncoder;
  std::unique_ptr<TQZ_SimulThread> FThread;
  std::string FBatch;  // the reports of one batch of steps, written at once
};
