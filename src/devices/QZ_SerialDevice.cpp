/*
 * Opens a counter's serial port, reads it through a read-ahead buffer and writes commands to it.
 * It also decides from elapsed time whether the counter has fallen silent. FIoLock guards the
 * handle and buffer so that ClosePort can close while another thread reads, and FCloseRequested
 * keeps a read that gets the lock meanwhile from polling. OpenPort resets the counters and times
 * that CheckDeviceClosed compares against. IncReportCounter and SetReceivedSec feed those checks,
 * and a read that returns nothing with no error pending runs them.
 */
#include "devices/QZ_SerialDevice.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "devices/QZ_Tty.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"

namespace {

constexpr uint8_t kStartCommand = 0xBE;


// A read or poll result that means the port itself went away.
bool GoneAway(int code) { return code == EIO || code == ENXIO || code == ENODEV || code == EBADF; }

}  // namespace

TQZ_SerialDevice::TQZ_SerialDevice(int logId, std::string path) : TQZ_BaseDevice(logId) {
  FDevType = QZ_Serial;
  FDevicePath = std::move(path);
}

TQZ_SerialDevice::TQZ_SerialDevice(int logId, const TQZ_SerialDevice& clone)
    : TQZ_SerialDevice(logId, clone.FDevicePath) {}

TQZ_SerialDevice::~TQZ_SerialDevice() { ClosePort(); }

std::string TQZ_SerialDevice::ToString() const { return "QZ_Serial: Port=" + DisplayName(); }

std::chrono::steady_clock::time_point TQZ_SerialDevice::Now() const {
  // FClock, when set, replaces the steady clock for every open, report and silence time taken
  // here.
  return FClock ? FClock() : std::chrono::steady_clock::now();
}

bool TQZ_SerialDevice::IsEqual(const TQZ_BaseDevice* other) const {
  if (other == this) return true;
  const auto* serial = dynamic_cast<const TQZ_SerialDevice*>(other);
  return serial && serial->FDevicePath == FDevicePath;
}

bool TQZ_SerialDevice::IsHandleClosed() const {
  // Const is cast away only to lock FIoLock, so the handle is not read while another thread closes
  // it.
  auto& self = const_cast<TQZ_SerialDevice&>(*this);
  std::lock_guard lock(self.FIoLock);
  return FDevHandle < 0;
}

void TQZ_SerialDevice::QuitError() {
  TQZ_BaseDevice::QuitError();
  // Also re-arms logging of open failures, which OpenFailed logs once per run of failures.
  FSuppressErrorOpen = false;
}

// --- opening and closing ----------------------------------------------------------

bool TQZ_SerialDevice::OpenFailed(int code, const std::string& context, std::string& errorText) {
  SetSystemError(static_cast<uint32_t>(code), context + " " + DisplayName());
  errorText = ErrorMessage();
  if (!FSuppressErrorOpen) LogIt(FLogId, "### " + errorText + " ###");
  FSuppressErrorOpen = true;
  // Any handle from a half-done open is closed, so every failure leaves FDevHandle at -1.
  if (FDevHandle >= 0) ::close(FDevHandle);
  FDevHandle = -1;
  return false;
}

bool TQZ_SerialDevice::OpenPort(std::string& errorText) {
  // A second OpenPort first closes the old port, so its handle is not left open.
  if (FPortIsOpened || !IsHandleClosed()) ClosePort();
  LogIt(FLogId, "### Open Device " + ToString() + (FBlockingIO ? " (BlockingIO)" : "") + " ###");
  FBaud = kBaud;
  FCFuserID = QZ_NoUserID;
  FCFBufferAmount = 0;

  std::unique_lock lock(FIoLock);
  Fibuf.clear();
  FibufPos = 0;
  int code = 0;
  TQZ_TtyStep step;
  FDevHandle = QZ_OpenCounterTty(FDevicePath, code, step);
  if (FDevHandle < 0) {
    // The failing step picks the context text: opening the path, reading its settings, or setting
    // them.
    const char* context = step == TQZ_TtyStep::Open          ? "Error open Serial Device"
                          : step == TQZ_TtyStep::GetSettings ? "Error GetCommState"
                                                             : "Error SetCommState";
    return OpenFailed(code, context, errorText);
  }
  // Drops DTR and RTS. A port whose driver cannot do this (QZ_TtyCallNotApplicable) still opens.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(FDevHandle, TIOCMBIC, &lines) != 0 && !QZ_TtyCallNotApplicable(errno))
    return OpenFailed(errno, "Error SetCommState", errorText);
  if (FBlockingIO)
    LogIt(FLogId,
          "BlockingIO Read Timeouts: ReadIntervalTimeout=0, ReadTotalTimeoutMultiplier=0, "
          "ReadTotalTimeoutConstant=200");
  LogIt(FLogId, fmt::format("Write Timeouts: WriteTotalTimeoutMultiplier={}, WriteTotalTimeoutConstant=0",
                            FBlockingIO ? 20 : 0));
  // Released before DeviceWrite below, which locks FIoLock itself.
  lock.unlock();

  QuitError();
  FPortIsOpened = true;
  FReportCounter = 0;
  FInterruptionReported = false;
  if (!FContextTool) {
    const std::string start(1, static_cast<char>(kStartCommand));
    if (DeviceWrite(start)) LogIt(FLogId, "{" + AnsiToHex(start) + "}");
  }
  LogIt(FLogId, "### Device opened " + ToString() + " ###");
  // Both times start now, so the silence rules count from this open and not from an earlier
  // session.
  FPortOpenedTime = Now();
  FLastReportTime = FPortOpenedTime;
  return true;
}

void TQZ_SerialDevice::CloseHandle() {
  if (FDevHandle < 0) return;
  LogIt(FLogId, "### CloseSerialPort ###");
  int rts = TIOCM_RTS;
  // A port that already went away (GoneAway) is closed without logging an error.
  if (::ioctl(FDevHandle, TIOCMBIC, &rts) != 0 && !QZ_TtyCallNotApplicable(errno) && !GoneAway(errno)) {
    SetLastSystemError("Error EscapeCommFunction " + DisplayName());
    LogIt(FLogId, "### " + ErrorMessage() + " ###");
  }
  // Closing releases the advisory lock as well.
  if (::close(FDevHandle) != 0) {
    SetLastSystemError("Error close Serial Device " + DisplayName());
    LogIt(FLogId, "### " + ErrorMessage() + " ###");
  }
  FDevHandle = -1;
  Fibuf.clear();
  FibufPos = 0;
}

void TQZ_SerialDevice::ClosePort() {
  if (!FPortIsOpened && IsHandleClosed()) return;
  LogIt(FLogId, "### Close Device " + ToString() + " ###");
  // Set before waiting for FIoLock, so a DeviceRead that takes the lock first skips its poll and
  // returns what is buffered.
  FCloseRequested = true;
  {
    std::lock_guard lock(FIoLock);  // a read under way ends within 200 ms
    CloseHandle();
  }
  FPortIsOpened = false;
  FCloseRequested = false;
  LogIt(FLogId, "### Device Closed " + ToString() + " ###");
}

// Called from DeviceRead with FIoLock held. Neither this nor CloseHandle takes the lock.
void TQZ_SerialDevice::HungUp(int code) {
  // Closed here, so that the reads that follow find a closed port and not a
  // stream of errors; the source closes the session's side.
  CloseHandle();
  FPortIsOpened = false;
  SetError(QZ_DeviceNotConnected,
           fmt::format("SerialDevice {}: the port went away ({})", DisplayName(),
                       code ? std::system_category().message(code) : std::string("hung up")));
  LogIt(FLogId, "### " + ErrorMessage() + " ###");
}

// --- reading and writing ------------------------------------------------------------

std::string TQZ_SerialDevice::DeviceRead(uint32_t n) {
  // The request is taken modulo 256: asking for 300 reads at most 44 bytes, and asking for 256
  // reads nothing.
  n %= 256;
  if (n == 0) return {};
  std::string data;
  {
    std::lock_guard lock(FIoLock);
    // The port is read only when the buffer is used up. Until then bytes come from what is left of
    // the last read.
    if (FibufPos >= Fibuf.size() && FDevHandle >= 0 && !FCloseRequested) {
      Fibuf.clear();
      FibufPos = 0;
      pollfd p{FDevHandle, POLLIN, 0};
      // With blocking I/O this waits up to kReceiveWaitMs for data; otherwise it only looks.
      const int ready = ::poll(&p, 1, FBlockingIO ? static_cast<int>(kReceiveWaitMs) : 0);
      if (ready > 0 && (p.revents & POLLIN)) {
        char buf[kReadAhead];
        const ssize_t got = ::read(FDevHandle, buf, sizeof buf);
        if (got > 0) {
          Fibuf.assign(buf, static_cast<size_t>(got));
          if (FLowLevelLog && got > 1) LogIt(FLogId, "### SerialRead: " + AnsiToHex(Fibuf) + " ###");
          SaveBinaryData(buf, static_cast<size_t>(got));
        } else if (got == 0) {
          HungUp(0);  // end of file on a terminal: it was hung up
        } else if (GoneAway(errno)) {
          HungUp(errno);
        } else if (errno != EAGAIN && errno != EINTR) {
          SetLastSystemError("SerialRead: ReadFile  failed");
          LogIt(FLogId, "### " + ErrorMessage() + " ###");
        }
      } else if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        HungUp(0);
      } else if (ready < 0 && errno != EINTR) {
        SetLastSystemError("SerialRead: ReadFile  failed");
        LogIt(FLogId, "### " + ErrorMessage() + " ###");
      }
    }
    if (FibufPos < Fibuf.size()) {
      // Example: 10 bytes buffered, FibufPos 6, n 8 gives take 4, and the next call reads the port
      // again.
      const size_t take = std::min<size_t>(n, Fibuf.size() - FibufPos);
      data.assign(Fibuf, FibufPos, take);
      FibufPos += take;
    }
  }
  // The silence checks run only on an empty result with no error already set. Their verdict
  // reaches callers through the error state, not the return value.
  if (data.empty() && FErrorCode == QZ_No_Err) CheckDeviceClosed();
  return data;
}

bool TQZ_SerialDevice::DeviceWrite(const std::string& data) {
  std::lock_guard lock(FIoLock);
  if (FDevHandle < 0) {
    SetSystemError(EBADF, "SerialWrite: WriteFile  failed");
    return false;
  }
  // With blocking I/O a write may take 20 ms per byte, as the line needs
  // about a tenth of that; without, it takes what the driver accepts at once.
  const auto limit = std::chrono::milliseconds(FBlockingIO ? 20 * data.size() : 0);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t done = 0;
  int failure = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(FDevHandle, data.data() + done, data.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) {
      failure = errno;
      break;
    }
    // Reached on EAGAIN or a zero-byte write. The loop waits for room until the deadline, and a
    // poll timeout or error leaves a short write.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{FDevHandle, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || !(p.revents & POLLOUT)) break;
  }
  if (done == data.size()) return true;
  if (failure) {
    SetSystemError(static_cast<uint32_t>(failure), "SerialWrite: WriteFile  failed");
  } else {
    // Not all of it went out in time: the counter would see a cut command.
    SetSystemErrorText(ETIMEDOUT, "SerialWrite: WriteFile  failed",
                       fmt::format("only {} of {} bytes written", done, data.size()));
  }
  LogIt(FLogId, "### " + ErrorMessage() + " ###");
  return false;
}

// --- the silence rules ----------------------------------------------------------------

void TQZ_SerialDevice::IncReportCounter() {
  // Each report restarts the interruption timer and allows the next interruption to be reported.
  ++FReportCounter;
  FLastReportTime = Now();
  FInterruptionReported = false;
}

void TQZ_SerialDevice::SetReceivedSec(uint32_t value) {
  TQZ_BaseDevice::SetReceivedSec(value);
  // Counting starts afresh. A value of zero also restarts the no-data wait from now.
  FReportCounter = 0;
  if (value == 0) {
    LogIt(FLogId, "SerialDevice.ReceivedSec = 0");
    FPortOpenedTime = Now();
  }
}

bool TQZ_SerialDevice::CheckDeviceClosed() {
  if (!FPortIsOpened) return true;
  const auto now = Now();
  // Once seconds have been received, silence is only reported, never treated as a closed port.
  if (FReceivedSec != 0) {
    // A counter that sent time stamps and then fell silent: said once per
    // silence; the port stays open and the reader keeps nudging the counter.
    if (now - FLastReportTime < kInterruption || FInterruptionReported) return false;
    FInterruptionReported = true;
    SetError(QZ_Err_DataTransferInterrupted, kInterruptedText);
    LogIt(FLogId, std::string("### ") + kInterruptedText + " ###");
    return false;
  }
  if (now - FPortOpenedTime < kSilence) return false;
  // Reports seen since the open restart the kSilence wait instead of failing. Exchange reads and
  // zeroes the count in one step.
  if (FReportCounter.exchange(0) != 0) {
    FPortOpenedTime = now;
    return false;
  }
  // True only here: kSilence passed since the open or the last restart, with no reports and no
  // received seconds.
  SetError(QZ_HardwareFault, kNoDataText);
  LogIt(FLogId, kNoDataText);
  return true;
}
