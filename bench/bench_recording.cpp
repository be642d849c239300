// The recording journal and reader: throughput from the store to disk, file
// size per sample, and the time to open a long recording.
//
// Files go to the system's temporary folder (TMPDIR), so the figures are
// those of that disk.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "processing/sample_store.h"
#include "recording/journal.h"
#include "recording/recording_reader.h"

namespace {

namespace fs = std::filesystem;
using halvorn::processing::HistorySnapshot;
using halvorn::processing::SampleStore;
using namespace halvorn::recording;

class ScratchFolder {
public:
    ScratchFolder() {
        std::random_device seed;
        path_ = fs::temp_directory_path() / ("halvorn-bench-recording-" + std::to_string(seed()));
        fs::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Board-like values: noise around 24 °C, 850 Hz time stamps.
HistorySnapshot board_like(std::size_t n) {
    HistorySnapshot h;
    h.time.reserve(n);
    h.raw0.reserve(n);
    h.raw1.reserve(n);
    std::mt19937_64 random(42);
    std::normal_distribution<double> noise(0.0, 0.02);
    for (std::size_t i = 0; i < n; ++i) {
        h.time.push_back(static_cast<double>(i) * (1.0 / 850.0));
        h.raw0.push_back(24.0 + noise(random));
        h.raw1.push_back(23.5 + noise(random));
    }
    return h;
}

const RecordingInfo info{"/dev/ttyACM0", 13.33, "bench"};

// A record that arrives in batches of `batch` samples (a flood, as fast as
// the store takes them) while the journal follows with its usual commit
// interval; timed from the first batch until the file holds every sample
// and has its end. Reports samples/s and the file's bytes per sample.
void BM_JournalFollowsBatches(benchmark::State& state) {
    const auto total = static_cast<std::size_t>(state.range(0));
    const auto batch = static_cast<std::size_t>(state.range(1));
    const HistorySnapshot source = board_like(total);
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ScratchFolder folder;
        SampleStore store(850);
        state.ResumeTiming();
        Journal journal(store, folder.path(), info);
        for (std::size_t i = 0; i < total; i += batch) {
            const std::size_t end = std::min(total, i + batch);
            for (std::size_t k = i; k < end; ++k) {
                // Time as the store computes it: device time minus origin 0.
                store.ingest(source.time[k], source.raw0[k] / 13.33, source.raw1[k] / 13.33);
            }
        }
        journal.end(EndReason::disconnect);
        state.PauseTiming();
        if (journal.failure()) state.SkipWithError(journal.failure()->c_str());
        if (journal.progress().samples_written != total) state.SkipWithError("samples missing");
        bytes = fs::file_size(*journal.current_file());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total));
    state.counters["bytes_per_sample"] = static_cast<double>(bytes) / static_cast<double>(total);
    state.counters["MB_per_million"] =
        static_cast<double>(bytes) / static_cast<double>(total) * 1e6 / 1e6;
}
BENCHMARK(BM_JournalFollowsBatches)
    ->Args({1'000'000, 10'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A journal that starts far behind (a record of `total` samples already in
// the store) catching up: the writer's own speed, one chunk after another.
void BM_JournalCatchUp(benchmark::State& state) {
    const auto total = static_cast<std::size_t>(state.range(0));
    const HistorySnapshot source = board_like(total);
    for (auto _ : state) {
        state.PauseTiming();
        ScratchFolder folder;
        SampleStore store(850);
        store.load(source);
        state.ResumeTiming();
        Journal journal(store, folder.path(), info);
        journal.end(EndReason::disconnect);
        state.PauseTiming();
        if (journal.progress().samples_written != total) state.SkipWithError("samples missing");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total));
}
BENCHMARK(BM_JournalCatchUp)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening a recording of `total` samples: read_recording() into a snapshot,
// then loading it into the store, as opening a recording does.
void BM_OpenRecording(benchmark::State& state) {
    const auto total = static_cast<std::size_t>(state.range(0));
    ScratchFolder folder;
    fs::path file;
    {
        SampleStore store(850);
        store.load(board_like(total));
        Journal journal(store, folder.path(), info);
        journal.end(EndReason::disconnect);
        file = *journal.current_file();
    }
    SampleStore target(850);
    for (auto _ : state) {
        Recording rec = read_recording(file);
        if (rec.samples.time.size() != total) state.SkipWithError("samples missing");
        target.load(std::move(rec.samples));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total));
    state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}
BENCHMARK(BM_OpenRecording)->Arg(3'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
