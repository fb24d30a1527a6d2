// The sweep chart's drawing on Qt's offscreen platform: one display tick of a
// 1 ms session with 24 traces (100 new columns each), the same with a band
// (min..max of the samples per column) under every trace and the labels
// outside the frame, and a full redraw of frame, grid and labels.

#include <QApplication>

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "ui/graphic/QZ_Plot.h"

namespace {

constexpr int kTraces = 24;
constexpr int kColumnsPerTick = 100;  // 100 ms of a 1 ms session

// Sine waves of different periods and heights, one per trace.
std::vector<std::vector<double>> Waves(int columns) {
  std::vector<std::vector<double>> w(kTraces, std::vector<double>(static_cast<size_t>(columns)));
  for (int k = 0; k < kTraces; ++k)
    for (int i = 0; i < columns; ++i)
      w[static_cast<size_t>(k)][static_cast<size_t>(i)] = (100 + 12 * k) * std::sin(i * (0.01 + 0.002 * k));
  return w;
}

void Prepare(TQZ_Plot& plot) {
  plot.resize(1600, 900);
  plot.SetUnitsPerDiv(1, 0.002);
  plot.SetUnitText(1, "s");
  plot.SetUnitColor(1, 0x00C000);
  plot.Paint();
}

// Distinct trace colours, one per trace.
std::array<TColor, kTraces> Colors() {
  std::array<TColor, kTraces> colors{};
  for (int k = 0; k < kTraces; ++k) colors[static_cast<size_t>(k)] = 0x101010u * static_cast<TColor>(k % 12) + 0x0000C0u;
  return colors;
}

// The display tick: clear and redraw the axes over the new columns, then
// `drawBands(from, column)` (if given) and the mean lines, then the cursor.
template <typename DrawBands>
void RunTicks(benchmark::State& state, TQZ_Plot& plot, const std::vector<std::vector<double>>& waves,
              const std::array<TColor, kTraces>& colors, DrawBands&& drawBands) {
  const int mc = plot.MeasCount();
  int column = 0;
  for (auto _ : state) {
    plot.ClearRange(column, kColumnsPerTick);
    plot.AxesRange(column, kColumnsPerTick);
    const size_t from = static_cast<size_t>(column % mc);
    drawBands(from, column);
    for (int k = 0; k < kTraces; ++k) {
      const std::span<const double> values(waves[static_cast<size_t>(k)].data() + from, kColumnsPerTick);
      plot.DrawMeasurement(1, values, column, k + 1, colors[static_cast<size_t>(k)]);
    }
    plot.DrawCursor(column + kColumnsPerTick);
    column = (column + kColumnsPerTick) % mc;
  }
  state.counters["columns/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTraces * kColumnsPerTick,
                                                   benchmark::Counter::kIsRate);
}

void BM_PlotTick24Traces(benchmark::State& state) {
  TQZ_Plot plot;
  Prepare(plot);
  const auto waves = Waves(plot.MeasCount() + kColumnsPerTick);
  RunTicks(state, plot, waves, Colors(), [](size_t, int) {});
}
BENCHMARK(BM_PlotTick24Traces)->Unit(benchmark::kMicrosecond);

// Target: at least 2 M trace columns per second, band and mean line each.
void BM_PlotTick24TracesWithBands(benchmark::State& state) {
  TQZ_Plot plot;
  plot.SetLabelsOutside(true);
  plot.SetPerDivText(1, "2 ms/div");
  Prepare(plot);
  const auto waves = Waves(plot.MeasCount() + kColumnsPerTick);
  // The band spreads 5 to 20 pixels around the mean, changing over the columns.
  auto lows = waves;
  auto highs = waves;
  for (size_t k = 0; k < lows.size(); ++k)
    for (size_t i = 0; i < lows[k].size(); ++i) {
      const double spread = 5 + 15 * std::fabs(std::sin(static_cast<double>(i) * 0.03 + static_cast<double>(k)));
      lows[k][i] -= spread;
      highs[k][i] += spread;
    }
  const auto colors = Colors();
  RunTicks(state, plot, waves, colors, [&](size_t from, int column) {
    for (int k = 0; k < kTraces; ++k) {
      const size_t t = static_cast<size_t>(k);
      const std::span<const double> lo(lows[t].data() + from, kColumnsPerTick);
      const std::span<const double> hi(highs[t].data() + from, kColumnsPerTick);
      plot.DrawBand(1, lo, hi, column, k + 1, colors[t]);
    }
  });
}
BENCHMARK(BM_PlotTick24TracesWithBands)->Unit(benchmark::kMicrosecond);

void BM_PlotAxes(benchmark::State& state) {
  TQZ_Plot plot;
  Prepare(plot);
  for (auto _ : state) {
    plot.Axes();
    benchmark::DoNotOptimize(plot.Image().constBits());
  }
}
BENCHMARK(BM_PlotAxes)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Drawing needs a GUI application; no display is needed for the image.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
