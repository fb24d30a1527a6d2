// Simulator records and the search for a lost record marker.
#include "ReportFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A data record of 255 channels is 7 + 8 × 255 bytes.
  return repfuzz::Run(QZ_Simul, QZ_Simul, {2 + 8 * 255, 7 + 8 * 255 - 1}, data, size);
}
