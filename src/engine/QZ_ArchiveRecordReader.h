#pragma once
// Records of a data server's archive: a length byte and that many bytes of
// report. The format has nothing to resynchronise on.

#include "engine/QZ_ReaderCore.h"

class TQZ_ArchiveRecordReader final : public TQZ_FramingReader {
 public:
  explicit TQZ_ArchiveRecordReader(TQZ_ReaderCore& core) : TQZ_FramingReader(core) {}

  const char* Name() const override { return "ArchiveGetReport"; }
  TQZ_Result Read(TQZ_ReportResult& out) override;
};
