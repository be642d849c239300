#include "export/csv_export.h"

#include "export/save_target.h"
#include "text/numbers.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::exporting {
namespace {

namespace fs = std::filesystem;
using detail::fail;
using detail::system_reason;

// The longest field std::to_chars writes for a double ("-2.2250738585072014e-308"
// is 24 characters) with room to spare.
constexpr std::size_t longest_field = 32;
constexpr std::size_t buffer_size = 1 << 20;
constexpr std::size_t rows_between_stop_checks = 4096;

// The file being written, with its every write checked.
class CsvFile {
public:
    explicit CsvFile(const detail::ScratchDir& scratch) : target_(scratch.target()) {
#if defined(_WIN32)
        file_ = _wfopen(scratch.file().c_str(), L"wbx");
#else
        file_ = std::fopen(scratch.file().c_str(), "wbx");
#endif
        if (file_ == nullptr) fail(target_, system_reason(errno));
        // Our own buffer gathers whole megabytes; stdio's would only copy them.
        std::setvbuf(file_, nullptr, _IONBF, 0);
    }
    ~CsvFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    CsvFile(const CsvFile&) = delete;
    CsvFile& operator=(const CsvFile&) = delete;

    void write(const char* data, std::size_t length) {
        errno = 0;
        if (std::fwrite(data, 1, length, file_) != length)
            fail(target_, errno != 0 ? system_reason(errno) : "the write was cut short");
    }

    void close() {
        std::FILE* file = file_;
        file_ = nullptr;
        errno = 0;
        if (std::fclose(file) != 0) fail(target_, system_reason(errno != 0 ? errno : EIO));
    }

private:
    fs::path target_;
    std::FILE* file_ = nullptr;
};

}  // namespace

void write_csv(const fs::path& path, const ExportColumns& columns, const CsvOptions& options) {
    detail::check_same_length(path, columns);
    write_csv(path, columns.time.size(), [&columns](std::size_t first, std::size_t count) {
        return columns.rows(first, count);
    }, options);
}

void write_csv(const fs::path& path, std::size_t total, const RowBlocks& rows_from, const CsvOptions& options) {
    detail::throw_if_cancelled(options.stop);
    detail::ProgressReporter reporter({1.0, 0.0, 0.0}, total, options.progress);
    reporter.rows(0);

    detail::ScratchDir scratch(path);
    CsvFile file(scratch);

    constexpr std::size_t columns_count = table_columns;
    std::vector<char> buffer(buffer_size);
    char* const begin = buffer.data();
    // Room for one more row: its numbers, a local time of up to 64 bytes, the commas and the line end.
    constexpr std::size_t longest_local_time = 64;
    char* const flush_at = begin + buffer_size - columns_count * (longest_field + 1) - (longest_local_time + 1) - 2;
    char* out = begin;
    const auto put_text = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    for (std::size_t c = 0; c < columns_count; ++c) {
        if (c > 0) *out++ = ',';
        put_text(header_texts[c]);
        if (c == 0 && options.local_time) put_text(",Time (local)");
    }
    *out++ = '\r';
    *out++ = '\n';

    // Rows are asked for a progress interval at a time.
    for (std::size_t first = 0; first < total; first += progress_interval) {
        const std::size_t count = std::min(progress_interval, total - first);
        const ExportColumns block = rows_from(first, count);
        const auto table = block.table();
        for (const auto& column : table) {
            if (column.size() != count) throw std::logic_error("a block of rows came back short");
        }
        for (std::size_t row = 0; row < count; ++row) {
            for (std::size_t c = 0; c < columns_count; ++c) {
                if (c > 0) *out++ = ',';
                const double value = table[c][row];
                // to_chars never follows the locale, and with no format given
                // writes the shortest text that reads back as the same double.
                if (std::isfinite(value)) out = std::to_chars(out, out + longest_field, value).ptr;
                if (c == 0 && options.local_time) {
                    *out++ = ',';
                    if (std::isfinite(value)) {
                        const std::string local = options.local_time(value);
                        if (local.size() > longest_local_time || local.find_first_of(",\r\n") != std::string::npos) {
                            throw std::logic_error("a local time that does not fit its field");
                        }
                        put_text(local);
                    }
                }
            }
            *out++ = '\r';
            *out++ = '\n';
            if (out >= flush_at) {
                file.write(begin, static_cast<std::size_t>(out - begin));
                out = begin;
            }
            const std::size_t sample = first + row;
            if ((sample + 1) % rows_between_stop_checks == 0) detail::throw_if_cancelled(options.stop);
        }
        reporter.rows(first + count);
    }
    file.write(begin, static_cast<std::size_t>(out - begin));
    file.close();
    detail::throw_if_cancelled(options.stop);
    scratch.commit();
}

namespace {

void append_field(std::string& line, const std::string& raw) {
    const std::string text = csv_text(raw);
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        line += text;
        return;
    }
    line += '"';
    for (const char c : text) {
        if (c == '"') line += '"';
        line += c;
    }
    line += '"';
}

}  // namespace

std::string csv_text(std::string_view text) {
    // What spreadsheet programs take for the start of a formula; a tab or a
    // line break in front hides one from a check that looks at the first
    // character only, and a program may trim it before it reads the rest.
    std::string out;
    if (!text.empty() && std::string_view("=+-@\t\r\n").find(text.front()) != std::string_view::npos) {
        out.reserve(text.size() + 1);
        out.push_back('\'');
    }
    out.append(text);
    return out;
}

void write_table_csv(const fs::path& path, const Table& table) {
    std::string text;
    for (std::size_t c = 0; c < table.header.size(); ++c) {
        if (c > 0) text += ',';
        append_field(text, table.header[c]);
    }
    text += "\r\n";
    for (const auto& row : table.rows) {
        for (std::size_t c = 0; c < table.header.size(); ++c) {
            if (c > 0) text += ',';
            if (c >= row.size()) continue;
            // The workbook's rule for a cell, so both formats say the same.
            const TableCell cell = cell_content(row[c]);
            if (const double* number = std::get_if<double>(&cell)) {
                text += text::shortest(*number);
            } else if (const std::string* value = std::get_if<std::string>(&cell)) {
                append_field(text, *value);
            }
        }
        text += "\r\n";
    }
    detail::ScratchDir scratch(path);
    CsvFile file(scratch);
    file.write(text.data(), text.size());
    file.close();
    scratch.commit();
}

}  // namespace halvorn::exporting
