// Span statistics against numpy: the test hands a record with gaps, two
// rates and a missing reading, filtered as the export filters it, to an
// independent script (tests/processing/span_statistics_reference.py) that
// computes the same figures with numpy's own routines (mean, std, ptp,
// polyfit, argmin), and compares every figure to 1e-9 relative.

#include "processing/span_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "processing/sample_store.h"

namespace halvorn::processing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two stretches (10 Hz, then 50 Hz after a 30 s pause), a drift, a wave
// that crosses the threshold, and one missing reading of channel 2.
HistorySnapshot fixture() {
    HistorySnapshot h;
    double t = 3.0;
    for (int i = 0; i < 900; ++i) {
        if (i == 300) t += 30.0;
        t += i < 300 ? 0.1 : 0.02;
        const double x = double(i);
        h.time.push_back(t);
        h.raw[0].push_back(25.0 + 0.002 * x + 0.6 * std::sin(x * 0.05) + 0.03 * std::sin(x * 12.9898));
        h.raw[1].push_back(i == 450 ? kNaN : -4.0 - 0.001 * x + 0.2 * std::cos(x * 0.07));
    }
    return h;
}

std::string run(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return out;
}

void expect_close(double expected, const std::optional<double>& actual, const std::string& what) {
    if (std::isnan(expected)) {
        EXPECT_FALSE(actual.has_value()) << what;
        return;
    }
    ASSERT_TRUE(actual.has_value()) << what;
    EXPECT_LE(std::fabs(*actual - expected), 1e-9 * std::max(std::fabs(expected), 1e-3)) << what << ": numpy "
                                                                                          << expected << ", ours "
                                                                                          << *actual;
}

TEST(SpanStatistics, AgreeWithNumpyOnARecordWithGapsAndAMissingReading) {
#ifdef _WIN32
    // The oracle is the build machine's Python, which a Windows program
    // under wine cannot start; the Linux build runs this comparison.
    GTEST_SKIP() << "numpy's oracle runs on the build machine (Linux build)";
#endif
    if (::access(kPython, X_OK) != 0 || std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) {
        GTEST_FAIL() << "numpy for /usr/bin/python3 is missing (apt-get install python3-numpy)";
    }
    const HistorySnapshot h = fixture();
    SampleStore store;
    store.load(h);
    const std::vector<std::size_t> gaps = store.gaps();
    ASSERT_EQ(gaps, std::vector<std::size_t>{300});
    const StatisticsRecord record = make_statistics_record(h.time, {h.raw[0], h.raw[1]}, gaps, true, 0.5, 4, 20.0);
    ASSERT_EQ(record.filtered.stretches.size(), 2u);
    const double threshold = 25.3;

    struct Span {
        const char* name;
        double from, to;
    };
    const double t0 = h.time.front(), tn = h.time.back();
    const Span spans[] = {
        {"whole record", t0, tn},
        {"one sample", h.time[123], h.time[123]},
        {"across the gap", h.time[250], h.time[420]},
        {"missing reading inside", h.time[440], h.time[460]},
        {"from before the start", t0 - 50.0, h.time[40]},
        {"to past the end", h.time[880], tn + 50.0},
        {"between two samples", h.time[10] + 0.01, h.time[10] + 0.02},
        {"inside the gap", h.time[299] + 1.0, h.time[300] - 1.0},
    };

    const std::filesystem::path input =
        std::filesystem::temp_directory_path() / ("span_statistics_" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream f(input);
        f.precision(17);
        f << "threshold " << threshold << "\ngaps";
        for (std::size_t g : gaps) f << ' ' << g;
        f << '\n';
        for (const Span& s : spans) f << "span " << s.from << ' ' << s.to << '\n';
        for (std::size_t i = 0; i < h.time.size(); ++i) {
            f << "row " << h.time[i] << ' ' << h.raw[0][i] << ' ' << h.raw[1][i] << ' ' << record.filtered.filtered[0][i]
              << ' ' << record.filtered.filtered[1][i] << '\n';
        }
    }
    const std::string output = run(std::string(kPython) + " " + HALVORN_SOURCE_DIR +
                                   "/tests/processing/span_statistics_reference.py " + input.string());
    std::filesystem::remove(input);

    std::istringstream lines(output);
    for (const Span& s : spans) {
        const SpanStatistics stats = span_statistics(record, s.from, s.to, threshold);
        const ChannelStatistics* series[] = {&stats.raw[0], &stats.raw[1], &stats.filtered[0], &stats.filtered[1]};
        const char* series_names[] = {"raw 1", "raw 2", "filtered 1", "filtered 2"};
        for (int k = 0; k < 4; ++k) {
            std::string line;
            ASSERT_TRUE(std::getline(lines, line)) << "numpy gave fewer lines than asked";
            std::istringstream fields(line);
            double e[12];
            for (double& x : e) {
                std::string text;
                fields >> text;
                x = std::strtod(text.c_str(), nullptr);
            }
            const std::string what = std::string(s.name) + ", " + series_names[k];
            const ChannelStatistics& c = *series[k];
            EXPECT_EQ(double(c.samples), e[0]) << what;
            expect_close(e[1], c.duration_s, what + ", duration");
            expect_close(e[2], c.min, what + ", min");
            expect_close(e[3], c.min_time, what + ", time of min");
            expect_close(e[4], c.max, what + ", max");
            expect_close(e[5], c.max_time, what + ", time of max");
            expect_close(e[6], c.mean, what + ", mean");
            expect_close(e[7], c.peak_to_peak, what + ", peak-to-peak");
            expect_close(e[8], c.stddev, what + ", standard deviation");
            expect_close(e[9], c.slope_per_min, what + ", slope");
            expect_close(e[10], c.time_above_s, what + ", time above");
            expect_close(e[11], c.time_below_s, what + ", time below");
        }
    }
}

TEST(SpanStatistics, FilteredColumnsAreTheExportsAndTheSpanIsCutAfterFiltering) {
    // The filtered figures of a span are those of the same rows of the
    // whole record filtered stretch by stretch, not of the span filtered
    // alone: a span's mean near a stretch's edge tells them apart.
    const HistorySnapshot h = fixture();
    SampleStore store;
    store.load(h);
    const StatisticsRecord record = make_statistics_record(h.time, {h.raw[0], h.raw[1]}, store.gaps(), true, 0.5, 4, 20.0);
    const FilteredRecord whole = filter_record(h.time, {h.raw[0], h.raw[1]}, store.gaps(), true, 0.5, 4, 20.0);
    const SpanStatistics s = span_statistics(record, h.time[100], h.time[140], 0.0);
    double sum = 0.0;
    for (std::size_t i = 100; i <= 140; ++i) sum += whole.filtered[0][i];
    EXPECT_DOUBLE_EQ(*s.filtered[0].mean, sum / 41.0);
    EXPECT_EQ(s.first, 100u);
    EXPECT_EQ(s.last, 141u);
    // Filtering off: the filtered figures are the raw ones, as the export's
    // filtered columns are then the raw values.
    const StatisticsRecord off = make_statistics_record(h.time, {h.raw[0], h.raw[1]}, store.gaps(), false, 0.5, 4, 20.0);
    const SpanStatistics o = span_statistics(off, h.time[100], h.time[140], 0.0);
    EXPECT_EQ(o.filtered[0].mean, o.raw[0].mean);
}

}  // namespace
}  // namespace halvorn::processing
