/*
 * Runs a TCP listener whose own thread polls the listening socket, at most one taken connection
 * and a wake-up pipe, and calls the handlers from that thread. Start binds a non-blocking socket
 * and opens the pipe, hands both to TImpl and starts the thread. Other threads reach the thread
 * only through the pipe and two atomic serial numbers. A drop request names the connection by its
 * serial, so it cannot close a connection that has replaced it.
 */
#include "devices/QZ_DataListener.h"
#include "foundation/QZ_Utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// One read of the connection takes at most this much.
constexpr size_t kReadChunk = 0x10000;
// The thread's longest wait, and the time between two ticks.
constexpr std::chrono::milliseconds kPeriod{200};
// Pending connections the kernel queues for listen() before Accept takes them.
constexpr int kBacklog = 4;

std::string ErrorText(int err) { return std::system_category().message(err); }

std::string IPText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) ? std::string(text) : std::string();
}

std::string EndpointText(const sockaddr_in& a) { return IPText(a) + ":" + std::to_string(ntohs(a.sin_port)); }

// A descriptor that is closed when it goes, unless it was handed on.
class TFd {
 public:
  explicit TFd(int fd = -1) : FFd(fd) {}
  ~TFd() { Reset(); }
  // The source is left at -1, so only one owner ever closes the descriptor.
  TFd(TFd&& o) noexcept : FFd(std::exchange(o.FFd, -1)) {}
  TFd& operator=(TFd&&) = delete;
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;

  int Get() const { return FFd; }
  // The caller now owns the descriptor and must close it.
  int Release() { return std::exchange(FFd, -1); }
  void Reset() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd;
};

}  // namespace

class TQZ_DataListener::TImpl {
 public:
  TImpl(TFd listen, TFd wakeRead, TFd wakeWrite, const sockaddr_in& bound, TBusyPolicy policy, THandlers handlers)
      : FListen(std::move(listen)),
        FWakeRead(std::move(wakeRead)),
        FWakeWrite(std::move(wakeWrite)),
        FIP(IPText(bound)),
        FPort(ntohs(bound.sin_port)),
        FPolicy(policy),
        FHandlers(std::move(handlers)) {}
  // Waking after the stop request makes poll() return at once rather than after up to 200 ms. The
  // join comes before the connection is closed because the thread uses it.
  ~TImpl() {
    FThread.request_stop();
    Wake();
    if (FThread.joinable()) FThread.join();
    if (FConn >= 0) ::close(FConn);
  }
  TImpl(const TImpl&) = delete;
  TImpl& operator=(const TImpl&) = delete;

  void Begin() {
    FThread = std::jthread([this](const std::stop_token& stop) {
      QZ_ThreadBegins();
      Run(stop);
    });
  }

  uint16_t Port() const { return FPort; }
  const std::string& IP() const { return FIP; }
  // FTaken is atomic, so this may be called from any thread.
  bool HasConnection() const { return FTaken != 0; }

  void DropConnection() {
    // The connection taken now; a later one is not meant.
    const uint64_t taken = FTaken;
    if (taken == 0) return;
    // The thread acts on this only while FTaken still holds the same serial. A connection taken in
    // between has a new serial and stays open.
    FDropAsked = taken;
    Wake();
  }

 private:
  void Wake() {
    const char c = 1;
    // The pipe is non-blocking, so a full pipe fails with EAGAIN and the byte is dropped. The pipe
    // is then already readable, and that is enough to wake the thread.
    while (::write(FWakeWrite.Get(), &c, 1) < 0 && errno == EINTR) {
    }
  }

  void Run(const std::stop_token& stop) {
    std::string buffer(kReadChunk, '\0');
    while (!stop.stop_requested()) {
      pollfd p[3] = {{FWakeRead.Get(), POLLIN, 0}, {FListen.Get(), POLLIN, 0}, {FConn, POLLIN, 0}};
      const bool taken = FConn >= 0;
      const auto untilTick = std::chrono::duration_cast<std::chrono::milliseconds>(FNextTick - Clock::now());
      // With a tick due in 50 ms the wait is 50 ms. A tick already past due gives a negative time,
      // which is clamped to 0. Without a connection the wait is always 200 ms.
      const auto wait = taken ? std::clamp(untilTick, std::chrono::milliseconds(0), kPeriod) : kPeriod;
      if (::poll(p, taken ? 3 : 2, static_cast<int>(wait.count())) < 0) {
        // Nothing to wait on when poll() itself fails: pause as long as a wait.
        if (errno != EINTR) std::this_thread::sleep_for(kPeriod);
        continue;
      }
      if (p[0].revents & POLLIN) {
        char drain[64];
        // The pipe is read until empty, so several wakes count as one.
        while (::read(FWakeRead.Get(), drain, sizeof drain) > 0) {
        }
        // The exchange clears the request so it is acted on once.
        const uint64_t asked = FDropAsked.exchange(0);
        if (asked != 0 && asked == FTaken) Close();
      }
      if (stop.stop_requested()) break;
      // Before a new connection can take the place: the events are this connection's.
      if (taken && FConn >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) Read(p[2].revents, buffer);
      if (p[1].revents & POLLIN) Accept();
      if (FConn >= 0 && Clock::now() >= FNextTick) {
        FNextTick = Clock::now() + kPeriod;
        if (FHandlers.Tick && !FHandlers.Tick()) Disconnect(-1);
      }
    }
  }

  void Accept() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // The connection is non-blocking, so recv() reports EAGAIN instead of waiting.
    TFd fd(::accept4(FListen.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.Get() < 0) return;
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &localLen);
    // A peer that is not IPv4 counts as foreign without asking Allowed.
    const bool foreign = peer.sin_family != AF_INET || !FHandlers.Allowed(IPText(peer), IPText(local));
    if (foreign || (FConn >= 0 && FPolicy == TBusyPolicy::Refuse)) {
      // The connection is closed before Refused runs.
      fd.Reset();
      if (FHandlers.Refused) FHandlers.Refused(EndpointText(peer), EndpointText(local), foreign);
      return;
    }
    // Under Replace the old connection gets Disconnected(-1) before Connected is called for the
    // new one.
    if (FConn >= 0) Disconnect(-1);
    FConn = fd.Release();
    // Serials start at 1, so 0 keeps meaning no connection.
    FTaken = ++FSerial;
    // The first tick comes a full period after the connection is taken.
    FNextTick = Clock::now() + kPeriod;
    if (FHandlers.Connected) FHandlers.Connected(EndpointText(peer), EndpointText(local));
  }

  void Read(short revents, std::string& buffer) {
    // At most 64 KiB is read per poll round; the rest waits for the next round.
    const ssize_t n = ::recv(FConn, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      if (FHandlers.Received && !FHandlers.Received(std::string_view(buffer.data(), static_cast<size_t>(n))))
        Disconnect(-1);
      return;
    }
    if (n == 0) return Disconnect(0);
    int err = errno;
    if (err == EINTR) return;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Hung up or failed with nothing to read: the socket's own error says why.
      if (!(revents & (POLLHUP | POLLERR))) return;
      socklen_t len = sizeof err;
      // POLLHUP with SO_ERROR 0 is reported as ECONNRESET, so Disconnected never gets 0 for a
      // failed socket.
      if (::getsockopt(FConn, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0) err = ECONNRESET;
    }
    Disconnect(err);
  }

  // Closes the taken connection; no handler hears of it.
  void Close() {
    ::close(FConn);
    FConn = -1;
    FTaken = 0;
  }

  // The connection is closed first, so the handler already sees HasConnection false.
  void Disconnect(int error) {
    Close();
    if (FHandlers.Disconnected) FHandlers.Disconnected(error);
  }

  // These are fixed at construction and are only read after that.
  const TFd FListen;
  const TFd FWakeRead;
  const TFd FWakeWrite;
  const std::string FIP;
  const uint16_t FPort;
  const TBusyPolicy FPolicy;
  const THandlers FHandlers;
  // The thread's own.
  int FConn = -1;
  uint64_t FSerial = 0;
  Clock::time_point FNextTick;
  // The serial number of the taken connection (0: none), and of the one to drop.
  std::atomic<uint64_t> FTaken{0};
  std::atomic<uint64_t> FDropAsked{0};
  std::jthread FThread;  // last
};

std::unique_ptr<TQZ_DataListener> TQZ_DataListener::Start(const std::string& ip, uint16_t port, TBusyPolicy policy,
                                                          THandlers handlers, std::string& error) {
  const auto failed = [&error](std::string text) {
    error = std::move(text);
    return std::unique_ptr<TQZ_DataListener>();
  };
  // Accept calls Allowed without checking that it is set, so it is required here.
  if (!handlers.Allowed) return failed("no Allowed handler");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // The address must be an IPv4 dotted quad; any other text fails with the EINVAL message.
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return failed(ErrorText(EINVAL));
  TFd listen(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listen.Get() < 0) return failed(ErrorText(errno));
  const int one = 1;
  socklen_t len = sizeof a;
  if (::setsockopt(listen.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listen.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen.Get(), kBacklog) != 0 || ::getsockname(listen.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return failed(ErrorText(errno));
  int wake[2];
  // Both ends are non-blocking so that the write in Wake and the drain loop in Run return instead
  // of waiting.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return failed(ErrorText(errno));
  try {
    auto impl = std::make_unique<TImpl>(std::move(listen), TFd(wake[0]), TFd(wake[1]), a, policy, std::move(handlers));
    impl->Begin();
    // On success the error text is empty.
    error.clear();
    return std::unique_ptr<TQZ_DataListener>(new TQZ_DataListener(std::move(impl)));
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

TQZ_DataListener::TQZ_DataListener(std::unique_ptr<TImpl> impl) : FImpl(std::move(impl)) {}

TQZ_DataListener::~TQZ_DataListener() = default;

uint16_t TQZ_DataListener::Port() const { return FImpl->Port(); }

const std::string& TQZ_DataListener::IP() const { return FImpl->IP(); }

bool TQZ_DataListener::HasConnection() const { return FImpl->HasConnection(); }

void TQZ_DataListener::DropConnection() { FImpl->DropConnection(); }
