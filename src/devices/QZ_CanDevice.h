#pragma once
// Counters behind a CAN node, reached through a PCAN adapter. The adapter's
// library (libpcanbasic.so) is loaded at run time; without it, or without one
// of the functions used, every CAN device is refused with "Library
// libpcanbasic.so not loaded" and nothing else changes.
//
// - TQZ_CanAdapter: the one adapter object of the process, made by the first
//   CAN device and kept until the program ends (or the library changes). It
//   initialises the adapter channel, owns the worker that reads every frame
//   and hands it to the device whose receive id it carries, and sends
//   commands as frames. Each connected device is an entry in its list.
// - TQZ_CanDevice: one counter (node 0..15, channel 0..3). Its receive buffer
//   is filled by the adapter's worker; the report reader reads it like a USB
//   binary stream and sends commands through DeviceWrite.
//
// Threads: the worker delivers frames under the list lock, so once
// DisConnect has returned no frame reaches that device and the worker no
// longer uses it. Devices connect, write and disconnect from any thread. The
// worker waits on the library's receive event (an eventfd, read to reset it)
// or a stop request, at most 200 ms.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "devices/QZ_BaseDevice.h"

// --- the adapter library, as this program uses it -------------------------
// A frame as the library reads and writes it.
struct TQZ_CanMsg {
  uint32_t ID;
  uint8_t MSGTYPE;
  uint8_t LEN;
  uint8_t DATA[8];
};

inline constexpr const char* QZ_CanLibraryName = "libpcanbasic.so";
inline constexpr uint16_t QZ_PcanUsbBus1 = 0x51;
inline constexpr uint16_t QZ_PcanBaud125k = 0x031C;
inline constexpr uint8_t QZ_PcanMsgStandard = 0x00;
inline constexpr uint8_t QZ_PcanMsgRtr = 0x01;
inline constexpr uint8_t QZ_PcanMsgExtended = 0x02;
inline constexpr uint8_t QZ_PcanMsgStatus = 0x80;
inline constexpr uint8_t QZ_PcanModeExtended = 2;
inline constexpr uint8_t QZ_PcanReceiveEvent = 3;
inline constexpr uint8_t QZ_PcanBusOffAutoReset = 7;
inline constexpr uint32_t QZ_PcanOk = 0;
inline constexpr uint32_t QZ_PcanBusLight = 0x04;
inline constexpr uint32_t QZ_PcanBusHeavy = 0x08;
inline constexpr uint32_t QZ_PcanBusOff = 0x10;
inline constexpr uint32_t QZ_PcanQueueEmpty = 0x20;
inline constexpr uint32_t QZ_PcanNotInitialized = 0x04000000;

// The library file: a path, or empty for the plain name found the way dlopen
// finds libraries. Releases the adapter object (worker stopped, channel
// uninitialised) and the library, as at program end; the next CAN device
// loads it anew. Call only while no CAN device exists.
void QZ_CanSetLibraryPath(const std::string& path);
// Loads the library if it is not yet; whether it is loaded.
bool QZ_CanLibraryLoaded();
// The library's text for a result code, or composed from the bus-state bits.
std::string QZ_CanErrorText(uint32_t code);
// "Mode is Standard (11-bit identifier)", "Mode is Extended (29-bit identifier)", "Not a filter mode: <mode>".
std::string QZ_CanFilterModeText(int mode);

// Identifiers of a counter's frames: node 0..15, channel 0..3.
constexpr uint32_t QZ_CanCmdId(uint8_t node, uint8_t channel) {
  return 0x07200070u | (static_cast<uint32_t>(node) << 12) | channel;
}
constexpr uint32_t QZ_CanReceiveId(uint8_t node, uint8_t channel) {
  return 0x0F200020u | (static_cast<uint32_t>(node) << 12) | channel;
}

class TQZ_CanDevice;

class TQZ_CanAdapter {
 public:
  // How long the worker waits for the receive event.
  static constexpr int kWaitMs = 200;

  // The one adapter object, made on first use; EQZ_Exception when it cannot be made.
  static TQZ_CanAdapter& Instance(int logId);

  ~TQZ_CanAdapter();
  TQZ_CanAdapter(const TQZ_CanAdapter&) = delete;
  TQZ_CanAdapter& operator=(const TQZ_CanAdapter&) = delete;

  // The entry number, or -1 with ErrorMessage() holding the failed step's
  // message. Starts the worker again when it has ended.
  int Connect(TQZ_CanDevice* device);
  void DisConnect(int entry);
  // Sends text (one byte per char) in frames of at most 8 bytes. False with
  // noWorker when the worker has ended.
  bool WriteCANFrames(std::string_view text, int entry, bool& noWorker);
  // One pass over the receive queue: payload bytes delivered, or -1 after a read error.
  int ReadCANFrames();
  // Waits at most 200 ms for the receive event (or a stop); true when it was set.
  bool WaitCanEvent();

  bool WorkerRunning() const { return FThreadRunning; }
  std::string ErrorMessage() const;

 private:
  struct TInfo {
    TQZ_CanDevice* Device;
    uint8_t LogId;
    uint32_t CANCmdID;
    uint32_t CANReceiveID;
  };

  explicit TQZ_CanAdapter(int logId);
  friend struct TQZ_CanAdapterHolder;
  void Create();
  void Release();
  void SetAutoBusOff();
  void StartWorker();
  void StopWorker();
  void Execute();
  void SetErrorMessage(std::string text);
  // Handles one frame for the entry's device (under FListLock); payload bytes delivered.
  int Deliver(const TInfo& info, const TQZ_CanMsg& msg);
  void ReadError(uint32_t status);

  int FLogId;
  uint16_t FBaudrate = QZ_PcanBaud125k;
  uint16_t FChannel = QZ_PcanUsbBus1;
  uint8_t FCANCmdType = QZ_PcanMsgExtended;
  uint8_t FCANReceiveMode = QZ_PcanModeExtended;
  bool FCANinitialized = false;
  std::atomic<uint32_t> FPCANStatus{0};

  mutable std::mutex FListLock;
  std::map<int, TInfo> FList;
  int FNextEntry = 0;

  int FEventFd = -1;  // handed to the library as its receive event
  int FStopFd = -1;   // ends the worker's wait
  std::mutex FThreadLock;  // starting, stopping and joining the worker
  std::thread FThread;
  std::atomic<bool> FThreadRunning{false};
  std::atomic<bool> FStopRequested{false};

  mutable std::mutex FErrorLock;
  std::string FErrorMessage;
};

class TQZ_CanDevice final : public TQZ_BaseDevice {
 public:
  // After the start command, an "AllInUse" answer is awaited this long; the
  // same time after connecting shows whether another user already streams.
  static constexpr int kAnswerWaitMs = 100;
  static constexpr size_t kMaxCommandLength = 255;

  // Connects at the adapter (made if there is none) and checks that nobody
  // streams on node and channel yet. EQZ_Exception with the refusal's text.
  TQZ_CanDevice(int logId, uint8_t channel, uint8_t node, const std::string& kind);
  ~TQZ_CanDevice() override;

  const std::string& CANName() const { return FCANName; }
  uint8_t Channel() const { return FChannel; }
  uint8_t Node() const { return FNode; }
  int Index() const { return FIndex; }
  uint32_t ReadCANErrors() const { return FReadCANError; }
  // "QZ_CAN: <name>"
  std::string ToString() const;

  // Always false: a CAN device never reports itself closed.
  bool CheckDeviceClosed() override { return false; }
  bool OpenPort(std::string& errorText) override;
  void ClosePort() override;
  // The length byte and the command; refused (QZ_CmdIgnored, "CMD too long
  // (<n>)") beyond 255 bytes. Closes the port when the adapter's worker has ended.
  bool DeviceWrite(const std::string& data) override;

 private:
  friend class TQZ_CanAdapter;
  // The worker's side, under the adapter's list lock.
  int FrameReceived(const TQZ_CanMsg& msg);
  void CountReadError(uint32_t status);
  bool WriteCommand(const std::string& data, bool& noWorker);
  bool Connect();
  void DisConnect();

  std::string FCANName;
  uint8_t FChannel;
  uint8_t FNode;
  std::atomic<int> FIndex{-1};
  std::atomic<uint32_t> FReadCANError{0};
  std::atomic<uint64_t> FReceivedBytes{0};
  TQZ_CanAdapter* FAdapter = nullptr;
  std::mutex FPortLock;
  // Woken when "AllInUse" arrives.
  std::mutex FAnswerLock;
  std::condition_variable FAnswer;
};
