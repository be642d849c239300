#pragma once
// What the workbook and CSV tests share: records, running the Python readers,
// a disk that fills, a file size limit, and the process's open descriptors.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "export/export_common.h"

namespace halvorn::exporting::testing_support {

namespace fs = std::filesystem;

inline constexpr const char* python = "/usr/bin/python3";

std::string shell_quote(const std::string& text);
// Runs a shell command and returns its standard output; throws if it fails.
std::string run(const std::string& command);
// Empty if `python` can import `module`, otherwise what to install.
std::string python_module_problem(const std::string& module, const std::string& package);

struct Record {
    std::vector<double> time;
    processing::PerChannel<std::vector<double>> raw, filtered;

    ExportColumns columns() const {
        return {time, processing::column_views(raw), processing::column_views(filtered)};
    }
    std::size_t size() const { return time.size(); }
    // Appends one row, its values in table order (time, raw, filtered).
    void push(const std::array<double, table_columns>& row) {
        time.push_back(row[0]);
        for (std::size_t c = 0; c < processing::kChannels; ++c) {
            raw[c].push_back(row[1 + c]);
            filtered[c].push_back(row[1 + processing::kChannels + c]);
        }
    }
    // Row i in table order.
    std::vector<double> sample(std::size_t i) const {
        std::vector<double> row;
        for (const auto& column : columns().table()) row.push_back(column[i]);
        return row;
    }
};

// Samples whose values are distinct from row to row, so that a lost,
// repeated or reordered row shows.
Record numbered_record(std::size_t n);

// A fresh folder per test under the system's temporary folder, removed with
// its contents.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return path_; }
    std::set<std::string> names() const;

private:
    fs::path path_;
};

// The process's open descriptors as "fd -> what it points at". A save must
// leave this as it found it, whether it succeeded, failed or was cancelled.
std::map<int, std::string> open_descriptors();

// A small file system of `bytes` mounted on `folder`, in a mount namespace of
// this process's own so that it vanishes with the process whatever happens.
// Needs root (or CAP_SYS_ADMIN) and a single-threaded process. Returns what
// made it impossible, or "" once mounted.
std::string mount_small_disk(const fs::path& folder, std::size_t bytes);
void unmount_small_disk(const fs::path& folder);
// Bytes free on the file system of `folder`.
unsigned long long free_bytes(const fs::path& folder);

// Runs `job` in a child process in which no file may grow beyond `limit`
// bytes: a write past it fails with EFBIG ("File too large") instead of
// ending the process. Returns the text `job` returned, or throws if the child
// did not end normally.
std::string run_with_file_size_limit(unsigned long long limit,
                                     const std::function<std::string()>& job);

// The "row\t…" lines dump_workbook.py prints for the sheet named `sheet`
// (openpyxl's reading, kept as text so a test can compare rows of two files
// exactly as printed).
std::vector<std::string> dumped_sheet_rows(const fs::path& workbook, const std::string& sheet);

// A workbook as openpyxl reads it (tests/export/dump_workbook.py), the reader
// a user's own scripts would use.
using Cell = std::variant<std::monostate, double, std::string>;
using Row = std::vector<Cell>;  // without trailing empty cells

struct Sheet {
    std::string name;
    std::vector<Row> rows;  // in summary mode: the first two rows only
    // summary mode only
    std::size_t row_count = 0;
    std::size_t last_row_number = 0;
    double sum_a = 0;
    Row last;
};

// `mode` "full": every row; "summary": the first two rows, counts, the sum of
// column A and the last row, for workbooks too large to print.
std::vector<Sheet> read_workbook(const fs::path& file, const char* mode = "full");

// The uncompressed size of one part of a zip file.
unsigned long long zip_member_size(const fs::path& file, const std::string& member);

// Builds a de_DE.UTF-8 locale under `folder` and makes it the process's C
// locale, as a GUI toolkit does from the user's environment; "" on success,
// else why not. restore_classic_locale() undoes it.
std::string use_decimal_comma_locale(const fs::path& folder);
void restore_classic_locale();

}  // namespace halvorn::exporting::testing_support
