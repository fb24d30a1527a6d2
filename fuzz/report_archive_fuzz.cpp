// Archive records: a length byte and that many bytes.
#include "ReportFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return repfuzz::Run(QZ_TCP_Archive, QZ_TCP_Archive, {255, 255}, data, size);
}
