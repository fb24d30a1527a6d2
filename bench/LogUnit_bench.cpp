// Short diagnostic lines per second that one logger writes with the full
// 22-column prefix: into a growing file, into the 20 MiB overwrite ring file,
// and into the in-memory ring while no file is open.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "foundation/LogUnit.h"
#include "support/TempDir.h"

namespace {

constexpr std::string_view kLine = "TQZReportThread[3].ReportAuswerten: 0C41;12345";

void RunIntoFile(benchmark::State& state, TLogLimitType type) {
  const vel_test::TTempDir dir("logunit_bench");
  const std::string file = dir.path + "/bench.txt";
  {
    TLogger log;
    log.SetLimit(type, 0);
    log.SetLogFileName(file);
    if (!log.LogEnabled()) {
      state.SkipWithError(log.ErrorMsg().c_str());
      return;
    }
    for (auto _ : state) log.LogIt(kLine);
    log.SetLogFileName("");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LogItIntoFile(benchmark::State& state) { RunIntoFile(state, logUnlimited); }
BENCHMARK(BM_LogItIntoFile);

void BM_LogItIntoOverwriteFile(benchmark::State& state) { RunIntoFile(state, logOverwrite); }
BENCHMARK(BM_LogItIntoOverwriteFile);

void BM_LogItIntoMemoryRing(benchmark::State& state) {
  TLogger log;
  log.SetSaveEnabled(true);
  for (auto _ : state) log.LogIt(kLine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogItIntoMemoryRing);

}  // namespace
