/*
 * Drives TSessionItem and TReportThread through TTestSession, which stubs the device hooks,
 * records every message, debug call and ThreadTerminated call, and builds a TTestThread whose
 * per-pass routine is a TPass supplied by each test. Handlers raised by the thread are queued on a
 * TQueuedUiDispatcher, so the tests serve that queue themselves and see the handlers run on the
 * calling thread. TGate lets a pass block until the test opens it, which stages a thread that is
 * busy or stuck when TerminateThread is called. The TDeliver tests feed SetRate and Delay tick
 * counts with matching TDateTime wall times from Wall and check the resulting pacing.
 */
#include "sessions/App_Sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "SessionTestSupport.h"
#include "foundation/App_Settings.h"
#include "sessions/App_DataManagement.h"
#include "sessions/App_ReportThread.h"
#include "sessions/App_UiDispatcher.h"

using namespace std::chrono_literals;
using sessions_test::ServeUntil;
using sessions_test::TLogCapture;
using sessions_test::TTempDir;

namespace {

// Report thread that records commands instead of sending them, and makes DataManagement public so
// a pass can raise store errors.
class TTestThread : public TReportThread {
 public:
  using TReportThread::TReportThread;
  using TReportThread::DataManagement;
  // Called from the test thread while the report thread exists, so Commands is only touched under
  // Lock.
  bool AddCmd(const std::string& command) override {
    std::lock_guard<std::mutex> g(Lock);
    Commands.push_back(command);
    return true;
  }
  std::mutex Lock;
  std::vector<std::string> Commands;
};

// What a test lets the report thread do on each pass; the thread is passed in
// so that a pass can hand something to the UI.
using TPass = std::function<int(TTestThread&)>;

// Session whose device side does nothing; text from the thread and the store lands in Messages
// with an E:, W:, I: or R: prefix.
class TTestSession : public TSessionItem {
 public:
  TTestSession(int logId, int index, TUiDispatcher& ui, TPass pass = nullptr)
      : TSessionItem(logId, index, 0, ui), Pass(std::move(pass)) {
    // Called here rather than in the base constructor so that the overridden CreateDataManagement
    // is the one that runs.
    InitDataManagement();
  }
  // The routine's handlers capture this, so the thread is stopped before the members they use are
  // destroyed.
  ~TTestSession() override { TerminateThread(); }

  void SetChannelData(const TQZ_ChannelData& data) override { FChannelData = data; }
  std::shared_ptr<TDataManagement> CreateDataManagement() override {
    auto dm = std::make_shared<TDataManagement>(FLogId, FIndex, &FUi);
    // Store events are queued on the UI dispatcher, and store errors become E: messages.
    dm->SetSynchronizedNeeded(true);
    dm->SetOnError([this](const std::string& t) { AddError(t); });
    return dm;
  }
  void AddError(const std::string& t) override { Messages.push_back("E:" + t); }
  void AddInfo(const std::string& t) override { Messages.push_back("I:" + t); }
  void AddWarning(const std::string& t) override { Messages.push_back("W:" + t); }
  std::shared_ptr<TReportThread> CreateReportThread() override {
    // The routine reaches its thread through a weak reference: the thread owns
    // the routine and must not keep itself alive through it.
    auto holder = std::make_shared<std::weak_ptr<TTestThread>>();
    // The routine captures a copy of Pass and the holder, not the session, so it does not depend
    // on the session's lifetime.
    TPass pass = Pass;
    auto th = std::make_shared<TTestThread>(
        FDataManagement,
        [holder, pass]() -> int {
          auto self = holder->lock();
          // Once the thread is gone, or when no pass was given, the routine returns -1.
          return self && pass ? pass(*self) : -1;
        },
        FLogId, FIndex, FUi);
    *holder = th;
    th->SetWaitMs(5);
    th->SetOnError([this](const std::string& t) { AddError(t); });
    th->SetOnWarning([this](const std::string& t) { AddWarning(t); });
    th->SetOnInfo([this](const std::string& t) { AddInfo(t); });
    // The header is printed as four upper-case hex digits, so 0x7001 becomes "7001"; the handler
    // records its thread so callers can check where it ran.
    th->SetOnReport([this](uint16_t h, const std::string& t) {
      char head[8];
      std::snprintf(head, sizeof head, "%04X", h);
      Messages.push_back(std::string("R:") + head + " " + t);
      HandlerThread = std::this_thread::get_id();
    });
    Thread = th;
    return th;
  }
  void ThreadTerminated() override {
    ++TerminatedCalls;
    TSessionItem::ThreadTerminated();
  }
  void UpdateOptions(int) override {}
  std::string Debug(bool on) override {
    Calls.push_back(on ? "Debug(1)" : "Debug(0)");
    FDebugLog = on;
    return {};
  }
  void DebugFlags(bool report, bool lowLevel) override {
    Calls.push_back(std::string("DebugFlags(") + (report ? "1" : "0") + (lowLevel ? "1" : "0") + ")");
    FDebugReport = report;
    FDebugLowLevel = lowLevel;
  }
  std::string OpenDevice() override { return {}; }
  // Closing the device here only stops the thread.
  void CloseDevice() override { TerminateThread(); }

  TPass Pass;
  std::weak_ptr<TTestThread> Thread;
  std::vector<std::string> Messages;
  std::vector<std::string> Calls;
  // Counts ThreadTerminated calls, which tells a thread that ended apart from one that was
  // abandoned.
  int TerminatedCalls = 0;
  std::thread::id HandlerThread;
};

// A gate the report thread waits at until the test opens it.
struct TGate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool reached = false;
  // Sets reached and notifies before waiting, so WaitReached sees that the pass arrived; both
  // sides share one condition variable.
  void Wait() {
    std::unique_lock<std::mutex> g(m);
    reached = true;
    cv.notify_all();
    cv.wait(g, [&] { return open; });
  }
  // Returns false when the pass has not arrived within t.
  bool WaitReached(std::chrono::milliseconds t) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, t, [&] { return reached; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

// --- creation, parameters, settings ----------------------------------------------------------

TEST(TSessionItem, CreationDefaults) {
  TQueuedUiDispatcher ui;
  // Index 1 gives the letter B, which appears in the default channel names and the icon text.
  TTestSession s(-1, 1, ui);
  EXPECT_EQ(s.Letter(), 'B');
  EXPECT_EQ(s.Color(), clAqua);
  EXPECT_EQ(s.ConnectionType(), -1);
  EXPECT_EQ(s.GetIntervalMs(), 1000);
  EXPECT_EQ(s.RangeInterval().minI, 0);
  EXPECT_EQ(s.RangeInterval().maxI, 13);
  EXPECT_EQ(s.GetSerialNumber(), 0xFFFFFFFFu);
  EXPECT_EQ(s.ChannelData().GetChannelName(1), "Channel_B1");
  EXPECT_EQ(s.ChannelData().GetChannelName(24), "Channel_B24");
  EXPECT_EQ(s.Icon().Text, "[B]");
  EXPECT_EQ(s.Icon().Background, clAqua);
  EXPECT_EQ(s.Icon().TextColor, 0u) << "black on aqua";
  ASSERT_NE(s.DataManagement(), nullptr);
  EXPECT_FALSE(s.IsRunning());
}

TEST(TSessionItem, OpenParamsRedrawTheIconInTheContrastColour) {
  TLogCapture log;
  TQueuedUiDispatcher ui;
  TTestSession s(log.Id(), 0, ui);
  // The dark background 0x800000 gets white text, whereas the default aqua gets black.
  s.SetOpenParams("DemoData", 8, "Bench", 0x800000);
  EXPECT_EQ(s.OpenString(), "DemoData");
  EXPECT_EQ(s.FriendlyName(), "Bench");
  EXPECT_EQ(s.Icon().Background, 0x800000u);
  EXPECT_EQ(s.Icon().TextColor, 0xFFFFFFu);
  EXPECT_TRUE(log.Contains("TSessionItem[0].SetOpenParams: OpenString=DemoData, ConnectionType=8, "
                           "Color=00800000, FriendlyName=Bench"));
}

TEST(TSessionItem, SettingsRoundTripUnderThePrefix) {
  TQueuedUiDispatcher ui;
  TAppSettings settings;
  {
    TTestSession s(-1, 0, ui);
    s.SetOpenParams("/dev/ttyACM0", 1, "Lab", 0x0000FF);
    s.Debug(true);
    s.DebugFlags(false, true);
    TQZ_ChannelData cd = s.ChannelData();
    cd.SetChannelName(3, "Maser");
    cd.SetChannelColor(3, 0x123456);
    s.SetChannelData(cd);
    s.SaveSettings(settings, "Session_0_");
  }
  EXPECT_GE(settings.IndexOfName("Session_0_SessionType"), 0);
  EXPECT_GE(settings.IndexOfName("Session_0_Name_3"), 0);

  TTestSession r(-1, 0, ui);
  r.ReadSettings(settings, "Session_0_");
  EXPECT_EQ(r.Calls, (std::vector<std::string>{"Debug(1)", "DebugFlags(01)"}))
      << "the debug log is applied before the flags";
  EXPECT_EQ(r.OpenString(), "/dev/ttyACM0");
  EXPECT_EQ(r.ConnectionType(), 1);
  EXPECT_EQ(r.FriendlyName(), "Lab");
  EXPECT_EQ(r.Color(), 0x0000FFu);
  EXPECT_EQ(r.Icon().Background, 0x0000FFu);
  EXPECT_EQ(r.ChannelData().GetChannelName(3), "Maser");
  EXPECT_EQ(r.ChannelData().GetChannelColor(3), 0x123456u);
  EXPECT_EQ(r.GetIntervalMs(), 1000);
}

TEST(TSessionItem, SettingsDefaultsOnAnEmptyStore) {
  TQueuedUiDispatcher ui;
  TAppSettings settings;
  TTestSession s(-1, 0, ui);
  s.ReadSettings(settings, "Session_4_");
  // The defaults are Debug(0) and DebugFlags(10): debug log off, report debugging on, low-level
  // debugging off.
  EXPECT_EQ(s.Calls, (std::vector<std::string>{"Debug(0)", "DebugFlags(10)"}))
      << "report debugging is on by default";
  EXPECT_EQ(s.OpenString(), "");
  EXPECT_EQ(s.ConnectionType(), -1);
  EXPECT_EQ(s.Color(), clAqua);
  EXPECT_EQ(s.GetIntervalMs(), 1000);
}

TEST(TSessionItem, DebugPathIsProbedAndNormalised) {
  TTempDir dir;
  TQueuedUiDispatcher ui;
  TTestSession s(-1, 0, ui);
  const std::string sub = (dir.Path() / "debug" / "A").string();
  // An empty return means success: the folder is created, probed with a test.txt file, and stored
  // with a trailing slash.
  EXPECT_EQ(s.SetDebugPath(sub), "");
  EXPECT_EQ(s.DebugPath(), sub + "/");
  EXPECT_TRUE(std::filesystem::is_directory(sub));
  EXPECT_FALSE(std::filesystem::exists(sub + "/test.txt")) << "the probe file is removed";
  EXPECT_EQ(s.SetDebugPath(sub + "/"), "") << "the same folder again";

  // A folder below a plain file cannot exist.
  const std::string file = (dir.Path() / "plain").string();
  { std::ofstream(file) << "x"; }
  // A folder under a plain file cannot be created, so the error text names the path with the slash
  // already appended.
  const std::string bad = file + "/sub";
  EXPECT_EQ(s.SetDebugPath(bad), "Invalid path: " + bad + "/");
  EXPECT_EQ(s.DebugPath(), sub + "/") << "a failed change keeps the old folder";
}

// --- commands ----------------------------------------------------------------------------

TEST(TSessionItem, CommandsReachOnlyARunningThread) {
  TLogCapture log;
  TQueuedUiDispatcher ui;
  TTestSession s(log.Id(), 0, ui);
  // An empty command is dropped silently; a non-empty one with no thread running is logged and
  // reported as a warning that names it.
  s.SetCommand("", "nothing");
  s.SetCommand("\x20", "rate");
  // Nothing is sent, and the user hears of it.
  EXPECT_EQ(s.Messages, std::vector<std::string>{"W:Cmd rate not sent: the source is not connected"});
  s.Messages.clear();
  EXPECT_TRUE(log.Contains("TSessionItem[0].SetCommand Kein Thread -> Kdo ignorieren"));

  // Once the thread runs, the command reaches AddCmd unchanged, its name comes back as an info,
  // and the log shows the command byte in hex.
  s.StartThread();
  ASSERT_TRUE(s.IsRunning());
  s.SetCommand("\x29", "rate 1s");
  {
    auto th = s.Thread.lock();
    ASSERT_NE(th, nullptr);
    std::lock_guard<std::mutex> g(th->Lock);
    EXPECT_EQ(th->Commands, std::vector<std::string>{"\x29"});
  }
  EXPECT_EQ(s.Messages, std::vector<std::string>{"I:Cmd rate 1s"});
  EXPECT_TRUE(log.Contains("TSessionItem[0].SetCommand 29"));
  s.TerminateThread();
  EXPECT_FALSE(s.IsRunning());
}

// --- report thread control -------------------------------------------------------------------

TEST(TSessionThread, StopsWhenAskedAndTheSessionForgetsIt) {
  TLogCapture log;
  TQueuedUiDispatcher ui;
  // The pass returns -1 every time; TerminatedCalls of 1 shows the thread ended and
  // ThreadTerminated ran exactly once.
  TTestSession s(log.Id(), 0, ui, [](TTestThread&) { return -1; });
  s.StartThread();
  EXPECT_TRUE(s.IsRunning());
  s.TerminateThread();
  EXPECT_FALSE(s.IsRunning());
  EXPECT_EQ(s.TerminatedCalls, 1);
  EXPECT_FALSE(log.Contains("TerminateThread failed!"));
  EXPECT_TRUE(log.Contains("TReportThread[0].Execute START"));
  EXPECT_TRUE(log.Contains("TReportThread[0].Terminated=True"));
  EXPECT_TRUE(log.Contains("TReportThread[0].Execute END"));
}

// What the thread hands to the UI thread waits there while the thread reads
// on; a stop serves it while waiting for the thread to end.
TEST(TSessionThread, TheThreadReadsOnWhileItsNewsWaitAndAStopServesThem) {
  TLogCapture log;
  TQueuedUiDispatcher ui;
  auto passes = std::make_shared<std::atomic<int>>(0);
  auto gate = std::make_shared<TGate>();
  // Pass 1 queues a warning for the UI and pass 2 blocks at the gate, so reaching pass 2 shows the
  // queued warning did not hold the thread.
  TTestSession s(log.Id(), 0, ui, [passes, gate](TTestThread& th) {
    const int pass = ++*passes;
    if (pass == 1) th.AddWarning("for the UI");
    if (pass == 2) gate->Wait();
    return -1;
  });
  s.StartThread();
  ASSERT_TRUE(gate->WaitReached(10s)) << "the warning held the thread";
  // The warning waits in the queue unserved, so no message has arrived yet.
  EXPECT_EQ(ui.PendingCount(), 1u);
  EXPECT_TRUE(s.Messages.empty());
  gate->Open();
  // The gate opens before the stop, so TerminateThread can wait for the thread to end and serves
  // the queued warning meanwhile.
  s.TerminateThread();
  EXPECT_FALSE(s.IsRunning());
  EXPECT_EQ(s.TerminatedCalls, 1) << "the thread ended instead of being abandoned";
  EXPECT_EQ(s.Messages, std::vector<std::string>{"W:for the UI"});
  EXPECT_FALSE(log.Contains("TerminateThread failed!"));
  EXPECT_TRUE(log.Contains("TReportThread[0].AddWarning Synchronize"));
}

TEST(TSessionThread, AThreadThatDoesNotEndIsAbandonedAndFreesItselfLater) {
  TLogCapture log;
  TQueuedUiDispatcher ui;
  auto gate = std::make_shared<TGate>();
  // The pass stays blocked at the gate until after the session is destroyed, then raises errors
  // through both the store and the thread.
  auto session = std::make_unique<TTestSession>(log.Id(), 0, ui, [gate](TTestThread& th) {
    gate->Wait();
    // Late news from a thread whose session is gone must reach nobody.
    th.DataManagement()->Error("late error");
    th.AddError("late thread error");
    return -1;
  });
  session->StartThread();
  ASSERT_TRUE(gate->WaitReached(10s));
  std::weak_ptr<TTestThread> thread = session->Thread;
  session->TerminateThread();
  EXPECT_FALSE(session->IsRunning());
  // The stuck thread is left behind without a ThreadTerminated call, and the failure is logged.
  EXPECT_EQ(session->TerminatedCalls, 0);
  EXPECT_TRUE(log.Contains("TSessionItem[0].TerminateThread failed!"));
  // The session goes away while its old thread is still stuck; when the thread
  // finally ends it must touch nothing of the session.
  session.reset();
  gate->Open();
  EXPECT_TRUE(ServeUntil(ui, [&] { return thread.expired(); }))
      << "the ended thread is joined and freed once its end is served";
}

TEST(TSessionThread, ReportsAndInfosReachTheHandlersOnTheUiThread) {
  TQueuedUiDispatcher ui;
  auto passes = std::make_shared<std::atomic<int>>(0);
  // Only the first pass raises anything; the report header 0x7001 shows up as "7001" in front of
  // its text.
  TTestSession s(-1, 0, ui, [passes](TTestThread& th) {
    if (++*passes == 1) {
      th.AddInfo("Connected");
      th.AddReport(0x7001, "7001 ZMT V2.1");
    }
    return -1;
  });
  s.StartThread();
  EXPECT_TRUE(ServeUntil(ui, [&] { return s.Messages.size() == 2; }));
  EXPECT_EQ(s.Messages, (std::vector<std::string>{"I:Connected", "R:7001 7001 ZMT V2.1"}));
  EXPECT_EQ(s.HandlerThread, std::this_thread::get_id());
  s.TerminateThread();
}

TEST(TSessionThread, ExceptionInAPassIsReportedAndEndsTheThread) {
  TLogCapture log;
  TQueuedUiDispatcher ui;
  // The exception's type and message become one error, and the thread ends through the same
  // ThreadTerminated path as a normal stop.
  TTestSession s(log.Id(), 0, ui, [](TTestThread&) -> int { throw std::runtime_error("boom"); });
  s.StartThread();
  EXPECT_TRUE(ServeUntil(ui, [&] { return !s.IsRunning(); }));
  EXPECT_EQ(s.Messages,
            std::vector<std::string>{"E:Exception(std::runtime_error) nach TReportThread.GetReport: boom"});
  EXPECT_EQ(s.TerminatedCalls, 1);
  EXPECT_TRUE(log.Contains("TReportThread.GetReport failed -> Terminate"));
}

TEST(TSessionThread, RestartReplacesTheRunningThread) {
  TQueuedUiDispatcher ui;
  TTestSession s(-1, 0, ui, [](TTestThread&) { return -1; });
  s.StartThread();
  std::weak_ptr<TTestThread> first = s.Thread;
  // StartThread on a running session first terminates the old thread (TerminatedCalls becomes 1)
  // and then starts a new one; the old one is freed once its end is served.
  s.StartThread();
  EXPECT_EQ(s.TerminatedCalls, 1);
  EXPECT_TRUE(s.IsRunning());
  EXPECT_NE(s.Thread.lock(), first.lock());
  EXPECT_TRUE(ServeUntil(ui, [&] { return first.expired(); }));
}

TEST(TSessionThread, AliveFlagIsSetByAReportAndResetByReading) {
  TQueuedUiDispatcher ui;
  auto passes = std::make_shared<std::atomic<int>>(0);
  auto second = std::make_shared<std::promise<void>>();
  std::future<void> reached = second->get_future();
  // The first pass returns 0, the one report, and pass 2 sets the promise, which shows the first
  // pass has finished.
  TTestSession s(-1, 0, ui, [passes, second](TTestThread&) {
    const int n = ++*passes;
    if (n == 2) second->set_value();
    return n == 1 ? 0 : -1;  // one report, then nothing
  });
  s.StartThread();
  ASSERT_EQ(reached.wait_for(10s), std::future_status::ready);
  auto th = s.Thread.lock();
  ASSERT_NE(th, nullptr);
  // The first read returns the flag set by the report and clears it, so the second read is false.
  EXPECT_TRUE(th->AliveFlag());
  EXPECT_FALSE(th->AliveFlag());
}

// --- pacing ------------------------------------------------------------------------------

namespace {

constexpr TDateTime kDay0 = 45000;  // any wall-clock day
// Converts a tick count in ms to a TDateTime on kDay0 at 86400000 ms per day, so tick and wall
// time stay consistent.
TDateTime Wall(uint64_t ms) { return kDay0 + static_cast<double>(ms) / 86400000.0; }

}  // namespace

TEST(TDeliver, RateChanges) {
  struct Case {
    const char* name;
    bool enabledBefore;
    uint32_t before, after;
    bool enabled;
    uint64_t lastTick, nextTick;
  };
  // Each case sets the rate at tick 500. LastTick and NextTick start at 77 and 99, so every case
  // shows that SetRate overwrote them. Going slower, from 1000 to 3000, waits the difference:
  // NextTick = 500 + 2000 = 2500 and LastTick = 500; every other case clears both ticks.
  const Case cases[] = {
      {"off -> on", false, 0, 1000, true, 0, 0},
      {"same rate restarts", true, 1000, 1000, true, 0, 0},
      {"0 switches off", true, 1000, 0, false, 0, 0},
      {"slower: waits the difference", true, 1000, 3000, true, 500, 2500},
      {"faster: at once", true, 3000, 1000, true, 0, 0},
  };
  for (const Case& c : cases) {
    TDeliver d;
    d.Enabled = c.enabledBefore;
    d.Rate = c.before;
    d.LastTick = 77;
    d.NextTick = 99;
    d.SetRate(c.after, 500, Wall(500));
    EXPECT_EQ(d.Enabled, c.enabled) << c.name;
    EXPECT_EQ(d.Rate, c.after) << c.name;
    EXPECT_EQ(d.LastTick, c.lastTick) << c.name;
    EXPECT_EQ(d.NextTick, c.nextTick) << c.name;
  }
}

TEST(TDeliver, PacedThreadCallsOncePerRateEvenWhenReportsWait) {
  // The thread's loop: ask for a delay; when none, fetch a report (one is
  // always waiting) and then wait the pacing delay, or the full rate.
  TDeliver d;
  d.SetRate(1000, 1, Wall(1));
  uint64_t t = 1;
  std::vector<uint64_t> calls;
  // With rate 1000 from tick 1, the loop sees calls at 1, 1001, 2001, 3001 and 4001; the next one
  // would fall at 5001, where the loop stops.
  while (t < 5001) {
    const uint32_t delay = d.Delay(t, Wall(t));
    if (delay != 0) {
      t += delay;
      continue;
    }
    calls.push_back(t);
    const uint32_t after = d.Delay(t, Wall(t));
    // After a call, a zero delay means no pacing delay is pending, so the loop steps a full Rate.
    t += after != 0 ? after : d.Rate;
  }
  EXPECT_EQ(calls, (std::vector<uint64_t>{1, 1001, 2001, 3001, 4001}));
}

TEST(TDeliver, AClockGoingBackDoesNotHoldTheThread) {
  TDeliver d;
  d.SetRate(1000, 1, Wall(1));
  ASSERT_EQ(d.Delay(1, Wall(1)), 0u);
  // An hour back (daylight saving ends) a second later: due, not an hour away.
  EXPECT_EQ(d.Delay(1001, Wall(1001) - 1.0 / 24), 0u);
}

TEST(TDeliver, OffMeansNoDelay) {
  TDeliver d;
  // A default TDeliver is off and never delays, and SetRate(0) switches it off the same way.
  EXPECT_EQ(d.Delay(123, Wall(123)), 0u);
  d.SetRate(0, 1, Wall(1));
  EXPECT_EQ(d.Delay(124, Wall(124)), 0u);
}
