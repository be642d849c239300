#pragma once
// Writes a record, raw and filtered, to an .xlsx workbook.

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace halvorn::exporting {

// The five columns of the table; all the same length.
struct ExportColumns {
    std::span<const double> time;       // s
    std::span<const double> raw0;       // °C
    std::span<const double> raw1;       // °C
    std::span<const double> filtered0;  // °C
    std::span<const double> filtered1;  // °C
};

// Reports rows written so far out of the total; may be called often.
// write_workbook calls it after every `progress_interval` sample rows and once
// after the last one (done == total), never for an empty record. Writing the
// rows is only about the first third of the work: compressing them into the
// workbook and moving it into place follow the last call, with no further
// report. An exception thrown from it abandons the export like any other
// failure and reaches the caller unchanged.
using ExportProgress = std::function<void(std::size_t done, std::size_t total)>;
inline constexpr std::size_t progress_interval = 16'384;

// "Vendra_Data_filtered_YYYYMMDD_HHMMSS.xlsx" for the given local time.
std::string export_file_name(const std::tm& local_time);

// Most data rows one worksheet takes below its header row.
inline constexpr std::size_t max_rows_per_sheet = 1'048'575;

// Writes the table to `path`, through a temporary file in the same directory
// that replaces `path` only once complete. Throws std::runtime_error with a
// description on failure, leaving no file behind.
//
// The table: a header row "Time (s)", "Channel1_Raw (C)", "Channel2_Raw (C)",
// "Channel1_Filtered (C)", "Channel2_Filtered (C)", then one row per sample,
// oldest first, every value a number. A record longer than
// `max_rows_per_sheet` continues on further worksheets "Data 2", "Data 3", …
// after the first one, "Data", each with the same header row, so that every
// sample appears exactly once and in order. An empty record gives the header
// row alone.
//
// Values are stored with 16 significant digits, so a value read back may
// differ from the double given by up to about 6e-16 of its size. A non-finite
// value (NaN, ±infinity) has no .xlsx number form and leaves its cell empty;
// the rest of its row is written as usual.
//
// While it runs, the rows also spill uncompressed into unnamed temporary
// files in the target's directory: about 230 MB per million samples, on top
// of the workbook itself (about 50 MB per million samples).
//
// An existing file at `path` is replaced; on failure it is left as it was.
// Columns of different lengths are refused with std::runtime_error before any
// file is touched. Numbers are written the same whatever the process's
// C locale (decimal comma or point).
void write_workbook(const std::filesystem::path& path, const ExportColumns& columns,
                    const ExportProgress& progress = {});

// As above with at most `rows_per_sheet` (1 … max_rows_per_sheet) data rows
// per worksheet; the three-argument form uses max_rows_per_sheet.
void write_workbook(const std::filesystem::path& path, const ExportColumns& columns,
                    const ExportProgress& progress, std::size_t rows_per_sheet);

}  // namespace halvorn::exporting
