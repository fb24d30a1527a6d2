#include "devices/QZ_NetworkDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "devices/QZ_CdcBlock.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/Statistics.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

const std::string kMagicBytes("\xBF\xBF\xBF\xBF", 4);
// One read of the data connection takes at most this much.
constexpr size_t kReadChunk = 0x10000;
// The data server's longest wait; stops and drop requests also wake it.
constexpr int kServerPollMs = 200;

const char* TrueFalse(bool b) { return b ? "True" : "False"; }

std::string AddressText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(a.sin_port));
}

void Signal(int fd) {
  const char c = 1;
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

bool MakePipe(int& readFd, int& writeFd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  readFd = fds[0];
  writeFd = fds[1];
  return true;
}

// The words of a header, also of one that came short (the rest as zeros).
std::string HeaderWords(std::string_view bytes) {
  uint8_t h[QZ_CdcHeaderSize] = {};
  std::copy_n(bytes.begin(), std::min(bytes.size(), QZ_CdcHeaderSize), h);
  return QZ_ParseCdcHeader(h).WordsText();
}

}  // namespace

// --- the data server ---------------------------------------------------------------------

// Listens on our address and data port; takes the counter's data connection
// and hands what it sends to the device. One thread, waiting in poll() on the
// listening socket, the data connection and a wake-up pipe.
class TQZ_NetworkDevice::TDataServer {
 public:
  TDataServer(TQZ_NetworkDevice& owner, int listenFd) : FOwner(owner), FListenFd(listenFd) {
    if (!MakePipe(FWakeRead, FWakeWrite)) throw std::system_error(errno, std::system_category(), "pipe");
    FThread = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~TDataServer() {
    FThread.request_stop();
    Signal(FWakeWrite);
    if (FThread.joinable()) FThread.join();
    CloseData();
    ::close(FListenFd);
    ::close(FWakeRead);
    ::close(FWakeWrite);
  }
  TDataServer(const TDataServer&) = delete;
  TDataServer& operator=(const TDataServer&) = delete;

  // Asks the thread to close the data connection; it does so at once.
  void DropData() {
    FDropAsked = true;
    Signal(FWakeWrite);
  }

 private:
  void Run(const std::stop_token& stop) {
    std::string buffer(kReadChunk, '\0');
    while (!stop.stop_requested()) {
      pollfd p[3] = {{FWakeRead, POLLIN, 0}, {FListenFd, POLLIN, 0}, {FDataFd, POLLIN, 0}};
      const nfds_t n = FDataFd >= 0 ? 3 : 2;
      const int r = ::poll(p, n, kServerPollMs);
      if (r < 0 && errno != EINTR) {
        LogError(FOwner.FLogId, "NetworkDevice.ServerExecute.SocketException: " + std::system_category().message(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(kServerPollMs));
        continue;
      }
      if (r <= 0) continue;
      if (p[0].revents & POLLIN) {
        Drain(FWakeRead);
        if (FDropAsked.exchange(false) && FDataFd >= 0) {
          LogIt(FOwner.FLogId, "NetworkDevice: data connection closed by the device");
          CloseData();
        }
      }
      if (p[1].revents & POLLIN) Accept();
      if (n == 3 && FDataFd >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) ReadData(buffer);
    }
  }

  void Accept() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(FListenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
    const std::string peerText = AddressText(peer);
    // Measurement data come from the counter, from nowhere else.
    const std::string counter = TextToIPv4Bytes(FOwner.FDeviceIP);
    if (peer.sin_family != AF_INET || counter.size() != 4 || std::memcmp(&peer.sin_addr, counter.data(), 4) != 0) {
      LogError(FOwner.FLogId, "NetworkDevice.ServerConnect: refused Socket.Peer=" + peerText + ", not the device " +
                                  FOwner.FDeviceIP);
      ::close(fd);
      return;
    }
    LogIt(FOwner.FLogId, "NetworkDevice.ServerConnect: Socket.Peer=" + peerText + ", Socket.IP=" + AddressText(local));
    if (FDataFd >= 0) {
      // The counter connects anew: the old connection is dead to it.
      LogIt(FOwner.FLogId, "NetworkDevice.ServerConnect: replaces the data connection from " + FDataPeer);
      CloseData();
    }
    FDataFd = fd;
    FDataPeer = peerText;
    FOwner.FRemainingData.clear();
    FOwner.FHasData = true;
  }

  void ReadData(std::string& buffer) {
    const ssize_t n = ::recv(FDataFd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      try {
        FOwner.ServerExecute(std::string_view(buffer.data(), static_cast<size_t>(n)));
      } catch (const std::exception& e) {
        LogException(FOwner.FLogId, "NetworkDevice.ServerExecute.Exception(" + ExceptionClassName(e) + "): " +
                                        e.what() + ", Socket=Peer=" + FDataPeer, &e);
        FOwner.SetError(QZ_Err_ReceiveServerFailed, e.what());
      }
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n == 0) {
      LogIt(FOwner.FLogId, "NetworkDevice.ServerExecute ignore Exception Connection Closed Gracefully.");
    } else {
      const int code = QZ_NetWinsockCode(errno);
      const std::string text = "NetworkDevice.ServerExecute.SocketException: " + QZ_NetSocketErrorText(code);
      LogError(FOwner.FLogId, text);
      FOwner.SetError(QZ_Err_ReceiveServerFailed, text);
    }
    CloseData();
  }

  void CloseData() {
    if (FDataFd < 0) return;
    LogIt(FOwner.FLogId, "NetworkDevice.ServerDisconnect: Socket.Peer=" + FDataPeer);
    ::close(FDataFd);
    FDataFd = -1;
    FDataPeer.clear();
    FOwner.FHasData = false;
  }

  TQZ_NetworkDevice& FOwner;
  const int FListenFd;
  int FWakeRead = -1;
  int FWakeWrite = -1;
  int FDataFd = -1;  // the thread's own
  std::string FDataPeer;
  std::atomic<bool> FDropAsked{false};
  std::jthread FThread;  // last
};

// --- device ------------------------------------------------------------------------------------

TQZ_NetworkDevice::TQZ_NetworkDevice(int logId, std::string deviceIP)
    : TQZ_BaseDevice(logId),
      FDeviceIP(std::move(deviceIP)),
      FDeviceIPAndPort(FDeviceIP + ":" + std::to_string(QZ_NetManagementPort)) {
  FDevType = QZ_Remote;
  FDevicePath = FDeviceIP;
  FHasCommandList = true;
  if (!MakePipe(FCancelRead, FCancelWrite)) throw std::system_error(errno, std::system_category(), "pipe");
  FWorker = std::jthread([this](std::stop_token stop) { WorkerLoop(stop); });
  LogIt(FLogId, fmt::format("Created NetworkDevice: {}, Self={}", ToString(), reinterpret_cast<uintptr_t>(this)));
}

TQZ_NetworkDevice::~TQZ_NetworkDevice() {
  try {
    LogIt(FLogId, fmt::format("Destroy NetworkDevice: {}, Self={}", ToString(), reinterpret_cast<uintptr_t>(this)));
    ClosePort();
    FWorker.request_stop();
    Signal(FCancelWrite);
    if (FWorker.joinable()) FWorker.join();
    std::lock_guard lock(FPortLock);
    FServer.reset();
    FServerListening = false;
    LogIt(FLogId, "NetworkDevice Destroyed");
  } catch (const std::exception& e) {
    LogException(FLogId, "NetworkDevice.Destroy failed", &e);
  }
  ::close(FCancelRead);
  ::close(FCancelWrite);
}

int64_t TQZ_NetworkDevice::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

bool TQZ_NetworkDevice::ServerIsRunning() const { return FServerListening; }

bool TQZ_NetworkDevice::HasDataConnection() const { return FHasData; }

std::string TQZ_NetworkDevice::ServerIPAndPort() const {
  std::lock_guard lock(FServerLock);
  return (FServerIP.empty() ? std::string("0.0.0.0") : FServerIP) + ":" + std::to_string(FServerPort.load());
}

bool TQZ_NetworkDevice::SetServerPort(uint16_t port) {
  const uint16_t old = FServerPort;
  if (old == 0 || old == port) {
    FServerPort = port;
    return true;
  }
  LogIt(FLogId, fmt::format("SetServerPort: old={}, new={}", old, port));
  LogError(FLogId, "ServerPort kann im laufenden Betrieb nicht geändert werden");
  return false;
}

std::string TQZ_NetworkDevice::ToString() const {
  std::string s = "QZ_Network: Device=" + FDeviceIPAndPort;
  if (FServerListening) s += ", Server=" + ServerIPAndPort() + ", active=" + TrueFalse(true);
  return s;
}

bool TQZ_NetworkDevice::IsEqual(const TQZ_BaseDevice* other) const {
  const auto* o = dynamic_cast<const TQZ_NetworkDevice*>(other);
  return o && o->FDeviceIP == FDeviceIP;
}

// --- requests ----------------------------------------------------------------------------------

bool TQZ_NetworkDevice::CheckIP(const char* context) const {
  const auto start = SteadyClock::now();
  if (QZ_NetReachable(FDeviceIP)) return true;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  LogIt(FLogId, fmt::format("TQZ_NetworkDevice.CheckIP({}): Ping failed after ticks={} ({})", FDeviceIP, ms, context));
  return false;
}

TQZ_NetRequest TQZ_NetworkDevice::Request(TQZ_NetRequestKind kind) const {
  TQZ_NetRequest r;
  r.Kind = kind;
  {
    std::lock_guard lock(FServerLock);
    r.ServerIP = FServerIP;
  }
  r.ServerPort = FServerPort;
  r.UserId = FUserID;
  return r;
}

TQZ_NetOutcome TQZ_NetworkDevice::Exchange(const TQZ_NetRequest& r, bool cancellable) const {
  TQZ_NetTimeouts t = FTimeouts;
  t.CancelFd = cancellable ? FCancelRead : -1;
  return QZ_NetExchange(FDeviceIP, QZ_NetManagementPort, r, t, FLogId);
}

void TQZ_NetworkDevice::TakeOutcome(const TQZ_NetOutcome& o) {
  if (!o.Success && o.ErrorCode != QZ_No_Err) SetError(o.ErrorCode, o.ErrorMessage);
}

bool TQZ_NetworkDevice::StartData(bool cancellable) {
  const TQZ_NetOutcome o = Exchange(Request(nrRegister), cancellable);
  if (o.Success) {
    FDeviceConnected = true;
    FLastReceivedTime = NowMs();
    LogIt(FLogId, "NetworkDevice.StartData successful");
    return true;
  }
  if (o.DisconnectNecessary) {
    LogIt(FLogId, "NetworkDevice.StartData failed: already connected");
    FDeviceDisconnectNeccessary = true;
    SetError(QZ_Err_RequestDenied, "NetworkDevice.StartData failed: already connected");
    return false;
  }
  TakeOutcome(o);
  LogIt(FLogId, "NetworkDevice.StartData failed: " + o.ErrorMessage);
  return false;
}

bool TQZ_NetworkDevice::StopData(bool cancellable) {
  if (!FDeviceConnected && !FDeviceDisconnectNeccessary) return true;
  LogIt(FLogId, "NetworkDevice.StopData");
  const TQZ_NetOutcome o = Exchange(Request(nrUnregister), cancellable);
  if (o.ErrorCode != QZ_Err_RepeatRequest) {
    FDeviceConnected = false;
    FDeviceDisconnectNeccessary = false;
  }
  TakeOutcome(o);
  return o.Success;
}

// --- the data server's life ------------------------------------------------------------------------

bool TQZ_NetworkDevice::StartServer() {
  LogIt(FLogId, "NetworkDevice.StartServer");
  // We listen where the counter is told to connect: on our address on the
  // route to it, not on every interface.
  const std::string ip = QZ_NetLocalAddressFor(FDeviceIP);
  auto failed = [&](const std::string& text) {
    const std::string message = "NetworkDevice.StartServer.activate failed: " + text;
    SetError(QZ_Err_StartServerFailed, message);
    LogError(FLogId, message);
    return false;
  };
  if (ip.empty()) return failed("no route to " + FDeviceIP);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed(std::system_category().message(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(FServerPort);
  const std::string bytes = TextToIPv4Bytes(ip);
  std::memcpy(&a.sin_addr, bytes.data(), 4);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(fmt::format("{}:{}: {}", ip, FServerPort.load(), std::system_category().message(err)));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const uint16_t port = ntohs(bound.sin_port);
  {
    std::lock_guard lock(FServerLock);
    FServerIP = ip;
  }
  if (FServerPort == 0) FServerPort = port;
  const uint32_t ipValue = uint32_t{static_cast<uint8_t>(bytes[0])} << 24 |
                           uint32_t{static_cast<uint8_t>(bytes[1])} << 16 |
                           uint32_t{static_cast<uint8_t>(bytes[2])} << 8 | uint32_t{static_cast<uint8_t>(bytes[3])};
  LogIt(FLogId, fmt::format("NetworkDevice.ServerIP: {} = 0x{:08X}", ip, ipValue));
  try {
    FServer = std::make_unique<TDataServer>(*this, fd);
  } catch (const std::exception& e) {
    ::close(fd);
    const std::string message = std::string("NetworkDevice.StartServer.create failed: ") + e.what();
    SetError(QZ_Err_CreateServerFailed, message);
    LogError(FLogId, message);
    return false;
  }
  FServerListening = true;
  LogIt(FLogId, fmt::format("Server started on port: {} = 0x{:04X}", port, port));
  return true;
}

bool TQZ_NetworkDevice::StopServer(bool cancellable) {
  LogIt(FLogId, "NetworkDevice.StopServer");
  if (FDeviceConnected || FDeviceDisconnectNeccessary) StopData(cancellable);
  if (!FServer) return true;
  try {
    FServerListening = false;
    FServer.reset();
    FHasData = false;
    LogIt(FLogId, "StopServer: Server stopped: " + ServerIPAndPort());
    return true;
  } catch (const std::exception& e) {
    const std::string message = std::string("NetworkDevice.StopServer failed:") + e.what();
    SetError(QZ_Err_StopServerFailed, message);
    LogError(FLogId, message);
    return false;
  }
}

// --- open and close ------------------------------------------------------------------------------

bool TQZ_NetworkDevice::OpenPort(std::string& errorMessage) {
  std::lock_guard lock(FPortLock);
  return DoOpen(errorMessage, false);
}

bool TQZ_NetworkDevice::DoOpen(std::string& errorMessage, bool cancellable) {
  std::lock_guard lock(FPortLock);
  if (FPortIsOpened) return true;
  const std::string name = FDeviceIPAndPort + (FBlockingIO ? " (BlockingIO)" : "");
  LogIt(FLogId, "### Open NetworkDevice " + name + " ###");
  auto failed = [&] {
    errorMessage = ErrorMessage();
    LogIt(FLogId, "### Failed Open NetworkDevice " + name + " ###");
    return false;
  };
  if (!CheckIP("OpenPort")) {
    SetError(QZ_Err_ConnectFailed, kNoConnectionText);
    return failed();
  }
  FCFuserID = QZ_NoUserID;
  FCFBufferAmount = 0;
  FLastReceivedTime = 0;
  FFirstReceive = true;
  FFirstReceiveTicks = 0;
  if (!FServer && !StartServer()) return failed();

  bool registered = false;
  bool secondChance = false;
  for (int attempt = 1;; ++attempt) {
    registered = StartData(cancellable);
    if (registered) break;
    if (FDeviceDisconnectNeccessary) {
      // The counter still holds a registration of ours: removed, then once more.
      StopData(cancellable);
      if (secondChance) break;
      secondChance = true;
      continue;
    }
    if (ErrorCode() != QZ_Err_RepeatRequest || attempt >= kMaxTries) break;
  }
  if (!registered) {
    const TQZ_Result code = ErrorCode();
    const std::string message = ErrorMessage();
    StopServer(cancellable);
    SetError(code, message);  // the reason of the failure, not of the clean-up
    FPortIsOpened = false;
    return failed();
  }
  QuitError();
  FPortIsOpened = true;
  if (!cancellable) {
    // The caller's open; the worker's reconnect leaves the acceptance to a close under way.
    std::lock_guard jobs(FJobLock);
    FAcceptJobs = true;
  }
  LogIt(FLogId, "### Opened NetworkDevice " + name + " ###");
  {
    std::lock_guard serial(FSerialLock);
    FStatusSerialNumber = 0;
    FTickReadFlash = 0;
    ReadFlashVariables();
  }
  return true;
}

void TQZ_NetworkDevice::ClosePort() {
  HaltWorker();
  std::lock_guard lock(FPortLock);
  DoClose(false);
}

bool TQZ_NetworkDevice::DoClose(bool cancellable) {
  std::lock_guard lock(FPortLock);
  if (!FPortIsOpened) return true;
  LogIt(FLogId, "### Close NetworkDevice " + FDeviceIPAndPort + " ###");
  if (!CheckIP("ClosePort")) {
    LogIt(FLogId, "TQZ_NetworkDevice.ClosePort " + FDeviceIPAndPort + ": no connection -> do not send DISCONNECT");
    FDeviceConnected = false;
    FPortIsOpened = false;
    return false;
  }
  bool stopped = false;
  for (int attempt = 1; attempt <= kMaxTries; ++attempt) {
    stopped = StopData(cancellable);
    if (stopped || ErrorCode() != QZ_Err_RepeatRequest) break;
  }
  if (stopped) {
    for (int i = 1; i <= kCloseChecks; ++i) {
      if (!FHasData) {
        LogIt(FLogId, "### NetworkDevice.ClosePort: Coldfire hat Datenverbindung geschlossen");
        break;
      }
      LogIt(FLogId, fmt::format("### NetworkDevice.ClosePort: {}. Sleep 10 ms", i));
      std::this_thread::sleep_for(kCloseCheckPause);
    }
  }
  const bool result = StopServer(cancellable);
  FPortIsOpened = false;
  return result;
}

// --- the worker --------------------------------------------------------------------------------

bool TQZ_NetworkDevice::Queue(TJob job) const {
  std::lock_guard lock(FJobLock);
  if (!FAcceptJobs) return false;
  FJobs.push_back(std::move(job));
  FJobsChanged.notify_all();
  return true;
}

uint32_t TQZ_NetworkDevice::PendingCmdsCount() const {
  std::lock_guard lock(FJobLock);
  uint32_t n = FWorkerOnCommand ? 1 : 0;
  for (const TJob& j : FJobs) n += j.Kind == TJob::jCommand ? 1 : 0;
  return n;
}

void TQZ_NetworkDevice::HaltWorker() {
  std::unique_lock lock(FJobLock);
  FAcceptJobs = false;
  FJobs.clear();
  if (FWorkerBusy) {
    Signal(FCancelWrite);
    FJobsChanged.wait(lock, [this] { return !FWorkerBusy; });
  }
  Drain(FCancelRead);
}

void TQZ_NetworkDevice::WorkerLoop(std::stop_token stop) {
  for (;;) {
    TJob job;
    {
      std::unique_lock lock(FJobLock);
      FJobsChanged.wait(lock, stop, [this] { return !FJobs.empty(); });
      if (stop.stop_requested()) return;
      job = std::move(FJobs.front());
      FJobs.pop_front();
      FWorkerBusy = true;
      FWorkerOnCommand = job.Kind == TJob::jCommand;
    }
    try {
      switch (job.Kind) {
        case TJob::jCommand:
          SendCommand(job);
          break;
        case TJob::jLiveness:
          TestDataConnected();
          break;
        case TJob::jReconnect:
          Reconnect();
          break;
      }
    } catch (const std::exception& e) {
      LogException(FLogId, "TQZ_NetworkDevice worker", &e);
    }
    {
      std::lock_guard lock(FJobLock);
      FWorkerBusy = false;
      FWorkerOnCommand = false;
    }
    FJobsChanged.notify_all();
  }
}

bool TQZ_NetworkDevice::Halting() const {
  std::lock_guard lock(FJobLock);
  return !FAcceptJobs;
}

void TQZ_NetworkDevice::SendCommand(const TJob& job) {
  TQZ_NetRequest r = Request(nrCommand);
  r.Command = job.Bytes;
  TQZ_NetOutcome o;
  for (int attempt = 1;; ++attempt) {
    o = Exchange(r, true);
    if (o.Success || o.ErrorCode != QZ_Err_RepeatRequest || attempt >= kMaxTries || Halting()) break;
    LogIt(FLogId, "DeviceWrite: Repeat");
  }
  if (job.FlashRead) {
    std::lock_guard serial(FSerialLock);
    if (o.Success) {
      FTickReadFlash = NowMs();
    } else {
      LogError(FLogId, "TQZ_NetworkDevice.ReadFlashVariables failed: ErrorCode=" + ResultName(o.ErrorCode));
      FStatusSerialNumber = 0;
    }
  }
  if (o.Success || Halting()) return;
  TakeOutcome(o);
  LogError(FLogId, "DeviceWrite(" + AnsiToHex(job.Bytes) + ") failed: " + o.ErrorMessage);
}

void TQZ_NetworkDevice::TestDataConnected() {
  LogIt(FLogId, "NetworkDevice.TestDataConnected check IP via ping");
  TQZ_NetOutcome o;
  if (!CheckIP("TestDataConnected")) {
    LogIt(FLogId, "TQZ_NetworkDevice.TestDataConnected ping " + FDeviceIPAndPort + " failed -> do not send request");
    o.ErrorCode = QZ_Err_PingFailed;
    o.ErrorMessage = "No connection to " + FDeviceIPAndPort;
  } else {
    o = Exchange(Request(nrLiveness), true);
  }
  {
    std::lock_guard lock(FTryLock);
    FTryResult = o.Success;
    FTryErrorCode = o.Success ? QZ_No_Err : o.ErrorCode;
    FTryErrorMessage = o.Success ? std::string() : o.ErrorMessage;
  }
  FTryState = tryFinished;
}

void TQZ_NetworkDevice::Reconnect() {
  LogIt(FLogId, "##### RecoverFromTCPError: reconnect");
  FTryState = tryCleared;
  FDeviceConnected = false;
  std::lock_guard lock(FPortLock);
  if (FServer) FServer->DropData();
  LogIt(FLogId, "### Close Device " + ToString() + " ###");
  DoClose(true);
  FNoAnswerCounter = 0;
  bool opened = false;
  std::string message;
  for (int attempt = 1; attempt <= kMaxTries && !Halting(); ++attempt) {
    opened = DoOpen(message, true);
    if (opened || ErrorCode() != QZ_Err_RepeatRequest) break;
    LogIt(FLogId, "#### RecoverFromTCPError: retry reopen");
  }
  if (opened) {
    QuitError();
    LogIt(FLogId, "### Open Device " + ToString() + " ###");
  } else if (!Halting()) {
    SetError(ErrorCode() == QZ_No_Err ? QZ_Err_ConnectFailed : ErrorCode(), kLostText);
    LogError(FLogId, std::string(kLostText) + " (" + message + ")");
    // Tried again after the next silence: a counter that restarts comes back.
    FLastReceivedTime = NowMs();
  }
  FReconnecting = false;
}

// --- reading and the recovery -------------------------------------------------------------------

template <class TryFn>
bool TQZ_NetworkDevice::ReadWithRecovery(TryFn tryOnce) {
  if (tryOnce()) return true;
  CheckDeviceClosed();
  if (ErrorCode() != QZ_No_Err || !FBlockingIO) return false;
  return WaitReceiveEvent() && tryOnce();
}

void TQZ_NetworkDevice::DataDelivered() {
  if (FNoAnswerCounter == 0) return;
  FNoAnswerCounter = 0;
  QuitError();
  LogIt(FLogId, "### NetworkDevice: Fehler Empfangsunterbrechung zurücksetzen ###");
}

std::string TQZ_NetworkDevice::DeviceRead(uint32_t n) {
  n %= 256;
  if (n == 0) return {};
  std::string s;
  ReadWithRecovery([&] {
    s = FReceiveBuffer->ReadAnsiString(n);
    return !s.empty();
  });
  if (!s.empty()) DataDelivered();
  return s;
}

bool TQZ_NetworkDevice::ConfirmPeekedData(uint32_t n) {
  const bool ok = FReceiveBuffer->ConfirmPeekedData(n);
  if (ok) DataDelivered();
  return ok;
}

bool TQZ_NetworkDevice::PeekChar(uint8_t& c) {
  return ReadWithRecovery([&] { return FReceiveBuffer->PeekChar(c); });
}

std::string TQZ_NetworkDevice::PeekData(uint32_t n) {
  std::string s;
  if (n == 0) return s;
  ReadWithRecovery([&] {
    s = FReceiveBuffer->PeekAnsiString(n);
    return !s.empty();
  });
  return s;
}

bool TQZ_NetworkDevice::PeekInto(uint8_t* dst, uint32_t n) {
  return ReadWithRecovery([&] { return FReceiveBuffer->PeekInto(dst, n); });
}

bool TQZ_NetworkDevice::CheckDeviceClosed() {
  const int64_t last = FLastReceivedTime;
  if (last == 0 || FReconnecting) return false;
  if (NowMs() - last <= FSilenceLimit.count()) return false;
  LogError(FLogId, "NetworkDevice: ReceiveTimeExceeded");
  if (FReceivedSec != 0) {
    RecoverFromTCPError();
  } else {
    SetError(QZ_HardwareFault, kNoDataText);
    LogError(FLogId, std::string(kNoDataText) + " -> no recover");
    // Said once per silence, not at every read.
    FLastReceivedTime = NowMs();
  }
  return false;
}

void TQZ_NetworkDevice::RecoverFromTCPError() {
  LogIt(FLogId, "##### RecoverFromTCPError #####");
  const auto reconnect = [this] {
    FReconnecting = true;
    if (!Queue({TJob::jReconnect, {}, false})) FReconnecting = false;
  };
  if (!FHasData) {
    LogIt(FLogId, "##### RecoverFromTCPError connection for measurement data already closed");
    reconnect();
    return;
  }
  switch (FTryState.load()) {
    case tryCleared:
      if (FNoAnswerCounter == 0) SetError(QZ_Err_DataTransferInterrupted, kInterruptedText);
      FTryDataMark = FLastDataTime;
      FTryState = tryRunning;
      if (!Queue({TJob::jLiveness, {}, false})) FTryState = tryCleared;
      FLastReceivedTime = NowMs();
      LogIt(FLogId, "##### RecoverFromTCPError END, TryStarted");
      return;
    case tryRunning:
      FLastReceivedTime = NowMs();
      LogIt(FLogId, "##### RecoverFromTCPError END, TryIsRunning");
      return;
    case tryFinished:
      break;
  }
  bool ok;
  TQZ_Result code;
  {
    std::lock_guard lock(FTryLock);
    ok = FTryResult;
    code = FTryErrorCode;
  }
  if (ok) {
    FNoAnswerCounter = 0;
    FLastReceivedTime = NowMs();
    QuitError();
    FTryState = tryCleared;
    LogIt(FLogId, "##### RecoverFromTCPError END, Verbindung besteht noch");
    return;
  }
  switch (code) {
    case QZ_Err_ConnectFailed:
    case QZ_Err_RequestTimeout:
    case QZ_Err_RequestFailed:
    case QZ_Err_RepeatRequest:
    case QZ_Err_PingFailed:
      if (FLastDataTime != FTryDataMark) {
        FNoAnswerCounter = 0;
        QuitError();
        FTryState = tryCleared;
        LogIt(FLogId, "##### RecoverFromTCPError END, Messdaten empfangen");
        return;
      }
      {
        const uint32_t counter = ++FNoAnswerCounter;
        SetError(code, fmt::format("Network device data transfer interrupted ({}). {}", counter,
                                   counter <= 3 ? "Please wait..." : "Please check device and network."));
      }
      FLastReceivedTime = NowMs();
      FTryState = tryCleared;
      LogIt(FLogId, "##### RecoverFromTCPError END, " + ErrorMessage());
      return;
    default:
      LogIt(FLogId, "##### RecoverFromTCPError TRY-Request failed -> CF lost connection");
      FTryState = tryCleared;
      reconnect();
      return;
  }
}

// --- the data connection's blocks ---------------------------------------------------------------

void TQZ_NetworkDevice::WriteReceived(std::string_view bytes, bool insert) {
  auto put = [&] { return insert ? FReceiveBuffer->InsertAnsiString(bytes) : FReceiveBuffer->WriteAnsiString(bytes); };
  if (put()) return;
  SetError(QZ_Err_ReceiveBufferOverflow, kOverflowText);
  LogError(FLogId, kOverflowText);
  FReceiveBuffer->Clear();
  put();
}

void TQZ_NetworkDevice::ServerExecute(std::string_view received) {
  std::string& d = FRemainingData;
  const bool low = FLowLevelLog;
  if (!d.empty() && low)
    LogIt(FLogId, fmt::format("NetworkDevice.ServerExecute: prepend remaining data, total length={}",
                              d.size() + received.size()));
  d.append(received);
  if (FBinSaveRawData) SaveBinaryData(received.data(), received.size());
  size_t pos = 0;
  uint32_t payloadBytes = 0;
  while (pos < d.size()) {
    const size_t left = d.size() - pos;
    if (left < QZ_CdcHeaderSize) {
      if (low)
        LogIt(FLogId, fmt::format("### NetworkDevice: CDC-Header-Block too small, Length={} -> remaining data ###", left));
      break;
    }
    const TQZ_CdcHeader h = QZ_ParseCdcHeader(reinterpret_cast<const uint8_t*>(d.data() + pos));
    if (!h.Valid()) {
      LogError(FLogId, "### CDC-Header-Block has bad format: " + HeaderWords(std::string_view(d).substr(pos)) + " ###");
      // On to the next block start; without one, keep only what may begin one.
      const size_t next = d.find(kMagicBytes, pos + 1);
      if (next != std::string::npos) {
        pos = next;
        continue;
      }
      size_t keep = 0;
      while (keep < 3 && keep < d.size() - pos && static_cast<uint8_t>(d[d.size() - 1 - keep]) == 0xBF) ++keep;
      pos = d.size() - keep;
      break;
    }
    if (const uint8_t id = h.UserId(); id != FCFuserID) {
      SetCFUserID(id);
      LogIt(FLogId, fmt::format("### NetworkDevice: CF-UserID={}", id));
    }
    FCFBufferAmount = h.BufferAmount();
    const size_t total = QZ_CdcHeaderSize + h.DataLength;
    if (left < total) {
      if (low)
        LogIt(FLogId, fmt::format("### NetworkDevice: too less data received, Length={} -> remaining data: {}", left,
                                  AnsiToHex(std::string_view(d).substr(pos))));
      break;
    }
    if (h.BufferCleared()) {
      FReceiveBuffer->Clear();
      LogIt(FLogId, "### NetworkDevice Buffer cleared ###");
    }
    if (h.HasChannelSelection()) {
      const std::string report = ChannelSelectionReport(h.ChannelSelection());
      WriteReceived(report, true);
      LogIt(FLogId, "### NetworkDevice ChannelSelectionData added: " + AnsiToHex(report));
    }
    if (h.HasRepeatAddress()) FCFRepeatAddr = h.RepeatAddress();
    const std::string_view payload = std::string_view(d).substr(pos + QZ_CdcHeaderSize + h.StartPosition(), h.ByteCount);
    if (!payload.empty()) {
      const int64_t now = NowMs();
      FLastReceivedTime = now;
      FLastDataTime = now;
      if (FFirstReceive.exchange(false)) FFirstReceiveTicks = static_cast<uint32_t>(now);
      payloadBytes += static_cast<uint32_t>(payload.size());
      if (h.ToolsData()) {
        if (!FToolsBuffer->WriteAnsiString(payload)) {
          FToolsBuffer->Clear();
          FToolsBuffer->WriteAnsiString(payload);
        }
        if (low)
          LogIt(FLogId, fmt::format("NetworkDevice ToolsData Received({}): {}", payload.size(), AnsiToHex(payload)));
      } else {
        WriteReceived(payload, false);
        if (low) LogIt(FLogId, fmt::format("NetworkDevice Received({}): {}", payload.size(), AnsiToHex(payload)));
      }
    }
    pos += total;
  }
  d.erase(0, pos);
  GlobalStatistic().AddBytesReceived(static_cast<uint32_t>(received.size()), payloadBytes);
}

// --- the serial number ----------------------------------------------------------------------------

void TQZ_NetworkDevice::ReadFlashVariables() const {
  // Under FSerialLock.
  LogIt(FLogId, "TQZ_NetworkDevice.ReadFlashVariables");
  FToolsBuffer->Clear();
  FToolsBuffer->BufferCleared();
  FTickReadFlash = 0;
  if (Queue({TJob::jCommand, QZ_NetReadFlashCommand(), true})) {
    FStatusSerialNumber = 1;
  } else {
    LogError(FLogId, "TQZ_NetworkDevice.ReadFlashVariables failed: ErrorCode=" + ResultName(QZ_CmdIgnored));
  }
}

uint32_t TQZ_NetworkDevice::SerialNumberValue() const {
  std::lock_guard lock(FSerialLock);
  const auto evaluate = [this] {
    const uint32_t amount = FToolsBuffer->Amount();
    if (amount == QZ_NetFlashSize) {
      const std::string flash = FToolsBuffer->ReadAnsiString(amount);
      if (auto serial = QZ_NetFlashSerialNumber(flash))
        const_cast<std::atomic<uint32_t>&>(FSerialNumberValue) = *serial;
      FStatusSerialNumber = 3;
    } else if (amount != 0) {
      LogError(FLogId, fmt::format("TQZ_NetworkDevice.GetSerialNumberValue failed Amount={}", amount));
      FToolsBuffer->Clear();
      FStatusSerialNumber = 0;
    } else {
      FStatusSerialNumber = 2;
    }
  };
  switch (FStatusSerialNumber) {
    case 0:
      if (FPortIsOpened) ReadFlashVariables();
      break;
    case 1:
      evaluate();
      break;
    case 2:
      if (FToolsBuffer->Amount() == QZ_NetFlashSize) {
        FStatusSerialNumber = 1;
        evaluate();
      } else if (FTickReadFlash != 0 && NowMs() - FTickReadFlash > kFlashWait.count()) {
        LogError(FLogId,
                 fmt::format("TQZ_NetworkDevice.GetSerialNumberValue Failed: Amount={}", FToolsBuffer->Amount()));
        FStatusSerialNumber = 0;
      }
      break;
    default:
      break;
  }
  LogIt(FLogId, fmt::format("TQZ_NetworkDevice.GetSerialNumberValue={:08X}, Status={}", FSerialNumberValue.load(),
                            FStatusSerialNumber));
  return FSerialNumberValue;
}

// --- commands ------------------------------------------------------------------------------------

bool TQZ_NetworkDevice::DeviceWrite(const std::string& data) {
  if (data.size() > QZ_NetMaxCommandLength) {
    const std::string message = "CMD too long (" + std::to_string(data.size()) + ")";
    SetError(QZ_Err_BadFormat, message);
    LogError(FLogId, "TQZ_NetworkDevice.DeviceWrite: " + message);
    return false;
  }
  if (Queue({TJob::jCommand, data, false})) return true;
  SetError(QZ_CmdIgnored, "NetworkDevice not open, Cmd ignored " + AnsiToHex(data));
  LogIt(FLogId, "TQZ_NetworkDevice.DeviceWrite: " + ErrorMessage());
  return false;
}
