// Cost of turning one received line into a classified line, the work the
// reader does for every sample (850 lines/s at the highest frequency).
#include "link/line_protocol.h"

#include <benchmark/benchmark.h>

#include <string_view>

namespace {

using halvorn::link::parse_received_line;

void classify_line_bench(benchmark::State& state, std::string_view raw) {
    for (auto _ : state) {
        auto line = parse_received_line(raw);
        benchmark::DoNotOptimize(line);
    }
}

// The common case: a data line with CR LF.
BENCHMARK_CAPTURE(classify_line_bench, data_line, std::string_view("12.345 0.7501 0.7493\r\n"));
// A status line: found by the keyword scan, no number is read.
BENCHMARK_CAPTURE(classify_line_bench, status_line, std::string_view("Changing sampling frequency: 850\r\n"));
// A line with an invalid byte takes the decoding path.
BENCHMARK_CAPTURE(classify_line_bench, invalid_utf8_line, std::string_view("12.345 0.75\xff" "01 0.7493\r\n"));

}  // namespace
