/*
 * Drives a CAN adapter through a shared library loaded at run time and shares it between Razar
 * devices that are told apart by node and channel. Instance makes one adapter per process: it
 * loads the library, initializes the channel, sets bus-off auto reset, clears the buffer and
 * starts a worker. The worker polls a stop eventfd and the library's receive eventfd, reads every
 * queued frame and hands each one to the device whose receive ID matches. A device registers an
 * entry, sends length-prefixed commands split into 8-byte frames, and fills its receive buffer in
 * FrameReceived.
 */
#include "devices/QZ_CanDevice.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "devices/QZ_CounterInterface.h"
#include "foundation/LogUnit.h"
#include "foundation/QZ_CommonTypes.h"
#include "foundation/QZ_SharedLibrary.h"
#include "foundation/QZ_Utils.h"
#include "foundation/Statistics.h"

namespace {

// Our declarations of the library's functions, as far as we call them.
using TInitialize = uint32_t (*)(uint16_t channel, uint16_t btr0btr1, uint8_t hwType, uint32_t ioPort,
                                 uint16_t interrupt);
using TChannelCall = uint32_t (*)(uint16_t channel);
using TRead = uint32_t (*)(uint16_t channel, TQZ_CanMsg* msg, void* timeStamp);
using TWrite = uint32_t (*)(uint16_t channel, TQZ_CanMsg* msg);
using TFilterMessages = uint32_t (*)(uint16_t channel, uint32_t fromId, uint32_t toId, uint8_t mode);
using TValue = uint32_t (*)(uint16_t channel, uint8_t parameter, void* buffer, uint32_t length);
using TGetErrorText = uint32_t (*)(uint32_t error, uint16_t language, char* buffer);

// LoadLocked fills these function pointers; they are all null while the library is not loaded,
// which LibraryErrorText checks before calling.
struct TPcanApi {
  TInitialize Initialize = nullptr;
  TChannelCall Uninitialize = nullptr;
  TChannelCall Reset = nullptr;
  TChannelCall GetStatus = nullptr;
  TRead Read = nullptr;
  TWrite Write = nullptr;
  TFilterMessages FilterMessages = nullptr;
  TValue GetValue = nullptr;
  TValue SetValue = nullptr;
  TGetErrorText GetErrorText = nullptr;
};

// The library and the adapter object: made on first use, released together.
struct TLibrary {
  // Recursive because QZ_CanSetLibraryPath holds it while Holder().Release() takes it again.
  std::recursive_mutex Lock;
  void* Handle = nullptr;
  std::string Path;  // empty: the plain name
  TPcanApi Api;
};

TLibrary& Library() {
  static TLibrary library;
  return library;
}

std::string LibraryName() {
  const std::string& path = Library().Path;
  // Shows only the file name, e.g. "/opt/x/libfoo.so" gives "libfoo.so".
  return path.empty() ? std::string(QZ_CanLibraryName) : std::filesystem::path(path).filename().string();
}

std::string NotLoadedText() { return "Library " + LibraryName() + " not loaded"; }

// Under the library lock.
bool LoadLocked() {
  TLibrary& lib = Library();
  // The library is loaded once; later calls return true without calling dlopen.
  if (lib.Handle) return true;
  // RTLD_NOW makes unresolved references fail here rather than at a first call; an empty Path lets
  // the loader search for the plain name.
  void* handle = dlopen(lib.Path.empty() ? QZ_CanLibraryName : lib.Path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  TPcanApi api;
  std::string missing;
  // The && chain stops at the first missing symbol. The handle is kept only when all ten resolve,
  // so Api never holds a partly filled table.
  const bool all = QZ_ResolveSymbol(handle, "CAN_Initialize", api.Initialize, missing) &&
                   QZ_ResolveSymbol(handle, "CAN_Uninitialize", api.Uninitialize, missing) &&
                   QZ_ResolveSymbol(handle, "CAN_Reset", api.Reset, missing) &&
                   QZ_ResolveSymbol(handle, "CAN_GetStatus", api.GetStatus, missing) &&
                   QZ_ResolveSymbol(handle, "CAN_Read", api.Read, missing) &&
                   QZ_ResolveSymbol(handle, "CAN_Write", api.Write, missing) &&
                   QZ_ResolveSymbol(handle, "CAN_FilterMessages", api.FilterMessages, missing) &&
                   QZ_ResolveSymbol(handle, "CAN_GetValue", api.GetValue, missing) &&
                   QZ_ResolveSymbol(handle, "CAN_SetValue", api.SetValue, missing) &&
                   QZ_ResolveSymbol(handle, "CAN_GetErrorText", api.GetErrorText, missing);
  if (!all) {
    dlclose(handle);
    return false;
  }
  lib.Handle = handle;
  lib.Api = api;
  return true;
}

// The functions; valid while the adapter object exists (it keeps the library loaded).
const TPcanApi& Api() { return Library().Api; }

std::string Hex8(uint32_t v) { return fmt::format("{:08X}", v); }

std::string LibraryErrorText(uint32_t code) {
  char text[256] = {};
  // A null GetErrorText (library not loaded) or a failing call gives empty, which QZ_CanErrorText
  // treats as no text. The last byte is forced to NUL so a text filling all 256 bytes still ends.
  if (Api().GetErrorText && Api().GetErrorText(code, 0, text) == QZ_PcanOk) {
    text[sizeof text - 1] = '\0';
    return std::string(text, strnlen(text, sizeof text));
  }
  return {};
}

std::string CodeText(uint32_t code) { return fmt::format("({})={}", code, QZ_CanErrorText(code)); }

}  // namespace

// The adapter object of the process, released with the library.
struct TQZ_CanAdapterHolder {
  std::unique_ptr<TQZ_CanAdapter> Adapter;
  ~TQZ_CanAdapterHolder() { Release(); }
  // The adapter is destroyed first, so its Release can still call the library; only then is the
  // library closed and the table emptied.
  void Release() {
    std::lock_guard g(Library().Lock);
    Adapter.reset();
    TLibrary& lib = Library();
    if (lib.Handle) dlclose(lib.Handle);
    lib.Handle = nullptr;
    lib.Api = TPcanApi{};
  }
};

namespace {
TQZ_CanAdapterHolder& Holder() {
  static TQZ_CanAdapterHolder holder;
  return holder;
}
}  // namespace

void QZ_CanSetLibraryPath(const std::string& path) {
  // Changing the path drops the adapter and unloads the library, so the next Instance or
  // QZ_CanLibraryLoaded loads from the new path.
  std::lock_guard g(Library().Lock);
  Holder().Release();
  Library().Path = path;
}

bool QZ_CanLibraryLoaded() {
  std::lock_guard g(Library().Lock);
  return LoadLocked();
}

std::string QZ_CanErrorText(uint32_t code) {
  // The library's own text for the whole code wins. Otherwise the bus-off, heavy and light bits
  // that are set are described one by one and joined with ", ". With no text at all the result is
  // "Unknown PCAN error" followed by the code in 8 hex digits.
  std::string text = LibraryErrorText(code);
  if (!text.empty()) return text;
  for (uint32_t bit : {QZ_PcanBusOff, QZ_PcanBusHeavy, QZ_PcanBusLight}) {
    if (!(code & bit)) continue;
    if (!text.empty()) text += ", ";
    text += LibraryErrorText(bit);
  }
  return text.empty() ? "Unknown PCAN error " + Hex8(code) : text;
}

std::string QZ_CanFilterModeText(int mode) {
  switch (mode) {
    case 0: return "Mode is Standard (11-bit identifier)";
    case 2: return "Mode is Extended (29-bit identifier)";
    default: return "Not a filter mode: " + std::to_string(mode);
  }
}

// --- adapter ---------------------------------------------------------------------------

TQZ_CanAdapter& TQZ_CanAdapter::Instance(int logId) {
  // Runs under the library lock, so two first callers cannot both make an adapter, and the first
  // caller's logId is kept. A library that does not load makes this throw.
  std::lock_guard g(Library().Lock);
  TQZ_CanAdapterHolder& holder = Holder();
  if (holder.Adapter) return *holder.Adapter;
  if (!LoadLocked()) throw EQZ_Exception(NotLoadedText());
  std::unique_ptr<TQZ_CanAdapter> adapter(new TQZ_CanAdapter(logId));
  // Create releases what it made before it throws, and the holder is set only after success, so a
  // later call tries again from scratch.
  adapter->Create();
  holder.Adapter = std::move(adapter);
  return *holder.Adapter;
}

TQZ_CanAdapter::TQZ_CanAdapter(int logId) : FLogId(logId) {}

void TQZ_CanAdapter::Create() {
  const TPcanApi& api = Api();
  try {
    // An already initialized channel is used as it is; only the not-initialized status leads to
    // Initialize with the stored baud rate.
    uint32_t status = api.GetStatus(FChannel);
    LogIt(FLogId, "TRazarItem.Create PCANStatus=" + Hex8(status) + ": " + QZ_CanErrorText(status));
    if (status == QZ_PcanNotInitialized) {
      LogIt(FLogId, "TRazarItem.Create Initialize CANDevice");
      status = api.Initialize(FChannel, FBaudrate, 0, 0, 0);
      if (status != QZ_PcanOk) {
        // The listed status codes get a fixed not-connected text; any other code is reported with
        // its hex value and the library's text.
        if (status == 0x200 || status == 0x1400 || status == 0x1800 || status == 0x1C00)
          SetErrorMessage("Initializing CAN device failed: PCAN Device \"PCAN_USBBUS1\" not connected");
        else
          SetErrorMessage("Initializing CAN device failed(" + Hex8(status) + "): " + QZ_CanErrorText(status));
        LogError(FLogId, ErrorMessage());
        throw EQZ_Exception(ErrorMessage());
      }
    } else {
      LogIt(FLogId, "TRazarItem.Create CANDevice already initialized");
    }
    // Set before the later steps, so that if one of them fails, Release uninitializes the channel.
    FCANinitialized = true;
    SetAutoBusOff();
    status = api.Reset(FChannel);
    if (status != QZ_PcanOk) {
      SetErrorMessage("Clearing PCAN buffer failed: " + CodeText(status));
      LogIt(FLogId, "TRazarItem " + ErrorMessage());
      throw EQZ_Exception(ErrorMessage());
    }
    LogIt(FLogId, "TRazarItem PCAN buffer cleared");
    // The worker's poll needs the stop eventfd, so Create fails without it; the receive eventfd is
    // optional.
    FStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FStopFd < 0) throw EQZ_Exception(std::string("CANReceiveEvent: ") + std::strerror(errno));
    FEventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int32_t handle = FEventFd;
    // A failed eventfd puts errno into status, so both failures take the same reporting path
    // below.
    status = FEventFd < 0 ? static_cast<uint32_t>(errno)
                          : api.SetValue(FChannel, QZ_PcanReceiveEvent, &handle, sizeof handle);
    if (status != QZ_PcanOk) {
      // The worker then finds frames by its wait's time-out.
      SetErrorMessage("Set PCAN_RECEIVE_EVENT failed: " + CodeText(status));
      LogError(FLogId, "TRazarItem." + ErrorMessage());
      if (FEventFd >= 0) close(FEventFd);
      FEventFd = -1;
    } else {
      LogIt(FLogId, "TRazarItem PCAN_RECEIVE_EVENT set");
    }
    StartWorker();
  } catch (...) {
    // Release closes any fds and uninitializes the channel if FCANinitialized is set; then the
    // exception propagates.
    Release();
    throw;
  }
}

void TQZ_CanAdapter::SetAutoBusOff() {
  uint32_t value = 0;
  // The current setting is read first, and a value of 1 needs no write. A failed read or write
  // throws, which makes Create fail.
  uint32_t status = Api().GetValue(FChannel, QZ_PcanBusOffAutoReset, &value, sizeof value);
  if (status == QZ_PcanOk && value == 1) {
    LogIt(FLogId, "TRazarItem PCAN_BUSOFF_AUTORESET already set");
    return;
  }
  if (status == QZ_PcanOk) {
    value = 1;
    status = Api().SetValue(FChannel, QZ_PcanBusOffAutoReset, &value, sizeof value);
  }
  if (status != QZ_PcanOk) {
    SetErrorMessage("SetAutoBusOff failed: " + CodeText(status));
    LogError(FLogId, "TRazarItem." + ErrorMessage());
    throw EQZ_Exception("Configuring CAN device failed: " + ErrorMessage());
  }
  LogIt(FLogId, "TRazarItem PCAN_BUSOFF_AUTORESET set");
}

TQZ_CanAdapter::~TQZ_CanAdapter() {
  LogIt(FLogId, "TRazarItem.Destroy");
  Release();
}

void TQZ_CanAdapter::Release() {
  // Stopping the worker first means no frame is read and the list is not touched while entries are
  // dropped and the fds are closed.
  StopWorker();
  {
    std::lock_guard g(FListLock);
    FList.clear();
  }
  if (FEventFd >= 0) {
    int32_t none = -1;
    // The library is told to drop the receive event before its fd is closed.
    Api().SetValue(FChannel, QZ_PcanReceiveEvent, &none, sizeof none);
    close(FEventFd);
  }
  if (FStopFd >= 0) close(FStopFd);
  FEventFd = FStopFd = -1;
  // When Uninitialize fails, FCANinitialized stays true, so a later Release tries again.
  if (!FCANinitialized) return;
  const uint32_t status = Api().Uninitialize(FChannel);
  if (status != QZ_PcanOk) {
    LogError(FLogId, "TRazarItem.Destroy: Uninitializing CAN device failed: " + QZ_CanErrorText(status));
    return;
  }
  FCANinitialized = false;
  LogIt(FLogId, "TRazarItem.Destroy: CANDevice Uninitialized");
}

std::string TQZ_CanAdapter::ErrorMessage() const {
  std::lock_guard g(FErrorLock);
  return FErrorMessage;
}

void TQZ_CanAdapter::SetErrorMessage(std::string text) {
  std::lock_guard g(FErrorLock);
  FErrorMessage = std::move(text);
}

// --- worker ----------------------------------------------------------------------------

void TQZ_CanAdapter::StartWorker() {
  std::lock_guard g(FThreadLock);
  // Does nothing while the worker runs. A worker that ended by itself is joined first so the
  // thread object can be reused.
  if (FThreadRunning) return;
  if (FThread.joinable()) FThread.join();  // ended after a read error
  uint64_t drained = 0;
  // Drains stop signals left by an earlier StopWorker; otherwise the stop fd would stay readable
  // and every poll of the new worker would return at once.
  while (read(FStopFd, &drained, sizeof drained) > 0) {
  }
  FStopRequested = false;
  // Set before the thread starts, so WriteCANFrames sees the worker as running right away; Execute
  // clears it when its loop ends.
  FThreadRunning = true;
  FThread = std::thread([this] {
    QZ_ThreadBegins();
    Execute();
  });
}

void TQZ_CanAdapter::StopWorker() {
  std::lock_guard g(FThreadLock);
  if (!FThread.joinable()) return;
  if (FThreadRunning) LogIt(FLogId, "TRazarItem.Destroy - terminate CAN-Thread");
  // The flag ends the loop, and the eventfd write wakes a poll that may otherwise wait up to
  // kWaitMs. The join runs under FThreadLock, so StartWorker cannot run in between.
  FStopRequested = true;
  const uint64_t one = 1;
  if (FStopFd >= 0) (void)!write(FStopFd, &one, sizeof one);
  FThread.join();
}

void TQZ_CanAdapter::Execute() {
  LogIt(FLogId, "TCanThread started");
  try {
    bool failed = false;
    // Each pass reads every queued frame and then sleeps until a frame event, a stop or the
    // time-out. A read error ends the loop after one last wait.
    while (!FStopRequested && !failed) {
      if (ReadCANFrames() < 0) {
        LogError(FLogId, "TCanThread.Execute read failed -> Terminate");
        failed = true;
      }
      WaitCanEvent();
    }
  } catch (const std::exception& e) {
    LogException(FLogId, "TCanThread.Execute failed", &e);
    SetErrorMessage(e.what());
  }
  LogIt(FLogId, "TCanThread terminated");
  LogIt(FLogId, "TRazarItem.CanThreadTerminated");
  // Cleared last, so writers see the worker as gone only after it has left the loop, and
  // StartWorker can then start a new one.
  FThreadRunning = false;
}

bool TQZ_CanAdapter::WaitCanEvent() {
  pollfd fds[2] = {{FStopFd, POLLIN, 0}, {FEventFd, POLLIN, 0}};
  // Without a receive eventfd only the stop fd is polled, so frames are picked up at each kWaitMs
  // time-out.
  const int n = poll(fds, FEventFd >= 0 ? 2 : 1, kWaitMs);
  if (n < 0) {
    // EINTR counts as a plain time-out. Other poll errors are recorded, but the worker keeps
    // going.
    if (errno == EINTR) return false;
    const int code = errno;
    SetErrorMessage(fmt::format("WaitCanEvent failed: ({})={}", code, std::system_category().message(code)));
    LogError(FLogId, ErrorMessage());
    return false;
  }
  // A wake by the stop fd alone returns false; the loop then checks FStopRequested.
  if (n == 0 || !(fds[1].revents & POLLIN)) return false;
  // Reset: the next wait sleeps until the library signals again.
  uint64_t count = 0;
  while (read(FEventFd, &count, sizeof count) > 0) {
  }
  return true;
}

int TQZ_CanAdapter::ReadCANFrames() {
  int delivered = 0;
  try {
    // Reads until the library reports an empty queue; a frame whose ID matches no entry is logged
    // and skipped.
    for (;;) {
      TQZ_CanMsg msg{};
      const uint32_t status = Api().Read(FChannel, &msg, nullptr);
      if (status == QZ_PcanOk) {
        std::lock_guard g(FListLock);
        const TInfo* info = nullptr;
        // Searched under FListLock, so DisConnect cannot remove a device while its frame is being
        // delivered.
        for (const auto& [entry, i] : FList) {
          if (i.CANReceiveID == msg.ID) {
            info = &i;
            break;
          }
        }
        if (!info) {
          LogError(FLogId, "TRazarItem.ReadCANFrames: ReceiveID " + Hex8(msg.ID) + " not found");
          continue;
        }
        delivered += Deliver(*info, msg);
        // The statistics count 8 bytes of overhead plus up to 8 data bytes, e.g. LEN 5 adds 13 and
        // 5.
        const uint32_t len = msg.LEN > 8 ? 8 : msg.LEN;
        GlobalStatistic().AddBytesReceived(len + 8, len);
        continue;
      }
      // An empty queue is the normal end of a pass and returns the number of bytes delivered.
      if (status & QZ_PcanQueueEmpty) {
        GlobalStatistic().AddBytesReceived(0, 0);
        return delivered;
      }
      // Any other status goes to every registered device and returns -1, which ends the worker.
      ReadError(status);
      return -1;
    }
  } catch (const std::exception& e) {
    LogException(FLogId, "TRazarItem.ReadCANFrames failed", &e);
  }
  return delivered;
}

int TQZ_CanAdapter::Deliver(const TInfo& info, const TQZ_CanMsg& msg) {
  // A status message carries a word in its first four data bytes, most significant first, e.g. 00
  // 00 00 04 gives 0x00000004. It is stored in FPCANStatus and not passed to the device.
  if (msg.MSGTYPE & QZ_PcanMsgStatus) {
    const uint32_t word = (uint32_t{msg.DATA[0]} << 24) | (uint32_t{msg.DATA[1]} << 16) |
                          (uint32_t{msg.DATA[2]} << 8) | msg.DATA[3];
    LogError(FLogId, "ReadCANFrame(" + Hex8(msg.ID) + "): Statusmeldung erhalten " +
                         AnsiToHex(std::string_view(reinterpret_cast<const char*>(msg.DATA), 4)));
    LogError(FLogId, "ReadCANFrame: Status=" + Hex8(word));
    FPCANStatus = word;
    return 0;
  }
  // RTR frames are only logged.
  if (msg.MSGTYPE == QZ_PcanMsgRtr) {
    LogIt(FLogId, "ReadCANFrame: RTR received, ID=" + Hex8(msg.ID));
    return 0;
  }
  return info.Device->FrameReceived(msg);
}

void TQZ_CanAdapter::ReadError(uint32_t status) {
  std::lock_guard g(FListLock);
  // With no device registered, the error goes into the adapter's own message instead.
  if (FList.empty()) {
    SetErrorMessage("ReadCANFrame failed: " + CodeText(status));
    LogError(FLogId, ErrorMessage());
    return;
  }
  // Every device hears of it: the worker ends and none of them gets data any more.
  for (auto& [entry, info] : FList) info.Device->CountReadError(status);
}

// --- entries ---------------------------------------------------------------------------

int TQZ_CanAdapter::Connect(TQZ_CanDevice* device) {
  LogIt(FLogId, "TRazarItem.Connect device=" + device->CANName());
  // The command and receive IDs are derived from node and channel; ReadCANFrames matches frames
  // against the receive ID.
  TInfo info{device, static_cast<uint8_t>(device->LogId()), QZ_CanCmdId(device->Node(), device->Channel()),
             QZ_CanReceiveId(device->Node(), device->Channel())};
  int entry = 0;
  {
    std::lock_guard g(FListLock);
    entry = FNextEntry++;
  }
  LogIt(FLogId, "TRazarInfo.Created device=" + device->CANName() + ", Self=" + std::to_string(entry));
  // Passes the receive ID as both ends of the filter range in FCANReceiveMode.
  uint32_t status = Api().FilterMessages(FChannel, info.CANReceiveID, info.CANReceiveID, FCANReceiveMode);
  if (status != QZ_PcanOk) {
    device->SetSystemErrorText(status, "ConfigureFilter", QZ_CanErrorText(status));
    LogIt(FLogId, "TRazarItem." + device->ErrorMessage());
    SetErrorMessage(device->ErrorMessage());
    return -1;
  }
  LogIt(FLogId, "TRazarItem.Filter configured: Receive-ID=" + Hex8(info.CANReceiveID) + ", " +
                    QZ_CanFilterModeText(FCANReceiveMode));
  status = Api().GetStatus(FChannel);
  // Errors go both into the device and into the adapter's message, which the device constructor
  // uses when Connect fails.
  if (status != QZ_PcanOk) {
    device->SetSystemErrorText(status, "Open CAN device failed", QZ_CanErrorText(status));
    LogError(FLogId, "TRazarItem.Connect." + device->ErrorMessage());
    SetErrorMessage(device->ErrorMessage());
    return -1;
  }
  {
    std::lock_guard g(FListLock);
    // The entry is added only after both checks pass; from here on, frames reach the device.
    FList.emplace(entry, info);
  }
  StartWorker();  // again, after a read error ended it
  return entry;
}

void TQZ_CanAdapter::DisConnect(int entry) {
  std::lock_guard g(FListLock);
  // An unknown or already removed entry erases nothing and is only logged.
  if (FList.erase(entry) == 0) {
    LogError(FLogId, "TRazarItem.DisConnect: info(" + std::to_string(entry) + ") not found");
    return;
  }
  LogIt(FLogId, "TRazarItem.DisConnect(" + std::to_string(entry) + ")");
}

bool TQZ_CanAdapter::WriteCANFrames(std::string_view text, int entry, bool& noWorker) {
  noWorker = false;
  TInfo info{};
  {
    std::lock_guard g(FListLock);
    const auto it = FList.find(entry);
    if (it == FList.end()) {
      LogError(FLogId, "TRazarItem.WriteCANFrames: info(" + std::to_string(entry) + ") not found");
      return false;
    }
    // A copy is taken so the list lock is not held during the writes.
    info = it->second;
  }
  // With no worker running, no answer could be read, so the write is refused and noWorker tells
  // the device to treat the link as lost.
  if (!FThreadRunning) {
    LogError(FLogId, "TRazarItem.WriteCANFrames: Thread terminated -> no connection");
    noWorker = true;
    return false;
  }
  LogIt(FLogId, "WriteCANFrames(" + Hex8(info.CANCmdID) + "): " + AnsiToHex(text));
  bool sent = true;
  // Splits the text into 8-byte frames: 20 bytes give 8, 8 and 4. A failing frame is reported on
  // the device, the remaining frames are still sent, and the result is false.
  for (size_t at = 0; at < text.size(); at += 8) {
    TQZ_CanMsg msg{};
    msg.ID = info.CANCmdID;
    msg.MSGTYPE = FCANCmdType;
    msg.LEN = static_cast<uint8_t>(std::min<size_t>(8, text.size() - at));
    std::memcpy(msg.DATA, text.data() + at, msg.LEN);
    const uint32_t status = Api().Write(FChannel, &msg);
    if (status != QZ_PcanOk) {
      info.Device->SetSystemErrorText(status, "WriteCANFrames", QZ_CanErrorText(status));
      LogError(FLogId, info.Device->ErrorMessage());
      sent = false;
    } else if (info.Device->LowLevelLog()) {
      LogIt(FLogId, "### WriteCANFrames: " + AnsiToHex(text.substr(at, msg.LEN)));
    }
  }
  return sent;
}

// --- device ----------------------------------------------------------------------------

TQZ_CanDevice::TQZ_CanDevice(int logId, uint8_t channel, uint8_t node, const std::string& kind)
    : TQZ_BaseDevice(logId), FChannel(channel), FNode(node) {
  // Getting the adapter can throw when the library does not load, before any argument is checked.
  FAdapter = &TQZ_CanAdapter::Instance(logId);
  FDevType = QZ_CAN_Razar;
  // Accepts only kind "RAZAR" in any ASCII case, node 0..15 and channel 0..3.
  if (UpperAscii(kind) != "RAZAR") throw EQZ_Exception("Unknown CAN device: " + kind);
  if (node > 15) throw EQZ_Exception("Razar-CAN device invalid node " + std::to_string(node));
  if (channel > 3) throw EQZ_Exception("Razar-CAN device invalid channel " + std::to_string(channel));
  // The node is shown in hex, e.g. node 10 on channel 2 gives "Razar A/2", which is also the
  // device path.
  FCANName = fmt::format("Razar {:X}/{}", node, channel);
  FDevicePath = FCANName;
  if (!Connect()) throw EQZ_Exception(FAdapter->ErrorMessage());
  // Someone else already streaming on node and channel shows within 100 ms.
  const bool lowLevel = FLowLevelLog;
  // Low-level logging is on only during the probe, so any frame that arrives is logged; the old
  // setting is restored afterwards.
  FLowLevelLog = true;
  {
    std::unique_lock lock(FAnswerLock);
    // Waits up to kAnswerWaitMs for FrameReceived to count bytes. If any arrive, the entry is
    // dropped before the throw, so the adapter stops delivering to a half-built object.
    FAnswer.wait_for(lock, std::chrono::milliseconds(kAnswerWaitMs), [this] { return FReceivedBytes > 0; });
  }
  FLowLevelLog = lowLevel;
  if (FReceivedBytes > 0) {
    DisConnect();
    const std::string message = "CAN-Channel " + std::to_string(channel) + " already in use";
    LogError(FLogId, "TQZ_CANDeviceItem.Create " + message);
    throw EQZ_Exception(message);
  }
}

TQZ_CanDevice::~TQZ_CanDevice() {
  // ClosePort sends the stop command only when the port is open.
  ClosePort();
  DisConnect();  // also when it never opened: no frame reaches it afterwards
}

std::string TQZ_CanDevice::ToString() const { return "QZ_CAN: " + FCANName; }

bool TQZ_CanDevice::Connect() {
  const int index = FAdapter->Connect(this);
  // -1 marks that there is no entry; DisConnect, OpenPort and WriteCommand test for it.
  FIndex = index;
  return index >= 0;
}

void TQZ_CanDevice::DisConnect() {
  // exchange makes the adapter call happen once, even when ClosePort and the destructor both call
  // this.
  const int index = FIndex.exchange(-1);
  if (index >= 0) FAdapter->DisConnect(index);
}

bool TQZ_CanDevice::OpenPort(std::string& errorText) {
  std::lock_guard g(FPortLock);
  // FPortLock serializes this with ClosePort; a second open returns true at once.
  if (FPortIsOpened) return true;
  LogIt(FLogId, "### Open CANDevice " + FCANName + (FBlockingIO ? " (BlockingIO)" : "") + " ###");
  GlobalStatistic().Reset();
  // The reported user ID goes back to 255 (not reported) for the new session.
  SetCFUserID(QZ_NoUserID);
  bool ok = FIndex >= 0 || Connect();  // closed before: connect again
  if (ok) {
    QuitError();
    const std::string start = CmdStartSending(RequestedUserID(), QZ_CAN_Razar);
    bool noWorker = false;
    ok = WriteCommand(start, noWorker);
    if (ok) {
      LogIt(FLogId, "{" + AnsiToHex(start) + "}");
      std::unique_lock lock(FAnswerLock);
      // The wait ends early only when FrameReceived reports AllInUse; after kAnswerWaitMs without
      // it, the open counts as successful.
      FAnswer.wait_for(lock, std::chrono::milliseconds(kAnswerWaitMs),
                       [this] { return ErrorCode() == QZ_TooManyUser; });
      ok = ErrorCode() != QZ_TooManyUser;
    }
  } else {
    SetError(QZ_CAN_Err, FAdapter->ErrorMessage());
  }
  if (!ok) {
    LogError(FLogId, "### Failed Open CANDevice " + FCANName + " ###");
    errorText = ErrorMessage();
    return false;
  }
  // Clears any other error recorded while waiting, so an open that succeeds starts with no error.
  QuitError();
  FPortIsOpened = true;
  LogIt(FLogId, "### Opened CANDevice " + FCANName + " ###");
  return true;
}

void TQZ_CanDevice::ClosePort() {
  std::lock_guard g(FPortLock);
  if (!FPortIsOpened) return;
  LogIt(FLogId, "### Close CANDevice " + FCANName + " ###");
  const std::string stop = CmdStopSending();
  bool noWorker = false;
  // The stop command is sent on a best-effort basis; the entry is dropped and the port marked
  // closed whatever the write returns.
  if (WriteCommand(stop, noWorker)) LogIt(FLogId, "{" + AnsiToHex(stop) + "}");
  DisConnect();
  FPortIsOpened = false;
}

bool TQZ_CanDevice::WriteCommand(const std::string& data, bool& noWorker) {
  noWorker = false;
  if (data.size() > kMaxCommandLength) {
    // One length byte cannot announce it.
    const std::string message = "CMD too long (" + std::to_string(data.size()) + ")";
    SetError(QZ_CmdIgnored, message);
    LogError(FLogId, "TQZ_CANDeviceItem.DeviceWrite(" + FCANName + ") " + message);
    return false;
  }
  const int index = FIndex;
  if (index < 0) return false;
  // Each command starts with a length byte: "abc" goes out as 4 bytes, the count 3 followed by the
  // command.
  std::string frames(1, static_cast<char>(data.size()));
  frames += data;
  return FAdapter->WriteCANFrames(frames, index, noWorker);
}

bool TQZ_CanDevice::DeviceWrite(const std::string& data) {
  LogIt(FLogId, "TQZ_CANDeviceItem.DeviceWrite(" + FCANName + ")");
  bool noWorker = false;
  if (WriteCommand(data, noWorker)) return true;
  // Only a stopped worker closes the port; other write errors leave it open.
  if (noWorker) {
    LogError(FLogId, "TQZ_CANDeviceItem.DeviceWrite(" + FCANName + ") failed : no connection");
    DisConnect();
    FPortIsOpened = false;
  }
  return false;
}

int TQZ_CanDevice::FrameReceived(const TQZ_CanMsg& msg) {
  // LEN is capped at 8, the size of the data field.
  const uint8_t len = msg.LEN > 8 ? 8 : msg.LEN;
  const std::string_view data(reinterpret_cast<const char*>(msg.DATA), len);
  const std::string id = Hex8(msg.ID);
  if (FLowLevelLog)
    LogIt(FLogId, "### ReadCANFrame(" + id + ") LEN=" + std::to_string(len) + "): " + AnsiToHex(data));
  // A frame of eight zero bytes empties the receive buffer and delivers nothing.
  if (len == 8 && data == std::string_view("\0\0\0\0\0\0\0\0", 8)) {
    LogIt(FLogId, "ReadCANFrame(" + id + "): Stream interrupted");
    FReceiveBuffer->Clear();
    return 0;
  }
  // The eight-character text "AllInUse" sets QZ_TooManyUser under FAnswerLock and wakes OpenPort's
  // wait. The message names the requested user ID when one was given.
  if (len == 8 && data == "AllInUse") {
    LogIt(FLogId, "ReadCANFrame(" + id + "): AllInUse");
    const uint8_t user = RequestedUserID();
    const std::string text =
        user == QZ_NoUserID ? std::string("Too many users") : "UserID " + std::to_string(user) + " already in use";
    {
      std::lock_guard g(FAnswerLock);
      SetError(QZ_TooManyUser, text);
    }
    FAnswer.notify_all();
    LogError(FLogId, "ReadCANFrame: " + text);
    return 0;
  }
  // On overflow, the buffered bytes are dropped so the newest frame is kept.
  if (!FReceiveBuffer->WriteAnsiString(data)) {
    LogError(FLogId, "ReadCANFrame: Receive buffer overflow, buffer cleared");
    FReceiveBuffer->Clear();
    FReceiveBuffer->WriteAnsiString(data);
  }
  SaveBinaryData(data.data(), data.size());
  // A good frame resets the read error count, so the next read error sets the error state again.
  FReadCANError = 0;
  {
    std::lock_guard g(FAnswerLock);
    // Counted under FAnswerLock, so the constructor's wait predicate sees the new total.
    FReceivedBytes += len;
  }
  FAnswer.notify_all();
  return len;
}

void TQZ_CanDevice::CountReadError(uint32_t status) {
  // The first error of a run sets the device's error state; later ones are only logged with their
  // count.
  const uint32_t count = ++FReadCANError;
  if (count == 1) {
    SetSystemErrorText(status, "ReadCANFrame", QZ_CanErrorText(status));
    LogError(FLogId, ErrorMessage());
  } else {
    LogError(FLogId, "ReadCANFrame(" + Hex8(status) + "): " + QZ_CanErrorText(status) +
                         ", ErrorCount=" + std::to_string(count));
  }
}
