// What every export format promises, run over each writer: the CSV writer
// and the workbook writer. Each file is read back by a reader that shares no
// code with its writer (std::from_chars on the CSV's fields; openpyxl for the
// workbook). What only one format does is tested beside it, in
// csv_export_test.cpp and workbook_export_test.cpp.

#include "export/csv_export.h"
#include "export/workbook_export.h"

#include "export_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace halvorn::exporting {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace testing_support;

struct Writer {
    std::string name;
    std::string extension;
    // The share of the whole save that writing the rows takes.
    double rows_weight;
    // How far a number read back may be from the double written, relative to
    // its size: CSV keeps every double; the workbook 16 significant digits.
    double tolerance;
    std::function<void(const fs::path&, const ExportColumns&, const SaveProgress&,
                       const std::stop_token&)>
        write;
    // The header row, then one row per sample; no trailing empty cells.
    std::function<std::vector<Row>(const fs::path&)> read;
};

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// CR LF lines of comma-separated fields: an empty field is an empty cell, a
// field that reads whole as a double is a number, anything else a text.
std::vector<Row> read_csv(const fs::path& file) {
    const std::string text = read_bytes(file);
    std::vector<Row> rows;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) throw std::runtime_error("a line without CR LF at its end");
        Row row;
        for (std::size_t field = start;;) {
            const std::size_t comma = std::min(text.find(',', field), end);
            const std::string f = text.substr(field, comma - field);
            double number = 0;
            const auto [ptr, error] = std::from_chars(f.data(), f.data() + f.size(), number);
            if (f.empty())
                row.emplace_back(std::monostate{});
            else if (error == std::errc() && ptr == f.data() + f.size())
                row.emplace_back(number);
            else
                row.emplace_back(f);
            if (comma == end) break;
            field = comma + 1;
        }
        while (!row.empty() && std::holds_alternative<std::monostate>(row.back())) row.pop_back();
        rows.push_back(std::move(row));
        start = end + 2;
    }
    return rows;
}

Writer csv_writer() {
    return {"Csv", ".csv", 1.0, 0.0,
            [](const fs::path& path, const ExportColumns& columns, const SaveProgress& progress,
               const std::stop_token& stop) { write_csv(path, columns, {progress, stop}); },
            read_csv};
}

Writer workbook_writer() {
    return {"Workbook", ".xlsx", 0.30, 1e-15,
            [](const fs::path& path, const ExportColumns& columns, const SaveProgress& progress,
               const std::stop_token& stop) {
                write_workbook(path, columns, {.progress = progress, .stop = stop});
            },
            [](const fs::path& file) {
                const std::vector<Sheet> sheets = read_workbook(file);
                if (sheets.size() != 1) throw std::runtime_error("not one worksheet");
                return sheets[0].rows;
            }};
}

class ExportContract : public ::testing::TestWithParam<Writer> {
protected:
    ExportContract() : folder_("halvorn_export_contract_test"), dir_(folder_.path()) {}

    void SetUp() override {
        ASSERT_EQ(python_module_problem("openpyxl", "python3-openpyxl"), "");
    }

    const Writer& writer() const { return GetParam(); }
    fs::path file(const std::string& stem) const { return dir_ / (stem + writer().extension); }
    void write(const fs::path& path, const Record& record, const SaveProgress& progress = {},
               const std::stop_token& stop = {}) const {
        writer().write(path, record.columns(), progress, stop);
    }

    // The file holds the header row and exactly the record, in order;
    // non-finite values as empty cells.
    void expect_holds(const fs::path& path, const Record& record) const {
        const std::vector<Row> rows = writer().read(path);
        ASSERT_EQ(rows.size(), 1 + record.size());
        EXPECT_THAT(rows[0], ElementsAreArray(std::vector<Cell>(std::begin(header_texts),
                                                                std::end(header_texts))));
        for (std::size_t i = 0; i < record.size(); ++i) {
            const std::vector<double> want = record.sample(i);
            const Row& got = rows[1 + i];
            ASSERT_LE(got.size(), want.size()) << "sample " << i;
            for (std::size_t c = 0; c < want.size(); ++c) {
                const Cell cell = c < got.size() ? got[c] : Cell{};
                if (!std::isfinite(want[c])) {
                    EXPECT_TRUE(std::holds_alternative<std::monostate>(cell))
                        << "sample " << i << ", column " << c << ": expected an empty cell";
                    continue;
                }
                ASSERT_TRUE(std::holds_alternative<double>(cell))
                    << "sample " << i << ", column " << c << ": expected the number " << want[c];
                EXPECT_LE(std::fabs(std::get<double>(cell) - want[c]),
                          writer().tolerance * std::fabs(want[c]))
                    << "sample " << i << ", column " << c;
            }
        }
    }

    ScratchFolder folder_;
    fs::path dir_;
};

Record record_of_one() {
    Record record;
    record.push({0.0, 20.0, 21.0, 20.0, 21.0});
    return record;
}

// Awkward doubles in every column: signed zero, a subnormal, extremes, values
// with no short decimal form, neighbours of 1.
Record awkward_record() {
    Record record;
    record.push({0.0, 21.4567, 21.4411, 21.4501, 21.4432});
    record.push({0.05, 0.1 + 0.2, 1.0 / 3.0, -273.15, 2.0 / 3.0});
    record.push({0.1, 9.998833, 0.7493 * 13.33, 1e-300, -1e300});
    record.push({1234567.891011, 123456789.123456789, 6.02214076e23, -0.0, 5e-324});
    record.push({86400.000001, -1.0, 1.0, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0)});
    return record;
}

TEST_P(ExportContract, WritesTheHeaderAndEverySampleInOrderAndNothingElse) {
    const Record record = awkward_record();
    const fs::path path = file("Vendra_Data_filtered_20240305_140709");
    write(path, record);
    EXPECT_EQ(folder_.names(), std::set<std::string>{path.filename().string()})
        << "temporary files are left behind";
    expect_holds(path, record);
}

TEST_P(ExportContract, LeavesNonFiniteValuesEmptyAndTheRestOfTheirRow) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    Record record;
    record.push({0.0, 20.0, 21.0, 20.1, 21.1});
    record.push({0.5, nan, 21.5, inf, 21.6});
    record.push({1.0, 22.0, -inf, 22.1, nan});
    record.push({1.5, 23.0, 24.0, 23.1, 24.1});
    const fs::path path = file("gaps");
    write(path, record);
    expect_holds(path, record);
}

// A GUI toolkit sets the C locale from the user's environment; in much of
// Europe that makes printf write "21,5". The numbers in the file must not
// follow it.
TEST_P(ExportContract, WritesNumbersWithAPointUnderADecimalCommaLocale) {
    const std::string problem = use_decimal_comma_locale(dir_ / "locales");
    if (problem.rfind("cannot build", 0) == 0) {
        restore_classic_locale();
        GTEST_SKIP() << problem;
    }
    Record record;
    record.push({0.05, 21.5, -3.25, 21.4999, 1e-7});
    record.push({12.345, 9.998833, 0.1 + 0.2, 1234.5678, -0.001});
    const fs::path path = file("komma");
    std::string failure;
    try {
        write(path, record);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    restore_classic_locale();
    ASSERT_EQ(problem, "");
    ASSERT_EQ(failure, "");
    fs::remove_all(dir_ / "locales");
    expect_holds(path, record);
}

TEST_P(ExportContract, ReportsProgressEvery16384RowsAndAtTheEnd) {
    const Record record = numbered_record(40'000);
    std::vector<std::size_t> rows_done;
    std::vector<double> fractions;
    const SaveProgress progress = [&](const ExportStatus& s) {
        EXPECT_EQ(s.rows_total, record.size());
        if (!fractions.empty()) {
            EXPECT_GE(s.fraction, fractions.back()) << "progress went back";
        }
        fractions.push_back(s.fraction);
        if (s.stage != ExportStage::writing_rows) return;
        rows_done.push_back(s.rows_done);
        EXPECT_DOUBLE_EQ(s.fraction, writer().rows_weight * static_cast<double>(s.rows_done) /
                                         static_cast<double>(record.size()));
    };
    write(file("progress"), record, progress);
    EXPECT_THAT(rows_done, ElementsAreArray({0u, 16'384u, 32'768u, 40'000u}));
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

TEST_P(ExportContract, ReplacesAFileOfTheSameName) {
    const fs::path path = file("Vendra_Data_filtered_20240305_140709");
    std::ofstream(path) << "an older file that is not even of its format";
    const Record record = numbered_record(3);
    write(path, record);
    EXPECT_EQ(folder_.names(), std::set<std::string>{path.filename().string()});
    expect_holds(path, record);
}

// A cancel, or a failure of the caller's progress callback, abandons the save:
// the earlier file survives and nothing else remains, not even an open
// descriptor.
TEST_P(ExportContract, AnAbandonedSaveKeepsTheEarlierFileAndLeavesNothingElse) {
    const fs::path path = file("kept");
    write(path, numbered_record(2));
    const std::string before = read_bytes(path);
    const Record record = numbered_record(40'000);

    struct Thrown {};
    enum class How { cancel_beforehand, cancel_while_writing, progress_throws };
    for (const How how : {How::cancel_beforehand, How::cancel_while_writing, How::progress_throws}) {
        SCOPED_TRACE(static_cast<int>(how));
        const auto descriptors = open_descriptors();
        std::stop_source source;
        if (how == How::cancel_beforehand) source.request_stop();
        const SaveProgress progress = [&](const ExportStatus& s) {
            if (s.rows_done < progress_interval) return;
            if (how == How::progress_throws) throw Thrown{};
            source.request_stop();
        };
        if (how == How::progress_throws)
            EXPECT_THROW(write(path, record, progress, source.get_token()), Thrown);
        else
            EXPECT_THROW(write(path, record, progress, source.get_token()), ExportCancelled);
        EXPECT_EQ(folder_.names(), std::set<std::string>{path.filename().string()});
        EXPECT_EQ(read_bytes(path), before);
        EXPECT_EQ(open_descriptors(), descriptors);
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process is left";
    }
}

// The tests run as root, for whom a read-only directory is still writable, so
// the unwritable places are ones no user can write to.
TEST_P(ExportContract, RefusesUnwritablePlacesAndUnevenColumnsBeforeWriting) {
    std::ofstream(dir_ / "a_file") << "x";
    const fs::path taken = file("taken");
    fs::create_directory(taken);
    Record uneven = numbered_record(5);
    uneven.filtered[1].pop_back();
    struct Case {
        fs::path target;
        std::string reason;
        bool uneven;
    };
    const Case cases[] = {
        {dir_ / "missing" / ("out" + writer().extension), std::generic_category().message(ENOENT), false},
        {dir_ / "a_file" / ("out" + writer().extension), std::generic_category().message(ENOTDIR), false},
        {taken, std::generic_category().message(EISDIR), false},
        {file("uneven"), "the columns differ in length (5, 5, 5, 5, 4 samples)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.string());
        std::string failure;
        try {
            write(c.target, c.uneven ? uneven : numbered_record(20));
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, "Cannot write \"" + c.target.string() + "\": " + c.reason);
        EXPECT_EQ(folder_.names(), (std::set<std::string>{"a_file", taken.filename().string()}));
        EXPECT_TRUE(fs::is_empty(taken));
    }
}

// A 2 MB disk: 100,000 samples fit in neither format. A failed save says why
// in the system's words and gives back every descriptor and byte, so that the
// next save there succeeds.
TEST_P(ExportContract, AFullDiskFailsWithTheSystemsReasonAndGivesEverythingBack) {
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

    const fs::path path = disk / ("table" + writer().extension);
    const unsigned long long free_before = free_bytes(disk);
    const auto descriptors = open_descriptors();
    std::string failure;
    try {
        write(path, numbered_record(100'000));
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    EXPECT_EQ(failure, "Cannot write \"" + path.string() + "\": No space left on device");
    EXPECT_TRUE(fs::is_empty(disk));
    EXPECT_EQ(free_bytes(disk), free_before) << "the failed save kept disk space";
    EXPECT_EQ(open_descriptors(), descriptors);

    const Record fits = numbered_record(300);
    write(path, fits);
    expect_holds(path, fits);
}

// Without root: a limit on file size makes the writes fail (EFBIG) as a full
// disk would, with the system's reason.
TEST_P(ExportContract, AFileSizeLimitFailsTheSave) {
    const fs::path path = file("limited");
    const std::string outcome = run_with_file_size_limit(100'000, [&] {
        try {
            write(path, numbered_record(40'000));
            return std::string("saved");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
    });
    EXPECT_EQ(outcome, "Cannot write \"" + path.string() + "\": File too large");
    EXPECT_TRUE(folder_.names().empty());
}

// The tables beside the data (a record's events, its notes): one rule for a
// cell in both formats. An empty text is an empty cell, as a missing value
// is (the workbook library writes no cell for it, and the read-back check
// expected one: every save of a record with a board-lost alarm failed);
// computed numbers come out on the 1e-9 grid; a text that a spreadsheet
// would take for a formula is neutralised in the CSV and kept as a text in
// the workbook.
TEST_P(ExportContract, TablesFollowOneRuleForEmptyTextsNumbersAndFormulas) {
    Table events{"Events", {"Event", "Channel", "Value", "Message"}, {}};
    // Every kind of cell in every column, with and without values.
    events.rows.push_back({std::string("alarm raised"), 1.0, 31.5, std::string("Channel 1 above 30.00 °C")});
    events.rows.push_back({std::string("alarm raised"), std::monostate{}, std::monostate{}, std::string("Board lost")});
    events.rows.push_back({std::string("alarm cleared"), std::string(), std::string(), std::string("")});
    events.rows.push_back({std::string("alarm raised"), 100.0000000000001, std::numeric_limits<double>::infinity(),
                           std::string("x")});
    const std::string formulas[] = {"=1+1", "+1", "-1", "@SUM(A1)", "\tx", "\rx", "=HYPERLINK(\"http://e.example\")"};
    for (const std::string& f : formulas) events.rows.push_back({f, std::monostate{}, std::monostate{}, std::string("ok")});

    const fs::path path = file("events");
    std::vector<Row> rows;
    if (writer().extension == ".csv") {
        write_table_csv(path, events);
        const std::string text = read_bytes(path);
        for (const std::string& f : formulas) {
            // A line break in a cell is a line feed, in both formats.
            std::string field = "'" + (f[0] == '\r' ? "\n" + f.substr(1) : f);
            if (field.find_first_of(",\"\r\n") != std::string::npos) {
                std::string quoted = "\"";
                for (char c : field) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
                field = quoted + "\"";
            }
            EXPECT_NE(text.find("\r\n" + field + ",,,ok\r\n"), std::string::npos) << f;
        }
        events.rows.resize(4);  // the formulas' quoting is beyond the simple reader
        write_table_csv(path, events);
        rows = read_csv(path);
    } else {
        WorkbookOptions options;
        options.tables = {events};
        write_workbook(path, record_of_one().columns(), options);
        for (const Sheet& sheet : read_workbook(path))
            if (sheet.name == "Events") rows = sheet.rows;
        ASSERT_EQ(rows.size(), 1 + events.rows.size());
        for (std::size_t i = 0; i < std::size(formulas); ++i) {
            if (formulas[i][0] == '\t' || formulas[i][0] == '\r') continue;  // the reader's lines do not carry them
            EXPECT_EQ(rows[5 + i][0], Cell(formulas[i])) << "kept as text";
        }
        rows.resize(5);
    }
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], (Row{std::string("Event"), std::string("Channel"), std::string("Value"), std::string("Message")}));
    EXPECT_EQ(rows[1], (Row{std::string("alarm raised"), 1.0, 31.5, std::string("Channel 1 above 30.00 °C")}));
    EXPECT_EQ(rows[2], (Row{std::string("alarm raised"), Cell{}, Cell{}, std::string("Board lost")}));
    EXPECT_EQ(rows[3], (Row{std::string("alarm cleared")})) << "empty texts are empty cells";
    EXPECT_EQ(rows[4], (Row{std::string("alarm raised"), 100.0, Cell{}, std::string("x")}));
}

INSTANTIATE_TEST_SUITE_P(EachWriter, ExportContract,
                         ::testing::Values(csv_writer(), workbook_writer()),
                         [](const ::testing::TestParamInfo<Writer>& info) { return info.param.name; });

}  // namespace
}  // namespace halvorn::exporting
