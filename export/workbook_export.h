#pragma once
// Writes a record, raw and filtered, to an .xlsx workbook.

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "export/export_common.h"

namespace halvorn::exporting {

// "Vendra_Data_filtered_YYYYMMDD_HHMMSS.xlsx" for the given local time.
std::string export_file_name(const std::tm& local_time);

// Most data rows one worksheet takes below its header row.
inline constexpr std::size_t max_rows_per_sheet = 1'048'575;

// One line of the "Info" worksheet: a label and its value, a text or a
// number. The caller chooses the lines and their order; the workbook writer
// knows nothing of what they mean.
struct InfoRow {
    std::string label;
    std::variant<std::string, double> value;
};

// A worksheet of texts and numbers beside the data, such as the record's
// events: its name, a header row, and the rows below it (an empty cell is
// std::monostate). The caller chooses what it holds.
//
// One rule for what a cell holds, in every writer and in the workbook's
// read-back check alike (cell_content): an empty text, like a number that is
// not finite, is an empty cell; a text is made fit for the file (see
// workbook_text); a number is put on the record's 1e-9 grid, as every
// number a save describes the record with comes out of arithmetic on it.
using TableCell = std::variant<std::monostate, std::string, double>;
struct Table {
    std::string name;
    std::vector<std::string> header;
    std::vector<std::vector<TableCell>> rows;  // each as long as `header`
};

// A cell as every writer writes it and the read-back expects it (see above):
// empty, a text, or a number on the grid.
TableCell cell_content(const TableCell& cell);
// An Info line's value as a cell, by the same rule.
TableCell cell_content(const std::variant<std::string, double>& value);

// A text as a workbook can hold it: valid UTF-8 without the control
// characters XML forbids; each offending byte or character becomes U+FFFD,
// and a line break (CR LF or a lone CR) is a line feed.
std::string workbook_text(std::string_view raw);

struct WorkbookOptions {
    SaveProgress progress{};
    // Cancels the save (see "Cancelling" below).
    std::stop_token stop{};
    // 1 … max_rows_per_sheet data rows per worksheet.
    std::size_t rows_per_sheet = max_rows_per_sheet;
    // The lines of the "Info" worksheet; with none there is no such worksheet.
    std::vector<InfoRow> info{};
    // Worksheets after the data and before "Info", in this order (at most 16,
    // each at most max_rows_per_sheet rows and 64 columns).
    std::vector<Table> tables{};
    // With it, a "Time (local)" column follows "Time (s)" on every data
    // worksheet: the text it gives for each row's time (s), meant to be the
    // sample's local date and time in ISO 8601 with the UTC offset, as the
    // CSV writes it (CsvOptions::local_time); printable ASCII, at most 32
    // bytes. An empty cell for a time that is not finite.
    std::function<std::string(double time_s)> local_time{};
    // The workbook packer's program (tools/workbook_packer). Empty: the one
    // installed with this program, beside its executable, or else in
    // ../libexec/halvorn-data-logger/ from the executable's folder.
    std::filesystem::path packer{};
};

// Writes the table to `path`, which it creates or replaces only once the
// workbook is complete and has been read back. Throws std::runtime_error
// "Cannot write "<path>": <reason>" on failure, with the system's own words
// where the system gave the reason ("No space left on device").
// A workbook that does not read back as what was meant to be in it fails
// with "Cannot write "<path>": the workbook did not read back as written
// (<what differs>), so it was not saved. Saving as CSV instead writes the
// same data."
//
// The table: a header row "Time (s)", "Channel1_Raw (C)", "Channel2_Raw (C)",
// "Channel1_Filtered (C)", "Channel2_Filtered (C)", then one row per sample,
// oldest first, every value a number. A record longer than `rows_per_sheet`
// continues on further worksheets "Data 2", "Data 3", … after the first one,
// "Data", each with the same header row, so that every sample appears exactly
// once and in order. An empty record gives the header row alone. With `info`,
// a last worksheet "Info" holds one line per InfoRow: the label in column A,
// the value in column B.
//
// Values are stored with 16 significant digits (the workbook library's
// precision), so a value read back may differ from the double given by up to
// about 6e-16 of its size; the CSV writer keeps every double exactly. They
// are shown with the number formats "0.000" (time) and "0.0000"
// (temperatures); the cells keep the full value. A non-finite value (NaN,
// ±infinity) has no .xlsx number form and leaves its cell empty; the rest of
// its row is written as usual. Numbers are written the same whatever the
// process's C locale (decimal comma or point).
//
// How it works, and why:
//  - Everything is written in a private folder beside `path`
//    ("<path>.<hex>.saving"), removed with its contents on any failure or
//    cancel. An existing file at `path` is replaced, and left as it was on
//    failure. Columns of different lengths are refused before any file is
//    touched.
//  - The rows are handed to the workbook packer, a helper program of our
//    own started as a process of its own (see export/packing_protocol.h),
//    which writes them with the workbook library and packs the file. The
//    library leaves files open when packing fails and cannot be interrupted,
//    so the packer's end releases every descriptor and byte it took, and a
//    cancel kills it at once. Nothing of the library runs in this process.
//  - The packer spills the rows uncompressed into unnamed temporary files in
//    that folder (about 230 MB per million samples); packing them needs a
//    second copy of one worksheet's spill (up to about 240 MB) and the
//    workbook itself (about 50 MB per million samples). The spill's write
//    errors are checked after every row.
//  - The packed workbook is then read back in full (every part inflated and
//    its CRC checked, every cell compared with the record), because the
//    library does not check some of its own temporary writes, and flushed to
//    the disk before it is renamed into place. A workbook that does not hold
//    exactly the record is never put in place.
//
// Cancelling: once `stop` is triggered the save stops its work within a few
// milliseconds while writing rows or reading back, and within 20 ms while
// packing (the packer is killed); it then releases what it took and throws
// ExportCancelled, leaving nothing behind. Releasing the temporary files of a
// million samples takes the file system up to a few hundred milliseconds. A
// stop after the file is in place has no effect.
//
// Safe to run on any thread, and several saves may run at once. A packer
// that cannot be started fails the save like any other failure.
void write_workbook(const std::filesystem::path& path, const ExportColumns& columns,
                    const WorkbookOptions& options = {});

}  // namespace halvorn::exporting
