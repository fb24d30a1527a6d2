// The counter session on the whole road: a source of the engine (the
// simulator, or a device of the test's own that is fed counter frames), the
// session's report thread, the data management, and the session's messages
// as the main window would receive them.

#include "sessions/VEL_Sessions.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "devices/QZ_BaseDevice.h"
#include "devices/QZ_CounterInterface.h"
#include "devices/QZ_ReportEncoder.h"
#include "engine/QZ_Source.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/App_Settings.h"
#include "foundation/QZ_Utils.h"
#include "sessions/App_SessionLinks.h"
#include <asio.hpp>

#include "sessions/App_UiDispatcher.h"
#include "sessions/QZ_ReportThread.h"
#include "sessions/VEL_DataManagement.h"

using namespace std::chrono_literals;
using sessions_test::ServeUntil;
using sessions_test::TRecordingHost;
using sessions_test::TLogCapture;
using sessions_test::TTempDir;

namespace {

// The multi-sampler as the report thread sees it; readable while the thread runs.
class TLockedSampler : public TMultiSamplerLink {
 public:
  void AddStrings(int, int, const std::array<std::string, 4>&) override {}
  void AddTimeStamp(int, int32_t t) override {
    std::lock_guard<std::mutex> g(FLock);
    FStamps.push_back(t);
  }
  void UpdateSession(int, int code, const std::string& text) override {
    std::lock_guard<std::mutex> g(FLock);
    FUpdates.push_back(std::to_string(code) + ":" + text);
  }
  std::vector<std::string> Updates() const {
    std::lock_guard<std::mutex> g(FLock);
    return FUpdates;
  }
  std::vector<int32_t> Stamps() const {
    std::lock_guard<std::mutex> g(FLock);
    return FStamps;
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FUpdates;
  std::vector<int32_t> FStamps;
};

// A USB counter of the test's own: frames go straight into its ring buffer,
// and a fault is set at will.
class TFeedDevice : public TQZ_BaseDevice {
 public:
  explicit TFeedDevice(int logId) : TQZ_BaseDevice(logId) {
    FDevType = QZ_CDC;
    FPortIsOpened = true;
    FBlockingIO = true;  // as every opened source reads
  }
  void Feed(const std::string& bytes) { FReceiveBuffer->WriteAnsiString(bytes); }
  bool CheckDeviceClosed() override { return false; }
  void ClosePort() override { FPortIsOpened = false; }
  bool OpenPort(std::string&) override { return FPortIsOpened = true; }
  bool DeviceWrite(const std::string&) override { return true; }
};

// Counter frames as a CDC counter sends them.
class TFrames {
 public:
  TFrames& Data(uint16_t header, int channels = 4) {
    std::vector<double> v;
    for (int c = 0; c < channels; ++c) v.push_back(1000.0 * ++FTick + c);
    FEncoder.AppendDataReport(FBytes, header, v);
    return *this;
  }
  TFrames& Code(uint16_t code, std::string_view payload = {}) {
    FEncoder.AppendCommandReport(FBytes, code, payload);
    return *this;
  }
  TFrames& Settings(uint16_t header) {
    const char p[2] = {static_cast<char>(header >> 8), static_cast<char>(header)};
    return Code(QZ_Rep_Settings, std::string_view(p, 2));
  }
  TFrames& Stamp(uint32_t seconds) {
    const char p[4] = {static_cast<char>(seconds >> 24), static_cast<char>(seconds >> 16),
                       static_cast<char>(seconds >> 8), static_cast<char>(seconds)};
    return Code(QZ_Rep_TimeStamp, std::string_view(p, 4));
  }
  const std::string& Bytes() const { return FBytes; }

 private:
  TQZ_CounterFrameEncoder FEncoder;
  std::string FBytes;
  int FTick = 0;
};

// One counter session with a recording main window and multi-sampler; the
// test thread is the UI thread.
class SessionPath : public ::testing::Test {
 protected:
  SessionPath() {
    Session = std::make_unique<TQZSessionItem>(Log.Id(), 0, Ui, &Host, &Sampler);
    Session->SetOnMeasurement([this](int, const TVEL_DataManagement&) { ++Lines; });
  }
  ~SessionPath() override {
    Session->CloseDevice();
    Session.reset();
  }

  TVEL_DataManagement& Dm() { return *Session->VelDataManagement(); }

  // The simulator with its set-up, as the user opens it.
  void OpenDemo(int channels, uint8_t mode, int rate) {
    Session->SetOpenParams("DemoData", 8, "", clAqua);
    Session->SetDemoSetup(channels, mode, rate);
    ASSERT_EQ(Session->OpenDevice(), "");
    ASSERT_TRUE(Session->IsRunning());
  }

  // A device of our own behind the session's source, read by a started thread.
  TFeedDevice& Attach() {
    TSourceItem* src = Multi_GetSource(Session->MultiId());
    auto d = std::make_unique<TFeedDevice>(src->LogId());
    Device = d.get();
    src->SetActualDevice(std::move(d), true);
    Session->StartThread();
    return *Device;
  }

  template <class Pred>
  bool Serve(Pred done) {
    return ServeUntil(Ui, done, 20s);
  }
  // The thread hands its news over without waiting: what it told before those
  // lines is queued by then, and served too.
  bool ServeLines(int n) {
    if (!Serve([&] { return Lines.load() >= n; })) return false;
    Ui.ServePendingCalls(0ms);
    return true;
  }
  int LogCount(const std::string& s) const {
    const std::string text = Log.Text();
    int n = 0;
    for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 1)) ++n;
    return n;
  }

  TLogCapture Log;
  TQueuedUiDispatcher Ui;
  TRecordingHost Host;
  TLockedSampler Sampler;
  std::unique_ptr<TQZSessionItem> Session;
  std::atomic<int> Lines{0};
  TFeedDevice* Device = nullptr;
};

}  // namespace

// --- with the simulator ---------------------------------------------------------------------

TEST_F(SessionPath, DemoDataQueuesItsSetUpAndARateChangeIsAnnouncedAfterTheFirstHeader) {
  OpenDemo(30, 0, 9);
  EXPECT_EQ(Host.Messages.front(), "I:Connected to: DemoData");
  // 30 channels are more than the table has: all channels ('0').
  const std::string log = Log.Text();
  const size_t channels = log.find("TQZReportThread[0].AddCmd 30");
  const size_t mode = log.find("TQZReportThread[0].AddCmd 40");
  const size_t rate = log.find("TQZReportThread[0].AddCmd 29");
  ASSERT_NE(channels, std::string::npos);
  ASSERT_NE(mode, std::string::npos);
  ASSERT_NE(rate, std::string::npos);
  EXPECT_LT(channels, mode);
  EXPECT_LT(mode, rate);

  // The simulator answers with a settings report: the first header is taken silently.
  ASSERT_TRUE(Serve([&] { return Session->IntervalIndex() == 9; }));
  EXPECT_EQ(Session->GetIntervalMs(), 1000);
  EXPECT_EQ(Session->Mode(), 0);
  EXPECT_EQ(Session->ScramblerText(), "off");
  EXPECT_FALSE(Host.HasPrefix("I:Rate setting changed"));
  EXPECT_FALSE(Host.HasPrefix("I:Mode setting changed"));

  Session->SetCommand(CmdRate(3), "10ms");
  ASSERT_TRUE(Serve([&] { return Host.Has("I:Rate setting changed to 10ms"); }));
  EXPECT_TRUE(Host.Has("I:Cmd 10ms"));
  EXPECT_EQ(Session->IntervalIndex(), 3);
  EXPECT_EQ(Session->GetIntervalMs(), 10);
  EXPECT_EQ(Host.Rates.back(), (std::array<int, 2>{3, 10}));
  // And the measurements follow at 10 ms with every channel.
  ASSERT_TRUE(Serve([&] { return Dm().ChannelCount() == 24 && Lines.load() > 3; }));
  EXPECT_FALSE(Host.HasPrefix("W:"));
  EXPECT_FALSE(Host.HasPrefix("E:"));
}

TEST_F(SessionPath, AModeChangeSwitchesWhatTheDataManagementComputes) {
  OpenDemo(4, 0, 3);
  ASSERT_TRUE(ServeLines(3));
  EXPECT_TRUE(Dm().IsTextModeEnabled(tmPhase));
  EXPECT_NE(Dm().GetTextModeString(tmPhase, 1), "");
  EXPECT_NE(Dm().GetTextModeString(tmPhaseDiff, 2), "");

  Session->SetCommand(CmdMode(2), "frequency");
  ASSERT_TRUE(Serve([&] { return Session->Mode() == 2; }));
  EXPECT_TRUE(Host.Has("I:Mode setting changed to Frequency"));
  const int at = Lines.load();
  ASSERT_TRUE(ServeLines(at + 2));
  EXPECT_FALSE(Dm().IsTextModeEnabled(tmPhase));
  EXPECT_FALSE(Dm().IsTextModeEnabled(tmPhaseDiff));
  EXPECT_EQ(Dm().GetTextModeCaption(tmFreqAbs), "Absolute Frequency [Hz]");
  EXPECT_EQ(Dm().GetTextModeString(tmPhase, 1), "") << "no phase in a frequency line";
  const std::string f = Dm().GetTextModeString(tmFreqAbs, 1);
  ASSERT_NE(f, "");
  EXPECT_NEAR(std::stod(f), 1e7, 1);
  EXPECT_EQ(Host.Modes.back(), 2);
}

// Raw data at 1 ms: the simulator's words reach the raw texts, and the
// frequencies made of them are its channels' own (T1 counts 1/8192 of a
// reference tick, 0.12 Hz at 1 ms).
TEST_F(SessionPath, RawDataFromTheSimulatorShowsItsWordsAndFrequencies) {
  OpenDemo(4, 6, 0);
  ASSERT_TRUE(Serve([&] { return Session->Mode() == 6 && Session->IntervalIndex() == 0; }));
  const int at = Lines.load();
  ASSERT_TRUE(Serve([&] { return Lines.load() >= at + 50 || Host.HasPrefix("E:"); }));
  ASSERT_FALSE(Host.HasPrefix("E:")) << Host.Messages.back();
  EXPECT_FALSE(Host.HasPrefix("W:")) << Host.Messages.back();
  const double hz[4] = {10000000, 10000020, 10000456, 10004510};
  for (int k = 1; k <= 4; ++k) {
    const std::string raw = Dm().GetTextModeString(tmRawData, k);
    ASSERT_EQ(raw.size(), 16u) << raw;
    EXPECT_EQ(raw.substr(0, 2), "  ");
    EXPECT_EQ(raw.find_first_not_of("0123456789ABCDEF ", 2), std::string::npos) << raw;
    EXPECT_NEAR(std::stod(Dm().GetTextModeString(tmFreqAbs, k)), hz[k - 1], 0.5) << "channel " << k;
    EXPECT_NE(Dm().GetTextModeString(tmPhase, k), "");
  }
}

TEST_F(SessionPath, ChannelsThatJoinWhileDataFlowStartLikeAfterAReset) {
  OpenDemo(4, 0, 3);
  ASSERT_TRUE(Serve([&] { return Dm().ChannelCount() == 4 && Lines.load() >= 3; }));
  Session->SetCommand(CmdTransmitChannels(0), "all channels");
  ASSERT_TRUE(Serve([&] { return Dm().ChannelCount() == 24; }));
  const int at = Lines.load();
  ASSERT_TRUE(ServeLines(at + 5));
  // Their nominal comes from their first real frequency, so they sit near 0,
  // not at -0.5 ... -1 from a "frequency" made of a phase alone.
  for (int k : {1, 5, 24}) {
    const std::string rel = Dm().GetTextModeString(tmFreqRel, k);
    ASSERT_NE(rel, "") << k;
    EXPECT_LT(std::abs(std::stod(rel)), 1e-3) << "channel " << k << ": " << rel;
  }
}

TEST_F(SessionPath, TimeStampsAndDigitalInputsReachTheirPlaces) {
  OpenDemo(4, 0, 9);
  ASSERT_TRUE(Serve([&] { return Sampler.Stamps().size() >= 2 && Session->TransmittedFDIs() == 1; }));
  const std::vector<int32_t> stamps = Sampler.Stamps();
  EXPECT_EQ(stamps[1], stamps[0] + 1);
  EXPECT_GE(Dm().TimeStamp(), stamps[0]);
  EXPECT_FALSE(Session->GetBufNo7015().empty());
  EXPECT_EQ(Host.FDIUpdates, 1);
}

TEST_F(SessionPath, ACommandTheCounterRefusesIsShown) {
  OpenDemo(4, 0, 9);
  Session->SetCommand(CmdRate(13), "20s");  // the simulator stops at 10 s
  EXPECT_TRUE(Serve([&] { return Host.Has("E:Unknown command 2D"); }));
  EXPECT_TRUE(Session->IsRunning());
}

// Stopping must never wait out its full time: every cycle ends the thread
// that is busy with reports at 1 ms, and the source closes behind it.
TEST_F(SessionPath, ClosingWhileReportsFlowEndsTheThreadEveryTime) {
  Session->SetOpenParams("DemoData", 8, "", clAqua);
  Session->SetDemoSetup(24, 0, 0);
  for (int cycle = 0; cycle < 50; ++cycle) {
    ASSERT_EQ(Session->OpenDevice(), "") << cycle;
    int at = Lines.load();
    ASSERT_TRUE(Serve([&] { return Lines.load() >= at + 5; })) << cycle;
    if (cycle % 5 == 0) {
      // Opening again reopens the source under a reading thread.
      ASSERT_EQ(Session->OpenDevice(), "") << cycle;
      at = Lines.load();
      ASSERT_TRUE(Serve([&] { return Lines.load() >= at + 5; })) << cycle;
    }
    Session->CloseDevice();
    ASSERT_FALSE(Session->IsRunning()) << cycle;
  }
  EXPECT_EQ(LogCount("TerminateThread failed!"), 0);
  EXPECT_EQ(Host.CountOf("I:Disconnect"), 50);
  // A session freed while its thread reads must end that thread too.
  ASSERT_EQ(Session->OpenDevice(), "");
  const int at = Lines.load();
  ASSERT_TRUE(Serve([&] { return Lines.load() >= at + 5; }));
  Session.reset();
  EXPECT_EQ(LogCount("TerminateThread failed!"), 0);
  Session = std::make_unique<TQZSessionItem>(Log.Id(), 0, Ui, &Host, &Sampler);
}

// --- with frames of the test's own ------------------------------------------------------

TEST_F(SessionPath, ARunOfLostDataLinesIsOneLossAndOneWarning) {
  TFeedDevice& dev = Attach();
  // Time stamps and digital inputs between the flagged lines do not end the run.
  dev.Feed(TFrames()
               .Data(0x0300)
               .Data(0x8300)
               .Stamp(1)
               .Data(0x8300)
               .Code(QZ_Rep_DigitalInputs, std::string(4, '\0'))
               .Data(0x8300)
               .Data(0x0300)
               .Bytes());
  ASSERT_TRUE(ServeLines(5));
  EXPECT_EQ(Host.CountOf("W:" + std::string(QZ_LostDataWarning)), 1);
  EXPECT_EQ(Dm().Lost(), 1);
  EXPECT_EQ(LogCount("ReportAuswerten: Ignore Overflow Header=8300"), 2);
  EXPECT_EQ(LogCount("Reihe der OverflowBits beendet, Counter=3"), 1);
  const std::vector<std::string> updates = Sampler.Updates();
  EXPECT_EQ(std::count(updates.begin(), updates.end(), "5:"), 1) << "the sampler hears of one loss";

  // A new run is a new loss.
  dev.Feed(TFrames().Data(0x8300).Data(0x0300).Bytes());
  ASSERT_TRUE(ServeLines(7));
  EXPECT_EQ(Dm().Lost(), 2);
  EXPECT_EQ(Host.CountOf("W:" + std::string(QZ_LostDataWarning)), 2);
}

TEST_F(SessionPath, StatusLinesReachTheUserAsTheirMessages) {
  TFeedDevice& dev = Attach();
  dev.Feed(TFrames()
               .Data(0x0300)
               .Code(QZ_Rep_BufferOverflow)
               .Code(0x7F22, "expected 100, found 99 -> measurement missing")
               .Code(QZ_Rep_ReSynchronised, "Measurement re-synchronized")
               .Code(QZ_Rep_Version, "VERSION ZMT 3.14")
               .Code(0x7F10, "Temperature alarm")
               .Data(0x0300)
               .Bytes());
  ASSERT_TRUE(ServeLines(2));
  ASSERT_TRUE(Serve([&] { return Host.Messages.size() >= 5; }));
  EXPECT_EQ(Host.Messages, (std::vector<std::string>{
                               "E:Receive buffer overflow: data lost",
                               "W:7F22: expected 100, found 99 -> measurement missing",
                               "I:Measurement re-synchronized",
                               "I:7001VERSION ZMT 3.14 / " + std::string(GetEngineVersion()),
                               "E:7F10: Temperature alarm",
                           }));
  EXPECT_EQ(Host.ReSyncs, 1);
  EXPECT_EQ(Session->BufNo7000(), "7F10: Temperature alarm");
  const std::vector<std::string> updates = Sampler.Updates();
  for (const char* u : {"4:Source A One or more lines lost due to receive buffer overflow",
                               "2:expected 100, found 99 -> measurement missing",
                               "4:Measurement re-synchronized", "2:Temperature alarm"})
    EXPECT_NE(std::find(updates.begin(), updates.end(), u), updates.end()) << u;
  EXPECT_TRUE(Session->IsRunning());
}

// Data thrown away before they reached the session are never silent: an
// error once per episode and the multi-sampler's change event for each clear.
TEST_F(SessionPath, ReceiveBufferLossesAreAnnouncedOncePerEpisode) {
  const std::string lost = "4:Source A One or more lines lost due to receive buffer overflow";
  const struct {
    const char* name;
    std::string frames;
    int lines;
    std::vector<std::string> errors;
    int events;
  } cases[] = {
      {"a counter's clear at start is expected, a later one is a loss",
       TFrames().Data(0x0300).Code(QZ_Rep_BufferCleared).Data(0x0300).Code(QZ_Rep_BufferCleared).Data(0x0300).Bytes(),
       3, {"E:Receive buffer cleared: data lost"}, 1},
      {"an overflow",
       TFrames().Data(0x0300).Code(QZ_Rep_BufferOverflow).Data(0x0300).Bytes(), 2,
       {"E:Receive buffer overflow: data lost"}, 1},
      {"clears until a whole second comes through are one episode",
       TFrames().Stamp(1).Data(0x0300).Code(QZ_Rep_BufferOverflow).Stamp(2).Data(0x0300)
           .Code(QZ_Rep_BufferOverflow).Stamp(3).Data(0x0300).Stamp(4).Data(0x0300)
           .Code(QZ_Rep_BufferOverflow).Data(0x0300).Bytes(),
       5,
       {"E:Receive buffer overflow: data lost", "E:Receive buffer cleared 2 times: data lost",
        "E:Receive buffer overflow: data lost"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session = std::make_unique<TQZSessionItem>(Log.Id(), 0, Ui, &Host, &Sampler);
    Session->SetOnMeasurement([this](int, const TVEL_DataManagement&) { ++Lines; });
    Lines = 0;
    Host.Messages.clear();
    const size_t before = Sampler.Updates().size();
    Attach().Feed(c.frames);
    ASSERT_TRUE(ServeLines(c.lines));
    ASSERT_TRUE(Serve([&] { return Host.Messages.size() >= c.errors.size(); }));
    EXPECT_EQ(Host.Messages, c.errors);
    const std::vector<std::string> updates = Sampler.Updates();
    EXPECT_EQ(std::count(updates.begin() + static_cast<long>(before), updates.end(), lost), c.events);
    Session->CloseDevice();
  }
}

TEST_F(SessionPath, ClearingTheCounterBufferOnRequestIsNoLoss) {
  TFeedDevice& dev = Attach();
  dev.Feed(TFrames().Code(QZ_Rep_BufferCleared).Data(0x0300).Bytes());  // the counter's start
  ASSERT_TRUE(ServeLines(1));
  Session->SetCommand(CmdClearTransmitBuffer(), "Clear Buffer");
  dev.Feed(TFrames().Code(QZ_Rep_BufferCleared).Data(0x0300).Bytes());
  ASSERT_TRUE(ServeLines(2));
  EXPECT_EQ(Host.Messages, (std::vector<std::string>{"I:Cmd Clear Buffer"}));
  EXPECT_EQ(Dm().Count(), 1) << "the history starts again all the same";
}

TEST_F(SessionPath, AJumpInTheTimeStampsSaysHowManySecondsAreMissing) {
  TFeedDevice& dev = Attach();
  dev.Feed(TFrames().Stamp(1).Data(0x0300).Stamp(2).Data(0x0300).Stamp(9).Data(0x0300)
               .Stamp(10).Data(0x0300).Stamp(3).Data(0x0300).Stamp(4).Data(0x0300).Bytes());
  ASSERT_TRUE(ServeLines(6));
  // (The supervision warns of the sparse measurements meanwhile.)
  std::vector<std::string> errors;
  std::copy_if(Host.Messages.begin(), Host.Messages.end(), std::back_inserter(errors),
               [](const std::string& m) { return m.rfind("E:", 0) == 0; });
  EXPECT_EQ(errors, (std::vector<std::string>{"E:Time stamps jump from 2 to 9: 6 seconds missing"}))
      << "a counter that starts again is no gap";
}

TEST_F(SessionPath, SettingsReportsChangeTheSessionAndAreAnnounced) {
  TFeedDevice& dev = Attach();
  // Each settings report after a data line, as a counter answers a command.
  TFrames f;
  f.Settings(0x0900).Data(0x0900);
  f.Settings(0x0300).Data(0x0300);
  f.Settings(0x2300).Data(0x2300);
  f.Settings(0x2310).Data(0x2310);
  f.Settings(0x6310).Data(0x6310);
  f.Settings(0x0012).Data(0x0310);
  dev.Feed(f.Bytes());
  ASSERT_TRUE(ServeLines(6));
  EXPECT_EQ(Host.Messages, (std::vector<std::string>{
                               "I:Rate setting changed to 10ms",
                               "I:Mode setting changed to Frequency",
                               "I:Scrambler setting changed to Auto",
                               "I:Mode setting changed to Raw Data",
                               "W:Raw data mode only useful with 1 ms interval",
                               "W:Device reports invalid rate",
                               "I:Mode setting changed to Phase",
                           }))
      << "the first header is taken silently";
  EXPECT_EQ(Session->IntervalIndex(), 3);
  EXPECT_EQ(Session->Mode(), 0);
  EXPECT_EQ(Session->ScramblerText(), "Auto");
}

TEST_F(SessionPath, RepeatedSettingsReportsAndReCentring) {
  TFeedDevice& dev = Attach();
  dev.Feed(TFrames().Settings(0x0300).Settings(0x0300).Data(0x0300).Bytes());
  ASSERT_TRUE(ServeLines(1));
  EXPECT_EQ(LogCount("ThreadEvent_Report[0]: 7020; $0300"), 1) << "the repeat is not shown";

  // The user re-centres: the counter answers with the unchanged header.
  Session->SetPhaDiffReset(true);
  dev.Feed(TFrames().Settings(0x0300).Data(0x0300).Bytes());
  ASSERT_TRUE(ServeLines(2));
  EXPECT_EQ(LogCount("ThreadEvent_Report[0]: 7020; $0300"), 2);
  EXPECT_TRUE(Host.Has("I:Phase difference resetted"));
  EXPECT_EQ(Host.PhaseDiffResets, 1);
  EXPECT_FALSE(Session->PhaDiffResetPending());
}

TEST_F(SessionPath, ReadErrorsAreShownAndFaultsEndTheThread) {
  struct Case {
    TQZ_Result fault;
    const char* message;
    bool keepsRunning;
  };
  const Case cases[] = {
      {QZ_DeviceNotConnected, "E:No connection to USB device. Please check connector", true},
      {QZ_Err_BadFormat, "E:frame broken", true},
      {QZ_HardwareFault, "E:counter fault Connection closed", false},
  };
  for (const Case& c : cases) {
    Host.Messages.clear();
    Lines = 0;
    TFeedDevice& dev = Attach();
    dev.Feed(TFrames().Data(0x0300).Bytes());
    ASSERT_TRUE(ServeLines(1)) << c.message;
    dev.SetError(c.fault, c.fault == QZ_HardwareFault ? "counter fault" : "frame broken");
    ASSERT_TRUE(Serve([&] { return Host.Has(c.message); })) << c.message;
    if (c.keepsRunning) {
      dev.Feed(TFrames().Data(0x0300).Bytes());
      EXPECT_TRUE(ServeLines(2)) << c.message;
      EXPECT_TRUE(Session->IsRunning()) << c.message;
    } else {
      EXPECT_TRUE(Serve([&] { return !Session->IsRunning(); })) << c.message;
      EXPECT_GE(LogCount("GetReportThread[0].Terminate"), 1);
    }
    Session->TerminateThread();
  }
  EXPECT_EQ(LogCount("TerminateThread failed!"), 0);
}

// A status the thread has no rule for (here: the source does not exist) is
// logged once and read again after the idle wait, never in a tight loop.
TEST_F(SessionPath, AnUnknownStatusIsNotReadInATightLoop) {
  auto dm = std::make_shared<TVEL_DataManagement>(Log.Id(), 0, &Ui);
  auto th = std::make_shared<TQZReportThread>(dm, 9999, Log.Id(), 0, Ui, nullptr);
  th->Start();
  ServeUntil(Ui, [] { return false; }, 300ms);
  th->Terminate();
  ASSERT_TRUE(Serve([&] { return th->Finished(); }));
  EXPECT_EQ(LogCount("GetReport: status 10 ignored"), 1);
}

// A write error ends the thread and the session connects again at once. The
// failing thread is still inside its call to the UI then: waiting for it to
// end would be waiting for ourselves.
TEST_F(SessionPath, AWriteErrorReconnectsWithoutWaitingForTheFailedThread) {
  Session->SetOpenParams("DemoData", 8, "", clAqua);
  Session->SetDemoSetup(4, 0, 3);
  TFeedDevice& dev = Attach();
  dev.Feed(TFrames().Data(0x0300).Bytes());
  ASSERT_TRUE(ServeLines(1));
  const std::weak_ptr<TReportThread> failing = Session->ReportThread();
  dev.SetError(QZ_WriteError, "write failed");
  ASSERT_TRUE(Serve([&] { return Host.Has("I:Connected to: DemoData"); }));
  EXPECT_TRUE(Host.Has("E:No connection to device. Port closed"));
  EXPECT_TRUE(Session->IsRunning());
  EXPECT_NE(Session->ReportThread(), failing.lock());
  EXPECT_TRUE(Serve([&] { return failing.expired(); })) << "the failed thread ends and is freed";
  const int at = Lines.load();
  EXPECT_TRUE(ServeLines(at + 3)) << "the simulator's lines flow";
  EXPECT_EQ(LogCount("TerminateThread failed!"), 0);
}

// Opening closes the source and frees its device: the thread that reads it
// must have ended by then, not only when the new thread starts.
TEST_F(SessionPath, OpeningAgainStopsTheReadingThreadFirst) {
  TFeedDevice& dev = Attach();
  dev.Feed(TFrames().Data(0x0300).Bytes());
  ASSERT_TRUE(ServeLines(1));  // the thread now waits inside the device for more
  Session->SetOpenParams("DemoData", 8, "", clAqua);
  Session->SetDemoSetup(4, 0, 3);
  ASSERT_EQ(Session->OpenDevice(), "");
  EXPECT_TRUE(ServeLines(4));
  EXPECT_EQ(LogCount("TerminateThread failed!"), 0);
}

TEST_F(SessionPath, TooManyUsersEndsTheThread) {
  TFeedDevice& dev = Attach();
  dev.Feed(TFrames().Data(0x0300).Code(QZ_Rep_TooManyUsers, "Too many users").Bytes());
  ASSERT_TRUE(Serve([&] { return !Session->IsRunning(); }));
  EXPECT_TRUE(Host.Has("E:7FFA: Too many users"));
}

// --- settings and switches ---------------------------------------------------------------------

TEST_F(SessionPath, SettingsRoundTrip) {
  const char sep = ProcessFormatSettings().DecimalSeparator;
  TAppSettings settings;
  Session->SetOpenParams("DemoData", 8, "Bench", 0x00FF00);
  Session->SetDemoSetup(12, 2, 5);
  Session->SetClearBufferOnStart(true);
  TLinCombSetup lc;
  lc.Enabled = true;
  lc.Name = "A1-A2";
  lc.Mult[0] = 1;
  lc.Mult[1] = -1;
  lc.Mult[5] = 0.5;
  Session->SetLinComb(1, lc);
  TFDIData fdi = Session->FDINames(2);
  fdi.Names[0] = "Door";
  Session->SetFDINames(2, fdi);
  Session->SaveSettings(settings, "Session_0_");

  const std::string half = std::string("0") + sep + "5";
  EXPECT_EQ(settings.GetValue("Session_0_LC1_Mult1_4", ""), "1 -1 0 0 ");
  EXPECT_EQ(settings.GetValue("Session_0_LC1_Mult5_8", ""), "0 " + half + " 0 0 ");
  EXPECT_EQ(settings.GetValue("Session_0_FDI2_SigName1", ""), "Door");
  EXPECT_EQ(settings.GetValue("Session_0_FDI3_SigName7", ""), "FDI3_Sig6");
  EXPECT_EQ(settings.GetValue("Session_0_DemoChannels", 0), 12) << "no data yet: the set-up";

  // Unreadable numbers read as 0.
  settings.SetValue("Session_0_LC2_Mult1_4", "abc 2");
  TQZSessionItem r(Log.Id(), 1, Ui, &Host);
  r.ReadSettings(settings, "Session_0_");
  EXPECT_EQ(r.OpenString(), "DemoData");
  EXPECT_TRUE(r.ClearBufferOnStart());
  EXPECT_EQ(r.DemoChannels(), 12);
  EXPECT_EQ(r.DemoMode(), 2);
  EXPECT_EQ(r.DemoRate(), 5);
  const TLinCombSetup back = r.GetLinComb(1);
  EXPECT_TRUE(back.Enabled);
  EXPECT_EQ(back.Name, "A1-A2");
  EXPECT_EQ(back.Mult[0], 1);
  EXPECT_EQ(back.Mult[1], -1);
  EXPECT_EQ(back.Mult[5], 0.5);
  EXPECT_EQ(r.GetLinCombVisibleMask(), 1u);
  EXPECT_EQ(r.GetLinComb(2).Mult[0], 0);
  EXPECT_EQ(r.GetLinComb(2).Mult[1], 2);
  EXPECT_EQ(r.FDINames(2).Names[0], "Door");
  EXPECT_EQ(r.VelDataManagement()->GetChannelName(25), "A1-A2");
  EXPECT_FALSE(r.RunLocalTcpServer());
}

TEST_F(SessionPath, SavingARunningSessionKeepsItsInterval) {
  OpenDemo(4, 0, 3);
  ASSERT_TRUE(Serve([&] { return Session->IntervalIndex() == 3; }));
  TAppSettings settings;
  Session->SaveSettings(settings, "S_");
  // An unpaced thread has no delivery duration; 0 would be no interval at all.
  EXPECT_EQ(settings.GetValue("S_Interval", 0), 10);
  EXPECT_EQ(settings.GetValue("S_DemoRate", 0), 3);
  EXPECT_EQ(settings.GetValue("S_DemoMode", 9), 0);
}

TEST_F(SessionPath, TheLocalDataServerRunsWhenConfiguredAndKeepsThePortItGot) {
  Session->SetLocalServer(true, 0);
  EXPECT_FALSE(Host.HasPrefix("E:Local TPC Server Error: "));
  EXPECT_TRUE(Session->LocalTcpServerRunning());
  const uint16_t port = Session->LocalTcpServerPort();
  EXPECT_NE(port, 0);
  Session->SetLocalServer(false, port);
  EXPECT_FALSE(Session->LocalTcpServerRunning());
  // A port another server holds cannot be taken: the session says why.
  asio::io_context io;
  asio::ip::tcp::acceptor other(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  Session->SetLocalServer(true, other.local_endpoint().port());
  EXPECT_TRUE(Host.HasPrefix("E:Local TPC Server Error: "));
  EXPECT_FALSE(Session->LocalTcpServerRunning());
}

TEST_F(SessionPath, TheLocalDataServerListensOnTheAddressItsSettingsName) {
  Session->SetLocalTcpServerAddress("127.0.0.1");
  TAppSettings settings;
  Session->SaveSettings(settings, "S_");
  EXPECT_EQ(settings.GetValue("S_LocalTcpServerAddress", std::string()), "127.0.0.1");
  auto reachable = [](const char* host, uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect({asio::ip::make_address(host), port}, ec);
    return !ec;
  };
  const struct {
    const char* address;
    bool runs, onOtherLoopback;
  } cases[] = {{"127.0.0.1", true, false}, {"", true, true}, {"nonsense", false, false}};
  settings.SetValue("S_RunLocalTcpServer", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    settings.SetValue("S_LocalTcpServerAddress", std::string(c.address));
    Host.Messages.clear();
    TQZSessionItem r(Log.Id(), 1, Ui, &Host);
    r.ReadSettings(settings, "S_");
    EXPECT_EQ(r.LocalTcpServerAddress(), c.address);
    EXPECT_EQ(r.LocalTcpServerRunning(), c.runs);
    if (!c.runs) {
      EXPECT_TRUE(Host.Has("E:Local TPC Server Error: invalid server address 'nonsense': not an IPv4 or IPv6 address"));
      continue;
    }
    EXPECT_FALSE(Host.HasPrefix("E:"));
    EXPECT_TRUE(reachable("127.0.0.1", r.LocalTcpServerPort()));
    EXPECT_EQ(reachable("127.0.0.2", r.LocalTcpServerPort()), c.onOtherLoopback);
  }
}

TEST_F(SessionPath, ReportLoggingFollowsTheDebugSwitch) {
  for (bool report : {false, true}) {
    Lines = 0;
    Session->DebugFlags(report, false);
    TFeedDevice& dev = Attach();
    dev.Feed(TFrames().Data(0x0500).Data(0x0500).Data(0x0500).Bytes());
    ASSERT_TRUE(ServeLines(3));
    Session->TerminateThread();
  }
  // Off: the first line of the header and one note of its repeats; on: every line.
  EXPECT_EQ(LogCount("ReportAuswerten: Data=0500"), 1 + 3);
  EXPECT_EQ(LogCount("ReportAuswerten: Data Header 0500 repeated..."), 1);
}

TEST_F(SessionPath, DebugLogOfTheSourceGoesToTheDebugPath) {
  TTempDir dir;
  ASSERT_EQ(Session->SetDebugPath(dir.Path().string()), "");
  ASSERT_EQ(Session->Debug(true), "");
  EXPECT_TRUE(Session->DebugLog());
  EXPECT_EQ(LogCount("TQZSessionItem[0].DebugFileName="), 1);
  ASSERT_EQ(Session->Debug(false), "");
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    if (e.path().filename().string().find("QZ_DLL_LOG_A") != std::string::npos) found = true;
  EXPECT_TRUE(found);
}

// A data server that takes the connection but never answers: the opening
// waits for its answer (5 s) beside the UI thread, which keeps serving calls.
TEST_F(SessionPath, OpeningAServerThatDoesNotAnswerKeepsTheUiThreadServing) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

  std::atomic<bool> opening{true};
  std::atomic<bool> servedWhileOpening{false};
  std::thread other([&] {
    std::this_thread::sleep_for(500ms);
    Ui.PostToUiThread([&] { servedWhileOpening = opening.load(); });
  });
  Session->SetOpenParams("TCP:127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 8, "", clAqua);
  EXPECT_EQ(Session->OpenDevice(), "CONNECT-Request timed out");
  opening = false;
  other.join();
  Ui.ServePendingCalls(0ms);
  EXPECT_TRUE(servedWhileOpening);
  ::close(listener);
}
