/*
 * Writes a recording by running the report generator step after step with no waiting. Each frame
 * is collected in a buffer that goes to the file about once per mebibyte. Serial frames get their
 * last byte rewritten to the alternating end byte a live line would carry.
 */
#include "testcounter/Recording.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Frames are collected and written in pieces of about this size.
constexpr size_t kWriteChunk = 1 << 20;

struct TFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class TRecordingOutput final : public TQZ_ReportOutput {
 public:
  TRecordingOutput(std::FILE* file, TQZ_FrameStyle style)
      : FFile(file), FSerial(style == TQZ_FrameStyle::Serial) {
    FBuffer.reserve(kWriteChunk + 1024);
  }

  void Deliver(TQZ_SimReportKind, std::string_view bytes) override {
    // An empty report is not a frame: it is not counted and takes no end byte.
    if (bytes.empty()) return;
    FBuffer.append(bytes);
    if (FSerial) {
      // The encoder's last byte is overwritten with the end byte. The XOR with 0x02 flips between
      // the two values, so frames 1, 2 and 3 end in 0xBF, 0xBD, 0xBF.
      FBuffer.back() = static_cast<char>(FEnd);
      FEnd ^= 0x02;  // 0xBF, 0xBD, 0xBF, ...
    }
    ++FFrames;
    if (FBuffer.size() >= kWriteChunk) Flush();
  }

  // FFailed is never cleared. After one failed write, every later Flush, including the final one,
  // returns false.
  bool Flush() {
    if (!FBuffer.empty() && std::fwrite(FBuffer.data(), 1, FBuffer.size(), FFile) != FBuffer.size())
      FFailed = true;
    FBuffer.clear();
    return !FFailed;
  }

  uint64_t Frames() const { return FFrames; }

 private:
  std::FILE* FFile;
  const bool FSerial;
  uint8_t FEnd = 0xBF;
  uint64_t FFrames = 0;
  std::string FBuffer;
  bool FFailed = false;
};

}  // namespace

bool WriteRecording(const std::string& path, TQZ_FrameStyle style, uint64_t seconds,
                    const TCounterSettings& settings, uint64_t& frames, std::string& error) {
  frames = 0;
  TQZ_ReportGenerator generator(settings.Seed);
  if (!ApplySettings(generator, settings, error)) return false;
  const TQZ_CounterFrameEncoder encoder(16, style);

  std::unique_ptr<std::FILE, TFileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  TRecordingOutput output(file.get(), style);
  // Steps come StepWaitMs apart: below 1 s one per interval, from 1 s on one per second.
  const uint64_t steps = seconds * 1000 / generator.StepWaitMs();
  for (uint64_t i = 0; i < steps; ++i) generator.Step(encoder, output);
  const bool written = output.Flush();
  // release hands the FILE to fclose so the closer does not close it a second time. If Flush
  // failed, the unique_ptr still owns the FILE and closes it on return.
  if (!written || std::fclose(file.release()) != 0) {
    error = path + ": write failed: " + std::strerror(errno);
    return false;
  }
  // frames was set to 0 at the start, so it stays 0 on every failure path.
  frames = output.Frames();
  return true;
}
