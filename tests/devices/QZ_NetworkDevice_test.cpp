// The network device against counters on loopback addresses of their own. The
// fake network counter (support/FakeNetworkCounter.h) answers the requests from
// a script and streams its reports; where a test must choose every byte of the
// data connection, it plays the counter by hand (THandCounter). The test itself
// plays the report thread (TReader): it reads, takes each error as the reader
// does (QuitError) and keeps every byte for the frame check.

#include "devices/QZ_NetworkDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "devices/DeviceTestSupport.h"
#include "devices/QZ_CdcBlock.h"
#include "devices/QZ_CounterInterface.h"
#include "devices/QZ_NetworkRequests.h"
#include "support/FakeNetworkCounter.h"
#include "support/LoopbackSockets.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vel_test::ConnectFrom;
using vel_test::Endpoint;
using vel_test::Readable;
using vel_test::TFakeAnswer;
using vel_test::TFakeNetworkCounter;
using vel_test::TFakeRequest;
using vel_test::TFakeRequestKind;
using vel_test::TFd;
using vel_test::WaitUntil;

// One counter address per test, so that the tests run side by side.
constexpr const char* kAnswersIp = "127.0.0.10";
constexpr const char* kStreamIp = "127.0.0.11";
constexpr const char* kQueueIp = "127.0.0.12";
constexpr const char* kRefusedCmdIp = "127.0.0.13";
constexpr const char* kSilenceIp = "127.0.0.14";
constexpr const char* kNoTimeStampIp = "127.0.0.15";
constexpr const char* kTenSecondsIp = "127.0.0.16";
constexpr const char* kHangUpIp = "127.0.0.17";
constexpr const char* kForeignIp = "127.0.0.18";
constexpr const char* kSerialIp = "127.0.0.19";
constexpr const char* kCloseIp = "127.0.0.20";
constexpr const char* kCancelIp = "127.0.0.21";
constexpr const char* kSplitIp = "127.0.0.30";
constexpr const char* kHugeHeaderIp = "127.0.0.31";
constexpr const char* kNobodyIp = "127.0.0.36";         // nothing listens there: connects are refused
constexpr const char* kOtherInterfaceIp = "127.0.0.37"; // our data port must not answer there
constexpr const char* kForeignClientIp = "127.0.0.38";
constexpr const char* kUnreachableIp = "127.0.0.39";    // a listener whose queue is full

// Our address as the counter sees it on loopback.
constexpr const char* kOurIp = "127.0.0.1";
// The default wait for ReadUntil, WaitForData and WaitForDataConnection throughout; tests that
// need longer pass their own limit (20 s, 25 s, 30 s).
constexpr auto kLimit = 10s;
// What SerialNumberValue() reports while no serial number has been read; the serial test checks it
// right after construction, before any opening.
constexpr uint32_t kUnknownSerial = 0xFFFFFFFF;

// --- sockets ------------------------------------------------------------------------

int ListenOn(const char* ip, uint16_t port, int backlog) {
  // Returns a socket listening on ip:port with the given backlog, or -1 after recording a test
  // failure; callers check the result through Listening() or ASSERT_GE.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = Endpoint(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "cannot listen on " << ip << ":" << port << ": " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// --- waiting and reading ------------------------------------------------------------

// Plays the report thread: reads what is there (a blocking read waits for
// the first byte), hands each error over as the reader does and keeps every
// byte it got.
class TReader {
 public:
  // Holds a reference only: the device must outlive the reader, which every test here keeps by
  // declaring the device first.
  explicit TReader(TQZ_NetworkDevice& d) : FDevice(d) {}

  // One read; true when it brought bytes.
  bool ReadOnce() {
    const uint32_t amount = FDevice.BufferAmount();
    // At least one byte is asked for, so a blocking read waits for data instead of returning
    // empty; at most kMaxReadLen. Buffer 0 gives n = 1; a buffer above the maximum is capped at
    // it.
    const uint32_t n = std::clamp<uint32_t>(amount, 1, TQZ_BaseDevice::kMaxReadLen);
    const std::string got = FDevice.DeviceRead(n);
    if (!got.empty()) {
      bytes += got;
      // Set when the read that brought bytes returned, a moment after they arrived; the ten-second
      // test measures the liveness check from here.
      lastData = Clock::now();
    }
    const TQZ_Result code = FDevice.ErrorCode();
    if (code != QZ_No_Err) {
      std::pair<TQZ_Result, std::string> e{code, FDevice.ErrorMessage()};
      // An error equal to the one stored last is not stored again, so a condition the device
      // repeats on every read shows once; the same error after a different one is kept again.
      if (errors.empty() || errors.back() != e) errors.push_back(std::move(e));
      // Clears the error as the report thread would, so the next read starts clean and a new error
      // can be told apart.
      FDevice.QuitError();
    }
    // A read that ended at once without bytes (an error, or not blocking): no busy loop.
    if (got.empty() && (code != QZ_No_Err || !FDevice.BlockingIO())) std::this_thread::sleep_for(10ms);
    return !got.empty();
  }

  // Reads until pred() holds; false when it did not within the limit.
  template <class Pred>
  bool ReadUntil(Pred pred, Clock::duration limit = kLimit) {
    const auto until = Clock::now() + limit;
    while (!pred()) {
      // With blocking reads a single ReadOnce can wait, so the loop may run past the limit by as
      // long as one read takes; at the deadline the answer is pred() evaluated once more.
      if (Clock::now() >= until) return pred();
      ReadOnce();
    }
    return true;
  }

  void ReadFor(Clock::duration d) {
    // The predicate never holds, so this reads for the whole duration; the false result is
    // dropped.
    ReadUntil([] { return false; }, d);
  }

  // True when any stored error matches both code and text exactly; the overload below matches the
  // code alone.
  bool SawError(TQZ_Result code, std::string_view message) const {
    return std::any_of(errors.begin(), errors.end(),
                       [&](const auto& e) { return e.first == code && e.second == message; });
  }
  bool SawError(TQZ_Result code) const {
    return std::any_of(errors.begin(), errors.end(), [&](const auto& e) { return e.first == code; });
  }
  std::string ErrorsText() const {
    std::string s;
    // Each error becomes "code 'message'; ", for example code 5 with "x" gives "5 'x'; ", for
    // failure messages.
    for (const auto& [code, message] : errors) s += std::to_string(code) + " '" + message + "'; ";
    return s;
  }

  // Every byte read, in order, across all reads of this reader; tests search it for frames,
  // markers and junk.
  std::string bytes;
  std::vector<std::pair<TQZ_Result, std::string>> errors;
  // Zero until the first read that brought bytes.
  Clock::time_point lastData{};

 private:
  TQZ_NetworkDevice& FDevice;
};

// --- the stream -----------------------------------------------------------------------

// The report codes of the whole frames in a stream; nothing when a frame is
// broken. A frame cut at the end waits for more and is left out.
std::optional<std::vector<uint16_t>> FrameWords(std::string_view s) {
  std::vector<uint16_t> words;
  while (!s.empty()) {
    size_t used = 0;
    // DecodeFrame sets used to the number of bytes its frame took, which is then cut off the
    // front.
    const auto body = devtest::DecodeFrame(s, &used);
    if (!body) {
      // A frame that does not decode counts as cut at the end when fewer than 2 bytes remain or
      // fewer than the first byte plus 262; the words so far are returned. For a first byte of 10,
      // a 200-byte rest that does not decode is a cut frame, a 300-byte rest is broken.
      if (s.size() < 2 || s.size() < static_cast<uint8_t>(s[0]) + 262u) break;
      return std::nullopt;
    }
    words.push_back(devtest::ParseFrameBody(*body).word);
    s.remove_prefix(used);
  }
  return words;
}

size_t TimeStamps(std::string_view s) {
  const auto words = FrameWords(s);
  // A broken stream counts as no time stamps, so a ReadUntil waiting for them runs to its limit
  // and the failure message shows the byte count.
  return words ? static_cast<size_t>(std::count(words->begin(), words->end(), QZ_Rep_TimeStamp)) : 0;
}

// --- requests -------------------------------------------------------------------------

char KindLetter(TFakeRequestKind k) {
  switch (k) {
    case TFakeRequestKind::Connect: return 'C';
    case TFakeRequestKind::Disconnect: return 'D';
    case TFakeRequestKind::TryBaby: return 'T';
    case TFakeRequestKind::Command: return 'M';
    case TFakeRequestKind::Unknown: break;
  }
  // Unknown requests, and any value outside the switch, appear as '?' in the kinds strings.
  return '?';
}

// The kinds of requests[from..] as letters: C(ONNECT), D(ISCONN), T(RYBABY), M (CMD....).
std::string Kinds(const std::vector<TFakeRequest>& requests, size_t from = 0) {
  std::string s;
  // A from past the end gives an empty string, since the loop never runs.
  for (size_t i = from; i < requests.size(); ++i) s += KindLetter(requests[i].kind);
  return s;
}

// The same without the commands (the flash read of each opening goes out on its own).
std::string RequestsBesideCommands(const std::vector<TFakeRequest>& requests, size_t from = 0) {
  std::string s = Kinds(requests, from);
  // std::erase on a string removes every 'M', leaving only C, D, T and '?' in request order.
  std::erase(s, 'M');
  return s;
}

size_t CountKind(const std::vector<TFakeRequest>& requests, TFakeRequestKind kind, size_t from = 0) {
  // from is clamped to the vector size, so a start past the end counts nothing instead of stepping
  // beyond end().
  return static_cast<size_t>(
      std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(std::min(from, requests.size())), requests.end(),
                    [&](const TFakeRequest& r) { return r.kind == kind; }));
}

// The payload of each command request in order, the opening's own flash read included.
std::vector<std::string> Commands(const std::vector<TFakeRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests)
    if (r.kind == TFakeRequestKind::Command) out.push_back(r.command);
  return out;
}

// --- the device -------------------------------------------------------------------------

// A device for the counter at `ip` that reads blocking, with request limits
// kept short enough for tests.
std::unique_ptr<TQZ_NetworkDevice> MakeDevice(const char* ip, int answerMs = 5000,
                                              std::chrono::milliseconds silenceLimit = 0ms) {
  auto d = std::make_unique<TQZ_NetworkDevice>(-1, ip);
  TQZ_NetTimeouts t;
  t.ConnectMs = 3000;
  // AnswerMs bounds each wait for an answer; the CONNECT cases use 1000 ms so four unanswered
  // tries end quickly, the cancel test 120000 ms so only the close can end the wait.
  t.AnswerMs = answerMs;
  d->SetTimeouts(t);
  // Only a positive limit is set; 0 ms leaves the device's own silence limit, which the ten-second
  // test relies on.
  if (silenceLimit > 0ms) d->SetSilenceLimit(silenceLimit);
  // Blocking IO makes TReader's reads wait for the first byte, so reading loops do not spin when
  // the buffer is empty.
  d->SetBlockingIO(true);
  return d;
}

// A fake counter that listens, or the test ends.
#define ASSERT_LISTENING(counter) ASSERT_TRUE((counter).Listening()) << (counter).Error()

// Opens the device and reads until the counter's first time stamp came.
#define ASSERT_OPEN_AND_STREAMING(device, reader)                                                     \
  do {                                                                                                \
    std::string openError_;                                                                           \
    ASSERT_TRUE((device).OpenPort(openError_)) << openError_;                                         \
    ASSERT_TRUE((reader).ReadUntil([&] { return TimeStamps((reader).bytes) >= 1; }))                  \
        << "no time stamp in " << (reader).bytes.size() << " bytes; " << (reader).ErrorsText();       \
  } while (false)

// Peak resident memory of this process in kB.
long PeakResidentKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// --- a counter played by hand ------------------------------------------------------------

// Answers every request "ok" at once; after CONNECT it connects back from its
// own address to the address and port named, after DISCONN it drops that
// connection. What goes over the data connection, the test sends itself.
class THandCounter {
 public:
  // FIp is declared before FListen, so the address exists when ListenOn is called in the
  // initialiser list.
  explicit THandCounter(const char* ip) : FIp(ip), FListen(ListenOn(ip, QZ_NetManagementPort, 8)) {
    // The serving thread starts only when the listener exists; otherwise Listening() is false and
    // the test stops on its assertion.
    if (FListen.fd >= 0) FThread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~THandCounter() {
    // Serve checks the stop token between 50 ms polls, so the join waits at most for one poll plus
    // a request being read, whose reads wait up to 2 s each.
    FThread.request_stop();
    if (FThread.joinable()) FThread.join();
  }
  THandCounter(const THandCounter&) = delete;
  THandCounter& operator=(const THandCounter&) = delete;

  bool Listening() const { return FListen.fd >= 0; }

  bool WaitForData() {
    std::unique_lock lock(FLock);
    // True once ConnectBack has stored a data socket; false when none came within kLimit.
    return FChanged.wait_for(lock, kLimit, [&] { return FData.fd >= 0; });
  }

  // Sends on the data connection, with TCP_NODELAY: each call goes out as it is.
  // False when the connection is gone or nobody took the bytes for 5 s.
  bool Send(std::string_view bytes) {
    // The lock is held over the whole send, so a DISCONN handled by Serve cannot reset the data
    // socket in the middle of one Send.
    std::lock_guard lock(FLock);
    while (!bytes.empty()) {
      if (FData.fd < 0) return false;
      // MSG_NOSIGNAL turns a peer that went away into an error instead of SIGPIPE; the 5 s
      // SO_SNDTIMEO set in ConnectBack turns a device that stopped reading into n <= 0.
      const ssize_t n = ::send(FData.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The first 8 bytes of every request so far.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(FLock);
    // A copy taken under the lock, so the caller may read it while Serve goes on appending.
    return FRequests;
  }

 private:
  static bool Complete(const std::string& in) {
    // Every request takes 17 bytes at least; any other than "CMD.... " is complete at 17. A
    // command carries its length in byte 16 and is complete at 17 plus that, e.g. a length of 3
    // needs 20 bytes; the uint8_t cast keeps lengths above 127 from turning negative.
    if (in.size() < 17) return false;
    if (in.compare(0, 8, "CMD.... ") != 0) return true;
    return in.size() >= 17u + static_cast<uint8_t>(in[16]);
  }

  void Serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // A 50 ms wait for a connection, so a stop request is seen between polls.
      if (!Readable(FListen.fd, 50ms)) continue;
      // Connections are served one at a time: the next accept waits until this request has been
      // read and answered.
      TFd c(::accept4(FListen.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (c.fd < 0) continue;
      std::string in;
      char buf[512];
      // Each wait for more bytes lasts up to 2 s; reading stops at a complete request, at end of
      // stream or at an error.
      while (!Complete(in) && Readable(c.fd, 2000ms)) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      if (!Complete(in)) continue;  // the reachability check, or a caller that gave up
      {
        std::lock_guard lock(FLock);
        // Only the request's name, its first 8 bytes, is kept; the tests compare these.
        FRequests.push_back(in.substr(0, 8));
        // The data connection is dropped before the "ok" goes out, so the device sees it gone once
        // it has its answer.
        if (in.compare(0, 8, "DISCONN ") == 0) FData.Reset();
      }
      ::send(c.fd, "ok\r\n", 4, MSG_NOSIGNAL);
      // Only 7 characters are compared, and the connect-back comes after the answer has been sent.
      if (in.compare(0, 7, "CONNECT") == 0) ConnectBack(in);
    }
  }

  void ConnectBack(const std::string& in) {
    const auto* a = reinterpret_cast<const uint8_t*>(in.data()) + 8;
    const std::string ip = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                           std::to_string(a[3]);
    if (a[0] != 127) return;  // loopback only
    // Connecting from FIp makes the data connection come from the counter's own address, as the
    // device's data server expects.
    const int fd = ConnectFrom(FIp, ip, static_cast<uint16_t>(a[5] << 8 | a[6]));
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A 5 s send timeout lets Send report false instead of blocking for good when the device stops
    // taking the data connection's bytes.
    const timeval sendLimit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    std::lock_guard lock(FLock);
    // A new CONNECT replaces any earlier data socket; the notify wakes WaitForData.
    FData.Reset(fd);
    FChanged.notify_all();
  }

  const std::string FIp;
  TFd FListen;
  // Guards FData and FRequests, which Serve writes and the test thread reads; mutable so the const
  // Requests() can lock it.
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  TFd FData;
  std::vector<std::string> FRequests;
  std::jthread FThread;  // last: starts when everything else exists
};

// One CDC block with a default header around payload; a failed append is recorded as a test
// failure and the bytes so far are returned.
std::string Block(std::string_view payload) {
  std::string out;
  EXPECT_TRUE(QZ_AppendCdcBlock(out, TQZ_CdcHeader{}, payload));
  return out;
}

}  // namespace

// --- opening ------------------------------------------------------------------------------

// Every answer to CONNECT, each case against a fresh counter on the same address.
TEST(NetworkDevice, TheCountersAnswersToConnectDecideTheOpening) {
  struct Case {
    const char* what;
    uint8_t userId;
    std::vector<TFakeAnswer> answers;
    // CONNECT and DISCONN up to the last CONNECT; empty: not checked.
    const char* requests;
    bool opens;
    TQZ_Result code;
    // Used only for cases that fail to open; the placeholder is replaced by the log text of the
    // register request built below.
    std::string message;  // "<request>" stands for the CONNECT as logged
  };
  const auto ta = TFakeAnswer::Text("ta");
  const auto fe = TFakeAnswer::Text("fe 3");
  const auto ok = TFakeAnswer::Text("ok");
  const Case cases[] = {
      {"ok without a user id", QZ_NoUserID, {}, "C", true, QZ_No_Err, ""},
      {"ok as user 2", 2, {}, "C", true, QZ_No_Err, ""},
      {"ok as user 4", 4, {}, "C", true, QZ_No_Err, ""},
      {"sv: unregister, then once more", QZ_NoUserID, {TFakeAnswer::Text("sv")}, "CDC", true, QZ_No_Err, ""},
      {"ta and fe repeated until ok", 2, {ta, TFakeAnswer::Text("fe 17"), ok}, "CCC", true, QZ_No_Err, ""},
      // A fifth try would be answered ok: four are all there may be.
      {"ta four times", QZ_NoUserID, {ta, ta, ta, ta, ok}, "CCCC", false, QZ_Err_RepeatRequest,
       "Please repeat CONNECT-Request(ta)"},
      {"fe four times", 1, {fe, fe, fe, fe, ok}, "CCCC", false, QZ_Err_RepeatRequest,
       "Please repeat CONNECT-Request(fe 3)"},
      {"ab without a user id", QZ_NoUserID, {TFakeAnswer::Text("ab"), ok}, "C", false, QZ_Err_RequestDenied,
       "Request <request> failed: Too many users"},
      {"ab as user 3", 3, {TFakeAnswer::Text("ab"), ok}, "C", false, QZ_Err_RequestDenied,
       "Request <request> failed: UserID 3 already in use"},
      {"no answer", QZ_NoUserID, {TFakeAnswer::Silence(), TFakeAnswer::Silence(), TFakeAnswer::Silence(),
                                   TFakeAnswer::Silence(), ok}, "", false, QZ_Err_RequestTimeout,
       "CONNECT-Request timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh counter per case, so each case starts from the first answer of its own script.
    TFakeNetworkCounter counter(kAnswersIp);
    ASSERT_LISTENING(counter);
    // An empty script keeps the counter's default answer, which the first three cases show opens
    // the device.
    counter.Script(TFakeRequestKind::Connect, c.answers);
    auto d = MakeDevice(kAnswersIp, 1000);
    d->SetUserID(c.userId);

    std::string error;
    const bool opened = d->OpenPort(error);
    const auto requests = counter.Requests();
    ASSERT_FALSE(requests.empty());
    ASSERT_EQ(requests[0].kind, TFakeRequestKind::Connect);
    // The first CONNECT's port is the reference: every later try must name the same data port.
    const uint16_t port = requests[0].port;
    std::string kinds;
    for (const auto& r : requests) {
      if (r.kind == TFakeRequestKind::Connect) {
        EXPECT_TRUE(r.wellFormed);
        EXPECT_EQ(r.address, kOurIp);
        EXPECT_EQ(r.port, port) << "every try names the same data port";
        if (c.userId == QZ_NoUserID) {
          EXPECT_FALSE(r.userDigit.has_value()) << r.raw.substr(0, 8);
        } else {
          // The user id goes out one lower: user 2 is sent as digit 1; without a user id no digit
          // is sent.
          EXPECT_EQ(r.userDigit, c.userId - 1) << r.raw.substr(0, 8);
        }
      }
      if (r.kind == TFakeRequestKind::Connect || r.kind == TFakeRequestKind::Disconnect)
        kinds += KindLetter(r.kind);
    }
    // An empty expectation is false here, so the no-answer case skips the sequence check.
    if (*c.requests) {
      // Compared up to the last CONNECT only, so a DISCONN after it is ignored: "CCCCD" is checked
      // as "CCCC".
      EXPECT_EQ(kinds.substr(0, kinds.find_last_of('C') + 1), c.requests);
    }

    EXPECT_EQ(opened, c.opens) << error;
    EXPECT_EQ(d->DeviceConnected(), c.opens);
    if (c.opens) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(d->ServerPort(), port);
      EXPECT_TRUE(d->ServerIsRunning());
      EXPECT_EQ(d->ServerIPAndPort(), std::string(kOurIp) + ":" + std::to_string(port));
      EXPECT_TRUE(counter.WaitForDataConnection(true, kLimit));
      EXPECT_TRUE(WaitUntil([&] { return d->HasDataConnection(); }));
    } else {
      TQZ_NetRequest r;
      r.Kind = nrRegister;
      r.ServerIP = kOurIp;
      r.ServerPort = port;
      r.UserId = c.userId;
      std::string message = c.message;
      if (const size_t at = message.find("<request>"); at != std::string::npos)
        message.replace(at, 9, QZ_NetRequestLogText(r, kOurIp));
      EXPECT_EQ(error, message);
      EXPECT_EQ(d->ErrorCode(), c.code) << d->ErrorMessage();
      EXPECT_FALSE(d->PortIsOpened());
      // A failed opening must also have stopped the data server it started.
      EXPECT_FALSE(d->ServerIsRunning()) << "a failed opening leaves no data server behind";
    }
  }
}

TEST(NetworkDevice, WithoutACounterAtTheAddressOpeningFailsWithNoConnection) {
  {
    SCOPED_TRACE("the host refuses: reachable, but the request cannot connect");
    auto d = MakeDevice(kNobodyIp);
    std::string error;
    EXPECT_FALSE(d->OpenPort(error));
    // Both ways of not reaching the host give the same text; only the refused connect is held to
    // QZ_Err_ConnectFailed, the other just to some error.
    EXPECT_EQ(error, TQZ_NetworkDevice::kNoConnectionText);
    EXPECT_EQ(d->ErrorCode(), QZ_Err_ConnectFailed) << d->ErrorMessage();
    EXPECT_FALSE(d->DeviceConnected());
    EXPECT_FALSE(d->ServerIsRunning());
  }
  {
    SCOPED_TRACE("the host does not answer: a listener whose one-place queue is full drops further connects");
    // Backlog 0 gives the smallest accept queue; the two filler connects below take it up, and
    // nothing ever accepts them.
    TFd listener(ListenOn(kUnreachableIp, QZ_NetManagementPort, 0));
    ASSERT_GE(listener.fd, 0);
    // Non-blocking, so each connect returns at once; its result is not needed, only the queued
    // attempt.
    TFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in to = Endpoint(kUnreachableIp, QZ_NetManagementPort);
    ::connect(filler.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    TFd filler2(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(filler2.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // If a probe still connects within 200 ms the queue did not block further connects on this
    // system, and the case cannot be set up.
    if (QZ_NetReachable(kUnreachableIp, QZ_NetManagementPort, 200))
      GTEST_SKIP() << "this system answers connects to a full queue";
    auto d = MakeDevice(kUnreachableIp);
    std::string error;
    EXPECT_FALSE(d->OpenPort(error));
    EXPECT_EQ(error, TQZ_NetworkDevice::kNoConnectionText);
    EXPECT_NE(d->ErrorCode(), QZ_No_Err);
    EXPECT_FALSE(d->DeviceConnected());
    EXPECT_FALSE(d->ServerIsRunning());
  }
}

// --- the stream ---------------------------------------------------------------------------

TEST(NetworkDevice, AnOpenedDeviceDeliversTheCountersFramesAndNothingElse) {
  TFakeNetworkCounter counter(kStreamIp);
  ASSERT_LISTENING(counter);
  auto d = MakeDevice(kStreamIp);
  EXPECT_FALSE(d->ServerIsRunning());
  // FirstReceiveTicks stays 0 until data have been received, as the check after the first read
  // shows.
  EXPECT_EQ(d->FirstReceiveTicks(), 0u);
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  EXPECT_TRUE(d->ServerIsRunning());
  EXPECT_TRUE(d->DeviceConnected());
  EXPECT_TRUE(d->PortIsOpened());

  // Peeking leaves the bytes for the read.
  ASSERT_TRUE(WaitUntil([&] { return d->BufferAmount() >= 16; })) << "no data came";
  const std::string peeked = d->PeekData(16);
  TReader reader(*d);
  reader.bytes = d->DeviceRead(16);
  // Equal bytes from the peek and the read show the peek consumed nothing.
  EXPECT_EQ(peeked, reader.bytes);
  EXPECT_TRUE(d->HasDataConnection());
  EXPECT_NE(d->FirstReceiveTicks(), 0u);

  ASSERT_TRUE(reader.ReadUntil([&] { return TimeStamps(reader.bytes) >= 3; }))
      << reader.bytes.size() << " bytes; " << reader.ErrorsText();
  // Only the blocks' payloads: whole frames, from the first time stamp on.
  const auto words = FrameWords(reader.bytes);
  ASSERT_TRUE(words.has_value()) << "the receive buffer holds more than the counter's frames";
  EXPECT_EQ(words->front(), QZ_Rep_TimeStamp);
  EXPECT_TRUE(reader.errors.empty()) << reader.ErrorsText();
  // The first request is a CONNECT, and there is exactly one, with exactly one data connection.
  EXPECT_EQ(Kinds(counter.Requests()).find('C'), 0u);
  EXPECT_EQ(CountKind(counter.Requests(), TFakeRequestKind::Connect), 1u);
  EXPECT_EQ(counter.DataConnections(), 1u);
}

// --- commands -----------------------------------------------------------------------------

TEST(NetworkDevice, CommandsAreQueuedForTheWorkerAndRepeatedWhileTheCounterIsBusy) {
  TFakeNetworkCounter counter(kQueueIp);
  ASSERT_LISTENING(counter);
  auto d = MakeDevice(kQueueIp, 5000);
  TReader reader(*d);
  ASSERT_OPEN_AND_STREAMING(*d, reader);
  // The flash read of the opening goes first, so that the script below is ours alone.
  WaitUntil([&] { return d->SerialNumberValue() != kUnknownSerial; }, 5s);
  ASSERT_TRUE(WaitUntil([&] { return d->PendingCmdsCount() == 0; }));

  // The first is answered late; the second finds the counter busy every time
  // it may try, and a fifth try would be answered.
  const std::string first = devtest::Bytes({0x85, 0x11, 0x22});
  const std::string second = "AB";
  const auto busy = TFakeAnswer::Text("bu");
  // The first answer comes after 1.5 s; the second command then meets four "bu" answers, and the
  // final "ok" is never asked for.
  counter.Script(TFakeRequestKind::Command,
                 {TFakeAnswer::Text("ok", 1500ms), busy, busy, busy, busy, TFakeAnswer::Text("ok")});
  // Requests from here on are this test's commands only.
  const size_t before = counter.Requests().size();
  EXPECT_TRUE(d->DeviceWrite(first));
  EXPECT_TRUE(d->DeviceWrite(second));
  // Still waiting for the first answer: the caller was not held.
  EXPECT_EQ(d->PendingCmdsCount(), 2u);

  ASSERT_TRUE(reader.ReadUntil([&] { return d->PendingCmdsCount() == 0; }, 20s))
      << d->PendingCmdsCount() << " left";
  const auto requests = counter.Requests();
  std::vector<std::string> sent;
  for (size_t i = before; i < requests.size(); ++i) {
    if (requests[i].kind != TFakeRequestKind::Command) continue;
    EXPECT_TRUE(requests[i].wellFormed);
    EXPECT_EQ(requests[i].address, kOurIp);
    EXPECT_EQ(requests[i].port, d->ServerPort());
    sent.push_back(requests[i].command);
  }
  // The first command once, the second four times: after its fourth busy answer the device tries
  // no more, matching the four tries of CONNECT.
  const std::vector<std::string> expected = {first, second, second, second, second};
  EXPECT_EQ(sent, expected);
  // Since the two writes the counter saw commands only.
  EXPECT_EQ(Kinds(requests, before).find_first_not_of('M'), std::string::npos) << Kinds(requests, before);
}

TEST(NetworkDevice, CommandsOf256BytesOrMoreAndCommandsToAClosedPortAreRefusedAtOnce) {
  TFakeNetworkCounter counter(kRefusedCmdIp);
  ASSERT_LISTENING(counter);
  auto d = MakeDevice(kRefusedCmdIp);
  EXPECT_FALSE(d->DeviceWrite("AB")) << "not open yet";

  TReader reader(*d);
  ASSERT_OPEN_AND_STREAMING(*d, reader);
  // 300 and 256 are both refused with their own length in the message; QuitError first, so the
  // error checked comes from this write.
  for (const size_t n : {300u, 256u}) {
    SCOPED_TRACE(n);
    d->QuitError();
    EXPECT_FALSE(d->DeviceWrite(std::string(n, 'z')));
    EXPECT_EQ(d->ErrorCode(), QZ_Err_BadFormat);
    EXPECT_EQ(d->ErrorMessage(), "CMD too long (" + std::to_string(n) + ")");
  }
  d->QuitError();
  // 255 bytes, one below the refused 256, is the longest command that must go out.
  const std::string longest(255, 'y');
  EXPECT_TRUE(d->DeviceWrite(longest));
  // Waits until the counter holds the 255-byte command whole and the queue is empty.
  ASSERT_TRUE(reader.ReadUntil([&] {
    const auto cmds = Commands(counter.Requests());
    return std::find(cmds.begin(), cmds.end(), longest) != cmds.end() && d->PendingCmdsCount() == 0;
  })) << "the command of 255 bytes did not arrive whole";
  for (const auto& cmd : Commands(counter.Requests()))
    EXPECT_EQ(cmd.find('z'), std::string::npos) << "a refused command went out";

  d->ClosePort();
  // After ClosePort a write is refused again, as before the opening.
  EXPECT_FALSE(d->DeviceWrite("AB")) << "closed";
}

// --- silence ------------------------------------------------------------------------------

TEST(NetworkDevice, SilenceAfterTimeStampsStartsOneLivenessCheckAndReportsTheInterruption) {
  TFakeNetworkCounter counter(kSilenceIp);
  ASSERT_LISTENING(counter);
  // The liveness check runs for 2.5 s: long enough to read on meanwhile.
  counter.Script(TFakeRequestKind::TryBaby, {TFakeAnswer::Text("ok", 2500ms)});
  // A 1 s silence limit instead of the device's own, to keep the test short.
  auto d = MakeDevice(kSilenceIp, 5000, 1000ms);
  TReader reader(*d);
  ASSERT_OPEN_AND_STREAMING(*d, reader);
  // A received time stamp makes silence a case for the liveness check; the next test shows that
  // without one it is a hardware fault.
  d->SetReceivedSec(1);  // the reader found a time stamp

  const size_t before = counter.Requests().size();
  counter.SetSilent(true);
  ASSERT_TRUE(reader.ReadUntil([&] { return CountKind(counter.Requests(), TFakeRequestKind::TryBaby, before) > 0; }))
      << "no liveness check; requests " << Kinds(counter.Requests(), before) << "; " << reader.ErrorsText();
  // Reads go on while the check runs: none of them starts another.
  reader.ReadFor(1500ms);
  const auto requests = counter.Requests();
  // Besides commands only one T: no second check while the first runs, and no CONNECT or DISCONN.
  EXPECT_EQ(RequestsBesideCommands(requests, before), "T")
      << "one liveness check, and no re-registering while the data connection is there";
  const auto tryBaby = std::find_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                    [](const TFakeRequest& r) { return r.kind == TFakeRequestKind::TryBaby; });
  ASSERT_NE(tryBaby, requests.end());
  EXPECT_TRUE(tryBaby->wellFormed);
  EXPECT_EQ(tryBaby->address, kOurIp);
  EXPECT_EQ(tryBaby->port, d->ServerPort());
  // The interruption is reported with its text, and no hardware fault alongside it.
  EXPECT_TRUE(reader.SawError(QZ_Err_DataTransferInterrupted, TQZ_NetworkDevice::kInterruptedText))
      << reader.ErrorsText();
  EXPECT_FALSE(reader.SawError(QZ_HardwareFault)) << reader.ErrorsText();

  // The counter speaks again: its data arrive.
  const size_t had = reader.bytes.size();
  counter.SetSilent(false);
  EXPECT_TRUE(reader.ReadUntil([&] { return reader.bytes.size() > had; })) << reader.ErrorsText();
}

TEST(NetworkDevice, SilenceWithoutTimeStampsIsAHardwareFaultWithoutALivenessCheck) {
  // Both paths must end in a hardware fault with no TRYBABY: silence after data, and silence
  // before any data.
  for (const bool dataFirst : {true, false}) {
    SCOPED_TRACE(dataFirst ? "silent after some data" : "silent from the start");
    TFakeNetworkCounter counter(kNoTimeStampIp);
    ASSERT_LISTENING(counter);
    auto d = MakeDevice(kNoTimeStampIp, 5000, 1000ms);
    TReader reader(*d);
    if (dataFirst) {
      ASSERT_OPEN_AND_STREAMING(*d, reader);
      counter.SetSilent(true);
    } else {
      counter.SetSilent(true);
      std::string error;
      // Opening succeeds although the counter never streams: registration and data connection do
      // not need data.
      ASSERT_TRUE(d->OpenPort(error)) << error;
    }
    // ReceivedSec 0 is what makes this silence a hardware fault rather than a liveness check.
    ASSERT_EQ(d->ReceivedSec(), 0u);
    EXPECT_TRUE(reader.ReadUntil([&] { return reader.SawError(QZ_HardwareFault); }))
        << "requests " << Kinds(counter.Requests()) << "; " << reader.ErrorsText();
    EXPECT_TRUE(reader.SawError(QZ_HardwareFault, TQZ_NetworkDevice::kNoDataText)) << reader.ErrorsText();
    // Reading on for 2.5 s gives a late liveness check time to appear, which the next line rules
    // out.
    reader.ReadFor(2500ms);
    EXPECT_EQ(CountKind(counter.Requests(), TFakeRequestKind::TryBaby), 0u) << Kinds(counter.Requests());
    EXPECT_FALSE(reader.SawError(QZ_Err_DataTransferInterrupted)) << reader.ErrorsText();
  }
}

// The one test with the real silence limit.
TEST(NetworkDevice, ASilentCounterGetsItsLivenessCheckTenSecondsAfterItsLastData) {
  TFakeNetworkCounter counter(kTenSecondsIp);
  ASSERT_LISTENING(counter);
  // No silence limit is given, so the device's own applies.
  auto d = MakeDevice(kTenSecondsIp, 5000);
  TReader reader(*d);
  ASSERT_OPEN_AND_STREAMING(*d, reader);
  d->SetReceivedSec(1);

  const size_t before = counter.Requests().size();
  std::optional<Clock::time_point> checked;
  // The watcher times the TRYBABY request when the counter receives it, not when the reader next
  // polls.
  std::thread watcher([&] {
    const auto until = Clock::now() + 25s;
    // Looks at each new request in turn, starting at the first one after before.
    for (size_t n = before + 1;; ++n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      // Gives up after 25 s in all, or when no further request comes in the time left.
      if (left <= 0ms || !counter.WaitForRequests(n, left)) return;
      if (counter.Requests()[n - 1].kind == TFakeRequestKind::TryBaby) {
        // Written on the watcher thread and read only after join, which makes the write visible.
        checked = Clock::now();
        return;
      }
    }
  });
  counter.SetSilent(true);
  // The result is not asserted; checked, set by the watcher, decides.
  reader.ReadUntil([&] { return CountKind(counter.Requests(), TFakeRequestKind::TryBaby, before) > 0; }, 20s);
  watcher.join();
  ASSERT_TRUE(checked.has_value()) << "no liveness check; requests " << Kinds(counter.Requests(), before) << "; "
                                   << reader.ErrorsText();
  // Reading on to 12 s after the last data: still one.
  reader.ReadUntil([&] { return Clock::now() >= reader.lastData + 12s; }, 15s);
  EXPECT_EQ(CountKind(counter.Requests(), TFakeRequestKind::TryBaby, before), 1u) << Kinds(counter.Requests(), before);
  // lastData lies a little after the last bytes arrived, so the gap may fall just short of 10 s;
  // 50 ms are allowed for that, and 12 s at most.
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*checked - reader.lastData);
  // The read that took the last bytes came a moment after they had arrived.
  EXPECT_GE(after, 10000ms - 50ms);
  EXPECT_LE(after, 12000ms);
}

// --- recovery -----------------------------------------------------------------------------

TEST(NetworkDevice, ACounterThatHangsUpIsRegisteredAgainAndStreamsAgain) {
  TFakeNetworkCounter counter(kHangUpIp);
  ASSERT_LISTENING(counter);
  auto d = MakeDevice(kHangUpIp, 5000, 1000ms);
  TReader reader(*d);
  ASSERT_OPEN_AND_STREAMING(*d, reader);
  d->SetReceivedSec(1);

  const size_t before = counter.Requests().size();
  // The counter still holds our registration: it says so ("sv") to the new one.
  counter.Script(TFakeRequestKind::Connect, {TFakeAnswer::Text("sv"), TFakeAnswer::Text("ok")});
  counter.HangUp();
  // Waits until the counter's side of the data connection is gone.
  ASSERT_TRUE(counter.WaitForDataConnection(false, kLimit));
  ASSERT_TRUE(reader.ReadUntil([&] { return counter.DataConnections() >= 2; }, 20s))
      << "no reconnect; requests " << Kinds(counter.Requests(), before) << "; " << reader.ErrorsText();
  // Two further time stamps after those already read show the new stream delivers.
  const size_t stamps = TimeStamps(reader.bytes);
  EXPECT_TRUE(reader.ReadUntil([&] { return TimeStamps(reader.bytes) >= stamps + 2; }))
      << "no data after the reconnect; " << reader.ErrorsText();

  // Liveness checks may come first; the old registration goes before the new one.
  std::string registration = RequestsBesideCommands(counter.Requests(), before);
  // Commands and liveness checks are removed, leaving the registration sequence alone.
  std::erase(registration, 'T');
  EXPECT_EQ(registration, "CDC") << "all requests since the hang-up: " << Kinds(counter.Requests(), before);
  EXPECT_EQ(counter.DataConnections(), 2u);
  EXPECT_TRUE(d->DeviceConnected());
  EXPECT_TRUE(d->HasDataConnection());
  // The bytes from before and after the hang-up still decode as whole frames one after another.
  EXPECT_TRUE(FrameWords(reader.bytes).has_value()) << "the new stream does not follow the old one frame by frame";
}

// --- the data server ----------------------------------------------------------------------

TEST(NetworkDevice, TheDataServerTakesBlocksFromTheCounterOnly) {
  TFakeNetworkCounter counter(kForeignIp);
  ASSERT_LISTENING(counter);
  auto d = MakeDevice(kForeignIp);
  TReader reader(*d);
  ASSERT_OPEN_AND_STREAMING(*d, reader);
  const uint16_t port = d->ServerPort();
  ASSERT_NE(port, 0);

  {
    SCOPED_TRACE("only on the address the requests name");
    // Connecting from a stranger's address to another loopback address must be refused: the data
    // server listens only on the address named in the requests.
    TFd other(ConnectFrom(kForeignClientIp, kOtherInterfaceIp, port));
    EXPECT_LT(other.fd, 0);
    EXPECT_EQ(errno, ECONNREFUSED);
  }

  // The stranger connects to the right address and port and sends a block carrying the marker
  // twice; if its connect fails, nothing is sent and the checks below still hold.
  const std::string marker = "FOREIGN-CLIENT-PAYLOAD-0123456789";
  TFd foreign(ConnectFrom(kForeignClientIp, kOurIp, port));
  if (foreign.fd >= 0) {
    const std::string block = Block(marker + marker);
    ::send(foreign.fd, block.data(), block.size(), MSG_NOSIGNAL);
  }
  const size_t had = reader.bytes.size();
  const uint64_t blocks = counter.BlocksSent();
  // Three more counter blocks and new bytes give the stranger's block time to have arrived, had it
  // been taken.
  ASSERT_TRUE(reader.ReadUntil([&] { return counter.BlocksSent() >= blocks + 3 && reader.bytes.size() > had; }))
      << reader.ErrorsText();
  reader.ReadFor(300ms);
  EXPECT_EQ(reader.bytes.find(marker), std::string::npos) << "a stranger's block reached the receive buffer";
  EXPECT_TRUE(FrameWords(reader.bytes).has_value());
  // The counter's own data connection survives: one connection in all, and it is still there.
  EXPECT_TRUE(counter.DataConnected()) << "the stranger replaced the counter's connection";
  EXPECT_EQ(counter.DataConnections(), 1u);
  EXPECT_TRUE(d->HasDataConnection());
}

TEST(NetworkDevice, BlocksSplitAcrossSendsArePutTogether) {
  THandCounter counter(kSplitIp);
  ASSERT_TRUE(counter.Listening());
  auto d = MakeDevice(kSplitIp);
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  ASSERT_TRUE(counter.WaitForData());

  struct Cut {
    const char* what;
    std::string bytes;
    size_t at;
  };
  const std::string b1 = Block("first block, cut inside its header");
  const std::string b2 = Block("second block, cut between header and payload");
  const std::string b3 = Block("third block, cut inside its payload");
  const std::string b4 = Block("fourth block, whole, before the fifth");
  const std::string b5 = Block("fifth block, cut one byte before its end");
  // Cuts 10 bytes into the header, right after it, 7 bytes into the payload, 20 bytes into a
  // second block, and one byte before the end.
  const Cut cuts[] = {
      {"inside the header", b1, 10},
      {"after the header", b2, QZ_CdcHeaderSize},
      {"inside the payload", b3, QZ_CdcHeaderSize + 7},
      {"a whole block and the next one's start", b4 + b5, b4.size() + 20},
      {"one byte before the end", b5, b5.size() - 1},
  };
  std::string expected;
  TReader reader(*d);
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.what);
    // The part before the cut goes out first, then 100 ms of reading, so the device holds a
    // partial block when the rest arrives.
    ASSERT_TRUE(counter.Send(std::string_view(c.bytes).substr(0, c.at)));
    // The bytes before the cut are read on their own before the rest comes.
    reader.ReadFor(100ms);
    ASSERT_TRUE(counter.Send(std::string_view(c.bytes).substr(c.at)));
    // Expected output comes from parsing the sent bytes block by block, which covers the case of
    // two blocks in one cut.
    for (std::string_view rest = c.bytes; !rest.empty();) {
      const TQZ_CdcHeader h = QZ_ParseCdcHeader(reinterpret_cast<const uint8_t*>(rest.data()));
      expected += QZ_CdcPayload(h, rest.substr(QZ_CdcHeaderSize, h.DataLength));
      rest.remove_prefix(QZ_CdcHeaderSize + h.DataLength);
    }
    EXPECT_TRUE(reader.ReadUntil([&] { return reader.bytes.size() >= expected.size(); })) << reader.bytes;
    // After every cut the whole output so far must equal the payloads in order, with no header
    // bytes and nothing lost at the cut.
    EXPECT_EQ(reader.bytes, expected);
  }
}

TEST(NetworkDevice, AHeaderAnnouncingAHugeBlockIsRefusedAndTheStreamResynchronises) {
  THandCounter counter(kHugeHeaderIp);
  ASSERT_TRUE(counter.Listening());
  auto d = MakeDevice(kHugeHeaderIp);
  std::string error;
  ASSERT_TRUE(d->OpenPort(error)) << error;
  ASSERT_TRUE(counter.WaitForData());

  TReader reader(*d);
  const std::string before = "payload before the bad header";
  ASSERT_TRUE(counter.Send(Block(before)));
  // Reading until the first payload is there makes the peak-memory baseline come after normal
  // operation.
  ASSERT_TRUE(reader.ReadUntil([&] { return reader.bytes == before; })) << reader.bytes;
  const long peakBefore = PeakResidentKb();

  TQZ_CdcHeader huge;
  // A length of 0x7FFFFFFF, about 2 GiB, which the device must not collect.
  huge.DataLength = 0x7FFFFFFF;
  huge.ByteCount = 16;
  std::string bad;
  QZ_AppendCdcHeader(bad, huge);
  ASSERT_TRUE(counter.Send(bad));
  // 32 MB that belong to no block; a device that kept them would show it.
  std::string junk;
  // 16384 × "JUNK" is 65536 bytes; 512 sends of it make 32 MiB.
  for (int i = 0; i < 16 * 1024; ++i) junk += "JUNK";
  for (int i = 0; i < 512; ++i)
    ASSERT_TRUE(counter.Send(junk)) << "the device stopped taking the data connection's bytes after "
                                    << i * junk.size() << " bytes";
  const std::string after = "payload after the bad header";
  const std::string later = "and the next block";
  // Two good blocks in one send must be found after the junk.
  ASSERT_TRUE(counter.Send(Block(after) + Block(later)));

  EXPECT_TRUE(reader.ReadUntil([&] { return reader.bytes.size() >= before.size() + after.size() + later.size(); }))
      << "no block read after the bad header; got " << reader.bytes.size() << " bytes; " << reader.ErrorsText();
  // The three payloads total 75 bytes, so substr(0, 200) is the whole buffer when nothing else was
  // read.
  EXPECT_EQ(reader.bytes.substr(0, 200), before + after + later);
  EXPECT_EQ(reader.bytes.find("JUNK"), std::string::npos);
  const long peakAfter = PeakResidentKb();
  ASSERT_GT(peakBefore, 0);
  // Growth must stay below 16 MiB, half the junk sent.
  EXPECT_LT(peakAfter - peakBefore, 16 * 1024) << "kB more at the peak: the device kept what it should have skipped";
  EXPECT_TRUE(d->HasDataConnection());
}

// --- the serial number --------------------------------------------------------------------

TEST(NetworkDevice, TheSerialNumberIsReadFromTheCountersFlashAfterOpening) {
  TFakeNetworkCounter counter(kSerialIp);
  ASSERT_LISTENING(counter);
  counter.SetSerialNumber(654321);
  auto d = MakeDevice(kSerialIp);
  // Unknown before opening; the value only comes after the flash read that follows OpenPort.
  EXPECT_EQ(d->SerialNumberValue(), kUnknownSerial);

  TReader reader(*d);
  ASSERT_OPEN_AND_STREAMING(*d, reader);
  uint32_t serial = kUnknownSerial;
  // The assignment inside the predicate keeps the last value seen for the check below.
  EXPECT_TRUE(reader.ReadUntil([&] { return (serial = d->SerialNumberValue()) != kUnknownSerial; }))
      << "commands sent: " << Commands(counter.Requests()).size();
  EXPECT_EQ(serial, 654321u);
  EXPECT_EQ(d->SerialNumberValue(), 654321u);

  const auto cmds = Commands(counter.Requests());
  // The flash read must have gone out as one of the command requests.
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), devtest::Bytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 0x4C})),
            cmds.end());
  // The flash answer is tools data: the receive buffer holds frames only.
  reader.ReadFor(500ms);
  // After a further 500 ms the flash answer must not have entered the frames.
  EXPECT_TRUE(FrameWords(reader.bytes).has_value());
}

// --- closing ------------------------------------------------------------------------------

TEST(NetworkDevice, ClosingUnregistersStopsTheServerAndAReopeningRegistersAgain) {
  TFakeNetworkCounter counter(kCloseIp);
  ASSERT_LISTENING(counter);
  auto d = MakeDevice(kCloseIp);
  TReader reader(*d);
  ASSERT_OPEN_AND_STREAMING(*d, reader);
  const uint16_t port = d->ServerPort();

  // Requests from here on belong to the close.
  const size_t before = counter.Requests().size();
  d->ClosePort();
  const auto requests = counter.Requests();
  // Commands may go first; the registration ends with one DISCONN.
  const std::string kinds = Kinds(requests, before);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), 'D') << kinds;
  // Commands, if any, then exactly one DISCONN at the very end: for "MMD" the first non-'M' is at
  // index 2, the last one.
  EXPECT_EQ(kinds.find_first_not_of('M'), kinds.size() - 1) << kinds;
  EXPECT_TRUE(requests.back().wellFormed);
  // DISCONN names the same data port the opening used.
  EXPECT_EQ(requests.back().port, port);
  EXPECT_TRUE(counter.WaitForDataConnection(false, kLimit));
  EXPECT_FALSE(d->ServerIsRunning());
  EXPECT_FALSE(d->HasDataConnection());
  EXPECT_FALSE(d->DeviceConnected());
  // A connect to the old data port after closing must fail.
  TFd late(ConnectFrom(kCloseIp, kOurIp, port));
  EXPECT_LT(late.fd, 0) << "the data port still takes connections";

  std::string error;
  // Reopening registers again: a second data connection, a second CONNECT and new time stamps.
  ASSERT_TRUE(d->OpenPort(error)) << error;
  EXPECT_TRUE(counter.WaitForDataConnection(true, kLimit));
  const size_t stamps = TimeStamps(reader.bytes);
  EXPECT_TRUE(reader.ReadUntil([&] { return TimeStamps(reader.bytes) > stamps; })) << reader.ErrorsText();
  EXPECT_EQ(counter.DataConnections(), 2u);
  EXPECT_EQ(CountKind(counter.Requests(), TFakeRequestKind::Connect), 2u);
}

TEST(NetworkDevice, ClosingCancelsARequestTheCounterNeverAnswers) {
  TFakeNetworkCounter counter(kCancelIp);
  ASSERT_LISTENING(counter);
  // No command is ever answered, and the device would wait two minutes for each.
  counter.Script(TFakeRequestKind::Command, {TFakeAnswer::Silence(), TFakeAnswer::Silence(), TFakeAnswer::Silence()});
  auto d = MakeDevice(kCancelIp, 120000);
  TReader reader(*d);
  ASSERT_OPEN_AND_STREAMING(*d, reader);
  ASSERT_TRUE(d->DeviceWrite("AB"));
  ASSERT_TRUE(WaitUntil([&] { return CountKind(counter.Requests(), TFakeRequestKind::Command) > 0; }));

  // ClosePort runs on another thread so that a close stuck behind the command shows up as a
  // timeout.
  auto closed = std::async(std::launch::async, [&] { d->ClosePort(); });
  EXPECT_EQ(closed.wait_for(30s), std::future_status::ready) << "the close waits for the unanswered command";
  // Waits for the close to end in any case, because the task holds a reference to d, which must
  // not be destroyed under it.
  closed.wait();
  EXPECT_FALSE(d->ServerIsRunning());
  // The close still sends DISCONN, despite the pending command.
  EXPECT_GT(CountKind(counter.Requests(), TFakeRequestKind::Disconnect), 0u);
}
