/*
 * Exercises the sensor data path from device to sampler: value formatting and the ring buffer of
 * TVEL_SensorDM, the report thread's error reporting against a scripted device, and whole sensor
 * sessions opened from connection strings. Sessions post their callbacks through a
 * TQueuedUiDispatcher, so each test that waits on one runs the queue with ServeUntil until a
 * condition holds. Messages reach TRecordingHost and report lines reach TSensorSampler. The SNMP
 * tests talk to an unused UDP port or, where installed, a local agent, and check that a stop does
 * not hang on an unanswered request.
 */
#include "sensors/VEL_SensorSession.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/App_Settings.h"
#include "sensors/Sensor_ReportThread.h"
#include "sensors/VEL_SensorDM.h"
#include "sensors/VEL_SensorDevice.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/SessionTestSupport.h"
#include "support/SnmpAgent.h"

using namespace std::chrono_literals;
using sessions_test::TLogCapture;
using sessions_test::TRecordingHost;

namespace {

// The multi-sampler as a sensor's report thread sees it.
class TSensorSampler : public TMultiSamplerLink {
 public:
  // Only single lines and session codes matter here; multi-column strings are dropped.
  void AddStrings(int, int, const std::array<std::string, 4>&) override {}
  // Lines arrive from the report thread, so both lists are guarded by FLock and read back as
  // copies.
  void AddString(int, const std::string& text) override {
    std::lock_guard<std::mutex> g(FLock);
    FTexts.push_back(text);
  }
  void UpdateSession(int, int code, const std::string&) override {
    std::lock_guard<std::mutex> g(FLock);
    FCodes.push_back(code);
  }
  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> g(FLock);
    return FTexts;
  }
  std::vector<int> Codes() const {
    std::lock_guard<std::mutex> g(FLock);
    return FCodes;
  }

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FTexts;
  std::vector<int> FCodes;
};

// A sensor that answers each poll as the test scripts it: values 1 and 2, or a failure.
class TScriptedSensor final : public TVEL_BaseSensorDevice {
 public:
  TScriptedSensor() {
    FSignalTypeCount = 1;
    // One voltage signal shared by channels 1 and 2, so each successful poll yields two values.
    SetSignal(1, {"Voltage", "V", 0, 2, -1});
    FChannelToSignal[1] = FChannelToSignal[2] = 1;
    FHighChannel = 2;
    // 100 ms is a table interval, so SetInterval takes it.
    SetInterval(100);
  }
  bool OpenConnection(const std::string&, std::string&) override { return true; }
  void CloseConnection() override {}
  TQZ_Result GetReport(std::vector<double>& values) override {
    std::lock_guard<std::mutex> g(FLock);
    ++FPolls;
    // Each poll consumes the next scripted result; once the script is used up, every poll
    // succeeds.
    const TQZ_Result r = FScript.empty() ? QZ_No_Err : FScript.front();
    if (!FScript.empty()) FScript.pop_front();
    values.clear();
    // A failed poll leaves values empty and sets the message the thread passes to its error
    // callback.
    if (r == QZ_No_Err) values = {1.0, 2.0};
    else SetErrorMessage("sensor fault");
    return r;
  }
  void Script(std::initializer_list<TQZ_Result> results) {
    std::lock_guard<std::mutex> g(FLock);
    FScript.assign(results);
  }
  bool ScriptDone() {
    std::lock_guard<std::mutex> g(FLock);
    return FScript.empty();
  }

 private:
  std::mutex FLock;
  std::deque<TQZ_Result> FScript;
  int FPolls = 0;
};

// A loopback UDP port where nothing listens (it was free a moment ago).
uint16_t UnusedUdpPort() {
  // Binding to port 0 lets the system pick a free port; closing the socket again leaves nobody
  // listening there.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Right-aligns v in a 26-character column; v must not be longer than 26.
std::string Field(const std::string& v) { return std::string(26 - v.size(), ' ') + v; }

}  // namespace

TEST(SensorValues, TwoDecimalsInTheirFieldsAndTheExponentFormForLargeValues) {
  const struct {
    double v;
    char sep;
    const char* text;
  } cases[] = {
      {21.537, '.', "21.54"},       {48.2, '.', "48.20"},          {8.4, ',', "8,40"},
      {0, '.', "0.00"},             {-12.346, '.', "-12.35"},      {1234.5678, '.', "1234.60"},
      {123456.7, '.', "1.2346E+005"}, {99999.999, '.', "1.0000E+005"}, {1e20, ',', "1,0000E+020"},
  };
  // Values are rounded to two decimals with the given separator. They round to five significant
  // digits, so 1234.5678 becomes 1234.60. A value whose rounding needs six digits, such as
  // 123456.7 or 99999.999, takes the exponent form with four decimals and a three-digit exponent.
  for (const auto& c : cases) EXPECT_EQ(VEL_SensorValueText(c.v, c.sep), c.text) << c.v;

  TQueuedUiDispatcher ui;
  TSensorSampler sampler;
  TVEL_SensorDM dm(-1, 0, &ui);
  dm.SetMultiSampler(&sampler);
  dm.SetLogDecimalSeparator('.');
  const std::vector<double> sample = {21.537, 48.2, 8.4, 0.5};
  dm.AddValues(&sample, 0x0900);
  ASSERT_EQ(sampler.Texts().size(), 1u);
  // One line per sample: a leading 0, then each value in its own 26-wide field using the log
  // separator.
  EXPECT_EQ(sampler.Texts()[0], "0" + Field("21.54") + Field("48.20") + Field("8.40") + Field("0.50"));
  EXPECT_EQ(dm.GetTextValues(), sample);
  EXPECT_EQ(dm.ChannelCount(), 4);
  // The first sample announces the header and then the channel count.
  EXPECT_EQ(sampler.Codes(), (std::vector<int>{scHeader, scChannelCount}));
}

TEST(SensorValues, TheRingIsReadWithinItsBoundsWhateverTheCallerAsks) {
  TVEL_SensorDM dm(-1, 0);
  // Writes the values 0 .. DM_RingSize+4, one per sample, so the ring wraps and positions 0 to 4
  // hold DM_RingSize .. DM_RingSize+4.
  for (int i = 0; i < DM_RingSize + 5; ++i) {
    const std::vector<double> v = {static_cast<double>(i)};
    dm.AddValues(&v, 0x0600);
  }
  // Position 4 holds the last sample after the wrap; reading goes round the end.
  EXPECT_EQ(dm.GetValues(1, DM_RingSize - 1, 3), (std::vector<double>{2047, DM_RingSize + 0.0, DM_RingSize + 1.0}));
  // 2047 is the value left at position DM_RingSize - 1 from the first round. A position of -1
  // reads that last slot, and 7 * DM_RingSize + 4 wraps round to position 4.
  EXPECT_EQ(dm.GetValues(1, -1, 1), std::vector<double>{2047});
  EXPECT_EQ(dm.GetValues(1, 7 * DM_RingSize + 4, 1), std::vector<double>{DM_RingSize + 4.0});
  // A count beyond the ring is cut to DM_RingSize; channel 0, channel 25 and a zero count give
  // nothing.
  EXPECT_EQ(dm.GetValues(1, 0, 1 << 30).size(), static_cast<size_t>(DM_RingSize));
  EXPECT_TRUE(dm.GetValues(0, 0, 5).empty());
  EXPECT_TRUE(dm.GetValues(25, 0, 5).empty());
  EXPECT_TRUE(dm.GetValues(1, 0, 0).empty());
}

// A sensor that fails at every poll is one message, and its recovery another;
// SNMP time-outs say nothing; a sensor that is not connected any more makes
// the session close it.
TEST(SensorThread, AFailureIsToldOncePerEpisodeAndALostSensorClosesTheSession) {
  TQueuedUiDispatcher ui;
  auto dm = std::make_shared<TVEL_SensorDM>(-1, 0, &ui);
  auto device = std::make_shared<TScriptedSensor>();
  // Three failures, two successes, two SNMP time-outs, one success, then two lost-device results;
  // the expected messages below follow this order.
  device->Script({QZ_Err_RequestFailed, QZ_Err_RequestFailed, QZ_Err_RequestFailed, QZ_No_Err, QZ_No_Err,
                  QZ_Err_RequestTimeout, QZ_Err_RequestTimeout, QZ_No_Err, QZ_DeviceNotConnected, QZ_DeviceNotConnected});
  std::vector<std::string> messages;
  int lost = 0;
  auto th = std::make_shared<TSensorReportThread>(dm, -1, 0, ui);
  th->SetOnError([&](const std::string& t) { messages.push_back("E:" + t); });
  th->SetOnInfo([&](const std::string& t) { messages.push_back("I:" + t); });
  th->SetOnDeviceLost([&] { ++lost; });
  th->SetWaitMs(20);
  th->UpdateDevice(device);
  th->Start();
  // Callbacks are posted to ui, so the queue must be served while waiting or nothing would arrive.
  ASSERT_TRUE(sessions_test::ServeUntil(ui, [&] { return device->ScriptDone() && lost > 0; }, 20s));
  th->Terminate();
  sessions_test::ServeUntil(ui, [&] { return th->Finished(); }, 5s);
  // Runs the calls the thread posted just before finishing, so messages is complete before it is
  // checked.
  ui.ServePendingCalls(0ms);
  // The three failures make one error and the first success one info. The time-outs make nothing,
  // and the first lost-device poll makes the last error, carrying the device's message.
  EXPECT_EQ(messages, (std::vector<std::string>{"E:sensor fault", "I:Sensor delivers values again", "E:sensor fault"}));
  EXPECT_EQ(lost, 1);  // once: the session closes on the first
}

namespace {

class SensorSession : public ::testing::Test {
 protected:
  // Builds a fresh session for the connection string, replacing any earlier one. stLabJack picks
  // the LabJack session class; any other type gets the sensor session.
  void Make(const std::string& openString, int type = stSnmpSensor) {
    if (type == stLabJack)
      Session = std::make_unique<TLabJackSessionItem>(Log.Id(), 1, Ui, &Host, &Sampler);
    else
      Session = std::make_unique<TSensorSessionItem>(Log.Id(), 1, Ui, &Host, &Sampler);
    // Polled ten times a second.
    TAppSettings settings;
    settings.SetValue("Session_1_Interval", int32_t{100});
    settings.SetValue("Session_1_OpenString", openString);
    Session->ReadSettings(settings, "Session_1_");
  }
  // Runs before the members are destroyed, so the session stops its thread while Ui, Host and
  // Sampler still exist.
  ~SensorSession() override {
    if (Session) Session->CloseDevice();
  }
  bool Serve(const std::function<bool()>& done) { return sessions_test::ServeUntil(Ui, done, 20s); }

  TLogCapture Log;
  TQueuedUiDispatcher Ui;
  TRecordingHost Host;
  TSensorSampler Sampler;
  std::unique_ptr<TSensorSessionItem> Session;
};

}  // namespace

TEST_F(SensorSession, TheDemoSensorIsPolledLoggedAndClosed) {
  Make("DemoSensor");
  EXPECT_EQ(Session->ChannelData().GetChannelName(3), "Sensor_B3");
  // Before opening, the session counts as needing ZMT; the demo sensor turns that off once open.
  EXPECT_TRUE(Session->NeedsZMT());
  ASSERT_EQ(Session->OpenDevice(), "");
  EXPECT_FALSE(Session->NeedsZMT());
  EXPECT_EQ(Host.Messages.front(), "I:Connected to: DemoSensor");
  ASSERT_TRUE(Serve([&] { return Sampler.Texts().size() >= 3; }));
  // Each line is a leading character followed by four 26-wide fields, one per demo channel.
  for (const std::string& t : Sampler.Texts()) EXPECT_EQ(t.size(), 1u + 4 * 26) << t;
  // The 100 ms interval from the settings is rate index 6.
  EXPECT_EQ(Session->SensorDataManagement()->ValueHeaderWord(), 0x0600);
  EXPECT_EQ(Session->Device()->GetChannelUnitName(2), "%");

  // A rate the demo sensor does not have, then one it has.
  Session->SetCommand("\x2D", "2D");
  // Not asserted: the wait ends as soon as the refusal arrives, and the check below reports if it
  // never does.
  Serve([&] { return Host.CountOf("E:Unknown command 2D") == 1; });
  EXPECT_EQ(Host.CountOf("E:Unknown command 2D"), 1);
  Session->SetCommand("\x27", "27");
  ASSERT_TRUE(Serve([&] { return Host.CountOf("I:Rate setting changed to 200ms") == 1; }));
  EXPECT_EQ(Session->GetIntervalMs(), 200);
  // The host is told the new rate index and interval: 0x27 is index 7, which is 200 ms.
  EXPECT_EQ(Host.Rates.back(), (std::array<int, 2>{7, 200}));
  ASSERT_TRUE(Serve([&] { return Session->SensorDataManagement()->ValueHeaderWord() == 0x0700; }));
  const std::vector<int> codes = Sampler.Codes();
  // At least one header code for the first rate and one for the change.
  EXPECT_GE(std::count(codes.begin(), codes.end(), scHeader), 2);

  Session->CloseDevice();
  EXPECT_FALSE(Session->IsRunning());
  EXPECT_EQ(Host.Messages.back(), "I:Disconnect");
  TAppSettings saved;
  Session->SaveSettings(saved, "S_");
  // The changed interval is what gets saved, and the demo sensor is saved as an SNMP sensor
  // session.
  EXPECT_EQ(saved.GetValue("S_Interval", int32_t{0}), 200);
  EXPECT_EQ(saved.GetValue("S_SessionType", int32_t{-1}), stSnmpSensor);
}

TEST_F(SensorSession, ConnectionStringsOfNoSensorAreRefused) {
  // Each string is refused by the session type it is given: an unknown name, a LabJack string on a
  // sensor session, and the demo sensor on a LabJack session.
  for (const auto& [open, type] : std::vector<std::pair<std::string, int>>{
           {"Foo", stSnmpSensor}, {"LabJack-T4: 1", stSnmpSensor}, {"DemoSensor", stLabJack}}) {
    Make(open, type);
    EXPECT_EQ(Session->OpenDevice(), "Unknown Device: " + open);
    EXPECT_FALSE(Session->IsRunning());
  }
  EXPECT_EQ(SessionTypeForConnection("DemoSensor"), stSnmpSensor);
  EXPECT_EQ(SessionTypeForConnection("TCW122B-CM: 127.0.0.1"), stSnmpSensor);
  EXPECT_EQ(SessionTypeForConnection("LabJack-T4: DemoSensor"), stLabJack);
  // DemoData maps to the counter session type, not to a sensor.
  EXPECT_EQ(SessionTypeForConnection("DemoData"), stCounter);
}

// An instrument that never answers: the session says it needs a counter,
// then that nothing is there, and closes itself; a session told that no
// counter runs closes saying so.
TEST_F(SensorSession, AnInstrumentThatIsNotThereClosesItsSession) {
  const uint16_t port = UnusedUdpPort();
  const std::string open = "TCW122B-CM: 127.0.0.1:" + std::to_string(port);
  Make(open);
  // Opening succeeds without contacting the instrument; the missing device shows up only once
  // polling fails.
  ASSERT_EQ(Session->OpenDevice(), "");
  EXPECT_EQ(Host.Messages.front(), "I:Connected to: " + open + " (needs ZMT)");
  ASSERT_TRUE(Serve([&] { return !Session->IsRunning(); }));
  EXPECT_EQ(Host.CountOf("E:No device at 127.0.0.1:" + std::to_string(port)), 1);
  EXPECT_EQ(Host.Messages.back(), "I:Disconnect");

  Make("DemoSensor");
  ASSERT_EQ(Session->OpenDevice(), "");
  // SetZMTmissing sets the flag that ZMTmissing reads back, and disconnects with its own message.
  Session->SetZMTmissing();
  EXPECT_TRUE(Session->ZMTmissing());
  EXPECT_EQ(Host.Messages.back(), "I:Disconnect (missing ZMT)");
}

// An instrument that answers later than its request waits: the session's
// stop does not wait for it, and the device it polls outlives the poll.
TEST_F(SensorSession, AStopDuringAnUnansweredRequestIsPrompt) {
  // Skipped rather than failed where the agent program is missing.
  if (!vel_test::TSnmpAgent::Available()) GTEST_SKIP() << "snmpd is not installed";
  vel_test::TSnmpAgent agent;
  // The agent answers each of these OIDs with the given integer, which is what the first polls
  // read.
  agent.SetValue("1.3.6.1.4.1.38783.3.15.0", 0);
  for (const char* oid : {"1.3.6.1.4.1.38783.3.9.0", "1.3.6.1.4.1.38783.3.11.0", "1.3.6.1.4.1.38783.3.7.0",
                          "1.3.6.1.4.1.38783.3.8.0"})
    agent.SetValue(oid, 215);
  ASSERT_TRUE(agent.Start());
  Make("TCW122B-CM: " + agent.Address());
  ASSERT_EQ(Session->OpenDevice(), "");
  ASSERT_TRUE(Serve([&] { return Sampler.Texts().size() >= 2; }));
  // From here on, the agent delays its answers.
  agent.SetDelay(3);
  // Polls now wait for answers that come too late; stop while one waits.
  sessions_test::ServeUntil(Ui, [] { return false; }, 1500ms);
  const auto start = std::chrono::steady_clock::now();
  // Times only the stop; it must not wait out every pending delay.
  Session->CloseDevice();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(Session->IsRunning());
  // Each request gives up after about a second; the stop waits at most for that.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(Host.Messages.back(), "I:Disconnect");
  // Time-outs are no news.
  EXPECT_FALSE(Host.HasPrefix("E:"));
}
