/*
 * Checks the sensor devices through their shared base interface: the demo device's generated
 * values and its temperature unit, which rate commands and intervals each of the three device
 * kinds takes, and each kind's channels, units and display ranges. Make builds a fresh device for
 * each check, so every device starts from header word 0x0900. Tests that depend on the temperature
 * unit set it through TTempUnit, which puts the application setting back to Celsius even when an
 * assertion leaves the test early.
 */
#include "sensors/VEL_SensorDevice.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/VEL_Settings.h"
#include "sensors/LabJack_Device.h"
#include "sensors/SNMP_Device.h"

namespace {

// Unit text that channel 1 reports under the Celsius setting (unit 0); kDegF is the one expected
// under Fahrenheit (unit 1).
const std::string kDegC = "\xC2\xB0" "C";
const std::string kDegF = "\xC2\xB0" "F";

// The application's temperature unit for one test, back to Celsius after it.
struct TTempUnit {
  explicit TTempUnit(int unit) { VELSettings().SetTempUnit(unit); }
  // Runs on every exit from the test, including a failed ASSERT, so later tests start with unit 0.
  ~TTempUnit() { VELSettings().SetTempUnit(0); }
};

// --- demo sensor ---------------------------------------------------------------------

TEST(DemoSensorTest, ValuesStayInTheirRangesAndChannelFourIsAHalfVoltSawtooth) {
  TTempUnit celsius(0);
  TVEL_DemoSensorDevice demo;
  // Preset to a non-empty value so the check below shows that a successful open clears it.
  std::string error = "x";
  ASSERT_TRUE(demo.OpenConnection("DemoSensor", error));
  EXPECT_EQ(error, "");
  double expectedSaw = 0;
  for (int poll = 0; poll < 100; ++poll) {  // more than two rounds of the sawtooth
    SCOPED_TRACE(poll);
    std::vector<double> v;
    ASSERT_EQ(demo.GetReport(v), QZ_No_Err);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_GE(v[0], 21.5);
    EXPECT_LT(v[0], 22.5);
    EXPECT_GE(v[1], 45.5);
    EXPECT_LT(v[1], 50.5);
    EXPECT_GE(v[2], 8.0);
    EXPECT_LT(v[2], 9.0);
    // The channel-4 sawtooth runs 0.5, 1.0, ... 20.5 and then back to 0.5. That is 41 steps per
    // round, so 100 polls cover two full rounds and part of a third.
    expectedSaw = expectedSaw >= 20.5 ? 0.5 : expectedSaw + 0.5;
    EXPECT_DOUBLE_EQ(v[3], expectedSaw);
  }
}

TEST(DemoSensorTest, FahrenheitConvertsTheTemperatureOnceOptionsAreUpdated) {
  TTempUnit celsius(0);
  TVEL_DemoSensorDevice demo;
  EXPECT_EQ(demo.GetChannelUnitName(1), kDegC);

  // Changing the setting alone is not enough: the device picks up the new unit only in
  // UpdateOptions.
  VELSettings().SetTempUnit(1);
  demo.UpdateOptions();
  EXPECT_EQ(demo.GetChannelUnitName(1), kDegF);
  EXPECT_DOUBLE_EQ(demo.GetSignalInfo(1).NullValue, 72.0);
  for (int poll = 0; poll < 20; ++poll) {
    std::vector<double> v;
    ASSERT_EQ(demo.GetReport(v), QZ_No_Err);
    // The Celsius range 21.5..22.5 converted: 21.5 * 1.8 + 32 = 70.7 and 22.5 * 1.8 + 32 = 72.5.
    EXPECT_GE(v[0], 21.5 * 1.8 + 32);
    EXPECT_LT(v[0], 22.5 * 1.8 + 32);
  }
}

// --- the three kinds ----------------------------------------------------------------

enum TKind { kDemo, kSnmp, kLabJack };
const char* const kKindNames[] = {"demo", "SNMP", "LabJack"};

// The switch handles all three kinds; the trailing nullptr is reached only for a value outside the
// enum.
std::unique_ptr<TVEL_BaseSensorDevice> Make(TKind kind) {
  switch (kind) {
    case kDemo:
      return std::make_unique<TVEL_DemoSensorDevice>();
    case kSnmp:
      return std::make_unique<TSNMP_Device>();
    case kLabJack:
      return std::make_unique<TLabJack_Device>();
  }
  return nullptr;
}

// One rate command and how each kind must react. Accepted is indexed by TKind; Header and Changed
// are checked only for kinds that accept, Refusal only for kinds that refuse.
struct TRateCase {
  const char* Name;
  std::string Data;
  bool Accepted[3];  // demo, SNMP, LabJack
  uint16_t Header;   // when accepted
  bool Changed;      // when accepted
  const char* Refusal;  // the message of a kind that does not accept it
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const TRateCase& c, std::ostream* os) { *os << c.Name; }

class RateCommandTest : public ::testing::TestWithParam<TRateCase> {};

// Every device first refuses 0x20, so a message is there to stay unchanged
// where the command is ignored or accepted.
TEST_P(RateCommandTest, AcceptsTheIntervalsOfItsKindAndRefusesOthersByName) {
  const TRateCase& c = GetParam();
  for (TKind kind : {kDemo, kSnmp, kLabJack}) {
    SCOPED_TRACE(kKindNames[kind]);
    auto device = Make(kind);
    ASSERT_EQ(device->SendCommand("\x20"), QZ_CmdIgnored);
    ASSERT_EQ(device->ErrorMessage(), "Unknown command 20");
    ASSERT_FALSE(device->GetHeaderChanged());

    // Command byte 0x2N selects rate index N, which becomes the header's high byte: 0x26 gives
    // header 0x0600 and Rate() 6.
    const TQZ_Result result = device->SendCommand(c.Data);
    if (c.Accepted[kind]) {
      EXPECT_EQ(result, QZ_No_Err);
      EXPECT_EQ(device->HeaderWord(), c.Header);
      EXPECT_EQ(device->Rate(), c.Header >> 8);
      EXPECT_EQ(device->GetHeaderChanged(), c.Changed);
      EXPECT_FALSE(device->GetHeaderChanged());  // read-and-reset
      // An accepted command leaves the earlier refusal message in place.
      EXPECT_EQ(device->ErrorMessage(), "Unknown command 20");
    } else {
      EXPECT_EQ(result, QZ_CmdIgnored);
      // 0x0900 is the header every device starts with, so a refused command changes nothing.
      EXPECT_EQ(device->HeaderWord(), 0x0900);
      EXPECT_FALSE(device->GetHeaderChanged());
      EXPECT_EQ(device->ErrorMessage(), c.Refusal);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, RateCommandTest,
    ::testing::Values(
        TRateCase{"Index6_100ms", "\x26", {true, true, true}, 0x0600, true, ""},
        TRateCase{"Index9_Unchanged", "\x29", {true, true, true}, 0x0900, false, ""},
        TRateCase{"Index12_10s", "\x2C", {true, true, true}, 0x0C00, true, ""},
        TRateCase{"Index13_20sOnlyInstruments", "\x2D", {false, true, true}, 0x0D00, true, "Unknown command 2D"},
        TRateCase{"Index2_5msOnlyLabJack", "\x22", {false, false, true}, 0x0200, true, "Unknown command 22"},
        TRateCase{"Index0_1msNobody", "\x20", {false, false, false}, 0, false, "Unknown command 20"},
        // Not rate commands: ignored without a message of their own.
        TRateCase{"TwoBytes", "\x26\x26", {false, false, false}, 0, false, "Unknown command 20"},
        TRateCase{"OtherCommandByte", "\x46", {false, false, false}, 0, false, "Unknown command 20"},
        TRateCase{"Empty", "", {false, false, false}, 0, false, "Unknown command 20"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SensorIntervalTest, OnlyTableIntervalsAreTaken) {
  TVEL_DemoSensorDevice demo;
  // 1000 ms is the interval that goes with the initial header 0x0900.
  EXPECT_EQ(demo.GetInterval(), 1000u);
  // 300 ms is not in the interval table, so it is refused and both header and interval stay
  // unchanged.
  EXPECT_FALSE(demo.SetInterval(300));
  EXPECT_EQ(demo.HeaderWord(), 0x0900);
  EXPECT_EQ(demo.GetInterval(), 1000u);
  EXPECT_TRUE(demo.SetInterval(2000));
  EXPECT_EQ(demo.HeaderWord(), 0x0A00);
  EXPECT_EQ(demo.Rate(), 10);
  EXPECT_EQ(demo.GetInterval(), 2000u);
}

struct TKindLayout {
  TKind Kind;
  int SignalTypes;
  std::vector<std::string> Channels;  // GetSignalChannels(1..SignalTypes + 1)
  std::vector<std::string> Units;     // channels 1..HighChannel + 1
  std::vector<double> NullValues;     // per signal kind
  int TempRangeDiff, TempRangeFaktor;
};

TEST(SensorKindsTest, ChannelsUnitsAndDisplayRangesOfEachKind) {
  TTempUnit celsius(0);
  const std::vector<TKindLayout> kinds{
      {kDemo, 3, {"1", "2", "3, 4", ""}, {kDegC, "%", "V", "V", ""}, {21.0, 50.0, 11.0}, 1, 0},
      {kSnmp, 3, {"1", "2", "3, 4", ""}, {kDegC, "%", "V", "V", ""}, {21.0, 50.0, 30.0}, 2, -1},
      {kLabJack, 1, {"1, 2, 3, 4, 5, 6, 7, 8", ""}, {"V", "V", "V", "V", "V", "V", "V", "V", ""}, {0.0}, 2, -1},
  };
  for (const TKindLayout& k : kinds) {
    SCOPED_TRACE(kKindNames[k.Kind]);
    auto device = Make(k.Kind);
    EXPECT_EQ(device->SignalTypeCount(), k.SignalTypes);
    // Units holds one entry past the highest channel, expected empty, so HighChannel is its size
    // minus one: 4 for demo and SNMP, 8 for LabJack.
    EXPECT_EQ(device->HighChannel(), static_cast<int>(k.Units.size()) - 1);
    // Channels likewise ends with one empty entry for the signal kind past the last one.
    for (size_t i = 0; i < k.Channels.size(); ++i)
      EXPECT_EQ(device->GetSignalChannels(static_cast<int>(i) + 1), k.Channels[i]) << "kind " << i + 1;
    for (size_t i = 0; i < k.Units.size(); ++i)
      EXPECT_EQ(device->GetChannelUnitName(static_cast<int>(i) + 1), k.Units[i]) << "channel " << i + 1;
    for (size_t i = 0; i < k.NullValues.size(); ++i)
      EXPECT_DOUBLE_EQ(device->GetSignalInfo(static_cast<int>(i) + 1).NullValue, k.NullValues[i]);
    EXPECT_EQ(device->GetSignalInfo(1).RangeDiff, k.TempRangeDiff);
    EXPECT_EQ(device->GetSignalInfo(1).RangeFaktor, k.TempRangeFaktor);
    EXPECT_EQ(device->GetChannelSignalName(1), k.Kind == kLabJack ? "Voltage" : "Temperature");
  }
}

TEST(SensorKindsTest, TheSnmpTemperatureFollowsTheUnitSetting) {
  TTempUnit fahrenheit(1);
  TSNMP_Device snmp;
  EXPECT_EQ(snmp.GetChannelUnitName(1), kDegF);
  // A device built while the unit is Fahrenheit starts with it; going back also needs
  // UpdateOptions.
  EXPECT_DOUBLE_EQ(snmp.GetSignalInfo(1).NullValue, 72.0);
  VELSettings().SetTempUnit(0);
  snmp.UpdateOptions();
  EXPECT_EQ(snmp.GetChannelUnitName(1), kDegC);
  EXPECT_DOUBLE_EQ(snmp.GetSignalInfo(1).NullValue, 21.0);
}

}  // namespace
