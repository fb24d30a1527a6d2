#include "engine/QZ_ZMTQ_Routinen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ReportTestDevice.h"
#include "engine/QZ_Source.h"
#include "foundation/QZ_Event.h"
#include "support/TempDir.h"

namespace {

std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

TEST(MultiApi, OutOfRangeIdsAnswerTheirNotFoundValues) {
  Multi_Initialize();
  const int beyond = Multi_SourceCount();
  for (int id : {-1, beyond, 1 << 30}) {
    const std::string nf = "Source-ID " + std::to_string(id) + " not found";
    char buf[QZ_TextBufferSize];
    EXPECT_EQ(Multi_GetReport(id, buf, sizeof buf), QZ_StatusNotFound);
    EXPECT_EQ(std::string(buf), nf);
    EXPECT_EQ(Multi_SetOutputPath(id, "/tmp", buf, sizeof buf), QZ_StatusNotFound);
    EXPECT_EQ(std::string(buf), nf);
    Multi_SetDebugLog(id, true, "x", buf, sizeof buf);
    EXPECT_EQ(std::string(buf), nf);
    Multi_GetDebugFilename(id, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), nf);
    Multi_GetTcpServerError(id, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), nf);
    std::strcpy(buf, "DemoData");
    EXPECT_EQ(Multi_OpenConnection(id, buf, sizeof buf, true), QZ_StatusNotFound);
    EXPECT_EQ(std::string(buf), nf);
    char cmd[QZ_TextBufferSize] = "#";
    EXPECT_EQ(Multi_SendCommand(id, cmd, 1, sizeof cmd), QZ_StatusNotFound);
    EXPECT_EQ(Multi_DebugFlags(id, true, true), QZ_StatusNotFound);
    EXPECT_EQ(Multi_SetDebugLimit(id, logOverwrite, 0), QZ_StatusNotFound);
    EXPECT_EQ(Multi_GetBufferAmount(id), 0u);
    EXPECT_EQ(Multi_GetTransmitBufferAmount(id), 0u);
    EXPECT_EQ(Multi_GetUserID(id), 255);
    EXPECT_EQ(Multi_IsFileDevice(id), 0);
    EXPECT_EQ(Multi_GetSerialNumber(id), -1);
    int port = 7000;
    EXPECT_EQ(Multi_StartTcpServer(id, &port, nullptr), QZ_StatusNotFound);
    EXPECT_EQ(Multi_StopTcpServer(id), QZ_StatusNotFound);
    Multi_CloseConnection(id);
    Multi_TcpReportLog(id, "x", 0);
    EXPECT_EQ(Multi_GetSource(id), nullptr);
  }
}

TEST(MultiApi, NullBuffersDoNotCrash) {
  const int id = Multi_AddSource();
  // No buffer at all is "no text wanted" where a call only answers a message.
  EXPECT_EQ(Multi_GetDebugFilename(id, nullptr, 0), QZ_StatusOk);
  EXPECT_EQ(Multi_SetDebugLog(id, false, nullptr, nullptr, 0), QZ_StatusOk);
  EXPECT_EQ(Multi_GetTcpServerError(id, nullptr, 0), QZ_StatusOk);
  EXPECT_EQ(Multi_SendCommand(id, nullptr, 0, 0), 11);
  Multi_TcpReportLog(id, nullptr, 0);
  // No port given: the system chooses one; no address: every interface.
  EXPECT_EQ(Multi_StartTcpServer(id, nullptr, nullptr), QZ_StatusOk);
  EXPECT_EQ(Multi_StopTcpServer(id), QZ_StatusOk);
  // A report or a connection needs its buffer: nothing is read or opened.
  EXPECT_EQ(Multi_GetReport(-1, nullptr, 0), QZ_StatusInvalidParameter);
  EXPECT_EQ(Multi_GetReport(id, nullptr, 0), QZ_StatusInvalidParameter);
  EXPECT_EQ(Multi_OpenConnection(id, nullptr, 0, true), QZ_StatusInvalidParameter);
}

// Every call that takes or fills a buffer stays inside the capacity it is
// given: the guard bytes around an eight-byte window never change.
TEST(MultiApi, CallerBuffersAreNeverReadOrWrittenBeyondTheirCapacity) {
  const int id = Multi_AddSource();
  struct TCase {
    const char* name;
    const char* content;  // put into the window (at most 8 bytes, no zero added)
    size_t contentLength;
    int capacity;
    int (*call)(int id, char* window, int capacity);
    int status;
    const char* text;  // what the window holds afterwards (zero-terminated), or null
  };
  const TCase cases[] = {
      {"report into no room", "", 0, 0,
       [](int i, char* w, int c) { return Multi_GetReport(i, w, c); }, QZ_StatusInvalidParameter, nullptr},
      {"report of a closed source", "junk", 4, 8,
       [](int i, char* w, int c) { return Multi_GetReport(i, w, c); }, QZ_StatusOk, ""},
      {"not-found text cut to the window", "", 0, 8,
       [](int, char* w, int c) { return Multi_GetReport(-1, w, c); }, QZ_StatusNotFound, "Source-"},
      {"connection without its zero byte", "DemoData", 8, 8,
       [](int i, char* w, int c) { return Multi_OpenConnection(i, w, c, true); }, QZ_StatusInvalidParameter,
       "Invalid"},
      {"open error cut to the window", ":COM3\0", 6, 8,
       [](int i, char* w, int c) { return Multi_OpenConnection(i, w, c, true); }, QZ_StatusFailed, "Invalid"},
      {"command longer than its buffer", "#", 1, 8,
       [](int i, char* w, int c) { return Multi_SendCommand(i, w, c + 1, c); }, QZ_StatusInvalidParameter,
       "Invalid"},
      {"negative command length", "#", 1, 8,
       [](int i, char* w, int c) { return Multi_SendCommand(i, w, -1, c); }, QZ_StatusInvalidParameter, "Invalid"},
      {"refusal cut to the window", "#", 1, 8,
       [](int i, char* w, int c) { return Multi_SendCommand(i, w, 1, c); }, 11, "SendCom"},
      {"room without a pointer", "", 0, 8,
       [](int i, char*, int c) { return Multi_GetDebugFilename(i, nullptr, c); }, QZ_StatusInvalidParameter,
       nullptr},
      {"negative capacity", "", 0, -1,
       [](int i, char* w, int c) { return Multi_GetTcpServerError(i, w, c); }, QZ_StatusInvalidParameter,
       nullptr},
      {"output path error cut", "", 0, 8,
       [](int, char* w, int c) { return Multi_SetOutputPath(-1, "/tmp", w, c); }, QZ_StatusNotFound, "Source-"},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.name);
    char region[24];
    std::memset(region, 0x5A, sizeof region);
    char* window = region + 8;
    std::memcpy(window, t.content, t.contentLength);
    EXPECT_EQ(t.call(id, window, t.capacity), t.status);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(region[i], 0x5A) << "before the window, byte " << i;
    for (size_t i = 16; i < sizeof region; ++i) EXPECT_EQ(region[i], 0x5A) << "after the window, byte " << i;
    if (t.text) {
      EXPECT_STREQ(window, t.text);
    }
  }
}

TEST(MultiApi, SourcesKeepTheirIndex) {
  const int a = Multi_AddSource();
  const int b = Multi_AddSource();
  EXPECT_EQ(b, a + 1);
  EXPECT_NE(Multi_GetSource(a), Multi_GetSource(b));
  EXPECT_NE(Multi_GetSource(a)->LogId(), Multi_GetSource(b)->LogId());
  EXPECT_GE(Multi_SourceCount(), b + 1);
  EXPECT_NE(Multi_GetSource(0), nullptr);  // the default source
}

TEST(MultiApi, ClosedSourceDeliversNothingAndRefusesCommands) {
  const int id = Multi_AddSource();
  char buf[QZ_TextBufferSize] = "junk";
  EXPECT_EQ(Multi_GetReport(id, buf, sizeof buf), QZ_StatusOk);
  EXPECT_EQ(buf[0], '\0');
  char cmd[QZ_TextBufferSize] = {'\x85', '\x60'};
  EXPECT_EQ(Multi_SendCommand(id, cmd, 2, sizeof cmd), 11);
  EXPECT_STREQ(cmd, "SendCommand: No connection, Cmd ignored 8560");
  // A small caller buffer is never overrun.
  char small[8];
  small[0] = '#';
  EXPECT_EQ(Multi_SendCommand(id, small, 1, sizeof small), 11);
  EXPECT_STREQ(small, "SendCom");
  EXPECT_EQ(Multi_StopTcpServer(id), QZ_StatusOk);  // none running
  Multi_GetTcpServerError(id, buf, sizeof buf);
  EXPECT_STREQ(buf, "");
}

TEST(MultiApi, OpenFailuresReturnTheirMessage) {
  const int id = Multi_AddSource();
  char buf[QZ_TextBufferSize];
  std::strcpy(buf, ":COM3");
  EXPECT_EQ(Multi_OpenConnection(id, buf, sizeof buf, true), QZ_StatusFailed);
  EXPECT_STREQ(buf, "Invalid connection string: :COM3");
  std::strcpy(buf, "COM3:115200");
  EXPECT_EQ(Multi_OpenConnection(id, buf, sizeof buf, true), QZ_StatusFailed);
  EXPECT_STREQ(buf, "No Q+Z Devices found");
  // An over-long message is cut so that its zero byte fits.
  std::string longConn = ":" + std::string(1500, 'x');
  std::memcpy(buf, longConn.c_str(), 1023);
  buf[1023] = '\0';
  EXPECT_EQ(Multi_OpenConnection(id, buf, sizeof buf, true), QZ_StatusFailed);
  EXPECT_EQ(std::strlen(buf), 1023u);
  EXPECT_EQ(std::string(buf, 27), "Invalid connection string: ");
}

TEST(MultiApi, OutputPathAndDebugLog) {
  const vel_test::TTempDir dir("vel_api");
  const int id = Multi_AddSource();
  char buf[QZ_TextBufferSize];
  EXPECT_EQ(Multi_SetOutputPath(id, (dir.path + "/sub/").c_str(), buf, sizeof buf), QZ_StatusOk);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(Multi_GetSource(id)->OutputPath(), dir.path + "/sub/");
  EXPECT_NE(access((dir.path + "/sub").c_str(), F_OK), -1);
  EXPECT_EQ(access((dir.path + "/sub/test.txt").c_str(), F_OK), -1);

  Multi_SetDebugLog(id, true, "7", buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  Multi_GetDebugFilename(id, buf, sizeof buf);
  const std::string file = dir.path + "/sub/QZ_DLL_LOG_7.txt";
  EXPECT_EQ(std::string(buf), file);
  EXPECT_EQ(Multi_DebugFlags(id, true, false), QZ_StatusOk);
  Multi_SetDebugLog(id, false, "7", buf, sizeof buf);
  const std::string log = ReadFile(file);
  EXPECT_NE(log.find("QZ-DLL Version: 18.1.1 190925"), std::string::npos);
  EXPECT_NE(log.find("Multi_DebugFlags(" + std::to_string(id) + "): ReportLog=True, LowLevelLog=False"),
            std::string::npos);

  // A file in the way of the folder: the path is refused and the old one kept.
  std::ofstream(dir.path + "/blocker") << "x";
  EXPECT_EQ(Multi_SetOutputPath(id, (dir.path + "/blocker/deeper").c_str(), buf, sizeof buf), QZ_StatusFailed);
  EXPECT_NE(std::string(buf).find("Invalid path"), std::string::npos);
  EXPECT_EQ(Multi_GetSource(id)->OutputPath(), dir.path + "/sub/");
}

TEST(MultiApi, StatusMapping) {
  const struct {
    TQZ_Result r;
    int status;
  } cases[] = {
      {QZ_No_Err, 1},           {QZ_No_Err_ASCII, 0},       {QZ_WriteError, 3},
      {QZ_Err_ServerDown, 4},   {QZ_DeviceNotConnected, 7}, {QZ_Err_EndOfFile, 7},
      {QZ_Err_ReceiveBufferOverflow, 8}, {QZ_HardwareFault, 9}, {QZ_CmdIgnored, 11},
      {QZ_Err_BadFormat, 0},    {QZ_Err_WatchErrorMsg, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiStatus(c.r), c.status) << ResultName(c.r);
}

TEST(SourceItem, SplitConnectionString) {
  const vel_test::TTempDir dir("vel_api");
  const std::string file = dir.path + "/run1";
  std::ofstream(file) << "x";
  TSourceItem s;
  const struct {
    std::string in;
    bool ok;
    int user;
    bool loop;
    std::string port, rest;
  } cases[] = {
      {"USERID=2 COM3:115200", true, 2, false, "COM3", ""},
      {"COM3 USERID=7", true, 255, false, "COM3", ""},
      {"userid=260 COM3", true, 4, false, "COM3", ""},  // taken modulo 256
      {"TCP:192.168.0.10:7000", true, 255, false, "TCP:192.168.0.10", "7000"},
      {"ARCHIVE:10.0.0.5:7001 20190927_120000;20190927_130000", true, 255, false,
       "ARCHIVE:10.0.0.5", "7001 20190927_120000;20190927_130000"},
      {"CAN:RAZAR0A CHANNEL2", true, 255, false, "CAN", "RAZAR0A CHANNEL2"},
      {"  DemoData  ", true, 255, false, "DemoData", ""},
      {"192.168.0.20", true, 255, false, "192.168.0.20", ""},
      {"/dev/ttyACM0:115200", true, 255, false, "/dev/ttyACM0", ""},
      {"COM3:9600", true, 255, false, "COM3", "9600"},
      {"x BLUE:00:11", true, 255, false, "BLUE:", "x 00:11"},
      {file + " LOOP_FOR_EVER", true, 255, true, file, ""},
      {file + " loop_for_ever", true, 255, true, file, ""},
      {":COM3", false, 255, false, "", ""},
  };
  for (const auto& c : cases) {
    TConnectionParts p;
    EXPECT_EQ(s.SplitConnectionString(c.in, p), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(p.UserId, c.user) << c.in;
    EXPECT_EQ(p.LoopForEver, c.loop) << c.in;
    EXPECT_EQ(p.Port, c.port) << c.in;
    EXPECT_EQ(p.Rest, c.rest) << c.in;
  }
}

TEST(MultiApi, DemoDataOpensReadsAndCloses) {
  const int id = Multi_AddSource();
  char buf[QZ_TextBufferSize];
  std::strcpy(buf, "DemoData");
  ASSERT_EQ(Multi_OpenConnection(id, buf, sizeof buf, true), QZ_StatusOk) << buf;
  EXPECT_EQ(Multi_GetSource(id)->GetDevType(), 11);  // the simulator
  // 10 ms, then raw data: each answered by a settings report.
  char cmd[QZ_TextBufferSize] = {'\x23'};
  EXPECT_EQ(Multi_SendCommand(id, cmd, 1, sizeof cmd), QZ_StatusOk);
  cmd[0] = '\x46';
  EXPECT_EQ(Multi_SendCommand(id, cmd, 1, sizeof cmd), QZ_StatusOk);
  bool stamp = false, settings = false, raw = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(stamp && settings && raw) && std::chrono::steady_clock::now() < until) {
    const int st = Multi_GetReport(id, buf, sizeof buf);
    ASSERT_EQ(st, QZ_StatusOk) << buf;
    const std::string line = buf;
    stamp |= line.rfind("7015;", 0) == 0;
    settings |= line == "7020; $6300";
    // Raw data: "; T1,T2,T3" per channel, as a counter's raw report reads.
    raw |= line.rfind("6300; ", 0) == 0 && line.size() == 4 + 4 * 16 && line[10] == ',' && line[15] == ',';
  }
  EXPECT_TRUE(stamp);
  EXPECT_TRUE(settings);
  EXPECT_TRUE(raw);
  Multi_CloseConnection(id);
  EXPECT_EQ(Multi_GetSource(id)->GetDevType(), 255);
  cmd[0] = '\x23';
  EXPECT_EQ(Multi_SendCommand(id, cmd, 1, sizeof cmd), 11);
}

// A read waits up to 200 ms for data outside the API lock; closing or
// reopening the source meanwhile must not free the device under it (the
// address sanitizer build reports the use after free this guards against).
TEST(MultiApi, CloseAndReopenWaitForARunningRead) {
  const int id = Multi_AddSource();
  char buf[QZ_TextBufferSize];
  std::strcpy(buf, "DemoData");
  ASSERT_EQ(Multi_OpenConnection(id, buf, sizeof buf, true), QZ_StatusOk) << buf;
  for (int round = 0; round < 6; ++round) {
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
      char out[QZ_TextBufferSize];
      while (!stop.load()) {
        Multi_GetReport(id, out, sizeof out);
        reads.fetch_add(1);
      }
    });
    // Let the reader settle into its wait for the once-a-second reports.
    while (reads.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (round % 2 == 0) {
      Multi_CloseConnection(id);
      EXPECT_EQ(Multi_GetSource(id)->GetDevType(), 255);
      std::strcpy(buf, "DemoData");
      ASSERT_EQ(Multi_OpenConnection(id, buf, sizeof buf, true), QZ_StatusOk) << buf;
    } else {
      std::strcpy(buf, "DemoData");  // reopening closes first
      ASSERT_EQ(Multi_OpenConnection(id, buf, sizeof buf, true), QZ_StatusOk) << buf;
    }
    stop.store(true);
    reader.join();
  }
  Multi_CloseConnection(id);
}

TEST(MultiApi, ShutdownWritesTheReceiveStatistic) {
  const vel_test::TTempDir dir("vel_api");
  // In a child process: the shutdown ends the interface for the whole process.
  EXPECT_EXIT(
      {
        char buf[QZ_TextBufferSize];
        Multi_SetOutputPath(0, dir.path.c_str(), buf, sizeof buf);
        Multi_SetDebugLog(0, true, "S", buf, sizeof buf);
        Multi_Finalize();
        LogFinalize();
        const std::string log = ReadFile(dir.path + "/QZ_DLL_LOG_S.txt");
        const bool ok = log.find("  STATISTICS: \r\nReceived bytes: total=") != std::string::npos &&
                        log.find("QZ_ZMTQ_Routinen.Finalization 2: FreeSplash") != std::string::npos;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- reports in batches -------------------------------------------------------------------

namespace {

// A source whose device hands out what was fed into its ring; nothing waits
// for data, so an empty text means the ring is drained.
struct TFedSource {
  int id;
  reptest::TReportTestDevice* dev;
  explicit TFedSource(TQZ_DeviceType type) {
    id = Multi_AddSource();
    TSourceItem* s = Multi_GetSource(id);
    s->SetDecimalSeparator('.');
    auto d = std::make_unique<reptest::TReportTestDevice>(s->LogId(), type);
    dev = d.get();
    s->SetActualDevice(std::move(d), false);
    s->ResetPhaseData();
  }
  ~TFedSource() { Multi_CloseConnection(id); }
  void Feed(const std::string& bytes) { ASSERT_TRUE(dev->Feed(bytes)); }
};

struct TBatch {
  int status = -1;
  int count = -1;
  std::vector<std::string> texts;
};

// One Multi_GetReports into a buffer of `capacity` bytes between guard bytes
// that must stay untouched; the texts are split at their zero bytes.
TBatch ReadBatch(int id, int maxReports, int capacity) {
  constexpr size_t kGuard = 16;
  std::vector<char> region(static_cast<size_t>(capacity) + 2 * kGuard, '\x5A');
  char* const buffer = region.data() + kGuard;
  TBatch b;
  b.status = Multi_GetReports(id, buffer, capacity, maxReports, &b.count);
  for (size_t i = 0; i < kGuard; ++i) {
    EXPECT_EQ(region[i], '\x5A') << "before the buffer, byte " << i;
    EXPECT_EQ(region[kGuard + static_cast<size_t>(capacity) + i], '\x5A') << "after the buffer, byte " << i;
  }
  size_t at = 0;
  for (int i = 0; i < b.count && at < static_cast<size_t>(capacity); ++i) {
    const size_t n = strnlen(buffer + at, static_cast<size_t>(capacity) - at);
    EXPECT_LT(at + n, static_cast<size_t>(capacity)) << "text " << i << " without its zero byte";
    b.texts.emplace_back(buffer + at, n);
    at += n + 1;
  }
  EXPECT_EQ(b.texts.size(), static_cast<size_t>(b.count));
  return b;
}

struct TDrainedBatches {
  std::vector<std::string> texts;  // every non-empty text, in order
  std::vector<int> counts;         // per batch that delivered something
};

// Batches until three in a row bring nothing; every batch must say Ok.
TDrainedBatches DrainBatches(int id, int maxReports, int capacity = 64 * QZ_TextBufferSize) {
  TDrainedBatches d;
  for (int idle = 0, calls = 0; idle < 3 && calls < 10000; ++calls) {
    const TBatch b = ReadBatch(id, maxReports, capacity);
    EXPECT_EQ(b.status, QZ_StatusOk) << (b.texts.empty() ? "" : b.texts.back());
    EXPECT_GE(b.count, 1);
    EXPECT_LE(b.count, maxReports);
    int delivered = 0;
    for (const std::string& t : b.texts)
      if (!t.empty()) {
        d.texts.push_back(t);
        ++delivered;
      }
    if (delivered > 0) d.counts.push_back(delivered);
    idle = delivered > 0 ? 0 : idle + 1;
  }
  return d;
}

std::string Be32(uint32_t v) {
  return reptest::Bytes({int(v >> 24), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
}

// A data server's lines "7900; 100", "7900; 101", ...: all of one length.
std::string ServerLines(int n, std::vector<std::string>* lines = nullptr) {
  std::string bytes;
  for (int i = 0; i < n; ++i) {
    const std::string line = "7900; " + std::to_string(100 + i);
    bytes += reptest::TcpRecord(line);
    if (lines) lines->push_back(line);
  }
  return bytes;
}

// Counter frames with packed reports, whose later sets come without a byte
// in the ring: in the middle of the stream and at its end.
std::string CounterFrames() {
  const std::string one = reptest::Bytes({0x10, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00});
  std::string packed = reptest::Bytes({0xF3, 0x89, 0x00});
  for (int i = 0; i < 8; ++i) packed += one;
  std::string bytes;
  bytes += reptest::UsbFrame(reptest::Bytes({0x70, 0x15}) + Be32(1));
  bytes += reptest::UsbFrame(packed);
  bytes += reptest::UsbFrame(reptest::Bytes({0x70, 0x15}) + Be32(2));
  bytes += reptest::UsbFrame(reptest::Bytes({0x09, 0x00}) + one + one + one);
  bytes += reptest::UsbFrame(packed);
  return bytes;
}

}  // namespace

// Whatever the batch size, the reports come out once each and in order: the
// batches laid end to end are the reports read one by one.
TEST(MultiApiBatches, EveryReportComesOnceInOrderWhateverTheBatchSize) {
  std::vector<std::string> lines;
  const std::string serverBytes = ServerLines(10, &lines);
  const struct {
    int maxReports;
    std::vector<int> counts;
  } serverCases[] = {
      {1, std::vector<int>(10, 1)},
      {3, {3, 3, 3, 1}},
      {10, {10}},
      {1000, {10}},
  };
  for (const auto& c : serverCases) {
    SCOPED_TRACE("data server lines, batches of " + std::to_string(c.maxReports));
    TFedSource s(QZ_TCP_Device);
    s.Feed(serverBytes);
    const TDrainedBatches d = DrainBatches(s.id, c.maxReports);
    EXPECT_EQ(d.texts, lines);
    EXPECT_EQ(d.counts, c.counts);
  }

  std::vector<std::string> oneByOne;
  {
    TFedSource s(QZ_CDC);
    s.Feed(CounterFrames());
    oneByOne = DrainBatches(s.id, 1).texts;
  }
  ASSERT_GE(oneByOne.size(), 11u) << "two stamps, a measurement and twice four packed sets";
  EXPECT_EQ(oneByOne.front(), "7015; 1");
  for (int maxReports : {2, 3, 1000}) {
    SCOPED_TRACE("counter frames, batches of " + std::to_string(maxReports));
    TFedSource s(QZ_CDC);
    s.Feed(CounterFrames());
    EXPECT_EQ(DrainBatches(s.id, maxReports).texts, oneByOne);
  }
}

// A batch goes on only while the room left takes a whole text of
// QZ_TextBufferSize bytes; a report that does not fit is cut, ends the batch
// and the next batch goes on with the report after it.
TEST(MultiApiBatches, TheRoomLeftDecidesWhetherTheBatchGoesOn) {
  const int kLine = 10;  // "7900; 1xx" and its zero byte
  const struct {
    const char* name;
    int capacity;
    int status;
    std::vector<std::string> texts;
  } cases[] = {
      {"room for one more whole text but for one byte", QZ_TextBufferSize + kLine - 1, QZ_StatusOk,
       {"7900; 100"}},
      {"room for one more whole text", QZ_TextBufferSize + kLine, QZ_StatusOk, {"7900; 100", "7900; 101"}},
      {"room for three more", QZ_TextBufferSize + 3 * kLine, QZ_StatusOk,
       {"7900; 100", "7900; 101", "7900; 102", "7900; 103"}},
      {"less than one report", 6, QZ_StatusTextCut, {"7900;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFedSource s(QZ_TCP_Device);
    s.Feed(ServerLines(6));
    const TBatch b = ReadBatch(s.id, 1000, c.capacity);
    EXPECT_EQ(b.status, c.status);
    EXPECT_EQ(b.texts, c.texts);
    const TBatch next = ReadBatch(s.id, 1, QZ_TextBufferSize);
    ASSERT_EQ(next.texts.size(), 1u);
    EXPECT_EQ(next.texts[0], "7900; 10" + std::to_string(c.texts.size())) << "the report after the batch";
  }

  // A long text in the middle, cut to the room left after the first.
  TFedSource s(QZ_TCP_Device);
  const std::string longLine = "7900; " + std::string(2000, 'x');
  s.Feed(reptest::TcpRecord("7900; 1") + reptest::TcpRecord(longLine) + reptest::TcpRecord("7900; 3"));
  const TBatch b = ReadBatch(s.id, 1000, QZ_TextBufferSize + 8);
  EXPECT_EQ(b.status, QZ_StatusTextCut);
  ASSERT_EQ(b.count, 2);
  EXPECT_EQ(b.texts[0], "7900; 1");
  EXPECT_EQ(b.texts[1], longLine.substr(0, QZ_TextBufferSize - 1));
  EXPECT_EQ(DrainBatches(s.id, 1000).texts, std::vector<std::string>{"7900; 3"});
}

// Any status but Ok ends the batch with that report, though more lines wait.
TEST(MultiApiBatches, AnErrorEndsTheBatchAndReadingGoesOnAfterIt) {
  TFedSource s(QZ_TCP_Device);
  const std::string third = ServerLines(3).substr(ServerLines(2).size());
  s.Feed(ServerLines(2) + "garbage" + third);
  const TBatch b = ReadBatch(s.id, 1000, 64 * QZ_TextBufferSize);
  EXPECT_EQ(b.status, ApiStatus(QZ_Err_BadFormat));
  ASSERT_EQ(b.count, 3);
  EXPECT_EQ(b.texts[0], "7900; 100");
  EXPECT_EQ(b.texts[1], "7900; 101");
  EXPECT_EQ(b.texts[2].rfind("GetReport: Format error", 0), 0u) << b.texts[2];
  EXPECT_EQ(DrainBatches(s.id, 1000).texts, std::vector<std::string>{"7900; 102"});
}

TEST(MultiApiBatches, RefusedCallsReadNothingAndSayWhy) {
  TFedSource s(QZ_TCP_Device);
  std::vector<std::string> lines;
  s.Feed(ServerLines(2, &lines));
  char buf[QZ_TextBufferSize];
  const struct {
    const char* name;
    int maxReports;
    bool withCount;
    const char* reason;  // the buffer's text starts with it
  } cases[] = {
      {"no batch", 0, true, "Invalid parameter: batch of 0 reports"},
      {"a negative batch", -3, true, "Invalid parameter: batch of -3 reports"},
      {"no count to tell", 5, false, "Invalid parameter: no place for the count of reports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int count = 99;
    std::strcpy(buf, "junk");
    EXPECT_EQ(Multi_GetReports(s.id, buf, sizeof buf, c.maxReports, c.withCount ? &count : nullptr),
              QZ_StatusInvalidParameter);
    EXPECT_EQ(std::string(buf).rfind(c.reason, 0), 0u) << buf;
    if (c.withCount) {
      EXPECT_EQ(count, 0);
    }
  }
  int count = 99;
  EXPECT_EQ(Multi_GetReports(s.id, nullptr, 0, 5, &count), QZ_StatusInvalidParameter);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Multi_GetReports(s.id, buf, 0, 5, &count), QZ_StatusInvalidParameter);
  EXPECT_EQ(count, 0);
  // Nothing was taken from the source.
  EXPECT_EQ(DrainBatches(s.id, 1000).texts, lines);

  const int unknown = Multi_SourceCount() + 5;
  count = 99;
  EXPECT_EQ(Multi_GetReports(unknown, buf, sizeof buf, 5, &count), QZ_StatusNotFound);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(std::string(buf), "Source-ID " + std::to_string(unknown) + " not found");
}

namespace {

// Waits for data until bytes come or its reader is woken, however long that
// takes: only a wake ends a read of an empty ring.
struct TWakeOnlyDevice : reptest::TReportTestDevice {
  TWakeOnlyDevice(int logId, std::atomic<bool>& giveUp) : TReportTestDevice(logId, QZ_CDC), GiveUp(giveUp) {}
  bool PeekInto(uint8_t* dst, uint32_t n) override {
    if (TReportTestDevice::PeekInto(dst, n)) return true;
    Waiting = true;
    while (!FReceiveEvent.WaitFor(1000) && !GiveUp) {
    }
    return TReportTestDevice::PeekInto(dst, n);
  }
  std::atomic<bool> Waiting{false};
  std::atomic<bool>& GiveUp;
};

}  // namespace

// A close while a batch waits for data wakes the read: the read returns with
// nothing and the close goes through.
TEST(MultiApiBatches, CloseWakesABatchWaitingForData) {
  static std::atomic<bool> giveUp{false};  // outlives the device, should the close not wait for it
  const int id = Multi_AddSource();
  TSourceItem* src = Multi_GetSource(id);
  auto d = std::make_unique<TWakeOnlyDevice>(src->LogId(), giveUp);
  TWakeOnlyDevice* dev = d.get();
  src->SetActualDevice(std::move(d), false);

  TEvent readDone, closeDone;
  int status = -1, count = -1;
  std::string text = "junk";
  std::thread reader([&] {
    std::vector<char> buf(8 * QZ_TextBufferSize);
    status = Multi_GetReports(id, buf.data(), static_cast<int>(buf.size()), 1000, &count);
    text = buf.data();
    readDone.SetEvent();
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!dev->Waiting && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(dev->Waiting.load()) << "the read never started waiting";

  std::thread closer([&] {
    Multi_CloseConnection(id);
    closeDone.SetEvent();
  });
  const bool read = readDone.WaitFor(30000);
  const bool closed = closeDone.WaitFor(30000);
  giveUp = true;
  closer.join();
  reader.join();
  EXPECT_TRUE(read) << "the waiting read was not woken";
  EXPECT_TRUE(closed);
  EXPECT_EQ(status, QZ_StatusOk);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(text, "");
  EXPECT_EQ(Multi_GetSource(id)->GetDevType(), 255);
}
