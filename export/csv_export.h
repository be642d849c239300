#pragma once
// Writes a record, raw and filtered, to a CSV file.

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "export/export_common.h"
#include "export/workbook_export.h"

namespace halvorn::exporting {

struct CsvOptions {
    SaveProgress progress{};  // one stage: writing_rows
    std::stop_token stop{};   // cancels the save (see write_workbook)
    // With it, a "Time (local)" column follows "Time (s)": the text it gives
    // for each row's time (s), meant to be the sample's local date and time
    // in ISO 8601 with the UTC offset ("2026-12-17T03:00:00.125+01:00"); at
    // most 64 bytes, no comma. An empty field for a time that is not finite.
    std::function<std::string(double time_s)> local_time{};
};

// Writes the table to `path` as plain comma-separated text, nothing before
// its header (what describes the record goes beside it): the header row
// "Time (s),Channel1_Raw (C),Channel2_Raw (C),Channel1_Filtered (C),
// Channel2_Filtered (C)", then one line per sample, oldest first, every line
// ended by CR LF (RFC 4180, which spreadsheet programs expect).
//
// Each value is the shortest text that reads back as exactly the same double
// (std::to_chars): "0.1", "24.123456789012345", "-0", "5e-324", "1e+308".
// The decimal separator is always '.', whatever the process's locale. A
// non-finite value (NaN, ±infinity) leaves its field empty, as the workbook
// leaves its cell empty; the rest of its line is written as usual.
//
// The file is written in a private folder beside `path` and renamed over it
// once complete and flushed to the disk; an existing file at `path` is
// replaced, and left as it was on failure. Every write is checked: on failure
// it throws std::runtime_error "Cannot write "<path>": <reason>" in the
// system's words ("No space left on device") and leaves nothing behind.
// Columns of different lengths are refused before any file is touched. Needs
// about 90 MB of disk per million samples, and no more memory than a 1 MiB
// buffer.
//
// A triggered stop token ends the save within a few milliseconds with
// ExportCancelled, leaving nothing behind. Safe to run on any thread.
void write_csv(const std::filesystem::path& path, const ExportColumns& columns,
               const CsvOptions& options = {});

// The same for a table too long to hold: `rows_from(first, count)` gives the
// five columns of rows [first, first + count), valid until the next call;
// it is asked for `progress_interval` rows at a time, in order, and its
// exceptions reach the caller (the save then leaves nothing behind).
using RowBlocks = std::function<ExportColumns(std::size_t first, std::size_t count)>;
void write_csv(const std::filesystem::path& path, std::size_t rows, const RowBlocks& rows_from,
               const CsvOptions& options = {});

// Writes a small table (a record's events, see Table in workbook_export.h)
// to `path` as CSV in the same way and with the same guarantees: header
// row, CR LF line ends, each cell by the workbook's rule (cell_content:
// numbers on the 1e-9 grid as the shortest exact text, an empty field for an
// empty cell or an empty text); a text field goes through csv_text and is
// quoted when it holds a comma, a quote or a line end (its quotes doubled).
void write_table_csv(const std::filesystem::path& path, const Table& table);

// A text as a CSV field carries it without a spreadsheet program taking it
// for a formula: one that begins with '=', '+', '-', '@', a tab, a carriage
// return or a line feed gets a single quote in front ("=HYPERLINK(…)" → "'=HYPERLINK(…)"),
// as spreadsheet programs advise; any other text comes back as it is. Every
// text field of every CSV file this program writes goes through it (numbers
// are written as numbers and need none).
std::string csv_text(std::string_view text);

}  // namespace halvorn::exporting
