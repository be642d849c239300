#include "processing/butterworth.h"
#include "processing/record_queries.h"
#include "processing/sample_store.h"

#include <benchmark/benchmark.h>

#include <random>

using namespace halvorn::processing;

namespace {

// The part of one plot refresh that holds the store's lock, at its largest:
// a 1,000-sample window (500 Hz) per channel, the rate estimated from the last
// 200 times, both channels filtered at 1 Hz, display values replaced and the
// window copied out.
void BM_LockedRefresh(benchmark::State& state) {
    SampleStore store(capacity_for_frequency(500));
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> noise(-0.004, 0.004);
    for (int i = 0; i < 5000; ++i) {
        store.ingest(100.0 + i * 0.002, {1.875 + noise(gen), 1.8 + noise(gen)});
    }
    const auto make_display = [](const RefreshInput& in) {
        const double fs = estimate_sampling_rate(in.recent_times, 20.0);
        return DisplayValues{butter_filtfilt(in.raw[0], 1.0, fs, 4), butter_filtfilt(in.raw[1], 1.0, fs, 4)};
    };
    WindowCopy out;
    for (auto _ : state) {
        const bool drawn = store.refresh(make_display, out);
        benchmark::DoNotOptimize(drawn);
        benchmark::DoNotOptimize(out.temp[0].data());
    }
    state.counters["window"] = static_cast<double>(out.time.size());
}
BENCHMARK(BM_LockedRefresh)->Unit(benchmark::kMicrosecond);

// The live filtered curve of one refresh at 850 Hz: the last second filtered
// from a run-in on the samples before it (display_filter_padding: 6 periods
// of the cutoff), both channels. Argument: the cutoff in hundredths of a Hz.
void BM_LiveFilteredSpan(benchmark::State& state) {
    const double fs = 850.0;
    SampleStore store(capacity_for_frequency(850));
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> noise(-0.004, 0.004);
    for (int i = 0; i < 850 * 300; ++i) store.ingest(i / fs, {1.875 + noise(gen), 1.8 + noise(gen)});
    const double newest = store.time_range().last;
    const FilterSettings filter{true, double(state.range(0)) / 100.0, 4, fs};
    FilteredSpan out;
    for (auto _ : state) {
        filtered_span(store, newest - 1.0, newest, filter, out);
        benchmark::DoNotOptimize(out.value[0].data());
    }
    state.counters["samples"] = static_cast<double>(out.span.time.size());
}
BENCHMARK(BM_LiveFilteredSpan)->Arg(500)->Arg(100)->Arg(5)->Unit(benchmark::kMicrosecond);

}  // namespace
