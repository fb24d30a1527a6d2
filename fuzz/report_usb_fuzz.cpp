// Binary frames (USB, network, CAN): escape count, length, escapes, checksum, end bytes.
#include "ReportFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A frame is at most 255 escapes + 259 bytes + the escape byte; one may wait incomplete.
  return repfuzz::Run(QZ_CAN_Razar, QZ_CDC, {257, 515}, data, size);
}
