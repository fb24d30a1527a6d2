#include "engine/QZ_SimulCounterForm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "devices/QZ_ReportEncoder.h"
#include "devices/QZ_ReportGenerator.h"
#include "engine/QZ_ProcessReport.h"

namespace {

// The fields of a report line (";" and the value each).
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  size_t at = 0;
  while ((at = line.find(';', at)) != std::string::npos) {
    const size_t next = line.find(';', at + 1);
    std::string v = line.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    v.erase(0, v.find_first_not_of(' '));
    f.push_back(v);
    at = next;
  }
  return f;
}

// Reads the simulator's records twice: as the simulator session shows them,
// and through the counter form as a replay of the archive shows them.
struct TBothReadings : TQZ_ReportOutput {
  void Deliver(TQZ_SimReportKind kind, std::string_view r) override {
    // A record as the simulator reader hands it: header word and payload.
    std::string record(r.substr(4, 2));
    record.append(r.substr(7));
    const std::string body = Form.Convert(record);
    if (kind != srData) {
      Commands += body == record ? 0 : 1;
      return;
    }
    const auto header = static_cast<uint32_t>(static_cast<uint8_t>(record[0]) << 8 | static_cast<uint8_t>(record[1]));
    const int n = static_cast<uint8_t>(r[6]);
    ASSERT_EQ(body.size(), 2 + 7u * static_cast<size_t>(n));
    std::string simul, counter;
    SimulValues(simul, reinterpret_cast<const uint8_t*>(record.data()) + 2, n, header, SimulState, '.');
    const auto* values = reinterpret_cast<const uint8_t*>(body.data()) + 2;
    switch ((header >> 12) & 7) {
      case 0: case 1: PhaseValues(counter, values, n, header, CounterState, '.'); break;
      case 2: case 3: FrequencyValues(counter, values, n, header, '.'); break;
      case 4: case 5: PhaseDiffValues(counter, values, n, header, '.'); break;
      default: RawValues(counter, values, n); break;
    }
    Lines.emplace_back(std::move(simul), std::move(counter));
  }
  TQZ_SimulCounterForm Form;
  TPhaseUnwrap SimulState, CounterState;
  std::vector<std::pair<std::string, std::string>> Lines;
  int Commands = 0;  // command reports the conversion changed
};

// How far a phase read from the counter form may be from the simulator's:
// the counter's resolution at the exponent chosen (2^(e - 35) periods, times
// the interval's averaging scale for averaged phases), and the last printed digit.
double PhaseLimit(uint16_t header, double averagingScale = 1) {
  return std::ldexp(averagingScale, TQZ_SimulCounterForm::PhaseExponent(header) - 35) + 1e-11;
}

}  // namespace

// What a simulator session measured, replayed from the counter form: the same
// values to the counter's resolution, across the wraps of
// both forms, with the command reports untouched.
TEST(SimulCounterForm, AReplayShowsWhatTheSimulatorSessionShowed) {
  struct Case {
    const char* what;
    char mode, rate;
    int steps;
    double averagingScale = 1;
  };
  const Case cases[] = {
      {"phases at 1 ms (the counter's range is wider)", 0, 0, 3000},
      {"phases at 100 ms", 0, 6, 300},
      {"phases at 10 s", 0, 12, 300},
      {"averaged phases at 20 ms", 1, 4, 300, 32.0 / 20},  // 2^5 / 20 at 20 ms
      {"frequencies at 1 s", 2, 9, 100},
      {"phase differences at 10 ms", 4, 3, 300},
      {"raw words at 1 ms", 6, 0, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQZ_ReportGenerator g(11);
    for (const char cmd : {static_cast<char>(0x40 | c.mode), static_cast<char>(0x20 | c.rate)})
      ASSERT_NE(g.ApplyCommand(std::string(1, cmd)), scRefused);
    const TQZ_SimulRecordEncoder enc;
    TBothReadings both;
    for (int i = 0; i < c.steps; ++i) g.Step(enc, both);
    EXPECT_EQ(both.Commands, 0);
    ASSERT_GT(both.Lines.size(), 20u);
    const double phaseStep = PhaseLimit(g.Header(), c.averagingScale);
    bool wrapped = false;
    for (const auto& [simul, counter] : both.Lines) {
      const std::vector<std::string> s = Fields(simul), k = Fields(counter);
      ASSERT_EQ(s.size(), k.size()) << simul << "\n" << counter;
      for (size_t i = 0; i < s.size(); ++i) {
        if (c.mode == 6) {
          EXPECT_EQ(s[i], k[i]);
          continue;
        }
        const long double a = std::strtold(s[i].c_str(), nullptr);
        const long double b = std::strtold(k[i].c_str(), nullptr);
        const long double limit = c.mode <= 1 ? phaseStep : 1e-12L * std::fabs(a) + 3e-11L;  // two printed digits
        ASSERT_LE(std::fabs(a - b), limit) << simul << "\n" << counter;
        wrapped = wrapped || (c.mode <= 1 && a > std::ldexp(1.0, TQZ_SimulRecordEncoder::WrapBits(g.Header())));
      }
    }
    EXPECT_TRUE(wrapped || c.mode > 1) << "the phases passed their range";
  }
}

// A new interval begins afresh: wraps carried under the old one are not added.
TEST(SimulCounterForm, AnotherIntervalStartsWithoutTheOldWraps) {
  TQZ_ReportGenerator g(3);
  ASSERT_NE(g.ApplyCommand(std::string(1, '\x20')), scRefused);
  const TQZ_SimulRecordEncoder enc;
  TBothReadings both;
  for (int i = 0; i < 200; ++i) g.Step(enc, both);
  ASSERT_NE(g.ApplyCommand(std::string(1, '\x26')), scRefused);
  both.SimulState.Clear();
  both.CounterState.Clear();
  both.Lines.clear();
  for (int i = 0; i < 100; ++i) g.Step(enc, both);
  ASSERT_GT(both.Lines.size(), 10u);
  const double limit = PhaseLimit(g.Header());
  for (const auto& [simul, counter] : both.Lines) {
    const std::vector<std::string> s = Fields(simul), k = Fields(counter);
    ASSERT_EQ(s.size(), k.size());
    for (size_t i = 0; i < s.size(); ++i)
      ASSERT_LE(std::fabs(std::strtold(s[i].c_str(), nullptr) - std::strtold(k[i].c_str(), nullptr)), limit)
          << simul << "\n" << counter;
  }
}
