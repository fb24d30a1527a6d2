// Data-server records: 0x01, decimal length, 0x02, payload.
#include "ReportFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // At most six length digits fit before the 0x02.
  return repfuzz::Run(QZ_TCP_Device, QZ_TCP_Device, {999999, 8 + 999999}, data, size);
}
