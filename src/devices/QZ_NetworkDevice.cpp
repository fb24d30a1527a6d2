/*
 * Drives a counter reached over the network in two directions. Short management requests
 * (register, unregister, liveness, commands) go out through QZ_NetExchange, while a
 * TQZ_DataListener accepts the counter's data connection and ServerExecute unpacks its CDC blocks
 * into the receive and tools buffers. DoOpen checks reachability, starts the listener and
 * registers with retries; DoClose unregisters, waits briefly for the data connection to end and
 * stops the listener. Reads that find nothing call CheckDeviceClosed, which after the silence
 * limit lets RecoverFromTCPError queue a liveness check or a reconnect on the worker and judge the
 * check's result on a later read. The serial number comes from a queued flash read whose answer
 * lands in the tools buffer and is polled by SerialNumberValue under FSerialLock.
 */
#include "devices/QZ_NetworkDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "devices/QZ_CdcBlock.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/Statistics.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Block-start marker: after a bad header, the parser searches the buffered data for this sequence
// to find the next block.
const std::string kMagicBytes("\xBF\xBF\xBF\xBF", 4);

const char* TrueFalse(bool b) { return b ? "True" : "False"; }

// The words of a header, also of one that came short (the rest as zeros).
std::string HeaderWords(std::string_view bytes) {
  // Zero-filled so that a short header still parses. copy_n is clamped to QZ_CdcHeaderSize, so a
  // longer view contributes only the first header's bytes.
  uint8_t h[QZ_CdcHeaderSize] = {};
  std::copy_n(bytes.begin(), std::min(bytes.size(), QZ_CdcHeaderSize), h);
  return QZ_ParseCdcHeader(h).WordsText();
}

}  // namespace

// --- device ------------------------------------------------------------------------------------

TQZ_NetworkDevice::TQZ_NetworkDevice(int logId, std::string deviceIP)
    : TQZ_BaseDevice(logId),
      FDeviceIP(std::move(deviceIP)),
      FDeviceIPAndPort(FDeviceIP + ":" + std::to_string(QZ_NetManagementPort)),
      FWorker(logId) {
  FDevType = QZ_Remote;
  FDevicePath = FDeviceIP;
  FHasCommandList = true;
  // The object's address is logged so that this line can be matched with the destructor's line.
  LogIt(FLogId, fmt::format("Created NetworkDevice: {}, Self={}", ToString(), reinterpret_cast<uintptr_t>(this)));
}

TQZ_NetworkDevice::~TQZ_NetworkDevice() {
  // Everything is caught so no exception leaves the destructor. The listener is reset here, under
  // FPortLock, while the members its handlers capture through this still exist.
  try {
    LogIt(FLogId, fmt::format("Destroy NetworkDevice: {}, Self={}", ToString(), reinterpret_cast<uintptr_t>(this)));
    ClosePort();
    FWorker.Halt();
    std::lock_guard lock(FPortLock);
    FServerListening = false;
    FServer.reset();
    DataClosed();
    LogIt(FLogId, "NetworkDevice Destroyed");
  } catch (const std::exception& e) {
    LogException(FLogId, "NetworkDevice.Destroy failed", &e);
  }
}

// Uses the steady clock, so silence and flash-wait measurements do not jump when the wall clock is
// changed.
int64_t TQZ_NetworkDevice::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

bool TQZ_NetworkDevice::ServerIsRunning() const { return FServerListening; }

bool TQZ_NetworkDevice::HasDataConnection() const { return FHasData; }

std::string TQZ_NetworkDevice::ServerIPAndPort() const {
  std::lock_guard lock(FServerLock);
  return (FServerIP.empty() ? std::string("0.0.0.0") : FServerIP) + ":" + std::to_string(FServerPort.load());
}

// Accepted when the stored port is 0 or unchanged. For example, old 0 and new 5000 stores 5000,
// while old 5000 and new 6000 returns false and keeps 5000. StartServer stores the system-chosen
// port, so after a start with 0 the port is fixed.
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
  // The flag is appended only while listening, so it always reads True.
  if (FServerListening) s += ", Server=" + ServerIPAndPort() + ", active=" + TrueFalse(true);
  return s;
}

// Equality is by device IP alone; a device that is not a TQZ_NetworkDevice fails the dynamic_cast
// and compares unequal.
bool TQZ_NetworkDevice::IsEqual(const TQZ_BaseDevice* other) const {
  const auto* o = dynamic_cast<const TQZ_NetworkDevice*>(other);
  return o && o->FDeviceIP == FDeviceIP;
}

// --- requests ----------------------------------------------------------------------------------

bool TQZ_NetworkDevice::CheckIP(const char* context) const {
  // The reachability check is timed so that the log shows how long a failed check took.
  const auto start = SteadyClock::now();
  if (QZ_NetReachable(FDeviceIP)) return true;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  LogIt(FLogId, fmt::format("TQZ_NetworkDevice.CheckIP({}): Ping failed after ticks={} ({})", FDeviceIP, ms, context));
  return false;
}

// Every request carries our data address and port, taken under FServerLock resp. from the atomic,
// so the counter knows where to connect.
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
  // The configured timeouts are copied per call. A cancellable exchange gets the worker's cancel
  // descriptor so a halt can abort it; -1 leaves the caller's own open and close uncancellable.
  TQZ_NetTimeouts t = FTimeouts;
  t.CancelFd = cancellable ? FWorker.CancelFd() : -1;
  return QZ_NetExchange(FDeviceIP, QZ_NetManagementPort, r, t, FLogId);
}

void TQZ_NetworkDevice::TakeOutcome(const TQZ_NetOutcome& o) {
  // Only failures that carry a code change the error state; a failure with QZ_No_Err leaves it as
  // it was.
  if (!o.Success && o.ErrorCode != QZ_No_Err) SetError(o.ErrorCode, o.ErrorMessage);
}

bool TQZ_NetworkDevice::StartData(bool cancellable) {
  const TQZ_NetOutcome o = Exchange(Request(nrRegister), cancellable);
  if (o.Success) {
    FDeviceConnected = true;
    // Stamping here starts the silence clock, because CheckDeviceClosed ignores a
    // FLastReceivedTime of 0 (set by DoOpen).
    FLastReceivedTime = NowMs();
    LogIt(FLogId, "NetworkDevice.StartData successful");
    return true;
  }
  if (o.DisconnectNecessary) {
    LogIt(FLogId, "NetworkDevice.StartData failed: already connected");
    // The flag makes DoOpen unregister and then register once more, and makes StopData send the
    // unregister even though FDeviceConnected is false.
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
  // On QZ_Err_RepeatRequest the flags stay set so that the caller's retry sends the unregister
  // again. Any other outcome, success or failure, counts as unregistered.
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
  std::string error;
  // The Replace policy lets a newer connection from the counter take the place of the current one
  // instead of being refused.
  auto server = TQZ_DataListener::Start(ip, FServerPort, TQZ_DataListener::TBusyPolicy::Replace, ServerHandlers(), error);
  if (!server) return failed(fmt::format("{}:{}: {}", ip, FServerPort.load(), error));
  const uint16_t port = server->Port();
  {
    std::lock_guard lock(FServerLock);
    FServerIP = ip;
  }
  // With port 0 the system chose the port; it is kept so that later requests and a restarted
  // listener use the same one.
  if (FServerPort == 0) FServerPort = port;
  const std::string bytes = TextToIPv4Bytes(ip);
  const uint32_t ipValue = uint32_t{static_cast<uint8_t>(bytes[0])} << 24 |
                           uint32_t{static_cast<uint8_t>(bytes[1])} << 16 |
                           uint32_t{static_cast<uint8_t>(bytes[2])} << 8 | uint32_t{static_cast<uint8_t>(bytes[3])};
  LogIt(FLogId, fmt::format("NetworkDevice.ServerIP: {} = 0x{:08X}", ip, ipValue));
  FServer = std::move(server);
  FServerListening = true;
  LogIt(FLogId, fmt::format("Server started on port: {} = 0x{:04X}", port, port));
  return true;
}

bool TQZ_NetworkDevice::StopServer(bool cancellable) {
  LogIt(FLogId, "NetworkDevice.StopServer");
  // Unregisters first so the counter stops sending before its listener disappears.
  if (FDeviceConnected || FDeviceDisconnectNeccessary) StopData(cancellable);
  if (!FServer) return true;
  try {
    FServerListening = false;
    // Resetting the listener ends its connection. DataClosed logs only if FHasData was still set,
    // so a Disconnected handler that already ran does not log twice.
    FServer.reset();
    DataClosed();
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
  // The caller's open is not cancellable: no worker cancel descriptor is given to its requests.
  return DoOpen(errorMessage, false);
}

bool TQZ_NetworkDevice::DoOpen(std::string& errorMessage, bool cancellable) {
  // FPortLock is recursive, so OpenPort and Reconnect, which already hold it, can enter here
  // again.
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
  // Per-connection state is reset; FFirstReceive set to true lets ServerExecute stamp the first
  // data time again.
  FCFuserID = QZ_NoUserID;
  FCFBufferAmount = 0;
  FLastReceivedTime = 0;
  FFirstReceive = true;
  FFirstReceiveTicks = 0;
  // A listener still present from a close that found the counter unreachable is reused.
  if (!FServer && !StartServer()) return failed();

  bool registered = false;
  bool secondChance = false;
  // Registration ends on success. If the counter still holds our old registration, it unregisters
  // and retries once, and a second occurrence gives up. QZ_Err_RepeatRequest is retried until
  // attempt kMaxTries (4). Any other error stops at once.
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
    // The error is saved before StopServer, whose unregister may overwrite it.
    const TQZ_Result code = ErrorCode();
    const std::string message = ErrorMessage();
    StopServer(cancellable);
    SetError(code, message);  // the reason of the failure, not of the clean-up
    FPortIsOpened = false;
    return failed();
  }
  // Clears errors left by failed attempts.
  QuitError();
  FPortIsOpened = true;
  if (!cancellable) {
    // The caller's open; the worker's reconnect leaves the acceptance to a close under way.
    FWorker.Accept();
  }
  LogIt(FLogId, "### Opened NetworkDevice " + name + " ###");
  {
    // ReadFlashVariables expects FSerialLock held. Resetting the status makes the serial number be
    // read anew after each opening.
    std::lock_guard serial(FSerialLock);
    FStatusSerialNumber = 0;
    FTickReadFlash = 0;
    ReadFlashVariables();
  }
  return true;
}

void TQZ_NetworkDevice::ClosePort() {
  // The worker is halted first so that a queued command or reconnect cannot run during the close.
  // The close itself then runs uncancellable.
  FWorker.Halt();
  std::lock_guard lock(FPortLock);
  DoClose(false);
}

bool TQZ_NetworkDevice::DoClose(bool cancellable) {
  std::lock_guard lock(FPortLock);
  if (!FPortIsOpened) return true;
  LogIt(FLogId, "### Close NetworkDevice " + FDeviceIPAndPort + " ###");
  // When the counter is unreachable, no unregister is sent because it could only time out. The
  // port counts as closed but the listener stays, and DoOpen reuses it.
  if (!CheckIP("ClosePort")) {
    LogIt(FLogId, "TQZ_NetworkDevice.ClosePort " + FDeviceIPAndPort + ": no connection -> do not send DISCONNECT");
    FDeviceConnected = false;
    FPortIsOpened = false;
    return false;
  }
  bool stopped = false;
  // Retried like the registration: only QZ_Err_RepeatRequest repeats, up to kMaxTries.
  for (int attempt = 1; attempt <= kMaxTries; ++attempt) {
    stopped = StopData(cancellable);
    if (stopped || ErrorCode() != QZ_Err_RepeatRequest) break;
  }
  if (stopped) {
    // Gives the counter up to 20 × 10 ms = 200 ms to close its data connection before StopServer
    // cuts it.
    for (int i = 1; i <= kCloseChecks; ++i) {
      if (!FHasData) {
        LogIt(FLogId, "### NetworkDevice.ClosePort: Coldfire hat Datenverbindung geschlossen");
        break;
      }
      LogIt(FLogId, fmt::format("### NetworkDevice.ClosePort: {}. Sleep 10 ms", i));
      std::this_thread::sleep_for(kCloseCheckPause);
    }
  }
  // StopServer sends another unregister only if the flags are still set after the loop above.
  const bool result = StopServer(cancellable);
  FPortIsOpened = false;
  return result;
}

// --- the worker --------------------------------------------------------------------------------

bool TQZ_NetworkDevice::QueueCommand(std::string command, bool flashRead) const {
  // The device outlives its worker; a const caller (the serial number) only queues.
  auto* self = const_cast<TQZ_NetworkDevice*>(this);
  // The job owns its copy of the command, so the caller's string may go away before the worker
  // sends it.
  return FWorker.Queue([self, command = std::move(command), flashRead] { self->SendCommand(command, flashRead); },
                       true);
}

uint32_t TQZ_NetworkDevice::PendingCmdsCount() const { return FWorker.Pending(); }

void TQZ_NetworkDevice::SendCommand(const std::string& command, bool flashRead) {
  TQZ_NetRequest r = Request(nrCommand);
  r.Command = command;
  TQZ_NetOutcome o;
  for (int attempt = 1;; ++attempt) {
    o = Exchange(r, true);
    // Only QZ_Err_RepeatRequest is retried, at most kMaxTries times, and not once the worker is
    // halting.
    if (o.Success || o.ErrorCode != QZ_Err_RepeatRequest || attempt >= kMaxTries || FWorker.Halting()) break;
    LogIt(FLogId, "DeviceWrite: Repeat");
  }
  // For a flash read, the send time lets SerialNumberValue time out the answer after kFlashWait.
  // On failure the status falls back to 0, so the next SerialNumberValue call requeues the read if
  // the port is open.
  if (flashRead) {
    std::lock_guard serial(FSerialLock);
    if (o.Success) {
      FTickReadFlash = NowMs();
    } else {
      LogError(FLogId, "TQZ_NetworkDevice.ReadFlashVariables failed: ErrorCode=" + ResultName(o.ErrorCode));
      FStatusSerialNumber = 0;
    }
  }
  // During a halt, failures come from cancellation and are not reported as errors.
  if (o.Success || FWorker.Halting()) return;
  TakeOutcome(o);
  LogError(FLogId, "DeviceWrite(" + AnsiToHex(command) + ") failed: " + o.ErrorMessage);
}

void TQZ_NetworkDevice::TestDataConnected() {
  LogIt(FLogId, "NetworkDevice.TestDataConnected check IP via ping");
  TQZ_NetOutcome o;
  if (!CheckIP("TestDataConnected")) {
    LogIt(FLogId, "TQZ_NetworkDevice.TestDataConnected ping " + FDeviceIPAndPort + " failed -> do not send request");
    // An unreachable counter is reported as QZ_Err_PingFailed, which RecoverFromTCPError treats
    // like a missing answer.
    o.ErrorCode = QZ_Err_PingFailed;
    o.ErrorMessage = "No connection to " + FDeviceIPAndPort;
  } else {
    o = Exchange(Request(nrLiveness), true);
  }
  {
    std::lock_guard lock(FTryLock);
    // The result is stored under FTryLock before FTryState becomes tryFinished, so a reader that
    // sees tryFinished also finds the result complete.
    FTryResult = o.Success;
    FTryErrorCode = o.Success ? QZ_No_Err : o.ErrorCode;
    FTryErrorMessage = o.Success ? std::string() : o.ErrorMessage;
  }
  FTryState = tryFinished;
}

void TQZ_NetworkDevice::Reconnect() {
  LogIt(FLogId, "##### RecoverFromTCPError: reconnect");
  // Clearing the state stops a pending liveness result from being judged after the reconnect.
  FTryState = tryCleared;
  FDeviceConnected = false;
  std::lock_guard lock(FPortLock);
  // A data connection the counter no longer uses is dropped explicitly before the close.
  if (FServer && FHasData) {
    LogIt(FLogId, "NetworkDevice: data connection closed by the device");
    FServer->DropConnection();
    DataClosed();
  }
  LogIt(FLogId, "### Close Device " + ToString() + " ###");
  // Cancellable, so a ClosePort halting the worker aborts this close and the reopen below.
  DoClose(true);
  FNoAnswerCounter = 0;
  bool opened = false;
  std::string message;
  // Reopening repeats only on QZ_Err_RepeatRequest and stops as soon as the worker is halting.
  for (int attempt = 1; attempt <= kMaxTries && !FWorker.Halting(); ++attempt) {
    opened = DoOpen(message, true);
    if (opened || ErrorCode() != QZ_Err_RepeatRequest) break;
    LogIt(FLogId, "#### RecoverFromTCPError: retry reopen");
  }
  if (opened) {
    QuitError();
    LogIt(FLogId, "### Open Device " + ToString() + " ###");
  } else if (!FWorker.Halting()) {
    SetError(ErrorCode() == QZ_No_Err ? QZ_Err_ConnectFailed : ErrorCode(), kLostText);
    LogError(FLogId, std::string(kLostText) + " (" + message + ")");
    // Tried again after the next silence: a counter that restarts comes back.
    FLastReceivedTime = NowMs();
  }
  // Cleared last, so CheckDeviceClosed can start a new recovery only after this attempt has ended.
  FReconnecting = false;
}

// --- reading and the recovery -------------------------------------------------------------------

template <class TryFn>
bool TQZ_NetworkDevice::ReadWithRecovery(TryFn tryOnce) {
  // One try; if it finds nothing, CheckDeviceClosed may start the recovery. With blocking IO and
  // no error it waits once for a receive event and tries again; otherwise it returns false at
  // once.
  if (tryOnce()) return true;
  CheckDeviceClosed();
  if (ErrorCode() != QZ_No_Err || !FBlockingIO) return false;
  return WaitReceiveEvent() && tryOnce();
}

void TQZ_NetworkDevice::DataDelivered() {
  // Acts only after the recovery counted missing answers: data flowing again clears the
  // interruption error. Peeks do not call this; only reads and confirmations do.
  if (FNoAnswerCounter == 0) return;
  FNoAnswerCounter = 0;
  QuitError();
  LogIt(FLogId, "### NetworkDevice: Fehler Empfangsunterbrechung zurücksetzen ###");
}

std::string TQZ_NetworkDevice::DeviceRead(uint32_t n) {
  // n is taken modulo 256, so 300 reads up to 44 bytes and 256 reads nothing.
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
  // A value of 0 means no registration since opening. While a reconnect is queued, no second
  // recovery starts.
  if (last == 0 || FReconnecting) return false;
  // For example, with a limit of 10000 and the last data at 50000, a read at 60000 does nothing
  // (10000 is not above the limit), while one at 60001 starts the recovery.
  if (NowMs() - last <= FSilenceLimit.count()) return false;
  LogError(FLogId, "NetworkDevice: ReceiveTimeExceeded");
  // With FReceivedSec zero, the silence is reported as a hardware fault and no reconnect is
  // attempted.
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
  // FReconnecting is set before queueing so concurrent reads do not queue a second reconnect; it
  // is reset if the worker refuses the job.
  const auto reconnect = [this] {
    FReconnecting = true;
    if (!FWorker.Queue([this] { Reconnect(); })) FReconnecting = false;
  };
  // Without a data connection there is nothing to test, so it reconnects directly.
  if (!FHasData) {
    LogIt(FLogId, "##### RecoverFromTCPError connection for measurement data already closed");
    reconnect();
    return;
  }
  // Each silence period advances the state by one step. From tryCleared the liveness check starts
  // on the worker; tryRunning waits another period; tryFinished judges the result below.
  switch (FTryState.load()) {
    case tryCleared:
      // The interruption error is raised only at the first missing answer; later ones count it up
      // below.
      if (FNoAnswerCounter == 0) SetError(QZ_Err_DataTransferInterrupted, kInterruptedText);
      // The mark lets the judgement tell whether data arrived while the check ran.
      FTryDataMark = FLastDataTime;
      FTryState = tryRunning;
      if (!FWorker.Queue([this] { TestDataConnected(); })) FTryState = tryCleared;
      // Restarting the silence clock means the result is looked at after another full silence
      // period.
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
      // A request that failed while data still arrived counts as recovered.
      if (FLastDataTime != FTryDataMark) {
        FNoAnswerCounter = 0;
        QuitError();
        FTryState = tryCleared;
        LogIt(FLogId, "##### RecoverFromTCPError END, Messdaten empfangen");
        return;
      }
      {
        const uint32_t counter = ++FNoAnswerCounter;
        // For example, counter values 1 to 3 say "Please wait...", and from 4 on the message asks
        // to check the device and network.
        SetError(code, fmt::format("Network device data transfer interrupted ({}). {}", counter,
                                   counter <= 3 ? "Please wait..." : "Please check device and network."));
      }
      FLastReceivedTime = NowMs();
      FTryState = tryCleared;
      LogIt(FLogId, "##### RecoverFromTCPError END, " + ErrorMessage());
      return;
    default:
      // Any other error means the counter no longer knows our registration, so the device
      // reconnects.
      LogIt(FLogId, "##### RecoverFromTCPError TRY-Request failed -> CF lost connection");
      FTryState = tryCleared;
      reconnect();
      return;
  }
}

// --- the data connection ---------------------------------------------------------------------

TQZ_DataListener::THandlers TQZ_NetworkDevice::ServerHandlers() {
  TQZ_DataListener::THandlers h;
  // Measurement data come from the counter, from nowhere else.
  h.Allowed = [this](const std::string& peerIP, const std::string&) {
    // Compares the parsed address bytes, not the text; the peer's port plays no part.
    return TextToIPv4Bytes(peerIP) == TextToIPv4Bytes(FDeviceIP);
  };
  h.Refused = [this](const std::string& peer, const std::string&, bool) {
    LogError(FLogId, "NetworkDevice.ServerConnect: refused Socket.Peer=" + peer + ", not the device " + FDeviceIP);
  };
  h.Connected = [this](const std::string& peer, const std::string& local) { ServerConnected(peer, local); };
  h.Disconnected = [this](int error) { ServerDisconnected(error); };
  h.Received = [this](std::string_view bytes) {
    // Exceptions from unpacking are logged and turned into QZ_Err_ReceiveServerFailed so they do
    // not leave the listener's thread.
    try {
      ServerExecute(bytes);
    } catch (const std::exception& e) {
      std::string peer;
      {
        std::lock_guard lock(FServerLock);
        peer = FDataPeer;
      }
      LogException(FLogId, "NetworkDevice.ServerExecute.Exception(" + ExceptionClassName(e) + "): " + e.what() +
                               ", Socket=Peer=" + peer, &e);
      SetError(QZ_Err_ReceiveServerFailed, e.what());
    }
    return true;
  };
  return h;
}

void TQZ_NetworkDevice::ServerConnected(const std::string& peer, const std::string& local) {
  LogIt(FLogId, "NetworkDevice.ServerConnect: Socket.Peer=" + peer + ", Socket.IP=" + local);
  {
    std::lock_guard lock(FServerLock);
    FDataPeer = peer;
  }
  // A partial block left from the previous connection is discarded; the new connection starts at a
  // block boundary.
  FRemainingData.clear();
  FHasData = true;
}

void TQZ_NetworkDevice::ServerDisconnected(int error) {
  // The error value decides the report: 0 is an orderly close (logged only), a positive value is a
  // socket error (set as error), and a negative value is a replaced connection.
  if (error == 0) {
    LogIt(FLogId, "NetworkDevice.ServerExecute ignore Exception Connection Closed Gracefully.");
  } else if (error > 0) {
    const int code = QZ_NetWinsockCode(error);
    const std::string text = "NetworkDevice.ServerExecute.SocketException: " + QZ_NetSocketErrorText(code);
    LogError(FLogId, text);
    SetError(QZ_Err_ReceiveServerFailed, text);
  } else {
    // Our Received never closes and we have no Tick: a newer connection from
    // the counter replaced this one, which is dead to the counter.
    std::lock_guard lock(FServerLock);
    LogIt(FLogId, "NetworkDevice.ServerConnect: replaces the data connection from " + FDataPeer);
  }
  // Each of the three cases ends the connection for the device.
  DataClosed();
}

void TQZ_NetworkDevice::DataClosed() {
  std::lock_guard lock(FServerLock);
  // The exchange makes the disconnect log line appear once per connection, however often this
  // runs.
  if (FHasData.exchange(false)) LogIt(FLogId, "NetworkDevice.ServerDisconnect: Socket.Peer=" + FDataPeer);
  FDataPeer.clear();
}

// --- the data connection's blocks ---------------------------------------------------------------

void TQZ_NetworkDevice::WriteReceived(std::string_view bytes, bool insert) {
  // On overflow, the error is set, the unread data is cleared, and the bytes are written into the
  // emptied buffer.
  auto put = [&] { return insert ? FReceiveBuffer->InsertAnsiString(bytes) : FReceiveBuffer->WriteAnsiString(bytes); };
  if (put()) return;
  SetError(QZ_Err_ReceiveBufferOverflow, kOverflowText);
  LogError(FLogId, kOverflowText);
  FReceiveBuffer->Clear();
  put();
}

void TQZ_NetworkDevice::ServerExecute(std::string_view received) {
  // FRemainingData persists across calls and is touched only by the listener's thread, so it needs
  // no lock.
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
    // A header that arrived only partly waits in FRemainingData for the next call.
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
      // Without a marker, up to three trailing 0xBF bytes are kept because they may begin a marker
      // cut off at the end; for example, a tail "... 41 BF BF" keeps 2. Four would be a whole
      // marker, which find would have found.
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
    // The block needs its header plus DataLength bytes. For example, with DataLength 100 and only
    // 80 bytes after the header, the block waits; the payload is ByteCount bytes from
    // StartPosition inside it.
    const size_t total = QZ_CdcHeaderSize + h.DataLength;
    if (left < total) {
      if (low)
        LogIt(FLogId, fmt::format("### NetworkDevice: too less data received, Length={} -> remaining data: {}", left,
                                  AnsiToHex(std::string_view(d).substr(pos))));
      break;
    }
    // The clear comes before this block's payload is written, so only the older data is lost.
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
    // Blocks without payload do not refresh the silence clocks.
    if (!payload.empty()) {
      const int64_t now = NowMs();
      FLastReceivedTime = now;
      FLastDataTime = now;
      if (FFirstReceive.exchange(false)) FFirstReceiveTicks = static_cast<uint32_t>(now);
      payloadBytes += static_cast<uint32_t>(payload.size());
      // Tools data (the flash answer SerialNumberValue reads) go to their own buffer; on overflow
      // that buffer is cleared and rewritten without setting an error.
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
  // Only whole blocks, or skipped bad bytes, are removed; a partial block stays at the front.
  d.erase(0, pos);
  // Counts the raw bytes received and, separately, the payload bytes among them.
  GlobalStatistic().AddBytesReceived(static_cast<uint32_t>(received.size()), payloadBytes);
}

// --- the serial number ----------------------------------------------------------------------------

void TQZ_NetworkDevice::ReadFlashVariables() const {
  // Under FSerialLock.
  LogIt(FLogId, "TQZ_NetworkDevice.ReadFlashVariables");
  // The tools buffer is emptied so that the amount SerialNumberValue checks is the flash answer
  // alone.
  FToolsBuffer->Clear();
  FToolsBuffer->BufferCleared();
  // Stays 0 until SendCommand reports the read as sent, so the kFlashWait timeout does not run
  // before then.
  FTickReadFlash = 0;
  if (QueueCommand(QZ_NetReadFlashCommand(), true)) {
    FStatusSerialNumber = 1;
  } else {
    LogError(FLogId, "TQZ_NetworkDevice.ReadFlashVariables failed: ErrorCode=" + ResultName(QZ_CmdIgnored));
  }
}

// Each call advances the read one step. Status 0 queues the read while the port is open; status 1
// evaluates the answer. Status 2 waits, then evaluates a full answer or, after kFlashWait, drops
// back to 0. Status 3 is final.
uint32_t TQZ_NetworkDevice::SerialNumberValue() const {
  std::lock_guard lock(FSerialLock);
  const auto evaluate = [this] {
    const uint32_t amount = FToolsBuffer->Amount();
    // Only an answer of exactly QZ_NetFlashSize bytes is parsed. A partial amount is discarded and
    // the read restarts, while no data at all means waiting (status 2). If parsing yields nothing,
    // the value stays but the status still becomes 3.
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
  // Checked before queueing so an oversized command fails at once instead of on the worker.
  if (data.size() > QZ_NetMaxCommandLength) {
    const std::string message = "CMD too long (" + std::to_string(data.size()) + ")";
    SetError(QZ_Err_BadFormat, message);
    LogError(FLogId, "TQZ_NetworkDevice.DeviceWrite: " + message);
    return false;
  }
  // The worker refuses jobs while the port is not open or is closing; that is reported as
  // QZ_CmdIgnored.
  if (QueueCommand(data, false)) return true;
  SetError(QZ_CmdIgnored, "NetworkDevice not open, Cmd ignored " + AnsiToHex(data));
  LogIt(FLogId, "TQZ_NetworkDevice.DeviceWrite: " + ErrorMessage());
  return false;
}
