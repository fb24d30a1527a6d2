#pragma once
// The client side of the data server's protocol (server/QZ_TcpServer.h):
// subscribes at another instance's data server with one-line requests on its
// management port ("CONNECT", "DISCONN", "TRYBABY") and runs a listener of
// its own on which the server connects back and pushes its lines, the first
// of them the authentication line.
//
// Threads:
//  - The caller (the device's report thread, or the engine opening a source
//    without its call lock) opens and closes; each request is bounded (5 s for
//    the connect, 5 s for the answer).
//  - The data listener's thread takes one connection, from the server's host
//    only, waits at most 5 s for the authentication line, and hands each line
//    (at most kMaxLineLength) to the callback.
//  - A request worker runs the liveness check and the reconnect, so that the
//    periodic check never waits for the server.
// Every time-out runs on the monotonic clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "devices/QZ_DataListener.h"
#include "devices/QZ_LineExchange.h"
#include "devices/QZ_RequestWorker.h"
#include "foundation/QZ_DllCommon.h"
#include "foundation/QZ_ErrorSlot.h"
#include "server/StoreData.h"

class TQZ_TcpReceiver {
 public:
  enum TRequestState : uint8_t { reqCleared, reqRunning, reqFinished };

  // A line; empty: look at ErrorCode and ErrorMessage. Called on the listener's thread.
  using TReceived = std::function<void(const std::string& data)>;

  // Data silent this long start the liveness check.
  static constexpr std::chrono::milliseconds kSilenceLimit{10000};
  // The connect and the answer of one request, each.
  static constexpr int kRequestLimitMs = 5000;
  // The authentication line must come this soon after the server connected.
  static constexpr std::chrono::milliseconds kAuthLimit{5000};
  // A line longer than this closes the data connection: a live report of 24
  // channels is under 1 KiB.
  static constexpr size_t kMaxLineLength = 64 * 1024;
  // A record announcing more data than this (or less than none) closes the
  // data connection: a minute of 24 channels at 1 ms is a few MiB.
  static constexpr int32_t kMaxRecordLength = static_cast<int32_t>(QZ_StoreDataMaxRecordData);
  // After the last hour was asked for, this long without data ends the replay
  // (the server marks no end).
  static constexpr std::chrono::milliseconds kArchiveQuiet{2000};
  // After closing, the server's data connection is awaited to end: 20 checks, 10 ms apart.
  static constexpr int kCloseChecks = 20;

  static constexpr const char* kInterruptedText = "TcpReceiver data transfer interrupted. Please wait...";
  static constexpr const char* kLostText = "TCP-Server lost, connection closed!";
  static constexpr const char* kServerClosedText = "TCP-Server has closed";

  TQZ_TcpReceiver(int logId, TReceived received, std::string ip, uint16_t port);
  ~TQZ_TcpReceiver();
  TQZ_TcpReceiver(const TQZ_TcpReceiver&) = delete;
  TQZ_TcpReceiver& operator=(const TQZ_TcpReceiver&) = delete;

  // Live subscription: all reports (empty mode) or "MODE=PHASELOG" etc. Nothing when open already.
  bool OpenPort(const std::string& reportMode);
  // Archive subscription: the hours from `start` to `end` (TDateTime, UTC;
  // end 0: the hour of the start only), one "GETDATA" per hour, each after the
  // one before was taken. The records' data go to the callback in pieces of
  // at most `freeSpace()` bytes (the owner's room; while it has none, the
  // reading waits). Once the last hour's data are in, the periodic check ends
  // with QZ_Err_EndOfFile, "End of archive data".
  bool OpenArchive(double start, double end, std::function<uint32_t()> freeSpace);
  bool IsArchive() const { return FIsArchive; }
  bool ClosePort();
  // Closes and ends every thread of the receiver: no callback comes after it.
  // The owner calls it before the receiver goes, while the callback's target
  // still stands.
  void Shutdown();
  // For the owner to call regularly (a read that found nothing): true means
  // give up and close. Starts the liveness check after 10 s of silence.
  bool CheckDataTransferInterrupted();
  // Data came before and the last is older than the silence limit.
  bool IsReceiveTimeExceeded();

  uint16_t DataPort() const { return FDataPort; }
  // Refused (false, error line) while open.
  bool SetDataPort(uint16_t port);
  // "<our ip>:<data port>", or "0.0.0.0:<port>" while our address is not known.
  std::string DataServerIPAndPort() const;
  // "QZ_TcpReceiver: Peer=<ip>:<port>[, DataServer=<ip>:<port>, active=<True|False>]"
  std::string ToString() const;

  bool Connected() const { return FConnected; }
  bool PortIsOpened() const { return FPortIsOpened; }
  bool HasDataConnection() const { return FAuthenticated; }
  TQZ_Result ErrorCode() const { return FError.Code(); }
  std::string ErrorMessage() const { return FError.Message(); }
  void QuitError() { FError.Clear(); }
  void SetLowLevelLog(bool on) { FLowLevelLog = on; }
  TRequestState TryState() const { return FTryState; }
  uint32_t NoAnswerCounter() const { return FNoAnswerCounter; }

  // Tests shorten the limits. Set before opening.
  void SetRequestLimitMs(int ms) { FRequestLimitMs = ms; }
  void SetSilenceLimit(std::chrono::milliseconds limit) { FSilenceLimit = limit; }

 private:
  using Clock = std::chrono::steady_clock;
  enum TRequestKind : uint8_t { rqConnect, rqDisconnect, rqTry, rqArchive, rqGet };
  struct TOutcome {
    bool Ok = false;
    TQZ_Result Code = QZ_No_Err;
    std::string Message;
  };

  bool DoOpen(bool cancellable);
  bool DoClose(bool cancellable);
  bool StartServer();
  void StopServer();
  bool StartData(bool cancellable);
  bool StopData(bool cancellable);
  TOutcome Request(TRequestKind kind, bool cancellable);
  void SetError(TQZ_Result code, const std::string& message) { FError.Set(code, message); }
  void Fail(const TOutcome& o);
  void TestDataConnected();
  void Reconnect();
  bool RecoverFromTCPError();
  int64_t NowMs() const;

  // The listener's side.
  bool Allowed(const std::string& peerIP, const std::string& localIP) const;
  void ServerConnect(const std::string& peer, const std::string& local);
  bool ServerReceived(std::string_view bytes);
  bool ServerExecuteLine(const std::string& line);
  void ServerDisconnect(int error);
  bool ServerTick();
  // The archive's records after the authentication line.
  bool ServerExecuteArchive(std::string_view bytes);
  bool DeliverArchivePiece(std::string_view piece);
  void GetArchiveData();
  std::string Stamp() const;

  const int FLogId;
  const TReceived FReceived;
  const std::string FIP;
  const uint16_t FPort;
  int FRequestLimitMs = kRequestLimitMs;
  std::chrono::milliseconds FSilenceLimit = kSilenceLimit;

  TQZ_ErrorSlot FError;
  std::atomic<bool> FLowLevelLog{false};

  std::recursive_mutex FPortLock;  // open and close
  std::atomic<bool> FPortIsOpened{false};
  std::atomic<bool> FClosePortRequested{false};
  std::atomic<bool> FConnected{false};
  std::atomic<bool> FDisconnectNeccessary{false};
  std::string FReportMode;
  mutable std::mutex FAddressLock;
  std::string FDataServerIP;
  std::atomic<uint16_t> FDataPort{0};
  std::unique_ptr<TQZ_DataListener> FDataServer;  // under FPortLock

  // Milliseconds (steady) of the last data, 0: none; moved by the recovery too.
  std::atomic<int64_t> FLastReceivedTime{0};
  std::atomic<int64_t> FLastDataTime{0};  // moved by data only

  // The listener thread's own.
  std::string FLine;
  Clock::time_point FConnectedAt{};
  std::atomic<bool> FAuthenticated{false};

  // The liveness check and the recovery.
  std::atomic<TRequestState> FTryState{reqCleared};
  std::mutex FTryLock;
  TOutcome FTryResult;
  int64_t FTryDataMark = 0;
  std::atomic<uint32_t> FNoAnswerCounter{0};
  std::atomic<bool> FReconnecting{false};
  std::atomic<bool> FGiveUp{false};

  // The archive: set before opening, then the worker's and the listener's.
  std::atomic<bool> FIsArchive{false};
  std::function<uint32_t()> FFreeSpace;
  mutable std::mutex FArchiveLock;
  double FArchiveStart = 0;  // the hour asked for next (under FArchiveLock)
  double FArchiveEnd = 0;
  std::atomic<bool> FGetRequestNeeded{false};
  std::atomic<bool> FLastHourTaken{false};
  std::atomic<int64_t> FLastHourTakenAt{0};
  std::atomic<bool> FArchiveComplete{false};
  std::atomic<bool> FInRecord{false};
  // The listener thread's own: a record's header so far, its data still to come.
  std::string FRecordHeader;
  int64_t FRecordLeft = 0;
  bool FDropRecord = false;

  TQZ_RequestWorker FWorker;  // last but one: its jobs use everything above
};
