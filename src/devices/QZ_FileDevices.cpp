#include "devices/QZ_FileDevices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "foundation/LogUnit.h"
#include "foundation/Statistics.h"

namespace {

// The file kinds, told by the name (case-sensitive, anywhere in the path).
constexpr const char* kTextFileMark = "QZ_ReportData.txt";
constexpr const char* kRawFileMark = "QZ_RawData.bin";

TQZ_DeviceType FileKind(const std::string& fileName) {
  if (fileName.find(kTextFileMark) != std::string::npos) return QZ_TxtFile;
  if (fileName.find(kRawFileMark) != std::string::npos) return QZ_RawFile;
  return QZ_BinFile;
}

std::string SystemMessage(int error) { return std::system_category().message(error); }

}  // namespace

// --- creation -------------------------------------------------------------------------

std::unique_ptr<TQZ_FileDeviceItem> TQZ_FileDeviceItem::Create(int logId, const std::string& fileName,
                                                               std::string& errorMessage) {
  int error = 0;
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
  } else {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error = errno;
    } else if (S_ISDIR(st.st_mode)) {
      error = EISDIR;
    } else if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      // A shared advisory lock: a recorder that locks its file exclusively
      // while writing it keeps us out until it is done (we refuse rather than
      // wait), and cannot take its lock while we replay. It does not stop a
      // program that writes without asking for a lock, nor other readers.
      error = errno;
    }
    if (error != 0) ::close(fd);
  }
  if (error != 0) {
    errorMessage = SystemMessage(error);
    LogError(logId, "FileDeviceItem: " + errorMessage);
    return nullptr;
  }
  return std::unique_ptr<TQZ_FileDeviceItem>(new TQZ_FileDeviceItem(logId, fd, fileName));
}

TQZ_FileDeviceItem::TQZ_FileDeviceItem(int logId, int fd, const std::string& fileName)
    : TQZ_BaseDevice(logId),
      FDataStream(fd),
      FFilename(fileName),
      FNow([] { return TPaceClock::now(); }),
      FSleep([](TPaceClock::duration d) { std::this_thread::sleep_for(d); }) {
  FHasCommandList = true;
  FDevicePath = fileName;
  FDevType = FileKind(fileName);
}

TQZ_FileDeviceItem::~TQZ_FileDeviceItem() { ReleaseFile(); }

std::string TQZ_FileDeviceItem::ToString() const { return "QZ_File: Filename=" + FFilename; }

void TQZ_FileDeviceItem::SetPaceClock(TNowFn now, TSleepFn sleep) {
  FNow = std::move(now);
  FSleep = std::move(sleep);
}

// --- the file ---------------------------------------------------------------------------

int64_t TQZ_FileDeviceItem::FileSize() const {
  struct stat st {};
  if (!FileOpen() || ::fstat(FDataStream, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

uint64_t TQZ_FileDeviceItem::FileLeft() const {
  const int64_t size = FileSize();
  return size > 0 && static_cast<uint64_t>(size) > FPosition ? static_cast<uint64_t>(size) - FPosition : 0;
}

int64_t TQZ_FileDeviceItem::ReadAt(char* dst, uint32_t n, uint64_t position, int& error) {
  uint32_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(FDataStream, dst + done, n - done, static_cast<off_t>(position + done));
    if (r > 0) {
      done += static_cast<uint32_t>(r);
    } else if (r == 0) {
      break;  // the file is shorter than its size said
    } else if (errno != EINTR) {
      error = errno;
      return done > 0 ? done : -1;
    }
  }
  return done;
}

void TQZ_FileDeviceItem::ReadFailed(int error) {
  SetError(QZ_Err_EndOfFile, fmt::format("File {}: {}", FFilename, SystemMessage(error)));
}

void TQZ_FileDeviceItem::ReleaseFile() {
  if (FileOpen()) ::close(FDataStream);  // drops the lock too
  FDataStream = -1;
  FRawLine.clear();
}

void TQZ_FileDeviceItem::DiscardReceived() {
  // Not Clear(): that raises the buffer's loss flag and the engine would report
  // lost data, yet nothing is lost when the replay starts again.
  FReceiveBuffer->ConfirmPeekedData(FReceiveBuffer->Amount());
}

// --- loading binary files -----------------------------------------------------------------

bool TQZ_FileDeviceItem::ReadFileIntoBuffer() {
  if (!FileOpen()) return false;
  const int64_t size = FileSize();
  uint64_t left = FileLeft();
  if (left == 0) {
    // An empty file would start again on nothing for ever; it ends instead.
    if (!FLoopForEver || size <= 0) {
      HandleEndOfFile();
      return false;
    }
    FPosition = 0;
    left = static_cast<uint64_t>(size);
  }
  const uint32_t available = FReceiveBuffer->AvailableSpace();
  if (left > available) left = available;
  LogIt(FLogId, fmt::format("FileDevice.ReadFileIntoBuffer: {} Bytes aus Datei lesen", left));
  uint64_t loaded = 0;
  while (left > 0) {
    const auto asked = static_cast<uint32_t>(std::min<uint64_t>(left, kReadChunk));
    int error = 0;
    const int64_t got = ReadAt(FChunk.data(), asked, FPosition, error);
    if (got < asked)
      LogError(FLogId, fmt::format("FileDevice.ReadFileIntoBuffer.Read: len={}, anz={}", asked,
                                   std::max<int64_t>(got, 0)));
    if (got < 0) {
      ReadFailed(error);
      return false;
    }
    if (got == 0) {
      // Nothing came although the size promised more: the file got shorter.
      // Going on would ask again for ever; what came before counts, and with
      // nothing loaded the file has ended here.
      if (loaded == 0) return !HandleEndOfFile();
      break;
    }
    const auto n = static_cast<uint32_t>(got);
    if (!FReceiveBuffer->WriteAnsiString(std::string_view(FChunk.data(), n))) {
      SetError(QZ_Err_ReceiveBufferOverflow,
               fmt::format("FileDevice.ReadFileIntoBuffer.Write failed: anz={}, Available={}", n, available));
      LogError(FLogId, ErrorMessage());
      return false;
    }
    // Counted once they are in the buffer: bytes that did not come or were
    // refused were never received.
    GlobalStatistic().AddBytesReceived(n, n);
    FPosition += n;
    left -= n;
    loaded += n;
  }
  return true;
}

bool TQZ_FileDeviceItem::HandleEndOfFile() {
  if (!FileOpen()) {
    SetError(QZ_Err_EndOfFile, fmt::format("File {} already closed", FFilename));
    return true;
  }
  // Only a file with something in it starts again; an empty one would loop without a word.
  if (FLoopForEver && FileSize() > 0) {
    FPosition = 0;
    LogIt(FLogId, "EOF reached, LoopForEver");
    return false;
  }
  SetError(QZ_Err_EndOfFile, fmt::format("EOF reached, Bytes left={}", BufferAmount()));
  return true;
}

bool TQZ_FileDeviceItem::AccessAfterClose() {
  if (FErrorCode == QZ_No_Err) HandleEndOfFile();
  return false;
}

// --- port ---------------------------------------------------------------------------------

bool TQZ_FileDeviceItem::OpenPort(std::string& errorText) {
  if (FPortIsOpened) return true;
  LogIt(FLogId, fmt::format("### Open FileDevice {} ###", FFilename));
  GlobalStatistic().Reset();
  bool opened;
  if (!FileOpen()) {
    opened = !HandleEndOfFile();  // released by an earlier close: "already closed"
  } else if (FLoopForEver && FileSize() == 0) {
    // Refused like an empty file without looping: there is nothing to repeat.
    opened = !HandleEndOfFile();
  } else {
    opened = IsText() || ReadFileIntoBuffer();
  }
  if (opened) {
    QuitError();
    FPortIsOpened = true;
    LogIt(FLogId, fmt::format("### Opened FileDevice {} ###", FFilename));
    return true;
  }
  LogError(FLogId, fmt::format("### Failed Open FileDevice {} ###", FFilename));
  errorText = ErrorMessage();
  ReleaseFile();
  return false;
}

void TQZ_FileDeviceItem::ClosePort() {
  if (!FPortIsOpened && !FileOpen()) return;
  LogIt(FLogId, fmt::format("### Close FileDevice {} ###", FFilename));
  ReleaseFile();
  FPortIsOpened = false;
}

bool TQZ_FileDeviceItem::CheckDeviceClosed() {
  LogIt(FLogId, "FileDevice.CheckDeviceClosed");
  bool ended;
  if (!FileOpen()) {
    AccessAfterClose();
    ended = true;
  } else if (IsText()) {
    ended = FErrorCode == QZ_Err_EndOfFile;
  } else {
    // Loads the next part of the file (or the file again, when looping).
    ended = !ReadFileIntoBuffer();
  }
  if (!ended) return false;
  ClosePort();
  return true;
}

void TQZ_FileDeviceItem::ResetFile() {
  if (!FileOpen()) return;
  LogIt(FLogId, "TQZ_FileDeviceItem.ResetFile");
  // What is left of the first pass would come again after the rewind.
  DiscardReceived();
  FRawLine.clear();
  FPosition = 0;
  {
    // The recording's time starts again too.
    std::lock_guard lock(FPaceLock);
    FHasBase = false;
    FDue = TPaceClock::time_point::min();
  }
  FPortIsOpened = false;
  std::string ignored;
  OpenPort(ignored);
}

void TQZ_FileDeviceItem::SetBlockingIO(bool /*on*/) {}

bool TQZ_FileDeviceItem::DeviceWrite(const std::string& /*data*/) { return true; }

uint32_t TQZ_FileDeviceItem::BufferAmount() const {
  if (!IsText()) return TQZ_BaseDevice::BufferAmount();
  return static_cast<uint32_t>(std::min<uint64_t>(FileLeft(), std::numeric_limits<uint32_t>::max()));
}

// --- reading ------------------------------------------------------------------------------

std::string TQZ_FileDeviceItem::DeviceRead(uint32_t n) {
  if (HeldBack()) return {};
  if (IsText()) return NextLine();
  return TQZ_BaseDevice::DeviceRead(n);
}

std::string TQZ_FileDeviceItem::ReadLine() {
  if (!IsText() || HeldBack()) return {};
  return NextLine();
}

bool TQZ_FileDeviceItem::PeekChar(uint8_t& c) {
  if (HeldBack()) return false;
  if (!FileOpen()) return AccessAfterClose();
  if (!IsText()) return TQZ_BaseDevice::PeekChar(c);
  char ch;
  if (!PeekFile(&ch, 1, "PeekChar")) return false;
  c = static_cast<uint8_t>(ch);
  return true;
}

std::string TQZ_FileDeviceItem::PeekData(uint32_t n) {
  if (HeldBack()) return {};
  if (!FileOpen()) {
    AccessAfterClose();
    return {};
  }
  if (!IsText()) return TQZ_BaseDevice::PeekData(n);
  std::string s(n, '\0');
  if (n == 0 || !PeekFile(s.data(), n, "PeekData")) return {};
  return s;
}

bool TQZ_FileDeviceItem::PeekInto(uint8_t* dst, uint32_t n) {
  if (HeldBack()) return false;
  if (!FileOpen()) return AccessAfterClose();
  if (!IsText()) return TQZ_BaseDevice::PeekInto(dst, n);
  return PeekFile(reinterpret_cast<char*>(dst), n, "PeekData");
}

bool TQZ_FileDeviceItem::ConfirmPeekedData(uint32_t n) {
  if (!FileOpen()) return AccessAfterClose();
  if (!IsText()) return TQZ_BaseDevice::ConfirmPeekedData(n);
  n &= 0xFFFF;
  const int64_t size = FileSize();
  if (size < 0) {
    SetError(QZ_Err_EndOfFile, SystemMessage(errno));
    return false;
  }
  const uint64_t left = FileLeft();
  if (left >= n) {
    FPosition += n;
    return true;
  }
  LogError(FLogId, fmt::format("FileDevice.ConfirmPeekedData: len={}, amount={}", n, left));
  if (HandleEndOfFile()) LogIt(FLogId, "FileDevice.ConfirmPeekedData: " + ErrorMessage());
  return false;
}

bool TQZ_FileDeviceItem::PeekFile(char* dst, uint32_t n, const char* what) {
  const uint64_t left = FileLeft();
  if (left < n) {
    if (left > 0) LogError(FLogId, fmt::format("FileDevice.{}: len={}, amount={}", what, n, left));
    if (HandleEndOfFile()) LogIt(FLogId, fmt::format("FileDevice.{}: {}", what, ErrorMessage()));
    return false;
  }
  int error = 0;
  const int64_t got = ReadAt(dst, n, FPosition, error);
  if (got == n) return true;  // the position stays: a peek takes nothing
  LogError(FLogId, fmt::format("FileDevice.{}.Read: len={}, anz={}, amount={}", what, n,
                               std::max<int64_t>(got, 0), left));
  if (got < 0) ReadFailed(error);
  // A piece of what was asked is not what was asked: the reader would take it for the whole.
  return false;
}

// --- text lines ---------------------------------------------------------------------------

std::string TQZ_FileDeviceItem::NextLine() {
  size_t p = FRawLine.find("\r\n");
  if (p == std::string::npos) {
    // A CR at the end may meet its LF in what comes next.
    const size_t from = FRawLine.empty() ? 0 : FRawLine.size() - 1;
    ReadRawLine();
    p = FRawLine.find("\r\n", from);
  }
  std::string line;
  if (p != std::string::npos) {
    line.assign(FRawLine, 0, p);
    FRawLine.erase(0, p + 2);
  } else {
    // The last line without CR LF, or a piece of an overlong line.
    line.swap(FRawLine);
  }
  if (line.empty()) CheckDeviceClosed();
  return line;
}

void TQZ_FileDeviceItem::ReadRawLine() {
  if (!FileOpen()) return;
  const uint32_t amount = std::min(BufferAmount(), kLinePiece);
  if (amount == 0) {
    LogError(FLogId, "FileDeviceItem.ReadRawLine GetBufferAmount=0");
    // Ended, or looping: then the position is back at the start and this read brings nothing.
    HandleEndOfFile();
    return;
  }
  ReadFromFile(amount, FRawLine);
}

void TQZ_FileDeviceItem::ReadFromFile(uint32_t len, std::string& into) {
  if (!FileOpen()) return;
  const uint64_t left = FileLeft();
  if (left < len) {
    if (left > 0) LogError(FLogId, fmt::format("FileDevice.ReadFromFile: len={}, amount={}", len, left));
    if (HandleEndOfFile()) LogIt(FLogId, "FileDevice.ReadFromFile: " + ErrorMessage());
    return;
  }
  // Text passes byte for byte: the recording's code page is taken as it is.
  const size_t at = into.size();
  into.resize(at + len);
  int error = 0;
  const int64_t got = ReadAt(into.data() + at, len, FPosition, error);
  into.resize(at + static_cast<size_t>(std::max<int64_t>(got, 0)));
  if (got == len) {
    FPosition += len;
    return;
  }
  LogError(FLogId, fmt::format("FileDevice.ReadFromFile.Read: len={}, anz={}, amount={}", len,
                               std::max<int64_t>(got, 0), left));
  if (got < 0) {
    ReadFailed(error);
  } else if (got == 0) {
    // The file got shorter than its size said: asking again would bring nothing for ever.
    if (HandleEndOfFile()) LogIt(FLogId, "FileDevice.ReadFromFile: " + ErrorMessage());
  } else {
    FPosition += static_cast<uint64_t>(got);  // what came is kept; the rest is asked for next time
  }
}

// --- pacing -------------------------------------------------------------------------------

void TQZ_FileDeviceItem::SetPaced(bool on) {
  std::lock_guard lock(FPaceLock);
  if (FPaced == on) return;
  FPaced = on;
  // A replay that ran ahead unpaced keeps the pace from the next time stamp on.
  FHasBase = false;
  FDue = TPaceClock::time_point::min();
}

void TQZ_FileDeviceItem::TimeStampRead(uint32_t value, uint32_t perSecond) {
  if (perSecond == 0) perSecond = 1;
  const TPaceClock::time_point now = FNow();
  std::lock_guard lock(FPaceLock);
  // Backwards (a loop, a rewind), a gap in the recording, or other units (the
  // rate changed between seconds and tenths): the pace starts again from here.
  const bool rebase = !FHasBase || perSecond != FBasePerSecond || value < FLastValue ||
                      uint64_t{value - FLastValue} > static_cast<uint64_t>(kMaxTimeStampGap.count()) * perSecond;
  if (rebase && FHasBase)
    LogIt(FLogId, fmt::format("FileDevice.TimeStampRead: {} after {}, replay pace starts again", value,
                              FLastValue));
  FLastValue = value;
  if (rebase) {
    FHasBase = true;
    FBaseValue = value;
    FBasePerSecond = perSecond;
    FBaseTime = now;
    FDue = now;
    return;
  }
  // From the base, not from the previous stamp, so rounding never adds up.
  const uint64_t micros = uint64_t{value - FBaseValue} * 1'000'000u / perSecond;
  FDue = FBaseTime + std::chrono::duration_cast<TPaceClock::duration>(std::chrono::microseconds(micros));
}

bool TQZ_FileDeviceItem::HeldBack() {
  if (!FPaced.load(std::memory_order_relaxed)) return false;
  TPaceClock::time_point due;
  {
    std::lock_guard lock(FPaceLock);
    due = FDue;
  }
  const TPaceClock::time_point now = FNow();
  if (now >= due) return false;
  // Like a blocking read waiting for data: a while, then nothing, so the
  // report thread stays responsive to closing and commands.
  FSleep(std::min<TPaceClock::duration>(due - now, kMaxHoldWait));
  return FNow() < due;
}
