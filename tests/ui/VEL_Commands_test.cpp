// The device commands of the menus and the info panel: their bytes against the
// counter interface's own builders, the values they refuse, the captions
// against the texts the session announces, and sending to a session.

#include "ui/menus/VEL_Commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "devices/QZ_CounterInterface.h"
#include "foundation/QZ_Header.h"
#include "sessions/App_SessionLinks.h"
#include "sessions/App_UiDispatcher.h"
#include "sessions/SessionTestSupport.h"
#include "sessions/VEL_Sessions.h"

using namespace std::chrono_literals;

namespace {

// Name only labels failures; Bytes and Description are the values the command built by the menu
// helpers must match.
struct TCommandCase {
  const char* Name;
  TDeviceCommand Command;
  std::string Bytes;
  std::string Description;
};

// Each expected byte string comes from the counter interface's own builder, so the menus and the
// interface cannot drift apart.
TEST(DeviceCommand, EachCommandCarriesTheCounterInterfacesBytesAndTheDescriptionTheMessagesShow) {
  const std::vector<TCommandCase> cases = {
      {"first mode", ModeCommand(0), CmdMode(0), "Mode Phase"},
      {"last mode", ModeCommand(6), CmdMode(6), "Mode Raw Data"},
      {"first rate", RateCommand(0), CmdRate(0), "Rate 1ms"},
      {"one second", RateCommand(9), CmdRate(9), "Rate 1s"},
      {"last rate", RateCommand(13), CmdRate(13), "Rate 20s"},
      {"scrambler off", ScramblerCommand(kScramblerOff), CmdScrambler(0), "Scrambler Off"},
      {"scrambler auto", ScramblerCommand(kScramblerAuto), CmdScrambler(1), "Scrambler Auto"},
      {"scrambler trim", ScramblerCommand(kScramblerTrim), CmdScrambler(2), "Scrambler Trim"},
      {"sync enable", SyncEnableCommand(), CmdReSync(), "Sync Enable"},
      {"re-center", ReCenterCommand(), CmdReCenter(), "Re-Center"},
      {"clear buffer", ClearBufferCommand(), CmdClearTransmitBuffer(), "Clear Buffer"},
      {"version", VersionCommand(), CmdVersion(), "Version"},
  };
  for (const TCommandCase& c : cases) {
    EXPECT_EQ(c.Command.Bytes, c.Bytes) << c.Name;
    EXPECT_EQ(c.Command.Description, c.Description) << c.Name;
  }
  // Every step in between, so that no entry of a range is off by one.
  for (int m = 0; m < kModeCount; ++m) EXPECT_EQ(ModeCommand(m).Bytes, CmdMode(static_cast<uint8_t>(m))) << m;
  // Every rate index from 0 to kRateCount - 1 is checked, so a table shifted by one fails at some
  // index even when the first and last match.
  for (int r = 0; r < kRateCount; ++r) EXPECT_EQ(RateCommand(r).Bytes, CmdRate(static_cast<uint8_t>(r))) << r;
}

TEST(DeviceCommand, ValuesOutsideTheirRangeGiveNoBytesSoNothingReachesTheCounter) {
  const std::vector<TCommandCase> cases = {
      {"mode below", ModeCommand(-1), "", ""},
      {"mode above", ModeCommand(kModeCount), "", ""},
      {"rate below", RateCommand(-1), "", ""},
      {"rate above", RateCommand(kRateCount), "", ""},
      // The counter reports auto and trim as 1 and 2; the menus tag them 14 and 15.
      {"reported auto", ScramblerCommand(1), "", ""},
      {"reported trim", ScramblerCommand(2), "", ""},
      {"reported in use", ScramblerCommand(3), "", ""},
  };
  // An empty Bytes is what SendDeviceCommand refuses, as the sending tests show.
  for (const TCommandCase& c : cases) EXPECT_TRUE(c.Command.Bytes.empty()) << c.Name;
}

TEST(DeviceCommand, CaptionsAreTheTextsTheSessionAnnouncesAndEmptyOutsideTheirRange) {
  // "Rate setting changed to 10ms" must name what the menu offered.
  for (int r = 0; r < kRateCount; ++r) EXPECT_EQ(RateCaption(r), QZ_IntervalText(r)) << r;
  // Only the three menu values need a caption here; ScramblerCaption(1) below is empty, like the
  // refused command.
  for (int v : {kScramblerOff, kScramblerAuto, kScramblerTrim}) EXPECT_FALSE(ScramblerCaption(v).empty()) << v;
  EXPECT_EQ(ModeCaption(kModeCount), "");
  EXPECT_EQ(RateCaption(-1), "");
  EXPECT_EQ(RateCaption(kRateCount), "");
  EXPECT_EQ(ScramblerCaption(1), "");
}

// Counts 0 to 11 are one character, '0' plus the count, so 11 is ';'; from 12 on the form is '?'
// followed by the count as a byte, so 15 gives '?' and 0x0F; 24 and -1 give no bytes.
TEST(DeviceCommand, ChannelCountsUseTheSharedTableAndDescribeTheChannels) {
  const std::vector<TCommandCase> cases = {
      {"all", ChannelTransmitCommand(0), "0", "Transmit all channels"},
      {"one", ChannelTransmitCommand(1), "1", "Transmit channel 1"},
      {"two", ChannelTransmitCommand(2), "2", "Transmit channels 1..2"},
      {"five", ChannelTransmitCommand(5), "5", "Transmit channels 1..5"},
      {"last single byte", ChannelTransmitCommand(11), ";", "Transmit channels 1..11"},
      {"first long form", ChannelTransmitCommand(12), std::string{'?', '\x0C'}, "Transmit channels 1..12"},
      {"fifteen", ChannelTransmitCommand(15), std::string{'\x3F', '\x0F'}, "Transmit channels 1..15"},
      {"last", ChannelTransmitCommand(23), std::string{'?', '\x17'}, "Transmit channels 1..23"},
      {"beyond the table", ChannelTransmitCommand(24), "", ""},
      {"negative", ChannelTransmitCommand(-1), "", ""},
  };
  for (const TCommandCase& c : cases) {
    EXPECT_EQ(c.Command.Bytes, c.Bytes) << c.Name;
    EXPECT_EQ(c.Command.Description, c.Description) << c.Name;
  }
  // All 24 counts are compared with CmdTransmitChannels, not only the cases above.
  for (int n = 0; n < 24; ++n) EXPECT_EQ(ChannelTransmitCommand(n).Bytes, CmdTransmitChannels(n)) << n;
}

TEST(MenuTexts, SessionTagsNamesLogEntriesAndDocumentErrors) {
  // A tag packs the session above the value in steps of 256: session 1 with value 1 gives 257, and
  // TagSession and TagValue recover 25 and 15 from SessionTag(25, 15).
  EXPECT_EQ(SessionTag(1, 1), 257);
  EXPECT_EQ(TagSession(SessionTag(25, 15)), 25);
  EXPECT_EQ(TagValue(SessionTag(25, 15)), 15);
  EXPECT_EQ(SessionActionName("ModePhase", 0), "ModePhase");
  // Session 0 keeps the bare action name; any other session gets "_" and its number appended.
  EXPECT_EQ(SessionActionName("ModePhase", 12), "ModePhase_12");

  // The index counts from 0 but the accelerator from 1; a file under the base directory is shown
  // relative to it, with "./" dropped and a trailing slash on the base allowed.
  EXPECT_EQ(LogMenuCaption(0, "/opt/vel/Logs/run.dat", "/opt/vel"), "&1 Log Logs/run.dat");
  EXPECT_EQ(LogMenuCaption(2, "/opt/vel/./run.dat", "/opt/vel/"), "&3 Log run.dat");
  EXPECT_EQ(LogMenuCaption(9, "/home/u/data/run.dat", "/opt/vel"), "&10 Log run.dat") << "elsewhere: the bare name";

  EXPECT_EQ(OpenDocumentErrorText(2), "The specified file was not found.");
  EXPECT_EQ(OpenDocumentErrorText(31), "There is no application associated with the given filename extension.");
  // Only codes with a known text get one; code 4 gives an empty string.
  EXPECT_EQ(OpenDocumentErrorText(4), "");
}

// The main window as far as the re-centring reaches it.
class TResetHost : public TSessionHost {
 public:
  // Resets counts every re-centring the session reports to its host.
  void PhaseDiffResetted(int) override { ++Resets; }
  int Resets = 0;
};

// The simulator answers at its own rate: up to 20 s.
template <class Pred>
bool ServeUntil(TUiDispatcher& ui, Pred done) {
  // Serves queued UI work until done holds or 20 s pass, returning whether done held.
  return sessions_test::ServeUntil(ui, done, 20s);
}

TEST(DeviceCommandSending, IsRefusedWithoutASessionOrWithoutBytes) {
  TQueuedUiDispatcher ui;
  TQZSessionItem session(-1, 0, ui);
  EXPECT_FALSE(SendDeviceCommand(nullptr, ModeCommand(0)));
  EXPECT_FALSE(SendDeviceCommand(&session, ModeCommand(kModeCount)));
  EXPECT_FALSE(SendReCenter(nullptr));
  // A refused re-centring must leave no reset pending.
  EXPECT_FALSE(session.PhaDiffResetPending());
}

TEST(DeviceCommandSending, ReCenterReachesTheSimulatorAndItsAnswerResetsThePhaseDifferences) {
  TQueuedUiDispatcher ui;
  TResetHost host;
  TQZSessionItem session(-1, 0, ui, &host);
  session.SetOpenParams("DemoData", 8, "", clAqua);
  ASSERT_EQ(session.OpenDevice(), "");
  // The reset waits for a header equal to the last one, so the first must be in.
  ASSERT_TRUE(ServeUntil(ui, [&] { return session.IntervalIndex() == TQZSessionItem::kDefaultDemoRate; }));

  // The re-centring is pending from the moment it is sent until the answer reaches the host.
  ASSERT_TRUE(SendReCenter(&session));
  EXPECT_TRUE(session.PhaDiffResetPending());
  EXPECT_TRUE(ServeUntil(ui, [&] { return host.Resets == 1; }));
  EXPECT_FALSE(session.PhaDiffResetPending());

  // A rate change makes the next header differ from the last, which is why the reset count stays
  // at 1.
  ASSERT_TRUE(SendDeviceCommand(&session, RateCommand(3)));
  EXPECT_TRUE(ServeUntil(ui, [&] { return session.IntervalIndex() == 3; }));
  EXPECT_EQ(host.Resets, 1) << "a changed header is no re-centring";
  // The device is closed before the session leaves scope.
  session.CloseDevice();
}

}  // namespace
