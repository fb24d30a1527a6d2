/*
 * Runs a line-oriented TCP request server through which peers subscribe data addresses to report
 * lines and archive records. The accept thread starts one thread per request connection; Serve
 * splits input into lines and Execute answers each with one line, adding, removing or finding
 * TTcpDataClient entries in the client list under FListLock. Each TTcpDataClient connects out to
 * its data address and owns a TClientThread that drains queued lines and archive records onto that
 * socket. TakeDllData and TakeLogData fan lines out by mode, and clients whose writes failed are
 * handed to the accept thread to join. GETDATA starts a stream thread that reads an hour file and
 * feeds its records to an ARCHIVE subscriber as that subscriber's writer drains.
 */
#include "server/QZ_TcpServer.h"

#include "devices/QZ_NetworkRequests.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "server/QZ_DataServerAuth.h"

namespace {

// How often, in milliseconds, the accept and request loops and WaitWritable look at stop tokens
// and time limits.
constexpr int kPollMs = 200;

// Keeps an exception text or an echoed request from splitting a log line or ending an answer line
// early.
std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

// Four runs of decimal digits, each at most 255, joined by single dots: "1.2.3" and "1.2.3." fail,
// "1.2.3.4.5" fails at its fourth dot, and leading zeros pass.
bool IsDottedQuad(std::string_view ip) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    int v = 0;
    while (j < ip.size() && ip[j] >= '0' && ip[j] <= '9') {
      v = v * 10 + (ip[j] - '0');
      // Checked per digit, so a long run of digits fails before v can overflow.
      if (v > 255) return false;
      ++j;
    }
    if (j == i) return false;
    ++groups;
    if (j == ip.size()) return groups == 4;
    if (ip[j] != '.' || groups == 4) return false;
    i = j + 1;
  }
}

// One to five digits with a value up to 65535; the length check keeps v at most 99999, so "65536"
// fails on range, while "0" gives port 0.
bool ParsePort(std::string_view s, uint16_t& port) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// A time-out and a poll error both give false, so callers simply look again.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// One answer line; false when the peer does not take it within the socket's
// send time-out (asio's own write would wait for ever and hold up a stop).
bool SendLine(int fd, const std::string& line) {
  const std::string out = line + "\r\n";
  std::string_view rest = out;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE; a partial
    // send continues with the rest.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Answers one line and closes, without a thread and without waiting. What the
// peer already sent is read away first, so that the close does not reset the
// connection under the line.
void Refuse(asio::ip::tcp::socket& s, const std::string& line) {
  const int fd = s.native_handle();
  const std::string out = line + "\r\n";
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // The send above neither waits nor is checked, so a full send buffer loses the line rather than
  // stalling the accept thread; the read-away is bounded to 64 reads of 512 bytes.
  char tmp[512];
  for (int i = 0; i < 64; ++i)
    if (::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT) <= 0) break;
  asio::error_code ec;
  s.close(ec);
}

// A v4-mapped peer of a dual-stack listener is an IPv4 host, and requests name it so.
asio::ip::address PlainAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// An address of this machine is one a socket can be bound to.
bool IsLocalAddress(const asio::ip::address_v4& a) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: rather refuse than read our own lines
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(a.to_uint());
  const bool local = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return local;
}

std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

// The user's data folder + "Q+Z/", as XDG places it.
std::string DefaultStorageRoot() {
  // XDG_DATA_HOME counts only when it is absolute; with HOME unset or empty the folder becomes
  // "./.local/share/Q+Z/".
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return WithSlash(xdg) + "Q+Z/";
  const char* home = std::getenv("HOME");
  return WithSlash(home && home[0] ? home : ".") + ".local/share/Q+Z/";
}

// Reads a .dat file record by record, holding about one record and one read
// chunk of it in memory whatever the file's size.
class TRecordFileReader {
 public:
  ~TRecordFileReader() {
    if (FFd >= 0) ::close(FFd);
  }
  // "" when open, else the system's reason.
  std::string Open(const std::string& filename) {
    FFd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    return FFd < 0 ? std::strerror(errno) : std::string();
  }
  // Record, End (also after a record cut short or damaged: nothing after it is
  // trusted), or false with error set on a read error.
  bool Next(TStoreDataRecObject& rec, bool& gotOne, std::string& error) {
    // Each round first tries a whole record from the unread bytes, and only when that fails drops
    // the consumed part and appends one chunk. A record longer than a chunk takes several rounds,
    // so the buffer holds about that record plus one chunk. An unfinished tail at end of file
    // returns true with gotOne false, the same as the end.
    gotOne = false;
    while (true) {
      // FPos moves only past a whole record, so a record split across reads is parsed again from
      // its start once more bytes have come.
      TStoreDataLoader::TStream s{FBuf, FPos};
      const auto r = TStoreDataLoader::LoadFromStream(s, rec);
      if (r == TStoreDataLoader::TReadResult::Record) {
        FPos = s.Position;
        gotOne = true;
        return true;
      }
      if (r == TStoreDataLoader::TReadResult::Damaged || FEof) return true;
      if (FPos > 0) {  // keep only the unread rest
        FBuf.erase(0, FPos);
        FPos = 0;
      }
      const size_t had = FBuf.size();
      FBuf.resize(had + kChunk);
      ssize_t n;
      do n = ::read(FFd, FBuf.data() + had, kChunk);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        error = std::strerror(errno);
        return false;
      }
      FBuf.resize(had + static_cast<size_t>(n));
      // End of file makes the next failed parse return instead of reading again.
      if (n == 0) FEof = true;
    }
  }

 private:
  static constexpr size_t kChunk = 1u << 20;
  int FFd = -1;
  std::string FBuf;
  size_t FPos = 0;
  bool FEof = false;
};

// Mode of ARCHIVE subscribers: TakeDllData serves only mode 7 and TakeLogData modes 16 to 18, so
// these get no report lines; their records come from GETDATA streams.
constexpr uint8_t kArchiveMode = 255;

// Why an ARCHIVE or GETDATA cannot be served ("" when it can), and its start time.
std::string ArchiveRefusal(int logId, const TStoreDataClass* store, const std::string& arg, TDateTime& start) {
  if (!store) return "ERR no archive";
  try {
    start = ArchiveTimeToDateTime(arg);
  } catch (const EConvertError& e) {
    LogException(logId, "TQZ_TcpServer.ArchiveStartTime", &e);
    return "ERR bad format (StartTime): " + arg;
  }
  if (!store->IsArchiveData(start)) return "ERR no archive data";
  return {};
}

}  // namespace

// --- helpers -----------------------------------------------------------------

void QZ_WriteArchiveRecord(const TStoreDataRecObject& rec,
                           const std::function<void(std::string_view)>& writePiece) {
  // With a piece size of 4 and 10 data bytes, the pieces after the header are 4, 4 and 2; empty
  // data sends the header alone.
  writePiece(QZ_StoreDataRecordHeader(rec));
  std::string_view d = rec.Data;
  while (!d.empty()) {
    const size_t n = std::min(d.size(), QZ_ArchivePieceSize);
    writePiece(d.substr(0, n));
    d.remove_prefix(n);
  }
}

int QZ_SocketErrorCode(int e) { return QZ_NetWinsockCode(e); }

std::string QZ_SocketErrorText(int logId, int code) {
  const std::string text = QZ_WinsockErrorText(code, "No connection to data server", "SocketError");
  LogError(logId, fmt::format("SocketError={} -> {}", code, text));
  return text;
}

// --- TClientThread -------------------------------------------------------------

TClientThread::TClientThread(int logID, asio::ip::tcp::socket* aClient, std::string peer,
                             bool createSuspended)
    : FLogId(logID), FClient(aClient), FPeer(std::move(peer)) {
  if (!createSuspended) Start();
}

// Stopping and joining here keeps the thread, which captures this, from outliving the object.
TClientThread::~TClientThread() { Stop(); }

void TClientThread::Start() {
  if (!FThread.joinable()) FThread = std::jthread([this](std::stop_token st) {
      QZ_ThreadBegins();
      Execute(st);
    });
}

// Send refuses lines once queued plus in-flight bytes would pass bytes, or once the oldest
// unwritten line is older than age.
void TClientThread::SetQueueLimit(size_t bytes, Clock::duration age) {
  std::lock_guard lk(FLockObj);
  FLimitBytes = bytes;
  FLimitAge = age;
}

// Includes the record on the wire, so a GETDATA stream throttling on this value also waits for it.
size_t TClientThread::QueuedArchiveBytes() const {
  std::lock_guard lk(FLockObj);
  return FArchiveBytes + FArchiveInFlightBytes;
}

TQZ_Result TClientThread::ErrorCode() const {
  std::lock_guard lk(FLockObj);
  return FErrorCode;
}

std::string TClientThread::ErrorMessage() const {
  std::lock_guard lk(FLockObj);
  return FErrorMessage;
}

// Once set, Send refuses everything and the writer drops queued records; nothing in this code
// clears it.
void TClientThread::SetError(const std::string& msg) {
  std::lock_guard lk(FLockObj);
  FErrorCode = QZ_WriteError;
  FErrorMessage = msg;
}

// Wakes the writer only when it sleeps. A writer that has just written looks
// again by itself a moment later (kLingerTime), so a steady stream of lines
// costs the producer no wake-up call per line and leaves in batches.
void TClientThread::Wake(std::unique_lock<std::mutex>& lk) {
  if (!FSleeping) return;
  FSleeping = false;
  // FSignaled is the wait predicate, so a notify that comes before the writer waits is not lost;
  // clearing FSleeping spares further Sends a notify.
  FSignaled = true;
  lk.unlock();
  FWriteEvent.notify_one();
}

TQZ_Result TClientThread::Send(TQZ_SharedLine data) {
  // The item is dropped and the stored code returned, which is QZ_No_Err unless an error came
  // first.
  if (FTerminated) {
    LogIt(FLogId, fmt::format("TcpClientThread({}).Send already terminated, ignore data={}", FPeer, *data));
    return ErrorCode();
  }
  std::unique_lock lk(FLockObj);
  const auto now = Clock::now();
  // A subscriber this far behind is treated as gone, so memory stays bounded.
  const bool inFlight = FInFlightBytes > 0;
  // The age is that of the oldest unwritten line: the batch on the wire if there is one, else the
  // queue's front, else zero.
  const auto oldest = inFlight ? FInFlightOldest : FContentList.empty() ? now : FContentList.front().first;
  // Example: with a 1 MB limit, 900 KB on the wire and a 150 KB line, the line is refused and the
  // error stays, so every later Send fails; the QZ_No_Err test logs it only once.
  if (FErrorCode == QZ_No_Err &&
      (FQueuedBytes + FInFlightBytes + data->size() > FLimitBytes || now - oldest > FLimitAge)) {
    FErrorCode = QZ_WriteError;
    FErrorMessage = "Send queue limit reached";
    LogError(FLogId, fmt::format("TcpClientThread({}).Send queue limit reached, {} bytes queued",
                                 FPeer, FQueuedBytes + FInFlightBytes));
  }
  const TQZ_Result result = FErrorCode;
  if (result != QZ_No_Err) return result;
  FQueuedBytes += data->size();
  FContentList.emplace_back(now, std::move(data));
  Wake(lk);
  return result;
}

TQZ_Result TClientThread::Send(TStoreDataRecObject rec) {
  if (FTerminated) {
    LogIt(FLogId, fmt::format("TcpClientThread({}).Send already terminated, ignore rec={}", FPeer,
                              rec.StartTime));
    return ErrorCode();
  }
  std::unique_lock lk(FLockObj);
  const TQZ_Result result = FErrorCode;
  if (result != QZ_No_Err) return result;
  // The same amount the writer subtracts when it takes the record; records skip the line limits,
  // as their stream throttles on QueuedArchiveBytes.
  FArchiveBytes += QZ_StoreDataHeaderSize + rec.Data.size();
  FArchiveList.push_back(std::move(rec));
  Wake(lk);
  return result;
}

void TClientThread::RequestStop() {
  // Only the first call acts; its one-second deadline bounds all further sending, including the
  // lines flushed after the stop.
  if (FTerminated.exchange(true)) return;
  FStopDeadline = (Clock::now() + std::chrono::seconds(1)).time_since_epoch().count();
  if (!FThread.joinable()) return;
  FThread.request_stop();
  {
    std::lock_guard lk(FLockObj);
    FSignaled = true;
  }
  FWriteEvent.notify_one();
}

void TClientThread::Stop() {
  // After the deadline the writer starts no new send, and each send is bounded by the socket's
  // send time-out.
  RequestStop();
  if (FThread.joinable()) FThread.join();
}

bool TClientThread::StopDeadlinePassed() const {
  return Clock::now().time_since_epoch().count() > FStopDeadline;
}

void TClientThread::WriteAll(std::string_view& rest) {
  // rest is taken by reference, so after a throw the caller sees how much is still unsent.
  const int fd = FClient->native_handle();
  while (!rest.empty()) {
    // Each send returns within the send time-out; a stopping writer gives up here.
    if (StopDeadlinePassed()) throw EQZ_SocketError(-1, "Send stopped");
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = QZ_SocketErrorCode(errno);
      throw EQZ_SocketError(code, QZ_SocketErrorText(FLogId, code));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// A time-out after some bytes went out is a slow reader, and the piece goes
// on; one with nothing gone out since the last is a reader that stopped.
void TClientThread::WriteArchivePiece(std::string_view piece) {
  // Example: a 1000-byte piece times out with 600 bytes left; 600 differs from 1001, so it is
  // kept, the writer waits up to a second and sends again. Another time-out with 600 left
  // rethrows, one with 300 left goes on. Other errors, the stop deadline included, rethrow at
  // once.
  size_t restAtTimeout = piece.size() + 1;  // no time-out yet
  while (true) {
    try {
      WriteAll(piece);
      return;
    } catch (const EQZ_SocketError& e) {
      if (e.Code != 10060 || piece.size() == restAtTimeout) throw;
      restAtTimeout = piece.size();
    }
    LogIt(FLogId, fmt::format("TcpClientThread({}).Timeout, try again", FPeer));
    WaitWritable(std::chrono::milliseconds(1000));
  }
}

// Returns when the socket has room or reports an error (poll not 0), when limit is reached, or
// once the stop deadline has passed; the next send tells which.
void TClientThread::WaitWritable(Clock::duration limit) {
  const auto end = Clock::now() + limit;
  pollfd p{FClient->native_handle(), POLLOUT, 0};
  // In slices, so that a stop arriving meanwhile is seen.
  while (!StopDeadlinePassed()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(std::min<decltype(left)>(left, kPollMs))) != 0) return;
  }
}

// Writes the lines with CR LF in chunks of up to 256 KiB. After a failed
// write the rest of the batch is dropped: the subscriber is gone, and the
// error makes the server remove it at its next line.
void TClientThread::WriteLines(std::deque<std::pair<Clock::time_point, TQZ_SharedLine>>& lines,
                               std::string& out) {
  constexpr size_t kChunk = 256 * 1024;
  const bool logLines = FLogId >= 0 && LogIsEnabled(FLogId);
  size_t first = 0;
  size_t i = 0;
  while (i < lines.size()) {
    out.clear();
    first = i;
    // An empty chunk always takes a line, so one longer than 256 KiB goes out alone. Example: 100
    // KiB lines fill a chunk two at a time, since a third would reach 300 KiB plus 6 bytes.
    while (i < lines.size() && (out.empty() || out.size() + lines[i].second->size() + 2 <= kChunk)) {
      out += *lines[i].second;
      out += "\r\n";
      ++i;
    }
    try {
      std::string_view rest = out;
      WriteAll(rest);
    } catch (const std::exception& e) {
      SetError(OneLine(e.what()));
      LogError(FLogId, fmt::format("TcpClientThread({}).WriteLn failed: {}, content={}", FPeer,
                                   OneLine(e.what()), *lines[first].second));
      break;
    }
    if (logLines)
      for (size_t k = first; k < i; ++k) LogIt(FLogId, fmt::format("TcpClientThread({}) ok: {}", FPeer, *lines[k].second));
  }
  // Cleared after a failure too, which drops the unsent lines; the buffer is kept for reuse unless
  // a big line grew it past 1 MiB.
  lines.clear();
  if (out.capacity() > 4 * kChunk) std::string().swap(out);
}

void TClientThread::Execute(std::stop_token st) {
  try {
    std::string out;
    std::deque<std::pair<Clock::time_point, TQZ_SharedLine>> batch;
    bool recent = false;  // the last round found something to write
    // Each round writes the whole line queue, taken in one swap, then archive records one by one
    // until none are left, an error clears them, or a stop comes.
    while (!st.stop_requested()) {
      {
        std::unique_lock lk(FLockObj);
        if (FContentList.empty() && FArchiveList.empty()) {
          // After a round that wrote, waiting only kLingerTime without FSleeping lets Sends batch
          // up without a notify; otherwise a one-second sleep with FSleeping set is ended by the
          // next Send.
          if (recent) {
            FWriteEvent.wait_for(lk, kLingerTime, [&] { return FSignaled; });
          } else {
            FSleeping = true;
            FWriteEvent.wait_for(lk, std::chrono::milliseconds(1000), [&] { return FSignaled; });
            FSleeping = false;
          }
          FSignaled = false;
        }
        recent = !FContentList.empty() || !FArchiveList.empty();
        // Everything queued so far leaves in as few socket writes as possible.
        if (!FContentList.empty()) {
          // So that Send's limits still count these lines, and their age, until WriteLines
          // returns.
          FInFlightOldest = FContentList.front().first;
          FInFlightBytes = FQueuedBytes;
        }
        batch.swap(FContentList);
        FQueuedBytes = 0;
      }
      if (!batch.empty()) {
        WriteLines(batch, out);
        std::lock_guard lk(FLockObj);
        FInFlightBytes = 0;
      }
      while (!st.stop_requested()) {
        TStoreDataRecObject rec;
        {
          std::lock_guard lk(FLockObj);
          // The previous record has been written or has failed by now.
          FArchiveInFlightBytes = 0;
          if (FErrorCode != QZ_No_Err) {  // the subscriber is gone
            FArchiveList.clear();
            FArchiveBytes = 0;
          }
          if (FArchiveList.empty()) break;
          rec = std::move(FArchiveList.front());
          FArchiveList.pop_front();
          FArchiveInFlightBytes = QZ_StoreDataHeaderSize + rec.Data.size();
          FArchiveBytes -= FArchiveInFlightBytes;
        }
        // Counts down per piece sent, so the log after a failure shows the bytes that never went
        // out.
        size_t remaining = QZ_StoreDataHeaderSize + rec.Data.size();
        try {
          QZ_WriteArchiveRecord(rec, [&](std::string_view piece) {
            WriteArchivePiece(piece);
            remaining -= piece.size();
            LogIt(FLogId, fmt::format("TcpClientThread({}) ok: {}-{}, len={}", FPeer, rec.StartTime,
                                      rec.EndTime, piece.size()));
          });
        } catch (const std::exception& e) {
          SetError(OneLine(e.what()));
          LogError(FLogId, fmt::format("TcpClientThread({}).Write failed: {}, ArchiveRec={}-{}, dataLen={}",
                                       FPeer, OneLine(e.what()), rec.StartTime, rec.EndTime, remaining));
          // Whatever came next would be read as the rest of this record: the
          // subscriber sees the connection end instead. Its owner closes the socket.
          ::shutdown(FClient->native_handle(), SHUT_RDWR);
        }
      }
    }
    // Lines queued before the stop still go out, within a second of it;
    // archive records still queued are dropped with the connection.
    {
      std::lock_guard lk(FLockObj);
      batch.swap(FContentList);
      FQueuedBytes = 0;
    }
    if (!batch.empty() && ErrorCode() == QZ_No_Err) WriteLines(batch, out);
  } catch (const std::exception& e) {
    LogError(FLogId, fmt::format("TcpClientThread({}).Execute Exception ({}): {}", FPeer,
                                 ExceptionClassName(e), e.what()));
  }
  LogIt(FLogId, fmt::format("TcpClientThread({}): Execute END", FPeer));
}

// --- TTcpDataClient --------------------------------------------------------------

TTcpDataClient::TTcpDataClient(int logID, std::string aIP, uint16_t aPort, uint8_t aMode)
    : FLogId(logID), FClient(FIo), FHost(std::move(aIP)), FPortNo(aPort), FMode(aMode) {
  // The writer starts at once and sleeps until StartData queues the first line.
  FThread = std::make_unique<TClientThread>(FLogId, &FClient, fmt::format("{}:{}", FHost, FPortNo));
}

TTcpDataClient::~TTcpDataClient() {
  FThread->Stop();  // the writer goes first, then its connection
  asio::error_code ec;
  FClient.close(ec);
}

TQZ_Result TTcpDataClient::StartData(std::string& response) {
  asio::error_code ec;
  // FHost must be IPv4 text; a bad address ends in the same ERR answer as a failed connect.
  const auto addr = asio::ip::make_address_v4(FHost, ec);
  if (!ec) FClient.connect(asio::ip::tcp::endpoint(addr, FPortNo), ec);
  if (ec) {
    FErrorMessage = QZ_SocketErrorText(FLogId, QZ_SocketErrorCode(ec.value()));
    response = "ERR Connect to data server failed: " + FErrorMessage;
    return QZ_Err_ConnectFailed;
  }
  // Bounds each send of the writer, which its stop deadline and the time-out handling in
  // WriteArchivePiece rely on; a failure here is only logged.
  timeval tv{0, 500 * 1000};
  if (::setsockopt(FClient.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    LogError(FLogId, fmt::format("TcpDataClient.StartData.WriteTimeout failed: {}", std::strerror(errno)));
  // The authentication line goes first, before any report; its Send result is not checked.
  FThread->Send(std::string(QZ_DataServerAuthLine));
  response = "OK";
  return QZ_No_Err;
}

TQZ_Result TTcpDataClient::StopData(std::string& response) {
  // The writer is joined before the socket closes, so it never sends on a closed descriptor; a
  // second call does no harm.
  FThread->Stop();
  asio::error_code ec;
  FClient.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  FClient.close(ec);
  response = "OK";
  return QZ_No_Err;
}

// Lines and archive records take the same road to the writer thread.
template <class TItem>
TQZ_Result TTcpDataClient::Deliver(TItem&& item) {
  try {
    // Only a refused item sets the not-connected mark that RemoveFailed and SubscriberBacklog
    // read; other exceptions give QZ_Err_RequestFailed.
    if (FThread->Send(std::forward<TItem>(item)) == QZ_WriteError) {
      FnotConnected = true;
      FErrorMessage = FThread->ErrorMessage();
      return QZ_WriteError;
    }
    return QZ_No_Err;
  } catch (const std::exception& e) {
    FErrorMessage = OneLine(e.what());
    return QZ_Err_RequestFailed;
  }
}

TQZ_Result TTcpDataClient::SendData(const std::string& content) {
  // A new shared line per call; the shared overload used by TakeDllData lets one string serve
  // every subscriber.
  return Deliver(std::make_shared<const std::string>(content));
}

TQZ_Result TTcpDataClient::SendData(TQZ_SharedLine content) { return Deliver(std::move(content)); }

TQZ_Result TTcpDataClient::SendArchiv(TStoreDataRecObject rec) { return Deliver(std::move(rec)); }

std::string TTcpDataClient::ToString() const {
  std::string name;
  // Unknown modes print as hex: kArchiveMode, 255, shows as "FF".
  switch (FMode) {
    case 0: name = "PHASE"; break;
    case 2: name = "FREQ"; break;
    case 4: name = "PHASEDIFF"; break;
    case 7: name = "all Reports"; break;
    case 16: name = "PHASELOG"; break;
    case 17: name = "FREQLOG"; break;
    case 18: name = "PHASEDIFFLOG"; break;
    default: name = fmt::format("{:02X}", FMode);
  }
  return fmt::format("TcpDataClient: Peer={}:{}, Mode={}", FHost, FPortNo, name);
}

// --- TQZ_TcpServer ---------------------------------------------------------------

struct TQZ_TcpServer::TMgmtConn {
  explicit TMgmtConn(asio::ip::tcp::socket s) : Socket(std::move(s)) {}
  asio::ip::tcp::socket Socket;
  // Set by Serve as its last step; the accept thread then joins Thread, which as the last member
  // is also joined before Socket is destroyed.
  std::atomic<bool> Done{false};
  std::jthread Thread;
};

// One GETDATA transfer: the hour file, where it starts, and whom it goes to.
struct TQZ_TcpServer::TArchiveStream {
  // Thread is the last member, so it is joined before Reader closes the file.
  TRecordFileReader Reader;
  const TTcpDataClient* Client = nullptr;  // compared with the list only, never used itself
  std::string Peer;
  TDateTime StartTime = 0;
  std::atomic<bool> Done{false};
  std::jthread Thread;
};

TQZ_TcpServer::TQZ_TcpServer(int logID) : FLogId(logID) {}

TQZ_TcpServer::~TQZ_TcpServer() {
  // Without a running server StopServer returns at once; clearing the lists still stops and joins
  // any client writers.
  StopServer();
  std::lock_guard lk(FListLock);
  FClientList.clear();
  FRetired.clear();
}

std::string TQZ_TcpServer::ErrorMessage() const {
  std::lock_guard lk(FErrorLock);
  return FErrorMessage;
}
TQZ_Result TQZ_TcpServer::ErrorCode() const {
  std::lock_guard lk(FErrorLock);
  return FErrorCode;
}
void TQZ_TcpServer::SetError(TQZ_Result code, const std::string& msg) {
  std::lock_guard lk(FErrorLock);
  FErrorCode = code;
  FErrorMessage = msg;
}

void TQZ_TcpServer::SetStorageEnabled(bool v) {
  if (FStorageEnabled.exchange(v) != v)
    LogIt(FLogId, fmt::format("TQZ_TcpServer.SetStorageEnabled {}", v ? "True" : "False"));
  if (auto store = Store()) store->SetStorageEnabled(v);
}

std::string TQZ_TcpServer::SetStorageRoot(const std::string& value) {
  std::lock_guard lk(FStoreLock);
  // While an archive is open only the same root, slash-normalised, is accepted, an empty one
  // included; with none open an empty root makes OpenArchive use the default.
  if (FStore && WithSlash(value) != FStorageRoot) {
    const std::string msg = "Can't change archiv path. Archiv path in use: " + FStorageRoot;
    LogError(FLogId, msg);
    return msg;
  }
  FStorageRoot = WithSlash(value);
  return {};
}

std::string TQZ_TcpServer::StorageRootPath() const {
  std::lock_guard lk(FStoreLock);
  return FStorageRoot;
}

std::string TQZ_TcpServer::StoragePath() const {
  std::lock_guard lk(FStoreLock);
  return FStore ? FStoragePath : std::string();
}

bool TQZ_TcpServer::ArchiveOpen() const { return Store() != nullptr; }

// The shared copy keeps the archive alive for the caller even if CloseArchive runs meanwhile.
std::shared_ptr<TStoreDataClass> TQZ_TcpServer::Store() const {
  std::lock_guard lk(FStoreLock);
  return FStore;
}

void TQZ_TcpServer::OpenArchive() {
  std::string path;
  {
    std::lock_guard lk(FStoreLock);
    if (FStore) return;
    if (FStorageRoot.empty()) FStorageRoot = DefaultStorageRoot();
    // Root "/data/Q+Z/" and port 5000 give "/data/Q+Z/5000/"; FPort is the bound port, so this
    // runs after listening.
    FStoragePath = fmt::format("{}{}/", FStorageRoot, FPort);
    path = FStoragePath;
  }
  try {
    // Built outside the lock; on failure FStore stays empty and archive requests answer "ERR no
    // archive".
    auto store = std::make_shared<TStoreDataClass>(FLogId, path);
    store->SetStorageEnabled(FStorageEnabled);
    std::lock_guard lk(FStoreLock);
    FStore = std::move(store);
  } catch (const std::exception& e) {
    LogException(FLogId, "TCP-Server-Archiv failed on path " + path, &e);
  }
}

// The archive saves its state and gives the folder free when the last user
// of it lets go: here, or in an ArchiveData still running.
void TQZ_TcpServer::CloseArchive() {
  std::shared_ptr<TStoreDataClass> store;
  // lk is destroyed before store, so the archive's last release runs without FStoreLock held.
  std::lock_guard lk(FStoreLock);
  store.swap(FStore);
}

void TQZ_TcpServer::ArchiveData(const std::string& data) {
  if (auto store = Store()) store->TakeData(data);
}

size_t TQZ_TcpServer::ClientCount() const {
  std::lock_guard lk(FListLock);
  return FClientList.size();
}

bool TQZ_TcpServer::StartServer(uint16_t aPort, const std::string& address) {
  asio::error_code ec;
  const asio::ip::address bindTo =
      address.empty() ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::make_address(address, ec);
  if (ec) {
    const std::string msg = fmt::format("invalid server address '{}': not an IPv4 or IPv6 address", OneLine(address));
    SetError(QZ_Err_StartServerFailed, msg);
    LogError(FLogId, "TQZ_TcpServer.StartServer failed: " + msg);
    return false;
  }
  try {
    // Restarts only for a different nonzero port or a different address; port 0 keeps the current
    // port, or for a new server lets the system pick one, read back below.
    if (FServer && ((aPort != 0 && aPort != FPort) || bindTo != FListenAddress)) StopServer();
    if (!FServer) {
      LogIt(FLogId, "TQZ_TcpServer.CreateServer");
      auto acc = std::make_unique<asio::ip::tcp::acceptor>(FIo);
      const asio::ip::tcp::endpoint ep(bindTo, aPort);
      acc->open(ep.protocol());
      // "::" takes IPv4 peers too: requests name IPv4 data addresses.
      if (bindTo.is_v6() && bindTo.is_unspecified()) acc->set_option(asio::ip::v6_only(false));
      acc->set_option(asio::socket_base::reuse_address(true));
      acc->bind(ep);
      acc->listen();
      FPort = acc->local_endpoint().port();
      FListenAddress = bindTo;
      FServer = std::move(acc);
      LogIt(FLogId, fmt::format("TCP-Server started on port: {}", FPort));
      if (!address.empty()) LogIt(FLogId, "TCP-Server listens on address: " + bindTo.to_string());
      FAcceptThread = std::jthread([this](std::stop_token st) {
        QZ_ThreadBegins();
        AcceptLoop(st);
      });
    }
    // Also runs when already listening, so an archive that failed to open is tried again.
    OpenArchive();
    return true;
  } catch (const std::exception& e) {
    FServer.reset();
    SetError(QZ_Err_StartServerFailed, OneLine(e.what()));
    LogError(FLogId, fmt::format("TQZ_TcpServer.StartServer failed ({}): {}", ExceptionClassName(e),
                                 OneLine(e.what())));
    return false;
  }
}

bool TQZ_TcpServer::StopServer() {
  if (!FServer) return true;
  bool ok = true;
  try {
    ReapStreams(true);  // before the subscribers they feed
    // Clients and retired ones are moved out under the lock and stopped outside it, since each
    // stop may wait up to a second.
    std::vector<std::unique_ptr<TTcpDataClient>> stopping;
    {
      std::lock_guard lk(FListLock);
      while (!FClientList.empty()) {
        stopping.push_back(std::move(FClientList.back()));
        FClientList.pop_back();
      }
      for (auto& r : FRetired) stopping.push_back(std::move(r));
      FRetired.clear();
    }
    // All writers get their second at once, then each is waited for.
    for (auto& c : stopping) c->Thread().RequestStop();
    std::string dummy;
    for (auto& c : stopping) c->StopData(dummy);
    stopping.clear();
    // Then the accept thread, so no new connection arrives, then each request thread, which looks
    // at its stop between polls.
    FAcceptThread.request_stop();
    if (FAcceptThread.joinable()) FAcceptThread.join();
    for (auto& c : FConns) {
      c->Thread.request_stop();
      if (c->Thread.joinable()) c->Thread.join();
    }
    FConns.clear();
    ReapStreams(true);  // any a request started meanwhile
    LogIt(FLogId, fmt::format("TQZ_TcpServer.StopServer: Server stopped on port: {}", FPort));
  } catch (const std::exception& e) {
    ok = false;
    SetError(QZ_Err_StopServerFailed, OneLine(e.what()));
    LogError(FLogId, fmt::format("TQZ_TcpServer.StopServer failed ({}): {}", ExceptionClassName(e),
                                 OneLine(e.what())));
  }
  // Runs even after a caught failure, so the archive and the acceptor are released either way.
  CloseArchive();
  FServer.reset();
  return ok;
}

void TQZ_TcpServer::ReapRetired() {
  std::vector<std::unique_ptr<TTcpDataClient>> gone;
  {
    std::lock_guard lk(FListLock);
    gone.swap(FRetired);
  }
  gone.clear();  // joins the writers outside the list lock
}

void TQZ_TcpServer::AcceptLoop(std::stop_token st) {
  // FConns is touched only by this thread and, after it is joined, by StopServer, so it needs no
  // lock; each round joins whatever has finished.
  const int fd = FServer->native_handle();
  while (!st.stop_requested()) {
    ReapRetired();
    ReapStreams(false);
    for (auto it = FConns.begin(); it != FConns.end();) {
      if ((*it)->Done) {
        (*it)->Thread.join();
        it = FConns.erase(it);
      } else {
        ++it;
      }
    }
    if (!WaitReadable(fd, kPollMs)) continue;
    asio::error_code ec;
    asio::ip::tcp::socket s(FIo);
    FServer->accept(s, ec);
    if (ec) continue;
    // Over the limit the connection gets one line and is closed on this thread.
    if (FConnCount >= FConnectionLimit) {
      const auto peer = s.remote_endpoint(ec);
      LogError(FLogId, fmt::format("TCP-Server: too many connections, refused {}:{}", peer.address().to_string(),
                                   peer.port()));
      Refuse(s, "ERR too many connections");
      continue;
    }
    ++FConnCount;
    auto c = std::make_unique<TMgmtConn>(std::move(s));
    TMgmtConn* raw = c.get();
    // The thread's own token: reading raw->Thread there would race with this assignment.
    raw->Thread = std::jthread([this, raw](std::stop_token st) {
      QZ_ThreadBegins();
      Serve(*raw, st);
    });
    FConns.push_back(std::move(c));
  }
}

void TQZ_TcpServer::Serve(TMgmtConn& c, std::stop_token st) {
  asio::error_code ec;
  // Endpoint errors are ignored; a connection already gone logs default endpoints.
  const auto peer = c.Socket.remote_endpoint(ec);
  const auto local = c.Socket.local_endpoint(ec);
  const std::string peerIp = PlainAddress(peer.address()).to_string();
  const std::string sock = fmt::format("Peer={}:{}, Local={}:{}", peerIp, peer.port(),
                                       local.address().to_string(), local.port());
  LogIt(FLogId, "TCP-Server.ServerConnect: " + sock);
  const int fd = c.Socket.native_handle();
  // A peer that does not read its responses must not hold this thread (and a stop) forever.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string buf;
  auto lastHeard = std::chrono::steady_clock::now();
  auto lineStarted = lastHeard;  // when the first byte of the line in buf came
  bool open = true;
  // A failed answer sets open to false, which ends both loops.
  auto write = [&](const std::string& line) {
    if (SendLine(fd, line)) return;
    LogError(FLogId, "TCP-Server.ServerExecute: peer takes no answers, close connection");
    open = false;
  };
  // A line trickling in holds this thread: it gets a time limit of its own.
  auto tooSlow = [&] {
    // Only a begun line counts; an empty buffer is never too slow.
    if (buf.empty() || std::chrono::steady_clock::now() - lineStarted <= RequestTimeLimit()) return false;
    write(fmt::format("ERR request too slow (not complete within {:g} seconds)",
                      static_cast<double>(FRequestLimitMs.load()) / 1000));
    return true;
  };
  while (open && !st.stop_requested()) {
    if (!WaitReadable(fd, kPollMs)) {
      if (tooSlow()) break;
      // A connection silent for longer than IdleLimit is closed without an answer.
      if (std::chrono::steady_clock::now() - lastHeard > IdleLimit()) {
        LogIt(FLogId, "TCP-Server.ServerExecute: close connection");
        break;
      }
      continue;
    }
    char tmp[512];
    const size_t n = c.Socket.read_some(asio::buffer(tmp), ec);
    if (ec) {
      if (ec == asio::error::eof) {
        LogIt(FLogId, "TCP-Server.ServerExecute ignore Exception " + ec.message());
      } else {
        const std::string msg = "TCP-Server.ServerExecute.SocketException: " + ec.message();
        SetError(QZ_Err_ReceiveServerFailed, msg);
        LogError(FLogId, msg);
      }
      break;
    }
    lastHeard = std::chrono::steady_clock::now();
    // Whether part of a line was waiting before this read decides, below, whether the line's start
    // time moves.
    const bool lineWaiting = !buf.empty();
    bool lineEnded = false;
    buf.append(tmp, n);
    size_t eol;
    // Every complete line is answered in order before more is read; LF and CR LF both end a
    // request.
    while (open && (eol = buf.find('\n')) != std::string::npos) {
      lineEnded = true;
      std::string line = buf.substr(0, eol);
      buf.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > MaxRequestLength) {
        write(fmt::format("ERR request too long (more than {} characters)", MaxRequestLength));
        open = false;
        break;
      }
      if (line.empty()) {
        LogError(FLogId, "TCP-Server.ServerExecute: empty request, Timeout=False");
        continue;
      }
      LogIt(FLogId, "TCP-Server.ServerExecute: request=" + line);
      const std::string response = Execute(line, peerIp);
      LogIt(FLogId, "TCP-Server.ServerExecute: response=" + response);
      write(response);
    }
    // Example: "CONN" arrives at 0 s into an empty buffer, and "ECT" without LF at 3 s keeps the
    // start at 0 s; if RequestTimeLimit were 5 s, the line is refused after 5 s. When a read ends
    // one line and leaves a new partial one, its start is this read's time.
    if (!lineWaiting || lineEnded) lineStarted = lastHeard;
    // A line that has not ended within the limit will not become a request.
    if (open && buf.size() > MaxRequestLength) {
      write(fmt::format("ERR request too long (more than {} characters)", MaxRequestLength));
      open = false;
    }
    if (open && tooSlow()) break;
  }
  LogIt(FLogId, "TCP-Server.ServerDisconnect: " + sock);
  c.Socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  c.Socket.close(ec);
  --FConnCount;
  // Done comes last because the accept thread frees this connection as soon as it sees it.
  c.Done = true;
}

// A data connection to our own listening socket would bring our own lines
// back as requests.
bool TQZ_TcpServer::IsOwnEndpoint(const std::string& ip, uint16_t port) const {
  // Only the listening port can match; text that is not IPv4 is left to the connect to fail.
  if (FPort == 0 || port != FPort) return false;
  asio::error_code ec;
  const auto target = asio::ip::make_address_v4(ip, ec);
  if (ec) return false;  // nothing to connect to anyway
  if (FListenAddress.is_unspecified()) return IsLocalAddress(target);
  return PlainAddress(FListenAddress) == asio::ip::address(target);
}

std::string TQZ_TcpServer::Subscribe(const std::string& ip, uint16_t port, uint8_t mode) {
  {
    std::lock_guard lk(FListLock);
    if (FClientList.size() >= MaxClients) return "ERR too many clients";
  }
  auto client = std::make_unique<TTcpDataClient>(FLogId, ip, port, mode);
  client->Thread().SetQueueLimit(FQueueLimitBytes, std::chrono::seconds(10));
  LogIt(FLogId, "TCP-Server.StartData: Client created" + client->ToString());
  std::string response;
  // Connect outside the list lock: the report thread must not wait for it.
  if (client->StartData(response) != QZ_No_Err) {
    // The client is destroyed on return, which stops its writer.
    SetError(QZ_Err_ConnectFailed, client->ErrorMessage());
    return response;
  }
  std::lock_guard lk(FListLock);
  FClientList.push_back(std::move(client));
  return response;
}

std::string TQZ_TcpServer::Execute(const std::string& line, const std::string& peerIp) {
  try {
    std::string response = "ERR unknown request: " + line;
    if (line.find(' ') != 7) return response;
    const std::string word = line.substr(0, 7);
    const std::string rest = line.substr(8);
    response = "ERR bad format (IP:Port): " + rest;
    const size_t colon = rest.find(':');
    if (colon == std::string::npos || colon < 7) return response;
    const std::string ip = rest.substr(0, colon);
    if (!IsDottedQuad(ip)) return response;
    const size_t blank = rest.find(' ', colon + 1);
    const std::string portText =
        rest.substr(colon + 1, blank == std::string::npos ? std::string::npos : blank - colon - 1);
    uint16_t port = 0;
    if (!ParsePort(portText, port)) return response;
    const std::string arg = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
    const std::string address = fmt::format("{}:{}", ip, port);

    // Unless other targets are allowed, the data address must be the requester's own, compared as
    // text.
    auto mayConnectTo = [&] { return FAllowOtherTargets || ip == peerIp; };
    if (word == "CONNECT") {
      uint8_t mode = 7;
      if (arg.empty()) {
        mode = 7;
      } else if (arg == "MODE=PHASELOG") {
        mode = 16;
      } else if (arg == "MODE=FREQLOG") {
        mode = 17;
      } else if (arg == "MODE=PHASEDIFFLOG") {
        mode = 18;
      } else {
        return "ERR bad format (MODE=): " + arg;
      }
      // A log mode needs its log type seen since the last change of report kind: MODE=FREQLOG is
      // mode 17, bit 1, which TakeLogData sets for type 1.
      if (mode != 7 && !(FReceivedLogs & (1u << (mode - 16)))) return "ERR mode not available: " + arg;
      if (!mayConnectTo()) return "ERR data address must be the requesting host: " + ip;
      if (IsOwnEndpoint(ip, port)) return "ERR data address is this server's own listening port: " + address;
      return Subscribe(ip, port, mode);
    }
    if (word == "DISCONN") {
      // Only the first match is removed, under the lock, and stopped outside it, so the join does
      // not hold the list.
      std::unique_ptr<TTcpDataClient> found;
      {
        std::lock_guard lk(FListLock);
        for (auto it = FClientList.begin(); it != FClientList.end(); ++it) {
          if ((*it)->Host() == ip && (*it)->PortNo() == port) {
            found = std::move(*it);
            FClientList.erase(it);
            break;
          }
        }
      }
      if (!found) return "ERR unknown client: " + address;
      std::string r;
      if (found->StopData(r) != QZ_No_Err) return "ERR Disconnect from data server failed: " + r;
      return r;
    }
    // Only reports whether the subscription exists.
    if (word == "TRYBABY") {
      std::lock_guard lk(FListLock);
      for (const auto& c : FClientList)
        if (c->Host() == ip && c->PortNo() == port) return "OK";
      return "Unknown client: " + address;
    }
    if (word == "ARCHIVE") {
      TDateTime start = 0;
      // Same target checks as CONNECT, but only when the archive has data for the start time.
      const std::string refused = ArchiveRefusal(FLogId, Store().get(), arg, start);
      if (!refused.empty()) return refused;
      if (!mayConnectTo()) return "ERR data address must be the requesting host: " + ip;
      if (IsOwnEndpoint(ip, port)) return "ERR data address is this server's own listening port: " + address;
      return Subscribe(ip, port, kArchiveMode);
    }
    if (word == "GETDATA") return GetData(ip, port, arg);
    return "ERR request not supported: " + word;
  } catch (const std::exception& e) {
    LogException(FLogId, "TQZ_TcpServer.Execute", &e);
    return "ERR " + OneLine(e.what());
  }
}

void TQZ_TcpServer::RemoveFailed(const char* what) {
  std::lock_guard lk(FListLock);
  for (auto it = FClientList.begin(); it != FClientList.end();) {
    if ((*it)->NotConnected()) {
      LogError(FLogId, fmt::format("{}: lösche Client {}", what, (*it)->ToString()));
      // Joined later by the accept thread: the report thread must not wait for a writer.
      (*it)->Thread().RequestStop();
      FRetired.push_back(std::move(*it));
      it = FClientList.erase(it);
    } else {
      ++it;
    }
  }
}

void TQZ_TcpServer::TakeDllData(const std::string& data) {
  if (data.empty()) return;
  uint8_t kind = 7;
  // Characters outside these cases leave kind 7, which changes neither FReceivedMode nor
  // FReceivedLogs.
  switch (data[0]) {
    case '0': case '1': case '8': case '9': kind = 1; break;
    case '2': case '3': case 'A': case 'B': kind = 2; break;
    case '4': case '5': case 'C': case 'D': kind = 4; break;
    default: break;
  }
  if (kind != 7) {
    // A change of kind clears FReceivedLogs, so log-mode CONNECTs are refused until that log type
    // arrives again.
    if (kind != FReceivedMode) FReceivedLogs = 0;
    FReceivedMode = kind;
  }
  bool failed = false;
  {
    TQZ_SharedLine line;  // made once, when the first subscriber takes it
    std::lock_guard lk(FListLock);
    for (auto& c : FClientList) {
      // Only mode 7 subscribers get these lines; the shared line is made only if one exists.
      if (c->Mode() != 7) continue;
      if (FLowLevelLog) LogIt(FLogId, "TcpServer.SendData=" + data + " to client=" + c->ToString());
      if (!line) line = std::make_shared<const std::string>(data);
      if (c->SendData(line) != QZ_No_Err) failed = true;
    }
  }
  // RemoveFailed takes the list lock itself, so it runs after the block above released it.
  if (failed) RemoveFailed("TcpServer.TakeDllData");
}

void TQZ_TcpServer::TakeLogData(const std::string& data, int logType) {
  // Type 2, for example, goes to mode 18 (PHASEDIFFLOG) and sets bit value 4.
  if (logType < 0 || logType > 2) {
    LogIt(FLogId, fmt::format("TQZ_TcpServer.TakeLogData logType({}) abgewiesen", logType));
    return;
  }
  if (FLowLevelLog) LogIt(FLogId, fmt::format("TQZ_TcpServer.TakeLogData({}): {}", logType, data));
  FReceivedLogs |= static_cast<uint8_t>(1u << logType);
  bool failed = false;
  {
    TQZ_SharedLine line;
    std::lock_guard lk(FListLock);
    for (auto& c : FClientList) {
      if (c->Mode() != 16 + logType) continue;
      if (!line) line = std::make_shared<const std::string>(data);
      if (c->SendData(line) != QZ_No_Err) failed = true;
    }
  }
  if (failed) RemoveFailed("TQZ_TcpServer.TakeLogData");
}

// --- archive transfers -------------------------------------------------------------

// Answers once the hour file is open: its records follow on a thread of their
// own, fed to the subscriber's writer as it drains (see SetArchiveQueueLimit),
// so an hour of any size costs a few megabytes and the answer comes at once.
std::string TQZ_TcpServer::GetData(const std::string& ip, uint16_t port, const std::string& arg) {
  const auto store = Store();
  TDateTime start = 0;
  const std::string refused = ArchiveRefusal(FLogId, store.get(), arg, start);
  if (!refused.empty()) return refused;
  const std::string address = fmt::format("{}:{}", ip, port);
  auto stream = std::make_unique<TArchiveStream>();
  {
    std::lock_guard lk(FListLock);
    // If several match, the last one in the list is used.
    for (const auto& c : FClientList)
      if (c->Mode() == kArchiveMode && c->Host() == ip && c->PortNo() == port) stream->Client = c.get();
  }
  if (!stream->Client) return "ERR unknown client: " + address;
  const std::string filename = store->GetArchiveFilename(start);
  const std::string error = stream->Reader.Open(filename);
  if (!error.empty()) {
    SetError(QZ_DLL_internalError, "Error on reading file: " + filename + " " + error);
    LogError(FLogId, "TQZ_TcpServer.SendArchive Error on reading file: " + filename + " " + error);
    return "ERR sending archive data failed: " + error;
  }
  stream->Peer = address;
  stream->StartTime = start;
  // Finished streams are freed first, outside FStreamLock, which ReapStreams takes itself.
  ReapStreams(false);
  std::lock_guard lk(FStreamLock);
  // A new request of the same subscriber takes the place of its running one.
  for (auto& other : FStreams)
    if (other->Client == stream->Client) other->Thread.request_stop();
  // A replaced stream ends at its next check and is reaped later; the new thread reads its own
  // stop token, not raw->Thread, which is assigned here.
  TArchiveStream* raw = stream.get();
  raw->Thread = std::jthread([this, raw](std::stop_token st) {
    QZ_ThreadBegins();
    SendArchive(*raw, st);
  });
  FStreams.push_back(std::move(stream));
  return "OK";
}

void TQZ_TcpServer::SendArchive(TArchiveStream& stream, std::stop_token st) {
  try {
    TStoreDataRecObject rec;
    bool gotOne = false;
    std::string error;
    while (!st.stop_requested()) {
      // The writer drains; the stop and the subscription's end are looked at meanwhile.
      std::optional<size_t> backlog;
      // While the writer holds FArchiveQueueLimit bytes or more, this thread sleeps in 2 ms steps,
      // so the file is read only as fast as the subscriber takes it. No value means the subscriber
      // is gone or not connected, which ends the stream.
      while ((backlog = SubscriberBacklog(stream.Client)) && *backlog >= FArchiveQueueLimit && !st.stop_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!backlog || st.stop_requested()) {
        LogIt(FLogId, "TQZ_TcpServer.SendArchive ended, subscription or server stopped: " + stream.Peer);
        break;
      }
      // false is a read error; no record means end of file or a damaged record.
      if (!stream.Reader.Next(rec, gotOne, error)) {
        SetError(QZ_DLL_internalError, "TQZ_TcpServer.SendArchive read failed: " + error);
        LogError(FLogId, "TQZ_TcpServer.SendArchive read failed: " + error);
        break;
      }
      if (!gotOne) break;
      if (rec.EndTime < stream.StartTime) {
        LogIt(FLogId, "TQZ_TcpServer.SendArchive ignore record " + rec.ToTimeString());
        continue;
      }
      // No value means the subscriber left since the backlog check; the next check ends the loop.
      const auto sent = SendToSubscriber(stream.Client, std::move(rec));
      rec = {};
      if (sent && *sent != QZ_No_Err) {
        LogError(FLogId, "TQZ_TcpServer.SendArchive break after error");
        break;
      }
    }
  } catch (const std::exception& e) {
    LogException(FLogId, "TQZ_TcpServer.SendArchive", &e);
  }
  // Set even after an exception, so the stream is always reaped and joined.
  stream.Done = true;
}

std::optional<TQZ_Result> TQZ_TcpServer::SendToSubscriber(const TTcpDataClient* client, TStoreDataRecObject rec) {
  // Holding the list lock through the Send keeps the client from being destroyed meanwhile; the
  // pointer only identifies it.
  std::lock_guard lk(FListLock);
  for (auto& c : FClientList)
    if (c.get() == client) return c->SendArchiv(std::move(rec));
  return std::nullopt;
}

std::optional<size_t> TQZ_TcpServer::SubscriberBacklog(const TTcpDataClient* client) const {
  std::lock_guard lk(FListLock);
  for (const auto& c : FClientList)
    if (c.get() == client) return c->NotConnected() ? std::nullopt : std::optional<size_t>(c->Thread().QueuedArchiveBytes());
  return std::nullopt;
}

// all stops every stream; otherwise only finished ones are taken, each asked to stop and joined
// when gone is cleared.
void TQZ_TcpServer::ReapStreams(bool all) {
  std::list<std::unique_ptr<TArchiveStream>> gone;
  {
    std::lock_guard lk(FStreamLock);
    for (auto it = FStreams.begin(); it != FStreams.end();) {
      if (all || (*it)->Done) {
        (*it)->Thread.request_stop();
        gone.push_back(std::move(*it));
        it = FStreams.erase(it);
      } else {
        ++it;
      }
    }
  }
  gone.clear();  // joins outside the lock: a stream takes the list lock, never this one
}
