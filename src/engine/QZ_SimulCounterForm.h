#pragma once
// The simulator's records in the counter's own report form, for the archive:
// a replay of an archived simulator session is then read like any counter's.
// Command reports keep their bytes; measurement values become the counter's
// 7-byte values. The simulator's phases wrap at a range of their own (see
// TQZ_SimulRecordEncoder::WrapBits); the counter form gets the smallest
// exponent whose range is at least that, and where its range is wider the
// simulator's wraps are carried into it, so that a reader unwraps the counter
// form as it unwraps a counter.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/QZ_ProcessReport.h"

class TQZ_SimulCounterForm {
 public:
  // The counter's report body (header word and payload) for one simulator
  // record as the simulator reader hands it (header word and payload).
  // Empty when the record is too short to be one.
  std::string Convert(std::string_view record);
  // Forgets the wraps seen (a new connection begins).
  void Reset();

  // The counter exponent for the simulator's phases under this header.
  static int PhaseExponent(uint16_t header);

 private:
  uint16_t FHeader = 0;  // the last measurement's header; 0 = none yet
  std::array<double, QZ_ValueChannels> FLow{};
  // Wraps carried so far, modulo the counter's range.
  std::array<uint64_t, QZ_ValueChannels> FHigh{};
};
