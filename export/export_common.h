#pragma once
// What the workbook and the CSV writer share: the table they write, how they
// report progress, and how a save is cancelled.

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <span>

#include "processing/per_channel.h"

namespace halvorn::exporting {

// Number of columns of the table: the time, then each channel raw, then
// each channel filtered.
inline constexpr std::size_t table_columns = 1 + 2 * processing::kChannels;

// The columns of the table; all the same length.
struct ExportColumns {
    std::span<const double> time;                              // s
    processing::PerChannel<std::span<const double>> raw;       // °C
    processing::PerChannel<std::span<const double>> filtered;  // °C

    // The columns in table order (as header_texts names them).
    std::array<std::span<const double>, table_columns> table() const {
        std::array<std::span<const double>, table_columns> out;
        out[0] = time;
        for (std::size_t c = 0; c < processing::kChannels; ++c) {
            out[1 + c] = raw[c];
            out[1 + processing::kChannels + c] = filtered[c];
        }
        return out;
    }
    // Rows [first, first + count) of every column.
    ExportColumns rows(std::size_t first, std::size_t count) const {
        ExportColumns out{time.subspan(first, count), {}, {}};
        for (std::size_t c = 0; c < processing::kChannels; ++c) {
            out.raw[c] = raw[c].subspan(first, count);
            out.filtered[c] = filtered[c].subspan(first, count);
        }
        return out;
    }
};

// The header row of every table, in column order.
inline constexpr const char* header_texts[table_columns] = {"Time (s)", "Channel1_Raw (C)", "Channel2_Raw (C)",
                                                            "Channel1_Filtered (C)", "Channel2_Filtered (C)"};

// Sample rows between two progress reports while rows are written.
inline constexpr std::size_t progress_interval = 16'384;

// What a save is doing. A CSV save only writes rows; a workbook is then
// packed (compressed into its .xlsx file) and checked (read back in full).
enum class ExportStage { writing_rows, packing, checking };

struct ExportStatus {
    ExportStage stage;
    std::size_t rows_done;   // sample rows written so far
    std::size_t rows_total;  // sample rows in the record
    double fraction;         // of the whole save, 0 … 1, never decreasing
};

// Reports how far a save has got: once as each stage begins, after every
// `progress_interval` sample rows and after the last one, and about every
// 50 ms while a workbook is packed or checked. Called on the saving thread.
// An exception thrown from it abandons the save and reaches the caller
// unchanged.
using SaveProgress = std::function<void(const ExportStatus&)>;

// Thrown by a save whose stop token was triggered before the file was in
// place. The save has then left nothing behind: no file, no temporary file,
// and an earlier file of the same name as it was. Not a std::runtime_error,
// so that a handler of failures does not take a cancel for one; catch it
// first.
class ExportCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "Save cancelled"; }
};

}  // namespace halvorn::exporting
