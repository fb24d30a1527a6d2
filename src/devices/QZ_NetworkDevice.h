#pragma once
// A counter on the network. Two directions: short management requests to the
// counter's port 1024 (devices/QZ_NetworkRequests.h: register, unregister,
// liveness, commands), and a data connection the other way: we listen, the
// counter connects to us and streams CDC blocks (devices/QZ_CdcBlock.h),
// whose payload goes into the receive buffer for the report reader.
//
// Threads:
//  - The caller of OpenPort and ClosePort (the engine, without its call lock)
//    does the registration resp. unregistration itself; every wait in it is
//    bounded (1.5 s reachability, 10 s per request, four tries).
//  - The data server's thread (a TQZ_DataListener) accepts the counter's data
//    connection and unpacks its blocks into the receive and tools buffers. It
//    takes a connection only from the counter's own address, one at a time (a
//    new one from the counter replaces the old), and listens on the address
//    the requests name, not on every interface.
//  - The management worker sends what must not hold its caller: commands
//    (DeviceWrite only queues them), the liveness check and the reconnect of
//    the recovery. A close cancels what it is doing.
//  - The report thread reads; after 10 s without data its read decides the
//    recovery (quickly: the waiting is the worker's).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "devices/QZ_BaseDevice.h"
#include "devices/QZ_DataListener.h"
#include "devices/QZ_NetworkRequests.h"
#include "devices/QZ_RequestWorker.h"

class TQZ_NetworkDevice final : public TQZ_BaseDevice {
 public:
  enum TTryState : uint8_t { tryCleared, tryRunning, tryFinished };

  // Registering, unregistering and commands are tried this often while the
  // counter asks to repeat them.
  static constexpr int kMaxTries = 4;
  // Reads that find no data for this long start the recovery.
  static constexpr std::chrono::milliseconds kSilenceLimit{10000};
  // The flash read's answer is awaited this long.
  static constexpr std::chrono::milliseconds kFlashWait{1000};
  // After unregistering, the counter's data connection is awaited to close:
  // 20 checks, 10 ms apart.
  static constexpr int kCloseChecks = 20;
  static constexpr std::chrono::milliseconds kCloseCheckPause{10};

  static constexpr const char* kNoConnectionText = "No connection to network device";
  static constexpr const char* kInterruptedText = "Network device data transfer interrupted. Please wait...";
  static constexpr const char* kNoDataText =
      "NetworkDevice does not send measurement data: Please check measurement hardware!";
  static constexpr const char* kLostText = "Network device lost, connection closed!";
  static constexpr const char* kOverflowText = "NetworkDevice: Receive buffer overflow, buffer cleared";

  TQZ_NetworkDevice(int logId, std::string deviceIP);
  ~TQZ_NetworkDevice() override;

  const std::string& DeviceIP() const { return FDeviceIP; }
  uint16_t DeviceManagementPort() const { return QZ_NetManagementPort; }
  const std::string& DeviceIPAndPort() const { return FDeviceIPAndPort; }
  // Milliseconds (steady clock) of the first data since opening; 0 before.
  uint32_t FirstReceiveTicks() const { return FFirstReceiveTicks; }
  bool ServerIsRunning() const;
  // "<our ip>:<port>", or "0.0.0.0:<port>" while our address is not known.
  std::string ServerIPAndPort() const;
  uint16_t ServerPort() const { return FServerPort; }
  // Accepted while it is 0 (0 lets the system choose); another value later is
  // refused with an error line and false.
  bool SetServerPort(uint16_t port);
  // "QZ_Network: Device=<ip>:1024[, Server=<ip:port>, active=<True|False>]"
  std::string ToString() const;

  // The counter accepted our registration.
  bool DeviceConnected() const { return FDeviceConnected; }
  bool HasDataConnection() const;
  TTryState TryState() const { return FTryState; }
  uint32_t NoAnswerCounter() const { return FNoAnswerCounter; }

  // Time limits of the requests; tests shorten them. Set before opening.
  void SetTimeouts(const TQZ_NetTimeouts& t) { FTimeouts = t; }
  // Silence before the recovery; tests shorten it. Set before opening.
  void SetSilenceLimit(std::chrono::milliseconds limit) { FSilenceLimit = limit; }

  // --- device base ------------------------------------------------------------------
  // Always false: a lost counter is handled by the recovery, not by closing.
  // A read that found nothing calls it: after the silence limit it runs the recovery.
  bool CheckDeviceClosed() override;
  // Commands queued for the worker (the one being sent included).
  uint32_t PendingCmdsCount() const override;
  void ClosePort() override;
  bool OpenPort(std::string& errorMessage) override;
  std::string DeviceRead(uint32_t n) override;
  // Queues the command for the worker. Refused at once (QZ_Err_BadFormat,
  // "CMD too long (<n>)") from 256 bytes on, and while the port is not open.
  bool DeviceWrite(const std::string& data) override;
  bool ConfirmPeekedData(uint32_t n) override;
  bool PeekChar(uint8_t& c) override;
  std::string PeekData(uint32_t n) override;
  bool PeekInto(uint8_t* dst, uint32_t n) override;
  // The serial number from the counter's flash variables, read after each
  // opening; each call moves the read on. 0xFFFFFFFF until known.
  uint32_t SerialNumberValue() const override;
  bool IsEqual(const TQZ_BaseDevice* other) const override;

 private:
  using Clock = std::chrono::steady_clock;

  // Open and close without the worker's synchronisation: the worker's reconnect uses them.
  bool DoOpen(std::string& errorMessage, bool cancellable);
  bool DoClose(bool cancellable);
  bool CheckIP(const char* context) const;
  bool StartServer();
  bool StopServer(bool cancellable);
  bool StartData(bool cancellable);
  bool StopData(bool cancellable);
  TQZ_NetRequest Request(TQZ_NetRequestKind kind) const;
  TQZ_NetOutcome Exchange(const TQZ_NetRequest& r, bool cancellable) const;
  void TakeOutcome(const TQZ_NetOutcome& o);

  // The worker's jobs. A command is queued (false when the device takes no
  // jobs: not open, or closing); `flashRead`: it reads the flash variables.
  bool QueueCommand(std::string command, bool flashRead) const;
  void SendCommand(const std::string& command, bool flashRead);
  void TestDataConnected();
  void Reconnect();

  // Reading.
  template <class TryFn>
  bool ReadWithRecovery(TryFn tryOnce);
  void DataDelivered();
  void RecoverFromTCPError();
  void ReadFlashVariables() const;

  // The data server's side: its handlers (on its thread), and the end of the
  // data connection as the device sees it, once per connection.
  TQZ_DataListener::THandlers ServerHandlers();
  void ServerConnected(const std::string& peer, const std::string& local);
  void ServerDisconnected(int error);
  void DataClosed();
  // Unpacks the blocks at the front of FRemainingData; the rest waits for more.
  void ServerExecute(std::string_view received);
  void WriteReceived(std::string_view bytes, bool insert);

  int64_t NowMs() const;

  const std::string FDeviceIP;
  const std::string FDeviceIPAndPort;
  TQZ_NetTimeouts FTimeouts;
  std::chrono::milliseconds FSilenceLimit = kSilenceLimit;

  // Open and close, from the engine and from the worker's reconnect.
  std::recursive_mutex FPortLock;
  std::atomic<bool> FDeviceConnected{false};
  std::atomic<bool> FDeviceDisconnectNeccessary{false};
  // Our address as the counter sees it, and the data port (0: not chosen yet).
  mutable std::mutex FServerLock;
  std::string FServerIP;
  std::atomic<uint16_t> FServerPort{0};
  std::string FDataPeer;  // "<ip>:<port>" of the counter's data connection, under FServerLock
  std::atomic<bool> FServerListening{false};
  // The counter's data connection is there (the data server's thread sets it).
  std::atomic<bool> FHasData{false};

  // Milliseconds (steady) of the last data; 0: none since opening.
  std::atomic<int64_t> FLastReceivedTime{0};
  // The same, moved by data only (the recovery moves the one above too).
  std::atomic<int64_t> FLastDataTime{0};
  std::atomic<bool> FFirstReceive{true};
  std::atomic<uint32_t> FFirstReceiveTicks{0};
  // Only the data server's thread touches it.
  std::string FRemainingData;

  // The recovery: report thread and worker.
  std::atomic<uint32_t> FNoAnswerCounter{0};
  std::atomic<TTryState> FTryState{tryCleared};
  std::mutex FTryLock;
  std::string FTryErrorMessage;
  TQZ_Result FTryErrorCode = QZ_No_Err;
  bool FTryResult = false;
  int64_t FTryDataMark = 0;  // FLastDataTime when the check started (report thread)
  std::atomic<bool> FReconnecting{false};

  // The serial-number read: 0 idle, 1 requested, 2 waiting, 3 known.
  mutable std::mutex FSerialLock;
  mutable uint32_t FStatusSerialNumber = 0;
  mutable int64_t FTickReadFlash = 0;  // 0 until the read went out

  // The worker's queue.
  // Its handlers use the members above; gone before them.
  std::unique_ptr<TQZ_DataListener> FServer;  // under FPortLock
  // The worker: commands, the liveness check, the reconnect. Mutable: the
  // serial number's read, asked for through a const call, queues its command.
  mutable TQZ_RequestWorker FWorker;  // last: its jobs use everything above
};
