// The data server against real TCP peers on loopback: a management client that
// sends request lines, and data receivers that the server connects back to.

#include "server/QZ_TcpServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/QZ_ZMTQ_Routinen.h"
#include "foundation/QZ_DllCommon.h"
#include "server/QZ_DataServerAuth.h"
#include "support/TempDir.h"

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
  explicit Manager(uint16_t port, const std::string& host = "127.0.0.1") : S(Io), R(S) {
    S.connect({asio::ip::make_address(host), port});
  }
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

// Whether anything listens there: a refused connection is false.
bool Reachable(const std::string& host, uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::make_address(host), port}, ec);
  return !ec;
}

bool HasIpv6Loopback() {
  asio::io_context io;
  tcp::acceptor a(io);
  asio::error_code ec;
  a.open(tcp::v6(), ec);
  if (!ec) a.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

bool IsIpv6(const std::string& address) { return address.find(':') != std::string::npos; }

struct TcpServerTest : ::testing::Test {
  void SetUp() override {
    Server.SetStorageRoot(Root.path);
    ASSERT_TRUE(Server.StartServer(0)) << Server.ErrorMessage();
  }
  // Subscribes rx with the argument and returns the response; accepts the data connection on OK.
  std::string Subscribe(Manager& m, Receiver& rx, const std::string& arg = "") {
    const std::string r = m.Ask("CONNECT " + rx.Address() + (arg.empty() ? "" : " " + arg));
    if (r == "OK") {
      EXPECT_TRUE(rx.Accept());
      EXPECT_EQ(rx.R.Next(), QZ_DataServerAuthLine);
    }
    return r;
  }
  vel_test::TTempDir Root{"tcpserver"};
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
      {"ARCHIVE 127.0.0.1:5 20190927_130000", "ERR no archive data"},
      {"GETDATA 127.0.0.1:5 20190927_1300", "ERR bad format (StartTime): 20190927_1300"},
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

TEST(TcpServerOwnPort, ADataAddressThatIsTheServersOwnListeningSocketIsRefused) {
  // Connected back to itself, the server would read its own lines as requests.
  enum TOutcome { Taken, Own, NobodyThere };
  const struct {
    const char* listenOn;
    bool allowOthers;
    const char* dataHost;
    bool ownPort;  // the server's port, or the receiver's
    TOutcome outcome;
  } cases[] = {
      {"", false, "127.0.0.1", true, Own},
      {"", false, "127.0.0.1", false, Taken},
      // Every interface: any address of this machine reaches the listener.
      {"", true, "127.0.0.2", true, Own},
      {"127.0.0.1", false, "127.0.0.1", true, Own},
      // Only 127.0.0.1 listens: the same port elsewhere is somebody else's (here nobody's).
      {"127.0.0.1", true, "127.0.0.2", true, NobodyThere},
      // Dual stack: an IPv4 manager is still the requesting host, and still reaches the listener.
      {"::", false, "127.0.0.1", true, Own},
      {"::", false, "127.0.0.1", false, Taken},
  };
  const bool ipv6 = HasIpv6Loopback();
  for (const auto& c : cases) {
    if (IsIpv6(c.listenOn) && !ipv6) continue;
    SCOPED_TRACE(std::string(c.listenOn) + " -> " + c.dataHost + (c.ownPort ? " own port" : " other port"));
    TQZ_TcpServer server(-1);
    ASSERT_TRUE(server.StartServer(0, c.listenOn)) << server.ErrorMessage();
    server.SetAllowOtherTargets(c.allowOthers);
    Receiver rx;
    const std::string target =
        std::string(c.dataHost) + ":" + std::to_string(c.ownPort ? server.Port() : rx.Port());
    const std::string expected =
        c.outcome == Taken ? "OK"
        : c.outcome == Own ? "ERR data address is this server's own listening port: " + target
                           : "ERR Connect to data server failed: No connection to data server";
    Manager m(server.Port());
    EXPECT_EQ(m.Ask("CONNECT " + target), expected);
    EXPECT_EQ(server.ClientCount(), c.outcome == Taken ? 1u : 0u);
    // The connection goes on serving.
    EXPECT_EQ(m.Ask("TRYBABY " + target), c.outcome == Taken ? "OK" : "Unknown client: " + target);
  }
}

TEST(TcpServerListenAddress, OnlyTheGivenAddressTakesConnections) {
  const struct {
    const char* listenOn;
    std::vector<std::string> reachable, unreachable;
  } cases[] = {
      {"", {"127.0.0.1", "127.0.0.2"}, {}},
      {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2"}},
      {"::1", {"::1"}, {"127.0.0.1"}},
      {"::", {"::1", "127.0.0.1", "127.0.0.2"}, {}},
  };
  const bool ipv6 = HasIpv6Loopback();
  for (const auto& c : cases) {
    if (IsIpv6(c.listenOn) && !ipv6) continue;
    SCOPED_TRACE(c.listenOn);
    TQZ_TcpServer server(-1);
    ASSERT_TRUE(server.StartServer(0, c.listenOn)) << server.ErrorMessage();
    for (const auto& host : c.reachable) {
      Manager m(server.Port(), host);
      EXPECT_EQ(m.Ask("TRYBABY 1.2.3.4:5"), "Unknown client: 1.2.3.4:5") << host;
    }
    for (const auto& host : c.unreachable) EXPECT_FALSE(Reachable(host, server.Port())) << host;
  }
}

TEST(TcpServerListenAddress, AnAddressThatIsNoAddressStartsNothingAndSaysWhy) {
  for (const char* address : {"localhost", "1.2.3", "127.0.0.1:5000", " 127.0.0.1", "[::1]", "::1::2"}) {
    TQZ_TcpServer server(-1);
    EXPECT_FALSE(server.StartServer(0, address)) << address;
    EXPECT_EQ(server.Port(), 0) << address;
    EXPECT_EQ(server.ErrorCode(), QZ_Err_StartServerFailed) << address;
    EXPECT_EQ(server.ErrorMessage(),
              "invalid server address '" + std::string(address) + "': not an IPv4 or IPv6 address");
  }
}

TEST_F(TcpServerTest, TheManagementConnectionOverTheLimitGetsOneLineAndIsClosed) {
  EXPECT_EQ(Server.ConnectionLimit(), 64u);
  std::vector<std::unique_ptr<Manager>> ms;
  for (size_t i = 0; i < TQZ_TcpServer::MaxConnections; ++i) {
    ms.push_back(std::make_unique<Manager>(Server.Port()));
    ASSERT_EQ(ms.back()->Ask("TRYBABY 1.2.3.4:5"), "Unknown client: 1.2.3.4:5") << i;
  }
  // A subscription's data connection is no management connection.
  Receiver rx;
  ASSERT_EQ(Subscribe(*ms.front(), rx), "OK");
  Manager over(Server.Port());
  EXPECT_EQ(over.Ask("TRYBABY 1.2.3.4:5"), "ERR too many connections");
  EXPECT_EQ(over.R.Next(), "");
  EXPECT_TRUE(over.R.Closed);
  EXPECT_EQ(Server.ConnectionCount(), TQZ_TcpServer::MaxConnections);
  // One leaves: the next is served again.
  ms.pop_back();
  ASSERT_TRUE(Eventually([&] { return Server.ConnectionCount() < TQZ_TcpServer::MaxConnections; }));
  Manager next(Server.Port());
  EXPECT_EQ(next.Ask("TRYBABY " + rx.Address()), "OK");
}

TEST_F(TcpServerTest, TheConnectionLimitCanBeSetLower) {
  Server.SetConnectionLimit(2);
  Manager a(Server.Port()), b(Server.Port());
  EXPECT_EQ(a.Ask("TRYBABY 1.2.3.4:5"), "Unknown client: 1.2.3.4:5");
  EXPECT_EQ(b.Ask("TRYBABY 1.2.3.4:5"), "Unknown client: 1.2.3.4:5");
  Manager c(Server.Port());
  EXPECT_EQ(c.R.Next(), "ERR too many connections");
  EXPECT_TRUE(c.R.Next().empty() && c.R.Closed);
}

TEST_F(TcpServerTest, ARequestLineTricklingInPastTheTimeLimitIsAnsweredOnceAndClosed) {
  EXPECT_EQ(Server.RequestTimeLimit(), std::chrono::seconds(10));
  Server.SetRequestTimeLimit(300ms);
  Manager m(Server.Port());
  // A byte every 50 ms keeps the connection from being idle and stays under
  // the length limit; only the time limit can end it.
  const std::string line = "TRYBABY 1.2.3.4:5" + std::string(200, ' ');
  size_t sent = 0;
  for (; sent < line.size() && !Readable(m.S.native_handle(), 0); ++sent) {
    asio::error_code ec;
    asio::write(m.S, asio::buffer(&line[sent], 1), ec);
    if (ec) break;
    std::this_thread::sleep_for(50ms);  // the pace of a slow sender
  }
  EXPECT_LT(sent, line.size()) << "cut while it was still sending";
  EXPECT_EQ(m.R.Next(), "ERR request too slow (not complete within 0.3 seconds)");
  EXPECT_EQ(m.R.Next(), "");
  EXPECT_TRUE(m.R.Closed);
}

TEST_F(TcpServerTest, TheRequestTimeLimitCountsFromTheFirstByteOfEachLine) {
  Server.SetRequestTimeLimit(1000ms);
  Manager m(Server.Port());
  asio::write(m.S, asio::buffer(std::string("TRYBABY 1.2.")));
  // Each write ends one line and starts the next; together they take longer than the limit.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(150ms);  // the pace of a slow sender
    asio::write(m.S, asio::buffer(std::string("3.4:5\r\nTRYBABY 1.2.")));
    EXPECT_EQ(m.R.Next(), "Unknown client: 1.2.3.4:5") << i;
  }
  asio::write(m.S, asio::buffer(std::string("3.4:5\r\n")));
  EXPECT_EQ(m.R.Next(), "Unknown client: 1.2.3.4:5");
  EXPECT_FALSE(m.R.Closed);
}

TEST_F(TcpServerTest, AManagementPeerThatTakesNoAnswersIsClosedAndHoldsUpNothing) {
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  // Small buffers fill soon.
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  s.set_option(asio::socket_base::send_buffer_size(4096));
  s.connect({asio::ip::make_address_v4("127.0.0.1"), Server.Port()});
  ASSERT_TRUE(Eventually([&] { return Server.ConnectionCount() == 1; }));
  const std::string request = "TRYBABY 1.2.3.4:5\r\n";
  // Asks until the server stops reading (it waits for us to take its answers) or is gone.
  while (true) {
    const ssize_t n = ::send(s.native_handle(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) continue;
    if (errno != EAGAIN) break;
    pollfd p{s.native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
  }
  // Closed by the server within its send time-out; otherwise its thread would
  // wait on us for ever, and so would a stop.
  ASSERT_TRUE(Eventually([&] { return Server.ConnectionCount() == 0; }, 20000ms));
  EXPECT_TRUE(Server.StopServer());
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

// Record data in which a byte repeated or left out shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

// A record as the reader must see it: start, end and data length, little-endian, then the data.
std::string Wire(const TStoreDataRecObject& rec) {
  const int32_t len = static_cast<int32_t>(rec.Data.size());
  char head[QZ_StoreDataHeaderSize];
  std::memcpy(head, &rec.StartTime, 8);
  std::memcpy(head + 8, &rec.EndTime, 8);
  std::memcpy(head + 16, &len, 4);
  return std::string(head, sizeof head) + rec.Data;
}

size_t FirstDifference(const std::string& got, const std::string& want) {
  return static_cast<size_t>(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
}

// A writer thread on one end of a loopback connection, a reader with a 4 KiB
// receive buffer on the other. The writer's send buffer is small too and its
// send time-out 50 ms, so a reader pausing longer makes sends time out part
// way through a piece.
struct ArchiveWriterTest : ::testing::Test {
  void SetUp() override {
    tcp::acceptor a(Io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    Reader.open(tcp::v4());
    Reader.set_option(asio::socket_base::receive_buffer_size(4096));
    Reader.connect(a.local_endpoint());
    a.accept(WriterSocket);
    WriterSocket.set_option(asio::socket_base::send_buffer_size(4096));
    const timeval tv{0, 50 * 1000};
    ASSERT_EQ(::setsockopt(WriterSocket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    Writer = std::make_unique<TClientThread>(-1, &WriterSocket, "reader");
  }
  // Reads until `want` bytes came, at most 2 KiB at a time after pause(i);
  // less when the writer closes (Closed) or nothing comes for 5 s.
  std::string Read(size_t want, const std::function<std::chrono::milliseconds(int)>& pause) {
    std::string got;
    char buf[2048];
    for (int i = 0; got.size() < want; ++i) {
      std::this_thread::sleep_for(pause(i));
      if (!Readable(Reader.native_handle(), 5000)) break;
      asio::error_code ec;
      const size_t n = Reader.read_some(asio::buffer(buf, std::min(sizeof buf, want - got.size())), ec);
      if (ec) {
        Closed = true;
        break;
      }
      got.append(buf, n);
    }
    return got;
  }
  asio::io_context Io;
  tcp::socket Reader{Io}, WriterSocket{Io};
  std::unique_ptr<TClientThread> Writer;  // last, so it stops before its socket closes
  std::atomic<bool> Closed{false};
};

TEST_F(ArchiveWriterTest, AReaderPausingLongerThanTheSendTimeOutGetsEveryByteOnceAndTheNextRecordAfter) {
  const TStoreDataRecObject big{45562.5, 45562.75, Pattern(40000)};
  const TStoreDataRecObject next{45562.75, 45563.0, Pattern(300)};
  const std::string want = Wire(big) + Wire(next);
  Writer->Send(big);
  Writer->Send(next);
  // Pauses of one to three and a half send time-outs, each shorter than the wait after one.
  const std::string got = Read(want.size(), [](int i) { return std::chrono::milliseconds(60 + i * 37 % 120); });
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(FirstDifference(got, want), want.size());
  EXPECT_EQ(Writer->ErrorCode(), QZ_No_Err) << Writer->ErrorMessage();
  EXPECT_FALSE(Closed);
}

TEST_F(ArchiveWriterTest, AReaderThatStopsReadingIsGivenUpAndSeesTheConnectionClose) {
  const TStoreDataRecObject rec{45562.5, 45562.75, Pattern(200000)};
  Writer->Send(rec);
  // Two send time-outs without a byte moving, and the wait between them.
  ASSERT_TRUE(Eventually([&] { return Writer->ErrorCode() == QZ_WriteError; }, 10000ms));
  EXPECT_EQ(Writer->ErrorMessage(), "No connection to data server");
  EXPECT_EQ(Writer->Send(rec), QZ_WriteError);
  // What arrived is the record's beginning, once; then the end.
  const std::string want = Wire(rec);
  const std::string got = Read(want.size(), [](int) { return 0ms; });
  EXPECT_TRUE(Closed);
  EXPECT_LT(got.size(), want.size());
  EXPECT_EQ(FirstDifference(got, want), got.size());
}

TEST_F(ArchiveWriterTest, AStopEndsARecordStillMovingToASlowReader) {
  // 8 MB at 2 KiB every 10 ms would take the reader most of a minute.
  const TStoreDataRecObject rec{45562.5, 45562.75, Pattern(8u << 20)};
  const std::string want = Wire(rec);
  Writer->Send(rec);
  std::string got;
  std::thread reader([&] { got = Read(want.size(), [](int) { return 10ms; }); });
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  Writer->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "about a second plus one send time-out";
  reader.join();
  EXPECT_TRUE(Closed);
  EXPECT_LT(got.size(), want.size());
  EXPECT_EQ(FirstDifference(got, want), got.size());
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

TEST(TcpServerSource, TheListeningAddressGoesThroughTheFlatInterface) {
  const int id = Multi_AddSource();
  int port = 0;
  EXPECT_EQ(Multi_StartTcpServer(id, &port, "not-an-address"), QZ_StatusFailed);
  char buf[QZ_TextBufferSize] = "";
  ASSERT_EQ(Multi_GetTcpServerError(id, buf, sizeof buf), QZ_StatusOk);
  EXPECT_EQ(std::string(buf), "invalid server address 'not-an-address': not an IPv4 or IPv6 address");
  ASSERT_EQ(Multi_StartTcpServer(id, &port, "127.0.0.1"), QZ_StatusOk);
  ASSERT_NE(port, 0);
  EXPECT_TRUE(Reachable("127.0.0.1", static_cast<uint16_t>(port)));
  EXPECT_FALSE(Reachable("127.0.0.2", static_cast<uint16_t>(port)));
  EXPECT_EQ(Multi_StopTcpServer(id), QZ_StatusOk);
  Multi_CloseConnection(id);
}

TEST(TcpServerSource, ADemoDataSourceHandsEveryReportLineToItsSubscribers) {
  const int id = Multi_AddSource();
  char buf[QZ_TextBufferSize] = "DemoData";
  ASSERT_EQ(Multi_OpenConnection(id, buf, sizeof buf, false), QZ_StatusOk) << buf;
  int port = 0;
  ASSERT_EQ(Multi_StartTcpServer(id, &port, nullptr), QZ_StatusOk);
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

// --- the archive behind ARCHIVE / GETDATA ---------------------------------------------

namespace {

TDateTime At(int h, int m, int s) { return EncodeDateTime(2019, 9, 27, h, m, s); }

std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The resident memory of this process.
int64_t VmRssBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// Exactly n bytes, or fewer when nothing more comes for `ms`.
std::string ReadBytes(tcp::socket& s, size_t n, int ms = 5000) {
  std::string got;
  char buf[65536];
  while (got.size() < n && Readable(s.native_handle(), ms)) {
    asio::error_code ec;
    const size_t k = s.read_some(asio::buffer(buf, std::min(sizeof buf, n - got.size())), ec);
    if (ec) break;
    got.append(buf, k);
  }
  return got;
}

// A server with its archive in a fresh folder (storage off: nothing holds the folder).
struct ArchiveServerTest : ::testing::Test {
  void SetUp() override {
    Server.SetStorageRoot(Root.path);
    ASSERT_TRUE(Server.StartServer(0, "127.0.0.1")) << Server.ErrorMessage();
    ASSERT_TRUE(Server.ArchiveOpen());
  }
  std::string HourFile() const { return Server.StoragePath() + "MeasuringData_Archive/20190927_130000.dat"; }
  // Writes the hour 13:00 the way a session does: three minutes of entries,
  // records 13:10:00-13:11:00, 13:11:00-13:12:05 and 13:12:05-13:12:40.
  void CollectHour() {
    TDateTime now = 0;
    TStoreDataClass store(-1, Server.StoragePath(), [&] { return now; });
    store.SetStorageEnabled(true);
    const TDateTime times[] = {At(13, 10, 0), At(13, 10, 30), At(13, 11, 0), At(13, 11, 20), At(13, 12, 5), At(13, 12, 40)};
    char id = 'a';
    for (TDateTime t : times) {
      now = t;
      store.TakeData(std::string("\x04") + "rep" + id++);
    }
    store.ForceSaveData();
  }
  // ARCHIVE for rx; accepts the data connection and its authentication line.
  void SubscribeArchive(Manager& m, Receiver& rx) {
    ASSERT_EQ(m.Ask("ARCHIVE " + rx.Address() + " 20190927_130000"), "OK");
    ASSERT_TRUE(rx.Accept());
    ASSERT_EQ(rx.R.Next(), QZ_DataServerAuthLine);
    ASSERT_TRUE(rx.R.Buf.empty());
  }
  // An hour file of `records` records of `dataBytes` each, written straight to disk.
  void WriteLargeHour(size_t records, size_t dataBytes) {
    std::filesystem::create_directories(std::filesystem::path(HourFile()).parent_path());
    std::ofstream f(HourFile(), std::ios::binary);
    TStoreDataRecObject rec{0, 0, std::string(dataBytes, 'x')};
    for (size_t i = 0; i < records; ++i) {
      rec.StartTime = At(13, 0, 0) + static_cast<double>(i) / 86400;
      rec.EndTime = rec.StartTime + 1.0 / 86400;
      rec.Data[0] = static_cast<char>(i);
      f << QZ_StoreDataRecordHeader(rec) << rec.Data;
    }
  }
  vel_test::TTempDir Root{"tcpserver_archive"};
  TQZ_TcpServer Server{-1};
};

}  // namespace

TEST_F(ArchiveServerTest, ArchiveAndGetDataRequestsAnswerByArchiveStartTimeAndSubscriber) {
  CollectHour();
  // A second server on the same port folder while this one holds it: no archive there.
  Server.SetStorageEnabled(true);
  TQZ_TcpServer locked(-1);
  locked.SetStorageRoot(Root.path);
  ASSERT_TRUE(locked.StartServer(Server.Port(), "127.0.0.2")) << locked.ErrorMessage();
  ASSERT_FALSE(locked.ArchiveOpen());

  Receiver archiveRx, liveRx;
  Manager m(Server.Port());
  Manager other(locked.Port(), "127.0.0.2");
  ASSERT_EQ(m.Ask("CONNECT " + liveRx.Address()), "OK");
  const std::string arx = archiveRx.Address(), lrx = liveRx.Address();
  const struct {
    Manager* to;
    std::string request, response;
  } cases[] = {
      {&other, "ARCHIVE " + arx + " 20190927_130000", "ERR no archive"},
      {&other, "GETDATA " + arx + " 2019", "ERR no archive"},
      {&m, "ARCHIVE " + arx + " 20190927_1300", "ERR bad format (StartTime): 20190927_1300"},
      {&m, "ARCHIVE " + arx + " 20190927-130000", "ERR bad format (StartTime): 20190927-130000"},
      {&m, "GETDATA " + arx + " 20190927_130000 ", "ERR bad format (StartTime): 20190927_130000 "},
      {&m, "GETDATA " + arx + " 20191327_130000", "ERR bad format (StartTime): 20191327_130000"},
      {&m, "GETDATA " + arx, "ERR bad format (StartTime): "},
      {&m, "ARCHIVE " + arx + " 20190927_140000", "ERR no archive data"},
      {&m, "GETDATA " + arx + " 20190927_125959", "ERR no archive data"},
      {&m, "GETDATA " + arx + " 20190927_131500", "ERR unknown client: " + arx},
      // A live subscriber is no archive subscriber.
      {&m, "GETDATA " + lrx + " 20190927_131500", "ERR unknown client: " + lrx},
      {&m, "ARCHIVE 127.0.0.1:1 20190927_131500", "ERR Connect to data server failed: No connection to data server"},
      {&m, "ARCHIVE " + arx + " 20190927_135959", "OK"},
      {&m, "GETDATA " + arx + " 20190927_135959", "OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.to->Ask(c.request), c.response) << c.request;
}

TEST_F(ArchiveServerTest, GetDataSendsTheHoursRecordsFromTheStartTimeByteForByte) {
  CollectHour();
  std::vector<TStoreDataRecord> records;
  ASSERT_TRUE(TStoreDataLoader().LoadFromFile(HourFile(), records, 100));
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(records[0].EndTime, At(13, 11, 0));
  const std::string file = ReadWholeFile(HourFile());
  // 13:11:30: the first record ended before it, the second ends after it.
  const std::string want = file.substr(QZ_StoreDataHeaderSize + records[0].Data.size());
  ASSERT_EQ(want, Wire(records[1]) + Wire(records[2]));

  Receiver rx;
  Manager m(Server.Port());
  SubscribeArchive(m, rx);
  EXPECT_EQ(m.Ask("GETDATA " + rx.Address() + " 20190927_131130"), "OK");
  std::string got = rx.R.Buf + ReadBytes(rx.S, want.size() - rx.R.Buf.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(ReadBytes(rx.S, 1, 300), "");  // nothing after the last record
  // Again from the hour's start: all three.
  EXPECT_EQ(m.Ask("GETDATA " + rx.Address() + " 20190927_130000"), "OK");
  EXPECT_EQ(ReadBytes(rx.S, file.size()), file);
}

TEST_F(ArchiveServerTest, ALargeHourGoesToASlowReaderWithBoundedMemory) {
  constexpr size_t kRecords = 200, kData = 1u << 20;
  WriteLargeHour(kRecords, kData);
  const size_t fileSize = kRecords * (QZ_StoreDataHeaderSize + kData);
  Receiver rx;
  Manager m(Server.Port());
  SubscribeArchive(m, rx);
  const int64_t before = VmRssBytes();
  ASSERT_GT(before, 0);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(m.Ask("GETDATA " + rx.Address() + " 20190927_130000"), "OK");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);  // answered before the hour is through

  int64_t peak = before;
  size_t got = 0;
  std::string last;
  std::vector<char> buf(256 * 1024);
  for (int i = 0; got < fileSize && Readable(rx.S.native_handle(), 5000); ++i) {
    asio::error_code ec;
    const size_t n = rx.S.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got += n;
    last.assign(buf.data(), n);
    if (i % 8 == 0) {
      peak = std::max(peak, VmRssBytes());
      std::this_thread::sleep_for(2ms);  // slower than the server can read the file
    }
  }
  EXPECT_EQ(got, fileSize);
  EXPECT_EQ(last.back(), 'x');
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory resident (quarantine, shadow): the bound
  // is checked by the plain build.
  (void)peak;
#else
  EXPECT_LT(peak - before, int64_t{64} << 20) << "resident memory grew while serving";
#endif
}

TEST_F(ArchiveServerTest, StoppingTheServerOrTheSubscriptionEndsATransferPromptly) {
  WriteLargeHour(64, 1u << 20);
  for (const bool disconnFirst : {false, true}) {
    SCOPED_TRACE(disconnFirst ? "DISCONN, then stop" : "stop");
    if (!Server.ArchiveOpen()) {  // the same port: the same archive folder
      ASSERT_TRUE(Server.StartServer(Server.Port(), "127.0.0.1"));
    }
    Receiver rx;  // never reads
    Manager m(Server.Port());
    SubscribeArchive(m, rx);
    EXPECT_EQ(m.Ask("GETDATA " + rx.Address() + " 20190927_130000"), "OK");
    std::this_thread::sleep_for(200ms);
    const auto t0 = std::chrono::steady_clock::now();
    if (disconnFirst) {
      EXPECT_EQ(m.Ask("DISCONN " + rx.Address()), "OK");
    }
    EXPECT_TRUE(Server.StopServer());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_FALSE(Server.ArchiveOpen());
  }
}

TEST_F(ArchiveServerTest, TheArchiveIsHeldFromStartToStopAndTheFolderIsFreeAfter) {
  Server.SetStorageEnabled(true);
  const std::string lockFile = Server.StoragePath() + TStoreDataClass::LockFileName;
  EXPECT_TRUE(std::filesystem::exists(lockFile));
  EXPECT_EQ(Server.SetStorageRoot(Root.path + "/elsewhere"),
            "Can't change archiv path. Archiv path in use: " + Root.path + "/");
  EXPECT_EQ(Server.StorageRootPath(), Root.path + "/");

  TQZ_TcpServer second(-1);
  second.SetStorageRoot(Root.path);
  ASSERT_TRUE(second.StartServer(Server.Port(), "127.0.0.2")) << second.ErrorMessage();
  EXPECT_FALSE(second.ArchiveOpen());
  Manager m(second.Port(), "127.0.0.2");
  EXPECT_EQ(m.Ask("GETDATA 127.0.0.1:5 20190927_130000"), "ERR no archive");

  // Entries handed in while the server stops: none is lost once taken, none touches a freed archive.
  std::atomic<bool> feeding{true};
  std::thread source([&] {
    while (feeding) Server.ArchiveData(std::string("\x02") + "ok");
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Server.StopServer());
  feeding = false;
  source.join();
  EXPECT_FALSE(std::filesystem::exists(lockFile));
  const auto hours = std::filesystem::directory_iterator(Root.path + "/" + std::to_string(Server.Port()) + "/MeasuringData_Archive");
  EXPECT_NE(hours, std::filesystem::directory_iterator()) << "the stop saved no hour file";

  // The folder is free now: the second server opens it at its next start, and a change of root is taken.
  EXPECT_TRUE(second.StopServer());
  ASSERT_TRUE(second.StartServer(Server.Port(), "127.0.0.2"));
  EXPECT_TRUE(second.ArchiveOpen());
  EXPECT_EQ(Server.SetStorageRoot(Root.path + "/elsewhere"), "");
}
