/*
 * Measures how many 24-column phase lines per second one log file output appends to a file in a
 * temporary folder.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "logging/VEL_LogFile.h"
#include "support/TempDir.h"

namespace {

// A line of 24 phase columns as the data managements hand it over.
std::string PhaseLine() {
  std::string line = " 1";
  for (int k = 0; k < 24; ++k) line += "       -0.000000001234567";
  return line;
}

void BM_LogFileWriteLines(benchmark::State& state) {
  const vel_test::TTempDir tmp("vel_logbench");
  // An empty path means the temporary folder could not be made, so the run is skipped instead of
  // writing elsewhere.
  if (tmp.path.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path& dir = tmp.Path();
  {
    TLogDefinition def;
    def.SetFileName((dir / "Phase.txt").string());
    TVEL_LogFileOutput out;
    out.NewFile(0, def, {"#Message:   First create"});
    const std::string line = PhaseLine();
    for (auto _ : state) out.WriteLine(0, line);
    // Called after the timed loop has ended, so closing file 0 is not part of the measured time.
    out.CloseFile(0, "");
    // As a rate, the iteration count is divided by the wall-clock time that UseRealTime selects.
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_LogFileWriteLines)->UseRealTime();

}  // namespace
