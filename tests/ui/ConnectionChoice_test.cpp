// The connection dialog's entries without widgets: the connection string and
// the text said when it is missing, per page and session type, the way back
// from a session's string, and the typed-entry checks.

#include "ui/dialogs/ConnectionChoice.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Open is the expected connection string; when it is empty, Display is the text that says what is
// missing.
struct TStringCase {
  const char* Name;
  std::function<void(TConnectionEntries&)> Fill;
  const char* Open;     // expected connection string
  const char* Display;  // expected display text
};

// Entries for session type 0 on the given connection page; every other field keeps its default.
// The DemoCounter case relies on Demo starting on, since only NoConnection switches it off.
TConnectionEntries Counter(int type) {
  TConnectionEntries e;
  e.SessionType = 0;
  e.ConnectionType = type;
  return e;
}

class ConnectionStrings : public testing::TestWithParam<TStringCase> {};

TEST_P(ConnectionStrings, EachPageMakesItsStringOrSaysWhatIsMissing) {
  const TStringCase& c = GetParam();
  TConnectionEntries e;
  c.Fill(e);
  EXPECT_EQ(ConnectionOpenString(e), c.Open);
  EXPECT_EQ(ConnectionDisplayString(e), c.Display);
}

// Rules shown here: a serial entry is trimmed; an address part above 255 or a port above 65535
// makes no string. USB with a count of 0 says none were found, and with items but none chosen says
// none selected. CAN node 11 gives the suffix B and node 1 gives 1, and channel 2 adds CHANNEL2
// where the first channel adds nothing. Session types 1 and 2 put their own prefix before the
// address, and a typed failure text in the IP field passes through as the display text.
INSTANTIATE_TEST_SUITE_P(
    Pages, ConnectionStrings,
    testing::Values(
        TStringCase{"NetworkWithPort", [](auto& e) { e = Counter(ctNetwork); e.RemoteIP = "10.0.0.7"; e.LocalDataPort = "5002"; },
                    "10.0.0.7:5002", "10.0.0.7:5002"},
        TStringCase{"NetworkWithoutPort", [](auto& e) { e = Counter(ctNetwork); e.RemoteIP = "10.0.0.7"; },
                    "10.0.0.7", "10.0.0.7"},
        TStringCase{"NetworkBadAddress", [](auto& e) { e = Counter(ctNetwork); e.RemoteIP = "300.1.1.1"; },
                    "", "Network address missing"},
        TStringCase{"NetworkBadPort", [](auto& e) { e = Counter(ctNetwork); e.RemoteIP = "10.0.0.7"; e.LocalDataPort = "70000"; },
                    "", "Invalid data port (0..65535): 70000"},
        TStringCase{"UsbWithUserId", [](auto& e) { e = Counter(ctUsb); e.UsbItem = "ZMT-Lab"; e.UsbItemCount = 1; e.UserId = 2; },
                    "ZMT-Lab USERID=2", "ZMT-Lab USERID=2"},
        TStringCase{"UsbNothingFound", [](auto& e) { e = Counter(ctUsb); }, "", "No Q+Z devices found on USB"},
        TStringCase{"UsbNothingChosen", [](auto& e) { e = Counter(ctUsb); e.UsbItemCount = 2; }, "",
                    "No Q+Z device selected on USB"},
        TStringCase{"SerialTyped", [](auto& e) { e = Counter(ctSerial); e.SerialItem = " /dev/pts/7 "; }, "/dev/pts/7",
                    "/dev/pts/7"},
        TStringCase{"SerialNone", [](auto& e) { e = Counter(ctSerial); }, "", "No serial ports found"},
        TStringCase{"SerialNoneChosen", [](auto& e) { e = Counter(ctSerial); e.SerialItemCount = 3; }, "",
                    "No serial port selected"},
        TStringCase{"Server", [](auto& e) { e = Counter(ctServer); e.ServerEntry = "127.0.0.1:5000"; },
                    "TCP:127.0.0.1:5000", "TCP:127.0.0.1:5000"},
        // A server is reached at a port: the address alone makes no string.
        TStringCase{"ServerWithoutPort", [](auto& e) { e = Counter(ctServer); e.ServerEntry = "10.0.0.9"; }, "",
                    "TCP server port missing: enter <address>:<port>"},
        TStringCase{"ServerEmpty", [](auto& e) { e = Counter(ctServer); }, "", "TCP server address missing"},
        TStringCase{"ServerBad", [](auto& e) { e = Counter(ctServer); e.ServerEntry = "10.0.0.9:70000"; }, "",
                    "Invalid TCP server address: 10.0.0.9:70000"},
        TStringCase{"ArchiveOpenEnd",
                    [](auto& e) { e = Counter(ctArchive); e.ServerEntry = "127.0.0.1:5000"; e.ArchiveStart = "20261214_130000"; },
                    "ARCHIVE:127.0.0.1:5000 20261214_130000", "ARCHIVE:127.0.0.1:5000 20261214_130000"},
        TStringCase{"ArchivePeriod",
                    [](auto& e) {
                      // With both start and end the archive string joins them by a semicolon after
                      // the server address; with only a start, the start stands alone.
                      e = Counter(ctArchive);
                      e.ServerEntry = "127.0.0.1:5000";
                      e.ArchiveStart = "20261214_130000";
                      e.ArchiveEnd = "20261214_153000";
                    },
                    "ARCHIVE:127.0.0.1:5000 20261214_130000;20261214_153000",
                    "ARCHIVE:127.0.0.1:5000 20261214_130000;20261214_153000"},
        TStringCase{"FileLooped", [](auto& e) { e = Counter(ctTestData); e.FileName = "/tmp/run.bin"; e.Loop = true; },
                    "/tmp/run.bin LOOP_FOR_EVER", "/tmp/run.bin LOOP_FOR_EVER"},
        TStringCase{"FileMissing", [](auto& e) { e = Counter(ctTestData); }, "", "Filename missing"},
        TStringCase{"CanNodeAndChannel", [](auto& e) { e = Counter(ctCan); e.CanNode = 11; e.CanChannel = 2; },
                    "CAN:RAZARB CHANNEL2", "CAN:RAZARB CHANNEL2"},
        TStringCase{"CanFirstChannel", [](auto& e) { e = Counter(ctCan); e.CanNode = 1; }, "CAN:RAZAR1", "CAN:RAZAR1"},
        TStringCase{"DemoCounter", [](auto& e) { e = Counter(ctNone); }, "DemoData", "DemoData"},
        TStringCase{"NoConnection", [](auto& e) { e = Counter(ctNone); e.Demo = false; e.UserId = 3; }, "none", "none"},
        TStringCase{"DemoThermometer", [](auto& e) { e = Counter(ctNone); e.SessionType = 1; }, "DemoSensor",
                    "DemoSensor"},
        // The user id is the counter's: a sensor's address takes none.
        TStringCase{"Thermometer",
                    [](auto& e) { e = Counter(ctNetwork); e.SessionType = 1; e.RemoteIP = "10.0.0.8"; e.UserId = 2; },
                    "TCW122B-CM: 10.0.0.8", "TCW122B-CM: 10.0.0.8"},
        TStringCase{"LabJackNetwork", [](auto& e) { e = Counter(ctNetwork); e.SessionType = 2; e.LabJackIP = "10.0.0.9"; },
                    "LabJack-T4: 10.0.0.9", "LabJack-T4: 10.0.0.9"},
        TStringCase{"LabJackNoneFound",
                    [](auto& e) { e = Counter(ctNetwork); e.SessionType = 2; e.LabJackIP = "No LabJack devices found"; },
                    "", "No LabJack devices found"},
        TStringCase{"LabJackUsb", [](auto& e) { e = Counter(ctUsb); e.SessionType = 2; e.UsbItem = "440012345"; },
                    "LabJack-T4: 440012345", "LabJack-T4: 440012345"}),
    [](const auto& info) { return std::string(info.param.Name); });

// For each page, parsing a session's string into the entries and building the string again must
// give the same text.
TEST(ConnectionChoice, ASessionsStringFillsItsPageAndComesBackTheSame) {
  struct TCase {
    int SessionType;
    int Type;
    const char* Open;
  };
  const TCase cases[] = {
      {0, ctUsb, "ZMT-Lab USERID=2"},
      {0, ctSerial, "/dev/ttyUSB0"},
      {0, ctNetwork, "10.0.0.7:5002"},
      {1, ctNetwork, "TCW122B-CM: 10.0.0.8"},
      {2, ctNetwork, "LabJack-T4: 10.0.0.9"},
      {0, ctServer, "TCP:127.0.0.1:5000 USERID=1"},
      {0, ctArchive, "ARCHIVE:127.0.0.1:5000 20261214_130000;20261214_153000"},
      {0, ctTestData, "/data/run.bin LOOP_FOR_EVER"},
      {0, ctCan, "CAN:RAZARF CHANNEL3"},
      {0, ctNone, "none"},
      {0, ctNone, "DemoData"},
  };
  for (const TCase& c : cases) {
    TConnectionEntries e;
    e.SessionType = c.SessionType;
    e.ConnectionType = c.Type;
    // A USB item count of 0 would yield no string at all, so one found item is assumed for the
    // round trip.
    e.UsbItemCount = 1;
    ParseOpenString(c.Open, e);
    EXPECT_EQ(ConnectionOpenString(e), c.Open) << c.Open;
  }
  // The thermometer's address comes without a data port.
  TConnectionEntries e;
  // A data port left over from before must be cleared, because the thermometer's string carries
  // none and would otherwise gain ":5002".
  e.SessionType = 1;
  e.ConnectionType = ctNetwork;
  e.LocalDataPort = "5002";
  ParseOpenString("TCW122B-CM: 10.0.0.8", e);
  EXPECT_EQ(e.RemoteIP, "10.0.0.8");
  EXPECT_EQ(e.LocalDataPort, "");
}

// The arguments are the stored type, the session type and whether the CAN library is present: 7
// and unknown numbers fall back to USB, 5 shows CAN only with the library, and session types 1 and
// 2 fall back to the network page.
TEST(ConnectionChoice, TypesShownAndTypesNamedByAString) {
  EXPECT_EQ(ShownConnectionType(7, 0, true), ctUsb) << "no Bluetooth here";
  EXPECT_EQ(ShownConnectionType(6, 0, false), ctArchive);
  EXPECT_EQ(ShownConnectionType(5, 0, false), ctUsb) << "CAN without the adapter's library";
  EXPECT_EQ(ShownConnectionType(5, 0, true), ctCan);
  EXPECT_EQ(ShownConnectionType(42, 0, true), ctUsb);
  EXPECT_EQ(ShownConnectionType(-1, 1, true), ctNetwork);
  EXPECT_EQ(ShownConnectionType(ctNone, 2, true), ctNetwork);

  // exists stands in for a file check; the missing file with LOOP_FOR_EVER is still recognised as
  // test data, while a device prefix followed by DemoSensor counts as no connection.
  auto exists = [](const std::string& p) { return p == "/data/run.bin"; };
  const std::pair<const char*, int> named[] = {
      {"DemoData", ctNone},        {"none", ctNone},           {"LabJack-T4: DemoSensor", ctNone},
      {"TCP:127.0.0.1:5000", ctServer}, {"ARCHIVE:127.0.0.1:5000 20261214_130000", ctArchive},
      {"CAN:RAZAR1", ctCan},       {"10.0.0.7:5002", ctNetwork}, {"TCW122B-CM: 10.0.0.8", ctNetwork},
      {"/data/run.bin", ctTestData}, {"/data/gone.bin LOOP_FOR_EVER", ctTestData},
      {"/dev/pts/4", ctSerial},    {"ZMT-Lab USERID=1", ctUsb},
  };
  // The unary plus turns the captureless lambda into a plain function pointer.
  for (const auto& [open, type] : named) EXPECT_EQ(ConnectionTypeOf(open, +exists), type) << open;
}

// IsDottedQuad rejects parts above 255, a wrong part count, an empty part, a trailing space and a
// four-digit part, yet SplitServerEntry accepts leading zeros such as 010 and 09, and
// ServerEntryText prints them without.
TEST(ConnectionChoice, TypedAddressesAndPortsAreCheckedWhole) {
  EXPECT_TRUE(IsDottedQuad("10.0.0.7"));
  EXPECT_TRUE(IsDottedQuad("255.255.255.255"));
  for (const char* bad : {"300.1.1.1", "10.0.0", "10.0.0.7.1", "10..0.7", "", "1.2.3.4 ", "1.2.3.0255"})
    EXPECT_FALSE(IsDottedQuad(bad)) << bad;
  EXPECT_TRUE(IsPortOrEmpty(""));
  EXPECT_TRUE(IsPortOrEmpty("65535"));
  EXPECT_FALSE(IsPortOrEmpty("65536"));
  EXPECT_FALSE(IsPortOrEmpty("123456"));

  std::string ip, port;
  // A port above 65535 or a colon with no port after it is refused, while an entry with no colon
  // gives an empty port.
  EXPECT_FALSE(SplitServerEntry("10.0.0.9:70000", ip, port));
  EXPECT_FALSE(SplitServerEntry("10.0.0.9:", ip, port));
  ASSERT_TRUE(SplitServerEntry("010.0.0.09:05000", ip, port));
  EXPECT_EQ(ServerEntryText(ip, port), "10.0.0.9:5000") << "shown without leading zeros";
  ASSERT_TRUE(SplitServerEntry("10.0.0.9", ip, port));
  EXPECT_EQ(port, "");

  // Key checks per field: the IP field takes digits and dots only, the port field takes no dot,
  // and the server field also takes a colon.
  EXPECT_TRUE(KeyAllowed(TEntryField::RemoteIP, U'.'));
  EXPECT_FALSE(KeyAllowed(TEntryField::RemoteIP, U':'));
  EXPECT_FALSE(KeyAllowed(TEntryField::RemoteIP, U'a'));
  EXPECT_FALSE(KeyAllowed(TEntryField::Port, U'.'));
  EXPECT_TRUE(KeyAllowed(TEntryField::ServerIPPort, U':'));
  EXPECT_TRUE(KeyAllowed(TEntryField::Port, U'7'));
}

}  // namespace
