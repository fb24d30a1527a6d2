#pragma once
// Records of a data server: 0x01, the payload's length in decimal digits,
// 0x02, the payload (a finished text line); the 0x02 comes within the first
// eight bytes. After a broken record the reader skips to the next 0x01.

#include <string_view>

#include "engine/QZ_ReaderCore.h"

class TQZ_ServerRecordReader final : public TQZ_FramingReader {
 public:
  explicit TQZ_ServerRecordReader(TQZ_ReaderCore& core) : TQZ_FramingReader(core) {}

  const char* Name() const override { return "TCPGetReport"; }
  TQZ_Result Read(TQZ_ReportResult& out) override;

 private:
  TQZ_Result FormatError(TQZ_ReportResult& out, std::string_view message, std::string_view logText);
  bool SkipToRecordStart();

  bool FSkipToRecordStart = false;  // after a broken record: drop bytes up to the next 0x01
};
