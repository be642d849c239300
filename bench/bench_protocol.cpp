// Cost of turning received bytes into classified lines, the work the reader
// does for every sample (850 lines/s at the highest frequency, far more when
// a board floods).
#include "link/line_protocol.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using halvorn::link::LineFramer;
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

// What the reader does with every read: cut the bytes into lines, then
// classify each. The bytes come in reads of `chunk` bytes, so lines are cut
// across reads as they are from a flooding board; `line_end` is the board's.
void frame_and_classify_bench(benchmark::State& state, std::string_view line_end) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::string stream;
    while (stream.size() < 1 << 20) {
        stream += "12.345 0.7501 0.7493";
        stream += line_end;
    }
    LineFramer framer;
    std::size_t lines = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            framer.feed(std::string_view(stream).substr(at, chunk));
            while (const auto piece = framer.next()) {
                auto line = parse_received_line(piece->bytes);
                benchmark::DoNotOptimize(line);
                ++lines;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(lines));
}
BENCHMARK_CAPTURE(frame_and_classify_bench, crlf, std::string_view("\r\n"))->Arg(64)->Arg(4096);
BENCHMARK_CAPTURE(frame_and_classify_bench, lf, std::string_view("\n"))->Arg(4096);

// Cutting alone, for the share of the framer in the above.
void frame_only_bench(benchmark::State& state) {
    std::string stream;
    while (stream.size() < 1 << 20) stream += "12.345 0.7501 0.7493\r\n";
    LineFramer framer;
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += 4096) {
            framer.feed(std::string_view(stream).substr(at, 4096));
            while (const auto piece = framer.next()) benchmark::DoNotOptimize(piece->bytes.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(frame_only_bench);

}  // namespace
