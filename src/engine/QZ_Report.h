#pragma once
// Report reader: turns the byte stream of one device into reports (two bytes of
// report code or header word, then the payload). The framing comes from the
// device's kind in the transport table (engine/QZ_Transports); each framing is
// a reader of its own with its own state (engine/QZ_*Reader). Broken frames are
// reported once and the reader resynchronises; an incomplete frame is never an
// error, it waits untouched in the ring buffer. Commands queued by the session
// go out between two reports (engine/QZ_ReaderCore).
//
// Two switches live here because they cross framings: a device in demo mode
// carries simulator records instead of its binary frames (and back), and a
// binary recording is tried as binary frames and, failing that, read as
// serial frames.
//
// One report thread calls GetReport; SendCommand and PendingCmdsCount may come
// from any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "devices/QZ_BaseDevice.h"
#include "engine/QZ_ReaderCore.h"
#include "engine/QZ_SerialFrameReader.h"
#include "engine/QZ_Transports.h"
#include "foundation/QZ_DllCommon.h"

class TQZ_FileReplay;

class TQZ_ReportDevice : public TQZ_ReaderCore {
 public:
  static constexpr uint32_t kMaxSerialFrame = TQZ_SerialFrameReader::kMaxFrame;
  static constexpr std::chrono::milliseconds kSerialSilence = TQZ_SerialFrameReader::kSilence;
  static constexpr int kEchoRetries = TQZ_SerialFrameReader::kEchoRetries;

  // The device is not owned; it must outlive the reader.
  explicit TQZ_ReportDevice(TQZ_BaseDevice* device);
  ~TQZ_ReportDevice() override;

  // Whether a reader can frame this device's bytes. A source refuses a device
  // for which this is false, with `reason` as its message.
  static bool Supported(const TQZ_BaseDevice& device, std::string* reason = nullptr);
  bool Supported() const { return FSupported; }

  // The next report, or nothing complete yet, or an error (see TQZ_ReportResult);
  // returns result.Code.
  TQZ_Result GetReport(TQZ_ReportResult& result);
  // Read-once: a command with the high bit set went through on the serial line,
  // so the counter dropped what it had buffered.
  bool SerialBufferCleared();
  // Name of the framing reader in use ("USBGetReport", "SerialGetReport", …).
  const char* ReaderName() const;

 private:
  // One read with the framing: a command in command mode, else the framing's read.
  TQZ_Result Step(TQZ_Framing framing, TQZ_ReportResult& out);
  TQZ_Result ProbeBinaryFile(TQZ_ReportResult& out);
  TQZ_Result ProcessCommand(TQZ_ReportResult& out);
  TQZ_FramingReader& Reader(TQZ_Framing framing) { return *FReaders[static_cast<size_t>(framing)]; }
  template <class TReader>
  TReader& ReaderAs(TQZ_Framing framing) {
    return static_cast<TReader&>(Reader(framing));
  }
  void BytesLost() override;

  const TQZ_DeviceKind* FKind;  // null: no transport makes this device type
  std::string FUnsupportedReason;
  bool FSupported;
  TQZ_FileReplay* FFileReplay;
  TQZ_Framing FFraming;  // reading now
  // Every framing this device may switch to, made at once, so that a loss
  // seen while one reads is known to the others.
  std::array<std::unique_ptr<TQZ_FramingReader>, QZ_FramingCount> FReaders;
  bool FBinProbeLogged = false;
};
