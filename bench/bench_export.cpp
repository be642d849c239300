// Export of a 1,000,000-sample record, against libxlsxwriter alone writing the
// same five numeric columns in constant-memory mode to the same directory, and
// to CSV against Debian's python3-pandas (DataFrame.to_csv) writing the same
// five columns; how quickly a cancel takes effect in each stage of a save.
//
// The CSV comparison needs python3-pandas, which the tests do not:
//   apt-get install -y python3-pandas
//   bench_export --benchmark_filter=Csv
// Without it that benchmark reports an error and the others run as usual.
//
// BM_ExportPeakMemory runs first, in a fresh process, so that little freed
// heap is lying around for the export to reuse unseen. It measures this
// process only: the workbook packer, a process of its own, adds the workbook
// library's own buffers. It resets the peak
// resident size (VmHWM, by writing 5 to /proc/self/clear_refs) once the record
// is built and touched, exports once, and reports how far the peak rose above
// the resident size before the export: the memory the export needs beyond the
// record itself. For a clean figure run it alone:
//   bench_export --benchmark_filter=PeakMemory

#include "export/csv_export.h"
#include "export/workbook_export.h"

#include <benchmark/benchmark.h>
#include <xlsxwriter.h>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using halvorn::exporting::ExportColumns;

constexpr std::size_t samples = 1'000'000;

struct Record {
    std::vector<double> time;
    halvorn::processing::PerChannel<std::vector<double>> raw, filtered;
    ExportColumns columns() const {
        return {time, halvorn::processing::column_views(raw), halvorn::processing::column_views(filtered)};
    }
};

// About 20 °C with a little noise at 100 Hz, as a long bench session gives.
const Record& record() {
    static const Record r = [] {
        Record r;
        for (auto* c : {&r.time, &r.raw[0], &r.raw[1], &r.filtered[0], &r.filtered[1]}) c->resize(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            const double t = static_cast<double>(i) * 0.01;
            r.time[i] = t;
            r.raw[0][i] = 0.7501 * 13.33 + 0.01 * std::sin(t * 7.1);
            r.raw[1][i] = 0.7493 * 13.33 + 0.01 * std::cos(t * 5.3);
            r.filtered[0][i] = r.raw[0][i] - 0.003 * std::sin(t * 7.1);
            r.filtered[1][i] = r.raw[1][i] - 0.003 * std::cos(t * 5.3);
        }
        return r;
    }();
    return r;
}

// A scratch directory for one benchmark, removed with everything in it.
class ScratchDir {
public:
    ScratchDir()
        : path_(fs::temp_directory_path() /
                ("halvorn_bench_export_" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// "VmRSS" or "VmHWM" from /proc/self/status, in bytes.
double status_bytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024.0;
    return -1;
}

bool reset_peak_resident_size() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

void write_with_libxlsxwriter_alone(const fs::path& file, const Record& r) {
    static const char* const headers[] = {"Time (s)", "Channel1_Raw (C)", "Channel2_Raw (C)",
                                          "Channel1_Filtered (C)", "Channel2_Filtered (C)"};
    std::string dir = file.parent_path().string();
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = dir.data();
    lxw_workbook* workbook = workbook_new_opt(file.c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Data");
    for (lxw_col_t c = 0; c < 5; ++c) worksheet_write_string(sheet, 0, c, headers[c], nullptr);
    const std::vector<double>* columns[] = {&r.time, &r.raw[0], &r.raw[1], &r.filtered[0],
                                            &r.filtered[1]};
    for (std::size_t i = 0; i < samples; ++i)
        for (lxw_col_t c = 0; c < 5; ++c)
            worksheet_write_number(sheet, static_cast<lxw_row_t>(i + 1), c, (*columns[c])[i],
                                   nullptr);
    if (workbook_close(workbook) != LXW_NO_ERROR) throw std::runtime_error("baseline failed");
}

// CPU time of this process and of its children that have ended (the workbook
// packer of write_workbook), in seconds.
double cpu_seconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    }
    return total;
}

// When each stage of a workbook save began, from its progress reports.
class StageClock {
public:
    using clock = std::chrono::steady_clock;
    halvorn::exporting::WorkbookOptions options() {
        halvorn::exporting::WorkbookOptions o;
        start_ = clock::now();
        o.progress = [this](const halvorn::exporting::ExportStatus& status) {
            const auto stage = static_cast<std::size_t>(status.stage);
            if (!began_[stage]) began_[stage] = clock::now();
            end_ = clock::now();
        };
        return o;
    }
    // Seconds stage `stage` (0 rows, 1 packing, 2 checking) took.
    double seconds(std::size_t stage) const {
        if (!began_[stage]) return 0;
        const auto end = stage + 1 < began_.size() && began_[stage + 1] ? *began_[stage + 1] : end_;
        return std::chrono::duration<double>(end - *began_[stage]).count();
    }

private:
    clock::time_point start_, end_;
    std::array<std::optional<clock::time_point>, 3> began_;
};

void BM_ExportPeakMemory(benchmark::State& state) {
    const Record& r = record();
    ScratchDir dir;
    const fs::path file = dir.path() / "Vendra_Data_filtered_20240305_140709.xlsx";
    for (auto _ : state) {
        if (!reset_peak_resident_size()) {
            state.SkipWithError("cannot reset the peak resident size (/proc/self/clear_refs)");
            return;
        }
        const double before = status_bytes("VmRSS");
        halvorn::exporting::write_workbook(file, r.columns(), {});
        const double peak = status_bytes("VmHWM");
        state.counters["peak_above_record_MB"] = (peak - before) / (1024.0 * 1024.0);
        state.counters["rss_before_MB"] = before / (1024.0 * 1024.0);
    }
    state.counters["record_MB"] = 5.0 * samples * sizeof(double) / (1024.0 * 1024.0);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExportPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One iteration writes the record twice, once through libxlsxwriter alone and
// once through write_workbook, in alternating order, so that both meet the
// same load on a shared machine. The iteration time is write_workbook's; the
// counters give both wall-clock times, both CPU times (write_workbook's
// includes its workbook packer) and the ratios, whose medians over the
// repetitions are the figures to quote; and how long each stage of
// write_workbook took.
void BM_WriteWorkbookVsLibxlsxwriterAlone(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const Record& r = record();
    ScratchDir dir;
    const fs::path baseline_file = dir.path() / "baseline.xlsx";
    const fs::path export_file = dir.path() / "Vendra_Data_filtered_20240305_140709.xlsx";
    static int round = 0;
    for (auto _ : state) {
        StageClock stages;
        double wall[2] = {0, 0};  // baseline, export (s)
        double cpu[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const int which = (k + round) % 2;
            const auto wall_start = clock::now();
            const double cpu_start = cpu_seconds();
            if (which == 0)
                write_with_libxlsxwriter_alone(baseline_file, r);
            else
                halvorn::exporting::write_workbook(export_file, r.columns(), stages.options());
            cpu[which] = cpu_seconds() - cpu_start;
            wall[which] = std::chrono::duration<double>(clock::now() - wall_start).count();
        }
        ++round;
        fs::remove(baseline_file);
        fs::remove(export_file);
        state.SetIterationTime(wall[1]);
        state.counters["baseline_s"] = wall[0];
        state.counters["export_s"] = wall[1];
        state.counters["ratio"] = wall[1] / wall[0];
        state.counters["baseline_cpu_s"] = cpu[0];
        state.counters["export_cpu_s"] = cpu[1];
        state.counters["cpu_ratio"] = cpu[1] / cpu[0];
        state.counters["rows_s"] = stages.seconds(0);
        state.counters["packing_s"] = stages.seconds(1);
        state.counters["checking_s"] = stages.seconds(2);
    }
}
BENCHMARK(BM_WriteWorkbookVsLibxlsxwriterAlone)
    ->Iterations(1)
    ->Repetitions(7)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// ---- CSV against pandas --------------------------------------------------------

// Times DataFrame.to_csv alone: the columns are loaded from raw doubles first.
constexpr const char* pandas_script = R"py(
import sys, time
import numpy, pandas
n = int(sys.argv[2])
data = numpy.fromfile(sys.argv[1], dtype="<f8").reshape(5, n)
names = ["Time (s)", "Channel1_Raw (C)", "Channel2_Raw (C)",
         "Channel1_Filtered (C)", "Channel2_Filtered (C)"]
frame = pandas.DataFrame({name: data[i] for i, name in enumerate(names)})
start = time.perf_counter()
frame.to_csv(sys.argv[3], index=False)
print(time.perf_counter() - start)
)py";

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Seconds pandas took, or nothing if it could not run.
std::optional<double> pandas_to_csv(const fs::path& columns, const fs::path& out) {
    const std::string command = "/usr/bin/python3 -c " + shell_quote(pandas_script) + " " +
                                shell_quote(columns.string()) + " " + std::to_string(samples) +
                                " " + shell_quote(out.string()) + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char text[64] = {};
    const bool got = std::fgets(text, sizeof text, pipe) != nullptr;
    const int status = ::pclose(pipe);
    if (!got || status != 0) return {};
    return std::strtod(text, nullptr);
}

// One iteration writes the record as CSV twice, through write_csv and through
// pandas, in alternating order; write_csv's time includes flushing the file
// to the disk, pandas' does not.
void BM_WriteCsvVsPandas(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const Record& r = record();
    ScratchDir dir;
    const fs::path columns = dir.path() / "columns.f64";
    {
        std::ofstream raw(columns, std::ios::binary);
        for (const auto* c : {&r.time, &r.raw[0], &r.raw[1], &r.filtered[0], &r.filtered[1]})
            raw.write(reinterpret_cast<const char*>(c->data()),
                      static_cast<std::streamsize>(c->size() * sizeof(double)));
    }
    const fs::path ours = dir.path() / "ours.csv";
    const fs::path theirs = dir.path() / "pandas.csv";
    static int round = 0;
    for (auto _ : state) {
        double csv_s = 0;
        std::optional<double> pandas_s;
        for (int k = 0; k < 2; ++k) {
            if ((k + round) % 2 == 0) {
                const auto start = clock::now();
                halvorn::exporting::write_csv(ours, r.columns());
                csv_s = std::chrono::duration<double>(clock::now() - start).count();
            } else {
                pandas_s = pandas_to_csv(columns, theirs);
            }
        }
        ++round;
        if (!pandas_s) {
            state.SkipWithError("python3-pandas is not installed (apt-get install python3-pandas)");
            return;
        }
        state.SetIterationTime(csv_s);
        state.counters["csv_s"] = csv_s;
        state.counters["pandas_s"] = *pandas_s;
        state.counters["pandas_over_csv"] = *pandas_s / csv_s;
        state.counters["csv_MB"] = static_cast<double>(fs::file_size(ours)) / (1024.0 * 1024.0);
        state.counters["pandas_MB"] =
            static_cast<double>(fs::file_size(theirs)) / (1024.0 * 1024.0);
        fs::remove(ours);
        fs::remove(theirs);
    }
}
BENCHMARK(BM_WriteCsvVsPandas)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// ---- cancelling ------------------------------------------------------------------

// A save of the record on a worker thread is stopped 0.3 s into the stage
// given by the argument (0 rows, 1 packing, 2 checking); the figure is the
// time from request_stop() to the save's end with ExportCancelled.
void BM_CancelLatency(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    using halvorn::exporting::ExportStage;
    const auto stage = static_cast<ExportStage>(state.range(0));
    const Record& r = record();
    ScratchDir dir;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable reached;
        std::optional<clock::time_point> stage_began;
        std::optional<clock::time_point> ended;
        bool cancelled = false;
        std::jthread saver([&](std::stop_token stop) {
            halvorn::exporting::WorkbookOptions options;
            options.stop = stop;
            options.progress = [&](const halvorn::exporting::ExportStatus& status) {
                if (status.stage != stage) return;
                std::lock_guard lock(mutex);
                if (!stage_began) {
                    stage_began = clock::now();
                    reached.notify_all();
                }
            };
            try {
                halvorn::exporting::write_workbook(dir.path() / "cancelled.xlsx", r.columns(),
                                                   options);
            } catch (const halvorn::exporting::ExportCancelled&) {
                cancelled = true;
            }
            std::lock_guard lock(mutex);
            ended = clock::now();
            reached.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            reached.wait(lock, [&] { return stage_began || ended; });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto requested = clock::now();
        saver.request_stop();
        saver.join();
        if (!cancelled) {
            state.SkipWithError("the save ended before the cancel");
            return;
        }
        const double latency = std::chrono::duration<double>(*ended - requested).count();
        state.SetIterationTime(latency);
        state.counters["latency_ms"] = latency * 1000.0;
    }
}
BENCHMARK(BM_CancelLatency)
    ->ArgName("stage")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
