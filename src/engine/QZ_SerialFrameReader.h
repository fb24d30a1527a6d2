#pragma once
// Serial frames with the counter's stop-and-wait handshake: length byte, the
// escaped body and checksum, end byte 0xBF or 0xBD. Each frame is answered
// with one byte: its own end byte (taken), that byte minus one (send it
// again), or, on a live line, the first character of a queued command, whose
// characters then go out one per echo. A second of silence drops a partial
// frame and nudges the counter with 0xBC.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/QZ_ReaderCore.h"

class TQZ_ReportCounting;

class TQZ_SerialFrameReader final : public TQZ_FramingReader {
 public:
  // Bytes a serial frame may hold between its end bytes.
  static constexpr uint32_t kMaxFrame = 260;
  // Silence on the line after which the partial frame is dropped and 0xBC sent.
  static constexpr std::chrono::milliseconds kSilence{1000};
  // A command character whose echo does not come within the silence is sent
  // again this many times; then the command is dropped and data flow again.
  static constexpr int kEchoRetries = 3;

  // commandsInHandshake: a live line, where queued commands go out in place of
  // an acknowledgement; a recording leaves them to the core.
  TQZ_SerialFrameReader(TQZ_ReaderCore& core, bool commandsInHandshake);

  const char* Name() const override { return "SerialGetReport"; }
  TQZ_Result Read(TQZ_ReportResult& out) override;
  // Command mode: the command under way, character by character against its echo.
  TQZ_Result ProcessCommand(TQZ_ReportResult& out);
  // Drops a partial frame.
  void ResetFrame();
  // Read-once: a command with the high bit set went through, so the counter
  // dropped what it had buffered.
  bool BufferCleared() { return FBufferCleared.exchange(false); }

 private:
  // True when the read ends here, with its result (and text) in out.
  bool FrameEnd(uint8_t e, TQZ_ReportResult& out, TQZ_Result& result);
  TQZ_Result Silence(TQZ_ReportResult& out);
  TQZ_Result EchoSilence(TQZ_ReportResult& out);
  // True when more than kSilence passed since the last byte; restarts the clock then.
  bool SilenceElapsed();
  void RestartSilence();
  // A failed write leaves the device's message in text and clears its error.
  bool Write(uint8_t b, std::string& text);
  TQZ_Result WriteFailed(std::string_view logText, const std::string& text);

  const bool FCommandsInHandshake;
  TQZ_ReportCounting* const FReportCounting;

  // The frame being received.
  std::array<uint8_t, kMaxFrame> FReceived{};
  uint32_t FRecIndex = 0;
  uint32_t FCheckSum = 0;
  int FOffset = 0;
  uint8_t FLastChar = ' ';
  // The handshake: the last frame's end byte and what we answered it with.
  uint8_t FLastEOL = 0xFF;
  uint8_t FLastAckn = 0xFE;
  // The last frame taken and its end byte: the same again is a copy.
  std::string FLastTaken;
  uint8_t FLastTakenEnd = 0;
  // The command under way.
  std::string FCmd;
  std::string FEcho;
  uint32_t FCmdCharCount = 0;
  int FEchoRetries = 0;
  // When the last byte came (the silence rule).
  std::chrono::steady_clock::time_point FRxDTime{};
  bool FRxDTimeSet = false;
  std::atomic<bool> FBufferCleared{false};
};
