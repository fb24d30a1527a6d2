#pragma once
// Local data server of one source: management requests on one TCP port, and
// per subscription an outgoing data connection fed by its own writer thread.
// Threads: the accept thread and one thread per management connection run
// requests; the source's report thread calls TakeDllData/TakeLogData, which
// only queue; each subscription's TClientThread does the socket writes.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/QZ_DllCommon.h"
#include "server/StoreData.h"


// Archive data leaves in pieces so the send time-out applies per piece.
inline constexpr size_t QZ_ArchivePieceSize = 10240;

// The 20-byte header then the data in pieces of at most QZ_ArchivePieceSize;
// each call of writePiece is one socket write.
void QZ_WriteArchiveRecord(const TStoreDataRecObject& rec,
                           const std::function<void(std::string_view)>& writePiece);

// errno -> the socket numbers the receiver and the network counter share.
int QZ_SocketErrorCode(int errnoValue);
// The text of a socket error number (logged as an error).
std::string QZ_SocketErrorText(int logId, int code);

// A socket error with its shared number.
class EQZ_SocketError : public std::runtime_error {
 public:
  EQZ_SocketError(int code, const std::string& text) : std::runtime_error(text), Code(code) {}
  int Code;
};

// A line queued for several subscribers is stored once.
using TQZ_SharedLine = std::shared_ptr<const std::string>;

class TClientThread {
 public:
  using Clock = std::chrono::steady_clock;
  TClientThread(int logID, asio::ip::tcp::socket* aClient, std::string peer, bool createSuspended = false);
  ~TClientThread();
  TClientThread(const TClientThread&) = delete;
  TClientThread& operator=(const TClientThread&) = delete;

  void Start();
  // Asks the writer to end without waiting: what it still writes must be
  // done within a second. Stop then waits for it.
  void RequestStop();
  TQZ_Result Send(const std::string& data) { return Send(std::make_shared<const std::string>(data)); }
  TQZ_Result Send(TQZ_SharedLine data);
  // A record the writer cannot finish (the reader stopped taking bytes, a
  // socket error, a stop) ends the connection: the subscriber sees the end
  // rather than a record missing its rest. The owner still closes the socket.
  TQZ_Result Send(TStoreDataRecObject rec);
  // Ends the thread and waits for it: at most a second plus one send time-out.
  void Stop();
  TQZ_Result ErrorCode() const;
  std::string ErrorMessage() const;
  // A subscriber further behind than this is dropped.
  void SetQueueLimit(size_t bytes, Clock::duration age);
  // Data bytes of the archive records queued or being written: the server
  // feeds an archive transfer only while this is low.
  size_t QueuedArchiveBytes() const;

 private:
  void Execute(std::stop_token st);
  // Takes what went out off the front of rest, so after a throw rest is what
  // did not. Throws on a socket error (a send time-out too) or when a stop's
  // deadline has passed.
  void WriteAll(std::string_view& rest);
  // One piece of an archive record. A send time-out is retried from the first
  // unsent byte after waiting up to a second; throws at a second time-out in
  // a row with no byte gone out in between, as on any other socket error.
  void WriteArchivePiece(std::string_view piece);
  // Until the socket takes bytes again, at most limit and not past a stop's deadline.
  void WaitWritable(Clock::duration limit);
  bool StopDeadlinePassed() const;
  void WriteLines(std::deque<std::pair<Clock::time_point, TQZ_SharedLine>>& lines, std::string& out);
  void Wake(std::unique_lock<std::mutex>& lk);
  void SetError(const std::string& msg);

  int FLogId;
  TQZ_Result FErrorCode = QZ_No_Err;  // guarded by FLockObj
  std::string FErrorMessage;          // guarded by FLockObj
  asio::ip::tcp::socket* FClient;
  mutable std::mutex FLockObj;
  std::condition_variable FWriteEvent;
  bool FSignaled = false;  // guarded by FLockObj, as is FSleeping
  bool FSleeping = false;
  static constexpr auto kLingerTime = std::chrono::milliseconds(2);
  std::deque<std::pair<Clock::time_point, TQZ_SharedLine>> FContentList;
  size_t FQueuedBytes = 0;
  // The batch the writer is sending counts against the limit too.
  size_t FInFlightBytes = 0;
  Clock::time_point FInFlightOldest{};
  std::deque<TStoreDataRecObject> FArchiveList;
  size_t FArchiveBytes = 0;          // data bytes in FArchiveList
  size_t FArchiveInFlightBytes = 0;  // of the record being written
  std::string FPeer;
  size_t FLimitBytes = 16u << 20;
  Clock::duration FLimitAge = std::chrono::seconds(10);
  std::atomic<bool> FTerminated{false};
  std::atomic<Clock::rep> FStopDeadline{Clock::time_point::max().time_since_epoch().count()};
  std::jthread FThread;
};

class TTcpDataClient {
 public:
  TTcpDataClient(int logID, std::string aIP, uint16_t aPort, uint8_t aMode);
  ~TTcpDataClient();
  TQZ_Result StartData(std::string& response);
  TQZ_Result StopData(std::string& response);
  TQZ_Result SendData(const std::string& content);
  TQZ_Result SendData(TQZ_SharedLine content);
  TQZ_Result SendArchiv(TStoreDataRecObject rec);
  std::string ToString() const;
  const std::string& Host() const { return FHost; }
  uint16_t PortNo() const { return FPortNo; }
  uint8_t Mode() const { return FMode; }
  bool NotConnected() const { return FnotConnected; }
  const std::string& ErrorMessage() const { return FErrorMessage; }
  TClientThread& Thread() { return *FThread; }

 private:
  template <class TItem>
  TQZ_Result Deliver(TItem&& item);
  int FLogId;
  asio::io_context FIo;
  asio::ip::tcp::socket FClient;
  std::string FHost;
  uint16_t FPortNo;
  std::unique_ptr<TClientThread> FThread;
  uint8_t FMode;
  std::string FErrorMessage;
  bool FnotConnected = false;
};

class TQZ_TcpServer {
 public:
  explicit TQZ_TcpServer(int logID);
  ~TQZ_TcpServer();
  TQZ_TcpServer(const TQZ_TcpServer&) = delete;
  TQZ_TcpServer& operator=(const TQZ_TcpServer&) = delete;

  // address: an IPv4 or IPv6 literal to listen on; empty for every IPv4
  // interface. An invalid one is an error and nothing starts.
  bool StartServer(uint16_t aPort, const std::string& address = {});
  bool StopServer();
  uint16_t Port() const { return FPort; }
  void TakeDllData(const std::string& data);
  void TakeLogData(const std::string& data, int logType);
  // One archive entry (length byte + binary report, as QZ_ArchiveEntry makes
  // it) for the open archive's TakeData; dropped while no archive is open.
  // Called by the source's report thread; safe against a concurrent StopServer.
  void ArchiveData(const std::string& data);

  std::string ErrorMessage() const;
  TQZ_Result ErrorCode() const;
  bool LowLevelLog() const { return FLowLevelLog; }
  void SetLowLevelLog(bool v) { FLowLevelLog = v; }
  bool StorageEnabled() const { return FStorageEnabled; }
  // Passed on to the open archive, and to the one opened at the next start.
  void SetStorageEnabled(bool v);
  // The folder under which each port keeps its archive ("<root><port>/").
  // Empty: the user's data folder ($XDG_DATA_HOME, else ~/.local/share) + "Q+Z/",
  // chosen at the start. Returns "" when taken; while an archive is open a
  // change is refused with the reason.
  std::string SetStorageRoot(const std::string& value);
  std::string StorageRootPath() const;
  // The open archive's folder; empty while none is open.
  std::string StoragePath() const;
  bool ArchiveOpen() const;
  // GETDATA queues records for the subscriber's writer only while fewer than
  // this many data bytes wait there, and reads the hour file as they drain.
  void SetArchiveQueueLimit(size_t bytes) { FArchiveQueueLimit = bytes; }
  uint8_t ReceivedMode() const { return FReceivedMode; }
  uint8_t ReceivedLogs() const { return FReceivedLogs; }
  size_t ClientCount() const;
  // Off by default: data connections go back to the requesting host only.
  void SetAllowOtherTargets(bool v) { FAllowOtherTargets = v; }
  void SetWriterQueueLimit(size_t bytes) { FQueueLimitBytes = bytes; }
  // A management connection that says nothing for this long is closed.
  void SetIdleLimit(std::chrono::milliseconds limit) { FIdleLimitMs = limit.count(); }
  std::chrono::milliseconds IdleLimit() const { return std::chrono::milliseconds(FIdleLimitMs.load()); }
  // A request line not complete this long after its first byte ends its connection.
  void SetRequestTimeLimit(std::chrono::milliseconds limit) { FRequestLimitMs = limit.count(); }
  std::chrono::milliseconds RequestTimeLimit() const { return std::chrono::milliseconds(FRequestLimitMs.load()); }
  // Management connections open at once; the one over it is refused.
  void SetConnectionLimit(size_t n) { FConnectionLimit = n; }
  size_t ConnectionLimit() const { return FConnectionLimit; }
  size_t ConnectionCount() const { return FConnCount; }

  // One request line from peerIp; the response line (without CR LF).
  std::string Execute(const std::string& request, const std::string& peerIp);

  static constexpr size_t MaxRequestLength = 256;
  static constexpr size_t MaxClients = 64;
  static constexpr size_t MaxConnections = 64;

 private:
  struct TMgmtConn;
  void AcceptLoop(std::stop_token st);
  void Serve(TMgmtConn& c, std::stop_token st);
  void RemoveFailed(const char* what);
  void ReapRetired();
  void SetError(TQZ_Result code, const std::string& msg);
  std::string Subscribe(const std::string& ip, uint16_t port, uint8_t mode);
  bool IsOwnEndpoint(const std::string& ip, uint16_t port) const;
  struct TArchiveStream;
  std::shared_ptr<TStoreDataClass> Store() const;
  void OpenArchive();
  void CloseArchive();
  std::string GetData(const std::string& ip, uint16_t port, const std::string& arg);
  // Streams the records of one hour file to the subscriber, whole records,
  // until the file ends, the subscription goes or the stream is stopped.
  void SendArchive(TArchiveStream& stream, std::stop_token st);
  // Queues rec for client if it is still subscribed; nullopt when it is gone.
  std::optional<TQZ_Result> SendToSubscriber(const TTcpDataClient* client, TStoreDataRecObject rec);
  // nullopt when the client is gone.
  std::optional<size_t> SubscriberBacklog(const TTcpDataClient* client) const;
  void ReapStreams(bool all);

  int FLogId;
  std::list<std::unique_ptr<TTcpDataClient>> FClientList;  // guarded by FListLock
  mutable std::mutex FListLock;
  std::vector<std::unique_ptr<TTcpDataClient>> FRetired;  // guarded by FListLock
  std::string FErrorMessage;                              // guarded by FErrorLock
  TQZ_Result FErrorCode = QZ_No_Err;
  mutable std::mutex FErrorLock;
  std::atomic<uint8_t> FReceivedMode{0};
  std::atomic<uint8_t> FReceivedLogs{0};
  asio::io_context FIo;
  std::unique_ptr<asio::ip::tcp::acceptor> FServer;
  uint16_t FPort = 0;
  // Set before the accept thread starts, read by the connection threads.
  asio::ip::address FListenAddress;
  std::atomic<bool> FLowLevelLog{false};
  std::atomic<bool> FStorageEnabled{false};
  // The archive and its folders. Users take a copy of the pointer, so a stop
  // that drops it saves and frees the archive once the last of them is done.
  std::shared_ptr<TStoreDataClass> FStore;  // guarded by FStoreLock
  std::string FStorageRoot;                 // guarded by FStoreLock
  std::string FStoragePath;                 // guarded by FStoreLock
  mutable std::mutex FStoreLock;
  std::atomic<size_t> FArchiveQueueLimit{8u << 20};
  // Running GETDATA transfers, each on a thread of its own; joined when done
  // (by the accept thread or the next GETDATA) and at the stop.
  std::list<std::unique_ptr<TArchiveStream>> FStreams;  // guarded by FStreamLock
  std::mutex FStreamLock;
  std::atomic<bool> FAllowOtherTargets{false};
  std::atomic<size_t> FQueueLimitBytes{16u << 20};
  std::atomic<std::chrono::milliseconds::rep> FIdleLimitMs{10 * 60 * 1000};
  std::atomic<std::chrono::milliseconds::rep> FRequestLimitMs{10 * 1000};
  std::atomic<size_t> FConnectionLimit{MaxConnections};
  std::atomic<size_t> FConnCount{0};  // management connections being served
  std::list<std::unique_ptr<TMgmtConn>> FConns;  // accept thread only, and StopServer after it
  std::jthread FAcceptThread;
};
