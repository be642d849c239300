// What only the workbook writer does: worksheets of up to 1,048,575 rows, the
// Info worksheet, number formats, the packer and its stages (what every writer
// does is in export_contract_test.cpp). Every workbook is read back with
// openpyxl (Debian's /usr/bin/python3), the reader a user's own scripts would
// use, through dump_workbook.py.

#include "export/workbook_export.h"

#include "export_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace halvorn::exporting {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using namespace testing_support;
const std::vector<std::string> header = {"Time (s)", "Channel1_Raw (C)", "Channel2_Raw (C)",
                                         "Channel1_Filtered (C)", "Channel2_Filtered (C)"};

std::vector<std::string> sheet_names(const std::vector<Sheet>& sheets) {
    std::vector<std::string> names;
    for (const Sheet& s : sheets) names.push_back(s.name);
    return names;
}

Row header_row() { return Row(header.begin(), header.end()); }

// ---- records ----------------------------------------------------------------

// Checks a row read back against the five values written, each to 1e-15 of
// its size; non-finite values are expected as empty cells.
void expect_row(const Row& row, const std::vector<double>& expected, const std::string& where) {
    ASSERT_LE(row.size(), expected.size()) << where;
    for (std::size_t c = 0; c < expected.size(); ++c) {
        const double want = expected[c];
        const Cell cell = c < row.size() ? row[c] : Cell{};
        if (!std::isfinite(want)) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(cell))
                << where << ", column " << c << ": expected an empty cell for " << want;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<double>(cell))
            << where << ", column " << c << ": expected the number " << want;
        const double got = std::get<double>(cell);
        EXPECT_LE(std::fabs(got - want), 1e-15 * std::fabs(want))
            << where << ", column " << c << ": wrote " << want << ", read " << got;
    }
}

// ---- fixture: a fresh directory per test ---------------------------------------

class WorkbookExport : public ::testing::Test {
protected:
    void SetUp() override {
        static const std::string reader_problem =
            python_module_problem("openpyxl", "python3-openpyxl");
        ASSERT_TRUE(reader_problem.empty()) << reader_problem;

        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() /
               ("halvorn_export_test_" + std::to_string(::getpid()) + "_" +
                std::to_string(counter++));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::set<std::string> files_in(const fs::path& dir) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path dir_;
};

// ---- file name ---------------------------------------------------------------

struct NameCase {
    int year, month, day, hour, minute, second;
    const char* expected;
};

TEST(ExportFileName, IsTheLocalTimeZeroPadded) {
    const NameCase cases[] = {
        {2024, 3, 5, 14, 7, 9, "Vendra_Data_filtered_20240305_140709.xlsx"},
        {2009, 1, 2, 3, 4, 5, "Vendra_Data_filtered_20090102_030405.xlsx"},
        {1999, 12, 31, 23, 59, 59, "Vendra_Data_filtered_19991231_235959.xlsx"},
        {2030, 10, 10, 0, 0, 0, "Vendra_Data_filtered_20301010_000000.xlsx"},
    };
    for (const NameCase& c : cases) {
        std::tm tm{};
        tm.tm_year = c.year - 1900;
        tm.tm_mon = c.month - 1;
        tm.tm_mday = c.day;
        tm.tm_hour = c.hour;
        tm.tm_min = c.minute;
        tm.tm_sec = c.second;
        EXPECT_EQ(export_file_name(tm), c.expected);
    }
}

// ---- contents ----------------------------------------------------------------

// A small sheet size shows where the record is cut; the true limit is checked
// once below with a million samples.
TEST_F(WorkbookExport, ContinuesOnFurtherSheetsEachWithTheHeader) {
    struct Case {
        std::size_t samples;
        std::vector<std::string> sheets;
    };
    const Case cases[] = {
        {0, {"Data"}},
        {1, {"Data"}},
        {3, {"Data"}},
        {4, {"Data", "Data 2"}},
        {6, {"Data", "Data 2"}},
        {7, {"Data", "Data 2", "Data 3"}},
    };
    constexpr std::size_t rows_per_sheet = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples");
        const Record record = numbered_record(c.samples);
        const fs::path file = dir_ / ("split_" + std::to_string(c.samples) + ".xlsx");
        write_workbook(file, record.columns(), {.rows_per_sheet = rows_per_sheet});

        const std::vector<Sheet> sheets = read_workbook(file);
        ASSERT_EQ(sheet_names(sheets), c.sheets);
        std::size_t next = 0;
        for (const Sheet& sheet : sheets) {
            ASSERT_FALSE(sheet.rows.empty()) << sheet.name;
            EXPECT_EQ(sheet.rows[0], header_row()) << sheet.name;
            EXPECT_LE(sheet.rows.size() - 1, rows_per_sheet) << sheet.name;
            for (std::size_t r = 1; r < sheet.rows.size(); ++r, ++next) {
                ASSERT_LT(next, record.size()) << sheet.name;
                expect_row(sheet.rows[r], record.sample(next), sheet.name + " row " + std::to_string(r));
            }
        }
        EXPECT_EQ(next, record.size()) << "samples missing";
    }
}

// Both sides of the worksheet's own limit of 1,048,576 rows, header included.
// Read back through the summary path: openpyxl for the sheets and their first
// rows, a streaming scan of the sheet XML for counts, sums and the last row.
TEST_F(WorkbookExport, FillsAWorksheetToItsLimitBeforeStartingTheNext) {
    const double first_sheet_sum =
        static_cast<double>(max_rows_per_sheet) * static_cast<double>(max_rows_per_sheet - 1) / 2;
    for (const std::size_t samples : {max_rows_per_sheet, max_rows_per_sheet + 1}) {
        SCOPED_TRACE(std::to_string(samples) + " samples");
        Record record;
        for (std::size_t i = 0; i < samples; ++i) {
            const double t = static_cast<double>(i);
            record.push({t, 20.0 + t * 1e-6, 19.0 - t * 1e-6, 20.5 + t * 1e-6, 19.5 - t * 1e-6});
        }
        const fs::path file = dir_ / "large.xlsx";
        write_workbook(file, record.columns());

        const std::vector<Sheet> sheets = read_workbook(file, "summary");
        if (samples == max_rows_per_sheet)
            ASSERT_THAT(sheet_names(sheets), ElementsAre("Data"));
        else
            ASSERT_THAT(sheet_names(sheets), ElementsAre("Data", "Data 2"));

        const Sheet& first = sheets[0];
        ASSERT_EQ(first.rows.size(), 2u);
        EXPECT_EQ(first.rows[0], header_row());
        expect_row(first.rows[1], record.sample(0), "first sample");
        EXPECT_EQ(first.row_count, 1'048'576u);
        EXPECT_EQ(first.last_row_number, 1'048'576u);
        EXPECT_EQ(first.sum_a, first_sheet_sum) << "a row is missing, repeated or altered";
        expect_row(first.last, record.sample(max_rows_per_sheet - 1), "end of the first sheet");

        if (samples > max_rows_per_sheet) {
            const Sheet& second = sheets[1];
            ASSERT_EQ(second.rows.size(), 2u);
            EXPECT_EQ(second.rows[0], header_row());
            expect_row(second.rows[1], record.sample(max_rows_per_sheet), "start of the second sheet");
            EXPECT_EQ(second.row_count, 2u);
            EXPECT_EQ(second.last_row_number, 2u);
        }
        fs::remove(file);
    }
}

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- what the workbook says about itself ----------------------------------------

Cell text(const std::string& value) { return Cell(value); }

TEST_F(WorkbookExport, EndsWithAnInfoSheetOfTheCallersLines) {
    const Record record = numbered_record(7);
    WorkbookOptions options;
    options.rows_per_sheet = 3;
    options.info = {
        {"Exported", std::string("2024-03-05 14:07:09")},
        {"Port", std::string("/dev/ttyUSB0")},
        {"Samples", 7.0},
        {"Cutoff (Hz)", 0.35},
        {"Filtering", std::string("on")},
        // A path need not be UTF-8, and may hold control characters.
        {"Recording file", std::string("/home/ana/r\xff\x01" "c.halvorn")},
    };
    const fs::path file = dir_ / "info.xlsx";
    write_workbook(file, record.columns(), options);

    const std::vector<Sheet> sheets = read_workbook(file);
    ASSERT_THAT(sheet_names(sheets), ElementsAre("Data", "Data 2", "Data 3", "Info"));
    std::size_t samples = 0;
    for (std::size_t s = 0; s < 3; ++s) samples += sheets[s].rows.size() - 1;
    EXPECT_EQ(samples, record.size());
    EXPECT_THAT(
        sheets[3].rows,
        ElementsAre(Row{text("Exported"), text("2024-03-05 14:07:09")},
                    Row{text("Port"), text("/dev/ttyUSB0")}, Row{text("Samples"), Cell(7.0)},
                    Row{text("Cutoff (Hz)"), Cell(0.35)}, Row{text("Filtering"), text("on")},
                    Row{text("Recording file"), text("/home/ana/r\xEF\xBF\xBD\xEF\xBF\xBD"
                                                     "c.halvorn")}));

    // As many lines as a record of many stretches gives, each in its place;
    // a non-finite number leaves its value empty.
    options.info.clear();
    for (int i = 1; i <= 2'500; ++i)
        options.info.push_back({"Stretch " + std::to_string(i), i == 7 ? std::nan("") : double(i)});
    write_workbook(file, record.columns(), options);
    const std::vector<Sheet> many = read_workbook(file);
    ASSERT_EQ(many.size(), 4u);
    ASSERT_EQ(many[3].rows.size(), 2'500u);
    EXPECT_EQ(many[3].rows[6], Row{text("Stretch 7")});
    EXPECT_EQ(many[3].rows[2'499], (Row{text("Stretch 2500"), Cell(2'500.0)}));
}

TEST_F(WorkbookExport, ShowsTimeWithThreeDecimalsAndTemperaturesWithFourKeepingEveryDigit) {
    Record record;
    record.push({0.0, 21.0, 22.0, 21.5, 22.5});
    record.push({12.345678901234567, 24.123456789012345, 1.0 / 3.0, 9.998833, -0.000123456789});
    const fs::path file = dir_ / "formats.xlsx";
    write_workbook(file, record.columns(),
                   WorkbookOptions{.info = {{"Port", std::string("COM3")}}});

    const std::string formats =
        run(std::string(python) + " " +
            shell_quote(std::string(HALVORN_SOURCE_DIR) + "/tests/export/dump_workbook.py") +
            " formats " + shell_quote(file.string()));
    EXPECT_THAT(formats,
                HasSubstr("sheet\tData\nformats\t0.000\t0.0000\t0.0000\t0.0000\t0.0000\n"));
    const std::vector<Sheet> sheets = read_workbook(file);
    ASSERT_EQ(sheets.at(0).rows.size(), 3u);
    expect_row(sheets[0].rows[2], record.sample(1), "the second sample");
}

// ---- cancelling --------------------------------------------------------------------

// Each stage stops at the token: the rows loop, the packing child and the
// read-back. The earlier file must survive and nothing else may remain, not
// even an open descriptor.
TEST_F(WorkbookExport, ACancelInAnyStageLeavesNothingBehind) {
    struct Case {
        const char* when;
        std::function<bool(const ExportStatus&)> stop_at;  // none: stopped before the call
    };
    const Case cases[] = {
        {"before it starts", nullptr},
        {"while writing rows",
         [](const ExportStatus& s) {
             return s.stage == ExportStage::writing_rows && s.rows_done >= progress_interval;
         }},
        {"as packing begins",
         [](const ExportStatus& s) { return s.stage == ExportStage::packing; }},
        {"while checking", [](const ExportStatus& s) { return s.stage == ExportStage::checking; }},
    };
    const fs::path file = dir_ / "kept.xlsx";
    write_workbook(file, numbered_record(2).columns());
    const std::string before = read_bytes(file);
    const Record record = numbered_record(40'000);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        const auto descriptors = open_descriptors();
        std::stop_source source;
        if (!c.stop_at) source.request_stop();
        std::vector<ExportStage> stages;
        std::optional<ExportStage> stopped_in;
        WorkbookOptions options;
        options.stop = source.get_token();
        options.progress = [&](const ExportStatus& status) {
            stages.push_back(status.stage);
            if (!stopped_in && c.stop_at && c.stop_at(status)) {
                stopped_in = status.stage;
                source.request_stop();
            }
        };
        EXPECT_THROW(write_workbook(file, record.columns(), options), ExportCancelled);
        EXPECT_EQ(files_in(dir_), std::set<std::string>{"kept.xlsx"});
        EXPECT_EQ(read_bytes(file), before);
        EXPECT_EQ(open_descriptors(), descriptors);
        if (stopped_in)
            EXPECT_EQ(stages.back(), *stopped_in) << "a later stage began after the cancel";
        else
            EXPECT_TRUE(stages.empty()) << "a save cancelled beforehand began";
    }
}

// The save as the program runs it: on a worker thread, stopped from another.
TEST_F(WorkbookExport, ACancelFromAnotherThreadEndsThePackingChild) {
    const Record record = numbered_record(200'000);
    std::promise<void> packing;
    std::future<void> packing_began = packing.get_future();
    bool told = false;
    std::exception_ptr outcome;
    bool saved = false;
    const auto descriptors = open_descriptors();
    std::jthread saver([&](std::stop_token stop) {
        WorkbookOptions options;
        options.stop = stop;
        options.progress = [&](const ExportStatus& status) {
            if (status.stage == ExportStage::packing && !told) {
                told = true;
                packing.set_value();
            }
        };
        try {
            write_workbook(dir_ / "cancelled.xlsx", record.columns(), options);
            saved = true;
        } catch (...) {
            outcome = std::current_exception();
        }
    });
    ASSERT_EQ(packing_began.wait_for(std::chrono::minutes(5)), std::future_status::ready);
    saver.request_stop();
    saver.join();

    EXPECT_FALSE(saved);
    ASSERT_TRUE(outcome);
    EXPECT_THROW(std::rethrow_exception(outcome), ExportCancelled);
    EXPECT_TRUE(files_in(dir_).empty());
    EXPECT_EQ(open_descriptors(), descriptors);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process is left";
    EXPECT_EQ(errno, ECHILD);
}

// The packer is a program of its own: one that cannot be started, gives up
// without a word or is killed fails the save with what is known, and the save
// still gives back everything.
TEST_F(WorkbookExport, APackerThatCannotStartOrDiesFailsTheSave) {
    const fs::path script = dir_ / "packer.sh";
    struct Case {
        const char* packer;  // a shell script's body, or a program
        const char* reason;
    };
    const Case cases[] = {
        {"/nonexistent/halvorn-workbook-packer",
         "cannot start packing the workbook: cannot start /nonexistent/halvorn-workbook-packer: "
         "No such file or directory"},
        {"exit 0", "the workbook packer ended unexpectedly"},
        {"head -c 100 >/dev/null; exit 3", "the workbook packer ended unexpectedly (exit status 3)"},
        {"head -c 100 >/dev/null; kill -9 $$", "the workbook packer ended unexpectedly (signal 9)"},
        {"echo 'failed the packer gave up'; exit 1", "\": the packer gave up"},
    };
    const Record record = numbered_record(20'000);
    const fs::path file = dir_ / "packed.xlsx";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packer);
        WorkbookOptions options;
        if (c.packer[0] == '/') {
            options.packer = c.packer;
        } else {
            std::ofstream(script) << "#!/bin/sh\n" << c.packer << "\n";
            fs::permissions(script, fs::perms::owner_all);
            options.packer = script;
        }
        const auto descriptors = open_descriptors();
        std::string failure;
        try {
            write_workbook(file, record.columns(), options);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_THAT(failure, HasSubstr(c.reason));
        EXPECT_THAT(failure, HasSubstr("Cannot write \"" + file.string() + "\""));
        fs::remove(script);
        EXPECT_TRUE(files_in(dir_).empty());
        EXPECT_EQ(open_descriptors(), descriptors);
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process is left";
    }
}

// ---- a disk that fills ----------------------------------------------------------

// A 2 MB disk: a few hundred samples fit; 7,000 samples spill their rows
// (about 1.4 MB) but cannot also be packed (a record that cannot even spill
// is a case of every writer's contract, in export_contract_test.cpp). A
// failed save must say why in the system's words, leave no file, and give
// back every descriptor and byte, so that the next save there succeeds.
class WorkbookOnASmallDisk : public WorkbookExport {
protected:
    void SetUp() override {
        WorkbookExport::SetUp();
        disk_ = dir_ / "disk";
        fs::create_directory(disk_);
        const std::string problem = mount_small_disk(disk_, 2 << 20);
        if (!problem.empty())
            GTEST_SKIP() << problem
                         << "; AFileSizeLimitFailsTheSave covers the same faults "
                            "without mounting";
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) unmount_small_disk(disk_);
        WorkbookExport::TearDown();
    }

    fs::path disk_;
    bool mounted_ = false;
};

TEST_F(WorkbookOnASmallDisk, FailsWithTheSystemsReasonAndGivesEverythingBack) {
    struct Case {
        std::size_t samples;
        bool fits;
    };
    const Case cases[] = {{300, true}, {7'000, false}, {300, true}};
    const fs::path file = disk_ / "Vendra_Data_filtered_20240305_140709.xlsx";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples");
        const Record record = numbered_record(c.samples);
        const unsigned long long free_before = free_bytes(disk_);
        const auto descriptors = open_descriptors();
        std::string failure;
        try {
            write_workbook(file, record.columns());
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(open_descriptors(), descriptors);
        if (c.fits) {
            ASSERT_EQ(failure, "");
            const std::vector<Sheet> sheets = read_workbook(file);
            ASSERT_EQ(sheets.size(), 1u);
            EXPECT_EQ(sheets[0].rows.size(), 1 + record.size());
            fs::remove(file);
        } else {
            EXPECT_EQ(failure, "Cannot write \"" + file.string() + "\": No space left on device");
            EXPECT_TRUE(fs::is_empty(disk_));
            EXPECT_EQ(free_bytes(disk_), free_before) << "the failed save kept disk space";
        }
    }
}

// Without root: a limit on file size makes writes fail (EFBIG) exactly where
// the test wants (in the rows' spill: see export_contract_test.cpp). Cut just
// short of the assembled worksheet, the rows' spill fits but the worksheet
// loses its end inside the workbook library, which still reports success;
// only reading the workbook back catches it.
TEST_F(WorkbookExport, AFileSizeLimitFailsTheSaveWhereverItBites) {
    const Record record = numbered_record(5'000);
    const fs::path probe = dir_ / "probe.xlsx";
    write_workbook(probe, record.columns());
    const unsigned long long sheet = zip_member_size(probe, "xl/worksheets/sheet1.xml");
    fs::remove(probe);

    struct Case {
        const char* where;
        unsigned long long limit;
        const char* reason;
    };
    const Case cases[] = {
        {"at the end of the assembled worksheet", sheet - 16,
         "\": the workbook did not read back as written (the part "
         "\"xl/worksheets/sheet1.xml\" ends early, inside <worksheet>), so it was not saved. "
         "Saving as CSV instead writes the same data."},
    };
    const fs::path file = dir_ / "limited.xlsx";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const std::string outcome = run_with_file_size_limit(c.limit, [&] {
            try {
                write_workbook(file, record.columns());
                return std::string("saved");
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
        });
        EXPECT_THAT(outcome, HasSubstr(c.reason));
        EXPECT_TRUE(files_in(dir_).empty());
    }
}

}  // namespace
}  // namespace halvorn::exporting
