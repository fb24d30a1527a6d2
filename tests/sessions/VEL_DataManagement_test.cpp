#include "sessions/VEL_DataManagement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SessionTestSupport.h"
#include "foundation/QZ_Utils.h"
#include "sessions/App_UiDispatcher.h"

using namespace std::chrono_literals;
using sessions_test::MeasurementLine;
using sessions_test::RawLine;
using sessions_test::ServeUntil;
using sessions_test::TLogCapture;
using sessions_test::TRecordingSampler;
using sessions_test::TRecordingServer;

namespace {

// Expected values below were worked out by hand (python3 with the same
// formulas), never by running this code.

// Phase mode, gate time 1 s.
const char* const kPhase1s = "0900";
// Four channels over three seconds: channel 1 at 10 MHz + 0.5 Hz, then + 0.25 Hz;
// channel 2 leads channel 1 by about 99 periods, channel 3 lags by about 100,
// channel 4 trails by a fraction of a period.
const std::vector<std::string> kL1 = {"100.25000000000", "200.00000000000", "0.00000000000",
                                      "100.00000000000"};
const std::vector<std::string> kL2 = {"10000100.75000000000", "10000199.99999999990",
                                      "10000000.00000000000", "10000100.50000000000"};
const std::vector<std::string> kL3 = {"20000101.00000000000", "20000200.00000000010",
                                      "20000000.25000000000", "20000100.50000000000"};

std::string Field(const std::string& v) { return std::string(26 - v.size(), ' ') + v; }

std::string Joined(const std::vector<std::string>& values, size_t width) {
  std::string s;
  for (const auto& v : values) s += std::string(width - v.size(), ' ') + v;
  return s;
}

std::vector<double> Values(void (TVEL_DataManagement::*getter)(int, int, int, std::vector<double>&) const,
                           const TVEL_DataManagement& dm, int kanal, int startX, int anz) {
  std::vector<double> out;
  (dm.*getter)(kanal, startX, anz, out);
  return out;
}

class VelDM : public ::testing::Test {
 protected:
  VelDM() {
    dm.SetLogDecimalSeparator('.');
    dm.SetMultiSampler(&sampler);
    dm.SetDataServer(&server);
    dm.SetOnError([this](const std::string& t) { errors.push_back(t); });
  }
  int Phase(const std::vector<std::string>& values) {
    return dm.ExtractData(MeasurementLine(kPhase1s, values));
  }
  std::string Text(int mode, int k) const { return dm.GetTextModeString(mode, k); }

  TVEL_DataManagement dm{-1, 0};
  TRecordingSampler sampler;
  TRecordingServer server;
  std::vector<std::string> errors;
};

}  // namespace

// --- texts ----------------------------------------------------------------------------------

TEST(TVEL_DataManagementTexts, FrequencyAndRelativeTextsReadAsPrintf) {
  std::mt19937_64 rng(777);
  std::uniform_real_distribution<double> khz(4.0, 131072.0);
  std::uniform_int_distribution<int> ppm(-3000, 3000);
  char buf[64];
  auto field = [&](double v, int digits) {
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return std::string(buf);
  };
  TVEL_DataManagement dm(-1, 0);
  dm.SetLogDecimalSeparator('.');
  std::vector<std::string> nominal(24);
  std::vector<double> nominalHz(24);
  for (int ch = 0; ch < 24; ++ch) {
    nominal[ch] = field(khz(rng), 9);
    nominalHz[ch] = std::stod(nominal[ch]) * 1000;
  }
  dm.ExtractData(MeasurementLine("2900", nominal));
  for (int line = 0; line < 300; ++line) {
    std::vector<std::string> values(24);
    for (int ch = 0; ch < 24; ++ch) {
      // Close to the nominal, as a real offset is; now and then far off.
      const double v = line % 10 == 0 ? khz(rng) : nominalHz[ch] / 1000 * (1 + ppm(rng) * 1e-9);
      values[ch] = field(v, 6 + line % 10);
    }
    dm.ExtractData(MeasurementLine("2900", values));
    for (int ch = 0; ch < 24; ++ch) {
      const double hz = std::clamp(std::stod(values[ch]) * 1000, 4000.0, 131072000.0);
      std::snprintf(buf, sizeof buf, "%22.11f", hz);
      ASSERT_EQ(dm.GetTextModeString(tmFreqAbs, ch + 1), buf) << values[ch];
      std::snprintf(buf, sizeof buf, "%.7E", (hz - nominalHz[ch]) / nominalHz[ch]);
      const std::string rel = buf[0] == '-' ? std::string(buf) : "+" + std::string(buf);
      ASSERT_EQ(dm.GetTextModeString(tmFreqRel, ch + 1), rel) << values[ch];
    }
  }
}

TEST(TVEL_DataManagementTexts, TinyRelativeOffsetsReadAsPrintf) {
  // Offsets near 1e-16 take the scientific text to its smallest exponents.
  TVEL_DataManagement dm(-1, 0);
  dm.SetLogDecimalSeparator('.');
  const std::vector<std::string> nominal(1, "10000.000000000000");
  dm.ExtractData(MeasurementLine("2900", nominal));
  for (const char* v : {"10000.000000000002", "9999.999999999998", "10000.000000000004"}) {
    dm.ExtractData(MeasurementLine("2900", std::vector<std::string>(1, v)));
    const double hz = std::stod(v) * 1000, nom = 10000000.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.7E", (hz - nom) / nom);
    const std::string rel = buf[0] == '-' ? std::string(buf) : "+" + std::string(buf);
    EXPECT_EQ(dm.GetTextModeString(tmFreqRel, 1), rel) << v;
  }
}

// --- phase lines -----------------------------------------------------------------------------

TEST_F(VelDM, FirstPhaseLineHasNoFrequencyTheSecondSetsTheNominal) {
  ASSERT_EQ(Phase(kL1), 1);
  EXPECT_EQ(dm.ChannelCount(), 4);
  EXPECT_EQ(Text(tmPhase, 1), Field("100.25000000000"));
  EXPECT_EQ(Text(tmFreqAbs, 1), "");
  EXPECT_EQ(Text(tmFreqRel, 1), "");
  EXPECT_EQ(Text(tmPhaseDiff, 2), "            99.75000000000");
  EXPECT_EQ(Text(tmPhaseDiff, 3), "          -100.25000000000");

  ASSERT_EQ(Phase(kL2), 1);
  EXPECT_EQ(Text(tmFreqAbs, 1), "  10000000.50000000000");
  EXPECT_EQ(Text(tmFreqAbs, 2), "  10000000.00000000000");
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(Text(tmFreqRel, k), "+0.0000000E+00") << k;
  EXPECT_EQ(Text(tmPhaseDiff, 1), "             0.00000000000");
  EXPECT_EQ(Text(tmPhaseDiff, 2), "            99.24999999990");
  EXPECT_EQ(Text(tmPhaseDiff, 3), "          -100.75000000000");
  EXPECT_EQ(Text(tmPhaseDiff, 4), "            -0.25000000000");
  EXPECT_EQ(Text(tmPhase, 2), "      10000199.99999999990");
}

TEST_F(VelDM, OffsetsRelativeOffsetsAndPicoseconds) {
  Phase(kL1);
  Phase(kL2);
  Phase(kL3);
  // Offsets from the nominal of line 2, at ring positions 1 and 2.
  EXPECT_EQ(Values(&TVEL_DataManagement::GetFrequDiff, dm, 1, 1, 2), (std::vector<double>{0, -0.25}));
  EXPECT_EQ(Values(&TVEL_DataManagement::GetFrequDiff, dm, 3, 1, 2), (std::vector<double>{0, 0.25}));
  EXPECT_EQ(Values(&TVEL_DataManagement::GetFrequDiff, dm, 4, 1, 2), (std::vector<double>{0, -0.5}));
  const auto rel = Values(&TVEL_DataManagement::GetFrequDiffRelative, dm, 1, 1, 2);
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[0], 0);
  EXPECT_DOUBLE_EQ(rel[1], -2.4999998750000064e-08);
  EXPECT_EQ(Text(tmFreqRel, 1), "-2.4999999E-08");
  EXPECT_EQ(Text(tmFreqRel, 2), "+0.0000000E+00");
  EXPECT_EQ(Text(tmFreqRel, 3), "+2.5000000E-08");
  EXPECT_EQ(Text(tmFreqRel, 4), "-4.9999998E-08");

  // Phase differences in picoseconds at each channel's own frequency; a
  // lagging channel is negative.
  const auto ps2 = Values(&TVEL_DataManagement::GetPhaDiffPs, dm, 2, 1, 2);
  const auto ps3 = Values(&TVEL_DataManagement::GetPhaDiffPs, dm, 3, 1, 2);
  const auto ps4 = Values(&TVEL_DataManagement::GetPhaDiffPs, dm, 4, 1, 2);
  ASSERT_EQ(ps2.size(), 2u);
  ASSERT_EQ(ps3.size(), 2u);
  ASSERT_EQ(ps4.size(), 2u);
  EXPECT_DOUBLE_EQ(ps2[0], 9924999.99999);
  EXPECT_DOUBLE_EQ(ps2[1], 9900000.00001);
  EXPECT_DOUBLE_EQ(ps3[0], -10075000.0);
  EXPECT_DOUBLE_EQ(ps3[1], -10074999.748125007);
  EXPECT_DOUBLE_EQ(ps4[0], -24999.998750000064);
  EXPECT_DOUBLE_EQ(ps4[1], -50000.0);
  // Before the first frequency there is nothing to scale with.
  EXPECT_EQ(Values(&TVEL_DataManagement::GetPhaDiffPs, dm, 3, 0, 1), std::vector<double>{0});

  // Out of range.
  EXPECT_TRUE(Values(&TVEL_DataManagement::GetFrequDiff, dm, 0, 1, 2).empty());
  EXPECT_TRUE(Values(&TVEL_DataManagement::GetFrequDiff, dm, 25, 1, 2).empty());
  EXPECT_TRUE(Values(&TVEL_DataManagement::GetPhaDiffPs, dm, 1, 1, 0).empty());
}

TEST_F(VelDM, FrequencyOutsideTheValidRangeShowsTheMarker) {
  Phase({"0.00000000000"});
  Phase({"3000.00000000000"});  // 3 kHz
  // "%22.11f" of the marker, printed exactly.
  EXPECT_EQ(Text(tmFreqAbs, 1), " 999999999.99899995327");
  // The history keeps what was measured.
  EXPECT_EQ(Values(&TVEL_DataManagement::GetFrequDiff, dm, 1, 1, 1), std::vector<double>{0});
}

TEST_F(VelDM, LinearCombinations) {
  dm.SetLinCombMult(1, 1, 1);
  dm.SetLinCombMult(1, 2, -1);
  dm.SetLinCombMult(1, 2, -1);  // no change, no notice
  dm.SetLCenabled(1, true);
  dm.SetLinCombMult(2, 3, 1);  // combination 2 stays disabled
  dm.SetLinCombMult(3, 1, 1);  // ignored
  dm.SetLinCombMult(1, 25, 1);  // ignored
  EXPECT_EQ(sampler.UpdateCodes(), (std::vector<int>{7, 7, 6, 7}));
  EXPECT_DOUBLE_EQ(dm.GetLinCombMult(1, 2), -1);
  EXPECT_TRUE(dm.GetLCenabled(1));
  EXPECT_FALSE(dm.GetLCenabled(2));

  Phase(kL1);
  Phase(kL2);
  Phase(kL3);
  // Channel 1 minus channel 2: 0.5 Hz, then 0.25 Hz.
  EXPECT_EQ(dm.GetTextModeLinComb(tmFreqAbs, 1), "         0.25000000000");
  EXPECT_EQ(dm.GetTextModeLinComb(tmFreqRel, 1), "-5.0000000E-01");
  EXPECT_EQ(Values(&TVEL_DataManagement::GetLinCombFrequDiff, dm, 1, 1, 2),
            (std::vector<double>{0, -0.25}));
  EXPECT_EQ(Values(&TVEL_DataManagement::GetLinCombFrequDiffRelative, dm, 1, 1, 2),
            (std::vector<double>{0, -0.5}));
  // Disabled, yet computed.
  EXPECT_EQ(dm.GetTextModeLinComb(tmFreqAbs, 2), "  10000000.25000000000");
  EXPECT_EQ(dm.GetTextModeLinComb(tmPhase, 1), "---");
  EXPECT_EQ(dm.GetTextModeLinComb(tmFreqAbs, 3), "");
  // Only the enabled combination goes to the frequency log text.
  const sessions_test::TSamplerCall& last = sampler.Strings.at(sampler.Strings.size() - 2);
  ASSERT_EQ(last.type, ltFrequency);
  EXPECT_EQ(last.texts[1], "         0.25000000000");
}

TEST_F(VelDM, LinearCombinationMultipliersAsOneSet) {
  std::array<double, 24> mult{};
  mult[0] = 1;    // channel 1
  mult[23] = -2;  // channel 24
  dm.SetLinCombMults(1, mult);
  dm.SetLinCombMults(1, mult);  // no change, no notice
  dm.SetLinCombMults(3, mult);  // ignored
  EXPECT_EQ(sampler.UpdateCodes(), std::vector<int>{7}) << "one notice for the whole set";
  EXPECT_DOUBLE_EQ(dm.GetLinCombMult(1, 1), 1);
  EXPECT_DOUBLE_EQ(dm.GetLinCombMult(1, 24), -2);
  dm.SetLinCombMult(1, 2, 0.5);
  mult[1] = 0.5;
  EXPECT_EQ(dm.GetLinCombMults(1), mult);
  EXPECT_EQ(dm.GetLinCombMults(2), (std::array<double, 24>{}));
  EXPECT_EQ(dm.GetLinCombMults(0), (std::array<double, 24>{}));
}

TEST_F(VelDM, LogTextsToSamplerAndServer) {
  Phase(kL1);
  dm.AddFDI("7100; 0000000F 000000F0");
  dm.AddTimeStamp(7);
  Phase(kL2);
  Phase(kL3);

  const std::string fdi = " 0000000F 000000F0";
  const std::string dashes = " -------- --------";
  std::vector<std::string> freq2 = {"10000000.50000000000", "10000000.00000000000", "10000000.00000000000",
                                    "10000000.50000000000"};
  std::vector<std::string> diff2 = {"0.00000000000", "99.24999999990", "-100.75000000000", "-0.25000000000"};
  ASSERT_EQ(sampler.Strings.size(), 2u + 3u + 3u);
  // Line 1: no frequency yet, no digital inputs yet.
  EXPECT_EQ(sampler.Strings[0].type, ltPhase);
  EXPECT_EQ(sampler.Strings[0].texts[0], "0" + Joined(kL1, 26));
  EXPECT_EQ(sampler.Strings[1].type, ltPhaseDiff);
  // Line 2: the sync flag of the time stamp and the digital inputs.
  const auto& p2 = sampler.Strings[2];
  EXPECT_EQ(p2.type, ltPhase);
  EXPECT_EQ(p2.texts, (std::array<std::string, 4>{"1" + Joined(kL2, 26), "", fdi, ""}));
  const auto& f2 = sampler.Strings[3];
  EXPECT_EQ(f2.type, ltFrequency);
  EXPECT_EQ(f2.texts, (std::array<std::string, 4>{"1" + Joined(freq2, 22), "", fdi, ""}));
  const auto& d2 = sampler.Strings[4];
  EXPECT_EQ(d2.type, ltPhaseDiff);
  EXPECT_EQ(d2.texts[0], "1" + Joined(diff2, 26));
  // Line 3: no new time stamp, no new digital inputs.
  EXPECT_EQ(sampler.Strings[5].texts[0].substr(0, 1), "0");
  EXPECT_EQ(sampler.Strings[5].texts[2], dashes);

  // The data server gets sync, digital inputs and values in one text.
  ASSERT_EQ(server.Calls.size(), 2u + 3u + 3u);
  EXPECT_EQ(server.Calls[2].type, ltPhase);
  EXPECT_EQ(server.Calls[2].text, "1" + fdi + Joined(kL2, 26));
  EXPECT_EQ(server.Calls[3].type, ltFrequency);
  EXPECT_EQ(server.Calls[3].text, "1" + fdi + Joined(freq2, 22));
  EXPECT_EQ(server.Calls[4].type, ltPhaseDiff);
  EXPECT_EQ(server.Calls[7].text.substr(0, 1 + dashes.size()), "0" + dashes);

  EXPECT_EQ(dm.GetFDI(1), 0xFu);
  EXPECT_EQ(dm.GetFDI(2), 0xF0u);
  EXPECT_EQ(dm.FDICount(), 2);
  EXPECT_EQ(dm.TimeStamp(), 7);
  EXPECT_EQ(dm.TimeCount(), 1);
  EXPECT_EQ(dm.TimeIndex(), 1);
}

TEST_F(VelDM, ReceivedDataLaysOutFourFieldsARow) {
  const std::vector<std::string> five = {"1.00000000000", "2.00000000000", "3.00000000000",
                                         "4.00000000000", "5.00000000000"};
  EXPECT_EQ(dm.ReceivedData(), "");
  Phase(five);
  const std::string line = MeasurementLine(kPhase1s, five);
  // "0900;" + fields 1-4 with their ";", then a new row indented by five.
  EXPECT_EQ(dm.ReceivedData(), line.substr(0, 5 + 4 * 27) + "\r\n     " + line.substr(5 + 4 * 27));
}

// Texts are written when first asked for: whatever was or was not read in
// between, they belong to the latest line and match a store whose texts go to
// the sampler on every line.
TEST(TVEL_DataManagementTexts, TextsReadLateBelongToTheLatestLine) {
  TRecordingSampler sampler;
  TVEL_DataManagement eager{-1, 0};
  TVEL_DataManagement lazy{-1, 1};
  eager.SetMultiSampler(&sampler);
  eager.SetLogDecimalSeparator('.');
  lazy.SetLogDecimalSeparator('.');
  const int modes[] = {tmPhase, tmPhaseDiff, tmFreqAbs, tmFreqRel};
  auto sameTexts = [&](const std::string& what) {
    for (int mode : modes)
      for (int k = 1; k <= 4; ++k)
        EXPECT_EQ(lazy.GetTextModeString(mode, k), eager.GetTextModeString(mode, k))
            << what << ": mode " << mode << " channel " << k;
  };
  struct Line {
    const char* header;
    std::vector<std::string> values;
  };
  const std::vector<std::string> freq = {"10000.0005", "10000.0010", "nan", "9999.9995"};
  const std::vector<std::string> freqNan = {"nan", "10000.0011", "10000.0001", "9999.9996"};
  const std::vector<std::string> diff = {"0.00000000000", "12.50000000000", "-3.25000000000",
                                         "0.00000000001"};
  // Phase lines, then a change to frequency mode, to phase-difference mode and back:
  // a line of another mode must not leave older texts behind.
  const Line lines[] = {{kPhase1s, kL1}, {kPhase1s, kL2}, {kPhase1s, kL3}, {kPhase1s, kL2},
                        {kPhase1s, kL3}, {"2900", freq},  {"2900", freqNan}, {"4900", diff},
                        {kPhase1s, kL1}, {kPhase1s, kL2}};
  int n = 0;
  std::string previousHeader;
  for (const Line& l : lines) {
    const std::string line = MeasurementLine(l.header, l.values);
    const size_t before = sampler.Strings.size();
    ASSERT_EQ(eager.ExtractData(line), 1) << line;
    ASSERT_EQ(lazy.ExtractData(line), 1) << line;
    ++n;
    if (l.values == freqNan) {
      // A channel 1 without a number still hands the frequency record on.
      ASSERT_GT(sampler.Strings.size(), before);
      EXPECT_EQ(sampler.Strings.back().type, ltFrequency);
    }
    if (previousHeader != l.header) {
      sameTexts("line " + std::to_string(n));
    } else {
      // Otherwise only one mode is read after a line, a different one each time.
      const int readNow = modes[n % 4];
      EXPECT_EQ(lazy.GetTextModeString(readNow, 2), eager.GetTextModeString(readNow, 2)) << n;
    }
    previousHeader = l.header;
  }
  // Back in phase mode after unread lines: the lines of the other modes left nothing behind.
  sameTexts("end");
  std::vector<std::string> all;
  for (int mode : modes) {
    ASSERT_EQ(lazy.GetTextModeStrings(mode, all), 4);
    for (int k = 1; k <= 4; ++k) {
      EXPECT_EQ(all[static_cast<size_t>(k - 1)], eager.GetTextModeString(mode, k)) << mode << " " << k;
      EXPECT_EQ(lazy.GetTextModeString(mode, k), eager.GetTextModeString(mode, k)) << mode << " " << k;
    }
  }
  for (int nr = 1; nr <= 2; ++nr)
    for (int mode : {tmFreqAbs, tmFreqRel})
      EXPECT_EQ(lazy.GetTextModeLinComb(mode, nr), eager.GetTextModeLinComb(mode, nr));
  EXPECT_EQ(lazy.ReceivedData(), eager.ReceivedData());
  // A separator changed after the line shows in texts written after the change.
  lazy.SetLogDecimalSeparator(',');
  ASSERT_EQ(lazy.ExtractData(MeasurementLine(kPhase1s, kL3)), 1);
  EXPECT_NE(lazy.GetTextModeString(tmFreqAbs, 1).find(','), std::string::npos);
  EXPECT_EQ(lazy.GetTextModeStrings(tmRawData + 1, all), 4);  // unknown mode: empty texts
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const std::string& t) { return t.empty(); }));
}

TEST_F(VelDM, PhaseDifferenceResetRecentresOnTheNextLine) {
  Phase(kL1);
  Phase(kL2);
  Phase(kL3);
  dm.PhaseDiffResetted();
  Phase({"30000101.50000000000", "30000200.00000000000", "30000000.50000000000", "30000100.75000000000"});
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(Text(tmPhaseDiff, k), "             0.00000000000") << k;
  // The frequency of the re-centring line is the previous one; the nominal
  // becomes the smoothed frequency 10000000.4875.
  EXPECT_EQ(Text(tmFreqAbs, 1), "  10000000.25000000000");
  EXPECT_EQ(Values(&TVEL_DataManagement::GetFrequDiff, dm, 1, 3, 1), std::vector<double>{-0.23750000074505806});
  EXPECT_EQ(Text(tmFreqRel, 1), "-2.3749999E-08");
  EXPECT_EQ(Values(&TVEL_DataManagement::GetPhaDiffPs, dm, 3, 3, 1), std::vector<double>{0});

  Phase({"40000101.75000000000", "40000200.00000000000", "40000000.50000000000", "40000100.75000000000"});
  EXPECT_EQ(Text(tmPhaseDiff, 3), "            -0.25000000000");
  EXPECT_EQ(Values(&TVEL_DataManagement::GetFrequDiff, dm, 1, 4, 1), std::vector<double>{-0.23750000074505806});
}

TEST_F(VelDM, ResetBeforeAnyFrequencyKeepsTheNominalUnset) {
  // A re-centre on the first line after a reset has no frequency to take.
  dm.PhaseDiffResetted();
  Phase({"100.00000000000"});
  Phase({"10000100.00000000000"});
  Phase({"20000100.50000000000"});
  EXPECT_EQ(Values(&TVEL_DataManagement::GetFrequDiff, dm, 1, 1, 2), (std::vector<double>{0, 0.5}));
}

TEST_F(VelDM, GraphsShowAGapWhereNoFrequencyWasMeasured) {
  // The first line has no previous phase: its history holds no frequency,
  // and while the nominal is unset nothing can be an offset from it.
  std::vector<double> early;
  Phase({"100.00000000000"});
  dm.GetFrequDiff(1, 0, 1, early);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_TRUE(std::isnan(early[0])) << "before the nominal";
  Phase({"10000100.00000000000"});
  Phase({"20000100.50000000000"});
  const auto abs = Values(&TVEL_DataManagement::GetFrequDiff, dm, 1, 0, 3);
  EXPECT_TRUE(std::isnan(abs[0]));
  EXPECT_EQ(abs[1], 0);
  EXPECT_EQ(abs[2], 0.5);
  const auto rel = Values(&TVEL_DataManagement::GetFrequDiffRelative, dm, 1, 0, 2);
  EXPECT_TRUE(std::isnan(rel[0]));
  EXPECT_EQ(rel[1], 0);
  EXPECT_EQ(Values(&TVEL_DataManagement::GetPhaDiffPs, dm, 1, 0, 1), std::vector<double>{0});
}

TEST_F(VelDM, FrequencyConversion) {
  struct Case {
    TFrequencyConversion conv;
    std::vector<std::string> l2;
    const char* caption;
  };
  // Channel 1 is brought to the other reference; channel 2 is 0.5 periods behind it.
  const Case cases[] = {
      {freqConv5to10, {"5000000.25000000000", "10000000.00000000000"}, "Phase Difference @ 10MHz [Pd]"},
      {freqConv10to5, {"10000001.00000000000", "5000000.00000000000"}, "Phase Difference @ 5MHz [Pd]"},
  };
  for (const Case& c : cases) {
    TVEL_DataManagement d(-1, 0);
    d.SetLogDecimalSeparator('.');
    d.SetFrequencyConversion(c.conv);
    d.ExtractData(MeasurementLine(kPhase1s, {"0.00000000000", "0.00000000000"}));
    d.ExtractData(MeasurementLine(kPhase1s, c.l2));
    EXPECT_EQ(d.GetTextModeString(tmPhaseDiff, 2), "            -0.50000000000") << c.caption;
    // The frequency text shows what was measured, the history the converted value.
    EXPECT_EQ(d.GetTextModeString(tmFreqAbs, 1), std::string(22 - c.l2[0].size(), ' ') + c.l2[0])
        << c.caption;
    EXPECT_EQ(Values(&TVEL_DataManagement::GetPhaDiffPs, d, 2, 1, 1),
              std::vector<double>{c.conv == freqConv5to10 ? -50000.0 : -100000.0})
        << c.caption;
    EXPECT_EQ(d.GetTextModeCaption(tmPhaseDiff), c.caption);
  }
}

TEST_F(VelDM, RingWrapsAfter2048Positions) {
  // One channel whose frequency rises by 1 Hz a line: 10000000 + i Hz at line i.
  int64_t phase = 0;
  for (int i = 1; i <= 2050; ++i) {
    if (i > 1) phase += 10000000 + i;
    ASSERT_EQ(Phase({std::to_string(phase) + ".00000000000"}), 1) << i;
  }
  EXPECT_EQ(dm.Count(), 2048);
  EXPECT_EQ(dm.LaufX(), 2);
  EXPECT_EQ(dm.GetNewCount(0), 2);
  // Positions 2046, 2047, 0, 1 hold lines 2047 ... 2050; the nominal is line 2's.
  EXPECT_EQ(Values(&TVEL_DataManagement::GetFrequDiff, dm, 1, 2046, 4),
            (std::vector<double>{2045, 2046, 2047, 2048}));
  EXPECT_EQ(Text(tmFreqAbs, 1), "  10002050.00000000000");
}

TEST_F(VelDM, ScramblerTrimRecentresLargeDriftWhenTheRingWraps) {
  // Channel 2 drifts by 0.125 periods a line against channel 1.
  auto line = [](int i) {
    const int64_t p1 = int64_t{10000000} * i;
    const int64_t eighths = i;  // i / 8 periods ahead
    const int64_t p2 = p1 + eighths / 8;
    const char* frac[] = {"00000000000", "12500000000", "25000000000", "37500000000",
                          "50000000000", "62500000000", "75000000000", "87500000000"};
    return std::vector<std::string>{std::to_string(p1) + ".00000000000",
                                    std::to_string(p2) + "." + frac[eighths % 8]};
  };
  for (bool trim : {false, true}) {
    TVEL_DataManagement d(-1, 0);
    d.SetLogDecimalSeparator('.');
    d.SetScramblerTrim(trim);
    for (int i = 0; i <= 2048; ++i) d.ExtractData(MeasurementLine(kPhase1s, line(i)));
    // Line i lands on position i: i = 2047 wraps the ring, i = 2048 is
    // written at position 0, 256 periods ahead of channel 1.
    EXPECT_EQ(d.GetTextModeString(tmPhaseDiff, 2),
              trim ? "             0.12500000000" : "           256.00000000000");
  }
}

// --- channels that join or leave -------------------------------------------------------------

// The channel count changes while data flow, without a reset. A channel that
// joins (for the first time, or again after it was left out) has no phase of
// the previous line: its first line shows no frequency and puts none into the
// history, and its next frequency becomes its nominal, as after a reset. The
// channels that stay go on undisturbed.
TEST(TVEL_DataManagementChannels, ChannelsThatJoinStartAsAfterAReset) {
  struct Case {
    const char* name;
    std::vector<int> counts;  // channels of each line
  };
  const Case cases[] = {
      {"grows", {4, 4, 4, 24, 24, 24}},
      {"shrinks and grows again", {24, 24, 24, 4, 4, 24, 24, 24}},
      {"grows step by step", {1, 1, 8, 8, 24, 24}},
  };
  // Channel c runs at 10 MHz + c/2 Hz, a quarter hertz more on odd lines; the
  // counter's phases go on while a channel is left out of the lines.
  auto phaseText = [](int64_t quarters) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lld.%02d000000000", static_cast<long long>(quarters / 4),
                  static_cast<int>(quarters % 4) * 25);
    return std::string(buf);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVEL_DataManagement d(-1, 0);
    d.SetLogDecimalSeparator('.');
    // Channel 1 minus channel 5: -2 Hz whenever both are in the line.
    d.SetLinCombMult(1, 1, 1);
    d.SetLinCombMult(1, 5, -1);
    std::vector<int64_t> quarters(24, 0);
    int previous = 0;
    for (size_t line = 0; line < c.counts.size(); ++line) {
      const int n = c.counts[line];
      std::vector<std::string> values;
      for (int ch = 0; ch < 24; ++ch) quarters[static_cast<size_t>(ch)] += 40000000 + 2 * ch + line % 2;
      for (int ch = 0; ch < n; ++ch) values.push_back(phaseText(quarters[static_cast<size_t>(ch)]));
      const int x = d.LaufX();
      ASSERT_EQ(d.ExtractData(MeasurementLine(kPhase1s, values)), 1);
      auto firstLineOf = [&](int k) { return line == 0 || k > previous; };
      for (int k = 1; k <= n; ++k) {
        SCOPED_TRACE("line " + std::to_string(line) + " channel " + std::to_string(k));
        const std::string rel = d.GetTextModeString(tmFreqRel, k);
        if (firstLineOf(k)) {
          EXPECT_EQ(d.GetTextModeString(tmFreqAbs, k), "");
          EXPECT_EQ(rel, "");
          // No frequency in the history to scale the phase difference with.
          EXPECT_EQ(Values(&TVEL_DataManagement::GetPhaDiffPs, d, k, x, 1), std::vector<double>{0});
          continue;
        }
        EXPECT_NE(d.GetTextModeString(tmFreqAbs, k), "");
        ASSERT_FALSE(rel.empty());
        EXPECT_LT(std::fabs(std::stod(rel)), 1e-7);
        const auto hist = Values(&TVEL_DataManagement::GetFrequDiffRelative, d, k, x, 1);
        ASSERT_EQ(hist.size(), 1u);
        EXPECT_LT(std::fabs(hist[0]), 1e-7);
      }
      // The combination follows its channels: a nominal of its own once they
      // all have a frequency.
      if (!firstLineOf(1) && !(n >= 5 && firstLineOf(5))) {
        const auto lc = Values(&TVEL_DataManagement::GetLinCombFrequDiff, d, 1, x, 1);
        ASSERT_EQ(lc.size(), 1u);
        EXPECT_LT(std::fabs(lc[0]), 1) << "line " << line;
      }
      previous = n;
    }
  }
}

// --- frequency, phase-difference and raw modes ------------------------------------------------

TEST_F(VelDM, FrequencyModeClampsToTheValidRange) {
  const std::string line = MeasurementLine("2900", {"12345.678", "200000.0", "3.5", "abc"});
  ASSERT_EQ(dm.ExtractData(line), 1);
  EXPECT_EQ(Text(tmFreqAbs, 1), "  12345678.00000000000");
  EXPECT_EQ(Text(tmFreqAbs, 2), " 131072000.00000000000");
  EXPECT_EQ(Text(tmFreqAbs, 3), "      4000.00000000000");
  EXPECT_EQ(Text(tmFreqAbs, 4), "         0.00000000000");
  EXPECT_EQ(Text(tmFreqRel, 1), "+0.0000000E+00") << "the first value is the nominal";
  EXPECT_EQ(Text(tmPhase, 1), "");
  EXPECT_EQ(Text(tmPhaseDiff, 1), "");
  ASSERT_EQ(sampler.Strings.size(), 1u);
  EXPECT_EQ(sampler.Strings[0].type, ltFrequency);

  dm.ExtractData(MeasurementLine("2900", {"12345.679", "200000.0", "3.5", "abc"}));
  EXPECT_EQ(Text(tmFreqRel, 1), "+8.1000007E-08");
  EXPECT_EQ(Values(&TVEL_DataManagement::GetFrequDiff, dm, 1, 0, 2), (std::vector<double>{0, 1}));
}

TEST_F(VelDM, PhaseDifferenceModeTakesTheValuesAsTheyCome) {
  ASSERT_EQ(dm.ExtractData(MeasurementLine("4900", {"-0.00000001234", "12.50000000000"})), 1);
  EXPECT_EQ(Text(tmPhaseDiff, 1), Field("-0.00000001234"));
  EXPECT_EQ(Text(tmFreqAbs, 1), "");
  ASSERT_EQ(sampler.Strings.size(), 1u);
  EXPECT_EQ(sampler.Strings[0].type, ltPhaseDiff);
}

TEST_F(VelDM, RawDataRebuildsThePhaseFromTheCounters) {
  struct Step {
    const char* field;
    const char* phase;
    const char* frequency;
  };
  // Gate time 1 ms. Step 3: T3 not above the last one, so the period counter
  // wrapped (+131072); T1 and T2 interpolate with the previous frequency.
  // Step 4: bit 13 of T2 extends T3 by 65536.
  const Step steps[] = {
      {"0000,0000,0010", "            16.00000000000", ""},
      {"0000,0000,0020", "             32.0000000000", "     16000.00000000000"},
      {"1000,0003,0008", "            131079.9960000", " 131047996.00000000000"},
      {"0000,2000,0008", "            196616.0000000", "  65536004.00000000000"},
  };
  for (const Step& s : steps) {
    ASSERT_EQ(dm.ExtractRawData(RawLine("6000", {s.field})), 1) << s.field;
    EXPECT_EQ(Text(tmPhase, 1), s.phase) << s.field;
    EXPECT_EQ(Text(tmFreqAbs, 1), s.frequency) << s.field;
  }
  EXPECT_EQ(Text(tmRawData, 1), "  0000 2000 0008");
  const sessions_test::TSamplerCall& raw = sampler.Strings.back();
  EXPECT_EQ(raw.type, ltRawData);
  EXPECT_EQ(raw.texts[0], "0  0000 2000 0008");
}

// --- malformed lines ----------------------------------------------------------------------------

TEST_F(VelDM, MalformedLinesAreReportedAndLeaveTheStoreAsItWas) {
  Phase({"0.00000000000"});
  const int count = dm.Count();

  EXPECT_EQ(dm.ExtractData("0900;  1.5"), 0);
  EXPECT_EQ(errors.back(), "Transfer error. Data lost: %0900;  1.5%");
  EXPECT_EQ(dm.ExtractData(MeasurementLine(kPhase1s, {"12x.5"})), 0);
  EXPECT_EQ(errors.back().rfind("ExtractData Exception(EConvertError): ", 0), 0u) << errors.back();
  EXPECT_EQ(dm.ExtractData("09"), 0);
  EXPECT_EQ(dm.Count(), count);

  // The next good line still measures against the last good one.
  Phase({"10000000.00000000000"});
  EXPECT_EQ(Text(tmFreqAbs, 1), "  10000000.00000000000");

  EXPECT_EQ(dm.ExtractRawData(RawLine("6000", {"00G0,0000,0010"})), 0);
  EXPECT_EQ(errors.back().rfind("GetReport.ExtractRawData Exception(EConvertError): ", 0), 0u);
}

TEST_F(VelDM, TooManyFieldsAreCutTo24) {
  std::vector<std::string> v(25, "1.00000000000");
  EXPECT_EQ(Phase(v), 1);
  EXPECT_EQ(errors, std::vector<std::string>{"Measurement data too long! Truncated to 648 Bytes!"});
  EXPECT_EQ(dm.ChannelCount(), 24);

  errors.clear();
  std::string raw = "6000";
  for (int i = 0; i < 25; ++i) raw += "; 0000,0000,0010";
  EXPECT_EQ(dm.ExtractRawData(raw), 1);
  EXPECT_EQ(errors, std::vector<std::string>{"Raw data too long! Truncated to 384 Bytes!"});
  EXPECT_EQ(dm.ChannelCount(), 24);
}

// --- headers and status lines ------------------------------------------------------------------

TEST_F(VelDM, HeaderChangesResetAndTellTheSampler) {
  int resets = 0;
  dm.SetOnReset([&] { ++resets; });
  Phase(kL1);
  Phase(kL2);
  EXPECT_EQ(resets, 0) << "the first header after creation does not reset";
  EXPECT_EQ(sampler.UpdateCodes(), (std::vector<int>{3, 1}));
  sampler.Clear();
  dm.ExtractData(MeasurementLine("0600", kL3));
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(dm.Count(), 1);
  EXPECT_EQ(Text(tmFreqAbs, 1), "") << "after a reset the first line has no frequency again";
  EXPECT_EQ(sampler.UpdateCodes(), (std::vector<int>{3, 1}));
}

TEST_F(VelDM, StatusLines) {
  Phase(kL1);
  Phase(kL2);
  sampler.Clear();

  dm.BufferCleared(0x7022, false);  // a clear the session asked for
  EXPECT_EQ(dm.Count(), 0);
  EXPECT_TRUE(sampler.Updates.empty());
  for (uint16_t code : {0x7022, 0x7F23}) {
    sampler.Clear();
    dm.BufferCleared(code, true);
    ASSERT_EQ(sampler.Updates.size(), 1u) << code;
    EXPECT_EQ(sampler.Updates[0].code, 4);
    EXPECT_EQ(sampler.Updates[0].text, "Source A One or more lines lost due to receive buffer overflow");
  }

  Phase(kL1);
  Phase(kL2);
  sampler.Clear();
  dm.IncLost();
  dm.IncLost();
  EXPECT_EQ(dm.Lost(), 2);
  EXPECT_EQ(dm.Count(), 0);
  EXPECT_EQ(sampler.UpdateCodes(), (std::vector<int>{5, 5}));
  dm.DeviceOpened();
  EXPECT_EQ(dm.Lost(), 0);

  // A re-sync holds back the next frequency but keeps the history.
  Phase(kL1);
  Phase(kL2);
  sampler.Clear();
  dm.ReSync("Re-Sync 12");
  Phase(kL3);
  EXPECT_EQ(Text(tmFreqAbs, 1), "");
  EXPECT_EQ(dm.Count(), 3);
  ASSERT_EQ(sampler.Updates.size(), 1u);
  EXPECT_EQ(sampler.Updates[0].code, 4);
  EXPECT_EQ(sampler.Updates[0].text, "Re-Sync 12");

  std::vector<int> nsz;
  dm.SetOnNSZCount([&](int n) { nsz.push_back(n); });
  dm.AddNSZ("7900;       600.00");
  dm.AddNSZ("7900;       700.00");
  EXPECT_EQ(nsz, std::vector<int>{1});
  EXPECT_EQ(dm.NSZs(), std::string("7900;       700.00").substr(5));
}

TEST_F(VelDM, NewValuesSinceTheLatestTimeStamp) {
  EXPECT_EQ(dm.GetNewCountTimeStamp(-1), 0) << "no time stamp yet";
  for (int i = 0; i < 10; ++i) Phase({"1.00000000000"});
  dm.AddTimeStamp(100);
  EXPECT_EQ(dm.TimeIndex(), 10);
  EXPECT_EQ(dm.GetNewCountTimeStamp(8), 0) << "the stamp has no value yet";
  for (int i = 0; i < 3; ++i) Phase({"1.00000000000"});
  // New values at 8 ... 12, the stamp at 10: 10, 11 and 12 count.
  EXPECT_EQ(dm.GetNewCountTimeStamp(8), 3);
  EXPECT_EQ(dm.GetNewCountTimeStamp(-1), 3);
  EXPECT_EQ(dm.GetNewCountTimeStamp(13), 0) << "nothing new";

  // Across the wrap: a stamp at 2046, values up to position 1.
  while (dm.LaufX() != 2046) Phase({"1.00000000000"});
  dm.AddTimeStamp(101);
  for (int i = 0; i < 4; ++i) Phase({"1.00000000000"});
  EXPECT_EQ(dm.GetNewCountTimeStamp(2040), 4);
}

// --- text modes ----------------------------------------------------------------------------------

TEST(TVEL_DataManagementTextModes, EnabledByHeaderModeAndCaptions) {
  // Header mode -> enabled text modes (phase, diff, abs, rel, raw).
  struct Case {
    const char* header;
    bool enabled[5];
    const char* phaseCaption;
    const char* relCaption;
  };
  const Case cases[] = {
      {"0900", {true, true, true, true, false}, "Phase [Pd]", "Relative Frequency Offset"},
      {"1900", {true, true, true, true, false}, "Phase Average [Pd]", "Relative Frequency Avg. Offset"},
      {"2900", {false, false, true, true, false}, "Phase [Pd]", "Relative Frequency Offset"},
      {"3900", {false, false, true, true, false}, "Phase Average [Pd]", "Relative Frequency Avg. Offset"},
      {"4900", {false, true, false, false, false}, "Phase [Pd]", "Relative Frequency Offset"},
      {"5900", {false, true, false, false, false}, "Phase Average [Pd]", "Relative Frequency Avg. Offset"},
      {"6000", {true, true, true, true, true}, "Phase [Pd]", "Relative Frequency Offset"},
  };
  for (const Case& c : cases) {
    TVEL_DataManagement d(-1, 0);
    if (c.header[0] == '6') d.ExtractRawData(RawLine(c.header, {"0000,0000,0010"}));
    else d.ExtractData(MeasurementLine(c.header, {"1.00000000000"}));
    for (int m = tmPhase; m <= tmRawData; ++m) {
      EXPECT_EQ(d.IsTextModeEnabled(m), c.enabled[m]) << c.header << " mode " << m;
      EXPECT_EQ(d.IsTextModeEnabled(m + 128), c.enabled[m]) << "the high bit is ignored";
    }
    EXPECT_EQ(d.IsTextModeLinCombEnabled(tmFreqAbs), c.enabled[tmFreqAbs]) << c.header;
    EXPECT_FALSE(d.IsTextModeLinCombEnabled(tmPhase));
    EXPECT_EQ(d.GetTextModeCaption(tmPhase), c.phaseCaption);
    EXPECT_EQ(d.GetTextModeCaption(tmFreqRel + 128), c.relCaption);
    EXPECT_EQ(d.GetTextModeCaption(tmRawData), "T1   T2   T3");
    EXPECT_EQ(d.GetTextModeCaption(7), "");
    EXPECT_FALSE(d.IsTextModeEnabled(7));
  }
  TVEL_DataManagement fresh(-1, 0);
  EXPECT_FALSE(fresh.IsTextModeEnabled(tmPhase)) << "no header yet";
  EXPECT_EQ(fresh.GetTextModeString(tmPhase, 1), "") << "no channels yet";
}

// --- threads -----------------------------------------------------------------------------------

// The channel count changes while the line is being built under the lock. A
// UI handler that reads the store must get the finished line, not wait for
// the lock that the waiting report thread holds.
TEST(TVEL_DataManagementThreads, EventsRaisedDuringALineReachTheUiAfterTheLine) {
  TQueuedUiDispatcher ui;
  TVEL_DataManagement dm(-1, 0, &ui);
  dm.SetLogDecimalSeparator('.');
  dm.SetSynchronizedNeeded(true);
  std::string seen;
  bool lockFree = false;
  std::thread reader;
  dm.SetOnChannelCount([&](int) {
    // Read from a helper that is joined later, so that a regression fails
    // instead of hanging.
    std::packaged_task<std::string()> task([&] { return dm.GetTextModeString(tmPhase, 2); });
    std::future<std::string> f = task.get_future();
    reader = std::thread(std::move(task));
    lockFree = f.wait_for(5s) == std::future_status::ready;
    if (lockFree) seen = f.get();
  });
  std::atomic<bool> done{false};
  std::thread reportThread([&] {
    dm.ExtractData(MeasurementLine(kPhase1s, {"1.00000000000", "2.00000000000"}));
    done = true;
  });
  // The event is handed over, not waited for: it may come after the line is done.
  EXPECT_TRUE(ServeUntil(ui, [&] { return done.load() && reader.joinable(); }));
  reportThread.join();
  if (reader.joinable()) reader.join();
  EXPECT_TRUE(lockFree);
  EXPECT_EQ(seen, Field("2.00000000000"));
}

// The windows read while the report thread writes (run under the thread
// sanitizer, this is where a race would show).
TEST(TVEL_DataManagementThreads, WindowsReadWhileLinesArrive) {
  TVEL_DataManagement dm(-1, 0);
  dm.SetLogDecimalSeparator('.');
  std::atomic<bool> stop{false};
  std::thread window([&] {
    std::vector<double> v;
    int start = 0;
    while (!stop.load()) {
      const int n = dm.GetNewCount(start);
      dm.GetFrequDiff(1, start, n, v);
      dm.GetPhaDiffPs(2, start, n, v);
      dm.GetLinCombFrequDiff(1, start, n, v);
      (void)dm.GetTextModeString(tmFreqAbs, 1);
      (void)dm.ReceivedData();
      (void)dm.GetNewCountTimeStamp(start);
      start = TDataManagement::GetNextX(start, n);
    }
  });
  int64_t p = 0;
  for (int i = 0; i < 3000; ++i) {
    p += 10000000;
    if (i % 100 == 0) dm.AddTimeStamp(i);
    dm.ExtractData(MeasurementLine(kPhase1s, {std::to_string(p) + ".00000000000",
                                              std::to_string(p + 3) + ".50000000000"}));
  }
  stop = true;
  window.join();
  EXPECT_EQ(dm.Count(), 2048);
}
