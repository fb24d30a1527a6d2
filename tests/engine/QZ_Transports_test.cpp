// The transport table: which transport takes a connection string, what it
// opens or how it refuses (message, log line, splash note), whether a worker
// feeds it, and that every device type is read by exactly one transport.

#include "engine/QZ_Transports.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/DeviceTestSupport.h"
#include "devices/QZ_BaseDevice.h"
#include "devices/QZ_LocalDevice.h"
#include "engine/QZ_Source.h"
#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/QZ_Utils.h"
#include "support/TempDir.h"

namespace {

// What these tests are told of a port name must not depend on the serial
// ports of the machine they run on: for this whole binary the local device
// list sees none, unless a test puts in its own listing.
class TNoLocalPorts : public ::testing::Environment {
 public:
  void SetUp() override {
    TQZ_LocalDeviceList::Instance().SetSource([] { return TQZ_UdevFindings{}; });
  }
};
[[maybe_unused]] ::testing::Environment* const kNoLocalPorts =
    ::testing::AddGlobalTestEnvironment(new TNoLocalPorts);

// The local device list sees `findings` (changed by the test as it goes) and
// counts its listings; the empty listing again afterwards.
struct TListedPorts {
  TQZ_UdevFindings findings;
  int listings = 0;
  TListedPorts() {
    TQZ_LocalDeviceList::Instance().SetSource([this] {
      ++listings;
      return findings;
    });
  }
  ~TListedPorts() {
    TQZ_LocalDeviceList::Instance().SetSource([] { return TQZ_UdevFindings{}; });
  }
  void Add(TQZ_UdevNode::TKind kind, const std::string& node, uint16_t pid, const std::string& serial) {
    findings.Nodes.push_back({kind, node, TQZ_UsbParent{0x16D0, pid, serial, "Counter", "Maker"}});
  }
};

// Log lines of a file without their time and thread columns.
std::vector<std::string> LogTexts(const std::string& file) { return devtest::LogFileTexts(file); }

// Splash notes shown while the test runs.
struct TSplashCapture {
  std::vector<std::string> shown;
  int hidden = 0;
  TSplashCapture() {
    UiHooks().ShowSplash = [this](const std::string& t) { shown.push_back(t); };
    UiHooks().HideSplash = [this] { ++hidden; };
  }
  ~TSplashCapture() {
    UiHooks().ShowSplash = nullptr;
    UiHooks().HideSplash = nullptr;
  }
};

}  // namespace

TEST(Transports, EachConnectionStringOpensOrIsRefusedAsBefore) {
  const vel_test::TTempDir dir("vel_transport");
  const std::string file = dir.path + "/run1.txt";
  std::ofstream(file) << "7015; 1\r\n";
  const std::string rawFile = dir.path + "/run1_QZ_RawData.bin";
  std::ofstream(rawFile) << "\x01\x02";
  const std::string found = "No Q+Z Devices found";
  const struct {
    std::string connection;
    TQZ_Result code;
    std::string message;  // empty: opened
    std::string splash;   // empty: none
    std::string logLine;  // empty: none expected
    int type = QZ_Simul;  // the device type when it opened
  } cases[] = {
      {"DemoData", QZ_No_Err, "", "", "TSourceItem.OpenConnection END"},
      {"CAN:RAZAR0A CHANNEL2", QZ_CAN_Err, "Library libpcanbasic.so not loaded", "",
       "TSourceItem.OpenConnection: Library libpcanbasic.so not loaded"},
      {"can:razar3", QZ_CAN_Err, "Library libpcanbasic.so not loaded", "", ""},
      {"CAN:RAZARX", QZ_Err_BadFormat, "Invalid CAN address: ", "", ""},
      {"CAN:RAZAR1F", QZ_Err_BadFormat, "Invalid CAN address: ", "", ""},
      {"CAN:RAZAR3 CHANNEL4", QZ_Err_BadFormat, "Invalid CAN address: ", "", ""},
      {"CAN:COM3", QZ_Err_BadFormat, "Invalid CAN address: ", "", ""},
      {"TCP:127.0.0.1:7000", QZ_Err_ConnectFailed, "No connection to TCP-Server",
       "Connecting to TCP-Server 127.0.0.1:7000. Please wait...",
       "TSourceItem.OpenConnection failed: No connection to TCP-Server"},
      {"tcp:127.0.0.1:7000", QZ_Err_ConnectFailed, "No connection to TCP-Server",
       "Connecting to TCP-Server 127.0.0.1:7000. Please wait...", ""},
      {"TCP:127.0.0.1:70000", QZ_Err_BadFormat, "Invalid TCP-Server address: ", "", ""},
      {"TCP:localhost:7000", QZ_Err_BadFormat, "Invalid TCP-Server address: ", "", ""},
      {"ARCHIVE:127.0.0.1:7001", QZ_Err_BadFormat, "TCP-Archive StartTime missing: ", "", ""},
      {"ARCHIVE:127.0.0.1:7001 20190927_120000;20190927_130000", QZ_Err_ConnectFailed,
       "No connection to TCP-Server", "Connecting to TCP-Archiv 127.0.0.1:7001. Please wait...", ""},
      {"ARCHIVE:127.0.0.1:7001 20190927_120000", QZ_Err_ConnectFailed, "No connection to TCP-Server",
       "Connecting to TCP-Archiv 127.0.0.1:7001. Please wait...", ""},
      {"ARCHIVE:127.0.0.1:7001 yesterday", QZ_Err_BadFormat, "Invalid TCP-Archive StartTime: ", "", ""},
      {"ARCHIVE:nohost:7001 yesterday", QZ_Err_BadFormat, "Invalid TCP-Server address: ", "", ""},
      {"ARCHIVE:127.0.0.1:7001 20190927_120000;never", QZ_Err_BadFormat, "Invalid TCP-Archive EndTime: ",
       "", ""},
      {"ARCHIVE:127.0.0.1:port 20190927_120000", QZ_Err_BadFormat, "Invalid TCP-Server address: ", "", ""},
      {"127.0.0.1", QZ_Err_ConnectFailed, "No connection to network device",
       "Connecting to 127.0.0.1. Please wait...", "TSourceItem.OpenConnection failed: No connection to network device"},
      {"127.0.0.1:7000", QZ_Err_ConnectFailed, "No connection to network device",
       "Connecting to 127.0.0.1:7000. Please wait...", ""},
      {"127.0.0.1:x", QZ_Err_BadFormat, "Invalid connection string: ", "", ""},
      {"COM3:115200", QZ_DeviceNotFound, found, "", "TSourceItem.OpenConnection: COM3 -> No Q+Z Devices found"},
      {"COM3:9600", QZ_DeviceNotFound, found, "", "TSourceItem.OpenConnection: COM3 -> No Q+Z Devices found"},
      {"/dev/ttyACM0", QZ_DeviceNotFound, found, "",
       "TSourceItem.OpenConnection: /dev/ttyACM0 -> No Q+Z Devices found"},
      {"/dev/hidraw3", QZ_DeviceNotFound, found, "", ""},
      {"x BLUE:00:11", QZ_DeviceNotFound, found, "", "TSourceItem.OpenConnection: BLUE: -> No Q+Z Devices found"},
      {file, QZ_No_Err, "", "", "### Opened FileDevice " + file + " ###", QZ_BinFile},
      {rawFile, QZ_DLL_internalError,
       "QZ_RawData.bin files cannot be replayed: no report reader for device type QZ_RawFile", "", ""},
      // A character device is taken for a serial line; one that is no terminal is refused.
      {"/dev/null", QZ_System_Err, "Error open Serial Device /dev/null: (25)=Inappropriate ioctl for device", "",
       ""},
      {"ZMT-24 #17", QZ_DeviceNotFound, found, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    TSplashCapture splash;
    TSourceItem s;
    ASSERT_EQ(s.SetOutputPath(dir.path), "");
    s.SetDebugLog(true, "T");
    TConnectionParts parts;
    ASSERT_TRUE(s.SplitConnectionString(c.connection, parts));
    EXPECT_EQ(s.OpenConnection(parts.UserId, parts.Port, "", 0, false, parts.Rest), c.code);
    EXPECT_EQ(s.ErrorMessage(), c.message);
    EXPECT_EQ(s.GetDevType(), c.code == QZ_No_Err ? c.type : 255);
    s.CloseConnection();
    s.SetDebugLog(false, "T");
    if (c.splash.empty()) {
      EXPECT_TRUE(splash.shown.empty());
    } else {
      EXPECT_EQ(splash.shown, std::vector<std::string>{c.splash});
      EXPECT_EQ(splash.hidden, 1);
    }
    if (!c.logLine.empty()) {
      const auto texts = LogTexts(dir.path + "/QZ_DLL_LOG_T.txt");
      EXPECT_NE(std::find(texts.begin(), texts.end(), c.logLine), texts.end());
    }
    std::filesystem::remove(dir.path + "/QZ_DLL_LOG_T.txt");
  }
}

TEST(Transports, EveryDeviceTypeHasExactlyOneKind) {
  for (unsigned t = QZ_Serial; t <= QZ_Simul; ++t) {
    const auto type = static_cast<TQZ_DeviceType>(t);
    SCOPED_TRACE(TQZ_BaseDevice::DeviceTypeName(type));
    int kinds = 0;
    for (const TQZ_Transport* transport : QZ_Transports())
      for (const TQZ_DeviceKind& k : transport->Devices) kinds += k.Type == type;
    EXPECT_EQ(kinds, 1);
    ASSERT_NE(QZ_DeviceKindOf(type), nullptr);
    EXPECT_EQ(QZ_DeviceKindOf(type)->Type, type);
    // Only a kind without a reader says why.
    EXPECT_EQ(QZ_DeviceKindOf(type)->Framing == TQZ_Framing::None, QZ_DeviceKindOf(type)->Refusal != nullptr);
  }
  EXPECT_EQ(QZ_DeviceKindOf(static_cast<TQZ_DeviceType>(QZ_Simul + 1)), nullptr);
  EXPECT_EQ(QZ_TransportOfDevice(static_cast<TQZ_DeviceType>(QZ_Simul + 1)), nullptr);
}

// The report thread drains a worker-fed source in bursts and then pauses; a
// source read as it arrives must not pause. These are the decisions the
// sessions made from the connection string before the engine answered them.
TEST(Transports, WorkerFedFollowsTheTransport) {
  const vel_test::TTempDir dir("vel_transport");
  const std::string file = dir.path + "/run1.bin";
  std::ofstream(file) << "x";
  const struct {
    std::string connection;
    bool fed;
  } cases[] = {
      {"DemoData", false},  // writes each batch whole: nothing to gather
      {"TCP:127.0.0.1:7000", true},
      {"ARCHIVE:127.0.0.1:7001 20190927_120000", true},
      {"CAN:RAZAR0A CHANNEL2", true},
      {"127.0.0.1", true},
      {"127.0.0.1:7000", true},
      {"COM3:115200", false},
      {"/dev/ttyUSB0", false},
      {"/dev/ttyACM0", true},  // a counter on USB: its worker reads the blocks
      {"/dev/hidraw1", true},
      {"x BLUE:00:11", false},
      {file, false},
      {file + " LOOP_FOR_EVER", false},
  };
  TSourceItem s;
  for (const auto& c : cases) {
    TConnectionParts parts;
    ASSERT_TRUE(s.SplitConnectionString(c.connection, parts)) << c.connection;
    EXPECT_EQ(QZ_TransportForPort(parts.Port).WorkerFed, c.fed) << c.connection;
  }
}

// What a session asks of a connection string before anything is opened.
TEST(Transports, ConnectionTraitsFollowTheTransport) {
  const vel_test::TTempDir dir("vel_transport");
  const std::string file = dir.path + "/run1.bin";
  std::ofstream(file) << "x";
  const uint32_t fed = QZ_TraitWorkerFed, setUp = QZ_TraitSetUpBySession, paced = QZ_TraitPaced;
  const struct {
    std::string connection;
    uint32_t traits;
  } cases[] = {
      {"DemoData", setUp},
      {"USERID=2 DemoData", setUp},
      {"TCP:127.0.0.1:7000", fed},
      {"CAN:RAZAR0A CHANNEL2", fed},
      {"127.0.0.1:7000", fed},
      {"COM3:115200", 0},
      {"/dev/ttyACM0", fed},
      {"x BLUE:00:11", paced},
      {file + " LOOP_FOR_EVER", 0},
      {":COM3", 0},  // names no port
  };
  for (const auto& c : cases) EXPECT_EQ(Multi_ConnectionTraits(c.connection.c_str()), c.traits) << c.connection;
  EXPECT_EQ(Multi_ConnectionTraits(nullptr), 0u);
}

TEST(Transports, IsWorkerFedAsksTheOpenSourcesTransport) {
  for (int id : {-1, Multi_SourceCount(), 1 << 30}) EXPECT_EQ(Multi_IsWorkerFed(id), 0) << id;
  const int id = Multi_AddSource();
  EXPECT_EQ(Multi_IsWorkerFed(id), 0);  // nothing open
  char buf[QZ_TextBufferSize];
  std::strcpy(buf, "DemoData");
  ASSERT_EQ(Multi_OpenConnection(id, buf, sizeof buf, false), QZ_StatusOk) << buf;
  EXPECT_EQ(Multi_IsWorkerFed(id), 0);  // the simulator's transport is not worker-fed
  Multi_CloseConnection(id);
  EXPECT_EQ(Multi_IsWorkerFed(id), 0);
  std::strcpy(buf, "127.0.0.1:7000");
  ASSERT_EQ(Multi_OpenConnection(id, buf, sizeof buf, false), QZ_StatusFailed);
  EXPECT_EQ(Multi_IsWorkerFed(id), 0);  // refused: nothing open
}

// Ports of the local device list open by the names it lists them under, the
// USB counters as USB devices; a listed counter wins over a file of its name,
// and one plugged in after the list was made is found.
TEST(Transports, LocalPortsOpenByTheirListedNames) {
  const vel_test::TTempDir dir("vel_transport");
  const std::string file = dir.path + "/Bench run.bin";  // a file of a counter's name
  std::ofstream(file) << "x";
  using TKind = TQZ_UdevNode::TKind;
  TListedPorts bus;
  bus.Add(TKind::Tty, "/dev/ttyACM7", 0x0610, "1A2B3C4D_Lab 2");
  bus.Add(TKind::Tty, "/dev/ttyACM8", 0x0610, "");  // lost its serial number
  bus.Add(TKind::Hidraw, "/dev/hidraw7", 0x0611, "00A1B2C3_Lab:4");
  bus.Add(TKind::Tty, "/dev/ttyACM9", 0x0610, "0BADCAFE_Lab,3");
  bus.Add(TKind::Hidraw, "/dev/hidraw8", 0x0611, "00000001_" + file);
  bus.findings.Nodes.push_back({TKind::Tty, "/dev/ttyACM5", std::nullopt});  // a modem, no counter
  const auto unopened = [](const std::string& name) {
    return "Error open Q+Z device \"" + name + "\": (2)=No such file or directory";
  };
  const struct {
    std::string connection;
    TQZ_Result code;
    std::string message;
  } cases[] = {
      {file, QZ_System_Err, unopened(file)},  // first: before anything was listed
      {"Lab 2", QZ_System_Err, unopened("Lab 2")},
      {"/dev/ttyACM7", QZ_System_Err, unopened("Lab 2")},  // the counter's node
      {"USERID=2 Lab 2:115200", QZ_System_Err, unopened("Lab 2")},
      {"Lab:4", QZ_System_Err, unopened("Lab:4")},
      {"Lab;3", QZ_System_Err, unopened("Lab,3")},  // as the joined list carries it
      {"USB: /dev/ttyACM8", QZ_System_Err, QZ_UsbInvalidStateText},
      {"/dev/ttyACM5", QZ_System_Err, "Error open Serial Device /dev/ttyACM5: (2)=No such file or directory"},
      {"USB: 1A2B3C4D", QZ_DeviceNotFound, "Q+Z Device USB: 1A2B3C4D not found"},
      {"Nowhere", QZ_DeviceNotFound, "Q+Z Device Nowhere not found"},
      {"/dev/hidraw3", QZ_DeviceNotFound, "Q+Z Device /dev/hidraw3 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection);
    TSourceItem s;
    TConnectionParts parts;
    ASSERT_TRUE(s.SplitConnectionString(c.connection, parts));
    EXPECT_EQ(s.OpenConnection(parts.UserId, parts.Port, "", 0, false, parts.Rest), c.code);
    EXPECT_EQ(s.ErrorMessage(), c.message);
  }

  // Plugged in since: the transport is chosen from the list as it was, the
  // lookup lists once more and finds it, a ':' in its name or not.
  for (const std::string late : {"Late", "Late:5"}) {
    SCOPED_TRACE(late);
    bus.Add(TKind::Tty, "/dev/ttyACM6", 0x0610, "00000005_" + late);
    const int before = bus.listings;
    EXPECT_EQ(&QZ_TransportForPort(late), QZ_Transports().back());
    TSourceItem s;
    TConnectionParts parts;
    ASSERT_TRUE(s.SplitConnectionString(late, parts));
    EXPECT_EQ(s.OpenConnection(parts.UserId, parts.Port, "", 0, false, parts.Rest), QZ_System_Err);
    EXPECT_EQ(s.ErrorMessage(), unopened(late));
    EXPECT_EQ(bus.listings, before + 1);
    bus.findings.Nodes.pop_back();
  }
}

// Sessions ask before every opening: the answer comes from the list as it
// stands, made once when there was none.
TEST(Transports, ConnectionTraitsListThePortsOnlyOnce) {
  TListedPorts bus;
  for (const char* c : {"Lab 2", "USB: 1A2B3C4D", "/dev/ttyACM0", "/dev/ttyUSB0", "COM3:115200", "DemoData"})
    Multi_ConnectionTraits(c);
  EXPECT_EQ(bus.listings, 1);
}

// The list reaches the caller in its buffer of QZ_TextBufferSize bytes: one
// too long ends at the last whole name, and says so after what the listing said.
TEST(Transports, EnumeratedListEndsAtAWholeName) {
  TListedPorts bus;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    names.push_back("/dev/ttyUSB" + std::to_string(i));
    bus.findings.Nodes.push_back({TQZ_UdevNode::TKind::Tty, names.back(), std::nullopt});
  }
  bus.findings.HidrawError = "Enumerate hidraw devices failed (13): Permission denied";
  const char* list = nullptr;
  EXPECT_EQ(Multi_EnumerateDevices(255, &list), QZ_EnumUsb);
  ASSERT_NE(list, nullptr);
  // The most whole names that fit with the zero byte.
  std::string whole;
  for (const std::string& n : names) {
    const std::string longer = whole + (whole.empty() ? "" : ",") + n;
    if (longer.size() >= static_cast<size_t>(QZ_TextBufferSize)) break;
    whole = longer;
  }
  EXPECT_EQ(list, whole);
  EXPECT_STREQ(Multi_GetEnumerateError(), "Enumerate hidraw devices failed (13): Permission denied; Buffer too small");

  bus.findings.Nodes.resize(2);
  bus.findings.HidrawError.clear();
  EXPECT_EQ(Multi_EnumerateDevices(255, &list), 0u);
  EXPECT_STREQ(list, "/dev/ttyUSB0,/dev/ttyUSB1");
  EXPECT_EQ(Multi_GetEnumerateError(), nullptr);
}
