#pragma once
// What a test counter is set to before it starts: the counter's own commands,
// given to the report generator as a program would send them, so that the
// reports (7020 included) show the settings as a counter reports them.

#include <chrono>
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

// When the counter's next step is due, and when the last one was. Both
// counters step the generator on it.
struct TStepTimes {
  using Clock = std::chrono::steady_clock;
  Clock::time_point Next{};
  Clock::time_point Last{};
};

// Runs every step due by `now`; a counter more than a second behind starts
// its schedule afresh (true then, so the caller can tell).
bool RunDueSteps(TQZ_ReportGenerator& generator, const TQZ_ReportEncoder& encoder, TQZ_ReportOutput& output,
                 TStepTimes& times, TStepTimes::Clock::time_point now);
