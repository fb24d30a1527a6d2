#include "devices/QZ_ReportGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "devices/DeviceTestSupport.h"
#include "foundation/QZ_Utils.h"

using devtest::Bytes;
using devtest::TReport;

namespace {

// Collects what a step delivers, taken apart again from the simulator's records.
struct TRecorder : TQZ_ReportOutput {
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
  const double range = std::ldexp(1.0, TQZ_SimulRecordEncoder::WrapBits(header));
  const double r = std::fmod(b - a, range);
  return r < 0 ? r + range : r;
}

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
  EXPECT_EQ(gen.StepWaitMs(), 1000u);
  Step();
  ASSERT_EQ(out.kinds, (std::vector<TQZ_SimReportKind>{srTimeStamp, srDigitalInputs, srData}));
  EXPECT_EQ(out.raw[0], Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x70, 0x15, 4, 0, 0, 0, 1}))
      << "the first time stamp is 1";
  EXPECT_EQ(out.raw[1], Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x71, 0x00, 9}) + " FFFFFFFE");
  EXPECT_EQ(out.reports[2].word, 0x0900) << "phase, 1 s, scrambler off";
  EXPECT_EQ(out.reports[2].values.size(), 4u);
  out.Clear();
  Step();
  EXPECT_EQ(out.raw[0], Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x70, 0x15, 4, 0, 0, 0, 2}));
}

TEST_F(ReportGeneratorTest, TimeStampsAndMeasurementsPerRate) {
  struct Case {
    uint8_t rate;
    uint32_t waitMs;
    size_t dataPerTimeStamp;  // below 1 s
    size_t timeStampsPerData;  // from 1 s on
  };
  const Case cases[] = {
      {0, 1, 1000, 0}, {3, 10, 100, 0}, {8, 500, 2, 0},
      {9, 1000, 0, 1}, {11, 1000, 0, 5}, {12, 1000, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("rate " + std::to_string(c.rate));
    TQZ_ReportGenerator g(1);
    TRecorder r;
    g.Step(enc, r);  // a step at the old rate: the rate command restarts the counting
    ASSERT_EQ(g.ApplyCommand(std::string(1, static_cast<char>(0x20 + c.rate))), scRetimed);
    EXPECT_EQ(g.StepWaitMs(), c.waitMs);
    r.Clear();
    // Three seconds' worth (three measurements at 1 s and above).
    std::string expected;
    size_t steps;
    if (c.dataPerTimeStamp) {
      const std::string second(c.dataPerTimeStamp, 'D');
      expected = second + "T" + second + "T" + second;
      steps = 3 * c.dataPerTimeStamp;
    } else {
      const std::string cycle = std::string(c.timeStampsPerData, 'T') + "D";
      expected = cycle + cycle + cycle;
      steps = 3 * c.timeStampsPerData;
    }
    for (size_t i = 0; i < steps; ++i) g.Step(enc, r);
    EXPECT_EQ(Pattern(r.kinds), expected);

    uint32_t expectTs = 2;
    for (const auto& rep : r.reports) {
      if (rep.data) {
        EXPECT_EQ(rep.word >> 8, c.rate) << "interval index in the header";
      }
      if (!rep.data && rep.word == 0x7015) {
        ASSERT_EQ(rep.payload.size(), 4u);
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
    for (size_t i = 0; i + 1 < r.kinds.size(); ++i)
      if (r.kinds[i] != srTimeStamp && r.kinds[i] != srDigitalInputs) answers.push_back(r.kinds[i]);
    EXPECT_EQ(answers, c.answers);
    const TReport& data = r.reports.back();
    const uint16_t header = static_cast<uint16_t>((c.mode << 12) | (c.rate << 8) | (c.scrambler << 4));
    EXPECT_EQ(data.word, header);
    EXPECT_EQ(data.values.size(), static_cast<size_t>(c.channels));
    for (size_t i = 0; i < r.kinds.size(); ++i) {
      if (r.kinds[i] == srSettings) {
        EXPECT_EQ(r.reports[i].payload, Bytes({header >> 8, header & 0xFF}));
      }
    }
  }
}

TEST_F(ReportGeneratorTest, AnswersWaitForTheNextMeasurementInOrderAndOnce) {
  ASSERT_EQ(gen.ApplyCommand(Bytes({0x2C})), scRetimed);  // 10 s: nine steps without data
  ASSERT_EQ(gen.ApplyCommand(Bytes({0x41})), scAccepted);
  ASSERT_EQ(gen.ApplyCommand(Bytes({0x0F})), scAccepted);
  ASSERT_EQ(gen.ApplyCommand(Bytes({0x01})), scAccepted);
  Step(9);
  EXPECT_EQ(out.kinds, std::vector<TQZ_SimReportKind>(9, srTimeStamp));
  out.Clear();
  Step();
  EXPECT_EQ(out.kinds, (std::vector<TQZ_SimReportKind>{srTimeStamp, srDigitalInputs, srVersion,
                                                       srReSync, srSettings, srData}));
  EXPECT_EQ(out.raw[2], Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x70, 0x01, 29}) + "VERSION Simulator: 1.1 190926");
  EXPECT_EQ(out.raw[3], Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x7F, 0x51, 27}) + "Measurement re-synchronized");
  EXPECT_EQ(out.raw[4], Bytes({0xFB, 0xFB, 0xFB, 0xFC, 0x70, 0x20, 2, 0x1C, 0x00}));
  out.Clear();
  Step(10);
  EXPECT_EQ(Pattern(out.kinds), "TTTTTTTTTTD");
  EXPECT_EQ(out.kinds.size(), 12u) << "answered once: only the digital inputs come along";
}

TEST_F(ReportGeneratorTest, DigitalInputsToggle) {
  const char* expected[] = {"FFFFFFFE", "FFFFFFFB", "FFFFFFFA", "FFFFFFFF", "FFFFFFDE",
                            "FFFFFFDB", "FFFFFFDA", "FFFFFFDF", "FFFFFFDE", "FFFFFFFB"};
  for (const char* v : expected) {
    out.Clear();
    Step();
    ASSERT_EQ(out.kinds[1], srDigitalInputs);
    EXPECT_EQ(out.reports[1].word, 0x7100);
    EXPECT_EQ(out.reports[1].payload, std::string(" ") + v);
  }
  EXPECT_EQ(gen.FDICount(), 10u);
}

TEST_F(ReportGeneratorTest, PhasesStartAndAdvancePerChannel) {
  // Start phase and frequency offset of each channel.
  const double start[24] = {10000030, 10000000, 33000005, 10013400, 1004678,  10045055,
                            10000230, 126000345, 42000001, 10003456, 1000670,  10000002,
                            10000230, 126000345, 42000001, 10003456, 1000670,  10000002,
                            10000030, 10000000, 33000005, 10013400, 1004678,  10045055};
  const double offset[12] = {0, 20, 456, 4510, 3, 0, 4677, 322, 34, 67, 999, 1};
  ASSERT_EQ(gen.ApplyCommand(Bytes({0x30})), scAccepted);
  Step();
  const auto first = out.reports.back().values;
  ASSERT_EQ(first.size(), 24u);
  for (size_t i = 0; i < 24; ++i) {
    // One second: start + offset + 10 MHz + 0.0004 + up to 0.0003 of noise.
    const double low = start[i] + offset[i % 12] + 10000000.0004;
    const double rise = Rise(low, first[i], 0x0900);
    EXPECT_LT(rise, 0.0003 + 1e-7) << "channel " << i + 1;
    EXPECT_LT(first[i], std::ldexp(1.0, 25)) << "within the range of 1 s";
  }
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
  ASSERT_EQ(gen.ApplyCommand(Bytes({0x38})), scAccepted);
  for (uint8_t mode = 1; mode <= 6; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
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
      const double t1 = static_cast<double>(w >> 32), t2 = static_cast<double>((w >> 16) & 0x1FFF);
      const double t = static_cast<double>((w & 0xFFFF) | ((w >> 29) & 1) << 16);
      const double back = t - (t2 - t1 / 8192) * hz[k] / 1e7;
      if (lastSent[k] >= 0) {
        const double rise = Rise(lastSent[k], p[k], 0x0000);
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
  TQZ_ReportGenerator simul(11), counter(11);
  TQZ_SimulRecordEncoder records;
  TQZ_CounterFrameEncoder frames;
  TRecorder a;
  TFrames b;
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
      const double d = phase ? std::remainder(y.values[k] - x.values[k],
                                              std::ldexp(1.0, TQZ_SimulRecordEncoder::WrapBits(x.word)))
                             : y.values[k] - x.values[k];
      EXPECT_NEAR(d, 0, 4e-6) << "report " << i << " channel " << k;
    }
  }
}
