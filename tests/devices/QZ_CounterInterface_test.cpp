/*
 * Checks the byte strings the counter command builders produce, and how the start command depends
 * on transport and user id. It also checks the interval each rate code stands for, and how a
 * measurement header word is packed and told apart from the report codes. Each test runs a table
 * of cases and names the failing one.
 */
#include "devices/QZ_CounterInterface.h"

#include <gtest/gtest.h>

#include "devices/DeviceTestSupport.h"
#include "devices/QZ_BaseDevice.h"

using devtest::Bytes;

// Rate, mode and scrambler off add the value to a base byte (0x20 + 13 = 0x2D). Channel counts
// below 12 do so on 0x30; from 12 on, a 0x3F byte is followed by the count itself.
TEST(CounterInterface, CommandBytes) {
  struct Case {
    const char* what;
    std::string cmd;
    std::string bytes;
  };
  const Case cases[] = {
      {"version", CmdVersion(), Bytes({0x01})},
      {"stop", CmdStopSending(), Bytes({0x85, 0x60})},
      {"rate 0", CmdRate(0), Bytes({0x20})},
      {"rate 3", CmdRate(3), Bytes({0x23})},
      {"rate 13", CmdRate(13), Bytes({0x2D})},
      {"mode 0", CmdMode(0), Bytes({0x40})},
      {"mode 6", CmdMode(6), Bytes({0x46})},
      {"scrambler off", CmdScrambler(0), Bytes({0x50})},
      {"scrambler auto", CmdScrambler(1), Bytes({0x5E})},
      {"scrambler trim", CmdScrambler(2), Bytes({0x5F})},
      {"re-centre", CmdReCenter(), Bytes({0x0A})},
      {"re-sync", CmdReSync(), Bytes({0x0F})},
      {"clear transmit buffer", CmdClearTransmitBuffer(), Bytes({0x80})},
      {"all channels", CmdTransmitChannels(0), Bytes({0x30})},
      {"channel 1 only", CmdTransmitChannels(1), Bytes({0x31})},
      {"11 channels", CmdTransmitChannels(11), Bytes({0x3B})},
      {"12 channels", CmdTransmitChannels(12), Bytes({0x3F, 12})},
      {"23 channels", CmdTransmitChannels(23), Bytes({0x3F, 23})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cmd, c.bytes) << c.what;
}

// Over CDC a user from 1 to 4 appends the byte user - 1 (4 gives 0x03), while 255 and 5 add
// nothing. CAN_Razar does the same: user 2 gives 0x01 and user 0 nothing.
TEST(CounterInterface, StartSendingDependsOnTransportAndUserId) {
  struct Case {
    uint8_t user;
    TQZ_DeviceType type;
    std::string bytes;
  };
  const Case cases[] = {
      {255, QZ_Serial, Bytes({0xBE})},
      {2, QZ_Serial, Bytes({0xBE})},  // serial lines carry no user byte
      {255, QZ_CDC, Bytes({0xBE})},
      {1, QZ_CDC, Bytes({0xBE, 0x00})},
      {4, QZ_CDC, Bytes({0xBE, 0x03})},
      {5, QZ_CDC, Bytes({0xBE})},
      {0, QZ_CAN_Razar, Bytes({0xBE})},
      {2, QZ_CAN_Razar, Bytes({0xBE, 0x01})},
      {3, QZ_HID, Bytes({0x01})},
      {1, QZ_Remote, ""},  // registers by request instead
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CmdStartSending(c.user, c.type), c.bytes)
        << TQZ_BaseDevice::DeviceTypeName(c.type) << " user " << int(c.user);
  }
  EXPECT_TRUE(IsStartSendingCommand(CmdStartSending(2, QZ_CDC)));
  EXPECT_TRUE(IsStartSendingCommand(CmdStartSending(255, QZ_Serial)));
  // Only the one- and two-byte forms count as a start command; a third byte makes it none.
  EXPECT_FALSE(IsStartSendingCommand(Bytes({0xBE, 0, 0})));
  EXPECT_TRUE(IsStopSendingCommand(CmdStopSending()));
  EXPECT_FALSE(IsStopSendingCommand(Bytes({0x85, 0x61})));
}

TEST(CounterInterface, RateIntervals) {
  const std::pair<uint8_t, uint32_t> cases[] = {{0, 1},     {1, 2},      {2, 5},     {3, 10},
                                                {8, 500},   {9, 1000},   {11, 5000}, {12, 10000},
                                                {13, 20000}, {14, 0},    {255, 0}};
  // Rate codes past 13 have no interval and give 0.
  for (auto [rate, ms] : cases) EXPECT_EQ(RateIntervalMs(rate), ms) << int(rate);
}

TEST(CounterInterface, HeaderWordAndReportCodes) {
  // The three fields go to bits 15..12, 11..8 and 7..4: 6, 12 and 2 give 0x6C20.
  EXPECT_EQ(MeasurementHeader(1, 9, 0), 0x1900);
  EXPECT_EQ(MeasurementHeader(6, 12, 2), 0x6C20);
  EXPECT_EQ(MeasurementHeader(0, 3, 1), 0x0310);
  EXPECT_TRUE(IsMeasurementHeader(0x1900));
  EXPECT_TRUE(IsMeasurementHeader(0x9900)) << "the lost-data bit does not make a report code";
  for (uint16_t code : {QZ_Rep_Version, QZ_Rep_TimeStamp, QZ_Rep_Settings, QZ_Rep_BufferOverflow,
                        QZ_Rep_DigitalInputs, QZ_Rep_ReSynchronised, QZ_Rep_NSZ,
                        QZ_Rep_TooManyUsers})
    EXPECT_FALSE(IsMeasurementHeader(code)) << std::hex << code;
}
