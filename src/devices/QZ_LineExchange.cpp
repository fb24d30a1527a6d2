#include "devices/QZ_LineExchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/QZ_Utils.h"

namespace {

using Clock = std::chrono::steady_clock;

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
int WaitFor(int fd, short events, Clock::time_point deadline, int cancelFd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    const int n = ::poll(p, cancelFd >= 0 ? 2 : 1, MsLeft(deadline));
    if (n > 0 && cancelFd >= 0 && (p[1].revents & POLLIN)) return kCancelled;
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

bool ParseAddress(std::string_view ip, uint16_t port, sockaddr_in& a) {
  if (!IsIPv4Address(ip)) return false;
  a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const std::string bytes = TextToIPv4Bytes(ip);
  std::memcpy(&a.sin_addr, bytes.data(), 4);
  return true;
}

// Connects within the time limit. 0 on success, else the errno (ETIMEDOUT
// for the limit, EINVAL for an invalid address, ECANCELED when cancelled).
int ConnectWithin(TSocket& s, std::string_view ip, uint16_t port, int timeoutMs, int cancelFd) {
  sockaddr_in a;
  if (!ParseAddress(ip, port, a)) return EINVAL;
  if (s.Fd() < 0) return s.Error();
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

// Ends a wait of the exchange that did not find the socket ready; true when
// the exchange is over (`r` tells how), false to try the socket again.
bool Waited(int w, TSocket& s, TQZ_LineResult& r) {
  if (w > 0) return false;
  if (w < 0) {
    r.Status = TQZ_LineStatus::TalkFailed;
    r.Errno = errno;
    return true;
  }
  r.Status = w == kCancelled ? TQZ_LineStatus::Cancelled : TQZ_LineStatus::TimedOut;
  s.Drop();
  return true;
}

// Takes the line out of what came; false while it is not complete.
bool TakeLine(std::string& line, size_t maxLine) {
  const size_t lf = line.find('\n');
  if (lf == std::string::npos && line.size() < maxLine) return false;
  line.resize(std::min({lf, line.size(), maxLine}));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

TQZ_LineResult QZ_ExchangeLine(std::string_view ip, uint16_t port,
                               const std::function<std::string(const std::string& localIP)>& request,
                               const TQZ_LineLimits& limits) {
  TQZ_LineResult r;
  TSocket s;
  if (const int err = ConnectWithin(s, ip, port, limits.ConnectMs, limits.CancelFd)) {
    if (err == ECANCELED) {
      s.Drop();
      r.Status = TQZ_LineStatus::Cancelled;
    } else {
      r.Status = TQZ_LineStatus::ConnectFailed;
      r.Errno = err;
    }
    return r;
  }
  r.LocalIP = LocalAddress(s.Fd());
  const std::string bytes = request(r.LocalIP);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.AnswerMs);

  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(s.Fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      r.Status = TQZ_LineStatus::TalkFailed;
      r.Errno = errno;
      return r;
    }
    if (Waited(WaitFor(s.Fd(), POLLOUT, deadline, limits.CancelFd), s, r)) return r;
  }

  std::string line;
  for (;;) {
    char buf[128];
    const ssize_t n = ::recv(s.Fd(), buf, sizeof buf, 0);
    if (n > 0) {
      line.append(buf, static_cast<size_t>(n));
      if (TakeLine(line, limits.MaxLine)) break;
      continue;
    }
    if (n == 0) {
      r.Status = TQZ_LineStatus::Closed;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      r.Status = TQZ_LineStatus::TalkFailed;
      r.Errno = errno;
      return r;
    }
    if (Waited(WaitFor(s.Fd(), POLLIN, deadline, limits.CancelFd), s, r)) return r;
  }

  r.Status = TQZ_LineStatus::Answered;
  r.Line = std::move(line);
  ::shutdown(s.Fd(), SHUT_RDWR);
  // An empty line is no answer: the connection goes as after a time-out.
  if (r.Line.empty()) s.Drop();
  return r;
}

bool QZ_TcpReachable(std::string_view ip, uint16_t port, int timeoutMs) {
  TSocket s;
  const int err = ConnectWithin(s, ip, port, timeoutMs, -1);
  return err == 0 || err == ECONNREFUSED;
}

std::string QZ_LocalAddressFor(std::string_view ip, uint16_t port) {
  sockaddr_in a;
  if (!ParseAddress(ip, port, a)) return {};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string local;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) local = LocalAddress(fd);
  ::close(fd);
  return local;
}
