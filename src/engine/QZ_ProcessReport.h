#pragma once
// Conversion of a counter's measurement values into the fields of a report
// line. Every field is ";" and the value right-aligned in 26 characters
// (raw words: 16 characters). Digits are computed exactly in integers, so the
// last digit never depends on floating-point rounding.

#include <array>
#include <cstdint>
#include <string>

inline constexpr int QZ_ValueChannels = 24;
inline constexpr int QZ_CounterValueSize = 7;  // bytes per value in a counter report
inline constexpr int QZ_SimulValueSize = 8;    // bytes per value in a simulator record

// Per-channel state of the phase unwrapping.
struct TPhaseUnwrap {
  std::array<uint64_t, QZ_ValueChannels> High{};  // accumulated wraps, modulo 2^62
  std::array<double, QZ_ValueChannels> Low{};     // last decoded phase
  std::array<int32_t, QZ_ValueChannels> ExpoAlt{};
  std::array<int32_t, QZ_ValueChannels> NumAlt{};
  void Clear() { *this = TPhaseUnwrap{}; }
};

// Table index of the interval: header bits 11..8, plus 14 with bit 1 set.
int QZ_ValueIndex(uint32_t header);

// Each appends one field per value (count values of 7 bytes each).
void PhaseValues(std::string& line, const uint8_t* values, int count, uint32_t header,
                 TPhaseUnwrap& state, char decSep);
void FrequencyValues(std::string& line, const uint8_t* values, int count, uint32_t header,
                     char decSep);
void PhaseDiffValues(std::string& line, const uint8_t* values, int count, uint32_t header,
                     char decSep);
void RawValues(std::string& line, const uint8_t* values, int count);
// Simulator records: little-endian doubles, 8 bytes each. The simulator's
// phases wrap at its range for the header's interval: a phase that falls gets
// the range added, kept in `state`. Raw words come as one 48-bit number and
// are written as RawValues writes them.
void SimulValues(std::string& line, const uint8_t* values, int count, uint32_t header,
                 TPhaseUnwrap& state, char decSep);

// "; " and the NSZ value as "%13.2f;" with the given separator (just "; " when empty).
std::string NSZText(const uint8_t* payload, size_t len, char decSep);

// Appends ";" and a value of the 27-character layout: integer part right-aligned
// so that integer and fraction fill 25 characters (cut at the left if longer,
// keeping a minus sign), the separator, and `decimals` fraction digits
// (`fraction` below 10^decimals).
void AppendValueField(std::string& line, bool negative, uint64_t intPart, uint64_t fraction,
                      int decimals, char decSep);
