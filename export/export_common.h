#pragma once
// What the workbook and the CSV writer share: the table they write, how they
// report progress, and how a save is cancelled.

#include <cstddef>
#include <exception>
#include <functional>
#include <span>

namespace halvorn::exporting {

// The five columns of the table; all the same length.
struct ExportColumns {
    std::span<const double> time;       // s
    std::span<const double> raw0;       // °C
    std::span<const double> raw1;       // °C
    std::span<const double> filtered0;  // °C
    std::span<const double> filtered1;  // °C
};

// The header row of every table, in column order.
inline constexpr const char* header_texts[5] = {"Time (s)", "Channel1_Raw (C)", "Channel2_Raw (C)",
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
