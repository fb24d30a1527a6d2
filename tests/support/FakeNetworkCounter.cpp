/*
 * A fake network counter for tests, run on one thread of its own. The constructor checks that the
 * address is loopback, opens a wake-up pipe and listens, then starts Run. Each turn of Run copies
 * the test's requests out under FLock, handles them, steps the report generator and sends blocks,
 * then waits in poll. A request connection goes through AcceptRequests, ReadRequest, ParseRequest
 * and, once its answer is due, Answer, which may call ConnectBack, Command or DropData. Frames go
 * from TStream through AddFrame into FPayload, then PackBlocks turns them into CDC blocks in FOut
 * and Transmit sends them once FinishConnect has made the data connection live.
 */
#include "support/FakeNetworkCounter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "devices/QZ_CdcBlock.h"
#include "devices/QZ_CounterInterface.h"
#include "devices/QZ_ReportEncoder.h"
#include "devices/QZ_ReportGenerator.h"

namespace vel_test {

namespace {

// Every request starts with one of these, 8 bytes; CONNECT may carry the user digit in place of the blank.
constexpr std::string_view kConnect = "CONNECT";
// kConnect alone is 7 characters, so ParseRequest matches it with StartsWith and reads the eighth
// byte on its own; the other three are compared whole against the 8-byte prefix.
constexpr std::string_view kDisconnect = "DISCONN ";
constexpr std::string_view kTryBaby = "TRYBABY ";
constexpr std::string_view kCommand = "CMD.... ";
constexpr size_t kPrefix = 8;
// The caller's address: 4 bytes, ':', the port as 2 bytes.
constexpr size_t kAddress = 7;
// W at or above this carries 19-bit addresses and the user id in bits 20..19.
constexpr uint32_t kAddressBase = 0x70000000;
// Only the low 19 bits of the payload position go into a block address, so the address wraps:
// position 0x80005 gives 0x00005.
constexpr uint32_t kAddressMask = 0x7FFFF;
// 0x85 0x40, a 4-byte flash address and a byte count: a flash read, answered as tools data.
constexpr uint8_t kFlashRead = 0x40;
// A flash read shorter than 52 bytes gets only the serial bytes that fit: a 50-byte read holds the
// two high bytes at 48 and 49.
constexpr size_t kSerialOffset = 48;
// Set in place of the cleared flag (1) that PackBlocks uses, so the receiver keeps these bytes
// apart from the report payload.
constexpr uint32_t kToolsFlag = 2;

// Takes host-order values and does the network-order conversion itself, so callers pass the result
// of ntohl.
sockaddr_in Endpoint(uint32_t hostOrderAddress, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(hostOrderAddress);
  a.sin_port = htons(port);
  return a;
}

// Rounds up so the wait never ends just short of a deadline: 1.2 ms becomes 2. A deadline already
// past gives 0, and poll returns at once.
int PollTimeout(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::max<decltype(ms)>(ms, 0));
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// The report generator and its encoder; the frames of a step go to the owner.
class TFakeNetworkCounter::TStream final : public TQZ_ReportOutput {
 public:
  // The generator steps with this object as its output, so each frame it encodes reaches AddFrame
  // through Deliver on the thread.
  TStream(TFakeNetworkCounter& owner, uint32_t seed) : Generator(seed), FOwner(owner) {}
  void Step() { Generator.Step(FEncoder, *this); }
  void Deliver(TQZ_SimReportKind, std::string_view bytes) override { FOwner.AddFrame(bytes); }

  TQZ_ReportGenerator Generator;

 private:
  TFakeNetworkCounter& FOwner;
  const TQZ_CounterFrameEncoder FEncoder{16, TQZ_FrameStyle::Binary};
};

TFakeNetworkCounter::TFakeNetworkCounter(std::string address, uint32_t seed)
    : FAddress(std::move(address)), FStream(std::make_unique<TStream>(*this, seed)) {
  in_addr a{};
  // On any failure FError is set and FListenFd stays -1, so Listening() is false and no thread
  // starts; the destructor still closes whatever was opened.
  if (inet_pton(AF_INET, FAddress.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
    FError = "not a loopback address: " + FAddress;
    return;
  }
  int pipeFds[2];
  // Non-blocking, so Wake never blocks on a full pipe and Run can drain it without stalling.
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    FError = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  FWakeRead = pipeFds[0];
  FWakeWrite = pipeFds[1];
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  const sockaddr_in at = Endpoint(ntohl(a.s_addr), kManagementPort);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd, 16) != 0) {
    FError = FAddress + ":1024: " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return;
  }
  FListenFd = fd;
  // Started last, because Run uses the descriptors without the lock.
  FThread = std::thread([this] { Run(); });
}

// FStop is set under the lock and Wake breaks the poll; the join comes before any close, since the
// thread still uses these descriptors.
TFakeNetworkCounter::~TFakeNetworkCounter() {
  {
    std::lock_guard lock(FLock);
    FStop = true;
  }
  Wake();
  if (FThread.joinable()) FThread.join();
  for (auto& c : FRequestConnections) close(c.fd);
  if (FDataFd >= 0) close(FDataFd);
  if (FListenFd >= 0) close(FListenFd);
  if (FWakeRead >= 0) close(FWakeRead);
  if (FWakeWrite >= 0) close(FWakeWrite);
}

// Replaces the kind's queue rather than adding to it; an empty vector makes every later request of
// that kind get "ok".
void TFakeNetworkCounter::Script(TFakeRequestKind kind, std::vector<TFakeAnswer> answers) {
  std::lock_guard lock(FLock);
  auto& q = FScript[kind];
  q.assign(answers.begin(), answers.end());
}

void TFakeNetworkCounter::SetAnswering(bool on) {
  std::lock_guard lock(FLock);
  FAnswering = on;
}

std::vector<TFakeRequest> TFakeNetworkCounter::Requests() const {
  std::lock_guard lock(FLock);
  return FRequests;
}

// The predicate form copes with spurious wake-ups and returns true at once if enough requests are
// already there.
bool TFakeNetworkCounter::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(FLock);
  return FChanged.wait_for(lock, limit, [&] { return FRequests.size() >= n; });
}

void TFakeNetworkCounter::ApplyCommand(std::string command) {
  {
    std::lock_guard lock(FLock);
    FCommands.push_back(std::move(command));
  }
  Wake();
}

void TFakeNetworkCounter::SetSerialNumber(uint32_t serial) {
  std::lock_guard lock(FLock);
  FSerial = serial;
}

void TFakeNetworkCounter::SetSilent(bool silent) {
  {
    std::lock_guard lock(FLock);
    FSilent = silent;
  }
  Wake();
}

void TFakeNetworkCounter::HangUp() {
  {
    std::lock_guard lock(FLock);
    FHangUp = true;
  }
  Wake();
}

bool TFakeNetworkCounter::DataConnected() const {
  std::lock_guard lock(FLock);
  return FDataConnected;
}

bool TFakeNetworkCounter::WaitForDataConnection(bool connected, std::chrono::milliseconds limit) const {
  std::unique_lock lock(FLock);
  return FChanged.wait_for(lock, limit, [&] { return FDataConnected == connected; });
}

uint64_t TFakeNetworkCounter::DataConnections() const {
  std::lock_guard lock(FLock);
  return FDataConnections;
}

uint64_t TFakeNetworkCounter::BlocksSent() const {
  std::lock_guard lock(FLock);
  return FBlocks;
}

bool TFakeNetworkCounter::WaitForBlocks(uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(FLock);
  return FChanged.wait_for(lock, limit, [&] { return FBlocks >= n; });
}

void TFakeNetworkCounter::Wake() {
  if (FWakeWrite < 0) return;
  const char b = 0;
  // A full pipe already says "look again".
  [[maybe_unused]] const ssize_t n = write(FWakeWrite, &b, 1);
}

void TFakeNetworkCounter::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    auto now = Clock::now();
    // Everything the test shares is copied out here and the lock is released before Command runs,
    // because Command takes FLock itself for a flash read.
    std::unique_lock lock(FLock);
    if (FStop) return;
    const bool hangUp = std::exchange(FHangUp, false);
    const std::vector<std::string> commands = std::exchange(FCommands, {});
    FQuiet = FSilent;
    lock.unlock();
    if (hangUp) DropData();
    for (const auto& cmd : commands) Command(cmd, now);
    if (FStreaming && !FQuiet) Steps(now);
    if (FQuiet) FNextStep = now;  // speaking again starts with a step
    Transmit();
    if (FConnecting && now >= FConnectDeadline) DropData();

    // The next deadline: a step, an answer, the connect.
    auto wake = now + kLongestWait;
    if (FStreaming && !FQuiet) wake = std::min(wake, FNextStep);
    if (FConnecting) wake = std::min(wake, FConnectDeadline);
    // Silent answers add no deadline: they never come due.
    for (const auto& c : FRequestConnections)
      if (c.answer && !c.silent) wake = std::min(wake, c.due);

    fds.clear();
    fds.push_back({FWakeRead, POLLIN, 0});
    fds.push_back({FListenFd, POLLIN, 0});
    const size_t dataIndex = fds.size();
    if (FDataFd >= 0)
      fds.push_back({FDataFd, static_cast<short>(POLLIN | (FConnecting || (!FOut.empty() && !FQuiet) ? POLLOUT : 0)), 0});
    const size_t requestsIndex = fds.size();
    for (const auto& c : FRequestConnections) fds.push_back({c.fd, POLLIN, 0});

    // Any error other than EINTR ends the thread; the descriptors are then closed only by the
    // destructor.
    const int r = poll(fds.data(), fds.size(), PollTimeout(wake - now));
    if (r < 0 && errno != EINTR) return;
    now = Clock::now();
    if (r > 0 && (fds[0].revents & POLLIN)) {
      char buf[64];
      // Every byte is drained, so several Wake calls cost one turn.
      while (read(FWakeRead, buf, sizeof buf) > 0) {
      }
    }
    if (r > 0 && (fds[1].revents & POLLIN)) AcceptRequests();
    // Only when a data entry was polled and still belongs to the current data connection.
    if (r > 0 && dataIndex < requestsIndex && fds[dataIndex].fd == FDataFd) {
      const short ev = fds[dataIndex].revents;
      // A pending connect ends as writable or with an error; FinishConnect reads which it was from
      // SO_ERROR.
      if (FConnecting && (ev & (POLLOUT | POLLERR | POLLHUP))) {
        FinishConnect();
      } else if (ev & (POLLIN | POLLERR | POLLHUP)) {
        // The program sends nothing on this connection: bytes are dropped, an end closes it.
        char buf[256];
        const ssize_t n = recv(FDataFd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) DropData();
      }
    }
    // Requests: what came, then the answers that are due. The list may change while it is walked.
    std::vector<TRequestConnection> kept;
    for (size_t i = 0; i < FRequestConnections.size(); ++i) {
      auto& c = FRequestConnections[i];
      const size_t at = requestsIndex + i;
      bool open = true;
      // Connections accepted in this turn have no poll entry yet, and the descriptor check keeps
      // index i matched to its own entry.
      if (r > 0 && at < fds.size() && fds[at].fd == c.fd && (fds[at].revents & (POLLIN | POLLERR | POLLHUP)))
        open = ReadRequest(c, now);
      // The loop answers one request and then takes the next one already buffered, so pipelined
      // requests with zero delay all go out in the same turn.
      while (open && c.answer && !c.silent && Clock::now() >= c.due) {
        open = Answer(c);
        if (open && !c.answer) open = ReadRequest(c, now);
      }
      if (open) {
        // The list is rebuilt rather than erased from, so closing a connection does not shift the
        // indices that map to poll entries.
        kept.push_back(std::move(c));
      } else {
        close(c.fd);
      }
    }
    FRequestConnections = std::move(kept);
  }
}

void TFakeNetworkCounter::AcceptRequests() {
  for (;;) {
    // Accepts until the queue is empty (accept fails with EAGAIN); each connection starts with no
    // buffer, answer or request.
    const int fd = accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    FRequestConnections.push_back(TRequestConnection{fd, {}, {}, {}, {}, false});
  }
}

bool TFakeNetworkCounter::ReadRequest(TRequestConnection& c, Clock::time_point now) {
  bool open = true;
  char buf[512];
  for (;;) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    // When the peer closed, open goes false, but what arrived before the close is still parsed and
    // recorded below; Run then closes the connection without answering.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) open = false;
    break;
  }
  // One request at a time: the next waits until this one is answered.
  if (c.answer) return open;
  auto request = ParseRequest(c);
  if (!request) return open;
  std::lock_guard lock(FLock);
  FRequests.push_back(*request);
  FChanged.notify_all();
  auto& q = FScript[request->kind];
  TFakeAnswer answer;
  // Unknown bytes default to a close, but a scripted answer for Unknown or answering turned off
  // overrides that.
  if (request->kind == TFakeRequestKind::Unknown) answer = TFakeAnswer::Close();
  if (!FAnswering) {
    answer = TFakeAnswer::Silence();  // the script waits for the counter to answer again
  } else if (!q.empty()) {
    answer = std::move(q.front());
    q.pop_front();
  }
  // The answer is due after its delay: Text("x", 50ms) taken at t goes out in the first turn at or
  // after t+50ms.
  c.silent = answer.action == TFakeAnswer::TAction::Silence;
  c.due = now + answer.delay;
  c.answer = std::move(answer);
  c.request = std::move(request);
  return open;
}

std::optional<TFakeRequest> TFakeNetworkCounter::ParseRequest(TRequestConnection& c) {
  const std::string_view in = c.in;
  // Trace for a CMD.... request: 8 prefix bytes, 7 address bytes, a blank and a length byte make
  // 17; a length byte of 1 makes 18, and the command is byte 17.
  if (in.size() < kPrefix) return std::nullopt;
  TFakeRequest r;
  const std::string_view prefix = in.substr(0, kPrefix);
  if (StartsWith(prefix, kConnect)) {
    r.kind = TFakeRequestKind::Connect;
    if (prefix[7] >= '0' && prefix[7] <= '9') r.userDigit = prefix[7] - '0';
  } else if (prefix == kDisconnect) {
    r.kind = TFakeRequestKind::Disconnect;
  } else if (prefix == kTryBaby) {
    r.kind = TFakeRequestKind::TryBaby;
  } else if (prefix == kCommand) {
    r.kind = TFakeRequestKind::Command;
  } else {
    // Nothing known: all that came is the request.
    r.raw = std::move(c.in);
    c.in.clear();
    return r;
  }
  // For CONNECT the eighth byte must be a digit or a blank; the other kinds already matched all 8
  // bytes.
  const bool digitOk = r.kind != TFakeRequestKind::Connect || r.userDigit || prefix[7] == ' ';
  size_t size = kPrefix + kAddress + 2;
  if (in.size() < size) return std::nullopt;
  if (r.kind == TFakeRequestKind::Command) {
    // Cast to uint8_t so a length above 127 does not turn negative.
    size += static_cast<uint8_t>(in[kPrefix + kAddress + 1]);
    if (in.size() < size) return std::nullopt;
    r.command = std::string(in.substr(kPrefix + kAddress + 2, size - (kPrefix + kAddress + 2)));
    r.wellFormed = in[kPrefix + kAddress] == ' ';
  } else {
    r.wellFormed = in.substr(kPrefix + kAddress, 2) == "\r\n";
  }
  const auto* a = reinterpret_cast<const uint8_t*>(in.data()) + kPrefix;
  r.address = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
              std::to_string(a[3]);
  r.wellFormed = r.wellFormed && digitOk && a[4] == ':';
  // High byte first: bytes 0x1F 0x90 give port 8080.
  r.port = static_cast<uint16_t>(a[5] << 8 | a[6]);
  r.raw = std::string(in.substr(0, size));
  c.in.erase(0, size);
  return r;
}

bool TFakeNetworkCounter::Answer(TRequestConnection& c) {
  // Both are moved out and reset, so c.answer is empty afterwards; Run's loop relies on that to
  // take the next request.
  const TFakeAnswer answer = std::move(*c.answer);
  const TFakeRequest request = std::move(*c.request);
  c.answer.reset();
  c.request.reset();
  // Returning false makes Run close the connection.
  if (answer.action == TFakeAnswer::TAction::Close) return false;
  // Only an exact "ok" has side effects; any other text is just sent.
  const bool ok = answer.text == "ok";
  // The program waits for the data connection to go once DISCONN is answered.
  if (ok && request.kind == TFakeRequestKind::Disconnect) DropData();
  // The command takes effect before the answer line goes out, so a flash read's block is already
  // waiting in FOut when the caller reads "ok".
  if (ok && request.kind == TFakeRequestKind::Command) Command(request.command, Clock::now());
  const std::string line = answer.text + "\r\n";
  if (send(c.fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) return false;
  // The connect back starts only after the answer was sent; a failed send skips it.
  if (ok && request.kind == TFakeRequestKind::Connect) ConnectBack(request);
  return true;
}

void TFakeNetworkCounter::ConnectBack(const TFakeRequest& r) {
  // An old data connection is dropped even when the new target is then refused.
  DropData();
  in_addr target{};
  // Loopback only: a test never makes the fake counter reach out further.
  if (inet_pton(AF_INET, r.address.c_str(), &target) != 1 || (ntohl(target.s_addr) >> 24) != 127) return;
  in_addr own{};
  inet_pton(AF_INET, FAddress.c_str(), &own);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  // From the counter's own address, as the program checks who connects.
  const sockaddr_in from = Endpoint(ntohl(own.s_addr), 0);
  const sockaddr_in to = Endpoint(ntohl(target.s_addr), r.port);
  // The socket is non-blocking, so connect normally fails with EINPROGRESS; Run sees completion
  // through POLLOUT, or gives up at FConnectDeadline.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return;
  }
  FDataFd = fd;
  FConnecting = true;
  FConnectDeadline = Clock::now() + kConnectWait;
  // Digit 1 gives user 2, digit 7 gives (7 & 3) + 1 = 4, and no digit gives 1.
  FUser = static_cast<uint8_t>(r.userDigit ? (*r.userDigit & 3) + 1 : 1);
}

void TFakeNetworkCounter::FinishConnect() {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(FDataFd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    DropData();
    return;
  }
  FConnecting = false;
  FStreaming = true;
  // The first block of the new connection carries the cleared flag, and any leftovers from earlier
  // are discarded.
  FClearedOwed = true;
  FPayload.clear();
  FOut.clear();
  FStream->Generator.Retime();
  // The first step at once: the program need not wait a whole interval.
  FNextStep = Clock::now();
  std::lock_guard lock(FLock);
  FDataConnected = true;
  ++FDataConnections;
  FChanged.notify_all();
}

// The thread's own state is reset without the lock and only the shared flag is changed under it; a
// second call does nothing more than the first, and waiters are notified only on a change.
void TFakeNetworkCounter::DropData() {
  if (FDataFd >= 0) close(FDataFd);
  FDataFd = -1;
  FConnecting = false;
  FStreaming = false;
  FOut.clear();
  FPayload.clear();
  std::lock_guard lock(FLock);
  if (FDataConnected) {
    FDataConnected = false;
    FChanged.notify_all();
  }
}

void TFakeNetworkCounter::Steps(Clock::time_point now) {
  // With StepWaitMs 10 and now 35 ms past FNextStep, four steps run (at offsets 0, 10, 20 and 30
  // ms) and FNextStep ends 5 ms ahead.
  while (FNextStep <= now) {
    FStream->Step();
    FNextStep += std::chrono::milliseconds(FStream->Generator.StepWaitMs());
    // Far behind (a slow machine): start again from now instead of catching up.
    if (now - FNextStep > std::chrono::seconds(1)) FNextStep = now;
  }
  // The frames of all those steps are packed into blocks in one go.
  PackBlocks();
}

void TFakeNetworkCounter::Command(const std::string& cmd, Clock::time_point now) {
  if (cmd.empty()) return;
  const auto c0 = static_cast<uint8_t>(cmd[0]);
  if (IsStopSendingCommand(cmd)) {
    FStreaming = false;
    return;
  }
  if (IsStartSendingCommand(cmd)) {
    // Streaming starts only on an established connection that is not already streaming; the
    // cleared flag and the discarded payload apply in every case.
    if (FDataFd >= 0 && !FConnecting && !FStreaming) {
      FStreaming = true;
      FStream->Generator.Retime();
      FNextStep = now;
    }
    FClearedOwed = true;
    FPayload.clear();
    return;
  }
  if (c0 == QZ_CmdExtended && cmd.size() == 7 && static_cast<uint8_t>(cmd[1]) == kFlashRead) {
    // The last command byte gives the length, up to 255; 76 gives 76 zero bytes, with the serial
    // written at 48 to 51.
    std::string flash(static_cast<uint8_t>(cmd[6]), '\0');
    uint32_t serial;
    {
      std::lock_guard lock(FLock);
      serial = FSerial;
    }
    for (size_t i = 0; i < 4 && kSerialOffset + i < flash.size(); ++i)
      flash[kSerialOffset + i] = static_cast<char>(serial >> (24 - 8 * i));
    // Without a live data connection the read is still answered "ok", but no block is made.
    if (FDataFd < 0 || FConnecting) return;
    TQZ_CdcHeader h;
    h.Flags = kToolsFlag;
    h.WriteAddress = h.ReadAddress = Address(FRead);
    // Appended straight to FOut, ahead of any frames still in FPayload; FRead does not move, since
    // tools data is not report payload.
    if (QZ_AppendCdcBlock(FOut, h, flash)) {
      std::lock_guard lock(FLock);
      ++FBlocks;
      FChanged.notify_all();
    }
    return;
  }
  const TQZ_SimCommandResult result = FStream->Generator.ApplyCommand(cmd);
  if (result == scRetimed) FNextStep = now;
  // Any other command with bit 7 set discards the pending payload and marks the next block
  // cleared; extended commands are exempt.
  if ((c0 & 0x80) && c0 != QZ_CmdExtended) {
    FPayload.clear();
    FClearedOwed = true;
  }
}

void TFakeNetworkCounter::AddFrame(std::string_view bytes) {
  // The limit counts queued blocks as well as pending payload, so a program that stops reading
  // makes new frames drop and sets the cleared flag.
  if (FOut.size() + FPayload.size() + bytes.size() > kTransmitBuffer) {
    FClearedOwed = true;  // dropped: the next block says so
    return;
  }
  FPayload.append(bytes);
}

void TFakeNetworkCounter::PackBlocks() {
  // A program that does not read: no more blocks, not even empty ones, until it does.
  if (FOut.size() >= kTransmitBuffer) return;
  uint64_t blocks = 0;
  std::string_view rest = FPayload;
  // With the cleared flag owed and no payload, one empty block still goes out to carry the flag.
  while (!rest.empty() || FClearedOwed) {
    const std::string_view payload = rest.substr(0, QZ_CdcMaxDataArea);
    rest.remove_prefix(payload.size());
    TQZ_CdcHeader h;
    h.Flags = FClearedOwed ? 1u : 0u;
    // ReadAddress marks the end of this block's payload, and WriteAddress marks the end of all
    // payload packed so far.
    h.ReadAddress = Address(FRead + payload.size());
    h.WriteAddress = Address(FRead + payload.size() + rest.size());
    h.StartWord = 0;
    if (!QZ_AppendCdcBlock(FOut, h, payload)) break;
    FRead += payload.size();
    FClearedOwed = false;
    ++blocks;
  }
  // Whatever was not packed (after a failed append) is discarded here.
  FPayload.clear();
  if (blocks == 0) return;
  std::lock_guard lock(FLock);
  FBlocks += blocks;
  FChanged.notify_all();
}

void TFakeNetworkCounter::Transmit() {
  if (FDataFd < 0 || FConnecting || FQuiet) return;
  while (!FOut.empty()) {
    // A partial send erases only what went out; EAGAIN leaves the rest for the next POLLOUT.
    const ssize_t n = send(FDataFd, FOut.data(), FOut.size(), MSG_NOSIGNAL);
    if (n > 0) {
      FOut.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    DropData();  // the program closed
    return;
  }
}

uint32_t TFakeNetworkCounter::Address(uint64_t position) const {
  // FUser 2 at position 5 gives 0x70000000 | 0x80000 | 5 = 0x70080005; users 1 to 4 fill bits 19
  // and 20 with 0 to 3.
  return kAddressBase | (uint32_t{static_cast<uint8_t>(FUser - 1)} << 19) |
         (static_cast<uint32_t>(position) & kAddressMask);
}

}  // namespace vel_test
