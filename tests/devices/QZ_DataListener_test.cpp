// The data listener against plain client sockets, each test on a loopback
// address of its own (127.0.0.41 to .49). The handlers write down every call;
// the clients see what the listener did to their connections.

#include "devices/QZ_DataListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/LoopbackSockets.h"

namespace {

using namespace std::chrono_literals;
using vel_test::ConnectFrom;
using vel_test::Readable;
using vel_test::TFd;
using vel_test::WaitUntil;
using TBusyPolicy = TQZ_DataListener::TBusyPolicy;
using TEvents = std::vector<std::string>;

constexpr const char* kLocalIp = "127.0.0.1";

// "<ip>:<port>" of a socket's own end, or of its peer's.
std::string EndText(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if ((peer ? ::getpeername : ::getsockname)(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// The event the listener gives for taking this client's connection.
std::string ConnectedEvent(int client) { return "connected " + EndText(client, false) + " " + EndText(client, true); }

// The listener closed the client's connection: its end reads end-of-stream or a reset.
bool ClosedByListener(int client) {
  if (!Readable(client, 10000ms)) return false;
  char c;
  return ::recv(client, &c, 1, 0) <= 0;
}

bool Send(int client, std::string_view bytes) {
  return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the handlers heard: one event a call, the bytes apart. Takes
// connections from one address only; Received and Tick answer as told.
class TRecorder {
 public:
  TQZ_DataListener::THandlers Handlers(const std::string& allowedIP) {
    TQZ_DataListener::THandlers h;
    h.Allowed = [allowedIP](const std::string& peerIP, const std::string&) { return peerIP == allowedIP; };
    h.Connected = [this](const std::string& peer, const std::string& local) {
      Add("connected " + peer + " " + local);
    };
    h.Refused = [this](const std::string& peer, const std::string&, bool foreign) {
      Add("refused " + peer + (foreign ? " foreign" : " busy"));
    };
    h.Disconnected = [this](int error) { Add("disconnected " + std::to_string(error)); };
    h.Received = [this](std::string_view bytes) {
      std::lock_guard lock(FLock);
      Late();
      FBytes += bytes;
      FLargestChunk = std::max(FLargestChunk, bytes.size());
      return receivedAnswer.load();
    };
    h.Tick = [this] {
      Late();
      return tickAnswer.load();
    };
    return h;
  }

  TEvents Events() const {
    std::lock_guard lock(FLock);
    return FEvents;
  }
  std::string Bytes() const {
    std::lock_guard lock(FLock);
    return FBytes;
  }
  size_t LargestChunk() const {
    std::lock_guard lock(FLock);
    return FLargestChunk;
  }
  bool WaitForEvents(size_t n) const {
    return WaitUntil([&] { return Events().size() >= n; });
  }

  std::atomic<bool> receivedAnswer{true};
  std::atomic<bool> tickAnswer{true};
  // Set by the test once no handler may run any more; lateCall tells whether one did.
  std::atomic<bool> over{false};
  std::atomic<bool> lateCall{false};

 private:
  void Late() {
    if (over) lateCall = true;
  }
  void Add(std::string event) {
    std::lock_guard lock(FLock);
    Late();
    FEvents.push_back(std::move(event));
  }

  mutable std::mutex FLock;
  TEvents FEvents;
  std::string FBytes;
  size_t FLargestChunk = 0;
};

std::unique_ptr<TQZ_DataListener> Listen(const std::string& ip, TBusyPolicy policy, TRecorder& recorder,
                                         const std::string& allowedIP) {
  std::string error;
  auto l = TQZ_DataListener::Start(ip, 0, policy, recorder.Handlers(allowedIP), error);
  EXPECT_TRUE(l) << "cannot listen on " << ip << ": " << error;
  return l;
}

TEST(DataListener, AForeignPeerIsRefusedAndNoneOfItsBytesArrive) {
  TRecorder rec;
  const auto l = Listen(kLocalIp, TBusyPolicy::Replace, rec, kLocalIp);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->IP(), kLocalIp);

  TFd foreign(ConnectFrom("127.0.0.41", kLocalIp, l->Port()));
  ASSERT_GE(foreign.fd, 0) << std::strerror(errno);
  Send(foreign.fd, "foreign bytes");
  EXPECT_TRUE(ClosedByListener(foreign.fd));
  ASSERT_TRUE(rec.WaitForEvents(1));
  EXPECT_EQ(rec.Events(), TEvents{"refused " + EndText(foreign.fd, false) + " foreign"});
  EXPECT_FALSE(l->HasConnection());

  // The refusal took no place: the allowed peer is taken next, and only its bytes arrive.
  TFd own(ConnectFrom(kLocalIp, kLocalIp, l->Port()));
  ASSERT_GE(own.fd, 0) << std::strerror(errno);
  ASSERT_TRUE(Send(own.fd, "own"));
  EXPECT_TRUE(WaitUntil([&] { return rec.Bytes().size() >= 3; }));
  EXPECT_EQ(rec.Bytes(), "own");
  EXPECT_EQ(rec.Events().back(), ConnectedEvent(own.fd));
  EXPECT_TRUE(l->HasConnection());
}

TEST(DataListener, ASecondConnectionIsRefusedOrReplacesTheFirstAsThePolicySays) {
  struct TCase {
    const char* name;
    TBusyPolicy policy;
    const char* ip;
  };
  for (const TCase& c : {TCase{"refuse", TBusyPolicy::Refuse, "127.0.0.42"},
                         TCase{"replace", TBusyPolicy::Replace, "127.0.0.43"}}) {
    SCOPED_TRACE(c.name);
    TRecorder rec;
    const auto l = Listen(c.ip, c.policy, rec, c.ip);
    ASSERT_TRUE(l);
    TFd first(ConnectFrom(c.ip, c.ip, l->Port()));
    ASSERT_GE(first.fd, 0) << std::strerror(errno);
    ASSERT_TRUE(rec.WaitForEvents(1));
    TFd second(ConnectFrom(c.ip, c.ip, l->Port()));
    ASSERT_GE(second.fd, 0) << std::strerror(errno);
    const bool replace = c.policy == TBusyPolicy::Replace;
    const TEvents expected = replace ? TEvents{ConnectedEvent(first.fd), "disconnected -1", ConnectedEvent(second.fd)}
                                     : TEvents{ConnectedEvent(first.fd), "refused " + EndText(second.fd, false) + " busy"};

    EXPECT_TRUE(ClosedByListener(replace ? first.fd : second.fd));
    ASSERT_TRUE(Send(replace ? second.fd : first.fd, "kept"));
    EXPECT_TRUE(WaitUntil([&] { return rec.Bytes() == "kept"; })) << rec.Bytes();
    EXPECT_EQ(rec.Events(), expected);
    EXPECT_TRUE(l->HasConnection());
  }
}

// Every way the taken connection ends; a new one is taken after it, so that
// each handler call the end caused is written down before that one's.
TEST(DataListener, TheWayAConnectionEndsDecidesWhatDisconnectedHears) {
  enum TEnd { ReceivedSaysNo, TickSaysNo, PeerCloses, Dropped };
  struct TCase {
    const char* name;
    TEnd end;
    const char* ip;
    std::optional<int> error;  // none: Disconnected is not called
  };
  const TCase cases[] = {
      {"Received returns false", ReceivedSaysNo, "127.0.0.44", -1},
      {"Tick returns false", TickSaysNo, "127.0.0.45", -1},
      {"the peer closes", PeerCloses, "127.0.0.46", 0},
      {"DropConnection", Dropped, "127.0.0.47", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRecorder rec;
    rec.receivedAnswer = c.end != ReceivedSaysNo;
    rec.tickAnswer = c.end != TickSaysNo;
    const auto l = Listen(c.ip, TBusyPolicy::Refuse, rec, c.ip);
    ASSERT_TRUE(l);
    TFd client(ConnectFrom(c.ip, c.ip, l->Port()));
    ASSERT_GE(client.fd, 0) << std::strerror(errno);
    ASSERT_TRUE(rec.WaitForEvents(1));
    TEvents expected{ConnectedEvent(client.fd)};

    if (c.end == ReceivedSaysNo) {
      ASSERT_TRUE(Send(client.fd, "x"));
    }
    if (c.end == Dropped) l->DropConnection();
    if (c.end == PeerCloses) {
      client.Reset();
    } else {
      EXPECT_TRUE(ClosedByListener(client.fd));
    }
    EXPECT_TRUE(WaitUntil([&] { return !l->HasConnection(); }));

    TFd next(ConnectFrom(c.ip, c.ip, l->Port()));
    ASSERT_GE(next.fd, 0) << std::strerror(errno);
    if (c.error) expected.push_back("disconnected " + std::to_string(*c.error));
    expected.push_back(ConnectedEvent(next.fd));
    EXPECT_TRUE(rec.WaitForEvents(expected.size()));
    EXPECT_EQ(rec.Events(), expected);
    EXPECT_TRUE(l->HasConnection());
  }
}

TEST(DataListener, BytesArriveWholeAndInOrderInChunksOfAtMost64KiB) {
  constexpr const char* kIp = "127.0.0.49";
  TRecorder rec;
  const auto l = Listen(kIp, TBusyPolicy::Refuse, rec, kIp);
  ASSERT_TRUE(l);
  TFd client(ConnectFrom(kIp, kIp, l->Port()));
  ASSERT_GE(client.fd, 0) << std::strerror(errno);
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  ASSERT_TRUE(Send(client.fd, sent));
  EXPECT_TRUE(WaitUntil([&] { return rec.Bytes().size() >= sent.size(); }));
  EXPECT_TRUE(rec.Bytes() == sent) << "the bytes came changed or out of order";
  EXPECT_LE(rec.LargestChunk(), 0x10000u);

  // The port is the listener's: a second start on it fails with the system's word.
  std::string error;
  TRecorder other;
  EXPECT_FALSE(TQZ_DataListener::Start(kIp, l->Port(), TBusyPolicy::Refuse, other.Handlers(kIp), error));
  EXPECT_EQ(error, std::system_category().message(EADDRINUSE));
}

TEST(DataListener, AfterTheDestructorNoHandlerRunsAndNothingIsOpen) {
  constexpr const char* kIp = "127.0.0.48";
  TRecorder rec;
  auto l = Listen(kIp, TBusyPolicy::Replace, rec, kIp);
  ASSERT_TRUE(l);
  const uint16_t port = l->Port();
  TFd client(ConnectFrom(kIp, kIp, port));
  ASSERT_GE(client.fd, 0) << std::strerror(errno);
  ASSERT_TRUE(rec.WaitForEvents(1));
  const TEvents before = rec.Events();

  l.reset();
  rec.over = true;
  EXPECT_TRUE(ClosedByListener(client.fd));
  Send(client.fd, "late bytes");
  client.Reset();
  TFd late(ConnectFrom(kIp, kIp, port));
  EXPECT_LT(late.fd, 0) << "the port still listens";
  EXPECT_EQ(errno, ECONNREFUSED);
  // A thread left running would tick within 200 ms; give it three chances.
  EXPECT_FALSE(WaitUntil([&] { return rec.lateCall.load(); }, 600ms));
  EXPECT_EQ(rec.Events(), before) << "the destructor called a handler";
}

}  // namespace
