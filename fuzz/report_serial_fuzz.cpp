// Serial frames with the stop-and-wait handshake, echoes of queued commands and
// the silence rule.
#include "ReportFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The serial reader takes every byte as it comes: nothing may be left.
  return repfuzz::Run(QZ_Serial, QZ_Serial, {258, 0}, data, size);
}
