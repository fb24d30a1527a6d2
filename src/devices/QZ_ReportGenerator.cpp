#include "devices/QZ_ReportGenerator.h"

#include "devices/QZ_CounterInterface.h"
#include "foundation/QZ_Digits.h"

#include <cmath>
#include <cstring>

namespace {

using u128 = unsigned __int128;

// Phases at start in periods, channel 1 first: the channels must not look alike.
constexpr std::array<uint64_t, TQZ_ReportGenerator::kMaxChannels> kStartPhase = {
    10000030, 10000000, 33000005, 10013400, 1004678,  10045055, 10000230, 126000345,
    42000001, 10003456, 1000670,  10000002, 10000230, 126000345, 42000001, 10003456,
    1000670,  10000002, 10000030, 10000000, 33000005, 10013400, 1004678,  10045055};

// Frequency offset in Hz per channel, so that the phases drift apart.
constexpr std::array<uint64_t, TQZ_ReportGenerator::kMaxChannels> kOffsetHz = {
    0, 20, 456, 4510, 3, 0, 4677, 322, 34, 67, 999, 1,
    0, 20, 456, 4510, 3, 0, 4677, 322, 34, 67, 999, 1};

constexpr uint64_t kNominalHz = 10000000;
// Every channel runs this much above its frequency, plus up to kNoiseHz of noise per step.
constexpr double kDriftHz = 0.0004;
constexpr double kNoiseHz = 0.0003;

// Phase unit: 1e-11 period, the last digit the engine prints of a phase.
constexpr uint64_t kUnitsPerPeriod = 100000000000;
constexpr double kUnitsPerHzMs = kUnitsPerPeriod / 1000.0;

uint64_t ChannelHz(size_t i) { return kNominalHz + kOffsetHz[i]; }

// std::llround for 0 <= x < 2^52, without the library call: x less its whole
// part is exact there.
uint64_t RoundHalfUp(double x) {
  const auto whole = static_cast<uint64_t>(x);
  return whole + (x - static_cast<double>(whole) >= 0.5);
}

// Adds units to a phase: one interval's rest of a period and its noise make
// one more period at most.
void AddUnits(uint64_t& periods, uint64_t& units, uint64_t add) {
  units += add;
  while (units >= kUnitsPerPeriod) {
    units -= kUnitsPerPeriod;
    ++periods;
  }
}

// The phase as a double, modulo 2^bits periods (mask: 2^bits - 1).
double ReducedPhase(uint64_t periods, uint64_t units, uint64_t mask) {
  return static_cast<double>(periods & mask) +
         static_cast<double>(units) / static_cast<double>(kUnitsPerPeriod);
}

// The raw words of a phase as a counter reports them, one 48-bit number T1 T2
// T3: T (T3 and, as its bit 16, bit 13 of T2) counts the input's periods up to
// its first edge after the gate; the time from the gate to that edge is T2's
// low 13 bits in ticks of the 10 MHz reference less T1/8192 tick. The receiver
// takes the phase as T - (T2 - T1/8192) * f / 10^7.
double RawWords(uint64_t periods, uint64_t units, double hz) {
  const uint64_t next = periods + 1;
  const auto untilEdge = static_cast<double>(kUnitsPerPeriod - units);
  const uint64_t eighths = RoundHalfUp(untilEdge / kUnitsPerPeriod / hz * 1e7 * 8192);
  const uint64_t ticks = (eighths + 8191) / 8192;
  const uint64_t t1 = ticks * 8192 - eighths;
  const uint64_t t = next % 0x20000;
  const uint64_t t2 = (ticks & 0x1FFF) | (t >> 16) << 13;
  return static_cast<double>(t1 << 32 | t2 << 16 | (t & 0xFFFF));
}

}  // namespace

// --- noise -------------------------------------------------------------------------

TQZ_SimNoise::TQZ_SimNoise(uint32_t seed) {
  FState[0] = seed;
  for (uint32_t i = 1; i < kStateSize; ++i)
    FState[i] = 1812433253u * (FState[i - 1] ^ (FState[i - 1] >> 30)) + i;
  FOut.fill(0);
}

void TQZ_SimNoise::Refill() {
  constexpr size_t kShift = 397;                 // the twister's middle word
  constexpr size_t kFirst = kStateSize - kShift;  // words whose partner is not renewed yet
  constexpr uint32_t kUpper = 0x80000000u;
  constexpr uint32_t kLower = 0x7FFFFFFFu;
  constexpr uint32_t kMatrix = 0x9908B0DFu;
  // Four words at a time: a word depends on its neighbour, not yet renewed,
  // and on one 397 ahead or 227 back, never within the same four.
  using v4 = uint32_t __attribute__((vector_size(16)));
  uint32_t* mt = FState.data();
  auto twist = [](v4 cur, v4 next, v4 partner) {
    const v4 y = (cur & kUpper) | (next & kLower);
    return partner ^ (y >> 1) ^ (-(y & 1u) & kMatrix);
  };
  auto load = [](const uint32_t* p) {
    v4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  auto twistOne = [](uint32_t cur, uint32_t next, uint32_t partner) {
    const uint32_t y = (cur & kUpper) | (next & kLower);
    return partner ^ (y >> 1) ^ (-(y & 1u) & kMatrix);
  };
  constexpr size_t kFirstInFours = kFirst / 4 * 4;
  static_assert((kStateSize - 1 - kFirst) % 4 == 0 && kStateSize % 4 == 0);
  for (size_t i = 0; i < kFirstInFours; i += 4) {
    const v4 v = twist(load(mt + i), load(mt + i + 1), load(mt + i + kShift));
    std::memcpy(mt + i, &v, sizeof v);
  }
  for (size_t i = kFirstInFours; i < kFirst; ++i) mt[i] = twistOne(mt[i], mt[i + 1], mt[i + kShift]);
  for (size_t i = kFirst; i < kStateSize - 1; i += 4) {
    const v4 v = twist(load(mt + i), load(mt + i + 1), load(mt + i - kFirst));
    std::memcpy(mt + i, &v, sizeof v);
  }
  mt[kStateSize - 1] = twistOne(mt[kStateSize - 1], mt[0], mt[kShift - 1]);

  for (size_t i = 0; i < kStateSize; i += 4) {
    v4 y = load(mt + i);
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    std::memcpy(FOut.data() + i, &y, sizeof y);
  }
  FNext = 0;
}

// --- reports -----------------------------------------------------------------------

TQZ_ReportGenerator::TQZ_ReportGenerator(uint32_t seed) : FNoise(seed) {
  for (size_t i = 0; i < kMaxChannels; ++i) {
    FPeriods[i] = kStartPhase[i];
    FUnits[i] = 0;
  }
  FScratch.reserve(16 + 8 * kMaxChannels);
  SetStepIncrease();
  Retime();
}

uint16_t TQZ_ReportGenerator::Header() const {
  return MeasurementHeader(FMode, FRate, FScrambler);
}

void TQZ_ReportGenerator::SetStepIncrease() {
  for (size_t i = 0; i < kMaxChannels; ++i) {
    // f·interval/1000 periods: the whole ones, and the rest in units.
    const uint64_t perMs = ChannelHz(i) * FInterval;
    FStepPeriods[i] = perMs / 1000;
    FStepUnits[i] = perMs % 1000 * (kUnitsPerPeriod / 1000);
  }
}

void TQZ_ReportGenerator::Retime() {
  FDataCounter = 0;
  FTimeStampCounter = 0;
  if (FInterval < 1000) {
    FDataPerTimeStamp = 1000 / FInterval;
    FWaitMs = FInterval;
    FTimeStampsPerData = 0;
  } else {
    FTimeStampsPerData = FInterval / 1000;
    FWaitMs = 1000;
    FDataPerTimeStamp = 0;
  }
}

TQZ_SimCommandResult TQZ_ReportGenerator::ApplyCommand(std::string_view cmd) {
  if (cmd.empty()) return scRefused;
  const auto c = static_cast<uint8_t>(cmd[0]);

  if (cmd.size() > 1) {
    if (c == QZ_CmdChannelsLong && cmd.size() == 2) {
      const auto n = static_cast<uint8_t>(cmd[1]);
      if (n < 12 || n >= kMaxChannels) return scRefused;
      FChannelCount = n;
      return scAccepted;
    }
    // Extended commands need no answer.
    return c == QZ_CmdExtended ? scAccepted : scRefused;
  }

  const uint8_t b = c & 0x0F;
  switch ((c >> 4) & 7) {
    case 0:
      if (c == QZ_CmdReSync || c == (QZ_CmdReSync | 0x80))
        FReSyncRequested = true;
      else if (c == QZ_CmdReCenter)
        FDo7020 = true;  // a counter confirms the re-centring with its unchanged header
      else if (c != QZ_CmdClearTransmit)  // a cleared transmit buffer is not answered
        FVersionRequested = true;
      return scAccepted;
    case 2:
      if (b > kMaxRate) return scRefused;
      FRate = b;
      FInterval = RateIntervalMs(b);
      SetStepIncrease();
      FDo7020 = true;
      Retime();
      return scRetimed;
    case 3:
      if (b > 11) return scRefused;
      FChannelCount = b == 0 ? kMaxChannels : b;
      return scAccepted;
    case 4:
      if (b > QZ_MaxMode) return scRefused;
      FMode = b;
      FDo7020 = true;
      return scAccepted;
    case 5:
      FScrambler = c == QZ_CmdScramblerAuto ? 1 : c == QZ_CmdScramblerTrim ? 2 : 0;
      FDo7020 = true;  // like every settings change, confirmed by 7020
      return scAccepted;
    default:
      return scAccepted;
  }
}

void TQZ_ReportGenerator::Step(const TQZ_ReportEncoder& encoder, TQZ_ReportOutput& output) {
  if (FTimeStampsPerData == 0) {
    if (FDataCounter == FDataPerTimeStamp) {
      SendTimeStamp(encoder, output);
      FDataCounter = 0;
    }
    SendData(encoder, output);
    ++FDataCounter;
  } else {
    SendTimeStamp(encoder, output);
    if (++FTimeStampCounter == FTimeStampsPerData) {
      SendData(encoder, output);
      FTimeStampCounter = 0;
    }
  }
}

void TQZ_ReportGenerator::SkipSeconds(uint64_t seconds) {
  FTimeStamp += static_cast<uint32_t>(seconds);
  if (!PhaseRuns()) return;
  const auto drift = static_cast<uint64_t>(std::llround((kDriftHz + kNoiseHz / 2) * kUnitsPerPeriod));
  for (size_t i = 0; i < kMaxChannels; ++i) {
    const u128 units = u128{FUnits[i]} + u128{drift} * seconds;
    FPeriods[i] += ChannelHz(i) * seconds + static_cast<uint64_t>(units / kUnitsPerPeriod);
    FUnits[i] = static_cast<uint64_t>(units % kUnitsPerPeriod);
  }
}

void TQZ_ReportGenerator::SendCommandReport(const TQZ_ReportEncoder& encoder,
                                            TQZ_ReportOutput& output, TQZ_SimReportKind kind,
                                            uint16_t code, std::string_view payload) {
  FScratch.clear();
  if (encoder.AppendCommandReport(FScratch, code, payload)) output.Deliver(kind, FScratch);
}

void TQZ_ReportGenerator::SendTimeStamp(const TQZ_ReportEncoder& encoder,
                                        TQZ_ReportOutput& output) {
  ++FTimeStamp;
  const char payload[] = {static_cast<char>(FTimeStamp >> 24), static_cast<char>(FTimeStamp >> 16),
                          static_cast<char>(FTimeStamp >> 8), static_cast<char>(FTimeStamp)};
  SendCommandReport(encoder, output, srTimeStamp, QZ_Rep_TimeStamp,
                    std::string_view(payload, sizeof payload));
}

void TQZ_ReportGenerator::SendData(const TQZ_ReportEncoder& encoder, TQZ_ReportOutput& output) {

  ++FFDICount;
  FFDIValue ^= 0x01;
  if (FFDICount % 2 == 0) FFDIValue ^= 0x04;
  if (FFDICount % 5 == 0) FFDIValue ^= 0x20;
  char fdi[9] = {' '};
  for (int i = 0; i < 8; ++i) fdi[1 + i] = QZ_HexDigits[(FFDIValue >> (28 - 4 * i)) & 0xF];
  SendCommandReport(encoder, output, srDigitalInputs, QZ_Rep_DigitalInputs,
                    std::string_view(fdi, sizeof fdi));

  if (FVersionRequested) {
    SendCommandReport(encoder, output, srVersion, QZ_Rep_Version, kVersionText);
    FVersionRequested = false;
  }
  if (FReSyncRequested) {
    SendCommandReport(encoder, output, srReSync, QZ_Rep_ReSynchronised, kReSyncText);
    FReSyncRequested = false;
  }
  const uint16_t header = Header();
  if (FDo7020) {
    const char settings[] = {static_cast<char>(header >> 8), static_cast<char>(header)};
    SendCommandReport(encoder, output, srSettings, QZ_Rep_Settings,
                      std::string_view(settings, sizeof settings));
    FDo7020 = false;
  }

  const auto n = static_cast<size_t>(FChannelCount);
  const int wrapBits = encoder.PhaseWrapBits(header);
  const uint64_t wrapMask = wrapBits >= 64 ? ~uint64_t{0} : (uint64_t{1} << wrapBits) - 1;
  if (PhaseRuns()) {
    // One draw per channel, in channel order.
    std::array<double, kMaxChannels> noise;
    FNoise.Uniforms(std::span<double>(noise.data(), n));
    const auto interval = static_cast<double>(FInterval);
    for (size_t i = 0; i < n; ++i) {
      const double extraHz = noise[i] * kNoiseHz + kDriftHz;
      AddUnits(FPeriods[i], FUnits[i], FStepUnits[i] + RoundHalfUp(extraHz * kUnitsPerHzMs * interval));
      FPeriods[i] += FStepPeriods[i];
    }
  }
  switch (FMode) {
    case 0:
    case 1:
      for (size_t i = 0; i < n; ++i) FValues[i] = ReducedPhase(FPeriods[i], FUnits[i], wrapMask);
      break;
    case 2:
    case 3:
      for (size_t i = 0; i < n; ++i) FValues[i] = Random() * 0.00002 + 9999.99999;
      break;
    case 4:
    case 5:
      FValues[0] = 0;  // the reference channel
      for (size_t i = 1; i < n; ++i) FValues[i] = Random() * 0.00002 - 0.00001;
      break;
    default:
      for (size_t i = 0; i < n; ++i)
        FValues[i] = RawWords(FPeriods[i], FUnits[i], static_cast<double>(ChannelHz(i)));
      break;
  }
  FScratch.clear();
  if (encoder.AppendDataReport(FScratch, header, std::span<const double>(FValues.data(), n)))
    output.Deliver(srData, FScratch);
}
