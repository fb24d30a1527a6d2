/*
 * Tests TSNMP_Device against an SNMP agent run through TSnmpAgent on a loopback address, and
 * against a small UDP responder that answers with an error status. Opening a device reads the
 * instrument's temperature unit. GetReport fetches temperature, humidity and two voltages as
 * integers in tenths, and converts the temperature when the instrument's unit differs from the
 * application's. The fixture starts the agent with fixed values and, after each test, resets the
 * process-wide unit and community settings. Open and Log give each device its own diagnostic file,
 * so cases within one test keep their logs apart.
 */
#include "sensors/SNMP_Device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "foundation/VEL_Settings.h"
#include "support/LoopbackSockets.h"
#include "support/SnmpAgent.h"
#include "support/TempDir.h"

namespace {

using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using vel_test::TSnmpAgent;

// The five variable identifiers the device asks for; the tests change these on the agent to steer
// each reading.
const std::string kUnit = "1.3.6.1.4.1.38783.3.15.0";
const std::string kTemp = "1.3.6.1.4.1.38783.3.9.0";
const std::string kHumidity = "1.3.6.1.4.1.38783.3.11.0";
const std::string kVolt1 = "1.3.6.1.4.1.38783.3.7.0";
const std::string kVolt2 = "1.3.6.1.4.1.38783.3.8.0";

// The instrument's variables as the agent answers them, all integers.
void SetInstrument(TSnmpAgent& agent, long unit, long temp, long humidity, long volt1, long volt2) {
  // Removing each variable first undoes a removal or a changed type left by an earlier case,
  // before all five are set again as integers.
  for (const std::string& oid : {kUnit, kTemp, kHumidity, kVolt1, kVolt2}) agent.Remove(oid);
  agent.SetValue(kUnit, unit);
  agent.SetValue(kTemp, temp);
  agent.SetValue(kHumidity, humidity);
  agent.SetValue(kVolt1, volt1);
  agent.SetValue(kVolt2, volt2);
}

// Elapsed time in seconds as a double, for the timing bounds below.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class SnmpDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TSnmpAgent::Available()) GTEST_SKIP() << TSnmpAgent::kProgram << " is not installed";
    ASSERT_FALSE(logs_.path.empty());
    // With application unit 0, these values give the readings 21.5, 48.2, 8.4 and 0.5 that several
    // tests expect.
    VELSettings().SetTempUnit(0);
    SetInstrument(agent_, 0, 215, 482, 84, 5);
    ASSERT_TRUE(agent_.Start()) << agent_.Log();
  }
  void TearDown() override {
    // Both settings are process-wide, so they are put back for the next test.
    VELSettings().SetTempUnit(0);
    VELSettings().SetSnmpCommunity("");  // back to the default
  }

  // A device with its diagnostic file in the test's folder, opened on `address`.
  std::unique_ptr<TSNMP_Device> Open(const std::string& address, const std::string& logName = "snmp") {
    auto device = std::make_unique<TSNMP_Device>();
    device->SetOutputPath(logs_.path + "/");
    EXPECT_EQ(device->SetDebugLog(true, logName), "");
    std::string error = "x";
    // error starts non-empty to prove OpenConnection clears it; the open succeeds even when the
    // unit cannot be read, as later tests show with InstrumentTempUnit of -1.
    EXPECT_TRUE(device->OpenConnection(address, error));
    EXPECT_EQ(error, "");
    return device;
  }

  // The device's diagnostic file, closed first so that all of it is there.
  std::string Log(TSNMP_Device& device, const std::string& logName = "snmp") {
    // Closing the diagnostic file first ensures its whole content is written before it is read
    // back.
    device.SetDebugLog(false, logName);
    std::ifstream in(logs_.path + "/Sensor_" + logName + ".txt", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TSnmpAgent agent_;
  vel_test::TTempDir logs_{"vel_snmp_log"};
};

TEST_F(SnmpDeviceTest, ReadsFourValuesInTenthsFreshOnEveryPoll) {
  auto device = Open(agent_.Address());
  EXPECT_EQ(device->InstrumentTempUnit(), 0);
  std::vector<double> v;
  ASSERT_EQ(device->GetReport(v), QZ_No_Err) << device->ErrorMessage();
  // Each integer is divided by ten: 215 gives 21.5 and 5 gives 0.5.
  EXPECT_THAT(v, ElementsAre(DoubleEq(21.5), DoubleEq(48.2), DoubleEq(8.4), DoubleEq(0.5)));

  // New values on the agent show up in the very next report, so readings are not kept between
  // polls.
  agent_.SetValue(kTemp, -35);
  agent_.SetValue(kVolt2, 2057);
  ASSERT_EQ(device->GetReport(v), QZ_No_Err) << device->ErrorMessage();
  EXPECT_THAT(v, ElementsAre(DoubleEq(-3.5), DoubleEq(48.2), DoubleEq(8.4), DoubleEq(205.7)));
  EXPECT_EQ(device->ErrorMessage(), "");
}

TEST_F(SnmpDeviceTest, TemperatureIsConvertedWhenInstrumentAndApplicationUnitsDiffer) {
  struct TCase {
    int Instrument, Application;
    long Raw;
    double Expected;
  };
  // Raw temperatures are tenths in the instrument's unit. 770 in °F is 77.0, and (77.0 - 32) * 5 /
  // 9 gives 25.0 °C. 250 in °C is 25.0, and 25.0 * 9 / 5 + 32 gives 77.0 °F. With equal units, the
  // value is only divided by ten.
  const TCase cases[] = {
      {1, 0, 770, 25.0},  // instrument in °F, application in °C
      {0, 1, 250, 77.0},
      {1, 1, 770, 77.0},
      {0, 0, -35, -3.5},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "instrument " << c.Instrument << ", application " << c.Application);
    agent_.SetValue(kUnit, c.Instrument);
    agent_.SetValue(kTemp, c.Raw);
    VELSettings().SetTempUnit(c.Application);
    auto device = Open(agent_.Address());
    EXPECT_EQ(device->InstrumentTempUnit(), c.Instrument);
    // Channel 1's unit name follows the application setting, as a UTF-8 degree sign followed by
    // the letter.
    EXPECT_EQ(device->GetChannelUnitName(1), c.Application ? "\xC2\xB0" "F" : "\xC2\xB0" "C");
    std::vector<double> v;
    ASSERT_EQ(device->GetReport(v), QZ_No_Err) << device->ErrorMessage();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_NEAR(v[0], c.Expected, 1e-9);
    EXPECT_DOUBLE_EQ(v[1], 48.2);  // only the temperature is converted
  }
}

TEST_F(SnmpDeviceTest, AChangedUnitSettingTakesEffectAfterUpdateOptions) {
  agent_.SetValue(kUnit, 1);
  agent_.SetValue(kTemp, 770);
  auto device = Open(agent_.Address());
  std::vector<double> v;
  ASSERT_EQ(device->GetReport(v), QZ_No_Err);
  EXPECT_NEAR(v[0], 25.0, 1e-9);

  // The device keeps the unit choice it had at open until UpdateOptions reads the setting again;
  // after that, the same raw 770 is reported as 77.0.
  VELSettings().SetTempUnit(1);
  device->UpdateOptions();
  ASSERT_EQ(device->GetReport(v), QZ_No_Err);
  EXPECT_NEAR(v[0], 77.0, 1e-9);
  EXPECT_EQ(device->GetChannelUnitName(1), "\xC2\xB0" "F");
}

TEST_F(SnmpDeviceTest, TheLogShowsQueriesRepliesAndRawValuesButNeverTheCommunity) {
  const std::string community = "pasture7Qx";
  // Restarts the agent with its own community, which the device takes from the setting.
  ASSERT_TRUE(agent_.Start(community)) << agent_.Log();
  VELSettings().SetSnmpCommunity(community);
  auto device = Open(agent_.Address());
  device->SetLowLevelLog(true);
  device->SetReportLog(true);
  std::vector<double> v;
  ASSERT_EQ(device->GetReport(v), QZ_No_Err) << device->ErrorMessage();
  agent_.Stop();
  // Stopping the agent makes the second poll time out, so the log holds both a full reply and a
  // time-out line.
  ASSERT_EQ(device->GetReport(v), QZ_Err_RequestTimeout);

  const std::string log = Log(*device);
  const std::string host = agent_.Address();
  EXPECT_THAT(log, HasSubstr("TSNMP_Device.SendQuery to " + host));
  EXPECT_THAT(log, HasSubstr("TSNMP_Device.Reply.Count=4"));
  // The low-level log lists the raw integers as the agent sent them, before the division by ten.
  EXPECT_THAT(log, HasSubstr(std::string(15, ' ') + "0900: 215 482 84 5 "));
  // Request 1 read the unit, 2 the values, 3 went unanswered.
  EXPECT_THAT(log, HasSubstr("TSNMP_Device.GetReport(" + host + ") timeout, Q.ID=3, R.ID=0"));
  // The community text must appear nowhere in the log.
  EXPECT_THAT(log, Not(HasSubstr(community)));
}

TEST_F(SnmpDeviceTest, AnAgentThatIgnoresTheCommunityLetsTheRequestTimeOutAndANewDeviceFindsNoInstrument) {
  auto device = Open(agent_.Address());
  ASSERT_EQ(device->InstrumentTempUnit(), 0);

  // The same agent, now for another community: ours goes unanswered.
  ASSERT_TRUE(agent_.Start("another")) << agent_.Log();
  std::vector<double> v{1.0};
  const auto start = Clock::now();
  EXPECT_EQ(device->GetReport(v), QZ_Err_RequestTimeout);
  EXPECT_LT(Seconds(Clock::now() - start), 3.0);  // one try of about a second, no retries
  EXPECT_THAT(v, IsEmpty());
  EXPECT_EQ(device->ErrorMessage(), "");  // a time-out is not reported to the user

  // Opened with a community the agent ignores, the unit read fails.
  VELSettings().SetSnmpCommunity("wrong");
  // The fresh device's unit read at open times out as Q.ID=1, and GetReport asks for the unit
  // again as Q.ID=2 before reporting that there is no device.
  auto fresh = Open(agent_.Address(), "fresh");
  EXPECT_EQ(fresh->InstrumentTempUnit(), -1);
  EXPECT_EQ(fresh->GetReport(v), QZ_DeviceNotConnected);
  EXPECT_THAT(v, IsEmpty());
  EXPECT_EQ(fresh->ErrorMessage(), "No device at " + agent_.Address());
  const std::string log = Log(*fresh, "fresh");
  EXPECT_THAT(log, HasSubstr("TSNMP_Device.GetTempUnits(" + agent_.Address() + ") timeout, Q.ID=1, R.ID=0"));
  EXPECT_THAT(log, HasSubstr("TSNMP_Device.GetTempUnits(" + agent_.Address() + ") timeout, Q.ID=2, R.ID=0"));
  EXPECT_THAT(log, HasSubstr("TSNMP_Device.GetReport(" + agent_.Address() + ") device not connected"));
}

TEST_F(SnmpDeviceTest, AReplyThatIsNotFourIntegersFailsTheRequest) {
  struct TCase {
    const char* Name;
    void (*Spoil)(TSnmpAgent&);
    const char* Reason;
  };
  // Each case spoils one variable after the device is open, so the unit read succeeded and only
  // the value request fails; the reason comes from the agent's reply or from the device's type
  // check.
  const TCase cases[] = {
      {"humidity missing", [](TSnmpAgent& a) { a.Remove(kHumidity); }, "No Such Instance"},
      {"second voltage missing", [](TSnmpAgent& a) { a.Remove(kVolt2); }, "No Such Instance"},
      {"voltage as text", [](TSnmpAgent& a) { a.SetType(kVolt1, "string"); }, "type"},
      {"temperature as gauge", [](TSnmpAgent& a) { a.SetType(kTemp, "gauge"); }, "type"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Restores all five variables, because the previous case spoiled one.
    SetInstrument(agent_, 0, 215, 482, 84, 5);
    auto device = Open(agent_.Address(), c.Name);
    c.Spoil(agent_);
    std::vector<double> v{1.0};
    EXPECT_EQ(device->GetReport(v), QZ_Err_RequestFailed);
    EXPECT_THAT(v, IsEmpty());
    EXPECT_THAT(device->ErrorMessage(), StartsWith("SNMP request failed "));
    EXPECT_THAT(device->ErrorMessage(), HasSubstr(c.Reason));
    EXPECT_THAT(Log(*device, c.Name), HasSubstr("TSNMP_Device.GetReport(" + agent_.Address() +
                                                ") failed: " + device->ErrorMessage()));
  }
}

// Answers every request on a port with the request itself turned into a
// response carrying the error status genErr.
class TErrorStatusResponder {
 public:
  // Binds a UDP socket to the given loopback port and starts the answering thread at once; Bound
  // tells whether the port could be taken.
  explicit TErrorStatusResponder(uint16_t port) {
    FSocket.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in at = vel_test::Endpoint("127.0.0.1", port);
    FBound = ::bind(FSocket.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    FThread = std::thread([this] { Run(); });
  }
  // Run sees FStop within one 20 ms wait, so join returns promptly.
  ~TErrorStatusResponder() {
    FStop = true;
    FThread.join();
  }
  bool Bound() const { return FBound; }

 private:
  // Where the value of the element at `pos` begins, and its length.
  static bool Element(const std::string& m, size_t pos, size_t& value, size_t& length) {
    // An element needs at least its tag and one length byte. In the short form that byte is the
    // length; with the high bit set, its low seven bits count the big-endian length bytes that
    // follow, so 0x82 0x01 0x2C means 300. value is the offset after the length, and the element
    // must fit inside m.
    if (pos + 2 > m.size()) return false;
    size_t p = pos + 1;
    const uint8_t first = static_cast<uint8_t>(m[p++]);
    length = first;
    if (first & 0x80) {
      length = 0;
      for (int n = first & 0x7F; n > 0; --n) {
        if (p >= m.size()) return false;
        length = length << 8 | static_cast<uint8_t>(m[p++]);
      }
    }
    value = p;
    return value + length <= m.size();
  }

  // message { version, community, GetRequest { request id, error status, error index, ... } }
  static bool TurnIntoError(std::string& m) {
    size_t value, length;
    // The outer sequence's content begins at value; the version and community elements inside it
    // are stepped over whole.
    if (!Element(m, 0, value, length)) return false;
    size_t pos = value;
    for (int skip = 0; skip < 2; ++skip) {  // version, community
      if (!Element(m, pos, value, length)) return false;
      pos = value + length;
    }
    // Only a GetRequest is answered. Its tag is rewritten in place to Response, which leaves every
    // length unchanged.
    if (pos >= m.size() || static_cast<uint8_t>(m[pos]) != SNMP_MSG_GET) return false;
    m[pos] = static_cast<char>(SNMP_MSG_RESPONSE);
    // The second call steps into the PDU's content to reach the request id, which is kept so the
    // device can match the reply to its question.
    if (!Element(m, pos, value, length) || !Element(m, value, value, length)) return false;  // request id
    pos = value + length;
    // Error status and error index must each be one byte long, since they are overwritten in place
    // without changing any length.
    if (!Element(m, pos, value, length) || length != 1) return false;
    m[value] = SNMP_ERR_GENERR;
    pos = value + length;
    if (!Element(m, pos, value, length) || length != 1) return false;
    m[value] = 1;  // the first variable
    return true;
  }

  void Run() {
    char buf[2048];
    while (!FStop) {
      // Waiting at most 20 ms per round keeps FStop checked even when no datagram arrives.
      if (!vel_test::Readable(FSocket.fd, std::chrono::milliseconds(20))) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(FSocket.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string m(buf, static_cast<size_t>(n));
      // Anything that is not a well-formed GetRequest is dropped unanswered; a reply goes back to
      // the address it came from.
      if (TurnIntoError(m))
        ::sendto(FSocket.fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
    }
  }

  vel_test::TFd FSocket;
  bool FBound = false;
  // Written by the destructor and read by the thread, hence atomic.
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

TEST_F(SnmpDeviceTest, AReplyWithAnErrorStatusFailsTheRequestWithTheStatusText) {
  auto device = Open(agent_.Address());
  ASSERT_EQ(device->InstrumentTempUnit(), 0);
  // The agent is stopped so the responder can take its port, while the device keeps sending to the
  // same address.
  agent_.Stop();
  TErrorStatusResponder responder(agent_.Port());
  ASSERT_TRUE(responder.Bound());

  std::vector<double> v{1.0};
  EXPECT_EQ(device->GetReport(v), QZ_Err_RequestFailed);
  EXPECT_THAT(v, IsEmpty());
  // The expected text is the library's own string for genErr behind the fixed prefix.
  const std::string expected = std::string("SNMP request failed ") + snmp_errstring(SNMP_ERR_GENERR);
  EXPECT_EQ(device->ErrorMessage(), expected);
  EXPECT_THAT(Log(*device), HasSubstr("TSNMP_Device.GetReport(" + agent_.Address() + ") failed: " + expected));
}

TEST_F(SnmpDeviceTest, AnAnswerLaterThanASecondTimesOutAndLaterPollsDeliverAgain) {
  auto device = Open(agent_.Address());
  ASSERT_EQ(device->InstrumentTempUnit(), 0);
  // The agent now answers 3 s late, past the device's one-second wait.
  agent_.SetDelay(3);
  std::vector<double> v{1.0};
  const auto start = Clock::now();
  EXPECT_EQ(device->GetReport(v), QZ_Err_RequestTimeout);
  EXPECT_LT(Seconds(Clock::now() - start), 2.5);  // not held until the late answer (3 s)
  EXPECT_THAT(v, IsEmpty());

  agent_.SetDelay(0);
  // The agent first works off the delayed question.
  EXPECT_TRUE(vel_test::WaitUntil([&] { return device->GetReport(v) == QZ_No_Err; }, std::chrono::seconds(20)));
  EXPECT_THAT(v, ElementsAre(DoubleEq(21.5), DoubleEq(48.2), DoubleEq(8.4), DoubleEq(0.5)));
}

TEST_F(SnmpDeviceTest, AnInstrumentThatDisappearsTimesOutAndDeliversWhenItReturns) {
  auto device = Open(agent_.Address());
  std::vector<double> v;
  ASSERT_EQ(device->GetReport(v), QZ_No_Err);
  agent_.Stop();
  EXPECT_EQ(device->GetReport(v), QZ_Err_RequestTimeout);
  EXPECT_THAT(v, IsEmpty());
  ASSERT_TRUE(agent_.Start()) << agent_.Log();
  ASSERT_EQ(device->GetReport(v), QZ_No_Err) << device->ErrorMessage();
  EXPECT_THAT(v, ElementsAre(DoubleEq(21.5), DoubleEq(48.2), DoubleEq(8.4), DoubleEq(0.5)));
}

TEST_F(SnmpDeviceTest, AnUnknownUnitMeansNoDeviceUntilTheUnitCanBeRead) {
  struct TCase {
    const char* Name;
    void (*Spoil)(TSnmpAgent&);
    const char* UnitLog;
  };
  // Three ways the unit read at open can fail, each with the text it leaves in the log.
  const TCase cases[] = {
      {"no agent listening", [](TSnmpAgent& a) { a.Stop(); }, "timeout, Q.ID=1, R.ID=0"},
      {"unit variable missing", [](TSnmpAgent& a) { a.Remove(kUnit); }, "failed: No Such Instance"},
      {"unit out of range", [](TSnmpAgent& a) { a.SetValue(kUnit, 7); }, "failed: unknown temperature unit 7"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Spoil(agent_);
    auto device = Open(agent_.Address(), c.Name);
    EXPECT_EQ(device->InstrumentTempUnit(), -1);
    std::vector<double> v{1.0};
    EXPECT_EQ(device->GetReport(v), QZ_DeviceNotConnected);
    EXPECT_THAT(v, IsEmpty());
    EXPECT_EQ(device->ErrorMessage(), "No device at " + agent_.Address());

    // Each poll asks for the unit again, so the instrument is found once it answers.
    agent_.SetValue(kUnit, 0);
    if (!agent_.Running()) {
      ASSERT_TRUE(agent_.Start()) << agent_.Log();
    }
    ASSERT_EQ(device->GetReport(v), QZ_No_Err) << device->ErrorMessage();
    EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(device->InstrumentTempUnit(), 0);

    const std::string log = Log(*device, c.Name);
    EXPECT_THAT(log, HasSubstr("TSNMP_Device.GetTempUnits(" + agent_.Address() + ") " + c.UnitLog));
    EXPECT_THAT(log, HasSubstr("TSNMP_Device.GetReport(" + agent_.Address() + ") device not connected"));
  }
}

TEST_F(SnmpDeviceTest, TwoDevicesPollTwoInstrumentsAtTheSameTime) {
  TSnmpAgent second;
  // Unit 1 with raw 770 is 77.0 °F, converted to 25.0 °C because the application unit is 0; the
  // other values give 30.0, 12.0 and 0.7.
  SetInstrument(second, 1, 770, 300, 120, 7);
  ASSERT_TRUE(second.Start()) << second.Log();
  auto a = Open(agent_.Address(), "a");
  auto b = Open(second.Address(), "b");

  std::atomic<int> goodA{0}, goodB{0};
  // Counts the polls, out of 25, whose four values all lie within 1e-9 of expected; both threads
  // poll at once, so each device is checked for getting only its own instrument's values.
  auto poll = [](TSNMP_Device& device, std::vector<double> expected, std::atomic<int>& good) {
    for (int i = 0; i < 25; ++i) {
      std::vector<double> v;
      if (device.GetReport(v) == QZ_No_Err && v.size() == expected.size() &&
          std::equal(v.begin(), v.end(), expected.begin(), [](double x, double y) { return std::abs(x - y) < 1e-9; }))
        ++good;
    }
  };
  std::thread ta(poll, std::ref(*a), std::vector<double>{21.5, 48.2, 8.4, 0.5}, std::ref(goodA));
  std::thread tb(poll, std::ref(*b), std::vector<double>{(77.0 - 32) * 5 / 9, 30.0, 12.0, 0.7}, std::ref(goodB));
  ta.join();
  tb.join();
  EXPECT_EQ(goodA, 25);
  EXPECT_EQ(goodB, 25);
}

TEST(SnmpAddressTest, AnythingButAnIPv4AddressWithAnOptionalPortIsRefused) {
  // The refused forms include a short address, a name, a port of 0, 99999, empty or with trailing
  // text, a leading space, five parts and an IPv6 address.
  for (const std::string text : {"10.0.0", "abc", "127.0.0.1:99999", "127.0.0.1:x", "", "127.0.0.1:",
                                 "127.0.0.1:0", "127.0.0.1:161x", " 127.0.0.1", "1.2.3.4.5", "::1"}) {
    SCOPED_TRACE(text);
    TSNMP_Device device;
    std::string error;
    const auto start = Clock::now();
    EXPECT_FALSE(device.OpenConnection(text, error));
    EXPECT_EQ(error, "Invalid IP address: " + text);
    EXPECT_LT(Seconds(Clock::now() - start), 0.5);  // refused without asking anyone
  }
}

}  // namespace
