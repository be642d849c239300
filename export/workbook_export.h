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
using ExportProgress = std::function<void(std::size_t done, std::size_t total)>;

// "Vendra_Data_filtered_YYYYMMDD_HHMMSS.xlsx" for the given local time.
std::string export_file_name(const std::tm& local_time);

// Most data rows one worksheet takes below its header row.
inline constexpr std::size_t max_rows_per_sheet = 1'048'575;

// Writes the table to `path`, through a temporary file in the same directory
// that replaces `path` only once complete. Throws std::runtime_error with a
// description on failure, leaving no file behind.
void write_workbook(const std::filesystem::path& path, const ExportColumns& columns,
                    const ExportProgress& progress = {});

}  // namespace halvorn::exporting
