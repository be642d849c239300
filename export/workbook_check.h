#pragma once
// Reads a packed .xlsx workbook back in full and compares it with what was
// meant to be in it. Internal to export/: write_workbook calls it before it
// puts a workbook in place, because the workbook library writes some of its
// temporary files without checking the writes, so a full disk can leave a
// worksheet short while the library reports success.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace halvorn::exporting::detail {

// A cell's content: empty, a number or a text.
using CellValue = std::variant<std::monostate, double, std::string>;

struct ExpectedSheet {
    std::string name;
    std::size_t rows = 0;     // from the first row; later rows must be empty
    std::size_t columns = 0;  // from column A; later columns must be empty
    // The content expected at (row, column), both from 0. A number read back
    // must agree with it to 1e-15 of its size (the workbook keeps 16
    // significant digits); a text must be equal.
    std::function<CellValue(std::size_t row, std::size_t column)> cell;
};

// What check_workbook throws: what differs, or where the file ends early.
class WorkbookDefect : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Checks that `file` is a complete zip archive whose every member inflates to
// its recorded size and CRC-32, whose every XML part is well formed and ends
// where its root element ends, whose worksheets are exactly `sheets` in order
// (by name), and whose every cell holds the expected content.
//
// Throws WorkbookDefect saying what differs or where the file ends early.
// Throws ExportCancelled when `stop` is triggered (checked about every
// 64 KiB of inflated content). `progress`, if set, gets the fraction of the
// content inflated so far (0 … 1) about every 50 ms, and 1 at the end.
void check_workbook(const std::filesystem::path& file, const std::vector<ExpectedSheet>& sheets,
                    const std::stop_token& stop = {},
                    const std::function<void(double)>& progress = {});

}  // namespace halvorn::exporting::detail
