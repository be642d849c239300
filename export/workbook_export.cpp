#include "export/workbook_export.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <locale.h>

namespace halvorn::exporting {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 5> header_texts = {
    "Time (s)", "Channel1_Raw (C)", "Channel2_Raw (C)", "Channel1_Filtered (C)",
    "Channel2_Filtered (C)"};

// Wide enough for the longest header text.
constexpr double column_width = 22.0;

// libxlsxwriter takes file names as UTF-8 (it widens them itself on Windows).
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::string quoted(const fs::path& path) {
    std::string text = utf8(path);
    text.insert(text.begin(), '"');
    text.push_back('"');
    return text;
}

[[noreturn]] void fail(const fs::path& path, const std::string& reason) {
    throw std::runtime_error("Cannot write " + quoted(path) + ": " + reason);
}

std::FILE* open_new_file(const fs::path& path) {
#if defined(_WIN32)
    return _wfopen(path.c_str(), L"wbx");
#else
    return std::fopen(path.c_str(), "wbx");
#endif
}

// Creates an empty, not yet existing file next to `target` and returns its
// path. Creating it ourselves (rather than leaving that to the workbook writer
// at the very end) reports an unwritable directory before any work is done,
// and with the system's own words for it.
fs::path create_temporary_beside(const fs::path& target) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    constexpr int attempts = 16;
    int error = 0;
    for (int i = 0; i < attempts; ++i) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%016llx.part",
                      static_cast<unsigned long long>(random()));
        fs::path candidate = target;
        candidate += suffix;
        errno = 0;
        if (std::FILE* file = open_new_file(candidate)) {
            std::fclose(file);
            return candidate;
        }
        error = errno;
        if (error != EEXIST) break;
    }
    fail(target, std::generic_category().message(error != 0 ? error : EIO));
}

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
            throw std::runtime_error("Cannot prepare number formatting: " +
                                     std::generic_category().message(errno));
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

// A new, empty file next to the target that the workbook is written to and
// that replaces the target once complete. Removed unless it has replaced it.
class TemporaryFile {
public:
    explicit TemporaryFile(const fs::path& target)
        : target_(target), path_(create_temporary_beside(target)) {}
    ~TemporaryFile() {
        if (!committed_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const fs::path& path() const { return path_; }

    void replace_target() {
        std::error_code error;
        fs::rename(path_, target_, error);
        if (error) fail(target_, error.message());
        committed_ = true;
    }

private:
    fs::path target_;
    fs::path path_;
    bool committed_ = false;
};

// An open libxlsxwriter workbook in constant-memory mode. Unless closed, it is
// discarded on destruction without assembling anything.
class Workbook {
public:
    Workbook(const fs::path& target, const fs::path& file)
        : target_(target),
          file_name_(utf8(file)),
          directory_(target.parent_path().empty() ? fs::path(".") : target.parent_path()),
          directory_name_(utf8(directory_)) {
        // Worksheet rows spill to files in the target's own directory: that is
        // where the user has room for the result, whereas the system's
        // temporary directory may live in memory.
        lxw_workbook_options options{};
        options.constant_memory = LXW_TRUE;
        options.tmpdir = directory_name_.data();
        workbook_ = workbook_new_opt(file_name_.c_str(), &options);
        if (workbook_ == nullptr) fail(target_, lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
    }

    ~Workbook() {
        if (workbook_ == nullptr) return;
        // Freeing a workbook leaves its worksheets' spill files open, so they
        // are closed here first.
        for (lxw_worksheet* sheet : sheets_) {
            if (sheet->optimize_tmpfile != nullptr) {
                std::fclose(sheet->optimize_tmpfile);
                sheet->optimize_tmpfile = nullptr;
                sheet->file = nullptr;
            }
        }
        lxw_workbook_free(workbook_);
    }

    Workbook(const Workbook&) = delete;
    Workbook& operator=(const Workbook&) = delete;

    lxw_worksheet* add_sheet(const std::string& name) {
        lxw_worksheet* sheet = workbook_add_worksheet(workbook_, name.c_str());
        if (sheet == nullptr)
            fail(target_, "cannot create the worksheet's temporary storage in " +
                              quoted(directory_));
        sheets_.push_back(sheet);
        return sheet;
    }

    void check(lxw_error error) const {
        if (error != LXW_NO_ERROR) fail(target_, lxw_strerror(error));
    }

    // Assembles the workbook into its file.
    void close() {
        lxw_workbook* workbook = workbook_;
        workbook_ = nullptr;  // closing frees it, whatever the outcome
        sheets_.clear();
        check(workbook_close(workbook));
    }

private:
    fs::path target_;
    std::string file_name_;
    fs::path directory_;
    std::string directory_name_;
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

void write_workbook(const fs::path& path, const ExportColumns& columns,
                    const ExportProgress& progress) {
    write_workbook(path, columns, progress, max_rows_per_sheet);
}

void write_workbook(const fs::path& path, const ExportColumns& columns,
                    const ExportProgress& progress, std::size_t rows_per_sheet) {
    if (rows_per_sheet == 0 || rows_per_sheet > max_rows_per_sheet)
        throw std::invalid_argument("rows per worksheet out of range: " +
                                    std::to_string(rows_per_sheet));

    const std::array<std::span<const double>, 5> table = {
        columns.time, columns.raw0, columns.raw1, columns.filtered0, columns.filtered1};
    const std::size_t total = columns.time.size();
    for (const auto& column : table) {
        if (column.size() != total) {
            std::string sizes;
            for (const auto& c : table)
                sizes += (sizes.empty() ? "" : ", ") + std::to_string(c.size());
            fail(path, "the columns differ in length (" + sizes + " samples)");
        }
    }

    const ClassicLocaleForThisThread classic_numbers;
    TemporaryFile file(path);
    Workbook workbook(path, file.path());

    const std::size_t sheet_count =
        total == 0 ? 1 : (total + rows_per_sheet - 1) / rows_per_sheet;
    std::size_t sample = 0;
    for (std::size_t s = 0; s < sheet_count; ++s) {
        lxw_worksheet* sheet = workbook.add_sheet(sheet_name(s));
        workbook.check(worksheet_set_column(sheet, 0, header_texts.size() - 1, column_width,
                                            nullptr));
        worksheet_freeze_panes(sheet, 1, 0);
        for (lxw_col_t c = 0; c < header_texts.size(); ++c)
            workbook.check(worksheet_write_string(sheet, 0, c, header_texts[c], nullptr));

        const std::size_t end = std::min(total, sample + rows_per_sheet);
        for (lxw_row_t row = 1; sample < end; ++sample, ++row) {
            for (lxw_col_t c = 0; c < table.size(); ++c) {
                const double value = table[c][sample];
                if (std::isfinite(value))
                    workbook.check(worksheet_write_number(sheet, row, c, value, nullptr));
            }
            if (progress && ((sample + 1) % progress_interval == 0 || sample + 1 == total))
                progress(sample + 1, total);
        }
    }

    workbook.close();
    file.replace_target();
}

}  // namespace halvorn::exporting
