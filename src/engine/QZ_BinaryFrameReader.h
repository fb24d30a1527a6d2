#pragma once
// Binary frames, as counters send them over USB, the network and CAN (and as
// binary recordings hold them): escape count, length, the escaped body with
// its checksum, end byte 0xBF or 0xBD. A broken frame is reported once and the
// reader skips to the next end byte.

#include <array>
#include <cstdint>
#include <string_view>

#include "engine/QZ_ReaderCore.h"

class TQZ_BinaryFrameReader final : public TQZ_FramingReader {
 public:
  // firstFrameMayBeCut: the first broken frame is taken as joining mid-frame, not reported.
  TQZ_BinaryFrameReader(TQZ_ReaderCore& core, bool firstFrameMayBeCut);

  const char* Name() const override { return "USBGetReport"; }
  TQZ_Result Read(TQZ_ReportResult& out) override;
  // The next broken frame is a consequence of the loss, not news.
  void BytesLost() override { FIgnoreNextFormatError = true; }
  // Forgets where it was resynchronising (the bytes go to another framing).
  void ForgetResync();

 private:
  TQZ_Result ReadFrame(TQZ_ReportResult& out);
  TQZ_Result FormatError(TQZ_ReportResult& out, std::string_view message, bool ignorable);
  bool SkipToFrameEnd();

  bool FIgnoreNextFormatError;
  bool FSkipToFrameEnd = false;  // after a broken frame: drop bytes up to the next end byte
  bool FEndByteDue = false;      // a frame was taken before its end byte arrived
  // The frame as peeked, and its decoded body and checksum (never more than its
  // escaped bytes). Side by side on purpose: each body byte lands 2 KiB after
  // the frame byte it came from; at a distance near 4 KiB the stores seem to
  // alias the next loads and the loop ran a fifth slower.
  std::array<uint8_t, TQZ_ReaderCore::kFrameRoom> FFrame{};
  std::array<uint8_t, TQZ_ReaderCore::kFrameRoom> FBody{};
};
