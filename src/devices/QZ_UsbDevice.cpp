/*
 * Drives a counter over USB on Linux by one of two transports chosen by the device type: a CDC
 * terminal, read block by block by TQZ_UsbThread, or a hidraw node, read report by report by
 * THIDThread. DeviceWrite puts length-prefixed commands into FCmdList under FCmdLock and wakes the
 * worker, which sends them between its reads and writes the payloads into the receive buffer.
 * CheckDeviceClosed, polled by the caller, notices a worker that has ended or suspended itself and
 * runs RecoverFromUSBError, which closes, pauses, reopens and sends a resume command. FPortLock is
 * always taken before FCmdLock, never the other way round.
 */
#include "devices/QZ_UsbDevice.h"
#include "devices/QZ_Tty.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "devices/QZ_CdcBlock.h"
#include "devices/QZ_CounterInterface.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_Utils.h"
#include "foundation/Statistics.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The tools context's start and end commands.
const std::string kToolsStartCommand("\x85\x10", 2);
const std::string kStopToolsCommand("\x85\x11", 2);
// Resume: 0x85 's' + repeat address, or 0x85 'r' + low byte of the last time stamp.
constexpr char kResume = static_cast<char>(QZ_CmdExtended);
// The magic word that opens every CDC block.
const std::string kMagicBytes("\xBF\xBF\xBF\xBF", 4);

// Text of an errno value as the operating system words it, for log and error texts.
std::string SystemMessage(int code) { return std::system_category().message(code); }

// Open failures that mean the device is not there (any more).
bool NotFound(int code) { return code == ENOENT || code == ENODEV || code == ENXIO; }

// Read failures that mean the device went away.
bool Disconnected(int code) { return code == ENODEV || code == ENXIO || code == EIO || code == ESHUTDOWN; }

// The worker's wake-up channel: an eventfd whose counter a poll sees as readable until it is
// drained.
int MakeWakeFd() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

// Does nothing without a channel; the write result is not checked, since a counter already above
// zero still wakes the poll.
void SignalWake(int fd) {
  if (fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(fd, &one, sizeof one);
}

// Reads until the non-blocking eventfd reports EAGAIN, so the next poll blocks again until the
// next SignalWake.
void DrainWake(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

// Rounded up, so 0.3 ms left gives 1 and not 0; the callers take 0 as the deadline having passed.
int MsLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The bytes out within 20 ms a byte: the count written; errorCode set on a failure.
size_t WriteWithin(int fd, std::string_view data, int& errorCode) {
  // The limit scales with the length: a 6-byte command gets 120 ms in all. Empty data writes
  // nothing and returns 0.
  errorCode = 0;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(TQZ_UsbDevice::kWriteMsPerByte * data.size());
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    // A signal interrupted the write before any byte went out; the write is simply tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) {
      errorCode = errno;
      break;
    }
    // EAGAIN or a zero write: wait for the line to take more, but only as long as the deadline
    // allows; when it has passed the loop ends with done short and errorCode 0, which callers take
    // for a timeout.
    const int left = MsLeft(deadline);
    if (left == 0) break;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, left);
    // An error or hang-up without POLLOUT means the line is gone; EIO makes it count as
    // disconnected.
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) {
      errorCode = EIO;
      break;
    }
    if (r <= 0) break;
  }
  return done;
}

// The caller must provide four bytes from at; HIDReadReport passes an 8-byte string and offsets 0
// and 4.
uint32_t BigEndian32(std::string_view s, size_t at) {
  return uint32_t{static_cast<uint8_t>(s[at])} << 24 | uint32_t{static_cast<uint8_t>(s[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(s[at + 2])} << 8 | uint32_t{static_cast<uint8_t>(s[at + 3])};
}

// True for an empty view as well; the HID worker tests only a non-empty payload.
bool AllZero(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; });
}

// The words of a header, also of one that came short (the rest as zeros).
std::string HeaderWords(std::string_view bytes) {
  // Pads a short header with zeros, so a log text can be made even from the few bytes that
  // arrived.
  uint8_t h[QZ_CdcHeaderSize] = {};
  std::copy_n(bytes.begin(), std::min(bytes.size(), QZ_CdcHeaderSize), h);
  return QZ_ParseCdcHeader(h).WordsText();
}

// A read of the kernel's hidraw node, with a wake-up for the worker.
class THidrawPort final : public TQZ_HidReportPort {
 public:
  // Takes ownership of both descriptors. The buffer holds 64 bytes more than the descriptor
  // announces, so a longer report still arrives whole and fails the length check in HIDReadReport
  // instead of being cut.
  THidrawPort(int fd, int wakeFd, uint32_t inputLength, uint32_t outputLength)
      : FFd(fd), FWakeFd(wakeFd), FInput(inputLength), FOutput(outputLength), FBuffer(inputLength + 64, '\0') {}
  ~THidrawPort() override {
    ::close(FFd);  // releases the advisory lock as well
    ::close(FWakeFd);
  }

  TRead ReadReport(std::string& report, uint32_t timeoutMs, int& errorCode) override {
    pollfd p[2] = {{FFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
    // Waits for a report or a wake-up together; either ends the wait, so a queued command does not
    // wait out the whole timeout.
    const int r = ::poll(p, 2, static_cast<int>(timeoutMs));
    if (r < 0) {
      if (errno == EINTR) return TRead::Nothing;
      errorCode = errno;
      return TRead::Failed;
    }
    // The wake-up is drained first; without a report this read returns Nothing and the worker goes
    // on to send the command.
    if (p[1].revents & POLLIN) DrainWake(FWakeFd);
    if (p[0].revents & POLLIN) {
      // A read of 0 bytes is handed on as an empty report; HIDReadReport takes that for a failed
      // read.
      const ssize_t n = ::read(FFd, FBuffer.data(), FBuffer.size());
      if (n >= 0) {
        report.assign(FBuffer.data(), static_cast<size_t>(n));
        return TRead::Report;
      }
      if (errno == EAGAIN || errno == EINTR) return TRead::Nothing;
      errorCode = errno;
      return TRead::Failed;
    }
    // Hang-up or error without data: the node went away, reported as ENODEV so that Disconnected
    // recognises it.
    if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      errorCode = ENODEV;
      return TRead::Failed;
    }
    return TRead::Nothing;
  }

  bool WriteReport(std::string_view report, int& errorCode) override {
    return WriteWithin(FFd, report, errorCode) == report.size();
  }

  void Wake() override { SignalWake(FWakeFd); }
  uint32_t InputReportByteLength() const override { return FInput; }
  uint32_t OutputReportByteLength() const override { return FOutput; }

 private:
  int FFd;
  int FWakeFd;
  uint32_t FInput;
  uint32_t FOutput;
  std::string FBuffer;
};

}  // namespace

// --- HID report descriptor --------------------------------------------------------

bool QZ_HidReportLengths(std::string_view d, uint32_t& inputLength, uint32_t& outputLength) {
  // Global items that size the main items, with Push and Pop.
  struct TGlobals {
    // Report Size in bits, Report Count and Report ID; Push and Pop save and restore all three
    // together.
    uint32_t size = 0, count = 0, id = 0;
  };
  TGlobals g;
  std::vector<TGlobals> stack;
  uint64_t inBits = 0, outBits = 0;
  size_t i = 0;
  while (i < d.size()) {
    const auto prefix = static_cast<uint8_t>(d[i]);
    // A long item carries its data size in the byte after the prefix, then a tag byte; only its
    // length is used here.
    if (prefix == 0xFE) {  // long item: size, tag, data
      if (i + 1 >= d.size()) return false;
      i += 3 + static_cast<uint8_t>(d[i + 1]);
      continue;
    }
    // The two low bits give the data size, where code 3 means 4 bytes; e.g. 0x75 0x08 is a
    // one-byte Report Size of 8.
    const size_t len = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (i + 1 + len > d.size()) return false;
    uint32_t v = 0;
    // Item data is little-endian.
    for (size_t k = 0; k < len; ++k) v |= uint32_t{static_cast<uint8_t>(d[i + 1 + k])} << (8 * k);
    switch (prefix & 0xFC) {
      case 0x74: g.size = v; break;   // Report Size
      case 0x94: g.count = v; break;  // Report Count
      case 0x84: g.id = v; break;     // Report ID
      case 0xA4: stack.push_back(g); break;  // Push
      case 0xB4:                              // Pop
        if (stack.empty()) return false;
        g = stack.back();
        stack.pop_back();
        break;
      case 0x80:  // Input
        // Only items outside numbered reports count: after a Report ID item the fields belong to a
        // report with an id and are left out. E.g. Report Size 8 with Report Count 64 adds 512
        // bits.
        if (g.id == 0) inBits += uint64_t{g.size} * g.count;
        break;
      case 0x90:  // Output
        if (g.id == 0) outBits += uint64_t{g.size} * g.count;
        break;
      default: break;
    }
    i += 1 + len;
  }
  // The kernel's reports are at most a few kilobytes; anything larger is a broken descriptor.
  constexpr uint64_t kMaxBits = 8 * 4096;
  // A descriptor needs input and output fields; without either one the opening fails with EPROTO.
  if (inBits == 0 || outBits == 0 || inBits > kMaxBits || outBits > kMaxBits) return false;
  // Rounded up to whole bytes, plus one for the report id byte that HIDReadReport and
  // HIDWriteReport put in front: 512 bits give 65.
  inputLength = static_cast<uint32_t>((inBits + 7) / 8 + 1);
  outputLength = static_cast<uint32_t>((outBits + 7) / 8 + 1);
  return true;
}

std::unique_ptr<TQZ_HidReportPort> QZ_OpenHidrawPort(const std::string& path, int& errorCode) {
  // Non-blocking: every wait goes through poll in ReadReport with its own limit.
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    errorCode = errno;
    return nullptr;
  }
  auto fail = [&](int code) -> std::unique_ptr<TQZ_HidReportPort> {
    errorCode = code;
    ::close(fd);
    return nullptr;
  };
  // Ours alone while open, as the counter serves one program per interface.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
  int size = 0;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0) return fail(errno);
  hidraw_report_descriptor desc{};
  // Clamped so the kernel never copies more into desc.value than it holds.
  desc.size = static_cast<uint32_t>(std::clamp(size, 0, HID_MAX_DESCRIPTOR_SIZE));
  if (::ioctl(fd, HIDIOCGRDESC, &desc) != 0) return fail(errno);
  uint32_t in = 0, out = 0;
  if (!QZ_HidReportLengths(std::string_view(reinterpret_cast<const char*>(desc.value), desc.size), in, out))
    return fail(EPROTO);
  // From here on the port owns fd and the wake descriptor and closes both.
  const int wake = MakeWakeFd();
  if (wake < 0) return fail(errno);
  return std::make_unique<THidrawPort>(fd, wake, in, out);
}

// --- CDC worker ----------------------------------------------------------------------

// Reads block after block from the tty and sends the queued commands in
// between. Ends by itself after a read that brought nothing (the counter
// stopped) or a failure; the device finds that in CheckDeviceClosed. Stop()
// ends it at its next wait and joins it.
class TQZ_UsbThread {
 public:
  // The thread starts in the initializer, so the worker runs from construction until Stop; owner
  // must outlive it.
  TQZ_UsbThread(TQZ_UsbDevice& owner, int fd, int wakeFd)
      : FOwner(owner), FLogId(owner.FLogId), FFd(fd), FWakeFd(wakeFd),
        FThread([this](std::stop_token st) { Execute(st); }) {}
  ~TQZ_UsbThread() { Stop(); }
  TQZ_UsbThread(const TQZ_UsbThread&) = delete;
  TQZ_UsbThread& operator=(const TQZ_UsbThread&) = delete;

  // The wake-up ends a poll inside Gather at once, so the join waits at most for a write under
  // way.
  void Stop() {
    FThread.request_stop();
    SignalWake(FWakeFd);
    if (FThread.joinable()) FThread.join();
  }
  // Read by CdcCheckThreadEnd on another thread, hence atomic; set as the very last step of
  // Execute.
  bool Finished() const { return FFinished; }
  bool TooManyUsers() const { return FTooManyUsers; }

 private:
  enum class TGot { Bytes, Woken, Stopped, Failed };

  void Execute(std::stop_token stop) {
    LogIt(FLogId, "QZ_UsbThread started");
    try {
      // Each round sends at most one queued command, then reads one block; a command waiting
      // during a read wakes the read, which returns, so commands are not held back behind an idle
      // line.
      while (!FTerminated && !stop.stop_requested()) {
        SendNextCommand();
        if (FTerminated || stop.stop_requested()) break;
        ReadCDCBlock(stop);
      }
    } catch (const std::exception& e) {
      LogException(FLogId, "TQZ_UsbThread.Execute failed", &e);
      FErrorMessage = e.what();
      // Any exception ends the worker like a Terminate, and CdcCheckThreadEnd then sees it
      // finished.
      FLastError = 574;
    }
    LogIt(FLogId, "QZ_UsbThread terminated");
    FFinished = true;
  }

  void Terminate(uint32_t lastError, std::string message) {
    FLastError = lastError;
    FErrorMessage = std::move(message);
    LogError(FLogId, "### " + FErrorMessage + " ###");
    // Ends the loop in Execute after the current step; the device then finds Finished and
    // recovers.
    FTerminated = true;
  }

  void SendNextCommand() {
    std::string cmd;
    {
      // Taken out under the lock and written without it, so DeviceWrite is never held up by a slow
      // write.
      std::lock_guard lock(FOwner.FCmdLock);
      if (FOwner.FCmdList.empty()) return;
      cmd = std::move(FOwner.FCmdList.front());
      FOwner.FCmdList.pop_front();
    }
    if (cmd.empty()) {
      LogError(FLogId, "TQZ_UsbThread.SendNextCommand: cmd is empty");
      return;
    }
    int code = 0;
    const size_t written = WriteWithin(FFd, cmd, code);
    const std::string hex = AnsiToHex(cmd);
    if (written == cmd.size()) {
      if (FOwner.FLowLevelLog) LogIt(FLogId, "### QZ_UsbThread.SendNextCommand ok: " + hex + " ###");
      // A command with the high bit makes the counter clear its buffer and
      // start again; what it sent before belongs to the old settings.
      // 0x85 (resume, stop) and 0xBC..0xBF (start) do not.
      const auto first = cmd.size() > 1 ? static_cast<uint8_t>(cmd[1]) : 0;
      if ((first & 0x80) && first != QZ_CmdExtended && !(first >= 0xBC && first <= 0xBF)) {
        // A counter that serves too many users keeps its buffer, so its data is passed on instead
        // of being waited out.
        if (FTooManyUsers) {
          LogIt(FLogId, "### QZ_UsbThread.SendNextCommand: TooManyUsers -> Do not ignore data ###");
        } else {
          FIgnore = true;
          FIgnoreSince = FOwner.Now();
          LogIt(FLogId, "### QZ_UsbThread.SendNextCommand: IgnoreDataUntilStreamInterrupted ###");
          // What is already in the receive buffer came under the old settings, so it goes too.
          FOwner.FReceiveBuffer->Clear();
        }
      }
    } else if (code != 0) {
      // A write error ends the worker with the errno as the error; a short write without one ends
      // it with 1460.
      Terminate(static_cast<uint32_t>(code), fmt::format("QZ_UsbThread.SendNextCommand({})  failed ({}): {}", hex,
                                                         code, SystemMessage(code)));
    } else {
      Terminate(1460, fmt::format("QZ_UsbThread.SendNextCommand Timeout, requested={}, written={}, data={}",
                                  cmd.size(), written, hex));
    }
  }

  // Reads until FCarry holds `want` bytes or 200 ms have passed; `got` counts
  // the bytes that came. A wake-up (a command is waiting) ends an idle read.
  TGot Gather(size_t want, const std::stop_token& stop, size_t& got, int& code) {
    // got is added to, not reset, so across the header and the data calls it counts every byte of
    // one block for the statistics.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(TQZ_UsbDevice::kReadTimeoutMs);
    // FCarry may already hold bytes left after the previous block; then no read is needed at all.
    while (FCarry.size() < want) {
      if (stop.stop_requested()) return TGot::Stopped;
      const int left = MsLeft(deadline);
      if (left == 0) break;
      pollfd p[2] = {{FFd, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
      const int r = ::poll(p, 2, left);
      if (r < 0) {
        if (errno == EINTR) continue;
        code = errno;
        return TGot::Failed;
      }
      // The limit passed without anything readable: the caller compares FCarry with what it
      // wanted.
      if (r == 0) break;
      if (p[1].revents & POLLIN) {
        DrainWake(FWakeFd);
        if (stop.stop_requested()) return TGot::Stopped;
        // A wake-up ends only an idle read; once bytes of a block are in, the read goes on so the
        // block is not torn apart.
        if (FCarry.empty()) return TGot::Woken;
      }
      if (p[0].revents & POLLIN) {
        char buf[4096];
        const ssize_t n = ::read(FFd, buf, sizeof buf);
        if (n > 0) {
          FCarry.append(buf, static_cast<size_t>(n));
          got += static_cast<size_t>(n);
          continue;
        }
        // A terminal that reads 0 bytes although poll said readable has been hung up; EIO counts
        // as disconnected.
        if (n == 0) {  // end of file on a terminal: hung up
          code = EIO;
          return TGot::Failed;
        }
        if (errno == EAGAIN || errno == EINTR) continue;
        code = errno;
        return TGot::Failed;
      }
      // Hang-up or error without data to read: the line is gone.
      if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        code = EIO;
        return TGot::Failed;
      }
    }
    return TGot::Bytes;
  }

  bool PendingCommands() const {
    std::lock_guard lock(FOwner.FCmdLock);
    return !FOwner.FCmdList.empty();
  }

  // After a header that is not valid: on to the next magic word in what was
  // read, or, without one, keep only what may be the start of one.
  void Resynchronise() {
    // The search starts at 1, so the invalid header's own magic word, if any, is not found again.
    const size_t next = FCarry.find(kMagicBytes, 1);
    size_t skip = next;
    if (next == std::string::npos) {
      size_t keep = 0;
      // Up to three trailing 0xBF bytes may be the start of a magic word split across reads; e.g.
      // a carry ending in two 0xBF keeps those two and drops the rest.
      while (keep < 3 && keep < FCarry.size() && static_cast<uint8_t>(FCarry[FCarry.size() - 1 - keep]) == 0xBF)
        ++keep;
      skip = FCarry.size() - keep;
    }
    LogIt(FLogId, fmt::format("ReadCDCBlock: {} bytes skipped{}", skip,
                              next == std::string::npos ? ", no block start found" : " up to the next block start"));
    FCarry.erase(0, skip);
  }

  // The ignoring after a clearing command ends with the counter's cleared
  // buffer, or after kIgnoreLimit at the latest: a counter that never reports
  // one must not silence the stream for good.
  void CheckIgnoreLimit() {
    // Checked once per valid header, so ignoring ends at the first block after kIgnoreLimit, not
    // exactly on time.
    if (!FIgnore || FOwner.Now() - FIgnoreSince < TQZ_UsbDevice::kIgnoreLimit) return;
    FIgnore = false;
    LogError(FLogId,
             "ReadCDCBlock: Warning: no cleared buffer reported within 2 s, "
             "IgnoreDataUntilStreamInterrupted ended");
  }

  void ReadCDCBlock(const std::stop_token& stop) {
    size_t got = 0;
    size_t payloadBytes = 0;
    int code = 0;
    const TGot header = Gather(QZ_CdcHeaderSize, stop, got, code);
    if (header == TGot::Failed) {
      Terminate(static_cast<uint32_t>(code), fmt::format("ReadCDCBlock: ReadFile CDC-Header-Block failed ({}): {}",
                                                         code, SystemMessage(code)));
      return;
    }
    // Woken or Stopped: back to Execute, which sends the waiting command or ends.
    if (header != TGot::Bytes) return;
    // No byte came within the read limit and no whole header was left over: the counter has
    // stopped sending. With commands waiting the worker stays so they go out; otherwise it ends
    // and CheckDeviceClosed takes over.
    if (got == 0 && FCarry.size() < QZ_CdcHeaderSize) {
      if (PendingCommands()) {
        LogError(FLogId, "ReadCDCBlock: nothing received, but pending commands");
        return;
      }
      Terminate(1460, "ReadCDCBlock: nothing received, terminate Thread");
      return;
    }
    // Some bytes but no whole header: they are dropped, since nothing shows where the next block
    // starts.
    if (FCarry.size() < QZ_CdcHeaderSize) {
      FLastError = 11;
      LogError(FLogId, fmt::format("ReadCDCBlock: not enough bytes! requested={}, received={}, BlockData={}",
                                   QZ_CdcHeaderSize, FCarry.size(), HeaderWords(FCarry)));
      FCarry.clear();
      GlobalStatistic().AddBytesReceived(static_cast<uint32_t>(got), 0);
      return;
    }

    // From here on FCarry holds at least a whole header.
    const TQZ_CdcHeader h = QZ_ParseCdcHeader(reinterpret_cast<const uint8_t*>(FCarry.data()));
    if (FOwner.FBinSaveRawData) FOwner.SaveBinaryData(FCarry.data(), QZ_CdcHeaderSize);
    if (FOwner.FLowLevelLog) {
      LogIt(FLogId, "### CDC-Header-Block: " + h.WordsText() + " ###");
      LogIt(FLogId, h.OffsetText());
    }
    if (!h.Valid()) {
      FLastError = 11;
      LogError(FLogId, "ReadCDCBlock: CDC-Header-Block has bad format, BlockData=" + h.WordsText());
      // Keeps the carry from the next magic word on, so the following block can still be read.
      Resynchronise();
      GlobalStatistic().AddBytesReceived(static_cast<uint32_t>(got), 0);
      return;
    }

    if (const uint8_t id = h.UserId(); id != FOwner.FCFuserID) {
      FOwner.SetCFUserID(id);
      LogIt(FLogId, fmt::format("### ReadCDCBlock: CF-UserID={}", id));
    }
    FOwner.SetCFBufferAmount(h.BufferAmount());
    if (FOwner.FLowLevelLog)
      LogIt(FLogId, "### ReadCDCBlock: CF-UserBuffer amount " + GroupDigits(h.BufferAmount(), "."));
    // The counter's cleared buffer ends the ignoring after a clearing command, as the stream from
    // here on belongs to the new settings.
    if (h.BufferCleared()) {
      FOwner.FReceiveBuffer->Clear();
      LogIt(FLogId, "ReadCDCBlock: BufferCleared");
      if (FIgnore) {
        FIgnore = false;
        LogIt(FLogId, "ReadCDCBlock: Reset IgnoreDataUntilStreamInterrupted");
      }
    }
    CheckIgnoreLimit();
    if (h.HasChannelSelection()) {
      // The channel selection reaches the reader as a report of its own, ahead of the block's
      // payload.
      const std::string report = ChannelSelectionReport(h.ChannelSelection());
      FOwner.WriteReceived(report, true, "ReadCDCBlock: Receive buffer overflow, buffer cleared");
      // When raw saving is on, the header bytes have already been saved, so the report is saved
      // only otherwise.
      if (!FOwner.FBinSaveRawData) FOwner.SaveBinaryData(report.data(), report.size());
      LogIt(FLogId, "### ReadCDCBlock ChannelSelectionData added: " + AnsiToHex(report));
    }
    if (h.HasRepeatAddress()) FOwner.SetCFRepeatAddr(h.RepeatAddress());

    // The data follows the header; total counts both, since Gather measures FCarry from its start.
    const size_t total = QZ_CdcHeaderSize + h.DataLength;
    const TGot data = Gather(total, stop, got, code);
    if (data == TGot::Failed) {
      Terminate(static_cast<uint32_t>(code),
                fmt::format("ReadCDCBlock: ReadFile CDC-Block failed ({}): {}", code, SystemMessage(code)));
      return;
    }
    // Stopped keeps FCarry; the worker ends anyway.
    if (data == TGot::Stopped) return;
    // A block that came short is dropped whole, header included; its bytes still count for the
    // statistics.
    if (FCarry.size() < total) {
      FLastError = 11;
      LogError(FLogId, fmt::format("ReadCDCBlock: not enough bytes! requested={}, received={}, BlockData={}",
                                   h.DataLength, FCarry.size() - QZ_CdcHeaderSize, h.WordsText()));
      FCarry.clear();
      GlobalStatistic().AddBytesReceived(static_cast<uint32_t>(got), 0);
      return;
    }
    if (FOwner.FBinSaveRawData) FOwner.SaveBinaryData(FCarry.data() + QZ_CdcHeaderSize, h.DataLength);
    const std::string_view payload =
        std::string_view(FCarry).substr(QZ_CdcHeaderSize + h.StartPosition(), h.ByteCount);
    payloadBytes = payload.size();
    if (!payload.empty()) Deliver(h, payload);
    // Only the block goes; bytes of the next block read along with it stay for the next round.
    FCarry.erase(0, total);
    GlobalStatistic().AddBytesReceived(static_cast<uint32_t>(got), static_cast<uint32_t>(payloadBytes));
  }

  void Deliver(const TQZ_CdcHeader& h, std::string_view payload) {
    // Set for ignored payloads as well: any data counts as an answer when CdcCheckThreadEnd judges
    // an interruption.
    FOwner.FLastDataTicks = FOwner.Now().time_since_epoch().count();
    if (FIgnore) {
      LogIt(FLogId, fmt::format("### ReadCDCBlock.IgnoreDataUntilStreamInterrupted ({}): {}", payload.size(),
                                AnsiToHex(payload)));
      FOwner.FReceiveBuffer->SetReceivedDataIgnored();
    } else if (h.ToolsData()) {
      // The tools buffer is cleared and written again on overflow, without setting an error.
      if (!FOwner.FToolsBuffer->WriteAnsiString(payload)) {
        FOwner.FToolsBuffer->Clear();
        FOwner.FToolsBuffer->WriteAnsiString(payload);
      }
      if (FOwner.FLowLevelLog)
        LogIt(FLogId, fmt::format("### ReadCDCBlock ToolsData Received({}): {}", payload.size(), AnsiToHex(payload)));
    } else {
      FOwner.WriteReceived(payload, false, "ReadCDCBlock Buffer overflow -> Buffer cleared");
      if (FOwner.FLowLevelLog)
        LogIt(FLogId, fmt::format("### ReadCDCBlock ({}): {}", payload.size(), AnsiToHex(payload)));
      if (!FOwner.FBinSaveRawData) FOwner.SaveBinaryData(payload.data(), payload.size());
    }
    // The counter's status report 7FFA saying it serves too many users already.
    if (payload.size() == 21 && static_cast<uint8_t>(payload[2]) == 0x7F && static_cast<uint8_t>(payload[3]) == 0xFA &&
        payload.find("Too Many") != std::string_view::npos) {
      // Read by SendNextCommand on this thread and by CdcCheckThreadEnd on the device's thread,
      // hence atomic.
      FTooManyUsers = true;
      LogIt(FLogId, "ReadCDCBlock: Too Many Users");
    }
  }

  TQZ_UsbDevice& FOwner;
  int FLogId;
  int FFd;
  int FWakeFd;
  std::string FCarry;  // read, not yet taken as a block
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FTooManyUsers{false};
  bool FIgnore = false;  // FIgnoreDataUntilStreamInterrupted
  SteadyClock::time_point FIgnoreSince{};
  uint32_t FLastError = 0;
  std::string FErrorMessage;
  std::jthread FThread;  // last: starts when everything else exists
};

// --- HID worker ----------------------------------------------------------------------

// Sends a waiting record, reads one report, puts its payload into the
// receive buffer; again. A failed read suspends it until a command comes or
// it is stopped; the device finds the suspension in CheckDeviceClosed.
class THIDThread {
 public:
  // Started in the initializer; owner must outlive it, and its port must be set before
  // construction.
  explicit THIDThread(TQZ_UsbDevice& owner)
      : FOwner(owner), FLogId(owner.FLogId), FThread([this](std::stop_token st) { Execute(st); }) {}
  ~THIDThread() { Stop(); }
  THIDThread(const THIDThread&) = delete;
  THIDThread& operator=(const THIDThread&) = delete;

  // WakeWorkerLocked must be called with FCmdLock held; it ends a port read under way as well as a
  // suspension.
  void Stop() {
    FThread.request_stop();
    {
      std::lock_guard lock(FOwner.FCmdLock);
      FOwner.WakeWorkerLocked();
    }
    if (FThread.joinable()) FThread.join();
  }

 private:
  void Execute(std::stop_token stop) {
    try {
      while (!stop.stop_requested()) {
        // A command of several records goes out whole before the next read,
        // which may wait for a report.
        while (!stop.stop_requested() && SendWaitingRecord(true)) {
        }
        std::string data;
        // Also true for a read that brought nothing, with data empty; false only for a failure,
        // which the device finds as FHidSuspended.
        if (!FOwner.HIDReadReport(data, stop)) {
          if (stop.stop_requested()) break;
          LogIt(FLogId, "################### HIDThread.Suspend ####################");
          std::unique_lock lock(FOwner.FCmdLock);
          FOwner.FHidSuspended = true;
          // Waits for DeviceWrite to set FHidResumeAsked, or for the stop; the flag is reset so
          // the next suspension waits again.
          FOwner.FHidResume.wait(lock, stop, [this] { return FOwner.FHidResumeAsked; });
          FOwner.FHidResumeAsked = false;
          FOwner.FHidSuspended = false;
          continue;
        }
        if (!data.empty()) Deliver(data);
      }
    } catch (const std::exception& e) {
      LogException(FLogId, "THIDThread.Execute failed", &e);
      // Counts as a failed read: the device's check recovers.
      std::lock_guard lock(FOwner.FCmdLock);
      FOwner.FHidSuspended = true;
    }
    LogIt(FLogId, "################### HIDThread.Terminated ####################");
    // What was queued before the stop (the stop command of a close) still goes out.
    while (HasWaitingRecord()) {
      LogIt(FLogId, "################### HIDThread Abschluss-Kdo ####################");
      if (!SendWaitingRecord(false)) break;
    }
  }

  bool HasWaitingRecord() const {
    std::lock_guard lock(FOwner.FCmdLock);
    return !FOwner.FCmdList.empty();
  }

  bool SendWaitingRecord(bool applyIgnoreRule) {
    std::string record;
    bool starts = false;
    {
      std::lock_guard lock(FOwner.FCmdLock);
      if (FOwner.FCmdList.empty()) return false;
      // Copied, not taken: the record leaves the queue only after its write succeeded.
      record = FOwner.FCmdList.front();
      starts = FOwner.FCmdStarts.front();
    }
    LogIt(FLogId, "### HIDThread: zuerst Kommando senden ###");
    if (!FOwner.HIDWriteReport(record)) return false;
    {
      // Only this thread takes records out, so the front is still ours.
      std::lock_guard lock(FOwner.FCmdLock);
      FOwner.FCmdList.pop_front();
      FOwner.FCmdStarts.pop_front();
    }
    // On HID every command with the high bit but 0x85 clears the counter's
    // buffer, the start command 0xBE included (the HID start is 0x01).
    const auto first = static_cast<uint8_t>(record[1]);
    if (applyIgnoreRule && starts && (first & 0x80) && first != QZ_CmdExtended) {
      FIgnore = true;
      FIgnoreSince = FOwner.Now();
      LogIt(FLogId, "### HIDThread: IgnoreDataUntilStreamInterrupted ###");
      FOwner.FReceiveBuffer->Clear();
    }
    return true;
  }

  // data: the payload's length byte, then the payload.
  void Deliver(const std::string& data) {
    // data[0] was set by HIDReadReport to the payload length; the min keeps a bad count inside the
    // string.
    const size_t n = std::min<size_t>(static_cast<uint8_t>(data[0]), data.size() - 1);
    const std::string_view payload(data.data() + 1, n);
    // Tested on every report, so ignoring ends within one read limit after kIgnoreLimit.
    if (FIgnore && FOwner.Now() - FIgnoreSince >= TQZ_UsbDevice::kIgnoreLimit) {
      FIgnore = false;
      LogError(FLogId,
               "HIDThread: Warning: no cleared buffer reported within 2 s, "
               "IgnoreDataUntilStreamInterrupted ended");
    }
    if (payload.empty()) return;
    FOwner.FLastDataTicks = FOwner.Now().time_since_epoch().count();
    // An all-zero payload is taken as the counter's cleared buffer: the receive buffer is cleared
    // and any ignoring ends.
    if (AllZero(payload)) {
      FOwner.FReceiveBuffer->Clear();
      LogIt(FLogId,
            "################### HIDThread: Null-String empfangen -> Empfangspuffer gelöscht #####################");
      if (FIgnore) {
        FIgnore = false;
        LogIt(FLogId, "################### HIDThread: Reset IgnoreDataUntilStreamInterrupted");
      }
      return;
    }
    if (FIgnore) {
      LogIt(FLogId, fmt::format("################### HIDThread: IgnoreDataUntilStreamInterrupted ({}): {}",
                                payload.size(), AnsiToHex(payload)));
      FOwner.FReceiveBuffer->SetReceivedDataIgnored();
      return;
    }
    FOwner.WriteReceived(payload, false, "################### HIDThread: Buffer overflow -> Buffer cleared");
    if (FOwner.FLowLevelLog)
      LogIt(FLogId, fmt::format("####   HIDThread: read({})={}", payload.size(), AnsiToHex(payload)));
  }

  TQZ_UsbDevice& FOwner;
  int FLogId;
  bool FIgnore = false;  // FIgnoreDataUntilStreamInterrupted
  SteadyClock::time_point FIgnoreSince{};
  std::jthread FThread;  // last: starts when everything else exists
};

// --- device ----------------------------------------------------------------------------

TQZ_UsbDevice::TQZ_UsbDevice(int logId, const TQZ_UsbIdentity& identity)
    : TQZ_BaseDevice(logId), FIdentity(identity), FNickName(QZ_UsbNickName(identity.SerialNumber)) {
  // The path is the device's identity: IsEqual compares it.
  FDevType = identity.Type;
  FDevicePath = identity.DevicePath;
  if (!identity.SerialNumber.empty()) {
    std::string error;
    const int64_t value = QZ_UsbSerialNumberValue(identity.SerialNumber, &error);
    if (!error.empty()) LogError(FLogId, error);
    // A serial number that yields a negative value is kept as 0xFFFFFFFF; an empty one leaves
    // FSerialNumberValue unchanged.
    FSerialNumberValue = value < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
  }
}

TQZ_UsbDevice::~TQZ_UsbDevice() {
  // ClosePort sends the stop commands; it returns at once when nothing is open.
  ClosePort();
  {
    std::lock_guard lock(FPortLock);
    CloseDevice(false);  // a worker left after a failed recovery, if any
  }
  // The wake descriptor lives as long as the device: OpenDevice creates it once and reopenings
  // reuse it.
  if (FWakeFd >= 0) ::close(FWakeFd);
}

std::string TQZ_UsbDevice::PortDisplayName() const { return QZ_UsbDisplayName(FIdentity); }
bool TQZ_UsbDevice::IsBootloader() const { return QZ_UsbIsBootloader(FIdentity); }
bool TQZ_UsbDevice::IsValidUsbState() const { return QZ_UsbIsValidState(FIdentity); }
uint32_t TQZ_UsbDevice::SerialNumberValue() const { return FSerialNumberValue; }

std::string TQZ_UsbDevice::ToString() const {
  return fmt::format("{}: Port={}, Name={}", DeviceTypeName(FDevType), FDevicePath, PortDisplayName());
}

bool TQZ_UsbDevice::IsEqual(const TQZ_BaseDevice* other) const {
  if (other == this) return true;
  const auto* usb = dynamic_cast<const TQZ_UsbDevice*>(other);
  return usb && usb->FDevicePath == FDevicePath;
}

std::chrono::steady_clock::time_point TQZ_UsbDevice::Now() const {
  return FClock ? FClock() : SteadyClock::now();
}

void TQZ_UsbDevice::SetCFBufferAmount(uint32_t amount) { FCFBufferAmount = amount; }
void TQZ_UsbDevice::SetCFRepeatAddr(uint32_t address) { FCFRepeatAddr = address; }

bool TQZ_UsbDevice::IsHandleClosed() const {
  std::lock_guard lock(FPortLock);
  // CDC checks the terminal handle, HID the port under FCmdLock, in the lock order FPortLock then
  // FCmdLock.
  if (IsCdc()) return FDevHandle < 0;
  std::lock_guard cmd(FCmdLock);
  return !FHidPort;
}

void TQZ_UsbDevice::QuitError() {
  TQZ_BaseDevice::QuitError();
  // Lets the next disconnection and the next opening failure be logged again.
  FSuppressErrorDisconnected = false;
  FSuppressErrorOpen = false;
}

uint32_t TQZ_UsbDevice::PendingCmdsCount() const {
  std::lock_guard lock(FCmdLock);
  return static_cast<uint32_t>(FCmdList.size());
}

std::string TQZ_UsbDevice::StartCommand() const {
  // The tools context starts with its own command; a HID bootloader gets no start, so OpenPort
  // sends nothing.
  if (FContextTool) return kToolsStartCommand;
  if (!IsCdc() && IsBootloader()) return {};
  return CmdStartSending(FUserID, FDevType);
}

// Always with the CDC type, whatever FDevType is; RecoverFromUSBError uses it as the last choice
// of resume command.
std::string TQZ_UsbDevice::CdcStartCommand() const { return CmdStartSending(FUserID, QZ_CDC); }

// --- opening and closing ----------------------------------------------------------

bool TQZ_UsbDevice::OpenFailed(int code, const std::string& context, std::string& errorText) {
  SetSystemError(static_cast<uint32_t>(code), context);
  errorText = ErrorMessage();
  // Logged once until QuitError clears FSuppressErrorOpen, so repeated reopen attempts during
  // recovery do not fill the log.
  if (!FSuppressErrorOpen) LogError(FLogId, errorText);
  FSuppressErrorOpen = true;
  // Kept for RecoverFromUSBError, which re-arms recovery only when the device was not found.
  FLastOpenErrno = code;
  if (FDevHandle >= 0) ::close(FDevHandle);
  FDevHandle = -1;
  return false;
}

bool TQZ_UsbDevice::OpenCdcHandle(std::string& errorText) {
  const std::string openText = "Error open Q+Z device \"" + PortDisplayName() + "\"";
  // Non-blocking: every wait of the worker is a poll with its own limit.
  int code = 0;
  TQZ_TtyStep step;
  FDevHandle = QZ_OpenCounterTty(FDevicePath, code, step);
  if (FDevHandle < 0) {
    // Each failed step gets its own context text for the error.
    const std::string context = step == TQZ_TtyStep::Open          ? openText
                                : step == TQZ_TtyStep::GetSettings ? "Error GetCommTimeouts " + PortDisplayName()
                                                                   : "Error SetCommTimeouts " + PortDisplayName();
    return OpenFailed(code, context, errorText);
  }
  // The logged limits are the ones Gather (200 ms per read) and WriteWithin (20 ms a byte) keep by
  // poll.
  LogIt(FLogId,
        "CDC Thread Read Timeouts: ReadIntervalTimeout=0, ReadTotalTimeoutMultiplier=0, "
        "ReadTotalTimeoutConstant=200");
  LogIt(FLogId, "Write Timeouts: WriteTotalTimeoutMultiplier=20, WriteTotalTimeoutConstant=0");
  return true;
}

bool TQZ_UsbDevice::OpenDevice(bool clearBuffer, std::string& errorText) {
  if (IsCdc()) {
    if (!OpenCdcHandle(errorText)) return false;
    // A successful opening clears the old error; RecoverFromUSBError saves an interruption error
    // beforehand for this reason.
    QuitError();
    // Recovery passes false and decides itself whether the old data stays.
    if (clearBuffer) FReceiveBuffer->Clear();
    {
      std::lock_guard lock(FCmdLock);
      if (FWakeFd < 0) FWakeFd = MakeWakeFd();
      // Commands queued for the previous handle are dropped; from here DeviceWrite accepts new
      // ones.
      FCmdList.clear();
      FAcceptCommands = true;
    }
    FThreadNilLogged = false;
    // Created last: the worker reads FDevHandle and the queue as soon as it runs.
    FUsbThread = std::make_unique<TQZ_UsbThread>(*this, FDevHandle, FWakeFd);
    LogIt(FLogId, "FCDCThread created, suspended=False");
    return true;
  }

  int code = 0;
  // FHidOpener, when set, replaces the hidraw port; a null result without an error code counts as
  // ENODEV.
  auto port = FHidOpener ? FHidOpener(FDevicePath, code) : QZ_OpenHidrawPort(FDevicePath, code);
  const std::string openText = "Error open Q+Z device \"" + PortDisplayName() + "\"";
  if (!port) return OpenFailed(code ? code : ENODEV, openText, errorText);
  // A report must hold the length byte and the two pointers (with id and the unused byte: 11).
  if (port->InputReportByteLength() < 11 || port->OutputReportByteLength() < 2)
    return OpenFailed(EPROTO, openText, errorText);
  FInputReportByteLength = port->InputReportByteLength();
  FOutputReportByteLength = port->OutputReportByteLength();
  // 0xFFFF means no earlier read pointer, so the first report is not compared; the last report
  // string is cleared so the first report never counts as a duplicate.
  FSaveColdfireVariable2 = 0xFFFF;
  FletzterDebugStr.clear();
  QuitError();
  {
    std::lock_guard lock(FCmdLock);
    // The port is set under FCmdLock, since WakeWorkerLocked and IsHandleClosed read it under that
    // lock.
    FHidPort = std::move(port);
    FCmdList.clear();
    FCmdStarts.clear();
    FHidSuspended = false;
    FHidResumeAsked = false;
    FAcceptCommands = true;
  }
  FThreadNilLogged = false;
  FHIDThread = std::make_unique<THIDThread>(*this);
  return true;
}

bool TQZ_UsbDevice::OpenPort(std::string& errorText) {
  std::lock_guard lock(FPortLock);
  // Any earlier opening, even a half one left by a failed recovery, is closed first, stop commands
  // included.
  if (FPortIsOpened || FUsbThread || FHIDThread || !IsHandleClosed()) ClosePort();
  GlobalStatistic().Reset();
  LogIt(FLogId, fmt::format("### Open Device {}{}, Self={} ###", ToString(), FBlockingIO ? " (BlockingIO)" : "",
                            reinterpret_cast<uintptr_t>(this)));
  FCFuserID = QZ_NoUserID;
  FCFBufferAmount = 0;
  FCloseRequested = false;
  FRecoverNeeded = false;
  FSuppressRecoverClose = false;
  FNoAnswerCounter = 0;
  // true clears the receive buffer: a new opening starts without old data.
  if (!OpenDevice(true, errorText)) return false;
  FPortIsOpened = true;
  const std::string start = StartCommand();
  if (!start.empty()) {
    // The start command goes through the queue like any command; on failure the device closes
    // without stop commands.
    if (!DeviceWrite(start)) {
      CloseDevice(false);
      FPortIsOpened = false;
      SetError(QZ_WriteError, "Can not write to device");
      errorText = ErrorMessage();
      LogError(FLogId, errorText);
      return false;
    }
    LogIt(FLogId, "{" + AnsiToHex(start) + "}");
  }
  LogIt(FLogId, "### Device opened " + ToString() + " ###");
  return true;
}

void TQZ_UsbDevice::StopCdcWorker() {
  {
    std::lock_guard lock(FCmdLock);
    // DeviceWrite refuses from here on, so nothing new is queued for a worker that is stopping.
    FAcceptCommands = false;
  }
  FUsbThread.reset();  // stops and joins
}

void TQZ_UsbDevice::StopHidWorker() {
  {
    std::lock_guard lock(FCmdLock);
    FAcceptCommands = false;
  }
  if (!FHIDThread) return;
  // Nothing is refused here that CloseDevice already queued: the worker sends the queue out before
  // it ends.
  FHIDThread.reset();  // stops and joins; the queued records go out first
  LogIt(FLogId, "### HID thread terminated ###");
}

void TQZ_UsbDevice::CloseCdcHandle() {
  if (FDevHandle < 0) return;
  // Closing releases the advisory lock as well.
  if (::close(FDevHandle) != 0) {
    SetLastSystemError("Error close Q+Z device \"" + PortDisplayName() + "\"");
    LogError(FLogId, ErrorMessage());
  }
  FDevHandle = -1;
}

// With sendStopCommands false (recovery, a hardware fault) no stop is sent, and on CDC the queued
// commands are dropped too.
void TQZ_UsbDevice::CloseDevice(bool sendStopCommands) {
  std::vector<std::string> stops;
  if (sendStopCommands) {
    if (FContextTool && !IsBootloader()) stops.push_back(kStopToolsCommand);
    stops.push_back(CmdStopSending());
  }
  if (IsCdc()) {
    // The worker goes first, joined, so nothing reads or writes the handle
    // while it closes; the commands still queued and the stop commands follow
    // on this thread.
    StopCdcWorker();
    std::deque<std::string> rest;
    {
      std::lock_guard lock(FCmdLock);
      rest.swap(FCmdList);
    }
    if (FDevHandle >= 0 && sendStopCommands) {
      // A short pause after the worker's end before the commands are written directly.
      std::this_thread::sleep_for(10ms);
      // The stops get the length byte here, as DeviceWrite would give them; the queued commands
      // have theirs already.
      for (const auto& s : stops) rest.push_back(std::string(1, static_cast<char>(s.size())) + s);
      for (const auto& c : rest) {
        int code = 0;
        if (c.empty()) continue;
        // The first command that fails ends the sending: what follows it would not be understood
        // either.
        if (WriteWithin(FDevHandle, c, code) != c.size()) {
          LogError(FLogId, fmt::format("CDCClose: command {} not sent ({}): {}", AnsiToHex(c), code,
                                       code ? SystemMessage(code) : std::string("timeout")));
          break;
        }
      }
      LogIt(FLogId, "CDCClose: Close Handle after Thread End");
    } else if (!rest.empty()) {
      LogIt(FLogId, fmt::format("CDCClose: {} commands dropped", rest.size()));
    }
    CloseCdcHandle();
    return;
  }

  // Queued through DeviceWrite while the worker still runs, so its final flush sends them before
  // it ends.
  if (FHIDThread && !IsBootloader())
    for (const auto& s : stops) DeviceWrite(s);
  StopHidWorker();
  std::unique_ptr<TQZ_HidReportPort> port;
  {
    std::lock_guard lock(FCmdLock);
    port = std::move(FHidPort);
    FCmdList.clear();
    FCmdStarts.clear();
  }
  // Destroying the port closes the hidraw node and its wake descriptor, which also releases the
  // advisory lock.
  port.reset();
}

void TQZ_UsbDevice::ClosePort() {
  std::lock_guard lock(FPortLock);
  // A recovery left pending by a failed reopen must not reopen the device after this close.
  FRecoverNeeded = false;
  if (!FPortIsOpened && !FUsbThread && !FHIDThread && IsHandleClosed()) return;
  LogIt(FLogId, "### Close Device " + ToString() + " ###");
  // Set before the close, so CdcCheckThreadEnd does not take the worker's end for an interruption.
  FCloseRequested = true;
  CloseDevice(true);
  FPortIsOpened = false;
  LogIt(FLogId, fmt::format("### Device Closed {}, Self={} ###", ToString(), reinterpret_cast<uintptr_t>(this)));
}

// --- commands ----------------------------------------------------------------------------

bool TQZ_UsbDevice::DeviceWrite(const std::string& data) {
  // The length byte goes in front of every command: a longer one would be
  // announced with its length modulo 256.
  if (data.size() > kMaxCommandLength) {
    // E.g. with kMaxCommandLength 255 a 300-byte command would be announced as 44 bytes.
    SetError(QZ_CmdIgnored, fmt::format("CMD too long ({})", data.size()));
    LogError(FLogId, ErrorMessage());
    return false;
  }
  std::lock_guard lock(FCmdLock);
  if (!FAcceptCommands) {
    SetError(QZ_DeviceNotConnected, "UsbDevice: port not open, command not sent: " + AnsiToHex(data));
    LogError(FLogId, ErrorMessage());
    return false;
  }
  if (IsCdc()) {
    // An empty command is queued empty; SendNextCommand and CloseDevice skip it without sending.
    FCmdList.push_back(data.empty() ? std::string() : std::string(1, static_cast<char>(data.size())) + data);
  } else {
    LogIt(FLogId, "### HIDThread.WriteCommand " + AnsiToHex(data));
    // An empty command queues nothing and wakes nobody, yet counts as sent.
    if (data.empty()) return true;
    // Length byte and command, cut into records; the last one padded with zeros.
    const std::string stream = std::string(1, static_cast<char>(data.size())) + data;
    const size_t size = HIDRecordSize();
    // E.g. with a record size of 8, a 10-byte command gives an 11-byte stream: records of 8 and of
    // 3 padded to 8, the first one marked as a start.
    for (size_t at = 0; at < stream.size(); at += size) {
      std::string record = stream.substr(at, size);
      record.resize(size, '\0');
      FCmdList.push_back(std::move(record));
      FCmdStarts.push_back(at == 0);
    }
    // Lets a worker suspended after a failed read go on, as a command may bring the counter back.
    FHidResumeAsked = true;
  }
  WakeWorkerLocked();
  return true;
}

// Called with FCmdLock held. CDC wakes the poll through the eventfd; HID wakes both a port read
// and a suspension.
void TQZ_UsbDevice::WakeWorkerLocked() {
  if (IsCdc()) {
    SignalWake(FWakeFd);
    return;
  }
  if (FHidPort) FHidPort->Wake();
  FHidResume.notify_all();
}

// --- the receive buffer ------------------------------------------------------------------

void TQZ_UsbDevice::WriteReceived(std::string_view bytes, bool insert, const char* logText) {
  // One attempt; when the buffer is full it is cleared and the bytes written once more, whose
  // result is not checked.
  auto put = [&] { return insert ? FReceiveBuffer->InsertAnsiString(bytes) : FReceiveBuffer->WriteAnsiString(bytes); };
  if (put()) return;
  // Nobody reads fast enough: the backlog goes. The error comes before the
  // clear, so a reader that finds the buffer cleared finds the reason too.
  SetError(QZ_Err_ReceiveBufferOverflow, kOverflowText);
  LogError(FLogId, logText);
  FReceiveBuffer->Clear();
  put();
}

// --- HID reports -------------------------------------------------------------------------

bool TQZ_UsbDevice::HIDReadReport(std::string& data, const std::stop_token& stop) {
  data.clear();
  std::string raw;
  int code = 0;
  // A failure suspends the worker; only errors of the Disconnected set mark the device as not
  // connected.
  auto failed = [&](const char* context) {
    SetSystemError(static_cast<uint32_t>(code), context);
    LogError(FLogId, ErrorMessage());
    if (Disconnected(code)) MarkDisconnected(code);
    return false;
  };
  const auto first = FHidPort->ReadReport(raw, kReadTimeoutMs, code);
  // Nothing came (time limit or wake-up): true with empty data, so the worker sends waiting
  // commands and reads again.
  if (first == TQZ_HidReportPort::TRead::Nothing) return true;
  if (first == TQZ_HidReportPort::TRead::Failed) return failed("HIDReadOneReport: ReadFile failed");

  // The kernel leaves out the report id; with it in front the bytes stand
  // where the report layout counts them: 0 id, 1 length byte B, 2 .. n-10
  // payload, n-9 .. n-6 write pointer, n-5 .. n-2 read pointer, n-1 unused.
  std::string rep(1, '\0');
  rep += raw;
  const size_t n = rep.size();
  // Compared before the checks below, so an invalid report also counts for the next duplicate
  // test.
  FHIDDoppelterString = rep == FletzterDebugStr;
  if (FHIDDoppelterString && FLowLevelLog)
    LogIt(FLogId, "################### duplicated string #####################");
  FletzterDebugStr = rep;
  // An empty read leaves only the id byte: taken for a failed read, so the worker suspends.
  if (n == 1) {
    if (FLowLevelLog) LogIt(FLogId, "###################   HIDReadReport: 0 Bytes read   #####################");
    return false;
  }
  // n includes the id byte, as FInputReportByteLength does; a report of the wrong size suspends
  // the worker.
  if (n < 11 || n > FInputReportByteLength) {
    LogError(FLogId, fmt::format("################### unexpected byte count, expected={}, got={}, new={}",
                                 FInputReportByteLength, AnsiToHex(rep), n));
    return false;
  }
  const auto b = static_cast<uint8_t>(rep[1]);
  // B counts the payload and the two pointers: below 8 it would announce a
  // negative payload.
  if (b < 8) {
    LogError(FLogId, fmt::format("HIDReadReport: length byte {} below 8, report dropped: {}", b, AnsiToHex(rep)));
    return true;
  }

  std::string pointers;
  // Everything fits in this report when B plus the id and length bytes stays within n-1. E.g. n 65
  // and B 100: this report gives the length byte and 62 bytes, each following report 63 more,
  // until B+1 = 101 bytes are in; the last 8 are the pointers, leaving 92 = B-8 bytes of payload.
  if (b > n - 3) {
    // The payload and the pointers continue in the following reports, in
    // their bytes 1 .. n-2.
    if (FLowLevelLog)
      LogIt(FLogId, fmt::format("####   HIDReadReport: read more than one report usb_len={}(0x{:02X})", b, b));
    data.assign(rep, 1, n - 2);
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kReadTimeoutMs);
    while (data.size() < size_t{b} + 1) {
      // Each continuation read waits at least 1 ms, even just at the deadline.
      const auto r = FHidPort->ReadReport(raw, static_cast<uint32_t>(std::max(MsLeft(deadline), 1)), code);
      if (r == TQZ_HidReportPort::TRead::Failed) return failed("HIDReadOneReport: ReadFile failed");
      if (r == TQZ_HidReportPort::TRead::Nothing) {
        // A wake-up for a command does not end the report; a stop or the time limit does.
        if (stop.stop_requested() || MsLeft(deadline) == 0) {
          code = 0;
          LogError(FLogId, "HIDReadReport: the report's continuation did not come");
          return false;
        }
        continue;
      }
      if (raw.size() + 1 < 3) continue;  // no data bytes in it
      data.append(raw, 0, raw.size() - 1);
    }
    data.resize(size_t{b} + 1);
    pointers = data.substr(data.size() - 8);
    data.resize(data.size() - 8);
    if (FLowLevelLog) LogIt(FLogId, "#### counter cleared, data=" + AnsiToHex(pointers));
  } else {
    // In one report: bytes 1 .. n-10 are the length byte and the payload room, n-9 .. n-2 the
    // pointers. E.g. n 65 and B 20: data is 55 bytes, of which the first 12 after the length byte
    // are payload.
    data.assign(rep, 1, n - 10);
    pointers = rep.substr(n - 9, 8);
  }

  const uint32_t writePointer = BigEndian32(pointers, 0);
  const uint32_t readPointer = BigEndian32(pointers, 4);
  // The read pointer before this report's payload, in its low 16 bits; it should equal the read
  // pointer saved from the previous report.
  const auto expected = static_cast<uint16_t>((readPointer & 0xFFFF) - (b - 8u));
  if (FSaveColdfireVariable2 != 0xFFFF && expected != FSaveColdfireVariable2 && FLowLevelLog)
    LogIt(FLogId, fmt::format("################### unexpected counter! old={:04X} neu={:04X}", FSaveColdfireVariable2,
                              expected));
  FSaveColdfireVariable2 = static_cast<uint16_t>(readPointer & 0xFFFF);
  // A report whose length byte fills it exactly: B = n-3.
  FHIDFullReport = n == size_t{b} + 3;
  // From here on data[0] holds the payload length, which THIDThread's Deliver reads.
  data[0] = static_cast<char>(b - 8);
  if (FLowLevelLog)
    LogIt(FLogId, fmt::format("####   HIDReadReport: Schreibzeiger/Lesezeiger: {:08X} {:08X}", writePointer,
                              readPointer));
  const size_t payload = std::min<size_t>(b - 8u, data.size() - 1);
  if (payload > 0) SaveBinaryData(data.data() + 1, payload);
  GlobalStatistic().AddBytesReceived(static_cast<uint32_t>(n), static_cast<uint32_t>(payload));
  return true;
}

bool TQZ_UsbDevice::HIDWriteReport(std::string_view record) {
  // hidraw takes the report id as the first byte; id 0 is for a device without numbered reports.
  std::string report(1, '\0');  // report id 0
  report += record;
  int code = 0;
  if (!FHidPort->WriteReport(report, code)) {
    // A write that timed out leaves code 0: then the error is a plain write error.
    if (code != 0)
      SetSystemError(static_cast<uint32_t>(code), "HIDWriteReport: WriteFile  failed");
    else
      SetError(QZ_WriteError, "HIDWriteReport failed");
    LogError(FLogId, ErrorMessage());
    if (Disconnected(code)) MarkDisconnected(code);
    return false;
  }
  if (FLowLevelLog) LogIt(FLogId, "#### HIDWriteReport: --> " + AnsiToHex(report));
  return true;
}

void TQZ_UsbDevice::MarkDisconnected(int code) {
  SetError(QZ_DeviceNotConnected, fmt::format("{}: ({})={}", PortDisplayName(), code, SystemMessage(code)));
  // exchange logs only the first disconnection until QuitError resets the flag.
  if (!FSuppressErrorDisconnected.exchange(true)) LogError(FLogId, ErrorMessage());
}

// --- the stream's end and the recovery -----------------------------------------------------

bool TQZ_UsbDevice::CheckDeviceClosed() {
  // Under FPortLock, so the check and its recovery never overlap an OpenPort or ClosePort.
  std::lock_guard lock(FPortLock);
  return IsCdc() ? CdcCheckThreadEnd() : HidCheckDeviceClosed();
}

bool TQZ_UsbDevice::CdcCheckThreadEnd() {
  if (!FUsbThread) {
    // Logged once per opening; OpenDevice clears FThreadNilLogged.
    if (!FThreadNilLogged) LogIt(FLogId, "CDCCheckThreadEnd: Thread=nil");
    FThreadNilLogged = true;
    // A recovery whose reopening did not find the device is retried on each check.
    if (FRecoverNeeded) RecoverFromUSBError();
    return true;
  }
  // A running worker: the port is still open.
  if (!FUsbThread->Finished()) return false;

  LogIt(FLogId, "TQZ_UsbDevice.CDCCheckThreadEnd: Thread terminated");
  const bool tooManyUsers = FUsbThread->TooManyUsers();
  // The finished worker is joined; its queued commands and the handle go with it, nothing is sent.
  StopCdcWorker();
  {
    std::lock_guard lock(FCmdLock);
    FCmdList.clear();
  }
  LogIt(FLogId, "UsbCloseHandle");
  CloseCdcHandle();
  LogIt(FLogId, "UsbHandle closed " + PortDisplayName() + ", " + ToString());
  LogIt(FLogId, "Free CDC Thread");
  FPortIsOpened = false;

  if (tooManyUsers) {
    LogIt(FLogId, "UsbDevice reports too many users -> no recover");
  } else if (FReceivedSec == 0) {
    SetError(QZ_HardwareFault, kNoDataText);
    LogError(FLogId, std::string(kNoDataText) + " -> no recover");
  } else if (!FCloseRequested) {
    // FNoAnswerCounter starts again only when data came after the last interruption. E.g. the
    // first interruption sets the error and counts 1; a recovery that brings no data ends in a
    // count of 2 without setting the error again.
    if (FLastDataTicks.load() > FNoAnswerTime.time_since_epoch().count()) FNoAnswerCounter = 0;
    if (FNoAnswerCounter == 0) SetError(QZ_Err_DataTransferInterrupted, kInterruptedText);
    FNoAnswerTime = Now();
    ++FNoAnswerCounter;
    LogError(FLogId, fmt::format("CDCCheckThreadEnd {} ({}) ErrorCode={}", kInterruptedText, FNoAnswerCounter,
                                 ResultName(ErrorCode())));
    // Only an end that no close asked for leads to a reopening.
    RecoverFromUSBError();
  }
  return true;
}

bool TQZ_UsbDevice::HidCheckDeviceClosed() {
  if (!FHIDThread) {
    if (FRecoverNeeded) RecoverFromUSBError();
    return true;
  }
  {
    std::lock_guard lock(FCmdLock);
    // A worker that is not suspended still reads: not closed.
    if (!FHidSuspended) return false;
  }
  FPortIsOpened = false;
  if (FReceivedSec != 0) {
    // After the recovery, true only when the error is QZ_DeviceNotConnected, e.g. when the
    // reopening found the device gone.
    RecoverFromUSBError();
    return ErrorCode() == QZ_DeviceNotConnected;
  }
  SetError(QZ_HardwareFault, kNoDataText);
  LogError(FLogId, std::string(kNoDataText) + " -> no recover");
  // Closed without stop commands; nothing reopens it.
  CloseDevice(false);
  return true;
}

void TQZ_UsbDevice::RecoverFromUSBError() {
  // Guards against a recovery started from within another.
  if (FRecoverIsRunning) {
    LogError(FLogId, "##### RecoverFromUSBError cancel: RecoverIsRunning #####");
    return;
  }
  LogIt(FLogId, "##### RecoverFromUSBError #####");
  FRecoverIsRunning = true;
  FRecoverNeeded = false;
  // The close is logged once per opening; OpenPort clears FSuppressRecoverClose.
  if (!FSuppressRecoverClose) LogIt(FLogId, "### Close Device " + ToString() + " ###");
  FSuppressRecoverClose = true;
  // No stop commands: queued commands of the lost stream are dropped.
  CloseDevice(false);
  std::this_thread::sleep_for(kRecoverPause);

  // Saved before OpenDevice, whose QuitError would clear the interruption error.
  const bool interrupted = ErrorCode() == QZ_Err_DataTransferInterrupted;
  const std::string interruptedText = ErrorMessage();
  std::string openError;
  if (OpenDevice(false, openError)) {
    LogIt(FLogId, "##### RecoverFromUSBError: reopened USB:" + FDevicePath + " #####################");
    FPortIsOpened = true;
    LogIt(FLogId, "### Open Device " + ToString() + " ###");
    const uint32_t repeat = FCFRepeatAddr;
    std::string resume;
    // A repeat address resumes at that address, big-endian: 0x00012345 gives kResume, 's', 0x00,
    // 0x01, 0x23, 0x45. Otherwise the low byte of the received seconds: 300 gives 'r' and 44.
    if (repeat != 0) {
      resume = {kResume, 's', static_cast<char>(repeat >> 24), static_cast<char>(repeat >> 16),
                static_cast<char>(repeat >> 8), static_cast<char>(repeat)};
    } else if (FReceivedSec != 0) {
      resume = {kResume, 'r', static_cast<char>(FReceivedSec & 0xFF)};
    } else if (FContextTool) {
      resume = kToolsStartCommand;
    } else {
      // Without anything to resume from, the stream starts afresh.
      resume = CdcStartCommand();
    }
    // Without a repeat address the counter sends again from the time stamp:
    // what is left of the old stream goes first, before the new one can arrive.
    if (repeat == 0) {
      LogIt(FLogId, "##### RecoverFromUSBError: clear receive buffer");
      FReceiveBuffer->Clear();
    }
    if (DeviceWrite(resume)) {
      LogIt(FLogId, "{" + AnsiToHex(resume) + "}");
      // The error comes back only when the resume command was queued; otherwise the reopened
      // device keeps no error.
      if (interrupted) {
        SetError(QZ_Err_DataTransferInterrupted, interruptedText);
        LogIt(FLogId, "RecoverFromUSBError: QZ_Err_DataTransferInterrupted reassigned");
      }
    }
  } else {
    LogError(FLogId, "RecoverFromUSBError: failed to reopen USB:" + FDevicePath);
    // Only a device that is gone re-arms the recovery for the next check; any other failure leaves
    // it closed and not retried.
    if (NotFound(FLastOpenErrno)) {
      MarkDisconnected(FLastOpenErrno);
      std::this_thread::sleep_for(kRecoverPause);
      FRecoverNeeded = true;
      LogIt(FLogId, "RecoverFromUSBError: RecoverNeeded = True, ErrorCode=" + ResultName(ErrorCode()));
    }
  }
  FRecoverIsRunning = false;
}
