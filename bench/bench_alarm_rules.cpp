// Cost per sample of the alarm rules that run where samples arrive: four
// limit rules (above and below on both channels), none crossed, some crossed
// and held, and with rate-of-change rules on both channels as well.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "processing/alarm_rules.h"

namespace {

using halvorn::processing::AlarmChange;
using halvorn::processing::AlarmDetector;
using halvorn::processing::AlarmSettings;

// 850 Hz samples around 24 °C; `level` shifts channel 1 (to sit across a limit).
void run(benchmark::State& state, const AlarmSettings& settings, double level) {
    AlarmDetector detector(settings);
    std::vector<AlarmChange> out;
    out.reserve(64);
    constexpr int kSamples = 850 * 60;
    std::vector<double> v0(kSamples), v1(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        v0[i] = level + 0.01 * std::sin(i * 0.01);
        v1[i] = 24.0 + 0.01 * std::cos(i * 0.013);
    }
    double t = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            detector.add_sample(t, {v0[i], v1[i]}, out);
            t += 1.0 / 850.0;
        }
        out.clear();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
    state.counters["ns_per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSamples,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

AlarmSettings four_limits() {
    AlarmSettings s;
    s.channels[0].above = 30.0;
    s.channels[0].below = 10.0;
    s.channels[1].above = 30.0;
    s.channels[1].below = 10.0;
    return s;
}

void BM_FourLimitRules(benchmark::State& state) { run(state, four_limits(), 24.0); }
void BM_FourLimitRulesCrossed(benchmark::State& state) { run(state, four_limits(), 30.0); }
void BM_FourLimitsAndTwoRateRules(benchmark::State& state) {
    AlarmSettings s = four_limits();
    s.channels[0].rate = 1.0;
    s.channels[1].rate = 1.0;
    run(state, s, 24.0);
}

BENCHMARK(BM_FourLimitRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourLimitRulesCrossed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourLimitsAndTwoRateRules)->Unit(benchmark::kMillisecond);

}  // namespace
