/*
 * Checks TQZ_ReportGenerator, which is given commands through ApplyCommand and then produces
 * reports on each Step, passing every report's kind and encoded bytes to a TQZ_ReportOutput. The
 * recorders here turn simulator records back into TReport values, so the tests can check several
 * things: the pattern of time stamps and measurements for each rate, what each command returns,
 * and the answers that wait for the next measurement. They also check the toggling digital inputs,
 * how phases advance and what ranges the values keep in each mode. Further tests make sure raw
 * words and counter frames carry the same phases as the simulator records. The noise source must
 * match std::mt19937 and std::uniform_real_distribution, and whole-stream hashes pin the exact
 * output.
 */
#include "devices/QZ_ReportGenerator.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "devices/DeviceTestSupport.h"
#include "foundation/QZ_Utils.h"

using devtest::Bytes;
using devtest::TReport;

namespace {

// Collects what a step delivers, taken apart again from the simulator's records.
struct TRecorder : TQZ_ReportOutput {
  // Each delivered report must be exactly one whole record. Its kind, raw bytes and parsed form go
  // into three vectors that share the same index.
  void Deliver(TQZ_SimReportKind kind, std::string_view bytes) override {
    kinds.push_back(kind);
    raw.emplace_back(bytes);
    EXPECT_EQ(devtest::SimulRecordLength(bytes), static_cast<int>(bytes.size()));
    reports.push_back(devtest::ParseSimulRecord(bytes));
  }
  void Clear() {
    kinds.clear();
    raw.clear();
    reports.clear();
  }
  std::vector<TQZ_SimReportKind> kinds;
  std::vector<std::string> raw;
  std::vector<TReport> reports;
};

// "T" for a time stamp, "D" for a measurement: the timing pattern of a run.
std::string Pattern(const std::vector<TQZ_SimReportKind>& kinds) {
  std::string p;
  for (auto k : kinds)
    if (k == srTimeStamp || k == srData) p += k == srTimeStamp ? 'T' : 'D';
  return p;
}

// Phases travel modulo the simulator's range for the rate: the rise from a to
// b, modulo it.
double Rise(double a, double b, uint16_t header) {
  // The range is 2^WrapBits(header), and a fall across it comes out as a rise. For example, a =
  // range - 1 and b = 1 give an fmod of 2 - range, which is negative, and adding the range makes
  // it 2.
  const double range = std::ldexp(1.0, TQZ_SimulRecordEncoder::WrapBits(header));
  const double r = std::fmod(b - a, range);
  return r < 0 ? r + range : r;
}

// What a generator delivers over a run, folded into one number (FNV-1a over
// each report's kind and bytes): half the steps, an optional skip, the rest.
struct TStreamHash : TQZ_ReportOutput {
  void Deliver(TQZ_SimReportKind kind, std::string_view bytes) override {
    Mix(static_cast<uint8_t>(kind));
    for (char c : bytes) Mix(static_cast<uint8_t>(c));
  }
  // This is the 64-bit FNV-1a step: XOR the byte in, then multiply by the FNV prime, wrapping mod
  // 2^64.
  void Mix(uint8_t b) { hash = (hash ^ b) * 1099511628211ull; }
  // This starting value is the 64-bit FNV offset basis.
  uint64_t hash = 14695981039346656037ull;
};

// The generator is seeded and given all the commands before any step. When skip is nonzero,
// SkipSeconds runs between the first steps/2 steps and the rest.
uint64_t StreamHash(const TQZ_ReportEncoder& enc, uint32_t seed,
                    const std::vector<std::string>& commands, int steps, uint64_t skip) {
  TQZ_ReportGenerator g(seed);
  for (const auto& c : commands) g.ApplyCommand(c);
  TStreamHash out;
  for (int i = 0; i < steps / 2; ++i) g.Step(enc, out);
  if (skip) g.SkipSeconds(skip);
  for (int i = steps / 2; i < steps; ++i) g.Step(enc, out);
  return out.hash;
}

// Hands out the words it was given, as an engine would: the standard library's
// draws from given words.
struct TScriptedEngine {
  using result_type = uint32_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0xFFFFFFFF; }
  // Words come out front first, in the order they were given.
  result_type operator()() {
    const result_type w = words.front();
    words.pop_front();
    return w;
  }
  std::deque<result_type> words;
};

class ReportGeneratorTest : public ::testing::Test {
 protected:
  void Step(int n = 1) {
    for (int i = 0; i < n; ++i) gen.Step(enc, out);
  }
  TQZ_ReportGenerator gen{42};
  TQZ_SimulRecordEncoder enc;
  TRecorder out;
};

}  // namespace

TEST_F(ReportGeneratorTest, FirstStepsAtOneSecond) {
  // Before any rate command, a step waits 1000 ms.
  EXPECT_EQ(gen.StepWaitMs(), 1000u);
  Step();
  // A step at 1 s brings a time stamp, the digital inputs and one measurement, in that order.
  ASSERT_EQ(out.kinds, (std::vector<TQZ_SimReportKind>{srTimeStamp, srDigitalInputs, srData}));
  EXPECT_EQ(out.raw[0], Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x70, 0x15, 4, 0, 0, 0, 1}))
      << "the first time stamp is 1";
  // The digital inputs go out as text under word 0x7100: a space and eight hex digits, nine bytes
  // in all.
  EXPECT_EQ(out.raw[1], Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x71, 0x00, 9}) + " FFFFFFFE");
  EXPECT_EQ(out.reports[2].word, 0x0900) << "phase, 1 s, scrambler off";
  EXPECT_EQ(out.reports[2].values.size(), 4u);
  out.Clear();
  Step();
  // At 1 s the time stamp counts up by one on each step.
  EXPECT_EQ(out.raw[0], Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x70, 0x15, 4, 0, 0, 0, 2}));
}

TEST_F(ReportGeneratorTest, TimeStampsAndMeasurementsPerRate) {
  struct Case {
    uint8_t rate;
    uint32_t waitMs;
    size_t dataPerTimeStamp;  // below 1 s
    size_t timeStampsPerData;  // from 1 s on
  };
  // Below 1 s a time stamp comes between runs of measurements, for example 1000 at 1 ms. From rate
  // 9 on, each step is one second and a measurement comes after every 1, 5 or 10 time stamps.
  const Case cases[] = {
      {0, 1, 1000, 0}, {3, 10, 100, 0}, {8, 500, 2, 0},
      {9, 1000, 0, 1}, {11, 1000, 0, 5}, {12, 1000, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate));
    TQZ_ReportGenerator g(1);
    TRecorder r;
    g.Step(enc, r);  // a step at the old rate: the rate command restarts the counting
    // The rate command is the single byte 0x20 plus the rate, for example 0x2B for rate 11.
    ASSERT_EQ(g.ApplyCommand(std::string(1, static_cast<char>(0x20 + c.rate))), scRetimed);
    EXPECT_EQ(g.StepWaitMs(), c.waitMs);
    r.Clear();
    // Three seconds' worth (three measurements at 1 s and above).
    std::string expected;
    size_t steps;
    // At rate 8 this expects "DDTDDTDD" from 6 steps: the first second after retiming opens with a
    // measurement, not a time stamp.
    if (c.dataPerTimeStamp) {
      const std::string second(c.dataPerTimeStamp, 'D');
      expected = second + "T" + second + "T" + second;
      steps = 3 * c.dataPerTimeStamp;
    } else {
      // At rate 11 this expects "TTTTTD" three times, from 15 steps.
      const std::string cycle = std::string(c.timeStampsPerData, 'T') + "D";
      expected = cycle + cycle + cycle;
      steps = 3 * c.timeStampsPerData;
    }
    for (size_t i = 0; i < steps; ++i) g.Step(enc, r);
    EXPECT_EQ(Pattern(r.kinds), expected);

    // The step taken before the rate command used stamp 1, so the stamps go on from 2.
    uint32_t expectTs = 2;
    for (const auto& rep : r.reports) {
      if (rep.data) {
        EXPECT_EQ(rep.word >> 8, c.rate) << "interval index in the header";
      }
      if (!rep.data && rep.word == 0x7015) {
        ASSERT_EQ(rep.payload.size(), 4u);
        // The four payload bytes are read as a big-endian 32-bit count.
        const uint32_t ts = (uint32_t(uint8_t(rep.payload[0])) << 24) |
                            (uint32_t(uint8_t(rep.payload[1])) << 16) |
                            (uint32_t(uint8_t(rep.payload[2])) << 8) | uint8_t(rep.payload[3]);
        EXPECT_EQ(ts, expectTs++);
      }
    }
  }
}

TEST_F(ReportGeneratorTest, CommandsAndWhatTheNextMeasurementBrings) {
  struct Case {
    std::string cmd;
    TQZ_SimCommandResult result;
    int channels;
    uint8_t mode, rate, scrambler;
    std::vector<TQZ_SimReportKind> answers;  // between the digital inputs and the data
  };
  const std::vector<TQZ_SimReportKind> none;
  const std::vector<TQZ_SimReportKind> settings = {srSettings};
  // Each case gives the command bytes, its result, and the channel count, mode, rate and scrambler
  // read straight afterwards. It also lists the answer kinds expected before the next measurement.
  const Case cases[] = {
      {Bytes({0x01}), scAccepted, 4, 0, 9, 0, {srVersion}},
      {Bytes({0x0F}), scAccepted, 4, 0, 9, 0, {srReSync}},
      {Bytes({0x8F}), scAccepted, 4, 0, 9, 0, {srReSync}},
      {Bytes({0x0A}), scAccepted, 4, 0, 9, 0, settings},  // re-centre: unchanged header
      {Bytes({0x80}), scAccepted, 4, 0, 9, 0, none},      // clear transmit buffer
      {Bytes({0x15}), scAccepted, 4, 0, 9, 0, none},
      {Bytes({0x23}), scRetimed, 4, 0, 3, 0, settings},
      {Bytes({0x2C}), scRetimed, 4, 0, 12, 0, settings},
      {Bytes({0x2D}), scRefused, 4, 0, 9, 0, none},
      {Bytes({0x30}), scAccepted, 24, 0, 9, 0, none},
      {Bytes({0x31}), scAccepted, 1, 0, 9, 0, none},
      {Bytes({0x3B}), scAccepted, 11, 0, 9, 0, none},
      {Bytes({0x3C}), scRefused, 4, 0, 9, 0, none},
      {Bytes({0x3F, 0x10}), scAccepted, 16, 0, 9, 0, none},
      {Bytes({0x3F, 12}), scAccepted, 12, 0, 9, 0, none},
      {Bytes({0x3F, 23}), scAccepted, 23, 0, 9, 0, none},
      {Bytes({0x3F, 11}), scRefused, 4, 0, 9, 0, none},
      {Bytes({0x3F, 24}), scRefused, 4, 0, 9, 0, none},
      {Bytes({0x3F}), scRefused, 4, 0, 9, 0, none},
      {Bytes({0x3F, 0x10, 0}), scRefused, 4, 0, 9, 0, none},
      {Bytes({0x42}), scAccepted, 4, 2, 9, 0, settings},
      {Bytes({0x46}), scAccepted, 4, 6, 9, 0, settings},
      {Bytes({0x47}), scRefused, 4, 0, 9, 0, none},
      {Bytes({0x5E}), scAccepted, 4, 0, 9, 1, settings},
      {Bytes({0x5F}), scAccepted, 4, 0, 9, 2, settings},
      {Bytes({0x55}), scAccepted, 4, 0, 9, 0, settings},
      {Bytes({0x65}), scAccepted, 4, 0, 9, 0, none},
      {Bytes({0x75}), scAccepted, 4, 0, 9, 0, none},
      {Bytes({0x85, 0x60}), scAccepted, 4, 0, 9, 0, none},
      {Bytes({0x12, 0x34}), scRefused, 4, 0, 9, 0, none},
      {"", scRefused, 4, 0, 9, 0, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("command " + AnsiToHex(c.cmd));
    // Every case gets a fresh generator with seed 3, so no command carries over to the next case.
    TQZ_ReportGenerator g(3);
    TRecorder r;
    EXPECT_EQ(g.ApplyCommand(c.cmd), c.result);
    EXPECT_EQ(g.ChannelCount(), c.channels);
    EXPECT_EQ(g.Mode(), c.mode);
    EXPECT_EQ(g.Rate(), c.rate);
    EXPECT_EQ(g.Scrambler(), c.scrambler);
    // Step until a measurement: the answers come right before it.
    for (int i = 0; i < 20 && (r.kinds.empty() || r.kinds.back() != srData); ++i) g.Step(enc, r);
    ASSERT_FALSE(r.kinds.empty());
    ASSERT_EQ(r.kinds.back(), srData);
    std::vector<TQZ_SimReportKind> answers;
    // An answer is anything before the final measurement that is neither a time stamp nor the
    // digital inputs.
    for (size_t i = 0; i + 1 < r.kinds.size(); ++i)
      if (r.kinds[i] != srTimeStamp && r.kinds[i] != srDigitalInputs) answers.push_back(r.kinds[i]);
    EXPECT_EQ(answers, c.answers);
    const TReport& data = r.reports.back();
    // Mode goes in bits 12..15, rate in bits 8..11 and scrambler in bits 4..7. For example, 0x42
    // gives mode 2, rate 9 and scrambler 0, so 0x2900.
    const uint16_t header = static_cast<uint16_t>((c.mode << 12) | (c.rate << 8) | (c.scrambler << 4));
    EXPECT_EQ(data.word, header);
    EXPECT_EQ(data.values.size(), static_cast<size_t>(c.channels));
    for (size_t i = 0; i < r.kinds.size(); ++i) {
      if (r.kinds[i] == srSettings) {
        // The settings answer carries the data header as two big-endian bytes.
        EXPECT_EQ(r.reports[i].payload, Bytes({header >> 8, header & 0xFF}));
      }
    }
  }
}

TEST_F(ReportGeneratorTest, AnswersWaitForTheNextMeasurementInOrderAndOnce) {
  // The four commands are only stored here. Nothing is answered until the tenth step brings a
  // measurement.
  ASSERT_EQ(gen.ApplyCommand(Bytes({0x2C})), scRetimed);  // 10 s: nine steps without data
  ASSERT_EQ(gen.ApplyCommand(Bytes({0x41})), scAccepted);
  ASSERT_EQ(gen.ApplyCommand(Bytes({0x0F})), scAccepted);
  ASSERT_EQ(gen.ApplyCommand(Bytes({0x01})), scAccepted);
  Step(9);
  EXPECT_EQ(out.kinds, std::vector<TQZ_SimReportKind>(9, srTimeStamp));
  out.Clear();
  Step();
  // The rate and the mode command both change the settings, yet only one settings answer comes,
  // after the version and re-sync answers.
  EXPECT_EQ(out.kinds, (std::vector<TQZ_SimReportKind>{srTimeStamp, srDigitalInputs, srVersion,
                                                       srReSync, srSettings, srData}));
  EXPECT_EQ(out.raw[2], Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x70, 0x01, 29}) + "VERSION Simulator: 1.1 190926");
  EXPECT_EQ(out.raw[3], Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x7F, 0x51, 27}) + "Measurement re-synchronized");
  // The payload 0x1C00 is mode 1, rate 12 and scrambler 0, the state after both commands.
  EXPECT_EQ(out.raw[4], Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x70, 0x20, 2, 0x1C, 0x00}));
  out.Clear();
  Step(10);
  EXPECT_EQ(Pattern(out.kinds), "TTTTTTTTTTD");
  EXPECT_EQ(out.kinds.size(), 12u) << "answered once: only the digital inputs come along";
}

TEST_F(ReportGeneratorTest, DigitalInputsToggle) {
  // Each entry is the inputs' text for one step, starting from the first step.
  const char* expected[] = {"FFFFFFFE", "FFFFFFFB", "FFFFFFFA", "FFFFFFFF", "FFFFFFDE",
                            "FFFFFFDB", "FFFFFFDA", "FFFFFFDF", "FFFFFFDE", "FFFFFFFB"};
  for (const char* v : expected) {
    out.Clear();
    Step();
    ASSERT_EQ(out.kinds[1], srDigitalInputs);
    EXPECT_EQ(out.reports[1].word, 0x7100);
    EXPECT_EQ(out.reports[1].payload, std::string(" ") + v);
  }
  // FDICount has gone up once for each of the ten steps.
  EXPECT_EQ(gen.FDICount(), 10u);
}

TEST_F(ReportGeneratorTest, PhasesStartAndAdvancePerChannel) {
  // Start phase and frequency offset of each channel.
  const double start[24] = {10000030, 10000000, 33000005, 10013400, 1004678,  10045055,
                            10000230, 126000345, 42000001, 10003456, 1000670,  10000002,
                            10000230, 126000345, 42000001, 10003456, 1000670,  10000002,
                            10000030, 10000000, 33000005, 10013400, 1004678,  10045055};
  const double offset[12] = {0, 20, 456, 4510, 3, 0, 4677, 322, 34, 67, 999, 1};
  // 0x30 selects all 24 channels. The two offset rows repeat across the 24 channels via i % 12.
  ASSERT_EQ(gen.ApplyCommand(Bytes({0x30})), scAccepted);
  Step();
  const auto first = out.reports.back().values;
  ASSERT_EQ(first.size(), 24u);
  for (size_t i = 0; i < 24; ++i) {
    // One second: start + offset + 10 MHz + 0.0004 + up to 0.0003 of noise.
    const double low = start[i] + offset[i % 12] + 10000000.0004;
    const double rise = Rise(low, first[i], 0x0900);
    EXPECT_LT(rise, 0.0003 + 1e-7) << "channel " << i + 1;
    // At 1 s every phase stays below 2^25, the wrap range checked through Rise.
    EXPECT_LT(first[i], std::ldexp(1.0, 25)) << "within the range of 1 s";
  }
  // 0x23 sets 10 ms, so the next step advances each phase by a hundredth of a second's worth.
  ASSERT_EQ(gen.ApplyCommand(Bytes({0x23})), scRetimed);
  out.Clear();
  Step();
  const auto second = out.reports.back().values;
  for (size_t i = 0; i < 24; ++i) {
    // 10 ms: a hundredth of the same.
    const double step = (offset[i % 12] + 10000000.0004) / 100;
    const double rise = Rise(first[i], second[i], 0x0300);
    EXPECT_GE(rise, step - 1e-6) << "channel " << i + 1;
    EXPECT_LT(rise, step + 0.000003 + 1e-6) << "channel " << i + 1;
  }
}

TEST_F(ReportGeneratorTest, ValuesByMode) {
  // 0x38 selects eight channels, which the size assertion below checks.
  ASSERT_EQ(gen.ApplyCommand(Bytes({0x38})), scAccepted);
  for (uint8_t mode = 1; mode <= 6; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    // The mode command is 0x40 plus the mode, and modes 1..6 are checked in turn on the same
    // generator.
    ASSERT_EQ(gen.ApplyCommand(std::string(1, static_cast<char>(0x40 + mode))), scAccepted);
    out.Clear();
    Step(5);
    for (const auto& rep : out.reports) {
      if (!rep.data) continue;
      ASSERT_EQ(rep.values.size(), 8u);
      for (size_t i = 0; i < 8; ++i) {
        const double v = rep.values[i];
        switch (mode) {
          case 1:
            EXPECT_GE(v, 0);
            EXPECT_LT(v, std::ldexp(1.0, 25));
            break;
          case 2:
          case 3:
            EXPECT_GE(v, 9999.99999);
            EXPECT_LT(v, 9999.99999 + 0.00002);
            break;
          case 4:
          case 5:
            if (i == 0) {
              EXPECT_EQ(v, 0.0) << "channel 1 is the reference";
            } else {
              EXPECT_GE(v, -0.00001);
              EXPECT_LT(v, 0.00001);
            }
            break;
          default: {
            // Raw words: the next edge of a 10 MHz signal lies within one
            // reference tick of the gate, T1 below one tick.
            ASSERT_EQ(v, std::floor(v));
            const auto w = static_cast<uint64_t>(v);
            EXPECT_LT(w >> 32, 8192u);
            EXPECT_LE((w >> 16) & 0xDFFF, 1u) << "T2: one tick at most, and T's bit 16";
          }
        }
      }
    }
  }
}

// Raw words read back as the receiver reads them give the phase the phase
// mode sends: the same seed draws the same noise in both modes.
TEST(ReportGenerator, RawWordsCarryThePhase) {
  // Both generators use seed 3 and run at 1 ms, and only the second is switched to raw words, so
  // their noise draws line up step by step.
  TQZ_ReportGenerator phase(3), raw(3);
  TQZ_SimulRecordEncoder enc;
  TRecorder a, b;
  for (auto* g : {&phase, &raw}) ASSERT_EQ(g->ApplyCommand(Bytes({0x20})), scRetimed);
  ASSERT_EQ(raw.ApplyCommand(Bytes({0x46})), scAccepted);
  const double hz[4] = {10000000, 10000020, 10000456, 10004510};
  std::vector<double> lastSent(4, -1), lastGot(4, -1);
  for (int step = 0; step < 300; ++step) {
    a.Clear();
    b.Clear();
    phase.Step(enc, a);
    raw.Step(enc, b);
    const auto& p = a.reports.back().values;
    const auto& r = b.reports.back().values;
    ASSERT_EQ(b.reports.back().word, 0x6000);
    for (size_t k = 0; k < 4; ++k) {
      const auto w = static_cast<uint64_t>(r[k]);
      // T1 is bits 32 and up and T2 is the 13 bits from bit 16. T is the low 16 bits, with bit 29
      // as its bit 16.
      const double t1 = static_cast<double>(w >> 32), t2 = static_cast<double>((w >> 16) & 0x1FFF);
      const double t = static_cast<double>((w & 0xFFFF) | ((w >> 29) & 1) << 16);
      // The gate offset T2 - T1/8192 in ticks is scaled by the channel's frequency over 10 MHz.
      // For channel 1 at 10 MHz the scale is exactly 1.
      const double back = t - (t2 - t1 / 8192) * hz[k] / 1e7;
      if (lastSent[k] >= 0) {
        const double rise = Rise(lastSent[k], p[k], 0x0000);
        // Adding 2^17 before fmod keeps the raw rise positive across the 17-bit wrap of T.
        const double rawRise = std::fmod(back - lastGot[k] + 131072, 131072);
        // T1 counts 1/8192 of a 100 ns tick.
        EXPECT_NEAR(rawRise, rise, 2.0 / 8192) << "step " << step << " channel " << k + 1;
      }
      lastSent[k] = p[k];
      lastGot[k] = back;
    }
  }
}

// A counter at the far end of a line speaks what the simulator speaks: the same
// seed gives the same reports in simulator records and in counter frames.
TEST(ReportGenerator, CounterFramesCarryTheSimulatorsReports) {
  struct TFrames : TQZ_ReportOutput {
    void Deliver(TQZ_SimReportKind kind, std::string_view bytes) override {
      kinds.push_back(kind);
      size_t size = 0;
      const auto body = devtest::DecodeFrame(bytes, &size);
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(size, bytes.size()) << "one frame per report";
      reports.push_back(devtest::ParseFrameBody(*body));
    }
    std::vector<TQZ_SimReportKind> kinds;
    std::vector<TReport> reports;
  };
  // Both generators use seed 11, so the same commands must give the same reports whichever encoder
  // is used.
  TQZ_ReportGenerator simul(11), counter(11);
  TQZ_SimulRecordEncoder records;
  TQZ_CounterFrameEncoder frames;
  TRecorder a;
  TFrames b;
  // The commands cover rate, version, 20 channels, every mode, the scrambler and re-sync. 150
  // steps follow each one.
  const std::string commands[] = {Bytes({0x20}), Bytes({0x01}), Bytes({0x3F, 20}), Bytes({0x41}),
                                  Bytes({0x44}), Bytes({0x5E}), Bytes({0x45}), Bytes({0x43}),
                                  Bytes({0x0F}), Bytes({0x46}), Bytes({0x40})};
  for (const auto& cmd : commands) {
    ASSERT_EQ(simul.ApplyCommand(cmd), counter.ApplyCommand(cmd));
    for (int i = 0; i < 150; ++i) {
      simul.Step(records, a);
      counter.Step(frames, b);
    }
  }
  ASSERT_EQ(a.kinds, b.kinds);
  for (size_t i = 0; i < a.reports.size(); ++i) {
    const TReport& x = a.reports[i];
    const TReport& y = b.reports[i];
    ASSERT_EQ(x.word, y.word) << i;
    EXPECT_EQ(x.payload, y.payload) << i;
    ASSERT_EQ(x.values.size(), y.values.size()) << i;
    // Phases wrap at each wire's own range; both carry the same phase.
    const bool phase = x.data && (x.word >> 12) <= 1;
    for (size_t k = 0; k < x.values.size(); ++k) {
      // For phases, remainder gives the difference closest to zero modulo the simulator's range.
      // Other values must match directly.
      const double d = phase ? std::remainder(y.values[k] - x.values[k],
                                              std::ldexp(1.0, TQZ_SimulRecordEncoder::WrapBits(x.word)))
                             : y.values[k] - x.values[k];
      EXPECT_NEAR(d, 0, 4e-6) << "report " << i << " channel " << k;
    }
  }
}

// The noise is the standard 32-bit twister's, block after block, whatever the seed.
TEST(SimNoise, SameWordsAsTheStandardTwister) {
  // The seeds include 0, the twister's usual default 5489 and the largest 32-bit value.
  for (uint32_t seed : {0u, 1u, 42u, 5489u, 0xFFFFFFFFu}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TQZ_SimNoise noise(seed);
    std::mt19937 reference(seed);
    // Three whole state blocks and 7 more words, so the comparison crosses several block refills.
    for (size_t i = 0; i < 3 * TQZ_SimNoise::kStateSize + 7; ++i)
      ASSERT_EQ(noise(), reference()) << "word " << i;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(noise.Uniform(), uniform(reference)) << "draw " << i;
    // Draws for 1..24 channels at a time, across the ends of blocks.
    std::array<double, 24> batch;
    for (size_t round = 0; round < 200; ++round) {
      // Batch sizes cycle through 1..24 so that a batch often straddles the end of a block.
      const size_t k = 1 + round % batch.size();
      noise.Uniforms(std::span<double>(batch.data(), k));
      for (size_t j = 0; j < k; ++j) ASSERT_EQ(batch[j], uniform(reference)) << "round " << round;
    }
  }
}

// Draws near the ends and at ties round as the standard library rounds them.
TEST(SimNoise, UnitFromWordsRoundsAsTheStandardLibrary) {
  const std::pair<uint32_t, uint32_t> words[] = {
      {0, 0},
      {1, 0},
      {0xFFFFFFFF, 0},
      {1, 0x00200000},           // 2^53 + 1: a tie, to the even 2^53
      {3, 0x00200000},           // 2^53 + 3: a tie, to the even 2^53 + 4
      {0x00000400, 0x80000000},  // 2^63 + 2^10: a tie, to the even 2^63
      {0x00000C00, 0x80000000},  // 2^63 + 3·2^10: a tie, up
      {0x00000401, 0x80000000},  // just above a tie
      {0xFFFFFBFF, 0xFFFFFFFF},  // 2^64 - 1025: down, below 1
      {0xFFFFFC00, 0xFFFFFFFF},  // 2^64 - 1024: a tie, to 1: the largest double below 1
      {0xFFFFFFFF, 0xFFFFFFFF},
      {0x12345678, 0x9ABCDEF0},
  };
  for (const auto& [lo, hi] : words) {
    SCOPED_TRACE(std::to_string(hi) + ":" + std::to_string(lo));
    // Each double takes two 32-bit words, low word first. The words are given twice: once for
    // generate_canonical and once for the distribution.
    TScriptedEngine engine{{lo, hi, lo, hi}};
    const double canonical = std::generate_canonical<double, 53>(engine);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double drawn = uniform(engine);
    EXPECT_EQ(canonical, drawn);
    // UnitFromWords must give the same double from the same two words, ties and ends included.
    EXPECT_EQ(TQZ_SimNoise::UnitFromWords(lo, hi), drawn);
    EXPECT_LT(drawn, 1.0);
  }
}

// The exact stream of reports for a seed and the commands: a change to the
// generator or the encoders that alters a single byte of any mode, rate or
// format, or of the phases after a long skip, shows here.
TEST(ReportGenerator, StreamsStayTheSame) {
  const TQZ_SimulRecordEncoder records;
  const TQZ_CounterFrameEncoder frames;
  // A counter frame encoder in the Serial style, built with the argument 1.
  const TQZ_CounterFrameEncoder serial(1, TQZ_FrameStyle::Serial);
  const std::string ms1 = "\x20", all = "\x30", twelve("\x3F\x0C", 2);
  // kCentury counts 100 years of 365 days, 3153600000 seconds.
  constexpr uint64_t kDay = 86400, kCentury = 100 * 365 * kDay;
  auto mode = [](int m) { return std::string(1, static_cast<char>(0x40 + m)); };
  struct Case {
    const char* what;
    const TQZ_ReportEncoder& enc;
    uint32_t seed;
    std::vector<std::string> commands;
    int steps;
    uint64_t skip;
    uint64_t hash;
  };
  const Case cases[] = {
      {"records, phase", records, 1, {ms1, all, mode(0)}, 300, 0, 0xa14aa7d64c7291d0ull},
      {"records, phase average", records, 2, {ms1, all, mode(1)}, 300, 0, 0x20b314a77ed6afe8ull},
      {"records, frequency", records, 3, {ms1, all, mode(2)}, 300, 0, 0xbee3fb957e7b4992ull},
      {"records, frequency average", records, 4, {ms1, all, mode(3)}, 300, 0, 0xd5cd136f926a6edbull},
      {"records, difference", records, 5, {ms1, all, mode(4)}, 300, 0, 0xa41dcf31aecdaf19ull},
      {"records, difference average", records, 6, {ms1, all, mode(5)}, 300, 0, 0x7a27e4c02be0491bull},
      {"records, raw words", records, 7, {ms1, all, mode(6)}, 300, 0, 0xd94423017afefd2bull},
      {"records, phase at 10 s", records, 8, {"\x2C", twelve}, 40, 0, 0xe571ea201b131a26ull},
      {"records, phase after a day", records, 9, {ms1, all}, 200, kDay, 0x68c63690ae38cdcfull},
      {"records, raw words after a century", records, 10, {"\x21", all, mode(6)}, 200, kCentury,
       0x930836be5129fa99ull},
      {"records, phase average at 100 ms after 1e12 s", records, 11, {"\x26", twelve, mode(1)}, 60,
       1000000000000, 0x5c9ff5eaa0f2bf3bull},
      {"frames, phase", frames, 1, {ms1, all}, 300, 0, 0x28f2a16223311fd1ull},
      {"frames, phase average at 10 ms", frames, 12, {"\x23", all, mode(1)}, 300, 0, 0xf2e61ea1c0aa0f28ull},
      {"frames, raw words after a day", frames, 13, {ms1, all, mode(6)}, 200, kDay, 0x8fa2e44ecfc1014bull},
      {"serial frames, frequency average", serial, 14, {"\x22", all, mode(3)}, 300, 0, 0xceaede57749a50e9ull},
      {"serial frames, difference average", serial, 15, {"\x22", all, mode(5), "\x5E"}, 300, 0,
       0x7a8314826748f705ull},
      {"serial frames, phase after a century", serial, 16, {ms1, all}, 200, kCentury, 0xf5d1344d70193226ull},
  };

  // Each case runs StreamHash with its own seed, commands, step count and skip, and compares
  // against the hash pinned for it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StreamHash(c.enc, c.seed, c.commands, c.steps, c.skip), c.hash);
  }

  // Readable: the first measurement at 1 ms, two channels. Channel 1 has run
  // 10000 periods and 4..7e-7 of one (drift and noise) from 10000030, modulo 2^15.
  TQZ_ReportGenerator g(1);
  ASSERT_EQ(g.ApplyCommand(ms1), scRetimed);
  // 0x32 selects two channels, so the record carries two doubles.
  ASSERT_EQ(g.ApplyCommand("\x32"), scAccepted);
  TRecorder out;
  g.Step(records, out);
  ASSERT_EQ(out.kinds.back(), srData);
  // The data marker, word 0x0000 (phase, 1 ms), the count 2, then each channel's phase as a
  // little-endian double.
  EXPECT_EQ(out.raw.back(), Bytes({0xFB, 0xFB, 0xFB, 0xFB, 0x00, 0x00, 0x02,             // phase, 1 ms, 2
                                   0x6F, 0xDD, 0x05, 0x00, 0x00, 0xD7, 0xCE, 0x40,   // 15790.0000007
                                   0xC1, 0xDC, 0x61, 0x8F, 0x02, 0xC8, 0xCE, 0x40}));  // 15760.0200007
  // The expected value is 10000 periods from 10000030 reduced modulo 2^15, plus 4..7e-7 of drift
  // and noise.
  EXPECT_NEAR(out.reports.back().values[0], 15790.00000055, 0.00000015 + 1e-9);
}
