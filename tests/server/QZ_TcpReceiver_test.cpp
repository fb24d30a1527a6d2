// The data receiver and the TCP device on loopback: against a real data
// server, and against a scripted fake of one that answers each request line
// as told and connects back from its own address.

#include "server/QZ_TcpReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/QZ_DllCommon.h"
#include "foundation/QZ_Utils.h"
#include "server/QZ_DataServerAuth.h"
#include "server/QZ_TcpDevice.h"
#include "server/QZ_TcpServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The authentication line a data connection must start with; callers append the line end
// themselves.
const std::string kAuth(QZ_DataServerAuthLine);

// Checks cond every 2 ms until it holds or limit passes. Returns false on time-out so callers can
// ASSERT on it.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// --- sockets ------------------------------------------------------------------------------------

struct Fd {
  // Owns one socket descriptor, -1 for none. Moving hands it over and leaves the source at -1, so
  // each descriptor is closed once.
  explicit Fd(int fd = -1) : V(fd) {}
  Fd(Fd&& o) noexcept : V(std::exchange(o.V, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (V >= 0) ::close(V);
      V = std::exchange(o.V, -1);
    }
    return *this;
  }
  ~Fd() {
    if (V >= 0) ::close(V);
  }
  int V;
};

// Builds an IPv4 address in network byte order from dotted text and a host-order port.
sockaddr_in Address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

std::pair<std::string, uint16_t> Split(const std::string& ipAndPort) {
  const size_t colon = ipAndPort.rfind(':');
  return {ipAndPort.substr(0, colon), static_cast<uint16_t>(std::stoi(ipAndPort.substr(colon + 1)))};
}

// A TCP socket bound to ip, where port 0 lets the system choose; an invalid Fd is returned when
// binding fails. SO_REUSEADDR lets a later test bind the same address while an earlier socket
// lingers. On Linux every 127.x.y.z address is local, so each fake gets its own source address.
Fd BoundSocket(const std::string& ip, uint16_t port = 0) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(s.V, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = Address(ip, port);
  if (::bind(s.V, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

// Reads back the port the system assigned to a bound socket.
uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A connection from `from` (any port) to ip:port; invalid when refused.
Fd ConnectFrom(const std::string& from, const std::string& ip, uint16_t port) {
  // Binding to from first makes the peer see the connection come from that address, which is how
  // tests pose as the server's host or a foreign one.
  Fd s = BoundSocket(from);
  const sockaddr_in a = Address(ip, port);
  if (s.V < 0 || ::connect(s.V, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

// True when a connect to ip:port succeeds; the connection is closed again at once.
bool Listening(const std::string& ip, uint16_t port) { return ConnectFrom("127.0.0.1", ip, port).V >= 0; }

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; after a
    // partial send, the rest is sent next.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool Readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // A positive poll result also covers a hang-up or error, which the following read then shows.
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Whether the other end closes (or resets) the connection within `limit`; what it sends meanwhile is dropped.
bool SeesEnd(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  char buf[4096];
  while (true) {
    // The remaining time is recomputed each round so the total wait stays within limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || !Readable(fd, left)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Zero bytes is an orderly close, and an error other than EAGAIN or EINTR is a reset. Data
    // just read is dropped and the loop goes on.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// --- a scripted data server ---------------------------------------------------------------------

// Listens for request lines on its own loopback address and answers each by
// its first word from a script ("OK" unless told otherwise). A CONNECT it
// answers "OK" makes it connect back first, as the real server does: from its
// own address, and the authentication line first unless told otherwise.
class FakeDataServer {
 public:
  // Answer sends text, Silent keeps the connection open without replying, and Close drops it
  // unanswered.
  enum class How { Answer, Silent, Close };
  struct Reply {
    How how = How::Answer;
    std::string text = "OK";
  };

  // Binds and listens in the constructor, then starts the accept loop; the system chooses the
  // port, which is read back for Port().
  explicit FakeDataServer(std::string ip) : FIP(std::move(ip)), FListen(BoundSocket(FIP)) {
    EXPECT_GE(FListen.V, 0) << "bind " << FIP;
    ::listen(FListen.V, 16);
    FPort = LocalPort(FListen.V);
    FThread = std::jthread([this](const std::stop_token& st) { Loop(st); });
  }

  const std::string& IP() const { return FIP; }
  uint16_t Port() const { return FPort; }
  // Scripts the reply to requests starting with word. Lookup uses the first seven characters of
  // the line, so word must have exactly seven, as CONNECT, TRYBABY, DISCONN, ARCHIVE and GETDATA
  // do. A later call replaces the earlier reply.
  void On(const std::string& word, Reply reply) {
    std::lock_guard lock(FLock);
    FScript[word] = std::move(reply);
  }
  void SetConnectBack(bool on, bool auth = true) {
    std::lock_guard lock(FLock);
    FConnectBack = on;
    FAuth = auth;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lock(FLock);
    return FRequests;
  }
  // Counts the requests that begin with word followed by a blank.
  size_t Count(const std::string& word) const {
    size_t n = 0;
    for (const auto& r : Requests()) n += r.starts_with(word + " ");
    return n;
  }
  size_t DataConnections() const {
    std::lock_guard lock(FLock);
    return FData.size();
  }
  // Connects to the receiver's data address "<ip>:<port>" from our own address.
  bool ConnectBack(const std::string& address, bool auth) {
    // Called by the loop for an answered CONNECT or ARCHIVE, and by tests directly when
    // connect-back is off. Each success adds a data connection, and the newest one is what Send
    // writes to.
    const auto [ip, port] = Split(address);
    Fd s = ConnectFrom(FIP, ip, port);
    if (s.V < 0) return false;
    if (auth && !SendAll(s.V, kAuth + "\r\n")) return false;
    std::lock_guard lock(FLock);
    FData.push_back(std::move(s));
    return true;
  }
  // On the latest data connection.
  bool Send(std::string_view bytes) { return SendAll(Latest(), bytes); }
  // Appends the CR LF line end that the requests also use.
  bool SendLine(const std::string& line) { return Send(line + "\r\n"); }
  bool LatestEnded(std::chrono::milliseconds limit) { return SeesEnd(Latest(), limit); }
  bool LatestReadable(std::chrono::milliseconds limit) { return Readable(Latest(), limit); }

 private:
  // Gives -1 when no data connection exists, so Send and the checks on it return false.
  int Latest() const {
    std::lock_guard lock(FLock);
    return FData.empty() ? -1 : FData.back().V;
  }

  // Accepts and serves one connection at a time on this thread; the 50 ms poll lets a stop request
  // end the loop promptly.
  void Loop(const std::stop_token& st) {
    while (!st.stop_requested()) {
      if (!Readable(FListen.V, 50ms)) continue;
      Fd c(::accept4(FListen.V, nullptr, nullptr, SOCK_CLOEXEC));
      if (c.V >= 0) Serve(std::move(c));
    }
  }

  // Reads one request line byte by byte up to LF, within 5 s overall, and strips a trailing CR.
  void Serve(Fd c) {
    std::string line;
    char ch = 0;
    const auto end = Clock::now() + 5s;
    while (Clock::now() < end) {
      if (!Readable(c.V, 100ms)) continue;
      if (::recv(c.V, &ch, 1, 0) != 1 || ch == '\n') break;
      line.push_back(ch);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Reply reply;
    bool connectBack = false, auth = true;
    {
      std::lock_guard lock(FLock);
      FRequests.push_back(line);
      // An unscripted word keeps the default reply, Answer with OK.
      const auto it = FScript.find(line.substr(0, 7));
      if (it != FScript.end()) reply = it->second;
      connectBack = FConnectBack;
      auth = FAuth;
    }
    switch (reply.how) {
      case How::Silent: {
        std::lock_guard lock(FLock);
        // Kept open in FHeld, so the requester sees neither an answer nor a close until the fake
        // is destroyed.
        FHeld.push_back(std::move(c));
        return;
      }
      case How::Close:
        // Returning destroys c, which closes the connection without a word.
        return;
      case How::Answer:
        // Connects back before sending OK, so the data connection already exists when the receiver
        // reads the answer. The address follows the eight characters of word and blank and ends at
        // the next blank, past which ARCHIVE carries its start time.
        if (connectBack && (line.starts_with("CONNECT ") || line.starts_with("ARCHIVE ")) && reply.text == "OK") {
          const std::string rest = line.substr(8);
          EXPECT_TRUE(ConnectBack(rest.substr(0, rest.find(' ')), auth)) << line;
        }
        SendAll(c.V, reply.text + "\r\n");
        return;
    }
  }

  const std::string FIP;
  Fd FListen;
  uint16_t FPort = 0;
  const std::unique_ptr<std::mutex> FLockOwn = std::make_unique<std::mutex>();  // see Subscriber
  std::mutex& FLock = *FLockOwn;
  std::map<std::string, Reply> FScript;
  bool FConnectBack = true;
  bool FAuth = true;
  std::vector<std::string> FRequests;
  std::vector<Fd> FData;
  std::vector<Fd> FHeld;
  std::jthread FThread;  // last: joined before the sockets close
};

// --- the receiver with a callback that keeps what it gets ----------------------------------------

struct Report {
  TQZ_Result Code;
  std::string Message;
  // Compares code and message; the operator<< below lets gtest print mismatches readably.
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << ResultName(r.Code) << " \"" << r.Message << '"';
}

// Whatever holds a mutex lives on the heap: the thread sanitizer takes a
// mutex at a stack address reused by a later test for the same one, and
// reports lock orders across tests that never met.
struct Subscriber {
  // The receiver's callback is bound to Take on this object. The receiver is declared after the
  // lock and lists, so it is destroyed before them.
  Subscriber(const std::string& ip, uint16_t port)
      : Own(std::make_unique<TQZ_TcpReceiver>(-1, [this](const std::string& data) { Take(data); }, ip, port)),
        Rx(*Own) {}

  // The receiver signals an error by calling back with empty data. Its error code and message are
  // taken at once, before locking, and kept as a Report.
  void Take(const std::string& data) {
    const Report now = Now();
    std::lock_guard lock(Lock);
    if (data.empty())
      Errors.push_back(now);
    else
      Received.push_back(data);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(Lock);
    return Received;
  }
  std::vector<Report> Reports() {
    std::lock_guard lock(Lock);
    return Errors;
  }
  bool WaitForLines(size_t n) {
    return Eventually([&] { return Lines().size() >= n; });
  }
  // A snapshot of the receiver's current error code and message.
  Report Now() const { return {Rx.ErrorCode(), Rx.ErrorMessage()}; }

  const std::unique_ptr<std::mutex> LockOwn = std::make_unique<std::mutex>();
  std::mutex& Lock = *LockOwn;
  std::vector<std::string> Received;
  std::vector<Report> Errors;
  const std::unique_ptr<TQZ_TcpReceiver> Own;  // last: its threads end before what they write goes
  TQZ_TcpReceiver& Rx;
};

// Calls the periodic check every 50 ms as a device's reader does, until
// `done`, until the check gives up, or for 10 s; keeps each change of the error.
struct Watch {
  // Set when the check returned true, meaning the receiver gave up.
  bool GaveUp = false;
  std::vector<Report> Changes;
  bool Saw(const Report& r) const { return std::find(Changes.begin(), Changes.end(), r) != Changes.end(); }
  bool Is(const Report& r) const { return !Changes.empty() && Changes.back() == r; }
};

// done is tested before each check, so a condition already true on entry makes no call. Only
// changes of the error state are recorded, so a steady state appears once.
Watch CheckUntil(Subscriber& s, const std::function<bool(const Watch&)>& done) {
  Watch w;
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end && !done(w)) {
    w.GaveUp = s.Rx.CheckDataTransferInterrupted();
    const Report now = s.Now();
    if (w.Changes.empty() || !(w.Changes.back() == now)) w.Changes.push_back(now);
    if (w.GaveUp) break;
    std::this_thread::sleep_for(50ms);
  }
  return w;
}

// The state a check shows while the data connection has been silent past its limit.
const Report kInterrupted{QZ_Err_DataTransferInterrupted, "TcpReceiver data transfer interrupted. Please wait..."};
const Report kNoError{QZ_No_Err, ""};

// A real server on 127.0.0.1.
struct LiveServer {
  // Port 0 lets the system pick the server's port, read back through Server.Port().
  LiveServer() { EXPECT_TRUE(Server.StartServer(0, "127.0.0.1")) << Server.ErrorMessage(); }
  const std::unique_ptr<TQZ_TcpServer> Own = std::make_unique<TQZ_TcpServer>(-1);
  TQZ_TcpServer& Server = *Own;
};

// --- live data ------------------------------------------------------------------------------------

TEST(TcpReceiverLive, EveryLineOfTheServerArrivesVerbatimAndInOrderAndClosingUnsubscribes) {
  LiveServer live;
  Subscriber s("127.0.0.1", live.Server.Port());
  ASSERT_TRUE(s.Rx.OpenPort("")) << s.Rx.ErrorMessage();
  ASSERT_TRUE(Eventually([&] { return s.Rx.HasDataConnection(); }));
  // Opening subscribes, so the server now has this receiver as its only client.
  EXPECT_EQ(live.Server.ClientCount(), 1u);

  // A live report of 24 channels.
  std::string channels = "4400;123456";
  // 24 channels of four fields each push the line past 650 bytes.
  for (int ch = 1; ch <= 24; ++ch) channels += ";" + std::to_string(ch) + ";+1.234567890123E-05;0;+12.5";
  ASSERT_GT(channels.size(), 650u);
  std::vector<std::string> lines;
  // Six kinds of line in turn: short, trailing blanks, tab and high bytes, digits only, the long
  // channel line, and a leading blank with a growing tail. Each must come through unchanged.
  for (int i = 0; i < 300; ++i) {
    switch (i % 6) {
      case 0: lines.push_back("0100;" + std::to_string(i) + ";1.5E-09"); break;
      case 1: lines.push_back("2200; " + std::to_string(i) + "  "); break;  // blanks at the end
      case 2: lines.push_back("7015;\tTab;\xC2\xB5s;\xFF"); break;          // bytes over 127
      case 3: lines.push_back(std::to_string(i)); break;
      case 4: lines.push_back(channels + std::to_string(i)); break;
      default: lines.push_back(" leading;" + std::string(static_cast<size_t>(i), 'x')); break;
    }
  }
  // Each line is handed to the server for its subscribed clients.
  for (const auto& l : lines) live.Server.TakeDllData(l);
  ASSERT_TRUE(s.WaitForLines(lines.size())) << s.Lines().size() << " of " << lines.size();
  EXPECT_EQ(s.Lines(), lines);

  // Closing must unsubscribe, report no error and stop listening on the data port.
  EXPECT_TRUE(s.Rx.ClosePort()) << s.Rx.ErrorMessage();
  EXPECT_FALSE(s.Rx.PortIsOpened());
  EXPECT_EQ(live.Server.ClientCount(), 0u);
  EXPECT_EQ(s.Now(), kNoError);
  EXPECT_TRUE(s.Reports().empty()) << s.Reports().front();
  EXPECT_FALSE(Listening("127.0.0.1", s.Rx.DataPort()));
}

TEST(TcpReceiverLive, AServerThatGoesAwayIsReportedThroughTheCallback) {
  // Both stopping and destroying the server must reach the receiver as one ServerDown callback.
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    auto live = std::make_unique<LiveServer>();
    Subscriber s("127.0.0.1", live->Server.Port());
    ASSERT_TRUE(s.Rx.OpenPort("")) << s.Rx.ErrorMessage();
    live->Server.TakeDllData("0100;1");
    ASSERT_TRUE(s.WaitForLines(1));
    if (destroy)
      live.reset();
    else
      live->Server.StopServer();
    ASSERT_TRUE(Eventually([&] { return !s.Reports().empty(); }));
    EXPECT_EQ(s.Reports().front(), (Report{QZ_Err_ServerDown, "TCP-Server has closed"}));
    EXPECT_FALSE(s.Rx.HasDataConnection());
  }
}

// Runs under the thread sanitizer: quick, no sleeps.
TEST(TcpReceiverLive, ManyOpensAndClosesLeaveTheServerWithoutClients) {
  LiveServer live;
  Subscriber s("127.0.0.1", live.Server.Port());
  // Each round subscribes, may or may not get its line before the close, and unsubscribes; no
  // subscription may be left behind.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(s.Rx.OpenPort("")) << i << ": " << s.Rx.ErrorMessage();
    live.Server.TakeDllData(std::to_string(i));
    ASSERT_TRUE(s.Rx.ClosePort()) << i << ": " << s.Rx.ErrorMessage();
  }
  EXPECT_EQ(live.Server.ClientCount(), 0u);
  EXPECT_TRUE(s.Reports().empty()) << s.Reports().front();
  // Whatever came in between came whole and in order.
  const auto lines = s.Lines();
  // Lines may be missing but never duplicated or reordered, so their numbers strictly increase.
  for (size_t k = 1; k < lines.size(); ++k) EXPECT_LT(std::stoi(lines[k - 1]), std::stoi(lines[k])) << k;
  // And the receiver still works.
  ASSERT_TRUE(s.Rx.OpenPort("")) << s.Rx.ErrorMessage();
  live.Server.TakeDllData("last");
  ASSERT_TRUE(Eventually([&] { return !s.Lines().empty() && s.Lines().back() == "last"; }));
  EXPECT_TRUE(s.Rx.ClosePort());
  EXPECT_EQ(live.Server.ClientCount(), 0u);
}

// --- opening --------------------------------------------------------------------------------------

TEST(TcpReceiverOpen, AFailedOpenSaysWhyAndLeavesNothingListening) {
  // keep holds whatever serves the address alive for the whole case.
  struct Peer {
    std::string ip;
    uint16_t port;
    std::shared_ptr<void> keep;
  };
  const auto fake = [](const char* ip, FakeDataServer::Reply reply) {
    auto f = std::make_shared<FakeDataServer>(ip);
    f->On("CONNECT", std::move(reply));
    return Peer{ip, f->Port(), f};
  };
  const struct {
    const char* what;
    std::function<Peer()> peer;
    const char* mode;
    TQZ_Result code;
    const char* message;  // after a '|': our data address, then the rest
  } cases[] = {
      {"a log mode nobody logs",
       [] {
         // A real server refuses an unknown mode with ERR, which the receiver turns into
         // RequestDenied.
         auto live = std::make_shared<LiveServer>();
         return Peer{"127.0.0.1", live->Server.Port(), live};
       },
       "MODE=PHASELOG", QZ_Err_RequestDenied,
       "Request CONNECT |MODE=PHASELOG failed: ERR mode not available: MODE=PHASELOG"},
      {"nothing listens",
       [] {
         // Bound but not listening: a connect there is refused.
         auto s = std::make_shared<Fd>(BoundSocket("127.0.0.64"));
         return Peer{"127.0.0.64", LocalPort(s->V), s};
       },
       "", QZ_Err_ConnectFailed, "No connection to TCP-Server"},
      {"accepted, never answered",
       [] {
         // Listening, never accepting: the system completes the connect.
         auto s = std::make_shared<Fd>(BoundSocket("127.0.0.63"));
         ::listen(s->V, 4);
         return Peer{"127.0.0.63", LocalPort(s->V), s};
       },
       "", QZ_Err_RequestTimeout, "CONNECT-Request timed out"},
      {"an empty answer", [&] { return fake("127.0.0.61", {FakeDataServer::How::Answer, ""}); }, "",
       QZ_Err_RequestTimeout, "CONNECT-Request timed out"},
      {"closed without answering", [&] { return fake("127.0.0.61", {FakeDataServer::How::Close, ""}); }, "",
       QZ_Err_RequestFailed, "Start Data failed: TCP-Server closed connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Peer peer = c.peer();
    Subscriber s(peer.ip, peer.port);
    // A 500 ms request limit keeps the time-out cases short.
    s.Rx.SetRequestLimitMs(500);
    const auto start = Clock::now();
    EXPECT_FALSE(s.Rx.OpenPort(c.mode));
    EXPECT_LT(Clock::now() - start, 10s);
    // The receiver has opened a data port even though the open failed, and the message and
    // listening checks depend on it.
    ASSERT_NE(s.Rx.DataPort(), 0);
    std::string message = c.message;
    if (const size_t bar = message.find('|'); bar != std::string::npos)
      message.replace(bar, 1, "127.0.0.1:" + std::to_string(s.Rx.DataPort()) + " ");
    EXPECT_EQ(s.Now(), (Report{c.code, message}));
    EXPECT_FALSE(s.Rx.PortIsOpened());
    EXPECT_FALSE(s.Rx.Connected());
    // A failed open must not leave the data port accepting connections.
    EXPECT_FALSE(Listening("127.0.0.1", s.Rx.DataPort()));
  }
}

// --- silence ----------------------------------------------------------------------------------------

TEST(TcpReceiverSilence, ALiveServerAnswersTheLivenessCheckAndTheSubscriptionStays) {
  LiveServer live;
  Subscriber s("127.0.0.1", live.Server.Port());
  // With a 500 ms silence limit and no data sent, the check soon reports the interruption.
  s.Rx.SetSilenceLimit(500ms);
  ASSERT_TRUE(s.Rx.OpenPort("")) << s.Rx.ErrorMessage();
  ASSERT_TRUE(Eventually([&] { return s.Rx.HasDataConnection(); }));
  // Waits until the interruption has appeared and then cleared again.
  const Watch w = CheckUntil(s, [](const Watch& w) { return w.Saw(kInterrupted) && w.Is(kNoError); });
  EXPECT_FALSE(w.GaveUp);
  EXPECT_TRUE(w.Saw(kInterrupted));
  EXPECT_EQ(s.Now(), kNoError) << "the server's OK clears the interruption";
  EXPECT_EQ(live.Server.ClientCount(), 1u);
  EXPECT_TRUE(s.Rx.HasDataConnection());
  // Data still flow on the same subscription afterwards.
  live.Server.TakeDllData("0100;after");
  ASSERT_TRUE(s.WaitForLines(1));
  EXPECT_EQ(s.Lines(), std::vector<std::string>{"0100;after"});
}

TEST(TcpReceiverSilence, TheAnswerToTheLivenessCheckDecidesBetweenKeepingResubscribingAndGivingUp) {
  enum TThen { Keep, Resubscribe, GiveUp };
  const struct {
    const char* what;
    FakeDataServer::Reply reply;  // "@": our data address
    TThen then;
  } cases[] = {
      {"OK", {FakeDataServer::How::Answer, "OK"}, Keep},
      {"unknown client (the server restarted)", {FakeDataServer::How::Answer, "Unknown client: @"}, Resubscribe},
      {"no answer", {FakeDataServer::How::Silent, ""}, GiveUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDataServer fake("127.0.0.65");
    Subscriber s(fake.IP(), fake.Port());
    s.Rx.SetSilenceLimit(500ms);
    s.Rx.SetRequestLimitMs(500);
    ASSERT_TRUE(s.Rx.OpenPort("")) << s.Rx.ErrorMessage();
    ASSERT_TRUE(Eventually([&] { return s.Rx.HasDataConnection(); }));
    // The receiver's data address as named in its CONNECT; both replies and expected requests are
    // built from it.
    const std::string us = s.Rx.DataServerIPAndPort();
    FakeDataServer::Reply reply = c.reply;
    if (const size_t at = reply.text.find('@'); at != std::string::npos) reply.text.replace(at, 1, us);
    // Scripted after the open, so the reply applies only to the liveness checks.
    fake.On("TRYBABY", reply);

    switch (c.then) {
      case Keep: {
        // Stops after the second liveness request, once the error has cleared.
        const Watch w = CheckUntil(s, [&](const Watch& w) {
          return fake.Count("TRYBABY") >= 2 && w.Is(kNoError);
        });
        EXPECT_FALSE(w.GaveUp);
        EXPECT_TRUE(w.Saw(kInterrupted));
        const auto requests = fake.Requests();
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(requests[0], "CONNECT " + us);
        // Every request after CONNECT is a liveness check naming the same address, and no second
        // data connection is opened.
        for (size_t k = 1; k < requests.size(); ++k) EXPECT_EQ(requests[k], "TRYBABY " + us) << k;
        EXPECT_EQ(fake.DataConnections(), 1u);
        break;
      }
      case Resubscribe: {
        // Waits for a second CONNECT and its data connection.
        const Watch w = CheckUntil(s, [&](const Watch&) {
          return fake.Count("CONNECT") >= 2 && fake.DataConnections() >= 2 && s.Rx.HasDataConnection();
        });
        // Back to the default OK, so later checks keep the new subscription instead of
        // resubscribing again.
        fake.On("TRYBABY", {});
        EXPECT_FALSE(w.GaveUp);
        const auto requests = fake.Requests();
        ASSERT_GE(requests.size(), 4u);
        EXPECT_EQ(requests[0], "CONNECT " + us);
        EXPECT_EQ(requests[1], "TRYBABY " + us);
        EXPECT_EQ(requests[2], "DISCONN " + us);
        // The new CONNECT names the receiver's current data address, which may differ from the
        // first.
        EXPECT_EQ(requests[3], "CONNECT " + s.Rx.DataServerIPAndPort());
        ASSERT_EQ(fake.DataConnections(), 2u);
        // Lines on the second data connection arrive.
        EXPECT_TRUE(fake.SendLine("0100;again"));
        ASSERT_TRUE(s.WaitForLines(1));
        EXPECT_EQ(s.Lines(), std::vector<std::string>{"0100;again"});
        EXPECT_TRUE(s.Rx.PortIsOpened());
        EXPECT_EQ(s.Now(), kNoError);
        break;
      }
      case GiveUp: {
        // Never done: runs until the check gives up or 10 s pass.
        const Watch w = CheckUntil(s, [](const Watch&) { return false; });
        EXPECT_TRUE(w.GaveUp);
        EXPECT_TRUE(w.Saw(kInterrupted));
        EXPECT_EQ(s.Now(),
                  (Report{QZ_Err_RequestTimeout, "TcpReceiver data transfer interrupted (1). Please wait..."}));
        // A silent fake gets no further request after the unanswered liveness check.
        EXPECT_EQ(fake.Requests(), (std::vector<std::string>{"CONNECT " + us, "TRYBABY " + us}));
        break;
      }
    }
  }
}

// --- the data port ------------------------------------------------------------------------------------

TEST(TcpReceiverDataPort, OnlyTheServersHostDeliversLinesAndOnlyOnOneConnection) {
  FakeDataServer fake("127.0.0.66");
  // Off, so the test decides which host connects to the data port and when.
  fake.SetConnectBack(false);
  Subscriber s(fake.IP(), fake.Port());
  ASSERT_TRUE(s.Rx.OpenPort("")) << s.Rx.ErrorMessage();
  const auto [ourIP, ourPort] = Split(s.Rx.DataServerIPAndPort());
  ASSERT_EQ(ourPort, s.Rx.DataPort());
  // Another host, while the data port is free.
  {
    Fd foreign = ConnectFrom("127.0.0.62", ourIP, ourPort);
    ASSERT_GE(foreign.V, 0);
    SendAll(foreign.V, kAuth + "\r\n0100;foreign\r\n");
    EXPECT_TRUE(SeesEnd(foreign.V, 7s));
  }
  ASSERT_TRUE(fake.ConnectBack(s.Rx.DataServerIPAndPort(), true));
  EXPECT_TRUE(fake.SendLine("0100;server"));
  ASSERT_TRUE(s.WaitForLines(1));
  // The server's host again, while its data connection is up: refused, the first one stays.
  {
    // A second connection from the server's own address while the first is up is closed as well.
    Fd second = ConnectFrom(fake.IP(), ourIP, ourPort);
    ASSERT_GE(second.V, 0);
    SendAll(second.V, kAuth + "\r\n0100;second\r\n");
    EXPECT_TRUE(SeesEnd(second.V, 7s));
  }
  EXPECT_TRUE(fake.SendLine("0100;still"));
  ASSERT_TRUE(s.WaitForLines(2));
  // Only the server's lines on its first connection arrive.
  EXPECT_EQ(s.Lines(), (std::vector<std::string>{"0100;server", "0100;still"}));
}

TEST(TcpReceiverDataPort, AConnectionWithoutTheAuthenticationLineIsClosedAndDeliversNothing) {
  // Both at once, so the test waits for the limit once.
  const char* const firstLines[] = {"", "0100;1"};
  std::vector<std::unique_ptr<FakeDataServer>> fakes;
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (size_t k = 0; k < std::size(firstLines); ++k) {
    // A separate address per case, so both fakes and receivers run side by side.
    fakes.push_back(std::make_unique<FakeDataServer>(k == 0 ? "127.0.0.67" : "127.0.0.68"));
    fakes[k]->SetConnectBack(false);
    subs.push_back(std::make_unique<Subscriber>(fakes[k]->IP(), fakes[k]->Port()));
    ASSERT_TRUE(subs[k]->Rx.OpenPort("")) << subs[k]->Rx.ErrorMessage();
    // auth false: the data connection opens without the authentication line.
    ASSERT_TRUE(fakes[k]->ConnectBack(subs[k]->Rx.DataServerIPAndPort(), false));
    // The first fake sends nothing at all, the second a report line in place of the authentication
    // line.
    if (*firstLines[k]) {
      EXPECT_TRUE(fakes[k]->SendLine(firstLines[k]));
    }
  }
  for (size_t k = 0; k < std::size(firstLines); ++k) {
    SCOPED_TRACE(*firstLines[k] ? "a report line first" : "nothing");
    // The receiver must close both connections within 7 s and deliver nothing from either.
    EXPECT_TRUE(fakes[k]->LatestEnded(7s));
    EXPECT_TRUE(subs[k]->Lines().empty());
  }
}

TEST(TcpReceiverDataPort, ALineOverTheLimitClosesTheDataConnectionAndIsNeverDelivered) {
  // The longest allowed line passes; one byte more closes the connection.
  const struct {
    size_t length;
    bool taken;
  } cases[] = {{TQZ_TcpReceiver::kMaxLineLength, true}, {TQZ_TcpReceiver::kMaxLineLength + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    FakeDataServer fake("127.0.0.69");
    Subscriber s(fake.IP(), fake.Port());
    ASSERT_TRUE(s.Rx.OpenPort("")) << s.Rx.ErrorMessage();
    ASSERT_TRUE(Eventually([&] { return s.Rx.HasDataConnection(); }));
    std::string big(c.length, '7');
    // Overwrites the first five characters, so the length stays exactly c.length.
    big.replace(0, 5, "0100;");
    EXPECT_TRUE(fake.SendLine("0100;before"));
    fake.SendLine(big);
    fake.SendLine("0100;after");
    if (c.taken) {
      ASSERT_TRUE(s.WaitForLines(3)) << s.Lines().size()
                                     << " lines, data connection closed: " << fake.LatestEnded(100ms);
      EXPECT_EQ(s.Lines(), (std::vector<std::string>{"0100;before", big, "0100;after"}));
    } else {
      // The line before arrived, while the over-long line and everything after it are lost with
      // the connection.
      EXPECT_TRUE(fake.LatestEnded(7s));
      EXPECT_EQ(s.Lines(), std::vector<std::string>{"0100;before"});
      // The connection is closed before the receiver hears of it.
      EXPECT_TRUE(Eventually([&] { return !s.Rx.HasDataConnection(); }));
    }
  }
}

// --- the device ----------------------------------------------------------------------------------------

TEST(TcpReceiverDevice, ALineBecomesAServerRecordWithItsDecimalLength) {
  // 40 and 700 characters long, so the records carry two- and three-digit lengths.
  const std::string line40 = "0100;" + std::string(35, '3');
  const std::string line700 = "4400;" + std::string(695, '5');
  const struct {
    std::string line, record;
  } cases[] = {
      {"7", std::string("\x01" "1" "\x02") + "7"},
      {line40, std::string("\x01" "40" "\x02") + line40},
      {line700, std::string("\x01" "700" "\x02") + line700},
  };
  // A record is byte 0x01, the line's length in decimal digits, byte 0x02, then the line itself.
  for (const auto& c : cases) EXPECT_EQ(TQZ_TcpDevice::ServerRecord(c.line), c.record) << c.line.size();
}

TEST(TcpReceiverDevice, LiveLinesReachTheReceiveBufferAsServerRecordsAndALostServerBecomesTheDevicesError) {
  LiveServer live;
  // The device opens its own receiver, reached through Receiver().
  auto devOwn = std::make_unique<TQZ_TcpDevice>(-1, "127.0.0.1", live.Server.Port());
  TQZ_TcpDevice& dev = *devOwn;
  std::string error;
  ASSERT_TRUE(dev.OpenPort(error)) << error;
  EXPECT_TRUE(dev.PortIsOpened());
  ASSERT_TRUE(Eventually([&] { return dev.Receiver().HasDataConnection(); }));
  const std::string line40 = "0100;1234567890;+1.234567E-09;abcdefghij";
  ASSERT_EQ(line40.size(), 40u);
  live.Server.TakeDllData(line40);
  live.Server.TakeDllData("2200;7");
  // 1 + 2 + 1 + 40 = 44 bytes; the second record is 1 + 1 + 1 + 6 = 9.
  const std::string first = std::string("\x01" "40" "\x02") + line40;
  const std::string second = std::string("\x01" "6" "\x02") + "2200;7";
  // Waits until a peek over both records' length returns data.
  ASSERT_TRUE(Eventually([&] { return !dev.PeekData(static_cast<uint32_t>(first.size() + second.size())).empty(); }));
  // Peeking leaves the bytes buffered, so the read that follows gets the same record.
  EXPECT_EQ(dev.PeekData(44), first);
  EXPECT_EQ(dev.DeviceRead(44), first);
  EXPECT_EQ(dev.DeviceRead(static_cast<uint32_t>(second.size())), second);
  // The two reads consumed everything.
  EXPECT_TRUE(dev.PeekData(1).empty());

  // A stopped server becomes the device's own error code and message.
  live.Server.StopServer();
  ASSERT_TRUE(Eventually([&] { return dev.ErrorCode() != QZ_No_Err; }));
  EXPECT_EQ(dev.ErrorCode(), QZ_Err_ServerDown);
  EXPECT_EQ(dev.ErrorMessage(), "TCP-Server has closed");
}

TEST(TcpReceiverDevice, WritingIsTakenAsDoneAndSendsNothing) {
  FakeDataServer fake("127.0.0.60");
  auto devOwn = std::make_unique<TQZ_TcpDevice>(-1, fake.IP(), fake.Port());
  TQZ_TcpDevice& dev = *devOwn;
  std::string error;
  ASSERT_TRUE(dev.OpenPort(error)) << error;
  ASSERT_TRUE(Eventually([&] { return dev.Receiver().HasDataConnection(); }));
  // Reports success although nothing goes out: neither the data connection nor the request side
  // sees the bytes.
  EXPECT_TRUE(dev.DeviceWrite("0100;cmd\r\n"));
  EXPECT_FALSE(fake.LatestReadable(300ms)) << "nothing on the data connection";
  EXPECT_EQ(fake.Requests(), std::vector<std::string>{"CONNECT " + dev.DataServerIPAndPort()});
}

TEST(TcpReceiverDevice, AFailedOpenGivesTheReceiversReason) {
  // Bound but never listening, so the connect is refused.
  const Fd notListening = BoundSocket("127.0.0.64");
  auto devOwn = std::make_unique<TQZ_TcpDevice>(-1, "127.0.0.64", LocalPort(notListening.V));
  TQZ_TcpDevice& dev = *devOwn;
  std::string error;
  EXPECT_FALSE(dev.OpenPort(error));
  EXPECT_EQ(error, "No connection to TCP-Server");
  EXPECT_EQ(dev.ErrorCode(), QZ_Err_ConnectFailed);
  EXPECT_FALSE(dev.PortIsOpened());
}

}  // namespace

// --- the archive ------------------------------------------------------------------------------------

namespace {

// A record as the data server sends it: start, end (little-endian doubles), data length, data.
std::string ArchiveRecord(double start, double end, const std::string& data, int32_t length = -2) {
  // A 20-byte header: start at offset 0, end at 8, length at 16. memcpy writes the host's byte
  // order.
  std::string r(20, '\0');
  std::memcpy(r.data(), &start, 8);
  std::memcpy(r.data() + 8, &end, 8);
  // -2 means the true data length; other values let a test send a length that does not match the
  // data.
  const int32_t n = length == -2 ? static_cast<int32_t>(data.size()) : length;
  std::memcpy(r.data() + 16, &n, 4);
  return r + data;
}

// Everything the device has received so far, read as the report reader would.
std::string Drain(TQZ_TcpDevice& d) {
  std::string all;
  // Reads in pieces of at most 255 bytes until the buffer is empty.
  for (uint32_t n; (n = std::min<uint32_t>(d.BufferAmount(), 255)) > 0;) all += d.DeviceRead(n);
  return all;
}

}  // namespace

TEST(TcpReceiverArchive, ARangeFetchesItsHoursInOrderAndEndsWithTheEndOfTheArchive) {
  FakeDataServer fake("127.0.0.66");
  // 13:20 to 15:10 on one day, a range that touches three hours.
  const double start = EncodeDateTime(2019, 9, 27, 13, 20);
  const double end = EncodeDateTime(2019, 9, 27, 15, 10);
  auto device = TQZ_TcpDevice::CreateArchive(-1, fake.IP(), fake.Port(), start, end);
  std::string error;
  ASSERT_TRUE(device->OpenPort(error)) << error;
  ASSERT_FALSE(fake.Requests().empty());
  // The archive open names the range start, written as YYYYMMDD_HHMMSS.
  EXPECT_EQ(fake.Requests()[0], "ARCHIVE " + device->DataServerIPAndPort() + " 20190927_132000");

  std::string got, sent;
  // The first hour starts at the range start and the following ones on the full hour.
  const char* const stamps[] = {"20190927_132000", "20190927_140000", "20190927_150000"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Eventually([&] {
      // The device must stay open while hours remain; draining here empties the buffer as data
      // arrive.
      EXPECT_FALSE(device->CheckDeviceClosed());
      got += Drain(*device);
      return fake.Count("GETDATA") > static_cast<size_t>(i);
    })) << "no GETDATA for hour " << i;
    // The receiver may ask for the next hour before this one's data come: the i-th request is this hour's.
    std::vector<std::string> gets;
    for (const std::string& r : fake.Requests())
      if (r.rfind("GETDATA", 0) == 0) gets.push_back(r);
    ASSERT_GT(gets.size(), static_cast<size_t>(i));
    EXPECT_EQ(gets[static_cast<size_t>(i)], "GETDATA " + device->DataServerIPAndPort() + " " + stamps[i]);
    // One entry per record: a length byte and a report.
    const std::string entries = std::string("\x03") + "\x70\x15" + static_cast<char>('a' + i);
    // Each record starts five minutes into its hour: 13:05, 14:05, 15:05.
    const double minute = EncodeDateTime(2019, 9, 27, 13 + i, 5);
    ASSERT_TRUE(fake.Send(ArchiveRecord(minute, minute + 1.0 / 1440, entries)));
    sent += entries;
  }
  // A record past the end: the range is done.
  ASSERT_TRUE(fake.Send(ArchiveRecord(EncodeDateTime(2019, 9, 27, 15, 20), EncodeDateTime(2019, 9, 27, 15, 21),
                                      "\x01z")));
  // The record from 15:20 lies past the end at 15:10, so its entry must not be delivered and the
  // device closes.
  ASSERT_TRUE(Eventually([&] {
    got += Drain(*device);
    return got.size() >= sent.size() && device->CheckDeviceClosed();
  })) << got.size() << " of " << sent.size() << " bytes; " << device->ErrorMessage();
  // Exactly the three hours' entries, in order.
  EXPECT_EQ(got, sent);
  EXPECT_EQ(device->ErrorCode(), QZ_Err_EndOfFile);
  EXPECT_EQ(device->ErrorMessage(), "End of archive data");
}

TEST(TcpReceiverArchive, ARecordOfAnImpossibleLengthClosesTheDataConnection) {
  // A negative length and one past the record maximum.
  for (const int32_t length : {-1, TQZ_TcpReceiver::kMaxRecordLength + 1}) {
    SCOPED_TRACE(length);
    FakeDataServer fake("127.0.0.67");
    const double start = EncodeDateTime(2019, 9, 27, 13, 0);
    // The end is 0 here; only the first record matters.
    auto device = TQZ_TcpDevice::CreateArchive(-1, fake.IP(), fake.Port(), start, 0);
    std::string error;
    ASSERT_TRUE(device->OpenPort(error)) << error;
    ASSERT_TRUE(fake.Send(ArchiveRecord(start, start, "", length)));
    EXPECT_TRUE(fake.LatestEnded(5s));
    // The device may report either the bad record or the closed connection first, so either code
    // passes.
    EXPECT_TRUE(Eventually([&] { return device->ErrorCode() == QZ_Err_ReceiveServerFailed ||
                                        device->ErrorCode() == QZ_Err_ServerDown; }));
  }
}
