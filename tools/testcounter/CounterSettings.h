#pragma once
// What a test counter is set to before it starts: the counter's own commands,
// given to the report generator as a program would send them, so that the
// reports (7020 included) show the settings as a counter reports them.

#include <cstdint>
#include <optional>
#include <string>

#include "devices/QZ_ReportGenerator.h"

struct TCounterSettings {
  std::optional<int> Channels;    // 1..24
  std::optional<uint8_t> Rate;    // interval index 0..TQZ_ReportGenerator::kMaxRate
  std::optional<uint8_t> Mode;    // 0..QZ_MaxMode
  std::optional<uint8_t> Scrambler;  // 0 off, 1 auto, 2 trim
  uint32_t Seed = 1;
};

// Sends each given setting as its command; false with the refused command in error.
bool ApplySettings(TQZ_ReportGenerator& generator, const TCounterSettings& settings,
                   std::string& error);
