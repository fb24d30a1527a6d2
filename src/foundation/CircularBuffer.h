#pragma once
// Receive ring buffer of a device: the transport's thread writes raw bytes, the
// report reader peeks whole frames and confirms them. The buffer remembers the
// last frame end so that frames the transport makes up itself are slipped in at
// a frame boundary, and it carries a read-once "cleared" flag that tells the
// reader bytes were lost.
//
// The storage lives inside the object (1 MiB): create buffers on the heap.

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QZ_Utils.h"

class TEvent;

class TCircularBuffer {
 public:
  static constexpr uint32_t kCapacity = 0x100000;
  static constexpr uint32_t kIndexMask = kCapacity - 1;
  // End bytes of a binary report frame.
  static constexpr uint8_t kFrameEndBF = 0xBF;
  static constexpr uint8_t kFrameEndBD = 0xBD;

  // The lock exists only for a thread-safe buffer. receiveEvent (may be null) is
  // not owned; it is set after each write and reset when a peek finds too little.
  TCircularBuffer(int logId, bool threadSafe, TEvent* receiveEvent);
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;

  uint32_t Amount() const;
  uint32_t AvailableSpace() const;
  // Read-once: answers the flag and resets it.
  bool BufferCleared();
  TDateTime ReceivedTime() const;

  // Both fail as a whole (nothing written) when the bytes do not fit.
  bool WriteAnsiString(std::string_view s);
  bool InsertAnsiString(std::string_view f);

  // Peeks fail while the cleared flag is set or too few bytes are stored.
  bool PeekChar(uint8_t& c);
  std::string PeekAnsiString(uint32_t n);
  std::vector<uint8_t> PeekData(uint32_t n);
  // Same as PeekData into the caller's storage, without allocating.
  bool PeekInto(uint8_t* dst, uint32_t n);

  bool ConfirmPeekedData(uint32_t n);
  std::string ReadAnsiString(uint32_t n);
  std::vector<uint8_t> Read(uint32_t n);

  void Clear();
  void SetReceivedDataIgnored();
  void SetNoEOL();

 private:
  // Under the lock; sets FAppended, and the caller sets the receive event.
  bool Append(std::string_view s);
  template <class F>
  bool Written(F&& write);
  bool WriteLocked(std::string_view s);
  bool InsertLocked(std::string_view f);
  bool PeekLocked(uint8_t* dst, uint32_t n, std::string_view failText);
  void ConfirmLocked(uint32_t n);
  bool FrameEndIsLastByte() const;

  int FLogId;
  bool FBufferCleared = false;
  uint32_t FReadIndex = 0;
  uint32_t FWriteIndex = 0;
  int32_t FBFBDindex = -1;
  bool FNoEOL = false;
  // Changed under the lock; Amount() reads it without.
  std::atomic<uint32_t> FAmount{0};
  timespec FReceivedTime{};  // wall clock of the last write
  TEvent* FReceiveEvent;
  mutable std::optional<std::mutex> FLockObj;
  std::string FToBeInsertedData;
  bool FAppended = false;  // a write of the current call went in
  std::array<uint8_t, kCapacity> FBuffer;
};
