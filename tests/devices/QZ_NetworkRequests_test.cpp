/*
 * Tests the request layer for talking to a counter over TCP. It checks the bytes and log text of
 * each request kind and the refusal of oversized commands and bad addresses. It checks how answers
 * and socket failures become outcomes with error codes and texts, and how errno values map to
 * Winsock numbers. It also reads a serial number from a flash answer, and runs whole exchanges and
 * reachability checks against loopback listeners. TFakeCounter serves one connection on its own
 * thread, and each exchange case calls Finish before reading what that thread recorded.
 */
#include "devices/QZ_NetworkRequests.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "devices/DeviceTestSupport.h"
#include "foundation/QZ_Utils.h"

using devtest::Bytes;

namespace {

// 192.168.1.20:5002 in the counter's form.
const std::string kAddr = Bytes({0xC0, 0xA8, 0x01, 0x14, 0x3A, 0x13, 0x8A});

TQZ_NetRequest Request(TQZ_NetRequestKind kind, uint8_t userId = 255, std::string command = {}) {
  TQZ_NetRequest r;
  r.Kind = kind;
  r.ServerIP = "192.168.1.20";
  r.ServerPort = 5002;
  r.UserId = userId;
  r.Command = std::move(command);
  return r;
}

// A listening socket on a loopback address of its own, port 1024.
int Listen(const char* ip, int backlog = 4) {
  // On failure this records a test failure and returns -1, so callers must check for a negative
  // descriptor. SO_REUSEADDR lets one case rebind the same address and port while the previous
  // case's connection is still closing.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(QZ_NetManagementPort);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "cannot listen on " << ip << ":1024: " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// poll also reports hang-up and error states, so a peer that closed or reset makes this true, and
// the following recv returns 0 or -1.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// The counter's side of one request: takes one connection, reads the request
// up to its line end, then answers, stays silent or hangs up. After Finish()
// it tells what it got and whether the client reset the connection.
class TFakeCounter {
 public:
  // Answer sends FAnswer after the request. Silent sends nothing but keeps the connection open
  // until the client leaves. HangUp closes right after reading the request.
  enum TAct { Answer, Silent, HangUp };

  // FThread is declared last, so it is built after every other field and Serve never sees an
  // uninitialised member. Reordering the fields would break this.
  TFakeCounter(const char* ip, TAct act, std::string answer = {})
      : FListen(Listen(ip)), FAct(act), FAnswer(std::move(answer)), FThread([this] { Serve(); }) {}
  // Joins before closing the listening socket, so Serve never polls or accepts on a closed
  // descriptor.
  ~TFakeCounter() {
    Finish();
    if (FListen >= 0) ::close(FListen);
  }
  TFakeCounter(const TFakeCounter&) = delete;
  TFakeCounter& operator=(const TFakeCounter&) = delete;

  // FReceived and FSawReset are written by the thread, so they may only be read after this join. A
  // second call does nothing, because the thread is then no longer joinable.
  void Finish() {
    if (FThread.joinable()) FThread.join();
  }
  const std::string& Received() const { return FReceived; }
  bool SawReset() const { return FSawReset; }

 private:
  // Each wait is capped at 5 s, so a client that never connects or never ends its line lets the
  // thread finish instead of hanging the test.
  void Serve() {
    if (FListen < 0 || !Readable(FListen, 5000)) return;
    const int c = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[256];
    // Stops at the first "\r\n", an orderly close or an error. Everything read, line end included,
    // stays in FReceived.
    while (FReceived.find("\r\n") == std::string::npos && Readable(c, 5000)) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      FReceived.append(buf, static_cast<size_t>(n));
    }
    // MSG_NOSIGNAL keeps a client that has already gone from killing the test process with
    // SIGPIPE.
    if (FAct == Answer) ::send(c, FAnswer.data(), FAnswer.size(), MSG_NOSIGNAL);
    if (FAct != HangUp) {
      // Until the client is gone; a reset shows the connection was dropped hard.
      while (Readable(c, 5000)) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) continue;
        // Zero bytes is an orderly close and leaves this false, as does 5 s of silence. Only -1
        // with ECONNRESET, as after a hard drop, sets it.
        FSawReset = n < 0 && errno == ECONNRESET;
        break;
      }
    }
    ::close(c);
  }

  // -1 when Listen failed; Serve then returns at once.
  int FListen;
  TAct FAct;
  std::string FAnswer;
  std::string FReceived;
  bool FSawReset = false;
  std::thread FThread;
};

}  // namespace

// The request keyword is followed by a user digit or a space, then the seven-byte address, then
// "\r\n". User ids 1 to 4 become '0' to '3', while 255 and 5 both give a space. The log text shows
// the address in hex.
TEST(NetworkRequests, RequestBytesAndLogTextOfEachKind) {
  const std::string cmd = Bytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 0x4C});
  struct Case {
    const char* what;
    TQZ_NetRequest request;
    std::string bytes;
    std::string logText;
  };
  // 255 copies of "78", the hex of 'x', to match the log text of the longest allowed command.
  std::string x255Hex;
  for (int i = 0; i < 255; ++i) x255Hex += "78";
  // Port 1024 is 0x0400, so the encoded address ends in a zero byte, and the case shows the bytes
  // are not cut there.
  TQZ_NetRequest other = Request(nrLiveness);
  other.ServerIP = "10.0.0.255";
  other.ServerPort = 1024;
  // A command puts a space after the address, then one length byte, then the raw command, and has
  // no line end. Seven bytes give 0x07, and 255 bytes give 0xFF, the most that byte can hold.
  const Case cases[] = {
      {"register without user id", Request(nrRegister), "CONNECT " + kAddr + "\r\n", "CONNECT C0A801143A138A"},
      {"register as user 1", Request(nrRegister, 1), "CONNECT0" + kAddr + "\r\n", "CONNECT0C0A801143A138A"},
      {"register as user 2", Request(nrRegister, 2), "CONNECT1" + kAddr + "\r\n", "CONNECT1C0A801143A138A"},
      {"register as user 4", Request(nrRegister, 4), "CONNECT3" + kAddr + "\r\n", "CONNECT3C0A801143A138A"},
      {"user id 5 is none", Request(nrRegister, 5), "CONNECT " + kAddr + "\r\n", "CONNECT C0A801143A138A"},
      {"unregister", Request(nrUnregister, 2), "DISCONN " + kAddr + "\r\n", "DISCONN C0A801143A138A"},
      {"liveness", Request(nrLiveness), "TRYBABY " + kAddr + "\r\n", "TRYBABY C0A801143A138A"},
      {"liveness, port low byte 0", other, "TRYBABY " + Bytes({10, 0, 0, 255, ':', 4, 0}) + "\r\n",
       "TRYBABY 0A0000FF3A0400"},
      {"command: length byte, no line end", Request(nrCommand, 255, cmd), "CMD.... " + kAddr + " \x07" + cmd,
       "CMD.... C0A801143A138A 0785400007F0004C"},
      {"command of 255 bytes", Request(nrCommand, 255, std::string(255, 'x')),
       "CMD.... " + kAddr + " \xFF" + std::string(255, 'x'),
       "CMD.... C0A801143A138A FF" + x255Hex},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QZ_NetRequestBytes(c.request, c.request.ServerIP), c.bytes) << c.what;
    EXPECT_EQ(QZ_NetRequestLogText(c.request, c.request.ServerIP), c.logText) << c.what;
    EXPECT_FALSE(QZ_NetRefusal(c.request)) << c.what;
  }
  EXPECT_EQ(QZ_NetCFAddress("192.168.1.20", 5002), kAddr);
  // An IP with three parts yields an empty address.
  EXPECT_EQ(QZ_NetCFAddress("192.168.1", 5002), "");
}

// 256 bytes no longer fit the length byte, so such requests are refused with the length in the
// message. An unparseable server IP is refused as well.
TEST(NetworkRequests, CommandsOf256BytesOrMoreAndBadServerAddressesAreRefusedWithoutAConnection) {
  struct Case {
    TQZ_NetRequest request;
    std::string message;
  };
  TQZ_NetRequest badServer = Request(nrUnregister);
  badServer.ServerIP = "192.168.1.256";
  const Case cases[] = {
      {Request(nrCommand, 255, std::string(256, 'x')), "CMD too long (256)"},
      {Request(nrCommand, 255, std::string(300, 'x')), "CMD too long (300)"},
      {badServer, "Invalid server address: 192.168.1.256"},
  };
  for (const Case& c : cases) {
    const auto refused = QZ_NetRefusal(c.request);
    ASSERT_TRUE(refused) << c.message;
    EXPECT_EQ(refused->ErrorCode, QZ_Err_BadFormat);
    EXPECT_EQ(refused->ErrorMessage, c.message);
    // A refused request has no byte form either.
    EXPECT_EQ(QZ_NetRequestBytes(c.request, c.request.ServerIP), "") << c.message;
    // Nothing listens there: had it tried to connect, the connect would have failed.
    const TQZ_NetOutcome o = QZ_NetExchange("127.0.0.3", QZ_NetManagementPort, c.request);
    EXPECT_EQ(o.ErrorCode, QZ_Err_BadFormat) << c.message;
    EXPECT_EQ(o.ErrorMessage, c.message);
  }
}

TEST(NetworkRequests, EachAnswerMeansWhatTheCounterSaysForThatRequest) {
  struct Case {
    TQZ_NetRequestKind kind;
    uint8_t userId;
    const char* answer;
    bool success;
    TQZ_Result code;
    const char* message;
  };
  // Register times out with its own message, without the log text. "ab" depends on the user: with
  // no user (255) it means too many users, and with user 3 it means that id is in use. "OK" is
  // denied, "ta" asks for a repeat only for register, and "bu" only for command.
  const Case cases[] = {
      {nrRegister, 255, "ok", true, QZ_No_Err, ""},
      {nrUnregister, 255, "ok", true, QZ_No_Err, ""},
      {nrLiveness, 255, "ok", true, QZ_No_Err, ""},
      {nrCommand, 255, "ok", true, QZ_No_Err, ""},
      // No answer before the time-out.
      {nrRegister, 2, "", false, QZ_Err_RequestTimeout, "CONNECT-Request timed out"},
      {nrUnregister, 255, "", false, QZ_Err_RequestTimeout, "Request REQ timed out"},
      {nrLiveness, 255, "", false, QZ_Err_RequestTimeout, "Request REQ timed out"},
      {nrCommand, 255, "", false, QZ_Err_RequestTimeout, "Request REQ timed out"},
      // Register.
      {nrRegister, 255, "ta", false, QZ_Err_RepeatRequest, "Please repeat CONNECT-Request(ta)"},
      {nrRegister, 255, "fe 17", false, QZ_Err_RepeatRequest, "Please repeat CONNECT-Request(fe 17)"},
      {nrRegister, 255, "ab", false, QZ_Err_RequestDenied, "Request REQ failed: Too many users"},
      {nrRegister, 3, "ab", false, QZ_Err_RequestDenied, "Request REQ failed: UserID 3 already in use"},
      {nrRegister, 255, "bu", false, QZ_Err_RequestDenied, "Request REQ failed: bu"},
      {nrRegister, 255, "OK", false, QZ_Err_RequestDenied, "Request REQ failed: OK"},
      // Unregister and liveness.
      {nrUnregister, 255, "fe", false, QZ_Err_RepeatRequest, "repeat DISCONN-Request(fe)"},
      {nrUnregister, 255, "ta", false, QZ_Err_RequestDenied, "Request REQ failed: ta"},
      {nrLiveness, 255, "fe3", false, QZ_Err_RepeatRequest, "repeat TRYBABY-Request(fe3)"},
      {nrLiveness, 255, "sv", false, QZ_Err_RequestDenied, "Request REQ failed: sv"},
      // Command.
      {nrCommand, 255, "bu", false, QZ_Err_RepeatRequest, "repeat CMD....-Request(bu)"},
      {nrCommand, 255, "fe", false, QZ_Err_RepeatRequest, "repeat CMD....-Request(fe)"},
      {nrCommand, 255, "ta", false, QZ_Err_RequestDenied, "Request REQ failed: ta"},
      {nrCommand, 255, "ab", false, QZ_Err_RequestDenied, "Request REQ failed: ab"},
  };
  for (const Case& c : cases) {
    // "REQ" stands in the log-text argument, which the time-out and denial messages repeat as
    // given.
    const TQZ_NetOutcome o = QZ_NetAnswerOutcome(Request(c.kind, c.userId), "REQ", c.answer);
    const std::string what = std::to_string(c.kind) + " '" + c.answer + "'";
    EXPECT_EQ(o.Success, c.success) << what;
    EXPECT_EQ(o.ErrorCode, c.code) << what;
    EXPECT_EQ(o.ErrorMessage, c.message) << what;
    EXPECT_FALSE(o.DisconnectNecessary) << what;
  }
  // "sv": an old registration of ours must go first; a failure without an error code.
  const TQZ_NetOutcome sv = QZ_NetAnswerOutcome(Request(nrRegister), "REQ", "sv");
  EXPECT_FALSE(sv.Success);
  EXPECT_TRUE(sv.DisconnectNecessary);
  EXPECT_EQ(sv.ErrorCode, QZ_No_Err);
}

TEST(NetworkRequests, FailuresAroundTheAnswerNameTheRequest) {
  const std::string cmd = Bytes({0x85, 0x40});
  struct Case {
    TQZ_NetRequestKind kind;
    TQZ_NetFailure failure;
    int code;
    TQZ_Result result;
    const char* message;
  };
  // Each kind has its own name in the message, and a command shows its bytes in hex: 0x85 0x40
  // gives 8540. A failed register or liveness connect reports only the socket text, while a
  // command keeps its prefix.
  const Case cases[] = {
      {nrRegister, nfClosed, 0, QZ_Err_RequestFailed, "CONNECT-Request failed: Network device closed connection"},
      {nrUnregister, nfClosed, 0, QZ_Err_RequestFailed, "Stop Data failed: Network device closed connection"},
      {nrLiveness, nfClosed, 0, QZ_Err_RequestFailed, "Test Data Connected failed: Network device closed connection"},
      {nrCommand, nfClosed, 0, QZ_Err_RequestFailed, "Command (8540) failed: Network device closed connection"},
      {nrRegister, nfConnect, 10061, QZ_Err_ConnectFailed, "No connection to network device"},
      {nrLiveness, nfConnect, 10065, QZ_Err_ConnectFailed, "No connection to network"},
      {nrCommand, nfConnect, 10060, QZ_Err_ConnectFailed, "Command (8540) failed: No connection to network device"},
      {nrCommand, nfTalk, 10054, QZ_Err_RequestFailed, "No connection to network device"},
  };
  for (const Case& c : cases) {
    const TQZ_NetOutcome o = QZ_NetFailureOutcome(Request(c.kind, 255, cmd), c.failure, c.code);
    EXPECT_FALSE(o.Success) << c.message;
    EXPECT_EQ(o.ErrorCode, c.result) << c.message;
    EXPECT_EQ(o.ErrorMessage, c.message);
  }
}

// errno values become Winsock numbers, and the texts are keyed on those numbers, so several errno
// values share one number and one text.
TEST(NetworkRequests, SocketErrorsKeepTheirWinsockNumbersAndTexts) {
  struct Case {
    int err;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {ECONNRESET, 10054, "No connection to network device"},
      {EPIPE, 10054, "No connection to network device"},
      {ETIMEDOUT, 10060, "No connection to network device"},
      {ECONNREFUSED, 10061, "No connection to network device"},
      {EHOSTUNREACH, 10065, "No connection to network"},
      {ENETUNREACH, 10065, "No connection to network"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QZ_NetWinsockCode(c.err), c.code) << c.err;
    EXPECT_EQ(QZ_NetSocketErrorText(QZ_NetWinsockCode(c.err)), c.text) << c.err;
  }
  // An errno without a mapping passes through unchanged, and its text falls back to the number and
  // the system message.
  EXPECT_EQ(QZ_NetWinsockCode(EACCES), EACCES);
  EXPECT_EQ(QZ_NetSocketErrorText(EACCES),
            "NetworkDevice.SocketError(" + std::to_string(EACCES) + "): " + std::strerror(EACCES));
}

TEST(NetworkRequests, SerialNumberIsTheBigEndianWordAtOffset48OfTheFlashAnswer) {
  EXPECT_EQ(QZ_NetReadFlashCommand(), Bytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 0x4C}));
  // The flash answer is 76 bytes, with 0xFF everywhere but the serial. The four bytes at offset 48
  // read big-endian: 0x00 0x01 0xE2 0x40 gives 65536 + 57856 + 64 = 123456.
  std::string flash(76, '\xFF');
  flash.replace(48, 4, Bytes({0x00, 0x01, 0xE2, 0x40}));
  EXPECT_EQ(QZ_NetFlashSerialNumber(flash), 123456u);
  // One byte short or one byte over yields no serial number.
  EXPECT_FALSE(QZ_NetFlashSerialNumber(flash.substr(0, 75)));
  EXPECT_FALSE(QZ_NetFlashSerialNumber(flash + '\0'));
}

// Each case has the fake counter on 127.0.0.3 to itself; nothing listens there
// for the last one.
TEST(NetworkRequests, AnExchangeEndsInTheAnswerOrTheFailureItMet) {
  // Every case binds the same address and port, which depends on SO_REUSEADDR in Listen.
  constexpr const char* kIp = "127.0.0.3";
  {
    SCOPED_TRACE("register answered ok: our address is the connection's own");
    TFakeCounter counter(kIp, TFakeCounter::Answer, "ok\r\n");
    TQZ_NetRequest r = Request(nrRegister);
    // With no server IP, the exchange encodes the local address of its own connection and returns
    // it in LocalIP, so the expected bytes can only be built after the call.
    r.ServerIP.clear();
    devtest::TLogCapture log;
    const TQZ_NetOutcome o = QZ_NetExchange(kIp, QZ_NetManagementPort, r, {}, log.Id());
    counter.Finish();
    EXPECT_TRUE(o.Success) << o.ErrorMessage;
    // The answer comes back without the "\r\n" the counter sent.
    EXPECT_EQ(o.Answer, "ok");
    ASSERT_EQ(o.LocalIP.rfind("127.", 0), 0u) << o.LocalIP;
    const std::string address = QZ_NetCFAddress(o.LocalIP, 5002);
    EXPECT_EQ(counter.Received(), "CONNECT " + address + "\r\n");
    EXPECT_FALSE(counter.SawReset());
    const auto texts = log.Texts();
    // The log holds the request in hex followed by the wait notice, then a line with the answer.
    EXPECT_TRUE(devtest::HasLine(texts, "CONNECT " + AnsiToHex(address) + "  -> Warte auf Antwort"));
    EXPECT_TRUE(devtest::HasLine(texts, "Antwort=ok"));
  }
  {
    SCOPED_TRACE("silent counter: time-out, connection reset");
    TFakeCounter counter(kIp, TFakeCounter::Silent);
    // The silent counter outlasts the time limits given here. After the time-out the client drops
    // the connection hard, which the counter sees as a reset. The message names the request in its
    // log form.
    const TQZ_NetOutcome o = QZ_NetExchange(kIp, QZ_NetManagementPort, Request(nrLiveness), {10000, 200});
    counter.Finish();
    EXPECT_EQ(o.ErrorCode, QZ_Err_RequestTimeout);
    EXPECT_EQ(o.ErrorMessage, "Request TRYBABY C0A801143A138A timed out");
    EXPECT_EQ(counter.Received(), "TRYBABY " + kAddr + "\r\n");
    EXPECT_TRUE(counter.SawReset());
  }
  {
    SCOPED_TRACE("counter hangs up without an answer");
    TFakeCounter counter(kIp, TFakeCounter::HangUp);
    // A hang-up before any answer is a request failure named for the unregister kind, not a
    // time-out.
    const TQZ_NetOutcome o = QZ_NetExchange(kIp, QZ_NetManagementPort, Request(nrUnregister));
    counter.Finish();
    EXPECT_EQ(o.ErrorCode, QZ_Err_RequestFailed);
    EXPECT_EQ(o.ErrorMessage, "Stop Data failed: Network device closed connection");
  }
  {
    SCOPED_TRACE("nothing listening");
    devtest::TLogCapture log;
    // The last counter has closed its socket, so the connect is refused, and the log records
    // Winsock number 10061 with its text.
    const TQZ_NetOutcome o = QZ_NetExchange(kIp, QZ_NetManagementPort, Request(nrRegister), {}, log.Id());
    EXPECT_EQ(o.ErrorCode, QZ_Err_ConnectFailed);
    EXPECT_EQ(o.ErrorMessage, "No connection to network device");
    EXPECT_TRUE(devtest::HasLine(log.Texts(), "NetworkDevice.SocketError=10061 -> No connection to network device"));
  }
}

// A listener whose one-place queue is full drops further connects unanswered,
// as a host that is not there: the check must give up at its limit.
TEST(NetworkRequests, ReachabilityIsAConnectWithinTheLimit) {
  constexpr const char* kIp = "127.0.0.4";
  EXPECT_TRUE(QZ_NetReachable(kIp)) << "a refused connect: the host answered";
  EXPECT_FALSE(QZ_NetReachable("127.0.0"));

  // Backlog 0 lets a single pending connection fill the queue.
  const int fd = Listen(kIp, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(QZ_NetReachable(kIp));
  // Keep the queue full whatever became of the connect above.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(QZ_NetManagementPort);
  ::inet_pton(AF_INET, kIp, &a.sin_addr);
  ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The queue is full, so the connect gets no reply within the 100 limit. The exchange below,
  // given the same short limits, fails to connect for the same reason.
  EXPECT_FALSE(QZ_NetReachable(kIp, QZ_NetManagementPort, 100));
  const TQZ_NetOutcome o = QZ_NetExchange(kIp, QZ_NetManagementPort, Request(nrLiveness), {100, 100});
  EXPECT_EQ(o.ErrorCode, QZ_Err_ConnectFailed);
  EXPECT_EQ(o.ErrorMessage, "No connection to network device");
  ::close(filler);
  ::close(fd);
}
