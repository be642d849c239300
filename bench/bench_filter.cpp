// butter_filtfilt at the sizes the program uses: a plot window of 1,000
// samples (filtered at each refresh and at each auto-tune candidate, design
// included) and a whole record of 1,000,000 samples (export).
#include "processing/butterworth.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

std::vector<double> temperature_series(std::size_t n) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        x[i] = 25.0 + 0.5 * std::sin(t * 0.002) + 0.01 * std::sin(t * 1.7) + 0.004 * std::cos(t * 2.3);
    }
    return x;
}

void BM_ButterFiltfilt(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<double> x = temperature_series(n);
    for (auto _ : state) {
        std::vector<double> y = halvorn::processing::butter_filtfilt(x, 5.0, 500.0, 4);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ButterFiltfilt)->Arg(1'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ButterFiltfilt)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The design alone, for scale: it runs on every call.
void BM_ButterDesign(benchmark::State& state) {
    for (auto _ : state) {
        auto sections = halvorn::processing::butter_lowpass_sections(4, 0.02);
        benchmark::DoNotOptimize(sections.data());
    }
}
BENCHMARK(BM_ButterDesign)->Unit(benchmark::kMicrosecond);

void BM_NoisePkpk(benchmark::State& state) {
    const std::vector<double> x = temperature_series(1'000);
    for (auto _ : state) benchmark::DoNotOptimize(halvorn::processing::noise_pkpk(x));
}
BENCHMARK(BM_NoisePkpk)->Unit(benchmark::kMicrosecond);

}  // namespace
