// The data server against real TCP peers on loopback: a management client that
// sends request lines, and data receivers that the server connects back to.

#include "server/QZ_TcpServer.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/QZ_DllCommon.h"
#include "server/QZ_DataServerAuth.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  return cond();
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Reads CR LF lines from a socket with a time-out; "" with Closed set at the end.
struct LineReader {
  explicit LineReader(tcp::socket& s) : S(s) {}
  std::string Next(int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      const size_t eol = Buf.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = Buf.substr(0, eol);
        Buf.erase(0, eol + 2);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Readable(S.native_handle(), static_cast<int>(left.count()))) return {};
      char tmp[4096];
      asio::error_code ec;
      const size_t n = S.read_some(asio::buffer(tmp), ec);
      if (ec) {
        Closed = true;
        return {};
      }
      Buf.append(tmp, n);
    }
  }
  tcp::socket& S;
  std::string Buf;
  bool Closed = false;
};

// A management connection to the server.
struct Manager {
  explicit Manager(uint16_t port) : S(Io), R(S) { S.connect({asio::ip::make_address_v4("127.0.0.1"), port}); }
  std::string Ask(const std::string& line) {
    asio::write(S, asio::buffer(line + "\r\n"));
    return R.Next();
  }
  asio::io_context Io;
  tcp::socket S;
  LineReader R;
};

// The peer's data port: the server connects back here.
struct Receiver {
  Receiver() : A(Io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)), S(Io), R(S) {}
  uint16_t Port() const { return A.local_endpoint().port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  bool Accept() {
    if (!Readable(A.native_handle(), 5000)) return false;
    A.accept(S);
    return true;
  }
  asio::io_context Io;
  tcp::acceptor A;
  tcp::socket S;
  LineReader R;
};

struct TcpServerTest : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(Server.StartServer(0)) << Server.ErrorMessage(); }
  // Subscribes rx with the argument and returns the response; accepts the data connection on OK.
  std::string Subscribe(Manager& m, Receiver& rx, const std::string& arg = "") {
    const std::string r = m.Ask("CONNECT " + rx.Address() + (arg.empty() ? "" : " " + arg));
    if (r == "OK") {
      EXPECT_TRUE(rx.Accept());
      EXPECT_EQ(rx.R.Next(), QZ_DataServerAuthLine);
    }
    return r;
  }
  TQZ_TcpServer Server{-1};
};

TEST_F(TcpServerTest, StartingOnPortZeroListensOnThePortTheSystemChose) {
  EXPECT_NE(Server.Port(), 0);
  Manager m(Server.Port());
  EXPECT_EQ(m.Ask("TRYBABY 1.2.3.4:5"), "Unknown client: 1.2.3.4:5");
}

struct GrammarCase {
  const char* request;
  const char* response;
};

TEST_F(TcpServerTest, MalformedAndUnavailableRequestsGetTheirOneErrorLine) {
  const GrammarCase cases[] = {
      {"CONNECTX 10.0.0.5:5000", "ERR unknown request: CONNECTX 10.0.0.5:5000"},
      {"CONNECT  10.0.0.5:5000", "ERR bad format (IP:Port):  10.0.0.5:5000"},
      {"CONNECT 1.2.3:99", "ERR bad format (IP:Port): 1.2.3:99"},
      {"CONNECT 1.2.3.256:99", "ERR bad format (IP:Port): 1.2.3.256:99"},
      {"CONNECT 1.2.3.4:70000", "ERR bad format (IP:Port): 1.2.3.4:70000"},
      {"CONNECT 1.2.3.4.5:99", "ERR bad format (IP:Port): 1.2.3.4.5:99"},
      {"CONNECT 1.2.3.4:", "ERR bad format (IP:Port): 1.2.3.4:"},
      {"HELLOXX 10.0.0.5:5000", "ERR request not supported: HELLOXX"},
      {"connect 10.0.0.5:5000", "ERR request not supported: connect"},
      {"CONNECT 10.0.0.5:5000 MODE=PHASE", "ERR bad format (MODE=): MODE=PHASE"},
      {"CONNECT 10.0.0.5:5000 MODE=FREQLOG", "ERR mode not available: MODE=FREQLOG"},
      {"TRYBABY 1.2.3.4:5", "Unknown client: 1.2.3.4:5"},
      {"DISCONN 1.2.3.4:5", "ERR unknown client: 1.2.3.4:5"},
      {"ARCHIVE 127.0.0.1:5 20190927_130000", "ERR no archive"},
      {"GETDATA 127.0.0.1:5 20190927_1300", "ERR no archive"},
  };
  Manager m(Server.Port());
  for (const auto& c : cases) EXPECT_EQ(m.Ask(c.request), c.response) << c.request;
}

TEST_F(TcpServerTest, DataGoesBackOnlyToTheRequestingHostUnlessAllowed) {
  Manager m(Server.Port());
  EXPECT_EQ(m.Ask("CONNECT 10.0.0.5:5000"), "ERR data address must be the requesting host: 10.0.0.5");
  EXPECT_EQ(Server.ClientCount(), 0u);
  Server.SetAllowOtherTargets(true);
  // Allowed now, and 127.0.0.2 is loopback too but nobody listens on port 1.
  EXPECT_EQ(m.Ask("CONNECT 127.0.0.2:1"), "ERR Connect to data server failed: No connection to data server");
  EXPECT_EQ(Server.ErrorCode(), QZ_Err_ConnectFailed);
}

TEST_F(TcpServerTest, ARequestLineLongerThanTheLimitIsAnsweredOnceAndTheConnectionClosed) {
  Manager m(Server.Port());
  EXPECT_EQ(m.Ask(std::string(300, 'A')).rfind("ERR request too long", 0), 0u);
  EXPECT_EQ(m.R.Next(), "");
  EXPECT_TRUE(m.R.Closed);
}

TEST_F(TcpServerTest, AManagementConnectionThatStaysSilentPastTheIdleLimitIsClosed) {
  EXPECT_EQ(Server.IdleLimit(), std::chrono::minutes(10));
  Server.SetIdleLimit(1000ms);
  Manager talking(Server.Port());
  Manager silent(Server.Port());
  // One that keeps asking stays open across several limits.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(talking.Ask("TRYBABY 1.2.3.4:5"), "Unknown client: 1.2.3.4:5") << i;
  }
  EXPECT_EQ(silent.R.Next(5000), "");
  EXPECT_TRUE(silent.R.Closed);
  EXPECT_FALSE(talking.R.Closed);
}

TEST_F(TcpServerTest, AnAllReportsSubscriberGetsTheAuthenticationLineThenEveryReportInOrder) {
  Manager m(Server.Port());
  Receiver rx;
  ASSERT_EQ(Subscribe(m, rx), "OK");
  EXPECT_EQ(m.Ask("TRYBABY " + rx.Address()), "OK");
  const std::vector<std::string> lines = {"0100;1;2", "7015; 12", "2200;3,5", "4400;x"};
  for (const auto& l : lines) Server.TakeDllData(l);
  for (const auto& l : lines) EXPECT_EQ(rx.R.Next(), l);
  Server.TakeLogData("a phase log line", 0);
  Server.TakeDllData("0101;after");
  EXPECT_EQ(rx.R.Next(), "0101;after");  // log lines never reach an all-reports subscriber
}

TEST_F(TcpServerTest, AStatusReportLeavesTheReceivedKindAndLogsAlone) {
  Server.TakeDllData("2200;1");
  Server.TakeLogData("f", 1);
  Server.TakeDllData("7015; 3");
  EXPECT_EQ(Server.ReceivedMode(), 2);
  EXPECT_EQ(Server.ReceivedLogs(), 2);
  Server.TakeDllData("0100;1");  // the user switched to phase
  EXPECT_EQ(Server.ReceivedMode(), 1);
  EXPECT_EQ(Server.ReceivedLogs(), 0);
  Server.TakeLogData("refused", 3);
  EXPECT_EQ(Server.ReceivedLogs(), 0);
}

TEST_F(TcpServerTest, ALogSubscriptionIsTakenOnlyWhileThatLogTypeFlowsAndGetsOnlyThatType) {
  Manager m(Server.Port());
  Receiver rx;
  EXPECT_EQ(Subscribe(m, rx, "MODE=FREQLOG"), "ERR mode not available: MODE=FREQLOG");
  Server.TakeDllData("2200;1");
  Server.TakeLogData("freq 1", 1);
  ASSERT_EQ(Subscribe(m, rx, "MODE=FREQLOG"), "OK");
  Server.TakeLogData("phase 1", 0);
  Server.TakeDllData("2200;2");
  Server.TakeLogData("freq 2", 1);
  EXPECT_EQ(rx.R.Next(), "freq 2");
  Server.TakeDllData("0100;1");  // kind changed: frequency logs are no longer known to flow
  Receiver rx2;
  EXPECT_EQ(Subscribe(m, rx2, "MODE=FREQLOG"), "ERR mode not available: MODE=FREQLOG");
}

TEST_F(TcpServerTest, DisconnEndsTheSubscriptionAndThePeerSeesTheDataConnectionClose) {
  Manager m(Server.Port());
  Receiver rx;
  ASSERT_EQ(Subscribe(m, rx), "OK");
  EXPECT_EQ(m.Ask("DISCONN " + rx.Address()), "OK");
  EXPECT_EQ(m.Ask("TRYBABY " + rx.Address()), "Unknown client: " + rx.Address());
  EXPECT_EQ(rx.R.Next(), "");
  EXPECT_TRUE(rx.R.Closed);
}

TEST_F(TcpServerTest, ASubscriberThatClosedItsSocketIsRemovedWhenDataComes) {
  Manager m(Server.Port());
  Receiver gone, stays;
  ASSERT_EQ(Subscribe(m, gone), "OK");
  ASSERT_EQ(Subscribe(m, stays), "OK");
  gone.S.close();
  int n = 0;
  EXPECT_TRUE(Eventually([&] {
    Server.TakeDllData("0100;" + std::to_string(n++));
    return Server.ClientCount() == 1;
  }));
  EXPECT_EQ(m.Ask("TRYBABY " + stays.Address()), "OK");
  EXPECT_EQ(m.Ask("TRYBABY " + gone.Address()), "Unknown client: " + gone.Address());
  EXPECT_EQ(stays.R.Next(), "0100;0");
}

TEST_F(TcpServerTest, ASubscriberThatNeverReadsIsDroppedWithoutHoldingUpTheProducer) {
  Server.SetWriterQueueLimit(256 * 1024);
  Manager m(Server.Port());
  Receiver slow;
  ASSERT_EQ(Subscribe(m, slow), "OK");
  const std::string line = "0100;" + std::string(1000, '5');
  EXPECT_TRUE(Eventually([&] {
    Server.TakeDllData(line);
    return Server.ClientCount() == 0;
  }, 20000ms));
}

TEST_F(TcpServerTest, StoppingDoesNotWaitForASlowSubscriberToReadItsBacklog) {
  // 32 MB queued for a reader that takes 64 KiB every 100 ms: the backlog
  // would last most of a minute, a stop gives it about a second.
  Server.SetWriterQueueLimit(64u << 20);
  Manager m(Server.Port());
  Receiver slow;
  ASSERT_EQ(Subscribe(m, slow), "OK");
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    std::vector<char> buf(65536);
    asio::error_code ec;
    while (reading && !ec) {
      if (Readable(slow.S.native_handle(), 50)) slow.S.read_some(asio::buffer(buf), ec);
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string line = "0100;" + std::string(1000, '5');
  for (int i = 0; i < 32000; ++i) Server.TakeDllData(line);
  EXPECT_EQ(Server.ClientCount(), 1u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Server.StopServer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "about a second plus one send time-out, not the backlog";
  reading = false;
  reader.join();
}

TEST_F(TcpServerTest, TheSixtyFifthSubscriptionIsRefused) {
  Manager m(Server.Port());
  std::vector<std::unique_ptr<Receiver>> rxs;
  for (size_t i = 0; i < TQZ_TcpServer::MaxClients; ++i) {
    rxs.push_back(std::make_unique<Receiver>());
    ASSERT_EQ(Subscribe(m, *rxs.back()), "OK");
  }
  Receiver one_more;
  EXPECT_EQ(m.Ask("CONNECT " + one_more.Address()), "ERR too many clients");
  EXPECT_EQ(Server.ClientCount(), TQZ_TcpServer::MaxClients);
}

TEST_F(TcpServerTest, StoppingWithSubscribersAndManagersAttachedEndsEverything) {
  Manager m(Server.Port());
  Receiver a, b;
  ASSERT_EQ(Subscribe(m, a), "OK");
  ASSERT_EQ(Subscribe(m, b), "OK");
  Server.TakeDllData("0100;1");
  EXPECT_TRUE(Server.StopServer());
  EXPECT_EQ(Server.ClientCount(), 0u);
  EXPECT_EQ(a.R.Next(), "0100;1");
  EXPECT_EQ(a.R.Next(), "");
  EXPECT_TRUE(a.R.Closed);
  EXPECT_EQ(m.R.Next(), "");
  EXPECT_TRUE(m.R.Closed);
}

TEST(TcpServerRecord, ARecordLeavesAsTheHeaderThenPiecesOfAtMostTenKilobytes) {
  TStoreDataRecObject rec{45562.5, 45562.75, std::string(25000, 'x')};
  std::vector<std::string> pieces;
  QZ_WriteArchiveRecord(rec, [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].size(), 20u);
  EXPECT_EQ(pieces[1].size(), 10240u);
  EXPECT_EQ(pieces[2].size(), 10240u);
  EXPECT_EQ(pieces[3].size(), 4520u);
  double start = 0, end = 0;
  int32_t len = 0;
  std::memcpy(&start, pieces[0].data(), 8);
  std::memcpy(&end, pieces[0].data() + 8, 8);
  std::memcpy(&len, pieces[0].data() + 16, 4);
  EXPECT_EQ(start, 45562.5);
  EXPECT_EQ(end, 45562.75);
  EXPECT_EQ(len, 25000);
}

TEST(TcpServerSocketErrors, SystemErrorsMapToTheSharedNumbersAndTexts) {
  const struct {
    int err, code;
    const char* text;
  } cases[] = {
      {ECONNRESET, 10054, "No connection to data server"},
      {ETIMEDOUT, 10060, "No connection to data server"},
      {ECONNREFUSED, 10061, "No connection to data server"},
      {EHOSTUNREACH, 10065, "No connection to network"},
      {ENETUNREACH, 10065, "No connection to network"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QZ_SocketErrorCode(c.err), c.code);
    EXPECT_EQ(QZ_SocketErrorText(-1, c.code), c.text);
  }
  EXPECT_EQ(QZ_SocketErrorText(-1, 5).rfind("SocketError(5): ", 0), 0u);
}

TEST(TcpServerDataClient, ToStringNamesEveryKind) {
  const struct {
    uint8_t mode;
    const char* name;
  } cases[] = {{0, "PHASE"}, {2, "FREQ"}, {4, "PHASEDIFF"}, {7, "all Reports"}, {16, "PHASELOG"},
               {17, "FREQLOG"}, {18, "PHASEDIFFLOG"}, {255, "FF"}, {9, "09"}};
  for (const auto& c : cases)
    EXPECT_EQ(TTcpDataClient(-1, "1.2.3.4", 5, c.mode).ToString(),
              std::string("TcpDataClient: Peer=1.2.3.4:5, Mode=") + c.name);
}

TEST(TcpServerSource, ADemoDataSourceHandsEveryReportLineToItsSubscribers) {
  const int id = Multi_AddSource();
  char buf[QZ_TextBufferSize] = "DemoData";
  ASSERT_EQ(Multi_OpenConnection(id, buf, sizeof buf, false), QZ_StatusOk) << buf;
  int port = 0;
  ASSERT_EQ(Multi_StartTcpServer(id, &port), QZ_StatusOk);
  ASSERT_NE(port, 0);
  {
    Manager m(static_cast<uint16_t>(port));
    Receiver rx;
    ASSERT_EQ(m.Ask("CONNECT " + rx.Address()), "OK");
    ASSERT_TRUE(rx.Accept());
    EXPECT_EQ(rx.R.Next(), QZ_DataServerAuthLine);
    std::vector<std::string> produced;
    Eventually([&] {
      Multi_GetReport(id, buf, sizeof buf);
      if (buf[0]) produced.emplace_back(buf);
      return produced.size() >= 5;
    }, 10000ms);
    ASSERT_GE(produced.size(), 5u);
    for (const auto& l : produced) EXPECT_EQ(rx.R.Next(), l);
  }
  EXPECT_EQ(Multi_StopTcpServer(id), QZ_StatusOk);
  Multi_CloseConnection(id);
}

}  // namespace
