#pragma once
// What a simulated counter reports and when: settings taken from the counter's
// one-byte commands, the order of reports within a step, and how many steps
// bring a time stamp or a measurement. Driven step by step, without a thread or
// a device; the caller paces the steps (StepWaitMs apart) and chooses the
// encoder, and so the wire format.

#include <array>
#include <cstdint>
#include <random>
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
  double Random() { return FUniform(FRandom); }
  // Whether the current mode moves the phases on (phase modes and raw data).
  bool PhaseRuns() const { return FMode <= 1 || FMode == 6; }

  int FChannelCount = 4;
  uint8_t FMode = 0;
  uint8_t FRate = 9;
  uint32_t FInterval = 1000;
  uint8_t FScrambler = 0;
  // Phases in units of 1e-11 period: exact however long the simulator runs (a
  // double would keep fewer digits every time the phase doubles).
  std::array<unsigned __int128, kMaxChannels> FPhase;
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
  std::mt19937 FRandom;
  std::uniform_real_distribution<double> FUniform{0.0, 1.0};
};
