#pragma once
// What a simulated counter reports and when: settings taken from the counter's
// one-byte commands, the order of reports within a step, and how many steps
// bring a time stamp or a measurement. Driven step by step, without a thread or
// a device; the caller paces the steps (StepWaitMs apart) and chooses the
// encoder, and so the wire format.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "devices/QZ_ReportEncoder.h"

// Kind of each report handed out, so that an output can log them apart.
enum TQZ_SimReportKind : uint8_t {
  srTimeStamp,
  srDigitalInputs,
  srVersion,
  srReSync,
  srSettings,
  srData,
};

// Receives every encoded report of a step, in order.
class TQZ_ReportOutput {
 public:
  virtual void Deliver(TQZ_SimReportKind kind, std::string_view bytes) = 0;

 protected:
  ~TQZ_ReportOutput() = default;
};

// The noise of the simulated counters: the 32-bit Mersenne twister
// (MT19937, the sequence of std::mt19937 for the same seed) refilled a block
// at a time, and draws in [0, 1) with the values that
// std::uniform_real_distribution<double>(0, 1) takes from that engine, so that
// a seed gives the same measurements as it always did.
class TQZ_SimNoise {
 public:
  static constexpr size_t kStateSize = 624;

  explicit TQZ_SimNoise(uint32_t seed);
  uint32_t operator()() {
    if (FNext == kStateSize) Refill();
    return FOut[FNext++];
  }
  // One draw in [0, 1) from two words, the first the low half.
  double Uniform() {
    const uint32_t lo = (*this)();
    return UnitFromWords(lo, (*this)());
  }
  // Uniform() for each of `out`, in order.
  void Uniforms(std::span<double> out) {
    if (kStateSize - FNext >= 2 * out.size()) {
      const uint32_t* w = FOut.data() + FNext;
      for (size_t i = 0; i < out.size(); ++i) out[i] = UnitFromWords(w[2 * i], w[2 * i + 1]);
      FNext += 2 * out.size();
    } else {
      for (double& d : out) d = Uniform();
    }
  }
  // (hi·2^32 + lo) / 2^64 rounded to the nearest double, and the largest double
  // below 1 when that rounds up to 1. Both halves are exact as doubles, so
  // their sum is rounded once (and without the branch of a 64-bit unsigned
  // conversion, which would go either way at random).
  static double UnitFromWords(uint32_t lo, uint32_t hi) {
    const double d = (static_cast<double>(hi) * 0x1p32 + static_cast<double>(lo)) * 0x1p-64;
    return d < 1.0 ? d : 0x1.fffffffffffffp-1;
  }

 private:
  void Refill();

  std::array<uint32_t, kStateSize> FState;
  std::array<uint32_t, kStateSize> FOut;  // the tempered words of the current block
  size_t FNext = kStateSize;
};

// Outcome of one command; scRetimed: accepted, and the step wait starts afresh.
enum TQZ_SimCommandResult : uint8_t { scAccepted, scRetimed, scRefused };

class TQZ_ReportGenerator {
 public:
  static constexpr std::string_view kVersionText = "VERSION Simulator: 1.1 190926";
  static constexpr std::string_view kReSyncText = "Measurement re-synchronized";
  static constexpr int kMaxChannels = 24;
  // Highest interval index simulated (10 s).
  static constexpr uint8_t kMaxRate = 12;

  explicit TQZ_ReportGenerator(uint32_t seed);

  // One command, one byte per char. Empty commands are refused.
  TQZ_SimCommandResult ApplyCommand(std::string_view cmd);
  // Restarts the step counting for the current interval (at open and after a rate command).
  void Retime();
  // Wall-clock time between two steps: the interval below 1 s, otherwise 1 s.
  uint32_t StepWaitMs() const { return FWaitMs; }
  // One step of the timing loop: a time stamp and/or a measurement with
  // what goes before it, each report encoded and delivered on its own.
  void Step(const TQZ_ReportEncoder& encoder, TQZ_ReportOutput& output);
  // The counter measures on for `seconds` while its reports go nowhere: the
  // time stamps and the running phases (by their mean increase, drawing no
  // noise) move on by that time. A simulated week takes no time.
  void SkipSeconds(uint64_t seconds);

  int ChannelCount() const { return FChannelCount; }
  uint8_t Mode() const { return FMode; }
  uint8_t Rate() const { return FRate; }
  uint32_t IntervalMs() const { return FInterval; }
  uint8_t Scrambler() const { return FScrambler; }
  uint16_t Header() const;
  uint32_t TimeStamp() const { return FTimeStamp; }
  uint32_t FDIValue() const { return FFDIValue; }
  uint32_t FDICount() const { return FFDICount; }

 private:
  void SendTimeStamp(const TQZ_ReportEncoder& encoder, TQZ_ReportOutput& output);
  void SendData(const TQZ_ReportEncoder& encoder, TQZ_ReportOutput& output);
  void SendCommandReport(const TQZ_ReportEncoder& encoder, TQZ_ReportOutput& output,
                         TQZ_SimReportKind kind, uint16_t code, std::string_view payload);
  double Random() { return FNoise.Uniform(); }
  // The phase increase per measurement for the current interval, without the noise.
  void SetStepIncrease();
  // Whether the current mode moves the phases on (phase modes and raw data).
  bool PhaseRuns() const { return FMode <= 1 || FMode == 6; }

  int FChannelCount = 4;
  uint8_t FMode = 0;
  uint8_t FRate = 9;
  uint32_t FInterval = 1000;
  uint8_t FScrambler = 0;
  // Phases in whole periods and units of 1e-11 period within the period
  // (0 .. 1e11-1): exact however long the simulator runs (a double would keep
  // fewer digits every time the phase doubles). The periods wrap at 2^64, a
  // multiple of every range the reports wrap at.
  std::array<uint64_t, kMaxChannels> FPeriods;
  std::array<uint64_t, kMaxChannels> FUnits;
  // One interval's increase (whole periods, units) before the noise.
  std::array<uint64_t, kMaxChannels> FStepPeriods;
  std::array<uint64_t, kMaxChannels> FStepUnits;
  uint32_t FFDIValue = 0xFFFFFFFF;
  uint32_t FFDICount = 0;
  bool FVersionRequested = false;
  bool FReSyncRequested = false;
  bool FDo7020 = false;
  uint32_t FTimeStamp = 0;

  // Step counting: below 1 s a time stamp after every 1000/interval
  // measurements, from 1 s on a measurement after every interval/1000 time stamps.
  uint32_t FWaitMs = 1000;
  uint32_t FDataPerTimeStamp = 0;
  uint32_t FTimeStampsPerData = 1;
  uint32_t FDataCounter = 0;
  uint32_t FTimeStampCounter = 0;

  std::array<double, kMaxChannels> FValues{};
  std::string FScratch;  // encoding buffer, reused for every report
  TQZ_SimNoise FNoise;
};
