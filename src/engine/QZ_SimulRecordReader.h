#pragma once
// The simulator's records: FB FB FB FB, header word, value count, 8-byte
// values; or FB FB FB FC, report code, length, payload. After a wrong marker
// the reader searches for the next one.

#include <cstdint>

#include "engine/QZ_ReaderCore.h"

class TQZ_SimulRecordReader final : public TQZ_FramingReader {
 public:
  explicit TQZ_SimulRecordReader(TQZ_ReaderCore& core) : TQZ_FramingReader(core) {}

  const char* Name() const override { return "DemoGetReport"; }
  TQZ_Result Read(TQZ_ReportResult& out) override;

 private:
  bool FindRecordMarker();

  bool FSeekMarker = false;  // a record marker was wrong: skip to the next one
};
