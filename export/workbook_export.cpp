#include "export/workbook_export.h"

#include "export/save_target.h"
#include "export/workbook_check.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <locale.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace halvorn::exporting {
namespace {

namespace fs = std::filesystem;
using detail::CellValue;
using detail::ExpectedSheet;
using detail::fail;
using detail::ProgressReporter;
using detail::quoted;
using detail::ScratchDir;
using detail::system_reason;
using detail::throw_if_cancelled;

// Wide enough for the longest header text.
constexpr double column_width = 22.0;
constexpr double info_label_width = 30.0;
constexpr double info_value_width = 50.0;

// Display formats; the cells keep the full value.
constexpr const char* time_format = "0.000";
constexpr const char* temperature_format = "0.0000";

// How the time of a million-sample save divides between its stages, as
// measured on the development machine: rows 30 %, packing 55 %, reading the
// workbook back 15 %.
constexpr ProgressReporter::Weights stage_weights{0.30, 0.55, 0.15};

// How often the rows loop looks at the stop token: a few milliseconds of work.
constexpr std::size_t rows_between_stop_checks = 1024;

// The workbook writer formats numbers with printf, which follows the C
// locale's decimal separator; a GUI toolkit usually sets that from the user's
// environment, where it may be a comma, which would make every number in the
// file unreadable. This switches the calling thread alone to the "C" locale
// for as long as it lives, leaving other threads undisturbed.
class ClassicLocaleForThisThread {
public:
    ClassicLocaleForThisThread() {
#if defined(_WIN32)
        previous_mode_ = _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
        if (const char* current = std::setlocale(LC_ALL, nullptr)) previous_ = current;
        std::setlocale(LC_ALL, "C");
#else
        classic_ = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (classic_ == static_cast<locale_t>(nullptr))
            throw std::runtime_error("Cannot prepare number formatting: " + system_reason(errno));
        previous_ = uselocale(classic_);
#endif
    }
    ~ClassicLocaleForThisThread() {
#if defined(_WIN32)
        if (!previous_.empty()) std::setlocale(LC_ALL, previous_.c_str());
        _configthreadlocale(previous_mode_);
#else
        uselocale(previous_);
        freelocale(classic_);
#endif
    }
    ClassicLocaleForThisThread(const ClassicLocaleForThisThread&) = delete;
    ClassicLocaleForThisThread& operator=(const ClassicLocaleForThisThread&) = delete;

private:
#if defined(_WIN32)
    int previous_mode_ = 0;
    std::string previous_;
#else
    locale_t classic_;
    locale_t previous_;
#endif
};

// A text as a workbook can hold it: valid UTF-8 without the control
// characters XML forbids. A port name or a file path may hold anything; each
// offending byte or character becomes U+FFFD rather than a corrupt file.
std::string workbook_text(std::string_view text) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            const bool allowed = byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r';
            if (allowed)
                out += static_cast<char>(byte);
            else
                out += replacement;
            ++i;
            continue;
        }
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
        bool valid = length > 0 && byte <= 0xF4 && i + length <= text.size();
        std::uint32_t code = valid ? byte & (0x7F >> length) : 0;
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && code >= smallest[length] && code <= 0x10FFFF &&
                !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE && code != 0xFFFF;
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += replacement;
            ++i;
        }
    }
    return out;
}

#if !defined(_WIN32)
// Bytes the process `pid` has read so far, from /proc/<pid>/io; -1 where that
// cannot be had.
long long bytes_read_by(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

// Packing's child process: killed and reaped by this object unless it was
// reaped already, whichever way the save ends.
class PackingChild {
public:
    PackingChild(pid_t pid, int report_fd) : pid_(pid), report_fd_(report_fd) {}
    ~PackingChild() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        ::close(report_fd_);
    }
    PackingChild(const PackingChild&) = delete;
    PackingChild& operator=(const PackingChild&) = delete;

    pid_t pid() const { return pid_; }
    int report_fd() const { return report_fd_; }

    // Waits for the child to end; its wait status.
    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_;
    int report_fd_;
};
#endif

// An open libxlsxwriter workbook in constant-memory mode. Unless packed, it is
// discarded on destruction without assembling anything.
class Workbook {
public:
    explicit Workbook(const ScratchDir& scratch)
        : target_(scratch.target()),
          file_name_(detail::utf8(scratch.file())),
          spill_folder_(detail::utf8(scratch.path())) {
        lxw_workbook_options options{};
        options.constant_memory = LXW_TRUE;
        options.tmpdir = spill_folder_.data();
        workbook_ = workbook_new_opt(file_name_.c_str(), &options);
        if (workbook_ == nullptr) fail(target_, lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
    }

    ~Workbook() { discard(); }

    Workbook(const Workbook&) = delete;
    Workbook& operator=(const Workbook&) = delete;

    lxw_worksheet* add_sheet(const std::string& name) {
        errno = 0;
        lxw_worksheet* sheet = workbook_add_worksheet(workbook_, name.c_str());
        if (sheet == nullptr)
            fail(target_, "cannot create the worksheet's temporary storage" +
                              (errno != 0 ? ": " + system_reason(errno) : std::string()));
        sheets_.push_back(sheet);
        return sheet;
    }

    lxw_format* number_format(const char* format) {
        lxw_format* added = workbook_add_format(workbook_);
        if (added == nullptr) fail(target_, lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
        format_set_num_format(added, format);
        return added;
    }

    void check(lxw_error error) const {
        if (error != LXW_NO_ERROR) fail(target_, lxw_strerror(error));
    }

    // The library writes each finished row into its spill file without
    // checking the write, so a full disk would go unnoticed until the workbook
    // came out short. Called after every row, with errno cleared before it:
    // the first failed write still has its reason in errno.
    void check_spill(const lxw_worksheet* sheet) const {
        if (sheet->optimize_tmpfile != nullptr && std::ferror(sheet->optimize_tmpfile))
            spill_failed(errno);
    }

    // Writes out what the spill files still buffer, so that nothing is lost
    // unseen and the packing child does not inherit half-written buffers.
    // Returns the bytes spilled in all.
    std::uint64_t flush_spills() const {
        std::uint64_t total = 0;
        for (const lxw_worksheet* sheet : sheets_) {
            std::FILE* spill = sheet->optimize_tmpfile;
            if (spill == nullptr) continue;
            errno = 0;
            if (std::fflush(spill) != 0 || std::ferror(spill)) spill_failed(errno);
#if !defined(_WIN32)
            const off_t size = ftello(spill);
            if (size > 0) total += static_cast<std::uint64_t>(size);
#endif
        }
        return total;
    }

    // Packs the rows into the workbook file. `progress` gets the part done
    // (0 … 1) where that can be measured.
    void pack(const std::stop_token& stop, const std::function<void(double)>& progress,
              std::uint64_t spilled) {
#if defined(_WIN32)
        (void)progress;
        (void)spilled;
        throw_if_cancelled(stop);
        lxw_workbook* workbook = workbook_;
        workbook_ = nullptr;  // closing frees it, whatever the outcome
        sheets_.clear();
        errno = 0;
        const lxw_error error = workbook_close(workbook);
        if (error != LXW_NO_ERROR) fail(target_, packing_failure(error, errno));
#else
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            fail(target_, "cannot start packing the workbook: " + system_reason(errno));
        const pid_t pid = ::fork();
        if (pid < 0) {
            const int error = errno;
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
            fail(target_, "cannot start packing the workbook: " + system_reason(error));
        }
        if (pid == 0) {
            // The child: pack, report, and end without running anything the
            // parent registered for its own exit.
            ::close(pipe_fds[0]);
#if defined(__linux__)
            // Ends with the thread that waits for it, should that thread die.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
            errno = 0;
            const lxw_error error = workbook_close(workbook_);
            const int report[2] = {static_cast<int>(error), errno};
            [[maybe_unused]] const ssize_t written = ::write(pipe_fds[1], report, sizeof report);
            ::_exit(error == LXW_NO_ERROR ? 0 : 1);
        }
        ::close(pipe_fds[1]);
        PackingChild child(pid, pipe_fds[0]);

        // The spill is read once to assemble each worksheet and the assembled
        // copy once more to compress it.
        const double expected_reads =
            2.0 * static_cast<double>(std::max<std::uint64_t>(spilled, 1));
        for (;;) {
            pollfd ready{child.report_fd(), POLLIN, 0};
            const int polled = ::poll(&ready, 1, 20);
            throw_if_cancelled(stop);
            if (polled > 0) break;
            if (polled < 0 && errno != EINTR)
                fail(target_, "cannot watch the packing of the workbook: " + system_reason(errno));
            if (progress) {
                const long long read = bytes_read_by(child.pid());
                if (read >= 0) progress(std::min(0.99, static_cast<double>(read) / expected_reads));
            }
        }
        int report[2] = {0, 0};
        ssize_t got = 0;
        do {
            got = ::read(child.report_fd(), report, sizeof report);
        } while (got < 0 && errno == EINTR);
        const int status = child.reap();
        if (got != static_cast<ssize_t>(sizeof report)) {
            std::string how = "the packing process ended unexpectedly";
            if (WIFSIGNALED(status)) how += " (signal " + std::to_string(WTERMSIG(status)) + ")";
            fail(target_, how);
        }
        const auto error = static_cast<lxw_error>(report[0]);
        if (error != LXW_NO_ERROR) fail(target_, packing_failure(error, report[1]));
        // This process's copy of the workbook was never packed: free it and
        // its spill files.
        discard();
#endif
    }

    // Frees the workbook without assembling anything, closing its spill files
    // (freeing a workbook leaves them open).
    void discard() {
        if (workbook_ == nullptr) return;
        for (lxw_worksheet* sheet : sheets_) {
            if (sheet->optimize_tmpfile != nullptr) {
                std::fclose(sheet->optimize_tmpfile);
                sheet->optimize_tmpfile = nullptr;
                sheet->file = nullptr;
            }
        }
        sheets_.clear();
        lxw_workbook_free(workbook_);
        workbook_ = nullptr;
    }

private:
    [[noreturn]] void spill_failed(int error) const {
        fail(target_, error != 0 ? system_reason(error)
                                 : std::string("a write to the temporary storage failed"));
    }

    // The library names file errors by its own codes ("Zip generic error
    // ZIP_ERRNO"); the system's reason, where there is one, says more.
    static std::string packing_failure(lxw_error error, int system_error) {
        switch (error) {
            case LXW_ERROR_ZIP_FILE_OPERATION:
            case LXW_ERROR_ZIP_FILE_ADD:
            case LXW_ERROR_ZIP_CLOSE:
            case LXW_ERROR_CREATING_XLSX_FILE:
            case LXW_ERROR_CREATING_TMPFILE:
            case LXW_ERROR_READING_TMPFILE:
                if (system_error != 0) return system_reason(system_error);
                break;
            default:
                break;
        }
        return lxw_strerror(error);
    }

    fs::path target_;
    std::string file_name_;
    std::string spill_folder_;
    lxw_workbook* workbook_ = nullptr;
    std::vector<lxw_worksheet*> sheets_;
};

std::string sheet_name(std::size_t index) {
    return index == 0 ? std::string("Data") : "Data " + std::to_string(index + 1);
}

}  // namespace

std::string export_file_name(const std::tm& local_time) {
    char text[64];
    const std::size_t length =
        std::strftime(text, sizeof text, "Vendra_Data_filtered_%Y%m%d_%H%M%S.xlsx", &local_time);
    return std::string(text, length);
}

namespace {

void write(const fs::path& path, const ExportColumns& columns, const WorkbookOptions& options,
           const ExportProgress& rows_progress) {
    if (options.rows_per_sheet == 0 || options.rows_per_sheet > max_rows_per_sheet)
        throw std::invalid_argument("rows per worksheet out of range: " +
                                    std::to_string(options.rows_per_sheet));
    detail::check_same_length(path, columns);
    throw_if_cancelled(options.stop);

    const std::array<std::span<const double>, 5> table = {columns.time, columns.raw0, columns.raw1,
                                                          columns.filtered0, columns.filtered1};
    const std::size_t total = columns.time.size();
    const std::size_t rows_per_sheet = options.rows_per_sheet;
    const std::size_t sheet_count = total == 0 ? 1 : (total + rows_per_sheet - 1) / rows_per_sheet;
    const std::stop_token& stop = options.stop;
    ProgressReporter reporter(stage_weights, total, options.progress, rows_progress);
    reporter.rows(0);

    std::vector<std::pair<std::string, std::string>> info_texts;  // label, text value
    for (const InfoRow& row : options.info) {
        const std::string* text = std::get_if<std::string>(&row.value);
        info_texts.emplace_back(workbook_text(row.label),
                                text ? workbook_text(*text) : std::string());
    }

    const ClassicLocaleForThisThread classic_numbers;
    ScratchDir scratch(path);
    Workbook workbook(scratch);
    lxw_format* time_cells = workbook.number_format(time_format);
    lxw_format* temperature_cells = workbook.number_format(temperature_format);
    const std::array<lxw_format*, 5> formats = {time_cells, temperature_cells, temperature_cells,
                                                temperature_cells, temperature_cells};

    std::size_t sample = 0;
    for (std::size_t s = 0; s < sheet_count; ++s) {
        lxw_worksheet* sheet = workbook.add_sheet(sheet_name(s));
        workbook.check(worksheet_set_column(sheet, 0, 0, column_width, time_cells));
        workbook.check(worksheet_set_column(sheet, 1, static_cast<lxw_col_t>(table.size() - 1),
                                            column_width, temperature_cells));
        worksheet_freeze_panes(sheet, 1, 0);
        for (lxw_col_t c = 0; c < table.size(); ++c)
            workbook.check(worksheet_write_string(sheet, 0, c, header_texts[c], nullptr));

        const std::size_t end = std::min(total, sample + rows_per_sheet);
        for (lxw_row_t row = 1; sample < end; ++sample, ++row) {
            errno = 0;
            for (lxw_col_t c = 0; c < table.size(); ++c) {
                const double value = table[c][sample];
                if (std::isfinite(value))
                    workbook.check(worksheet_write_number(sheet, row, c, value, formats[c]));
            }
            workbook.check_spill(sheet);
            if ((sample + 1) % rows_between_stop_checks == 0) throw_if_cancelled(stop);
            if ((sample + 1) % progress_interval == 0 || sample + 1 == total)
                reporter.rows(sample + 1);
        }
    }

    if (!options.info.empty()) {
        lxw_worksheet* sheet = workbook.add_sheet("Info");
        workbook.check(worksheet_set_column(sheet, 0, 0, info_label_width, nullptr));
        workbook.check(worksheet_set_column(sheet, 1, 1, info_value_width, nullptr));
        for (std::size_t i = 0; i < options.info.size(); ++i) {
            const auto row = static_cast<lxw_row_t>(i);
            errno = 0;
            workbook.check(
                worksheet_write_string(sheet, row, 0, info_texts[i].first.c_str(), nullptr));
            if (const double* number = std::get_if<double>(&options.info[i].value)) {
                if (std::isfinite(*number))
                    workbook.check(worksheet_write_number(sheet, row, 1, *number, nullptr));
            } else {
                workbook.check(
                    worksheet_write_string(sheet, row, 1, info_texts[i].second.c_str(), nullptr));
            }
            workbook.check_spill(sheet);
        }
    }

    const std::uint64_t spilled = workbook.flush_spills();
    throw_if_cancelled(stop);
    reporter.stage(ExportStage::packing, 0);
    workbook.pack(
        stop, [&](double part) { reporter.stage(ExportStage::packing, part); }, spilled);

    // What the workbook must hold, cell by cell.
    std::vector<ExpectedSheet> expected;
    for (std::size_t s = 0; s < sheet_count; ++s) {
        const std::size_t first = s * rows_per_sheet;
        const std::size_t rows = std::min(total - std::min(total, first), rows_per_sheet);
        expected.push_back({sheet_name(s), 1 + rows, table.size(),
                            [&table, first](std::size_t row, std::size_t column) -> CellValue {
                                if (row == 0) return std::string(header_texts[column]);
                                const double value = table[column][first + row - 1];
                                if (std::isfinite(value)) return value;
                                return {};
                            }});
    }
    if (!options.info.empty()) {
        expected.push_back(
            {"Info", options.info.size(), 2, [&](std::size_t row, std::size_t column) -> CellValue {
                 if (column == 0) return info_texts[row].first;
                 if (const double* number = std::get_if<double>(&options.info[row].value))
                     return std::isfinite(*number) ? CellValue(*number) : CellValue();
                 return info_texts[row].second;
             }});
    }
    reporter.stage(ExportStage::checking, 0);
    try {
        detail::check_workbook(scratch.file(), expected, stop,
                               [&](double part) { reporter.stage(ExportStage::checking, part); });
    } catch (const detail::WorkbookDefect& defect) {
        fail(path, std::string("the packed workbook does not hold the record: ") + defect.what());
    }
    throw_if_cancelled(stop);
    scratch.commit();
}

}  // namespace

void write_workbook(const fs::path& path, const ExportColumns& columns,
                    const WorkbookOptions& options) {
    write(path, columns, options, {});
}

void write_workbook(const fs::path& path, const ExportColumns& columns,
                    const ExportProgress& progress) {
    write_workbook(path, columns, progress, max_rows_per_sheet);
}

void write_workbook(const fs::path& path, const ExportColumns& columns,
                    const ExportProgress& progress, std::size_t rows_per_sheet) {
    WorkbookOptions options;
    options.rows_per_sheet = rows_per_sheet;
    write(path, columns, options, progress);
}

}  // namespace halvorn::exporting
