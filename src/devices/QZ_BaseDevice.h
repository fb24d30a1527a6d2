#pragma once
// Device base of every transport: identity, last error, open state, and the
// receive ring buffer that the transport's worker fills and the report reader
// peeks, confirms and reads.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "devices/QZ_DeviceTypes.h"
#include "foundation/CircularBuffer.h"
#include "foundation/QZ_DllCommon.h"
#include "foundation/QZ_Event.h"

// User id meaning "none requested" / "not reported yet".
inline constexpr uint8_t QZ_NoUserID = 255;

class TQZ_BaseDevice {
 public:
  // How long a blocking read waits for the receive event.
  static constexpr uint32_t kReceiveWaitMs = 200;
  // A read takes at most this many bytes per call (the length is taken modulo 256).
  static constexpr uint32_t kMaxReadLen = 255;

  // Raw read and write routines a transport hands to its worker.
  using TRawRead = std::function<bool(std::string& data)>;
  using TRawWrite = std::function<bool(std::string_view data)>;

  explicit TQZ_BaseDevice(int logId);
  virtual ~TQZ_BaseDevice();
  TQZ_BaseDevice(const TQZ_BaseDevice&) = delete;
  TQZ_BaseDevice& operator=(const TQZ_BaseDevice&) = delete;

  // "QZ_Serial" … "QZ_Simul", or the number for anything else.
  static std::string DeviceTypeName(unsigned type);

  // --- virtual operations, base behaviour ----------------------------------
  virtual uint32_t BufferAmount() const;
  virtual void SetReceivedSec(uint32_t value);
  virtual uint32_t SerialNumberValue() const;
  virtual void SetLowLevelLog(bool on);
  // True, with QZ_DeviceNotConnected and a message, when the port is closed or lost.
  virtual bool CheckDeviceClosed() = 0;
  virtual uint32_t PendingCmdsCount() const;
  // Stored only while the port is closed.
  virtual void SetBlockingIO(bool on);
  virtual void QuitError();
  virtual void ClosePort() = 0;
  virtual bool OpenPort(std::string& errorMessage) = 0;
  // n modulo 256 bytes, all or nothing; empty when they are not there.
  virtual std::string DeviceRead(uint32_t n);
  virtual bool DeviceWrite(const std::string& data) = 0;
  // Up to n bytes of the tools buffer.
  virtual std::string ToolsRead(uint32_t n);
  virtual bool ConfirmPeekedData(uint32_t n);
  virtual bool PeekChar(uint8_t& c);
  // n bytes, or empty when they are not there.
  virtual std::string PeekData(uint32_t n);
  // PeekData into the caller's storage, for the frame reader's hot path.
  virtual bool PeekInto(uint8_t* dst, uint32_t n);
  virtual bool IsEqual(const TQZ_BaseDevice* other) const;

  // --- reading ----------------------------------------------------------------
  // Waits up to 200 ms for the receive event; true when it was signalled.
  bool WaitReceiveEvent();
  // Everything in the tools buffer.
  std::string ToolsReadAll();
  // Open, or unread bytes left: a closed device still delivers what it had received.
  bool PortIsOpened() const;
  // Read-once flag of the receive buffer: bytes were dropped.
  bool ReceiveBufferCleared();
  // Ends a blocking read's wait early (a command is waiting to go out).
  void WakeReader() { FReceiveEvent.SetEvent(); }

  // --- identity ---------------------------------------------------------------
  int LogId() const { return FLogId; }
  TQZ_DeviceType DevType() const { return FDevType; }
  const std::string& DevicePath() const { return FDevicePath; }
  // The part of the device path from the first "COM" on, or empty.
  std::string COMName() const;
  bool HasCommandList() const { return FHasCommandList; }

  // Writing keeps 1..4 and turns anything else into 255 (none requested).
  void SetUserID(uint8_t id);
  // The id the device reported (255 until known).
  uint8_t UserID() const { return FCFuserID; }
  // The id the connection string asked for.
  uint8_t RequestedUserID() const { return FUserID; }
  void SetCFUserID(uint8_t id);

  uint32_t ReceivedSec() const { return FReceivedSec; }
  bool LowLevelLog() const { return FLowLevelLog; }
  bool BlockingIO() const { return FBlockingIO; }
  uint32_t CFBufferAmount() const { return FCFBufferAmount; }
  uint32_t CFRepeatAddr() const { return FCFRepeatAddr; }

  bool ContextTool() const { return FContextTool; }
  // A change closes the port and reopens it if it was open.
  void SetContextTool(bool value);
  bool DemoData() const { return FDemoData; }
  // A change empties the receive buffer: real and simulated bytes must not mix.
  void SetDemoData(bool value);

  // --- errors -------------------------------------------------------------------
  TQZ_Result ErrorCode() const { return FErrorCode; }
  std::string ErrorMessage() const;
  uint32_t SystemLastError() const { return FSystemLastError; }
  void SetError(TQZ_Result code, std::string_view message);
  // QZ_System_Err with "<text>: (<code>)=<system message>".
  void SetSystemError(uint32_t code, std::string_view text);
  // The same with a given description instead of the system's message.
  void SetSystemErrorText(uint32_t code, std::string_view text, std::string_view description);
  // SetSystemError with errno of the calling thread.
  void SetLastSystemError(std::string_view text);

  // --- recording of raw received data (off unless started) ---------------
  bool StartBinaryRecording(const std::string& fileName);
  void StopBinaryRecording();
  void SaveBinaryData(const void* bytes, size_t count);

 protected:
  // One try, and after a miss the close check and, when blocking and no error
  // is set, one more try once the receive event came within 200 ms.
  template <class TryFn>
  bool TryWithWait(TryFn tryOnce) {
    if (tryOnce()) return true;
    CheckDeviceClosed();
    if (FErrorCode != QZ_No_Err || !FBlockingIO) return false;
    return WaitReceiveEvent() && tryOnce();
  }

  int FLogId;
  std::atomic<bool> FContextTool{false};
  std::atomic<uint8_t> FUserID{QZ_NoUserID};
  std::atomic<bool> FDemoData{false};
  std::atomic<bool> FLowLevelLog{false};
  std::atomic<bool> FBlockingIO{false};
  TEvent FReceiveEvent;  // before the buffers, which signal it
  std::atomic<uint32_t> FReceivedSec{0};
  std::unique_ptr<TCircularBuffer> FReceiveBuffer;
  std::unique_ptr<TCircularBuffer> FToolsBuffer;
  std::FILE* FBinDataStream = nullptr;  // guarded by FRecordLock
  bool FBinSaveRawData = false;
  std::atomic<uint32_t> FCFBufferAmount{0};
  std::atomic<uint8_t> FCFuserID{QZ_NoUserID};
  std::atomic<uint32_t> FCFRepeatAddr{0};
  std::string FDevicePath;
  TQZ_DeviceType FDevType = QZ_Serial;
  std::atomic<uint32_t> FSerialNumberValue{0xFFFFFFFF};
  std::string FErrorMessage;  // guarded by FErrorLock
  std::atomic<TQZ_Result> FErrorCode{QZ_No_Err};
  std::atomic<uint32_t> FSystemLastError{0};
  std::atomic<bool> FPortIsOpened{false};
  bool FHasCommandList = false;
  TRawRead FRead;
  TRawWrite FWrite;

 private:
  mutable std::mutex FErrorLock;
  std::mutex FRecordLock;
};
