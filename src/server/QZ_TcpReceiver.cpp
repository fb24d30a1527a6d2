/*
 * Runs the client side of the data server's protocol. Opening starts a local data listener and
 * then sends a CONNECT or ARCHIVE line to the peer's management port. The peer connects back,
 * sends the authentication line, then lines (live) or store-data records (archive), which the
 * listener's handlers split and pass to FReceived. The owner's periodic
 * CheckDataTransferInterrupted queues the archive's per-hour GETDATA, and after silence a TRYBABY
 * check whose result a later call reads; these and the reconnect run on FWorker. FPortLock is
 * recursive because DoOpen and DoClose lock it again under OpenPort, ClosePort and Reconnect.
 */
#include "server/QZ_TcpReceiver.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "devices/QZ_NetworkRequests.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "server/QZ_DataServerAuth.h"
#include "server/StoreData.h"

namespace {

// Indexed by TRequestKind, so the words must stay in the enum's order (rqConnect, rqDisconnect,
// rqTry, rqArchive, rqGet).
const char* RequestWord(int kind) {
  static const char* const kWords[] = {"CONNECT", "DISCONN", "TRYBABY", "ARCHIVE", "GETDATA"};
  return kWords[kind];
}

// Maps the raw socket error through QZ_NetWinsockCode, logs code and text, and returns the text
// for the caller's error message.
std::string SocketErrorText(int logId, int err) {
  const int code = QZ_NetWinsockCode(err);
  const std::string text = QZ_WinsockErrorText(code, "No connection to TCP-Server", "TcpReceiver.SocketError");
  LogError(logId, fmt::format("TcpReceiver.SocketError={} -> {}", code, text));
  return text;
}

// Only the IPv4 loopback prefix is recognised.
bool IsLoopback(const std::string& ip) { return ip.starts_with("127."); }

}  // namespace

TQZ_TcpReceiver::TQZ_TcpReceiver(int logId, TReceived received, std::string ip, uint16_t port)
    : FLogId(logId), FReceived(std::move(received)), FIP(std::move(ip)), FPort(port), FWorker(logId) {
  LogIt(FLogId, fmt::format("TcpReceiver.CreateManagementClient, Peer={}:{}", FIP, FPort));
  LogIt(FLogId, "Created TcpReceiver: " + ToString());
}

// Exceptions from Shutdown are logged and swallowed so that destruction does not throw.
TQZ_TcpReceiver::~TQZ_TcpReceiver() {
  try {
    Shutdown();
  } catch (const std::exception& e) {
    LogException(FLogId, "TcpReceiver.Destroy failed", &e);
  }
}

// FDataServer is reset under FPortLock, so an open or close that holds that lock never sees the
// listener destroyed under it.
void TQZ_TcpReceiver::Shutdown() {
  ClosePort();
  FWorker.Halt();
  std::lock_guard lock(FPortLock);
  FDataServer.reset();
}

// Steady-clock milliseconds: only differences matter, and 0 is kept free to mean "nothing received
// yet".
int64_t TQZ_TcpReceiver::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}


// An Ok outcome leaves the current error as it is.
void TQZ_TcpReceiver::Fail(const TOutcome& o) {
  if (!o.Ok) SetError(o.Code, o.Message);
}

// While open, only the port already in use is accepted. StartServer writes back the port the
// listener actually bound.
bool TQZ_TcpReceiver::SetDataPort(uint16_t port) {
  if (FPortIsOpened && port != FDataPort) {
    LogError(FLogId, "TcpReceiver: DataPort kann im laufenden Betrieb nicht geändert werden");
    return false;
  }
  FDataPort = port;
  return true;
}

// FDataServerIP needs the lock because StartServer writes it on the opener's thread while other
// threads format it.
std::string TQZ_TcpReceiver::DataServerIPAndPort() const {
  std::lock_guard lock(FAddressLock);
  return (FDataServerIP.empty() ? std::string("0.0.0.0") : FDataServerIP) + ":" + std::to_string(FDataPort.load());
}

// Peer and port are const and need no lock. Stamp takes FArchiveLock while FAddressLock is held.
std::string TQZ_TcpReceiver::ToString() const {
  std::string s = fmt::format("QZ_TcpReceiver: Peer={}:{}", FIP, FPort);
  std::lock_guard lock(FAddressLock);
  if (!FDataServerIP.empty())
    s += fmt::format(", DataServer={}:{}, active={}", FDataServerIP, FDataPort.load(),
                     FPortIsOpened ? "True" : "False");
  if (FIsArchive) s += ", ARCHIVE " + Stamp();
  return s;
}

// --- requests ---------------------------------------------------------------------------------

TQZ_TcpReceiver::TOutcome TQZ_TcpReceiver::Request(TRequestKind kind, bool cancellable) {
  // The line is "<word> <our ip>:<data port>", plus the stamp of FArchiveStart for ARCHIVE and
  // GETDATA, plus the report mode for CONNECT and ARCHIVE when one is set.
  std::string line = std::string(RequestWord(kind)) + " " + DataServerIPAndPort();
  if (kind == rqArchive || kind == rqGet) line += " " + Stamp();
  if ((kind == rqConnect || kind == rqArchive) && !FReportMode.empty()) line += " " + FReportMode;
  TQZ_LineLimits limits;
  limits.ConnectMs = FRequestLimitMs;
  limits.AnswerMs = FRequestLimitMs;
  // Only worker requests pass the worker's cancel descriptor, so Halt can abort them. Opens and
  // closes from the caller's thread use -1 and run to their limits.
  limits.CancelFd = cancellable ? FWorker.CancelFd() : -1;
  const TQZ_LineResult r = QZ_ExchangeLine(
      FIP, FPort,
      [&](const std::string&) {
        LogIt(FLogId, "TcpReceiver.Request: " + line);
        return line + "\r\n";
      },
      limits);
  TOutcome o;
  switch (r.Status) {
    case TQZ_LineStatus::Answered:
      LogIt(FLogId, "TcpReceiver.Response: " + r.Line);
      if (r.Line == "OK") {
        o.Ok = true;
        return o;
      }
      // Any other answer text counts as a refusal. GetArchiveData relies on this message ending
      // with the server's answer.
      if (!r.Line.empty()) {
        o.Code = QZ_Err_RequestDenied;
        o.Message = "Request " + line + " failed: " + r.Line;
        return o;
      }
      [[fallthrough]];  // an empty answer is no answer
    case TQZ_LineStatus::TimedOut:
      o.Code = QZ_Err_RequestTimeout;
      o.Message = kind == rqConnect   ? std::string("CONNECT-Request timed out")
                  : kind == rqArchive ? std::string("ARCHIVE-Request timed out")
                  : kind == rqGet     ? std::string("GET-Request timed out")
                                      : "Request " + line + " timed out";
      return o;
    case TQZ_LineStatus::Closed: {
      // Indexed by kind in enum order; connect and archive both read "Start Data".
      static const char* const kWhat[] = {"Start Data", "Stop Data", "Test Data Connected", "Start Data",
                                          "GetArchiveData"};
      o.Code = QZ_Err_RequestFailed;
      o.Message = std::string(kWhat[kind]) + " failed: TCP-Server closed connection";
      return o;
    }
    case TQZ_LineStatus::ConnectFailed:
      o.Code = QZ_Err_ConnectFailed;
      o.Message = SocketErrorText(FLogId, r.Errno);
      return o;
    case TQZ_LineStatus::TalkFailed:
      o.Code = QZ_Err_RequestFailed;
      o.Message = SocketErrorText(FLogId, r.Errno);
      return o;
    case TQZ_LineStatus::Cancelled:
      o.Code = QZ_Err_RequestFailed;
      o.Message = line + " cancelled";
      return o;
  }
  // Reached only for a status outside the cases above: not Ok, with no error code.
  return o;
}

bool TQZ_TcpReceiver::StartData(bool cancellable) {
  // Cleared before sending, because the server may connect back and authenticate before its answer
  // arrives here.
  FAuthenticated = false;
  const TOutcome o = Request(FIsArchive ? rqArchive : rqConnect, cancellable);
  if (!o.Ok) {
    Fail(o);
    LogIt(FLogId, "TcpReceiver.StartData failed: " + o.Message);
    return false;
  }
  // Starts the silence count at the subscription; while it is 0, IsReceiveTimeExceeded never
  // fires.
  FConnected = true;
  FLastReceivedTime = NowMs();
  LogIt(FLogId, "TcpReceiver.StartData successful");
  return true;
}

bool TQZ_TcpReceiver::StopData(bool cancellable) {
  // Sends DISCONN only when subscribed or flagged. Both flags clear whatever the answer, so a
  // failed DISCONN still counts as closed locally but returns false.
  if (!FConnected && !FDisconnectNeccessary) return true;
  const TOutcome o = Request(rqDisconnect, cancellable);
  FConnected = false;
  FDisconnectNeccessary = false;
  LogIt(FLogId, "TcpReceiver.StopData connection closed");
  Fail(o);
  return o.Ok;
}

// --- the data listener ------------------------------------------------------------------------

bool TQZ_TcpReceiver::StartServer() {
  // An existing listener is kept. QZ_LocalAddressFor gives the local address that reaches the
  // peer; empty means no route, and the requests announce this address.
  if (FDataServer) return true;
  const std::string ip = QZ_LocalAddressFor(FIP, FPort);
  std::string error = ip.empty() ? "no route to " + FIP : std::string();
  if (!ip.empty()) {
    TQZ_DataListener::THandlers h;
    // The handlers capture this and run on the listener's thread, so the listener must go before
    // the members they use.
    h.Allowed = [this](const std::string& peer, const std::string& local) { return Allowed(peer, local); };
    h.Connected = [this](const std::string& peer, const std::string& local) { ServerConnect(peer, local); };
    h.Refused = [this](const std::string& peer, const std::string& local, bool foreign) {
      if (foreign)
        LogError(FLogId, fmt::format("TcpReceiver.CheckPeer FALSE, socket=Peer={}, IP={}, TCP-Server-IP={}", peer, local,
                                     FIP));
      else
        LogError(FLogId, "TcpReceiver.ServerConnect: data connection taken already, refused Peer=" + peer);
    };
    h.Received = [this](std::string_view bytes) { return ServerReceived(bytes); };
    h.Disconnected = [this](int error) { ServerDisconnect(error); };
    h.Tick = [this] { return ServerTick(); };
    // With TBusyPolicy::Refuse a second connection is turned away while one is held; the
    // non-foreign Refused branch logs that.
    FDataServer = TQZ_DataListener::Start(ip, FDataPort, TQZ_DataListener::TBusyPolicy::Refuse, std::move(h), error);
  }
  if (!FDataServer) {
    SetError(QZ_Err_StartServerFailed, "TcpReceiver.StartServer failed (ESocketError): " + error);
    LogError(FLogId, ErrorMessage());
    return false;
  }
  // The requests announce the port the listener really bound.
  const uint16_t port = FDataServer->Port();
  FDataPort = port;
  {
    std::lock_guard lock(FAddressLock);
    FDataServerIP = ip;
  }
  LogIt(FLogId, fmt::format("TcpReceiver.Server started on port: {} = 0x{:04X}", port, port));
  return true;
}

void TQZ_TcpReceiver::StopServer() {
  if (!FDataServer) return;
  FDataServer.reset();
  // The data connection goes with the listener, so it is no longer authenticated.
  FAuthenticated = false;
  LogIt(FLogId, "TcpReceiver.StopServer: Server stopped: " + DataServerIPAndPort());
}

// A loopback FIP also admits a peer connecting from the very address it reached us on (peer equals
// local).
bool TQZ_TcpReceiver::Allowed(const std::string& peerIP, const std::string& localIP) const {
  // The data server's host; one on this machine may connect from any of our addresses.
  return peerIP == FIP || (IsLoopback(FIP) && peerIP == localIP);
}

// Each new connection starts clean: the partial line is dropped, authentication is reset, and the
// kAuthLimit window opens.
void TQZ_TcpReceiver::ServerConnect(const std::string& peer, const std::string& local) {
  LogIt(FLogId, "TcpReceiver.ServerConnect: Peer=" + peer + ", Local=" + local);
  FLine.clear();
  FAuthenticated = false;
  FConnectedAt = Clock::now();
}

// Returns false once kAuthLimit has passed since the connect without the authentication line,
// ending the connection.
bool TQZ_TcpReceiver::ServerTick() {
  if (FAuthenticated || Clock::now() - FConnectedAt < kAuthLimit) return true;
  LogError(FLogId, "TcpReceiver.ServerExecuteLine: no AUTH-String within 5 s -> connection closed");
  return false;
}

// Lines end with LF; a trailing CR is removed and does not count toward the limit. Example: 65536
// carried bytes plus CR, then LF, gives 65537 - 1 = 65536, which is accepted.
bool TQZ_TcpReceiver::ServerReceived(std::string_view bytes) {
  if (FIsArchive && FAuthenticated) return ServerExecuteArchive(bytes);
  // A line of the limit's length may still carry its CR.
  constexpr size_t kRoom = kMaxLineLength + 1;
  size_t start = 0;
  for (size_t lf; (lf = bytes.find('\n', start)) != std::string_view::npos; start = lf + 1) {
    const std::string_view piece = bytes.substr(start, lf - start);
    size_t length = FLine.size() + piece.size();
    // An empty piece means the CR, if any, came at the end of the previous read and sits at
    // FLine's end.
    if (length > 0 && (piece.empty() ? FLine.back() : piece.back()) == '\r') --length;
    // After this break the remainder check always closes: FLine, piece and its LF total at least
    // 65538, which exceeds kRoom (65537).
    if (length > kMaxLineLength) break;
    FLine.append(piece);
    if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
    const bool keep = ServerExecuteLine(FLine);
    FLine.clear();
    if (!keep) return false;
    // After its authentication line an archive's connection carries records.
    if (FIsArchive && FAuthenticated) return ServerExecuteArchive(bytes.substr(lf + 1));
  }
  // Text without an LF is carried in FLine. kRoom leaves space for a full-length line whose CR
  // came but whose LF has not.
  const std::string_view rest = bytes.substr(std::min(start, bytes.size()));
  if (FLine.size() + rest.size() > kRoom) {
    LogError(FLogId, fmt::format("TcpReceiver.ServerExecuteLine: line longer than {} bytes -> connection closed",
                                 kMaxLineLength));
    FLine.clear();
    return false;
  }
  FLine.append(rest);
  return true;
}

bool TQZ_TcpReceiver::ServerExecuteLine(const std::string& line) {
  // Before authentication, other lines are logged and ignored; ServerTick closes the connection
  // once kAuthLimit runs out. In an archive, authenticating asks for the first GETDATA and resets
  // the record parser.
  if (!FAuthenticated) {
    if (line.starts_with(QZ_DataServerAuthLine)) {
      FAuthenticated = true;
      FLastReceivedTime = NowMs();
      FGetRequestNeeded = FIsArchive.load();
      FRecordHeader.clear();
      FRecordLeft = 0;
      LogIt(FLogId, "TcpReceiver.ServerExecuteLine: authenticated");
    } else {
      LogError(FLogId, "TcpReceiver.ServerExecuteLine: not an AUTH-String=" + line.substr(0, 80));
    }
    return true;
  }
  // Empty lines are not passed on, because an empty callback string signals an error, and they do
  // not count as data.
  if (line.empty()) {
    LogIt(FLogId, "TcpReceiver.ServerExecuteLine: empty line");
    return true;
  }
  const int64_t now = NowMs();
  FLastReceivedTime = now;
  FLastDataTime = now;
  if (FLowLevelLog) LogIt(FLogId, "TcpReceiver.ServerExecuteLine: " + line);
  FReceived(line);
  return true;
}

void TQZ_TcpReceiver::ServerDisconnect(int error) {
  // Disconnects without authentication (a refused or never-authenticated connection) change
  // nothing.
  if (!FAuthenticated) {
    LogIt(FLogId, "TcpReceiver.ServerDisconnect: NOT DataConnection");
    return;
  }
  FAuthenticated = false;
  // A socket error (>0) reports once with an empty callback. Unless a close was requested,
  // ServerDown then overwrites it and reports again. Negative codes are not logged.
  if (error > 0) {
    const std::string text = "TcpReceiver.ServerExecuteLine.SocketException: " + SocketErrorText(FLogId, error);
    LogError(FLogId, text);
    SetError(QZ_Err_ReceiveServerFailed, text);
    FReceived({});
  } else if (error == 0) {
    LogIt(FLogId, "TcpReceiver.ServerExecuteLine ignore Exception Connection Closed Gracefully.");
  }
  FConnected = false;
  if (FClosePortRequested) return;
  SetError(QZ_Err_ServerDown, kServerClosedText);
  LogError(FLogId, std::string("TcpReceiver.ServerDisconnect ") + kServerClosedText);
  FReceived({});
}

// --- the archive ----------------------------------------------------------------------------

std::string TQZ_TcpReceiver::Stamp() const {
  // Formats the hour to be asked for next; the lock is needed because the worker advances it.
  std::lock_guard lock(FArchiveLock);
  return DateTimeToArchiveTime(FArchiveStart);
}

// With FRecordLeft 0, header bytes collect across reads up to QZ_StoreDataHeaderSize. The parsed
// length then counts down the data bytes. FInRecord stays true from a header's first byte to its
// record's last.
bool TQZ_TcpReceiver::ServerExecuteArchive(std::string_view bytes) {
  while (!bytes.empty()) {
    if (FRecordLeft == 0) {
      const size_t take = std::min(QZ_StoreDataHeaderSize - FRecordHeader.size(), bytes.size());
      FRecordHeader.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      FInRecord = true;
      if (FRecordHeader.size() < QZ_StoreDataHeaderSize) return true;
      TDateTime start = 0;
      TDateTime end = 0;
      int32_t length = 0;
      const bool whole = QZ_ParseStoreDataRecordHeader(FRecordHeader, start, end, length);
      FRecordHeader.clear();
      LogIt(FLogId, fmt::format("TQZ_TcpReceiver.ServerExecuteArchive startTime={}, endTime={}, dataLen={}",
                                std::isfinite(start) ? DateTimeToArchiveTime(start) : std::string("?"),
                                std::isfinite(end) ? DateTimeToArchiveTime(end) : std::string("?"), length));
      // The parser rejected the header (by the log text, a length outside the allowed range). The
      // connection ends with an error callback.
      if (!whole) {
        const std::string text = fmt::format(
            "TcpReceiver.ServerExecuteArchive: record of {} bytes refused (at most {}) -> connection closed", length,
            kMaxRecordLength);
        LogError(FLogId, text);
        SetError(QZ_Err_ReceiveServerFailed, text);
        FInRecord = false;
        FReceived({});
        return false;
      }
      double archiveEnd;
      {
        std::lock_guard lock(FArchiveLock);
        archiveEnd = FArchiveEnd;
      }
      // Records starting after FArchiveEnd are read but dropped, and the first one marks the
      // archive complete. With end 0 nothing is dropped; the quiet time ends the replay.
      FDropRecord = archiveEnd != 0 && start > archiveEnd;
      if (FDropRecord && !FArchiveComplete) {
        LogIt(FLogId, "TcpReceiver ignore received data; end time stamp reached");
        FArchiveComplete = true;
      }
      FRecordLeft = length;
      // A zero-length record leaves the record at once, so the next bytes form the next header.
      FInRecord = length > 0;
      continue;
    }
    // Example: 1000 bytes left and 300 available gives 300 delivered and 700 left, and the next
    // read continues the record.
    const size_t take = static_cast<size_t>(std::min<int64_t>(FRecordLeft, static_cast<int64_t>(bytes.size())));
    const int64_t now = NowMs();
    FLastReceivedTime = now;
    FLastDataTime = now;
    if (!FDropRecord && !DeliverArchivePiece(bytes.substr(0, take))) return false;
    FRecordLeft -= static_cast<int64_t>(take);
    bytes.remove_prefix(take);
    if (FRecordLeft == 0) FInRecord = false;
  }
  return true;
}

bool TQZ_TcpReceiver::DeliverArchivePiece(std::string_view piece) {
  while (!piece.empty()) {
    // Without FFreeSpace each piece goes whole; otherwise it is cut to the owner's room.
    const uint32_t room = FFreeSpace ? FFreeSpace() : static_cast<uint32_t>(piece.size());
    // While there is no room, the listener thread stops reading. FLastReceivedTime is refreshed so
    // the wait does not start a liveness check. A requested close ends the wait with false.
    if (room == 0) {
      // The reader is behind: the server waits with us (the connection's window fills).
      if (FClosePortRequested) return false;
      if (FLowLevelLog) LogIt(FLogId, "TQZ_TcpReceiver.ServerExecuteArchive.Sleep(100), freeSpace=0");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      FLastReceivedTime = NowMs();
      continue;
    }
    const size_t n = std::min<size_t>(room, piece.size());
    FReceived(std::string(piece.substr(0, n)));
    piece.remove_prefix(n);
  }
  return true;
}

void TQZ_TcpReceiver::GetArchiveData() {
  // Runs on the worker. When the worker is halting, the outcome is discarded.
  const TOutcome o = Request(rqGet, true);
  if (FWorker.Halting()) return;
  // An hour without data (the counter was off) is no reason to stop: on to the next.
  const bool noData = !o.Ok && o.Message.ends_with(": ERR no archive data");
  if (!o.Ok && !noData) {
    Fail(o);
    LogError(FLogId, "TcpReceiver.GetArchiveData failed: " + o.Message);
    FGiveUp = true;
    FReceived({});
    return;
  }
  if (noData) LogIt(FLogId, "TcpReceiver.GetArchiveData: " + o.Message);
  std::lock_guard lock(FArchiveLock);
  // The next full hour in TDateTime days: a start of 0.52 (12:28:48) gives floor(12.48) + 1 = 13,
  // and 13/24 is 13:00. The 1e-9 keeps an hour stored just below its exact value, such as
  // 12.9999999, from flooring back to the same hour.
  const double next = (std::floor(FArchiveStart * 24.0 + 1e-9) + 1.0) / 24.0;
  // With end 0, or when the next hour reaches the end, the hour just answered was the last. Its
  // time starts the kArchiveQuiet count even though its data may still be streaming.
  if (FArchiveEnd != 0 && next < FArchiveEnd) {
    FArchiveStart = next;
    LogIt(FLogId, "TcpReceiver.GetArchiveData next time stamp=" + DateTimeToArchiveTime(next));
    FGetRequestNeeded = true;
  } else {
    FLastHourTakenAt = NowMs();
    FLastHourTaken = true;
  }
}

// --- open and close --------------------------------------------------------------------------

bool TQZ_TcpReceiver::OpenPort(const std::string& reportMode) {
  // DoOpen locks again (recursive mutex). The worker accepts jobs only after a successful open.
  std::lock_guard lock(FPortLock);
  if (FPortIsOpened) return true;
  FReportMode = reportMode;
  FGiveUp = false;
  if (!DoOpen(false)) return false;
  FWorker.Accept();
  return true;
}

bool TQZ_TcpReceiver::OpenArchive(double start, double end, std::function<uint32_t()> freeSpace) {
  std::lock_guard lock(FPortLock);
  if (FPortIsOpened) return true;
  // All archive state is set before DoOpen: the ARCHIVE line carries FArchiveStart's stamp, and
  // records may arrive once the server connects back.
  FIsArchive = true;
  FFreeSpace = std::move(freeSpace);
  {
    std::lock_guard archive(FArchiveLock);
    FArchiveStart = start;
    FArchiveEnd = end;
  }
  FGetRequestNeeded = false;
  FLastHourTaken = false;
  FArchiveComplete = false;
  FReportMode.clear();
  FGiveUp = false;
  if (!DoOpen(false)) return false;
  FWorker.Accept();
  return true;
}

bool TQZ_TcpReceiver::DoOpen(bool cancellable) {
  std::lock_guard lock(FPortLock);
  if (FPortIsOpened) return true;
  LogIt(FLogId, "### Open TcpReceiver " + ToString() + " ###");
  // 0 keeps the silence check off until StartData succeeds.
  FLastReceivedTime = 0;
  // The listener starts first because the request announces its address and port. A refused
  // request takes it down again, and success clears any old error.
  bool ok = StartServer();
  if (ok) {
    ok = StartData(cancellable);
    if (!ok) StopServer();
  }
  FPortIsOpened = ok;
  if (ok) {
    QuitError();
    LogIt(FLogId, "### Opened TcpReceiver " + ToString() + " ###");
  } else {
    LogIt(FLogId, "### Failed Open TcpReceiver " + ToString() + " ###");
  }
  return ok;
}

bool TQZ_TcpReceiver::ClosePort() {
  // The worker is halted first so that a queued or running check or reconnect cannot race the
  // close or reopen afterwards.
  FWorker.Halt();
  std::lock_guard lock(FPortLock);
  return DoClose(false);
}

bool TQZ_TcpReceiver::DoClose(bool cancellable) {
  std::lock_guard lock(FPortLock);
  if (!FPortIsOpened) return true;
  LogIt(FLogId, "### Close TcpReceiver " + ToString() + " ###");
  // Set so that the server dropping the data connection is not reported as ServerDown, and so that
  // DeliverArchivePiece stops waiting.
  FClosePortRequested = true;
  const bool stopped = StopData(cancellable);
  if (stopped) {
    // Only after a successful DISCONN, waits up to 20 × 10 ms = 200 ms for the server to end the
    // data connection.
    for (int i = 1; i <= kCloseChecks && FAuthenticated; ++i) {
      LogIt(FLogId, fmt::format("### TcpReceiver.ClosePort: {}. Sleep 10 ms", i));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!FAuthenticated) LogIt(FLogId, "### TcpReceiver.ClosePort: TCP-Server hat Datenverbindung geschlossen");
  }
  StopServer();
  FPortIsOpened = false;
  FClosePortRequested = false;
  return stopped;
}

// --- silence and the recovery -----------------------------------------------------------------

bool TQZ_TcpReceiver::IsReceiveTimeExceeded() {
  const int64_t last = FLastReceivedTime;
  // With the 10000 ms limit and data last at 1000: at 11000 the gap is 10000, not exceeded; at
  // 11001 it is.
  if (last == 0 || NowMs() - last <= FSilenceLimit.count()) return false;
  LogIt(FLogId, "### TcpReceiver: ReceiveTimeExceeded ###");
  return true;
}

bool TQZ_TcpReceiver::CheckDataTransferInterrupted() {
  // Order: a give-up from the recovery or archive, then the archive's pending GETDATA (re-flagged
  // if the worker refuses it), then the archive's end, then the silence handling.
  if (FGiveUp) return true;
  if (FIsArchive) {
    if (FGetRequestNeeded.exchange(false)) {
      if (!FWorker.Queue([this] { GetArchiveData(); })) FGetRequestNeeded = true;
      return false;
    }
    // Quiet time counts from the later of the last data and the last hour's answer, and never
    // while a record is half read.
    const int64_t lastNews = std::max(FLastDataTime.load(), FLastHourTakenAt.load());
    const bool quiet = FLastHourTaken && !FInRecord && NowMs() - lastNews > kArchiveQuiet.count();
    if (FArchiveComplete || quiet) {
      LogIt(FLogId, "TcpReceiver all archive data received");
      SetError(QZ_Err_EndOfFile, "End of archive data");
      return true;
    }
  }
  if (FReconnecting || !IsReceiveTimeExceeded()) return false;
  // Silence while not subscribed gives up at once. Otherwise a false from the recovery becomes
  // true: give up.
  if (!FConnected) return true;
  return !RecoverFromTCPError();
}

void TQZ_TcpReceiver::TestDataConnected() {
  TOutcome o = Request(rqTry, true);
  {
    // The outcome is stored under the lock before reqFinished is published, so the recovery finds
    // it once it sees that state.
    std::lock_guard lock(FTryLock);
    FTryResult = std::move(o);
  }
  LogIt(FLogId, FTryResult.Ok ? "### TTCPThread.Execute -> ok ###" : "### TTCPThread.Execute failed ###");
  FTryState = reqFinished;
}

bool TQZ_TcpReceiver::RecoverFromTCPError() {
  LogIt(FLogId, "##### RecoverFromTCPError #####");
  // Spread over successive checks. Cleared starts TRYBABY on the worker; Running only waits;
  // Finished judges the result. Each waiting step resets FLastReceivedTime, so the next step comes
  // one silence limit later.
  switch (FTryState.load()) {
    case reqCleared:
      // The interrupted message is set only at the first attempt of a series.
      if (FNoAnswerCounter == 0) SetError(QZ_Err_DataTransferInterrupted, kInterruptedText);
      FTryDataMark = FLastDataTime;
      FTryState = reqRunning;
      if (!FWorker.Queue([this] { TestDataConnected(); })) FTryState = reqCleared;
      FLastReceivedTime = NowMs();
      LogIt(FLogId, "##### RecoverFromTCPError END, TryStarted");
      return true;
    case reqRunning:
      FLastReceivedTime = NowMs();
      LogIt(FLogId, "##### RecoverFromTCPError END, TryIsRunning");
      return true;
    case reqFinished:
      break;
  }
  TOutcome o;
  {
    std::lock_guard lock(FTryLock);
    o = FTryResult;
  }
  FTryState = reqCleared;
  if (o.Ok) {
    FNoAnswerCounter = 0;
    FLastReceivedTime = NowMs();
    QuitError();
    LogIt(FLogId, "##### RecoverFromTCPError END, Verbindung besteht noch");
    return true;
  }
  // Transport failures: data arriving since the try began counts as recovered. Otherwise the
  // counter grows (1 to 3: "Please wait...", from 4: "check") and false makes the check give up.
  if (o.Code == QZ_Err_ConnectFailed || o.Code == QZ_Err_RequestTimeout || o.Code == QZ_Err_RequestFailed) {
    if (FLastDataTime != FTryDataMark) {
      FNoAnswerCounter = 0;
      QuitError();
      LogIt(FLogId, "##### RecoverFromTCPError END, Messdaten empfangen");
      return true;
    }
    const uint32_t counter = ++FNoAnswerCounter;
    SetError(o.Code, fmt::format("TcpReceiver data transfer interrupted ({}). {}", counter,
                                 counter <= 3 ? "Please wait..." : "Please check device and network."));
    LogIt(FLogId, "##### RecoverFromTCPError END, " + ErrorMessage());
    return false;
  }
  // The server does not know us any more (it was restarted): subscribe anew.
  LogIt(FLogId, "##### RecoverFromTCPError: " + o.Message + " -> reconnect");
  // Any other failure, such as a refusal, queues a full reconnect; a refused queue clears the flag
  // so later checks can try again.
  FReconnecting = true;
  if (!FWorker.Queue([this] { Reconnect(); })) FReconnecting = false;
  return true;
}

void TQZ_TcpReceiver::Reconnect() {
  // Runs on the worker and holds FPortLock throughout. The data connection is dropped first, and
  // the close uses cancellable requests so Halt can cut it short.
  std::lock_guard lock(FPortLock);
  if (FDataServer) FDataServer->DropConnection();
  FAuthenticated = false;
  LogIt(FLogId, "### Close Device " + ToString() + " ###");
  DoClose(true);
  FNoAnswerCounter = 0;
  if (!FWorker.Halting() && DoOpen(true)) {
    LogIt(FLogId, "### Open Device " + ToString() + " ###");
  } else if (!FWorker.Halting()) {
    // A failed reopen keeps an existing error code, or else uses ConnectFailed, and sets FGiveUp
    // so the next periodic check returns true.
    SetError(ErrorCode() == QZ_No_Err ? QZ_Err_ConnectFailed : ErrorCode(), kLostText);
    LogError(FLogId, kLostText);
    FGiveUp = true;
  }
  // Cleared last, so silence checks resume only once the reconnect is over.
  FReconnecting = false;
}
