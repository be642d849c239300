// Export of a 1,000,000-sample record, against libxlsxwriter alone writing the
// same five numeric columns in constant-memory mode to the same directory.
//
// BM_ExportPeakMemory runs first, in a fresh process, so that little freed
// heap is lying around for the export to reuse unseen. It resets the peak
// resident size (VmHWM, by writing 5 to /proc/self/clear_refs) once the record
// is built and touched, exports once, and reports how far the peak rose above
// the resident size before the export: the memory the export needs beyond the
// record itself. For a clean figure run it alone:
//   bench_export --benchmark_filter=PeakMemory

#include "export/workbook_export.h"

#include <benchmark/benchmark.h>
#include <xlsxwriter.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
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
    std::vector<double> time, raw0, raw1, filtered0, filtered1;
    ExportColumns columns() const { return {time, raw0, raw1, filtered0, filtered1}; }
};

// About 20 °C with a little noise at 100 Hz, as a long bench session gives.
const Record& record() {
    static const Record r = [] {
        Record r;
        for (auto* c : {&r.time, &r.raw0, &r.raw1, &r.filtered0, &r.filtered1}) c->resize(samples);
        for (std::size_t i = 0; i < samples; ++i) {
            const double t = static_cast<double>(i) * 0.01;
            r.time[i] = t;
            r.raw0[i] = 0.7501 * 13.33 + 0.01 * std::sin(t * 7.1);
            r.raw1[i] = 0.7493 * 13.33 + 0.01 * std::cos(t * 5.3);
            r.filtered0[i] = r.raw0[i] - 0.003 * std::sin(t * 7.1);
            r.filtered1[i] = r.raw1[i] - 0.003 * std::cos(t * 5.3);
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
    const std::vector<double>* columns[] = {&r.time, &r.raw0, &r.raw1, &r.filtered0,
                                            &r.filtered1};
    for (std::size_t i = 0; i < samples; ++i)
        for (lxw_col_t c = 0; c < 5; ++c)
            worksheet_write_number(sheet, static_cast<lxw_row_t>(i + 1), c, (*columns[c])[i],
                                   nullptr);
    if (workbook_close(workbook) != LXW_NO_ERROR) throw std::runtime_error("baseline failed");
}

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
        halvorn::exporting::write_workbook(file, r.columns(), [](std::size_t, std::size_t) {});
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
// counters give both wall-clock times, both process CPU times and the ratios,
// whose medians over the repetitions are the figures to quote.
void BM_WriteWorkbookVsLibxlsxwriterAlone(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const Record& r = record();
    ScratchDir dir;
    const fs::path baseline_file = dir.path() / "baseline.xlsx";
    const fs::path export_file = dir.path() / "Vendra_Data_filtered_20240305_140709.xlsx";
    static int round = 0;
    std::size_t reports = 0;
    for (auto _ : state) {
        double wall[2] = {0, 0};  // baseline, export (s)
        double cpu[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const int which = (k + round) % 2;
            const auto wall_start = clock::now();
            const std::clock_t cpu_start = std::clock();
            if (which == 0)
                write_with_libxlsxwriter_alone(baseline_file, r);
            else
                halvorn::exporting::write_workbook(export_file, r.columns(),
                                                   [&](std::size_t, std::size_t) { ++reports; });
            cpu[which] = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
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
    }
    benchmark::DoNotOptimize(reports);
}
BENCHMARK(BM_WriteWorkbookVsLibxlsxwriterAlone)
    ->Iterations(1)
    ->Repetitions(7)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
