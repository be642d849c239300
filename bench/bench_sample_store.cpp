#include "processing/sample_store.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "processing/butterworth.h"
#include "processing/minmax_pyramid.h"
#include "processing/record_queries.h"

using halvorn::processing::butter_filtfilt;
using halvorn::processing::Envelope;
using halvorn::processing::FilterSettings;
using halvorn::processing::ReadoutQuery;
using halvorn::processing::MinMaxPyramid;
using halvorn::processing::SampleSpan;
using halvorn::processing::SampleStore;
using halvorn::processing::TimeRange;

namespace {

// One reader-thread append. The history grows without bound, as it does while
// recording; the store is cleared (outside the timing) every million samples
// so memory stays bounded, and the cost of vector growth is included amortised.
void BM_Ingest(benchmark::State& state) {
    SampleStore store(1000);
    double t = 0.0;
    std::size_t since_clear = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.ingest(t, {0.7501, 0.7493}));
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
        store.ingest(static_cast<double>(i) * 0.002, {1.8, 1.9});
    }
    for (auto _ : state) {
        auto snap = store.window_snapshot();
        benchmark::DoNotOptimize(snap.raw[0].data());
        benchmark::DoNotOptimize(snap.raw[1].data());
    }
}
BENCHMARK(BM_WindowSnapshot)->Arg(1000);

// A record of 10,000,000 samples at 850 Hz (3 h 16 min), built once and
// shared by the view benchmarks below: noisy channels with slow drift.
constexpr std::size_t kViewRecord = 10'000'000;
constexpr double kViewRate = 850.0;

const SampleStore& view_record() {
    static const SampleStore* store = [] {
        auto* s = new SampleStore(1000, 1.0);
        std::uint64_t x = 88172645463325252ULL;  // xorshift: cheap noise
        for (std::size_t i = 0; i < kViewRecord; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            const double noise = static_cast<double>(x % 1000) * 1e-3;
            const double t = static_cast<double>(i) / kViewRate;
            s->ingest(t, {24.0 + std::sin(t * 1e-3) + noise, 25.0 - noise});
        }
        return s;
    }();
    return *store;
}

// One view of the record over 2,000 pixel columns, panned to a new place
// every iteration as a user dragging it would (so the samples under the
// view are not all in the cache from the last iteration). Arg: the span in
// ms (0: the whole record). Also reports the pyramids' memory against the
// record's 24 B per sample.
void BM_Envelope(benchmark::State& state) {
    const SampleStore& store = view_record();
    const TimeRange range = store.time_range();
    const double whole = range.last - range.first;
    const double span = state.range(0) == 0 ? whole : static_cast<double>(state.range(0)) * 1e-3;
    Envelope env;
    double phase = 0.0;
    std::size_t points = 0;
    for (auto _ : state) {
        phase += 0.6180339887;  // golden-ratio steps cover the record evenly
        phase -= std::floor(phase);
        const double from = range.first + phase * (whole - span);
        store.envelope(from, from + span, 2000, env);
        points += env.time.size();
        benchmark::DoNotOptimize(env.min[0].data());
    }
    state.counters["points"] =
        static_cast<double>(points) / static_cast<double>(state.iterations());
    state.counters["sample_form"] = env.samples ? 1.0 : 0.0;
    state.counters["pyramid_fraction"] =
        static_cast<double>(store.pyramid_bytes()) / (24.0 * static_cast<double>(store.size()));
}
BENCHMARK(BM_Envelope)->Arg(0)->Arg(600'000)->Arg(10'000)->Arg(1'000)->Unit(benchmark::kMicrosecond);

// The samples of a 1 s span with 1 s of padding on each side, as for a
// filtered view zoomed in (copies 2,550 samples).
void BM_SamplesBetween(benchmark::State& state) {
    const SampleStore& store = view_record();
    SampleSpan span;
    double from = 1000.0;
    for (auto _ : state) {
        from = from > 10'000.0 ? 1000.0 : from + 7.3;
        store.samples_between(from, from + 1.0, 850, span);
        benchmark::DoNotOptimize(span.raw[0].data());
    }
}
BENCHMARK(BM_SamplesBetween)->Unit(benchmark::kMicrosecond);

// The readout under the cursor.
void BM_SampleNearest(benchmark::State& state) {
    const SampleStore& store = view_record();
    double t = 0.0;
    for (auto _ : state) {
        t = t > 11'000.0 ? 0.0 : t + 1.37;
        benchmark::DoNotOptimize(store.sample_nearest(t));
    }
}
BENCHMARK(BM_SampleNearest);

// The filtered readout as the mouse moves over a paused view of the
// 10,000,000-sample record at a cutoff of 0.05 Hz (the lowest the slider
// offers: the widest padding). Arg: the mouse's step between readouts, in
// samples: 2 is a pixel of a view zoomed in to samples, 20,000 a pixel of a
// view of about two hours, so every readout lands in a new block.
void BM_FilteredReadout(benchmark::State& state) {
    const SampleStore& store = view_record();
    ReadoutQuery query;
    const FilterSettings filter{true, 0.05, 4, kViewRate};
    const double step = static_cast<double>(state.range(0)) / kViewRate;
    double t = 1000.0;
    for (auto _ : state) {
        t = t > 11'000.0 ? 1000.0 : t + step;
        benchmark::DoNotOptimize(query.at(store, t, filter));
    }
}
BENCHMARK(BM_FilteredReadout)->Arg(2)->Arg(20'000)->Unit(benchmark::kMicrosecond);

// Reference: what the readout did before at every mouse move, the run of
// the record around the sample with 200,000 samples of padding on each side
// filtered anew (3 periods of 0.05 Hz at 850 Hz, capped there).
void BM_FilteredReadoutEveryMove(benchmark::State& state) {
    const SampleStore& store = view_record();
    SampleSpan around;
    double t = 1000.0;
    for (auto _ : state) {
        t = t > 11'000.0 ? 1000.0 : t + 2.0 / kViewRate;
        store.samples_between(t, t, 200'000, around);
        benchmark::DoNotOptimize(butter_filtfilt(around.raw[0], 0.05, kViewRate, 4)[around.lead]);
        benchmark::DoNotOptimize(butter_filtfilt(around.raw[1], 0.05, kViewRate, 4)[around.lead]);
    }
}
BENCHMARK(BM_FilteredReadoutEveryMove)->Unit(benchmark::kMicrosecond);

// Building one channel's pyramid at once from a whole record, as when a
// recording is opened (10,000,000 samples).
void BM_PyramidBuildAtOnce(benchmark::State& state) {
    std::vector<double> values(kViewRecord);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<double>(i) * 1e-3);
    for (auto _ : state) {
        MinMaxPyramid pyramid;
        pyramid.append(values);
        benchmark::DoNotOptimize(pyramid.levels());
        state.counters["bytes_per_sample"] =
            static_cast<double>(pyramid.memory_bytes()) / static_cast<double>(values.size());
    }
}
BENCHMARK(BM_PyramidBuildAtOnce)->Unit(benchmark::kMillisecond);

}  // namespace
