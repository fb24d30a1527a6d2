#pragma once
// Replay of a recorded file as if a counter were connected. Binary and raw
// recordings are loaded into the receive buffer part by part as the report
// reader consumes them; text recordings are handed out line by line straight
// from the file. Commands are dropped. There is no worker thread: everything
// runs in the source's report thread, apart from opening and closing, which
// the source does while no read is under way.
//
// By default the replay keeps the pace of the recording: the source tells the
// device of every time stamp it read, and reads give nothing until the
// recording's time has passed on the (injectable) clock, so a live view runs
// as with a live counter.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "devices/QZ_BaseDevice.h"
#include "devices/QZ_ReaderHooks.h"

class TQZ_FileDeviceItem final : public TQZ_BaseDevice,
                                 public TQZ_FileReplay,
                                 public TQZ_ReplayPacing {
 public:
  using TPaceClock = std::chrono::steady_clock;
  using TNowFn = std::function<TPaceClock::time_point()>;
  using TSleepFn = std::function<void(TPaceClock::duration)>;

  // A text file is read at most this many bytes at a time; a longer line comes in pieces.
  static constexpr uint32_t kLinePiece = 700;
  // Bytes per file read while loading the receive buffer.
  static constexpr uint32_t kReadChunk = 10240;
  // A time stamp further ahead than this is a gap in the recording, not a wait.
  static constexpr std::chrono::seconds kMaxTimeStampGap{60};
  // A held read waits at most this long, as a blocking read waits for data.
  static constexpr std::chrono::milliseconds kMaxHoldWait{kReceiveWaitMs};

  // Opens the file for reading. Null, with the system's message (already
  // logged), when it cannot be opened; the caller reports QZ_DeviceNotFound.
  static std::unique_ptr<TQZ_FileDeviceItem> Create(int logId, const std::string& fileName,
                                                    std::string& errorMessage);
  ~TQZ_FileDeviceItem() override;

  // A binary file opens when its first part could be loaded. An empty binary
  // file, and with looping any empty file, fails with QZ_Err_EndOfFile.
  bool OpenPort(std::string& errorText) override;
  void ClosePort() override;
  // After a miss: loads the next part of a binary file, or closes the device
  // (true) when the replay has ended.
  bool CheckDeviceClosed() override;
  // Text file: bytes of the file not yet read; binary: the receive buffer's.
  uint32_t BufferAmount() const override;
  // No effect: reading a file never blocks.
  void SetBlockingIO(bool on) override;
  // Text file: the next line (n is ignored).
  std::string DeviceRead(uint32_t n) override;
  // Commands to a file go nowhere.
  bool DeviceWrite(const std::string& data) override;
  bool PeekChar(uint8_t& c) override;
  std::string PeekData(uint32_t n) override;
  bool PeekInto(uint8_t* dst, uint32_t n) override;
  bool ConfirmPeekedData(uint32_t n) override;

  // TQZ_FileReplay
  void ResetFile() override;
  std::string ReadLine() override;

  // TQZ_ReplayPacing; the report thread calls TimeStampRead, SetPaced may come from any thread.
  void SetPaced(bool on) override;
  void TimeStampRead(uint32_t value, uint32_t perSecond) override;
  bool Paced() const { return FPaced; }

  void SetLoopForEver(bool on) { FLoopForEver = on; }
  bool LoopForEver() const { return FLoopForEver; }
  const std::string& FileName() const { return FFilename; }
  // "QZ_File: Filename=<file name>"
  std::string ToString() const;

  // Tests replace the clock and the sleep of held reads, so they never wait.
  void SetPaceClock(TNowFn now, TSleepFn sleep);

 private:
  TQZ_FileDeviceItem(int logId, int fd, const std::string& fileName);

  bool IsText() const { return FDevType == QZ_TxtFile; }
  bool FileOpen() const { return FDataStream >= 0; }
  // -1 when the size cannot be had.
  int64_t FileSize() const;
  uint64_t FileLeft() const;
  // Reads at the position without moving it: what came, or -1 when nothing
  // came and error says why.
  int64_t ReadAt(char* dst, uint32_t n, uint64_t position, int& error);
  // A read that failed outright ends the replay with the system's message.
  void ReadFailed(int error);
  void ReleaseFile();
  // Drops what the receive buffer holds without raising its loss flag: it all comes again.
  void DiscardReceived();

  bool ReadFileIntoBuffer();
  // True when the replay has ended (error set); false when it goes on (looping).
  bool HandleEndOfFile();
  // Reads and peeks on a closed device: nothing, and the "already closed" error
  // unless one is still waiting to be taken.
  bool AccessAfterClose();
  // A text file's peeks work on the file itself; false unless all n bytes came.
  bool PeekFile(char* dst, uint32_t n, const char* what);
  void ReadRawLine();
  // Appends up to len bytes of the file.
  void ReadFromFile(uint32_t len, std::string& into);
  std::string NextLine();

  // True when the next data are not due yet (after waiting what the pace allows).
  bool HeldBack();

  // --- the file ---------------------------------------------------------------------
  int FDataStream = -1;  // file descriptor; -1 once closed
  std::string FFilename;
  std::string FRawLine;  // text read and not yet handed out as lines
  std::atomic<bool> FLoopForEver{false};
  uint64_t FPosition = 0;  // next byte of the file to read
  std::array<char, kReadChunk> FChunk{};

  // --- pacing -------------------------------------------------------------------------
  std::atomic<bool> FPaced{true};
  TNowFn FNow;
  TSleepFn FSleep;
  std::mutex FPaceLock;  // guards the fields below
  bool FHasBase = false;
  uint32_t FBaseValue = 0;
  uint32_t FBasePerSecond = 1;
  uint32_t FLastValue = 0;
  TPaceClock::time_point FBaseTime{};
  TPaceClock::time_point FDue = TPaceClock::time_point::min();
};
