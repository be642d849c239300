// The CSV writer. Values are read back twice: with std::from_chars, and with
// Python's float() (Debian's /usr/bin/python3), a reader that shares no code
// with the writer.

#include "export/csv_export.h"

#include "export_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace halvorn::exporting {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing_support;

constexpr const char* header_line =
    "Time (s),Channel1_Raw (C),Channel2_Raw (C),Channel1_Filtered (C),Channel2_Filtered (C)";

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) throw std::runtime_error("a line without CR LF at its end");
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = line.find(',', start);
        fields.push_back(line.substr(start, comma - start));
        if (comma == std::string::npos) return fields;
        start = comma + 1;
    }
}

std::string bits_of(double value) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
    return text;
}

class CsvExport : public ::testing::Test {
protected:
    CsvExport() : folder_("halvorn_csv_export_test"), dir_(folder_.path()) {}

    ScratchFolder folder_;
    fs::path dir_;
};

TEST_F(CsvExport, WritesTheHeaderAndOneLinePerSample) {
    Record record;
    record.push(0.0, 21.4567, 21.4411, 21.4501, 21.4432);
    record.push(0.05, 9.998833, -273.15, 1e-7, 12345678.9);
    const fs::path file = dir_ / "Vendra_Data_filtered_20240305_140709.csv";
    write_csv(file, record.columns());

    EXPECT_EQ(read_bytes(file), std::string(header_line) +
                                    "\r\n"
                                    "0,21.4567,21.4411,21.4501,21.4432\r\n"
                                    "0.05,9.998833,-273.15,1e-07,12345678.9\r\n");
    EXPECT_EQ(folder_.names(), std::set<std::string>{file.filename().string()});
}

// Every double comes back as the very same bits, in every column. The
// awkward ones: signed zero, the smallest subnormal and the largest, the
// smallest normal, the extremes, values with no short decimal form, and
// neighbours of 1.
TEST_F(CsvExport, EveryDoubleReadsBackBitForBit) {
    using limits = std::numeric_limits<double>;
    const std::vector<double> awkward = {0.0,
                                         -0.0,
                                         limits::denorm_min(),
                                         -limits::denorm_min(),
                                         std::nextafter(limits::min(), 0.0),
                                         limits::min(),
                                         1e308,
                                         limits::max(),
                                         -limits::max(),
                                         0.1,
                                         0.2,
                                         0.1 + 0.2,
                                         1.0 / 3.0,
                                         2.0 / 3.0,
                                         24.123456789012345,
                                         0.7501 * 13.33,
                                         9.998833,
                                         -273.15,
                                         1e-7,
                                         1e21,
                                         1e22,
                                         123456789012345678.0,
                                         9007199254740993.0,
                                         std::nextafter(1.0, 2.0),
                                         std::nextafter(1.0, 0.0),
                                         4.35,
                                         5e-324 * 3,
                                         86400.000001};
    // Row i, column c holds awkward[(i + c) % n]: each value in every column.
    Record record;
    const std::size_t n = awkward.size();
    for (std::size_t i = 0; i < n; ++i)
        record.push(awkward[i], awkward[(i + 1) % n], awkward[(i + 2) % n], awkward[(i + 3) % n],
                    awkward[(i + 4) % n]);
    const fs::path file = dir_ / "awkward.csv";
    write_csv(file, record.columns());

    const std::vector<std::string> lines = lines_of(read_bytes(file));
    ASSERT_EQ(lines.size(), 1 + n);
    EXPECT_EQ(lines[0], header_line);
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<std::string> fields = fields_of(lines[1 + i]);
        ASSERT_EQ(fields.size(), 5u) << lines[1 + i];
        for (std::size_t c = 0; c < 5; ++c) {
            const double written = record.sample(i)[c];
            double read = 0;
            const auto [end, error] =
                std::from_chars(fields[c].data(), fields[c].data() + fields[c].size(), read);
            ASSERT_TRUE(error == std::errc() && end == fields[c].data() + fields[c].size())
                << "not a number: " << fields[c];
            EXPECT_EQ(bits_of(read), bits_of(written)) << "wrote " << fields[c];
        }
    }

    // The same through Python's csv module and float(), as bit patterns.
    ASSERT_EQ(python_module_problem("csv", "python3"), "");
    const std::string script =
        "import csv, struct, sys\n"
        "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
        "for row in rows[1:]:\n"
        "    print(' '.join(struct.pack('>d', float(f)).hex() for f in row))\n";
    std::istringstream python_lines(
        run(std::string(python) + " -c " + shell_quote(script) + " " + shell_quote(file.string())));
    std::size_t i = 0;
    for (std::string line; std::getline(python_lines, line); ++i) {
        ASSERT_LT(i, n);
        std::string expected;
        for (std::size_t c = 0; c < 5; ++c)
            expected += (c ? " " : "") + bits_of(record.sample(i)[c]);
        EXPECT_EQ(line, expected) << "line " << i + 2;
    }
    EXPECT_EQ(i, n);
}

// A decimal-comma C locale, as a GUI toolkit sets it from the user's
// environment, changes nothing in the file.
TEST_F(CsvExport, IsTheSameUnderADecimalCommaLocale) {
    Record record;
    record.push(0.05, 21.5, -3.25, 21.4999, 1e-7);
    record.push(12.345, 9.998833, 0.1 + 0.2, 1234.5678, -0.001);
    const fs::path in_c = dir_ / "c.csv";
    write_csv(in_c, record.columns());

    const std::string problem = use_decimal_comma_locale(dir_ / "locales");
    if (problem.rfind("cannot build", 0) == 0) {
        restore_classic_locale();
        GTEST_SKIP() << problem;
    }
    const fs::path in_german = dir_ / "de.csv";
    std::string failure;
    try {
        write_csv(in_german, record.columns());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    restore_classic_locale();
    ASSERT_EQ(problem, "");
    ASSERT_EQ(failure, "");
    EXPECT_EQ(read_bytes(in_german), read_bytes(in_c));
}

TEST_F(CsvExport, LeavesNonFiniteValuesAsEmptyFields) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    Record record;
    record.push(0.5, nan, 21.5, inf, 21.6);
    record.push(1.0, 22.0, -inf, 22.1, nan);
    record.push(nan, nan, nan, nan, nan);
    const fs::path file = dir_ / "gaps.csv";
    write_csv(file, record.columns());
    EXPECT_THAT(lines_of(read_bytes(file)),
                ElementsAre(header_line, "0.5,,21.5,,21.6", "1,22,,22.1,", ",,,,"));
}

TEST_F(CsvExport, ReportsProgressEvery16384RowsAndAtTheEnd) {
    const Record record = numbered_record(40'000);
    std::vector<std::pair<std::size_t, double>> reports;
    CsvOptions options;
    options.progress = [&](const ExportStatus& s) {
        EXPECT_EQ(s.stage, ExportStage::writing_rows);
        EXPECT_EQ(s.rows_total, record.size());
        reports.emplace_back(s.rows_done, s.fraction);
    };
    write_csv(dir_ / "progress.csv", record.columns(), options);
    EXPECT_THAT(
        reports,
        ElementsAre(std::make_pair(0u, 0.0), std::make_pair(16'384u, 16'384.0 / 40'000),
                    std::make_pair(32'768u, 32'768.0 / 40'000), std::make_pair(40'000u, 1.0)));
}

TEST_F(CsvExport, ACancelKeepsTheEarlierFileAndLeavesNothingElse) {
    const fs::path file = dir_ / "kept.csv";
    write_csv(file, numbered_record(2).columns());
    const std::string before = read_bytes(file);
    const Record record = numbered_record(40'000);

    for (const bool beforehand : {true, false}) {
        SCOPED_TRACE(beforehand ? "cancelled before it starts" : "cancelled while writing");
        const auto descriptors = open_descriptors();
        std::stop_source source;
        if (beforehand) source.request_stop();
        CsvOptions options;
        options.stop = source.get_token();
        options.progress = [&](const ExportStatus& s) {
            if (s.rows_done >= progress_interval) source.request_stop();
        };
        EXPECT_THROW(write_csv(file, record.columns(), options), ExportCancelled);
        EXPECT_EQ(folder_.names(), std::set<std::string>{"kept.csv"});
        EXPECT_EQ(read_bytes(file), before);
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

// On a 2 MB disk 100,000 samples (about 3.8 MB of text) do not fit.
TEST_F(CsvExport, AFullDiskFailsWithTheSystemsReasonAndGivesEverythingBack) {
    const fs::path disk = dir_ / "disk";
    fs::create_directory(disk);
    const std::string problem = mount_small_disk(disk, 2 << 20);
    if (!problem.empty())
        GTEST_SKIP() << problem
                     << "; AFileSizeLimitFailsTheSave covers the same fault without mounting";
    struct Unmount {
        fs::path disk;
        ~Unmount() { unmount_small_disk(disk); }
    } unmount{disk};

    const fs::path file = disk / "table.csv";
    const unsigned long long free_before = free_bytes(disk);
    const auto descriptors = open_descriptors();
    std::string failure;
    try {
        write_csv(file, numbered_record(100'000).columns());
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    EXPECT_EQ(failure, "Cannot write \"" + file.string() + "\": No space left on device");
    EXPECT_TRUE(fs::is_empty(disk));
    EXPECT_EQ(free_bytes(disk), free_before);
    EXPECT_EQ(open_descriptors(), descriptors);

    write_csv(file, numbered_record(300).columns());
    EXPECT_EQ(lines_of(read_bytes(file)).size(), 301u);
}

TEST_F(CsvExport, AFileSizeLimitFailsTheSave) {
    const fs::path file = dir_ / "limited.csv";
    const std::string outcome = run_with_file_size_limit(100'000, [&] {
        try {
            write_csv(file, numbered_record(40'000).columns());
            return std::string("saved");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
    });
    EXPECT_EQ(outcome, "Cannot write \"" + file.string() + "\": File too large");
    EXPECT_TRUE(folder_.names().empty());
}

// The tests run as root, for whom a read-only directory is still writable, so
// the unwritable places are ones no user can write to.
TEST_F(CsvExport, RefusesUnwritablePlacesAndUnevenColumns) {
    std::ofstream(dir_ / "a_file") << "x";
    fs::create_directory(dir_ / "taken.csv");
    struct Case {
        fs::path target;
        std::string reason;
    };
    Record uneven = numbered_record(5);
    uneven.filtered1.pop_back();
    const Case cases[] = {
        {dir_ / "missing" / "out.csv", std::generic_category().message(ENOENT)},
        {dir_ / "a_file" / "out.csv", std::generic_category().message(ENOTDIR)},
        {dir_ / "taken.csv", std::generic_category().message(EISDIR)},
        {dir_ / "uneven.csv", "the columns differ in length (5, 5, 5, 5, 4 samples)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.string());
        std::string failure;
        try {
            write_csv(c.target, c.target.filename() == "uneven.csv"
                                    ? uneven.columns()
                                    : numbered_record(20).columns());
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, "Cannot write \"" + c.target.string() + "\": " + c.reason);
    }
    EXPECT_EQ(folder_.names(), (std::set<std::string>{"a_file", "taken.csv"}));
}

}  // namespace
}  // namespace halvorn::exporting
