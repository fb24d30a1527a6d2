/*
 * Checks the simulated counter, its step schedule and the thread that steps it. TQZ_SimulDevice is
 * driven with DeviceWrite commands and its receive buffer is read back as framed records by the
 * helpers below, which peek before they consume, so a record leaves the buffer only once all its
 * bytes are there. TQZ_StepSchedule runs on a clock the tests move by hand. TQZ_SimulThread is run
 * against test targets that count their steps or hold a call open, sharing a mutex and condition
 * variable with the test thread. Every wait is bounded by 30 s, so a fault fails a test instead of
 * hanging it.
 */
#include "devices/QZ_Simulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/DeviceTestSupport.h"
#include "foundation/QZ_Event.h"

using namespace std::chrono_literals;
using devtest::Bytes;
using devtest::HasLine;
using devtest::HasLineStartingWith;
using devtest::TReport;

namespace {

// Takes whole records out of a blocking device's receive buffer, the way the
// report reader does: peek the head, peek the record, consume it.
std::optional<TReport> NextRecord(TQZ_BaseDevice& dev, std::chrono::seconds giveUp = 30s) {
  // An empty or short peek consumes nothing, so the loop can retry until giveUp without losing
  // bytes.
  const auto deadline = std::chrono::steady_clock::now() + giveUp;
  while (std::chrono::steady_clock::now() < deadline) {
    // Seven bytes are enough to size a record: byte 3 gives its kind, byte 6 its count.
    const std::string head = dev.PeekData(7);  // waits for the receive event
    if (head.empty()) continue;
    const int len = devtest::SimulRecordLength(head);
    EXPECT_GE(len, 0) << "lost the record marker: " << AnsiToHex(head);
    // A negative length means the head is not a record marker; returning nullopt stops the calling
    // loops instead of reading garbage as records.
    if (len < 0) return std::nullopt;
    const auto kind = static_cast<uint8_t>(head[3]);
    // For kind 0xFB the count is of 8-byte values, otherwise of payload bytes: a head
    // FBFBFBFB000004 gives 7 + 8 * 4 = 39 bytes, and FBFBFBFC702002 gives 7 + 2 = 9.
    const uint32_t size = kind == 0xFB ? 7 + 8 * static_cast<uint8_t>(head[6])
                                       : 7 + static_cast<uint8_t>(head[6]);
    // The whole record is not in yet; the head is peeked again on the next pass.
    if (dev.PeekData(size).empty()) continue;
    return devtest::ParseSimulRecord(dev.DeviceRead(size));
  }
  return std::nullopt;
}

// Records before the match are consumed and dropped; nullopt once NextRecord gives up.
std::optional<TReport> NextRecordWith(TQZ_BaseDevice& dev, uint16_t word) {
  for (auto r = NextRecord(dev); r; r = NextRecord(dev))
    if (r->word == word) return r;
  return std::nullopt;
}

std::optional<TReport> NextData(TQZ_BaseDevice& dev) {
  for (auto r = NextRecord(dev); r; r = NextRecord(dev))
    if (r->data) return r;
  return std::nullopt;
}

// ASSERT_TRUE in a void helper only returns from this helper, so the calling test keeps running
// after a failed open.
void Open(TQZ_BaseDevice& dev) {
  std::string msg;
  ASSERT_TRUE(dev.OpenPort(msg));
}

// Fills the receive buffer as a reader that stopped reading would leave it.
class TFullSimulDevice : public TQZ_SimulDevice {
 public:
  using TQZ_SimulDevice::TQZ_SimulDevice;
  // Writes kCapacity - free bytes, leaving exactly `free` bytes of room; FillUpTo(3) leaves less
  // than the 7-byte header of any record.
  void FillUpTo(uint32_t free) {
    ASSERT_TRUE(FReceiveBuffer->WriteAnsiString(std::string(TCircularBuffer::kCapacity - free, 'x')));
  }
};

}  // namespace

// --- commands --------------------------------------------------------------------------

TEST(SimulDevice, ClosedDeviceRefusesCommands) {
  devtest::TLogCapture log;
  TQZ_SimulDevice dev(log.Id(), 1);
  EXPECT_EQ(dev.DevType(), QZ_Simul);
  EXPECT_TRUE(dev.DemoData());
  EXPECT_FALSE(dev.DeviceWrite(Bytes({0x23})));
  // A closed device refuses a write with QZ_DeviceNotConnected rather than ignoring it.
  EXPECT_EQ(dev.ErrorCode(), QZ_DeviceNotConnected);
  EXPECT_EQ(dev.ErrorMessage(), "SimulDevice closed");
  EXPECT_EQ(dev.Rate(), 9) << "nothing applied";
  dev.QuitError();
  // After QuitError the closed state is found again and the error is set anew.
  EXPECT_TRUE(dev.CheckDeviceClosed());
  EXPECT_EQ(dev.ErrorCode(), QZ_DeviceNotConnected);
  EXPECT_EQ(dev.DeviceRead(1), "");
  const auto texts = log.Texts();
  EXPECT_TRUE(HasLine(texts, "TQZ_SimulDevice.DeviceWrite: no thread"));
  EXPECT_TRUE(HasLine(texts, "TQZ_SimulDevice.CheckDeviceClosed: SimulDevice closed"));
}

TEST(SimulDevice, RefusalsNameTheCommand) {
  devtest::TLogCapture log;
  TQZ_SimulDevice dev(log.Id(), 1);
  Open(dev);
  EXPECT_FALSE(dev.CheckDeviceClosed());
  struct Case {
    std::string cmd;
    TQZ_Result code;
    const char* message;
  };
  // Refused commands report QZ_CmdIgnored and name the command in hex, one byte or two; the last
  // two entries are accepted with no message.
  const Case cases[] = {
      {"", QZ_CmdIgnored, "command missing"},
      {Bytes({0x2D}), QZ_CmdIgnored, "Unknown command 2D"},
      {Bytes({0x47}), QZ_CmdIgnored, "Unknown command 47"},
      {Bytes({0x3C}), QZ_CmdIgnored, "Unknown command 3C"},
      {Bytes({0x3F, 0x0B}), QZ_CmdIgnored, "Unknown command 3F0B"},
      {Bytes({0x12, 0xAB}), QZ_CmdIgnored, "Unknown command 12AB"},
      {Bytes({0x46}), QZ_No_Err, ""},
      {Bytes({0x3F, 0x10}), QZ_No_Err, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dev.DeviceWrite(c.cmd), c.code == QZ_No_Err) << AnsiToHex(c.cmd);
    EXPECT_EQ(dev.ErrorCode(), c.code) << AnsiToHex(c.cmd);
    EXPECT_EQ(dev.ErrorMessage(), c.message) << AnsiToHex(c.cmd);
    // Clearing the error after each case keeps ErrorCode and ErrorMessage down to that case's
    // command alone.
    dev.QuitError();
  }
  EXPECT_EQ(dev.Rate(), 9);
  EXPECT_EQ(dev.Mode(), 6);
  EXPECT_EQ(dev.ChannelCount(), 16);
  dev.ClosePort();
  const auto texts = log.Texts();
  EXPECT_TRUE(HasLine(texts, "TQZ_SimulDevice.OpenPort"));
  EXPECT_TRUE(HasLine(texts, "TQZ_SimulDevice.DeviceWrite: no command"));
  EXPECT_TRUE(HasLine(texts, "TQZ_SimulDevice.DeviceWrite 2D"));
  EXPECT_TRUE(HasLine(texts, "TQZ_SimulDevice.DeviceWrite 3F10"));
  EXPECT_TRUE(HasLine(texts, "TQZ_SimulDevice.ClosePort"));
}

// --- the stream in the receive buffer ---------------------------------------------------

TEST(SimulDevice, TenMillisecondsBringATimeStampAfterEveryHundredMeasurements) {
  TQZ_SimulDevice dev(-1, 5);
  dev.SetBlockingIO(true);
  Open(dev);
  ASSERT_TRUE(dev.DeviceWrite(Bytes({0x23})));

  // The settings report comes after the command; records before it are dropped.
  const auto settings = NextRecordWith(dev, 0x7020);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->payload, Bytes({0x03, 0x00}));

  std::vector<double> last;
  // Two seconds of stream, each ended by a 0x7015 time stamp record that stops the inner loop.
  for (int second = 0; second < 2; ++second) {
    int data = 0;
    // In the first second the inputs record came before the settings report, which NextRecordWith
    // already consumed.
    bool inputsFirst = second == 0;  // the first came before the settings report
    for (auto r = NextRecord(dev); r && r->word != 0x7015; r = NextRecord(dev)) {
      if (r->word == 0x7100) {
        inputsFirst = true;
        continue;
      }
      ASSERT_TRUE(r->data) << std::hex << r->word;
      EXPECT_TRUE(inputsFirst) << "digital inputs come before each measurement";
      inputsFirst = false;
      EXPECT_EQ(r->word, 0x0300);
      ASSERT_EQ(r->values.size(), 4u);
      // Phases rise by a hundredth of a second's worth, modulo the range of 10 ms.
      const double range = std::ldexp(1.0, TQZ_SimulRecordEncoder::WrapBits(0x0300));
      for (size_t i = 0; i < last.size(); ++i)
        EXPECT_NEAR(std::fmod(r->values[i] - last[i] + range, range), 1e5, 50) << "channel " << i + 1;
      last = r->values;
      ++data;
    }
    // A measurement every 10 ms gives 100 per second.
    EXPECT_EQ(data, 100) << "second " << second;
  }
}

TEST(SimulDevice, CloseAndReopenKeepTheSettings) {
  devtest::TLogCapture log;
  TQZ_SimulDevice dev(log.Id(), 9);
  dev.SetBlockingIO(true);
  Open(dev);
  for (int cmd : {0x23, 0x46, 0x35, 0x5E}) ASSERT_TRUE(dev.DeviceWrite(Bytes({cmd})));
  // Waiting for the settings report makes sure the thread has applied all four commands before
  // closing.
  ASSERT_TRUE(NextRecordWith(dev, 0x7020));  // the thread has seen the commands
  dev.ClosePort();
  EXPECT_EQ(dev.Rate(), 3);
  EXPECT_EQ(dev.Mode(), 6);
  EXPECT_EQ(dev.ChannelCount(), 5);
  EXPECT_EQ(dev.Scrambler(), 1);
  EXPECT_FALSE(dev.DeviceWrite(Bytes({0x01})));

  // What was received stays readable; then the device counts as closed.
  while (dev.BufferAmount() > 0) dev.DeviceRead(std::min<uint32_t>(dev.BufferAmount(), 255));
  EXPECT_FALSE(dev.PortIsOpened());
  dev.QuitError();
  // Only once the received bytes are gone does a read report the device as not connected.
  EXPECT_EQ(dev.DeviceRead(1), "");
  EXPECT_EQ(dev.ErrorCode(), QZ_DeviceNotConnected);
  dev.QuitError();

  Open(dev);
  const auto data = NextData(dev);
  ASSERT_TRUE(data);
  // After the reopen the stream uses the settings kept from before the close.
  EXPECT_EQ(data->word, 0x6310) << "raw data, 10 ms, scrambler auto";
  ASSERT_EQ(data->values.size(), 5u);
  for (double v : data->values) EXPECT_EQ(v, std::floor(v)) << "raw words, one whole number";
  dev.ClosePort();
  dev.ClosePort();  // twice is harmless
  int opens = 0;
  // Counts only the exact OpenPort line, so the second ClosePort must not have logged a further
  // open.
  for (const auto& t : log.Texts()) opens += t == "TQZ_SimulDevice.OpenPort";
  EXPECT_EQ(opens, 2);
}

TEST(SimulDevice, LowLevelLogShowsEveryReport) {
  devtest::TLogCapture log;
  TQZ_SimulDevice dev(log.Id(), 2);
  dev.SetBlockingIO(true);
  dev.SetLowLevelLog(true);
  Open(dev);
  ASSERT_TRUE(dev.DeviceWrite(Bytes({0x20})));
  // With 0x20 a second of records has to pass before the time stamp arrives, giving each report
  // kind time to be logged.
  ASSERT_TRUE(NextRecordWith(dev, 0x7015));  // a second at 1 ms
  dev.ClosePort();
  const auto texts = log.Texts();
  EXPECT_TRUE(HasLine(texts, "TQZ_SimulDevice.DeviceWrite 20"));
  EXPECT_TRUE(HasLineStartingWith(texts, "TQZ_SimulDevice.GenerateFDI FBFBFBFC710009204646464646464645"));
  EXPECT_TRUE(HasLine(texts, "TQZ_SimulDevice.GenerateData FBFBFBFC702002" "0000"));
  EXPECT_TRUE(HasLineStartingWith(texts, "TQZ_SimulDevice.GenerateData FBFBFBFB000004"));
  EXPECT_TRUE(HasLineStartingWith(texts, "TQZ_SimulDevice.GenerateTimeStamp FBFBFBFC701504000000"));
}

TEST(SimulDevice, FullBufferIsClearedVisiblyNotSilently) {
  devtest::TLogCapture log;
  TFullSimulDevice dev(log.Id(), 3);
  // Three free bytes: the first record the thread makes cannot fit.
  dev.FillUpTo(3);
  dev.SetBlockingIO(true);
  Open(dev);
  ASSERT_TRUE(dev.DeviceWrite(Bytes({0x20})));
  // The flag tells the reader that bytes were dropped; spin on it with a bound.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool cleared = false;
  // Yields rather than sleeping so the flag is seen soon after it is set; the deadline bounds the
  // spin.
  while (!(cleared = dev.ReceiveBufferCleared()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(dev.ErrorCode(), QZ_Err_ReceiveBufferOverflow) << "an overflow, as every transport reports it";
  // After the clearing a whole record must parse, so the stream starts again at a record boundary.
  const auto first = NextRecord(dev);
  ASSERT_TRUE(first) << "the stream goes on with a whole record";
  dev.ClosePort();
  EXPECT_TRUE(HasLine(log.Texts(), "TQZ_SimulDevice: Buffer overflow -> Buffer cleared"));
}

TEST(SimulDevice, CommandsWhileOpeningAndClosing) {
  // A session's report thread writes commands while the user closes and reopens.
  TQZ_SimulDevice dev(-1, 4);
  dev.SetBlockingIO(true);
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  // Alternates 0x20 and 0x21 while the main thread opens and closes; a write counts only when the
  // device accepted it.
  std::thread commands([&] {
    for (int i = 0; !stop; ++i) {
      if (dev.DeviceWrite(Bytes({i % 2 ? 0x20 : 0x21}))) ++accepted;
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 20; ++round) {
    Open(dev);
    uint8_t c;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Spins until the first byte arrives, so each round closes a device that is really streaming.
    while (!dev.PeekChar(c) && std::chrono::steady_clock::now() < deadline) {
    }
    dev.ClosePort();
  }
  stop = true;
  commands.join();
  // At least one command must have landed while the device was open.
  EXPECT_GT(accepted.load(), 0);
}

// --- pacing ----------------------------------------------------------------------------

TEST(StepSchedule, KeepsTheWallClockRateWhateverAStepCosts) {
  using Clock = TQZ_StepSchedule::Clock;
  const Clock::time_point t0{};
  TQZ_StepSchedule s;
  s.Start(t0, 1ms);
  Clock::time_point now = t0;
  int steps = 0;
  // Ends when the next deadline passes one second after the start.
  while (s.Deadline() <= t0 + 1s) {
    if (!s.Due(now)) {
      // Not due: jump the clock straight to the deadline, as a sleep would.
      now = s.Deadline();  // sleep until due
      continue;
    }
    ++steps;
    // Each step costs 300 us, but deadlines advance from the schedule, not from when the step
    // ended, so one second still holds 1000 steps; waiting 1 ms after each step would give about 1
    // s / 1.3 ms.
    now += 300us;  // the step's own cost
    EXPECT_FALSE(s.Advance(now));
  }
  EXPECT_EQ(steps, 1000) << "a fixed wait after each step would make about 770";
}

TEST(StepSchedule, CatchesUpShortDelaysAndRestartsAfterLongOnes) {
  using Clock = TQZ_StepSchedule::Clock;
  const Clock::time_point t0{};
  struct Case {
    std::chrono::milliseconds late;
    int steps;  // until the schedule is ahead of the clock again
    bool restarted;
  };
  // At 50 ms late, the deadlines t0+1ms through t0+51ms are all due: 51 catch-up steps. At 10 s
  // late only one step runs and Advance reports a restart.
  const Case cases[] = {{50ms, 51, false}, {400ms, 401, false}, {10s, 1, true}};
  for (const auto& c : cases) {
    TQZ_StepSchedule s;
    s.Start(t0, 1ms);
    const auto now = t0 + 1ms + c.late;
    int steps = 0;
    bool restarted = false;
    while (s.Due(now)) {
      ++steps;
      restarted |= s.Advance(now);
    }
    EXPECT_EQ(steps, c.steps) << c.late.count() << " ms late";
    EXPECT_EQ(restarted, c.restarted) << c.late.count() << " ms late";
    // However late, the schedule ends ahead of the clock.
    EXPECT_GT(s.Deadline(), now);
  }
}

TEST(StepSchedule, RetimingCountsFromTheLastStep) {
  using Clock = TQZ_StepSchedule::Clock;
  const Clock::time_point t0{};
  TQZ_StepSchedule s;

  s.Start(t0, 1000ms);
  s.Retime(t0 + 300ms, 1ms);
  // Retimed to 1 ms counting from the last step at t0, the deadline is already past at t0+300ms.
  EXPECT_TRUE(s.Due(t0 + 300ms)) << "a shorter step is not kept waiting for the old one";

  s.Start(t0, 1ms);
  s.Retime(t0 + 500us, 1000ms);
  // The new 1000 ms counts from t0, not from the retime at 500 us.
  EXPECT_EQ(s.Deadline(), t0 + 1000ms);

  s.Start(t0, 10ms);
  for (int k = 1; k <= 100; ++k) s.Retime(t0 + k * 90us, 10ms);
  // Had each retime counted from its own moment, the deadline would have moved to t0+9ms+10ms.
  EXPECT_EQ(s.Deadline(), t0 + 10ms) << "a stream of re-timings must not starve the loop";
}

namespace {

struct TCountingTarget : TQZ_StepTarget {
  uint32_t StepWaitMs() override { return waitMs; }
  void TimedSteps(int count) override {
    {
      std::lock_guard lock(m);
      steps += count;
    }
    cv.notify_all();
  }
  bool WaitForSteps(int n) {
    std::unique_lock lock(m);
    // wait_for with a predicate returns false if 30 s pass without the steps.
    return cv.wait_for(lock, 30s, [&] { return steps >= n; });
  }
  // An atomic, because the clock's thread reads it while the test changes it.
  std::atomic<uint32_t> waitMs{3600000};  // an hour: nothing happens unless woken
  std::mutex m;
  std::condition_variable cv;
  int steps = 0;
};

}  // namespace

TEST(SimulThread, RetimingTakesEffectAtOnce) {
  TCountingTarget target;
  TQZ_SimulThread thread(target, -1);
  target.waitMs = 1;
  // Retime must end the hour's wait at once and pick up the 1 ms wait.
  thread.Retime();
  EXPECT_TRUE(target.WaitForSteps(20)) << "the hour-long wait must not be waited out";
}

TEST(SimulThread, StoppingDoesNotWaitForTheStep) {
  TCountingTarget target;
  auto thread = std::make_unique<TQZ_SimulThread>(target, -1);
  TEvent stopped;
  std::thread stopper([&] {
    // Destroyed on another thread so the test can bound the wait with the event.
    thread.reset();
    stopped.SetEvent();
  });
  EXPECT_TRUE(stopped.WaitFor(30000)) << "destroying the thread waits out an hour-long step";
  stopper.join();
  // The hour never passed, so no step was ever made.
  EXPECT_EQ(target.steps, 0);
}

namespace {

int StepsOf(TCountingTarget& t) {
  std::lock_guard lock(t.m);
  return t.steps;
}

// A target whose steps (or whose first question for its wait) are held until
// released, to catch what happens while a call into it is under way.
struct TLatchedTarget : TQZ_StepTarget {
  // The wait is read before the hold: a change meanwhile comes with a Retime.
  uint32_t StepWaitMs() override {
    // The wait is taken before holding, so a change during the hold is only seen through a Retime.
    const uint32_t wait = waitMs;
    if (holdWaitQuestion) Hold();
    return wait;
  }
  void TimedSteps(int count) override {
    // Held before the count, so the test can see a step under way that has not counted yet.
    Hold();
    std::lock_guard lock(m);
    steps += count;
    cv.notify_all();
  }
  // Marks the call as running and wakes WaitUntilInCall; once released is set it stays set, so
  // later calls pass straight through.
  void Hold() {
    std::unique_lock lock(m);
    inCall = true;
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    inCall = false;
  }
  bool WaitUntilInCall() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return inCall; });
  }
  bool WaitForSteps(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return steps >= n; });
  }
  void Release() {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
  bool InCall() {
    std::lock_guard lock(m);
    return inCall;
  }
  std::atomic<uint32_t> waitMs{1};
  bool holdWaitQuestion = false;
  std::mutex m;
  std::condition_variable cv;
  bool inCall = false;
  bool released = false;
  int calls = 0;
  int steps = 0;
};

}  // namespace

TEST(SimulThread, EveryRegistrationIsServed) {
  TCountingTarget targets[3];
  std::vector<std::unique_ptr<TQZ_SimulThread>> threads;
  for (TCountingTarget& t : targets) {
    t.waitMs = 1;
    threads.push_back(std::make_unique<TQZ_SimulThread>(t, -1));
  }
  // Three registrations must each get their steps, none starved by the others.
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(targets[i].WaitForSteps(300)) << "target " << i;
}

TEST(SimulThread, DestroyingOneRegistrationStopsOnlyItsSteps) {
  TCountingTarget targets[3];
  std::unique_ptr<TQZ_SimulThread> threads[3];
  for (int i = 0; i < 3; ++i) {
    targets[i].waitMs = 1;
    threads[i] = std::make_unique<TQZ_SimulThread>(targets[i], -1);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(targets[i].WaitForSteps(20)) << "target " << i;
  threads[1].reset();
  // Snapshot taken after reset returned: no step may follow it.
  const int stopped = StepsOf(targets[1]);
  // Several batches of the others later, the destroyed one has had no more.
  for (int i : {0, 2}) EXPECT_TRUE(targets[i].WaitForSteps(StepsOf(targets[i]) + 300)) << "target " << i;
  EXPECT_EQ(StepsOf(targets[1]), stopped);
}

// Destroying a registration while its target is being called returns only
// once that call is over; what it does not wait for is the next step.
TEST(SimulThread, DestroyingWaitsForTheCallUnderWay) {
  for (const bool inWaitQuestion : {false, true}) {
    SCOPED_TRACE(inWaitQuestion ? "asking for the wait" : "stepping");
    TLatchedTarget target;
    target.holdWaitQuestion = inWaitQuestion;
    auto thread = std::make_unique<TQZ_SimulThread>(target, -1);
    // Destroying starts only once a call into the target is held.
    ASSERT_TRUE(target.WaitUntilInCall());
    std::atomic<bool> destroying{false}, returned{false}, callOverWhenReturned{false};
    std::thread destroyer([&] {
      destroying = true;
      thread.reset();
      // Read right after reset returns, to prove the held call had ended by then.
      callOverWhenReturned = !target.InCall();
      returned = true;
    });
    while (!destroying) std::this_thread::yield();
    // Gives reset time to return early while the call is still held.
    std::this_thread::sleep_for(20ms);  // a chance to return too early
    EXPECT_FALSE(returned.load()) << "returned while the call was held";
    target.Release();
    destroyer.join();
    EXPECT_TRUE(callOverWhenReturned.load());
  }
}

TEST(SimulThread, ANewRegistrationAfterTheLastIsServedAgain) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TCountingTarget target;
    target.waitMs = 1;
    {
      TQZ_SimulThread thread(target, -1);
      EXPECT_TRUE(target.WaitForSteps(20));
    }
    // The first registration is gone; its target must get no more steps.
    const int before = StepsOf(target);
    // A second one at once, while the first's end may still be under way.
    TCountingTarget next;
    next.waitMs = 1;
    TQZ_SimulThread thread(next, -1);
    EXPECT_TRUE(next.WaitForSteps(20));
    EXPECT_EQ(StepsOf(target), before);
  }
}

TEST(SimulThread, RetimingOneTargetLeavesTheOthersPace) {
  TCountingTarget retimed, steady;
  retimed.waitMs = 1;
  steady.waitMs = 1;
  TQZ_SimulThread retimedThread(retimed, -1);
  TQZ_SimulThread steadyThread(steady, -1);
  ASSERT_TRUE(steady.WaitForSteps(20));
  std::atomic<bool> stop{false};
  std::thread retimer([&] {
    for (int i = 0; !stop; ++i) {
      // Flips between 1 ms and an hour on every pass, retiming each time.
      retimed.waitMs = i % 2 ? 1 : 3600000;
      retimedThread.Retime();
      std::this_thread::sleep_for(1ms);
    }
  });
  // However many retimes of one target, the other keeps its pace.
  EXPECT_TRUE(steady.WaitForSteps(StepsOf(steady) + 300)) << "a stream of re-timings held up the other";
  stop = true;
  retimer.join();
  // Put to an hour: no more steps of it, while the other goes on.
  retimed.waitMs = 3600000;
  retimedThread.Retime();
  // 200 more steady steps show the clock has taken the hour-long retime.
  ASSERT_TRUE(steady.WaitForSteps(StepsOf(steady) + 200));  // the re-timing has been taken
  const int held = StepsOf(retimed);
  EXPECT_TRUE(steady.WaitForSteps(StepsOf(steady) + 300));
  // At an hour's wait the retimed target gets no further steps.
  EXPECT_EQ(StepsOf(retimed), held);
}

// What changes while the clock asks a target for its wait (outside its lock)
// is not lost: neither a registration nor a re-timing is left waiting for
// the asked target's next step an hour away.
TEST(SimulThread, AChangeWhileTheClockAsksForAWaitIsNotLost) {
  {
    SCOPED_TRACE("a new registration");
    TLatchedTarget slow;
    slow.holdWaitQuestion = true;
    // The slow target is held while asked for its wait, with an hour as the answer.
    slow.waitMs = 3600000;
    TQZ_SimulThread slowThread(slow, -1);
    ASSERT_TRUE(slow.WaitUntilInCall());
    TCountingTarget fast;
    fast.waitMs = 1;
    // Registered while the clock is held in the slow target's wait question.
    TQZ_SimulThread fastThread(fast, -1);
    slow.Release();
    // The new registration must be served, not left behind the hour of the slow one.
    EXPECT_TRUE(fast.WaitForSteps(20));
  }
  {
    SCOPED_TRACE("a re-timing of the target asked");
    TLatchedTarget target;
    target.holdWaitQuestion = true;
    target.waitMs = 3600000;
    TQZ_SimulThread thread(target, -1);
    ASSERT_TRUE(target.WaitUntilInCall());
    // Changed while held; the wait already read is the hour, so only the Retime can bring this 1
    // ms in.
    target.waitMs = 1;
    thread.Retime();
    target.Release();
    EXPECT_TRUE(target.WaitForSteps(20));
  }
}
