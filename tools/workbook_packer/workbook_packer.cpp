// The workbook packer: writes the table it reads on its standard input to a
// .xlsx workbook with libxlsxwriter and packs it, then ends. What it reads and
// answers is in export/packing_protocol.h; write_workbook starts it, reads the
// workbook back and puts it in place.
//
// Why a process of its own: the workbook library leaves files open when
// packing fails and cannot be interrupted while it packs. Here a cancel is a
// kill, and the end of this process gives back every descriptor and byte the
// library took, whatever happened. It runs in the "C" locale (it never sets
// another), so the library's printf writes every number with a point.

#include "export/export_common.h"
#include "export/packing_protocol.h"
#include "export/workbook_export.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>
#if defined(__linux__)
#include <signal.h>
#include <sys/prctl.h>
#endif
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#endif

namespace {

using namespace halvorn::exporting;

// Wide enough for the longest header text.
constexpr double column_width = 22.0;
constexpr double info_label_width = 30.0;
constexpr double info_value_width = 50.0;
constexpr double local_time_width = 30.0;

// Display formats; the cells keep the full value.
constexpr const char* time_format = "0.000";
constexpr const char* temperature_format = "0.0000";

// Rows read from the input at a time.
constexpr std::size_t rows_per_read = 1024;

// Ends the packer with a "failed" report.
struct Failure {
    std::string reason;
};

std::string system_reason(int error) { return std::generic_category().message(error); }

// Reads the input to the byte; its end before the table's is a failure.
class Input {
public:
    void read(void* data, std::size_t length) {
        auto* at = static_cast<char*>(data);
        while (length > 0) {
            const ssize_t got = ::read(STDIN_FILENO, at, length);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw Failure{"cannot read the table: " + system_reason(errno)};
            if (got == 0) throw Failure{"the table ended early"};
            at += got;
            length -= static_cast<std::size_t>(got);
        }
    }
    template <typename T>
    T value() {
        T v{};
        read(&v, sizeof v);
        return v;
    }
    std::string text() {
        const auto length = value<std::uint64_t>();
        if (length > (1u << 20)) throw Failure{"a text of the table is too long"};
        std::string t(static_cast<std::size_t>(length), '\0');
        read(t.data(), t.size());
        return t;
    }
};

void report(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nobody listens any more; the exit status still tells
        done += static_cast<std::size_t>(written);
    }
}

// An open libxlsxwriter workbook in constant-memory mode.
class Workbook {
public:
    Workbook(const std::string& file, std::string spill_folder) : spill_folder_(std::move(spill_folder)) {
        lxw_workbook_options options{};
        options.constant_memory = LXW_TRUE;
        options.tmpdir = spill_folder_.data();
        workbook_ = workbook_new_opt(file.c_str(), &options);
        if (workbook_ == nullptr) throw Failure{lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED)};
    }
    // The process ends right after; its end closes whatever the library left
    // open, and write_workbook removes the files.
    ~Workbook() = default;
    Workbook(const Workbook&) = delete;
    Workbook& operator=(const Workbook&) = delete;

    lxw_worksheet* add_sheet(const std::string& name) {
        errno = 0;
        lxw_worksheet* sheet = workbook_add_worksheet(workbook_, name.c_str());
        if (sheet == nullptr)
            throw Failure{"cannot create the worksheet's temporary storage" +
                          (errno != 0 ? ": " + system_reason(errno) : std::string())};
        sheets_.push_back(sheet);
        return sheet;
    }

    lxw_format* number_format(const char* format) {
        lxw_format* added = workbook_add_format(workbook_);
        if (added == nullptr) throw Failure{lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED)};
        format_set_num_format(added, format);
        return added;
    }

    static void check(lxw_error error) {
        if (error != LXW_NO_ERROR) throw Failure{lxw_strerror(error)};
    }

    // The library writes each finished row into its spill file without
    // checking the write, so a full disk would go unnoticed until the workbook
    // came out short. Called after every row, with errno cleared before it:
    // the first failed write still has its reason in errno.
    static void check_spill(const lxw_worksheet* sheet) {
        if (sheet->optimize_tmpfile != nullptr && std::ferror(sheet->optimize_tmpfile))
            spill_failed(errno);
    }

    // Writes out what the spill files still buffer, so that nothing is lost
    // unseen. Returns the bytes spilled in all.
    std::uint64_t flush_spills() const {
        std::uint64_t total = 0;
        for (const lxw_worksheet* sheet : sheets_) {
            std::FILE* spill = sheet->optimize_tmpfile;
            if (spill == nullptr) continue;
            errno = 0;
            if (std::fflush(spill) != 0 || std::ferror(spill)) spill_failed(errno);
            const off_t size = ftello(spill);
            if (size > 0) total += static_cast<std::uint64_t>(size);
        }
        return total;
    }

    // Assembles and compresses the workbook file.
    void pack() {
        // The library copies each worksheet's spill into an assembled copy
        // without checking those writes, then frees the spill and compresses
        // the copy into the file, checking those. Holding the spill until the
        // packer ends keeps a disk that was too full for the copy full for
        // the file too, so that the library reports the system's reason ("No
        // space left on device") instead of packing a worksheet cut short.
        for (const lxw_worksheet* sheet : sheets_)
            if (sheet->optimize_tmpfile != nullptr) ::dup(fileno(sheet->optimize_tmpfile));
        lxw_workbook* workbook = workbook_;
        workbook_ = nullptr;  // closing frees it, whatever the outcome
        errno = 0;
        const lxw_error error = workbook_close(workbook);
        if (error != LXW_NO_ERROR) throw Failure{packing_failure(error, errno)};
    }

private:
    [[noreturn]] static void spill_failed(int error) {
        throw Failure{error != 0 ? system_reason(error)
                                 : std::string("a write to the temporary storage failed")};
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

    std::string spill_folder_;
    lxw_workbook* workbook_ = nullptr;
    std::vector<lxw_worksheet*> sheets_;
};

struct InfoLine {
    std::string label;
    packing::InfoKind kind = packing::info_empty;
    std::string text;
    double number = 0;
};

void pack(Input& input, const std::string& file, const std::string& spill_folder) {
    if (input.value<std::uint64_t>() != packing::magic)
        throw Failure{"the table comes from another build of the program"};
    const auto total = input.value<std::uint64_t>();
    const auto rows_per_sheet = input.value<std::uint64_t>();
    const auto local_time_flag = input.value<std::uint64_t>();
    const auto info_count = input.value<std::uint64_t>();
    if (local_time_flag > 1) throw Failure{"a local time flag out of range"};
    const bool local_time = local_time_flag == 1;
    if (rows_per_sheet == 0 || rows_per_sheet > max_rows_per_sheet)
        throw Failure{"rows per worksheet out of range: " + std::to_string(rows_per_sheet)};
    std::vector<InfoLine> info;
    for (std::uint64_t i = 0; i < info_count; ++i) {
        InfoLine& line = info.emplace_back();
        line.label = input.text();
        line.kind = static_cast<packing::InfoKind>(input.value<std::uint8_t>());
        if (line.kind == packing::info_text)
            line.text = input.text();
        else if (line.kind == packing::info_number)
            line.number = input.value<double>();
        else if (line.kind != packing::info_empty)
            throw Failure{"an info line of unknown kind"};
    }

    struct Table {
        std::string name;
        std::vector<std::string> header;
        std::vector<InfoLine> cells;  // row by row; only kind, text and number are used
    };
    const auto table_count = input.value<std::uint64_t>();
    if (table_count > 16) throw Failure{"too many worksheets"};
    std::vector<Table> tables(static_cast<std::size_t>(table_count));
    for (Table& t : tables) {
        t.name = input.text();
        const auto rows = input.value<std::uint64_t>();
        const auto columns = input.value<std::uint64_t>();
        if (rows > max_rows_per_sheet || columns == 0 || columns > 64) throw Failure{"a worksheet out of range"};
        t.header.resize(static_cast<std::size_t>(columns));
        for (std::string& title : t.header) title = input.text();
        t.cells.resize(static_cast<std::size_t>(rows * columns));
        for (InfoLine& cell : t.cells) {
            cell.kind = static_cast<packing::InfoKind>(input.value<std::uint8_t>());
            if (cell.kind == packing::info_text)
                cell.text = input.text();
            else if (cell.kind == packing::info_number)
                cell.number = input.value<double>();
            else if (cell.kind != packing::info_empty)
                throw Failure{"a cell of unknown kind"};
        }
    }

    Workbook workbook(file, spill_folder);
    lxw_format* time_cells = workbook.number_format(time_format);
    lxw_format* temperature_cells = workbook.number_format(temperature_format);
    const std::array<lxw_format*, packing::columns> formats = {
        time_cells, temperature_cells, temperature_cells, temperature_cells, temperature_cells};

    const std::uint64_t sheet_count = total == 0 ? 1 : (total + rows_per_sheet - 1) / rows_per_sheet;
    // With local time, its text column follows the time's: the numbers'
    // columns move one to the right.
    const lxw_col_t shift = local_time ? 1 : 0;
    const std::size_t row_bytes =
        packing::columns * sizeof(double) + (local_time ? packing::local_time_bytes : 0);
    std::vector<char> rows(rows_per_read * row_bytes);
    std::size_t buffered = 0;
    std::size_t next = 0;
    std::uint64_t sample = 0;
    for (std::uint64_t s = 0; s < sheet_count; ++s) {
        lxw_worksheet* sheet = workbook.add_sheet(packing::data_sheet_name(s));
        Workbook::check(worksheet_set_column(sheet, 0, 0, column_width, time_cells));
        if (local_time) Workbook::check(worksheet_set_column(sheet, 1, 1, local_time_width, nullptr));
        Workbook::check(worksheet_set_column(sheet, 1 + shift, packing::columns - 1 + shift, column_width,
                                             temperature_cells));
        worksheet_freeze_panes(sheet, 1, 0);
        for (lxw_col_t c = 0; c < packing::columns; ++c)
            Workbook::check(worksheet_write_string(sheet, 0, c == 0 ? 0 : c + shift, header_texts[c], nullptr));
        if (local_time) Workbook::check(worksheet_write_string(sheet, 0, 1, packing::local_time_header, nullptr));

        const std::uint64_t end = std::min(total, sample + rows_per_sheet);
        for (lxw_row_t row = 1; sample < end; ++sample, ++row) {
            if (next == buffered) {
                buffered = static_cast<std::size_t>(
                    std::min<std::uint64_t>(rows_per_read, total - sample));
                input.read(rows.data(), buffered * row_bytes);
                next = 0;
            }
            const char* const bytes = rows.data() + next++ * row_bytes;
            std::array<double, packing::columns> values;
            std::memcpy(values.data(), bytes, sizeof values);
            errno = 0;
            for (lxw_col_t c = 0; c < packing::columns; ++c)
                if (std::isfinite(values[c]))
                    Workbook::check(worksheet_write_number(sheet, row, c == 0 ? 0 : c + shift, values[c], formats[c]));
            if (local_time) {
                const char* const text = bytes + sizeof values;
                const std::string local(text, strnlen(text, packing::local_time_bytes));
                if (!local.empty()) Workbook::check(worksheet_write_string(sheet, row, 1, local.c_str(), nullptr));
            }
            Workbook::check_spill(sheet);
        }
    }

    for (const Table& t : tables) {
        lxw_worksheet* sheet = workbook.add_sheet(t.name);
        const auto columns = static_cast<lxw_col_t>(t.header.size());
        Workbook::check(worksheet_set_column(sheet, 0, columns - 1, column_width, nullptr));
        worksheet_freeze_panes(sheet, 1, 0);
        for (lxw_col_t c = 0; c < columns; ++c)
            Workbook::check(worksheet_write_string(sheet, 0, c, t.header[c].c_str(), nullptr));
        for (std::size_t i = 0; i < t.cells.size(); ++i) {
            const auto row = static_cast<lxw_row_t>(1 + i / t.header.size());
            const auto column = static_cast<lxw_col_t>(i % t.header.size());
            errno = 0;
            if (t.cells[i].kind == packing::info_number)
                Workbook::check(worksheet_write_number(sheet, row, column, t.cells[i].number, nullptr));
            else if (t.cells[i].kind == packing::info_text)
                Workbook::check(worksheet_write_string(sheet, row, column, t.cells[i].text.c_str(), nullptr));
            Workbook::check_spill(sheet);
        }
    }

    if (!info.empty()) {
        lxw_worksheet* sheet = workbook.add_sheet("Info");
        Workbook::check(worksheet_set_column(sheet, 0, 0, info_label_width, nullptr));
        Workbook::check(worksheet_set_column(sheet, 1, 1, info_value_width, nullptr));
        for (std::size_t i = 0; i < info.size(); ++i) {
            const auto row = static_cast<lxw_row_t>(i);
            errno = 0;
            Workbook::check(worksheet_write_string(sheet, row, 0, info[i].label.c_str(), nullptr));
            if (info[i].kind == packing::info_number)
                Workbook::check(worksheet_write_number(sheet, row, 1, info[i].number, nullptr));
            else if (info[i].kind == packing::info_text)
                Workbook::check(worksheet_write_string(sheet, row, 1, info[i].text.c_str(), nullptr));
            Workbook::check_spill(sheet);
        }
    }

    const std::uint64_t spilled = workbook.flush_spills();
    report("packing " + std::to_string(spilled));
    workbook.pack();
}

}  // namespace

// Ends a packer that gave up. The workbook library keeps what it took when
// packing fails; this process's end gives all of it back, so it ends at once
// rather than through the exit handlers, whose leak check (in a sanitizer
// build) would report the library's leftovers as ours.
int failed() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: %s WORKBOOK TEMPORARY_FOLDER\n"
                     "Writes the table on the standard input to WORKBOOK; started by "
                     "Halvorn Data Logger, not by hand.\n",
                     argv[0]);
        return 2;
    }
#if defined(__linux__)
    // Ends with the thread that started it, should that thread die without
    // ending it first.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    std::string file = argv[1];
    std::string spill_folder = argv[2];
#if defined(_WIN32)
    // The table and the reports are bytes: no CR LF translation, and no end
    // of the input at a byte that happens to be Ctrl-Z.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // The workbook library opens files by their name in the ANSI code page,
    // which cannot hold every folder name a user may have (a user name with
    // letters outside it). The paths as given (UTF-16) set the working folder
    // to the save's folder; the library then opens only names relative to
    // it, which the logger makes plain ASCII.
    {
        int count = 0;
        LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
        if (wide == nullptr || count != 3) {
            report("failed cannot read the command line");
            return failed();
        }
        const std::filesystem::path wide_file(wide[1]);
        const std::filesystem::path wide_folder(wide[2]);
        LocalFree(wide);
        if (!SetCurrentDirectoryW(wide_folder.c_str())) {
            report("failed cannot enter the save's folder: " + std::to_string(GetLastError()));
            return failed();
        }
        std::error_code error;
        const std::filesystem::path relative = std::filesystem::relative(wide_file, wide_folder, error);
        if (error || relative.empty()) {
            report("failed the workbook is not inside the save's folder");
            return failed();
        }
        const std::u8string name = relative.generic_u8string();
        file.assign(name.begin(), name.end());
        spill_folder = ".";
    }
#endif
    try {
        Input input;
        pack(input, file, spill_folder);
    } catch (const Failure& failure) {
        report("failed " + failure.reason);
        return failed();
    } catch (const std::exception& e) {
        report(std::string("failed ") + e.what());
        return failed();
    }
    report("done");
    return 0;
}
