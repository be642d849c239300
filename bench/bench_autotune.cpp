#include "processing/autotune.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <vector>

using namespace halvorn::processing;

namespace {

// Two 1,000-sample windows that no cutoff makes quiet enough, so the search
// walks every candidate from 5.0 Hz down to 0.01 Hz: the worst case of one
// auto-tune cycle. The windows drift by 0.1 °C per sample at 20 Hz, slow
// enough against every candidate that the filtered drift stays; the filtering
// work per candidate is the same at any rate.
void BM_UnsuccessfulSearchFrom5Hz(benchmark::State& state) {
    constexpr std::size_t n = 1000;
    constexpr double fs = 20.0;
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    std::vector<double> raw0(n), raw1(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double drift = 0.1 * static_cast<double>(i);
        raw0[i] = 25.0 + drift + noise(gen);
        raw1[i] = 24.0 - drift + noise(gen);
    }
    const AutotuneSettings settings;
    const std::atomic<bool> running{true};
    std::size_t candidates = 0;
    for (auto _ : state) {
        std::size_t tried = 0;
        const SearchResult r =
            search_cutoff({raw0, raw1}, 5.0, fs, settings, running, [&](double) { ++tried; });
        if (r.found) state.SkipWithError("a candidate met the target");
        benchmark::DoNotOptimize(r);
        candidates = tried;
    }
    state.counters["candidates"] = static_cast<double>(candidates);
}
BENCHMARK(BM_UnsuccessfulSearchFrom5Hz)->Unit(benchmark::kMillisecond);

}  // namespace
