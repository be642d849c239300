#pragma once
// Exports straight from a recording file, for records too long to hold: the
// command line's `export --csv`. The result is the window's CSV save of the
// same recording opened, row for row and byte for byte (the same stretches,
// the same filter, the same writer, the same sidecars), while memory stays
// a few MB whatever the record's length: samples are read in blocks, kept
// in scratch files beside the output, filtered block by block and written
// out in order.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <stop_token>
#include <vector>

#include "export/export_common.h"
#include "export/workbook_export.h"
#include "session/recording_session.h"

namespace halvorn::session {

struct FileExportOptions {
    bool filtering = true;
    double cutoff_hz = defaults::cutoff_hz;
    SaveSpan span;                       // rows cut after filtering the whole record
    exporting::SaveProgress progress{};  // called on the exporting thread
    std::stop_token stop{};              // cancels: ExportCancelled, nothing left behind
    // A recording another copy is still writing: refused, or written as its
    // last commit left it.
    recording::WhileWritten while_written = recording::WhileWritten::refuse;
};

struct FileExportResult {
    std::size_t rows = 0;  // sample rows written; none, and nothing written, for a span without samples
    std::size_t samples = 0;  // in the record
    double first_time = 0.0;  // s, of the record's first and last sample
    double last_time = 0.0;
    // The recording holds a value the store would not filter as it is
    // (never, for files of this program): nothing was written, and the
    // caller exports through the session instead.
    bool needs_whole_record = false;
};

// Writes `recording` to `out` as CSV. Throws recording::RecordingError for a
// file that is not a readable recording, std::runtime_error for a failed
// write (nothing left behind), exporting::ExportCancelled on a stop.
FileExportResult export_recording_csv(const std::filesystem::path& recording, const std::filesystem::path& out,
                                      const FileExportOptions& options);

// The record's small tables beside a CSV: "run.csv" → "run.events.csv".
void write_csv_sidecars(const std::filesystem::path& csv, const std::vector<exporting::Table>& tables);

// What the record is, beside a CSV that has only its numbers: "run.csv" →
// "run.info.txt", one line "label: value" per line of the workbook's Info
// sheet (start time, port, samples, rates and their stretches, cutoff,
// filtering on or off, the board's silent and lost stretches…), numbers as
// the shortest text that reads back exactly, UTF-8, CR LF. Replaced whole
// or left as it was; throws std::runtime_error "Cannot write "<path>": …".
std::filesystem::path csv_info_path(const std::filesystem::path& csv);
void write_csv_info(const std::filesystem::path& csv, const std::vector<exporting::InfoRow>& info);

// How a save of a span describes it, the window's and the file export's
// alike: as itself, not as the whole record.
//
// The stretches as far as they lie in rows [first, last): each cut to them,
// those outside left out.
std::vector<processing::Stretch> stretches_within(const std::vector<processing::Stretch>& stretches,
                                                  std::size_t first, std::size_t last);
// Sets the number of the Info line `label` (added at the end when missing).
void set_info_number(std::vector<exporting::InfoRow>& info, const std::string& label, double value);
// Keeps of the Info's "Board silent" and "Board lost" lines those of the
// outages placed from `from` to `to` (s, both included), and counts them in
// "Board silent or lost". `outages` are the record's, in the order of its lines.
void keep_span_outages(std::vector<exporting::InfoRow>& info,
                       const std::vector<RecordingSession::LinkOutage>& outages, double from, double to);

// `text` with every ISO 8601 date and time in it that carries its zone
// ("…+00:00", "…Z") written as the same moment in this computer's zone,
// as local_time_text writes it: every time a save shows is in one zone.
std::string local_zone_text(const std::string& text);

// Values computed from the record's (filtered temperatures) put on its
// 1e-9 grid in place, as every number written is (text/numbers.h).
void on_grid(std::span<double> values);

}  // namespace halvorn::session
