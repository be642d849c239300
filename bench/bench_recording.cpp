// The recording journal and reader: throughput from the store to disk, file
// size per sample, and the time to open a long recording.
//
// Files go to the system's temporary folder (TMPDIR), so the figures are
// those of that disk.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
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
    h.raw[0].reserve(n);
    h.raw[1].reserve(n);
    std::mt19937_64 random(42);
    std::normal_distribution<double> noise(0.0, 0.02);
    for (std::size_t i = 0; i < n; ++i) {
        h.time.push_back(static_cast<double>(i) * (1.0 / 850.0));
        h.raw[0].push_back(24.0 + noise(random));
        h.raw[1].push_back(23.5 + noise(random));
    }
    return h;
}

const RecordingInfo info{"/dev/ttyACM0", 13.33, "bench"};

// CPU time of the whole process (all threads: the feeder and the journal's
// writer), s. On a machine shared with other work the wall time stretches;
// samples per CPU second say what the journal could do on its own.
double process_cpu_seconds() {
#if defined(_WIN32)
    return 0.0;
#else
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
#endif
}

// A record that arrives in batches of `batch` samples (a flood, as fast as
// the store takes them) while the journal follows with its usual commit
// interval; timed from the first batch until the file holds every sample
// and has its end. Reports samples/s and the file's bytes per sample.
void BM_JournalFollowsBatches(benchmark::State& state) {
    const auto total = static_cast<std::size_t>(state.range(0));
    const auto batch = static_cast<std::size_t>(state.range(1));
    const HistorySnapshot source = board_like(total);
    std::uintmax_t bytes = 0;
    double cpu = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        ScratchFolder folder;
        SampleStore store(850);
        state.ResumeTiming();
        const double cpu0 = process_cpu_seconds();
        Journal journal(store, folder.path(), info);
        for (std::size_t i = 0; i < total; i += batch) {
            const std::size_t end = std::min(total, i + batch);
            for (std::size_t k = i; k < end; ++k) {
                // Time as the store computes it: device time minus origin 0.
                store.ingest(source.time[k], {source.raw[0][k] / 13.33, source.raw[1][k] / 13.33});
            }
        }
        journal.end(EndReason::disconnect);
        cpu += process_cpu_seconds() - cpu0;
        state.PauseTiming();
        if (journal.failure()) state.SkipWithError(journal.failure()->c_str());
        if (journal.progress().samples_written != total) state.SkipWithError("samples missing");
        bytes = fs::file_size(*journal.current_file());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total));
    state.counters["samples_per_cpu_s"] =
        static_cast<double>(state.iterations()) * static_cast<double>(total) / cpu;
    state.counters["bytes_per_sample"] = static_cast<double>(bytes) / static_cast<double>(total);
    state.counters["MB_per_million"] = static_cast<double>(bytes) / static_cast<double>(total);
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
    double cpu = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        ScratchFolder folder;
        SampleStore store(850);
        store.load(source);
        state.ResumeTiming();
        const double cpu0 = process_cpu_seconds();
        Journal journal(store, folder.path(), info);
        journal.end(EndReason::disconnect);
        cpu += process_cpu_seconds() - cpu0;
        state.PauseTiming();
        if (journal.progress().samples_written != total) state.SkipWithError("samples missing");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total));
    state.counters["samples_per_cpu_s"] =
        static_cast<double>(state.iterations()) * static_cast<double>(total) / cpu;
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
        JournalOptions patient;  // a busy machine may take longer than the usual bound
        patient.end_timeout = std::chrono::minutes(10);
        Journal journal(store, folder.path(), info, patient);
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

#if !defined(_WIN32)
// The board's top rate in real time: one sample every 1/850 s for 10 s, as
// the reader ingests them, without (0) and with (1) a journal following.
// cpu_percent is the process's CPU time over the wall time, in percent of
// one core; the difference between the two runs is the journal's cost.
void BM_CpuAt850Hz(benchmark::State& state) {
    const bool with_journal = state.range(0) != 0;
    constexpr int rate = 850;
    constexpr int seconds = 10;
    for (auto _ : state) {
        ScratchFolder folder;
        SampleStore store(rate);
        std::optional<Journal> journal;
        if (with_journal) journal.emplace(store, folder.path(), info);
        const double cpu0 = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rate * seconds; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000LL / rate));
            store.ingest(i / static_cast<double>(rate), {1.8, 1.75});
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = process_cpu_seconds() - cpu0;
        if (journal) {
            journal->end(EndReason::disconnect);
            if (journal->progress().samples_written != static_cast<std::size_t>(rate * seconds)) {
                state.SkipWithError("samples missing");
            }
        }
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
    }
}
BENCHMARK(BM_CpuAt850Hz)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
#endif

}  // namespace
