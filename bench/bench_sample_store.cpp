#include "processing/sample_store.h"

#include <benchmark/benchmark.h>

using halvorn::processing::SampleStore;

namespace {

// One reader-thread append. The history grows without bound, as it does while
// recording; the store is cleared (outside the timing) every million samples
// so memory stays bounded, and the cost of vector growth is included amortised.
void BM_Ingest(benchmark::State& state) {
    SampleStore store(1000);
    double t = 0.0;
    std::size_t since_clear = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.ingest(t, 0.7501, 0.7493));
        t += 0.002;
        if (++since_clear == 1'000'000) {
            state.PauseTiming();
            store.clear();
            since_clear = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ingest);

// The auto-tune's copy of a full 1,000-sample window (both channels).
void BM_WindowSnapshot(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    SampleStore store(n);
    for (std::size_t i = 0; i < 5 * n; ++i) {
        store.ingest(static_cast<double>(i) * 0.002, 1.8, 1.9);
    }
    for (auto _ : state) {
        auto snap = store.window_snapshot();
        benchmark::DoNotOptimize(snap.raw0.data());
        benchmark::DoNotOptimize(snap.raw1.data());
    }
}
BENCHMARK(BM_WindowSnapshot)->Arg(1000);

}  // namespace
