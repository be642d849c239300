// Span statistics at the sizes the statistics panel meets: a whole record of
// 10,000,000 samples at 850 Hz, both channels, raw and filtered at a 1 Hz
// cutoff (the filtering of the whole record included: the panel does it
// once per record and cutoff), and a span of 100,000 samples of it once the
// record is filtered (what each step of a dragged selection costs).
#include "processing/span_statistics.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

namespace {

using halvorn::processing::StatisticsRecord;

constexpr std::size_t kSamples = 10'000'000;
constexpr double kRate = 850.0;

struct Columns {
    std::vector<double> time;
    halvorn::processing::PerChannel<std::vector<double>> raw;
};

Columns columns() {
    Columns c;
    c.time.resize(kSamples);
    for (auto& column : c.raw) column.resize(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
        const double x = double(i);
        c.time[i] = x / kRate;
        c.raw[0][i] = 25.0 + 0.5 * std::sin(x * 0.0002) + 0.01 * std::sin(x * 1.7);
        c.raw[1][i] = -5.0 + 0.3 * std::cos(x * 0.0003) + 0.01 * std::cos(x * 2.3);
    }
    return c;
}

const StatisticsRecord& filtered_record() {
    static const StatisticsRecord record = [] {
        Columns c = columns();
        return halvorn::processing::make_statistics_record(std::move(c.time), std::move(c.raw), {},
                                                           true, 1.0, 4, 20.0);
    }();
    return record;
}

void BM_SpanStatisticsWholeRecord(benchmark::State& state) {
    const Columns source = columns();
    for (auto _ : state) {
        state.PauseTiming();
        Columns c = source;  // the panel's copy of the record is taken apart from this
        std::optional<StatisticsRecord> record;
        state.ResumeTiming();
        record = halvorn::processing::make_statistics_record(std::move(c.time), std::move(c.raw), {}, true, 1.0, 4,
                                                             20.0);
        auto stats = halvorn::processing::span_statistics(*record, 0.0, 1e9, 25.0);
        benchmark::DoNotOptimize(stats);
        state.PauseTiming();
        record.reset();  // freeing 400 MB is not the statistics' cost
        state.ResumeTiming();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kSamples));
}
// Process CPU time: the second channel is filtered and summed on a thread of its own.
BENCHMARK(BM_SpanStatisticsWholeRecord)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime();

void BM_SpanStatistics100k(benchmark::State& state) {
    const StatisticsRecord& record = filtered_record();
    const double from = 5'000'000 / kRate;
    const double to = (5'000'000 + 99'999) / kRate;
    for (auto _ : state) {
        auto stats = halvorn::processing::span_statistics(record, from, to, 25.0);
        benchmark::DoNotOptimize(stats);
    }
}
BENCHMARK(BM_SpanStatistics100k)->Unit(benchmark::kMillisecond);

}  // namespace
