// The read-back check that stands between a packed workbook and "Saved".
// Each case writes a real workbook, puts one fault into a copy of it (with
// tamper_workbook.py) and expects the check to refuse the copy and say where.

#include "export/workbook_check.h"

#include "export/workbook_export.h"
#include "export_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvorn::exporting {
namespace {

using detail::CellValue;
using detail::ExpectedSheet;
using ::testing::HasSubstr;
using namespace testing_support;

// Builds what the check should find as functions giving the value at a zero-based row and column,
// not as stored cells. The Data function holds a reference to the record, so the record must
// outlive the returned sheets.
std::vector<ExpectedSheet> expected_sheets(const Record& record) {
    const auto data = [&record](std::size_t row, std::size_t column) -> CellValue {
        // Row 0 is the header, so sample n sits at row n + 1. Four samples make five rows.
        if (row == 0) return std::string(header_texts[column]);
        return record.sample(row - 1)[column];
    };
    const auto info = [](std::size_t, std::size_t column) -> CellValue {
        if (column == 0) return std::string("Port");
        return std::string("/dev/ttyUSB0");
    };
    // The order matters as well as the names: the rename-sheet complaint lists both sheets in this
    // sequence.
    return {{"Data", 1 + record.size(), 5, data}, {"Info", 1, 2, info}};
}

TEST(WorkbookCheck, RefusesEveryFaultAndSaysWhere) {
    const std::string tools_problem = python_module_problem("zipfile", "python3");
    ASSERT_EQ(tools_problem, "");
    const ScratchFolder folder("halvorn_workbook_check_test");
    const Record record = numbered_record(4);
    const fs::path good = folder.path() / "good.xlsx";
    // The single info line must match the Port row in expected_sheets, or even the unaltered copy
    // would be refused.
    write_workbook(good, record.columns(),
                   WorkbookOptions{.info = {{"Port", std::string("/dev/ttyUSB0")}}});
    const std::vector<ExpectedSheet> expected = expected_sheets(record);

    struct Case {
        const char* fault;
        const char* complaint;  // empty: the copy must pass
    };
    // Complaints use spreadsheet positions, one more than the zero-based rows above: cell B3 is
    // row 2, column 1, the second value of the second sample. The "copy" case has no fault and
    // shows that passing through the script is not itself what gets refused.
    const Case cases[] = {
        {"copy", ""},
        {"cut-file", "no zip directory at its end: it was cut short"},
        {"flip-byte", "the part \"xl/worksheets/sheet1.xml\""},
        {"wrong-crc",
         "the part \"xl/worksheets/sheet1.xml\" is damaged: its CRC-32 does not match"},
        {"wrong-size", "the part \"xl/worksheets/sheet1.xml\" holds"},
        {"sheet-ends-early",
         "the part \"xl/worksheets/sheet1.xml\" ends early, inside <worksheet><sheetData>"},
        {"unclosed-row", "worksheet \"Data\": row 1 is not closed"},
        {"drop-row", "worksheet \"Data\": row 3 is missing"},
        {"drop-cell", "worksheet \"Data\": cell C2 holds an empty cell instead of -5"},
        {"change-value", "worksheet \"Data\": cell B3 holds 99.5 instead of 21"},
        {"change-header", "cell C1 holds \"Channel2_Rav (C)\" instead of \"Channel2_Raw (C)\""},
        {"rename-sheet", "the worksheets are \"Daten\", \"Info\" instead of \"Data\", \"Info\""},
    };
    const std::string script = std::string(HALVORN_SOURCE_DIR) + "/tests/export/tamper_workbook.py";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const fs::path copy = folder.path() / (std::string(c.fault) + ".xlsx");
        run(std::string(python) + " " + shell_quote(script) + " " + c.fault + " " +
            shell_quote(good.string()) + " " + shell_quote(copy.string()));
        // Stays empty when the check accepts the copy, so a fault that goes unnoticed fails the
        // substring match below.
        std::string complaint;
        try {
            detail::check_workbook(copy, expected);
        } catch (const detail::WorkbookDefect& e) {
            complaint = e.what();
        }
        // The empty case needs an exact comparison, since every string contains the empty string
        // and HasSubstr would accept any complaint.
        if (std::string(c.complaint).empty())
            EXPECT_EQ(complaint, "");
        else
            EXPECT_THAT(complaint, HasSubstr(c.complaint));
    }
}

// Empty cells are expected where the record holds no number; a row of none
// at all is not written, and must not count as missing.
TEST(WorkbookCheck, TakesSkippedEmptyRowsAndCellsAsEmpty) {
    const ScratchFolder folder("halvorn_workbook_check_test");
    constexpr double nan = std::nan("");
    // With the three pushes below, the record has six samples: the fourth has gaps, the fifth has
    // no numbers and the sixth is full. A full row after the empty one shows that later rows are
    // still matched to their own positions.
    Record record = numbered_record(3);
    record.push({0.2, nan, 1.0, nan, 2.0});
    record.push({nan, nan, nan, nan, nan});
    record.push({0.3, 3.0, 4.0, 5.0, 6.0});
    const fs::path file = folder.path() / "gaps.xlsx";
    write_workbook(file, record.columns());

    const auto data = [&record](std::size_t row, std::size_t column) -> CellValue {
        if (row == 0) return std::string(header_texts[column]);
        const double value = record.sample(row - 1)[column];
        // NaN has to become an empty cell here, because it compares unequal even to itself and
        // could not be matched as a number.
        if (std::isnan(value)) return {};
        return value;
    };
    EXPECT_NO_THROW(detail::check_workbook(file, {{"Data", 1 + record.size(), 5, data}}));

    // The same file against a record one row longer: the last row is missing.
    EXPECT_THROW(detail::check_workbook(file, {{"Data", 2 + record.size(), 5,
                                                [&](std::size_t r, std::size_t c) -> CellValue {
                                                    // Six samples fill rows 0 to 6, so the added row is
                                                    // 7. It must be answered before data is called,
                                                    // which would ask for a seventh sample, and it needs
                                                    // a number because a row expected to be empty may be
                                                    // absent.
                                                    if (r == 1 + record.size()) return 1.0;
                                                    return data(r, c);
                                                }}}),
                 detail::WorkbookDefect);
}

}  // namespace
}  // namespace halvorn::exporting
