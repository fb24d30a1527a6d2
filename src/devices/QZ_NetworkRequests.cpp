#include "devices/QZ_NetworkRequests.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <system_error>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"

namespace {

using Clock = std::chrono::steady_clock;

// An answer line longer than this is taken as far as it came.
constexpr size_t kMaxAnswerLength = 256;

bool HasUserId(const TQZ_NetRequest& r) { return r.UserId >= 1 && r.UserId <= 4; }

// The request's word, with the register request's user id in place of its blank.
std::string RequestWord(const TQZ_NetRequest& r) {
  switch (r.Kind) {
    case nrRegister:
      return HasUserId(r) ? "CONNECT" + std::to_string(r.UserId - 1) : "CONNECT ";
    case nrUnregister:
      return "DISCONN ";
    case nrLiveness:
      return "TRYBABY ";
    case nrCommand:
      return "CMD.... ";
  }
  return {};
}

// The request's name in the "repeat" texts.
const char* RepeatName(TQZ_NetRequestKind k) {
  switch (k) {
    case nrUnregister:
      return "DISCONN";
    case nrLiveness:
      return "TRYBABY";
    default:
      return "CMD....";
  }
}

bool StartsWithFe(std::string_view a) { return a.substr(0, 2) == "fe"; }

TQZ_NetOutcome Failed(TQZ_Result code, std::string message, std::string_view answer = {}) {
  TQZ_NetOutcome o;
  o.ErrorCode = code;
  o.ErrorMessage = std::move(message);
  o.Answer = std::string(answer);
  return o;
}

void Log(int logId, std::string_view text) {
  if (logId >= 0) LogIt(logId, text);
}

// A socket whose descriptor is closed when it goes; Drop() resets the
// connection instead of closing it.
class TSocket {
 public:
  TSocket() : FFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), FError(FFd < 0 ? errno : 0) {}
  ~TSocket() {
    if (FFd >= 0) ::close(FFd);
  }
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  int Fd() const { return FFd; }
  // The errno of a socket that could not be made.
  int Error() const { return FError; }

  void Drop() {
    if (FFd < 0) return;
    linger l{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd;
  int FError;
};

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` until the deadline. 1: ready, 0: time-out, -1: error
// (errno), -2: the cancel descriptor became readable.
constexpr int kCancelled = -2;
int WaitFor(int fd, short events, Clock::time_point deadline, int cancelFd = -1) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    const int n = ::poll(p, cancelFd >= 0 ? 2 : 1, MsLeft(deadline));
    if (n > 0 && cancelFd >= 0 && (p[1].revents & POLLIN)) return kCancelled;
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool ParseAddress(std::string_view ip, sockaddr_in& a) {
  if (!IsIPv4Address(ip)) return false;
  a = {};
  a.sin_family = AF_INET;
  const std::string bytes = TextToIPv4Bytes(ip);
  std::memcpy(&a.sin_addr, bytes.data(), 4);
  return true;
}

// Connects within the time limit. 0 on success, else the errno (ETIMEDOUT
// for the limit, EINVAL for an invalid address, ECANCELED when cancelled).
int ConnectWithin(TSocket& s, std::string_view ip, uint16_t port, int timeoutMs, int cancelFd = -1) {
  sockaddr_in a;
  if (!ParseAddress(ip, a)) return EINVAL;
  if (s.Fd() < 0) return s.Error();
  a.sin_port = htons(port);
  if (::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  const int w = WaitFor(s.Fd(), POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs), cancelFd);
  if (w == kCancelled) return ECANCELED;
  if (w == 0) return ETIMEDOUT;
  if (w < 0) return errno;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

std::string LocalAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) ? std::string(text) : std::string();
}

}  // namespace

std::string QZ_NetCFAddress(std::string_view ip, uint16_t port) {
  if (!IsIPv4Address(ip)) return {};
  std::string r = TextToIPv4Bytes(ip);
  r.push_back(':');
  r += WordToChars(port);
  return r;
}

std::string QZ_NetRequestBytes(const TQZ_NetRequest& r, std::string_view serverIP) {
  if (QZ_NetRefusal(r)) return {};
  const std::string address = QZ_NetCFAddress(serverIP, r.ServerPort);
  if (address.empty()) return {};
  std::string out = RequestWord(r) + address;
  if (r.Kind == nrCommand) {
    out.push_back(' ');
    out.push_back(static_cast<char>(r.Command.size()));
    out += r.Command;
  } else {
    out += "\r\n";
  }
  return out;
}

std::string QZ_NetRequestLogText(const TQZ_NetRequest& r, std::string_view serverIP) {
  std::string out = RequestWord(r) + AnsiToHex(QZ_NetCFAddress(serverIP, r.ServerPort));
  if (r.Kind == nrCommand) {
    out.push_back(' ');
    out += AnsiToHex(std::string(1, static_cast<char>(r.Command.size())) + r.Command);
  }
  return out;
}

std::optional<TQZ_NetOutcome> QZ_NetRefusal(const TQZ_NetRequest& r) {
  if (r.Kind == nrCommand && r.Command.size() > QZ_NetMaxCommandLength)
    return Failed(QZ_Err_BadFormat, "CMD too long (" + std::to_string(r.Command.size()) + ")");
  if (!r.ServerIP.empty() && !IsIPv4Address(r.ServerIP))
    return Failed(QZ_Err_BadFormat, "Invalid server address: " + r.ServerIP);
  return std::nullopt;
}

TQZ_NetOutcome QZ_NetAnswerOutcome(const TQZ_NetRequest& r, std::string_view logText, std::string_view answer) {
  const std::string req(logText);
  if (answer == "ok") {
    TQZ_NetOutcome o;
    o.Success = true;
    o.Answer = "ok";
    return o;
  }
  if (answer.empty())
    return Failed(QZ_Err_RequestTimeout,
                  r.Kind == nrRegister ? std::string("CONNECT-Request timed out") : "Request " + req + " timed out");
  const std::string a(answer);
  switch (r.Kind) {
    case nrRegister:
      if (answer == "sv") {
        TQZ_NetOutcome o;
        o.Answer = a;
        o.DisconnectNecessary = true;
        return o;
      }
      if (answer == "ta" || StartsWithFe(answer))
        return Failed(QZ_Err_RepeatRequest, "Please repeat CONNECT-Request(" + a + ")", a);
      if (answer == "ab")
        return Failed(QZ_Err_RequestDenied,
                      "Request " + req + " failed: " +
                          (HasUserId(r) ? "UserID " + std::to_string(r.UserId) + " already in use"
                                        : std::string("Too many users")),
                      a);
      break;
    case nrUnregister:
    case nrLiveness:
      if (StartsWithFe(answer))
        return Failed(QZ_Err_RepeatRequest, std::string("repeat ") + RepeatName(r.Kind) + "-Request(" + a + ")", a);
      break;
    case nrCommand:
      if (answer == "bu" || StartsWithFe(answer))
        return Failed(QZ_Err_RepeatRequest, std::string("repeat ") + RepeatName(r.Kind) + "-Request(" + a + ")", a);
      break;
  }
  return Failed(QZ_Err_RequestDenied, "Request " + req + " failed: " + a, a);
}

TQZ_NetOutcome QZ_NetFailureOutcome(const TQZ_NetRequest& r, TQZ_NetFailure f, int winsockCode) {
  const std::string command = r.Kind == nrCommand ? "Command (" + AnsiToHex(r.Command) + ") failed: " : "";
  if (f == nfConnect) return Failed(QZ_Err_ConnectFailed, command + QZ_NetSocketErrorText(winsockCode));
  if (f == nfTalk) return Failed(QZ_Err_RequestFailed, QZ_NetSocketErrorText(winsockCode));
  const char* closed = "Network device closed connection";
  switch (r.Kind) {
    case nrRegister:
      return Failed(QZ_Err_RequestFailed, std::string("CONNECT-Request failed: ") + closed);
    case nrUnregister:
      return Failed(QZ_Err_RequestFailed, std::string("Stop Data failed: ") + closed);
    case nrLiveness:
      return Failed(QZ_Err_RequestFailed, std::string("Test Data Connected failed: ") + closed);
    case nrCommand:
      break;
  }
  return Failed(QZ_Err_RequestFailed, command + closed);
}

int QZ_NetWinsockCode(int err) {
  switch (err) {
    case ECONNRESET:
    case EPIPE:
      return QZ_WsaConnReset;
    case ETIMEDOUT:
      return QZ_WsaTimedOut;
    case ECONNREFUSED:
      return QZ_WsaConnRefused;
    case EHOSTUNREACH:
    case ENETUNREACH:
      return QZ_WsaHostUnreach;
    default:
      return err;
  }
}

std::string QZ_NetSocketErrorText(int winsockCode) {
  switch (winsockCode) {
    case QZ_WsaConnReset:
    case QZ_WsaTimedOut:
    case QZ_WsaConnRefused:
      return "No connection to network device";
    case QZ_WsaHostUnreach:
      return "No connection to network";
    default:
      return "NetworkDevice.SocketError(" + std::to_string(winsockCode) +
             "): " + std::system_category().message(winsockCode);
  }
}

std::string QZ_NetReadFlashCommand() {
  std::string c = "\x85\x40";
  c += CardinalToChars(0x0007F000);
  c.push_back(static_cast<char>(QZ_NetFlashSize));
  return c;
}

std::optional<uint32_t> QZ_NetFlashSerialNumber(std::string_view flash) {
  if (flash.size() != QZ_NetFlashSize) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(flash.data() + QZ_NetFlashSerialOffset);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

TQZ_NetOutcome QZ_NetExchange(std::string_view deviceIP, uint16_t port, const TQZ_NetRequest& r,
                              const TQZ_NetTimeouts& t, int logId) {
  if (auto refused = QZ_NetRefusal(r)) return *refused;

  const auto socketFailure = [&](TQZ_NetFailure f, int err) {
    const int code = QZ_NetWinsockCode(err);
    Log(logId, "NetworkDevice.SocketError=" + std::to_string(code) + " -> " + QZ_NetSocketErrorText(code));
    return QZ_NetFailureOutcome(r, f, code);
  };

  const auto cancelled = [&](std::string_view what) {
    Log(logId, std::string(what) + " cancelled");
    return Failed(QZ_Err_RequestFailed, std::string(what) + " cancelled");
  };

  TSocket s;
  if (const int err = ConnectWithin(s, deviceIP, port, t.ConnectMs, t.CancelFd)) {
    if (err == ECANCELED) return cancelled(QZ_NetRequestLogText(r, r.ServerIP.empty() ? "0.0.0.0" : r.ServerIP));
    return socketFailure(nfConnect, err);
  }

  const std::string localIP = LocalAddress(s.Fd());
  const std::string serverIP = r.ServerIP.empty() ? localIP : r.ServerIP;
  const std::string bytes = QZ_NetRequestBytes(r, serverIP);
  const std::string logText = QZ_NetRequestLogText(r, serverIP);
  Log(logId, logText + "  -> Warte auf Antwort");

  const auto withLocal = [&](TQZ_NetOutcome o) {
    o.LocalIP = localIP;
    return o;
  };
  if (bytes.empty()) return withLocal(Failed(QZ_Err_BadFormat, "Invalid server address: " + serverIP));  // no IPv4 here

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(t.AnswerMs);
  const auto timedOut = [&] {
    Log(logId, "Antwort=");
    s.Drop();
    return withLocal(QZ_NetAnswerOutcome(r, logText, {}));
  };

  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(s.Fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return withLocal(socketFailure(nfTalk, errno));
    const int w = WaitFor(s.Fd(), POLLOUT, deadline, t.CancelFd);
    if (w == kCancelled) {
      s.Drop();
      return withLocal(cancelled(logText));
    }
    if (w == 0) return timedOut();
    if (w < 0) return withLocal(socketFailure(nfTalk, errno));
  }

  std::string line;
  for (;;) {
    char buf[128];
    const ssize_t n = ::recv(s.Fd(), buf, sizeof buf, 0);
    if (n > 0) {
      line.append(buf, static_cast<size_t>(n));
      const size_t lf = line.find('\n');
      if (lf != std::string::npos || line.size() >= kMaxAnswerLength) {
        line.resize(std::min({lf, line.size(), kMaxAnswerLength}));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        break;
      }
      continue;
    }
    if (n == 0) return withLocal(QZ_NetFailureOutcome(r, nfClosed, 0));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return withLocal(socketFailure(nfTalk, errno));
    const int w = WaitFor(s.Fd(), POLLIN, deadline, t.CancelFd);
    if (w == kCancelled) {
      s.Drop();
      return withLocal(cancelled(logText));
    }
    if (w == 0) return timedOut();
    if (w < 0) return withLocal(socketFailure(nfTalk, errno));
  }

  Log(logId, "Antwort=" + line);
  ::shutdown(s.Fd(), SHUT_RDWR);
  // An empty line is no answer: it reads as the time-out, as an answer that never came.
  if (line.empty()) s.Drop();
  return withLocal(QZ_NetAnswerOutcome(r, logText, line));
}

bool QZ_NetReachable(std::string_view deviceIP, uint16_t port, int timeoutMs) {
  TSocket s;
  const int err = ConnectWithin(s, deviceIP, port, timeoutMs);
  return err == 0 || err == ECONNREFUSED;
}

std::string QZ_NetLocalAddressFor(std::string_view deviceIP, uint16_t port) {
  sockaddr_in a;
  if (!ParseAddress(deviceIP, a)) return {};
  a.sin_port = htons(port);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string local;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) local = LocalAddress(fd);
  ::close(fd);
  return local;
}
