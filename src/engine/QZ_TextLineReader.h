#pragma once
// A recorded text file, line by line: each line is a finished report line.

#include "engine/QZ_ReaderCore.h"

class TQZ_FileReplay;

class TQZ_TextLineReader final : public TQZ_FramingReader {
 public:
  // The device must replay a file (TQZ_FileReplay); the report reader checks that first.
  explicit TQZ_TextLineReader(TQZ_ReaderCore& core);

  const char* Name() const override { return "FileGetTextReport"; }
  TQZ_Result Read(TQZ_ReportResult& out) override;

 private:
  TQZ_FileReplay& FFile;
};
