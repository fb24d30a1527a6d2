// The fake network counter against plain sockets that play the program: its
// requests on port 1024, and a listening socket for the data connection.

#include "support/FakeNetworkCounter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/DeviceTestSupport.h"
#include "devices/QZ_CdcBlock.h"
#include "devices/QZ_CounterInterface.h"

using namespace std::chrono_literals;
using vel_test::TFakeAnswer;
using vel_test::TFakeNetworkCounter;
using vel_test::TFakeRequestKind;

namespace {

// Addresses of these tests' own, away from those the device tests take.
constexpr const char* kCounterA = "127.0.0.201";
constexpr const char* kCounterB = "127.0.0.202";
constexpr const char* kCounterC = "127.0.0.203";
constexpr const char* kCounterD = "127.0.0.204";
constexpr const char* kCounterE = "127.0.0.205";
constexpr auto kLimit = 5s;

class TFd {
 public:
  explicit TFd(int fd = -1) : fd(fd) {}
  ~TFd() {
    if (fd >= 0) close(fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int fd;
};

sockaddr_in Endpoint(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

bool Readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// The program's side: a data server on 127.0.0.1 at a port of the system's choice.
class TProgram {
 public:
  TProgram() : FListen(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = Endpoint("127.0.0.1", 0);
    socklen_t len = sizeof a;
    if (bind(FListen.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(FListen.fd, 4) == 0 &&
        getsockname(FListen.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }

  // Our address in the counter's form: 4 bytes, ':', the port high byte first.
  std::string AddressBytes() const {
    return std::string{127, 0, 0, 1, ':', static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  }
  std::string Request(std::string_view prefix) const { return std::string(prefix) + AddressBytes() + "\r\n"; }

  // A request on a connection of its own, left open for the test.
  static std::unique_ptr<TFd> Send(const char* counter, const std::string& bytes) {
    auto c = std::make_unique<TFd>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = Endpoint(counter, TFakeNetworkCounter::kManagementPort);
    if (connect(c->fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      return nullptr;
    return c;
  }

  // One request on a connection of its own: the answer line, "<closed>" when
  // the counter closed without one, "<none>" when nothing came in time.
  static std::string Exchange(const char* counter, const std::string& bytes) {
    TFd c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = Endpoint(counter, TFakeNetworkCounter::kManagementPort);
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return "<connect failed>";
    if (send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      return "<send failed>";
    std::string in;
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (in.find("\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms || !Readable(c.fd, left)) return "<none>";
      char buf[64];
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) return in.empty() ? "<closed>" : in;
      in.append(buf, static_cast<size_t>(n));
    }
    return in.substr(0, in.find("\r\n"));
  }

  // Waits for the counter's data connection; the peer's address goes to peer.
  bool AcceptData(std::string& peer) {
    if (!Readable(FListen.fd, kLimit)) return false;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int fd = accept(FListen.fd, reinterpret_cast<sockaddr*>(&from), &len);
    if (fd < 0) return false;
    FData = std::make_unique<TFd>(fd);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    peer = text;
    return true;
  }

  // Bytes of the data connection until `enough` says so; false when it ended or the limit passed.
  template <class Enough>
  bool ReadData(std::string& into, Enough enough) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!enough(into)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms || !Readable(FData->fd, left)) return false;
      char buf[4096];
      const ssize_t n = recv(FData->fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      into.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // What the data connection holds now, without waiting.
  std::string DataWaiting() {
    std::string in;
    char buf[4096];
    ssize_t n;
    while (Readable(FData->fd, 0ms) && (n = recv(FData->fd, buf, sizeof buf, 0)) > 0)
      in.append(buf, static_cast<size_t>(n));
    return in;
  }

  // True once the counter has closed the data connection (what it still sends is read away).
  bool DataClosed() {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms || !Readable(FData->fd, left)) return false;
      char buf[4096];
      if (recv(FData->fd, buf, sizeof buf, 0) <= 0) return true;
    }
  }

  uint16_t port = 0;

 private:
  TFd FListen;
  std::unique_ptr<TFd> FData;
};

// The blocks at the front of a stream, read by the receiver's rules.
struct TBlocks {
  std::vector<TQZ_CdcHeader> headers;
  std::string payload;  // every report block's payload, in order
  std::string tools;    // the tools-data blocks' payload
  bool bad = false;
};

TBlocks SplitBlocks(std::string_view s) {
  TBlocks out;
  while (s.size() >= QZ_CdcHeaderSize) {
    const TQZ_CdcHeader h = QZ_ParseCdcHeader(reinterpret_cast<const uint8_t*>(s.data()));
    if (!h.Valid()) {
      out.bad = true;
      break;
    }
    if (s.size() < QZ_CdcHeaderSize + h.DataLength) break;
    (h.ToolsData() ? out.tools : out.payload) += QZ_CdcPayload(h, s.substr(QZ_CdcHeaderSize, h.DataLength));
    out.headers.push_back(h);
    s.remove_prefix(QZ_CdcHeaderSize + h.DataLength);
  }
  return out;
}

// The report codes of the whole frames in a payload; nothing when a frame is broken.
std::optional<std::vector<uint16_t>> FrameWords(std::string_view payload) {
  std::vector<uint16_t> words;
  while (!payload.empty()) {
    size_t used = 0;
    const auto body = devtest::DecodeFrame(payload, &used);
    if (!body) {
      // A frame cut at the end waits for the next block; anything else is broken.
      if (payload.size() < 2 || payload.size() < static_cast<uint8_t>(payload[0]) + 262u) break;
      return std::nullopt;
    }
    words.push_back(devtest::ParseFrameBody(*body).word);
    payload.remove_prefix(used);
  }
  return words;
}

size_t CountOf(const std::string& stream, uint16_t word) {
  const auto words = FrameWords(SplitBlocks(stream).payload);
  return words ? static_cast<size_t>(std::count(words->begin(), words->end(), word)) : 0;
}

bool HasTimeStamp(const std::string& stream) { return CountOf(stream, QZ_Rep_TimeStamp) > 0; }

bool IsData(uint16_t word) { return ((word >> 12) & 7) != 7; }

}  // namespace

TEST(FakeNetworkCounter, ConnectWithAUserDigitIsAnsweredOkAndTheCounterStreamsFramesInBlocksBack) {
  TFakeNetworkCounter counter(kCounterA);
  ASSERT_TRUE(counter.Listening()) << counter.Error();
  TProgram program;
  ASSERT_NE(program.port, 0);

  EXPECT_EQ(TProgram::Exchange(kCounterA, program.Request("CONNECT1")), "ok");
  std::string peer;
  ASSERT_TRUE(program.AcceptData(peer));
  // From the counter's own address: the program takes data from nobody else.
  EXPECT_EQ(peer, kCounterA);

  std::string stream;
  ASSERT_TRUE(program.ReadData(stream, HasTimeStamp)) << "no time stamp in " << stream.size() << " bytes";
  const TBlocks blocks = SplitBlocks(stream);
  EXPECT_FALSE(blocks.bad);
  ASSERT_FALSE(blocks.headers.empty());
  EXPECT_TRUE(blocks.headers.front().BufferCleared());
  for (const auto& h : blocks.headers) {
    EXPECT_EQ(h.UserId(), 2) << h.WordsText();
    EXPECT_FALSE(h.ToolsData()) << h.WordsText();
  }
  const auto words = FrameWords(blocks.payload);
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(words->front(), QZ_Rep_TimeStamp) << "1 s rate: each step starts with its time stamp";

  const auto requests = counter.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, TFakeRequestKind::Connect);
  EXPECT_EQ(requests[0].userDigit, 1);
  EXPECT_EQ(requests[0].address, "127.0.0.1");
  EXPECT_EQ(requests[0].port, program.port);
  EXPECT_TRUE(requests[0].wellFormed);
  EXPECT_TRUE(counter.DataConnected());
}

TEST(FakeNetworkCounter, AnswersFromTheScriptInOrderThenOkAndDisconnDropsTheDataConnection) {
  TFakeNetworkCounter counter(kCounterB);
  ASSERT_TRUE(counter.Listening()) << counter.Error();
  TProgram program;
  counter.Script(TFakeRequestKind::Connect, {TFakeAnswer::Text("ta"), TFakeAnswer::Close()});
  counter.Script(TFakeRequestKind::Command, {TFakeAnswer::Text("bu")});

  EXPECT_EQ(TProgram::Exchange(kCounterB, program.Request("CONNECT ")), "ta");
  EXPECT_EQ(TProgram::Exchange(kCounterB, program.Request("CONNECT ")), "<closed>");
  EXPECT_EQ(counter.DataConnections(), 0u) << "only an ok connects back";
  EXPECT_EQ(TProgram::Exchange(kCounterB, program.Request("CONNECT ")), "ok");
  std::string peer;
  ASSERT_TRUE(program.AcceptData(peer));
  ASSERT_TRUE(counter.WaitForDataConnection(true, kLimit));

  const std::string rate10ms{static_cast<char>(QZ_CmdRateBase + 3)};
  const std::string cmd = "CMD.... " + program.AddressBytes() + " " + static_cast<char>(rate10ms.size()) + rate10ms;
  EXPECT_EQ(TProgram::Exchange(kCounterB, cmd), "bu");
  EXPECT_EQ(TProgram::Exchange(kCounterB, cmd), "ok");
  EXPECT_EQ(TProgram::Exchange(kCounterB, program.Request("TRYBABY ")), "ok");

  EXPECT_EQ(TProgram::Exchange(kCounterB, program.Request("DISCONN ")), "ok");
  EXPECT_FALSE(counter.DataConnected()) << "dropped before the answer";
  EXPECT_TRUE(program.DataClosed());

  const auto requests = counter.Requests();
  const TFakeRequestKind expected[] = {TFakeRequestKind::Connect, TFakeRequestKind::Connect,
                                       TFakeRequestKind::Connect, TFakeRequestKind::Command,
                                       TFakeRequestKind::Command, TFakeRequestKind::TryBaby,
                                       TFakeRequestKind::Disconnect};
  ASSERT_EQ(requests.size(), std::size(expected));
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].kind, expected[i]) << i;
    EXPECT_FALSE(requests[i].userDigit.has_value()) << i;
    EXPECT_EQ(requests[i].port, program.port) << i;
    EXPECT_TRUE(requests[i].wellFormed) << i;
  }
  EXPECT_EQ(requests[3].command, rate10ms);
}

TEST(FakeNetworkCounter, CommandsReachTheGeneratorAndAFlashReadIsAnsweredAsToolsData) {
  TFakeNetworkCounter counter(kCounterC);
  ASSERT_TRUE(counter.Listening()) << counter.Error();
  counter.SetSerialNumber(0x0A0B0C0D);
  TProgram program;
  ASSERT_EQ(TProgram::Exchange(kCounterC, program.Request("CONNECT ")), "ok");
  std::string peer;
  ASSERT_TRUE(program.AcceptData(peer));
  std::string stream;
  ASSERT_TRUE(program.ReadData(stream, HasTimeStamp));

  const auto commandRequest = [&](const std::string& cmd) {
    return "CMD.... " + program.AddressBytes() + " " + static_cast<char>(cmd.size()) + cmd;
  };
  // 10 ms: a hundred measurements to a time stamp.
  ASSERT_EQ(TProgram::Exchange(kCounterC, commandRequest({static_cast<char>(QZ_CmdRateBase + 3)})), "ok");
  const std::string flashRead = devtest::Bytes({QZ_CmdExtended, 0x40, 0x00, 0x07, 0xF0, 0x00, 76});
  ASSERT_EQ(TProgram::Exchange(kCounterC, commandRequest(flashRead)), "ok");
  stream.clear();
  ASSERT_TRUE(program.ReadData(stream, [](const std::string& s) { return CountOf(s, QZ_Rep_TimeStamp) >= 3; }));

  const TBlocks blocks = SplitBlocks(stream);
  EXPECT_FALSE(blocks.bad);
  ASSERT_EQ(blocks.tools.size(), 76u);
  EXPECT_EQ(blocks.tools.substr(48, 4), devtest::Bytes({0x0A, 0x0B, 0x0C, 0x0D}));
  const auto words = FrameWords(blocks.payload);
  ASSERT_TRUE(words.has_value());
  // Between the second and the third time stamp: a whole second at the new rate.
  const auto second = std::find(std::find(words->begin(), words->end(), QZ_Rep_TimeStamp) + 1, words->end(),
                                QZ_Rep_TimeStamp);
  const auto third = std::find(second + 1, words->end(), QZ_Rep_TimeStamp);
  ASSERT_NE(third, words->end());
  EXPECT_EQ(std::count_if(second, third, IsData), 100);

  counter.HangUp();
  EXPECT_TRUE(program.DataClosed());
  EXPECT_TRUE(counter.WaitForDataConnection(false, kLimit));
}

TEST(FakeNetworkCounter, ASilentAnswerOrACounterThatStoppedAnsweringKeepsTheConnectionOpenWithoutAWord) {
  enum class TWay { ScriptedSilence, AnsweringOff };
  for (const TWay way : {TWay::ScriptedSilence, TWay::AnsweringOff}) {
    SCOPED_TRACE(way == TWay::ScriptedSilence ? "scripted silence" : "answering off");
    TFakeNetworkCounter counter(kCounterD);
    ASSERT_TRUE(counter.Listening()) << counter.Error();
    TProgram program;
    if (way == TWay::ScriptedSilence) {
      counter.Script(TFakeRequestKind::TryBaby, {TFakeAnswer::Silence()});
    } else {
      counter.SetAnswering(false);
    }
    const auto first = TProgram::Send(kCounterD, program.Request("TRYBABY "));
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(counter.WaitForRequests(1, kLimit));
    counter.SetAnswering(true);
    // The counter decided on the first request before it took the second: had it
    // answered, the answer would be waiting on the first connection by now.
    EXPECT_EQ(TProgram::Exchange(kCounterD, program.Request("TRYBABY ")), "ok");
    EXPECT_FALSE(Readable(first->fd, 0ms)) << "neither an answer nor a close";
  }
}

TEST(FakeNetworkCounter, ASilentCounterHoldsItsBlocksBackOnTheOpenConnectionUntilItSpeaksAgain) {
  TFakeNetworkCounter counter(kCounterE);
  ASSERT_TRUE(counter.Listening()) << counter.Error();
  TProgram program;
  ASSERT_EQ(TProgram::Exchange(kCounterE, program.Request("CONNECT ")), "ok");
  std::string peer;
  ASSERT_TRUE(program.AcceptData(peer));
  std::string stream;
  ASSERT_TRUE(program.ReadData(stream, HasTimeStamp));

  counter.SetSilent(true);
  // A flash read answered while silent: its block waits in the counter.
  const std::string flashRead = devtest::Bytes({QZ_CmdExtended, 0x40, 0x00, 0x07, 0xF0, 0x00, 76});
  ASSERT_EQ(TProgram::Exchange(kCounterE, "CMD.... " + program.AddressBytes() + " " +
                                              static_cast<char>(flashRead.size()) + flashRead),
            "ok");
  // Answered after the counter's next turn, in which a speaking counter sends the block.
  ASSERT_EQ(TProgram::Exchange(kCounterE, program.Request("TRYBABY ")), "ok");
  stream += program.DataWaiting();
  EXPECT_TRUE(SplitBlocks(stream).tools.empty());
  EXPECT_TRUE(counter.DataConnected());

  counter.SetSilent(false);
  ASSERT_TRUE(program.ReadData(stream, [](const std::string& s) { return SplitBlocks(s).tools.size() == 76; }));
  EXPECT_FALSE(SplitBlocks(stream).bad);
  EXPECT_EQ(counter.DataConnections(), 1u);
}
