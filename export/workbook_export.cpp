#include "export/workbook_export.h"

#include "export/helper_process.h"
#include "export/packing_protocol.h"
#include "export/save_target.h"
#include "export/workbook_check.h"
#include "text/numbers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace halvorn::exporting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using detail::CellValue;
using detail::ExpectedSheet;
using detail::fail;
using detail::HelperProcess;
using detail::ProgressReporter;
using detail::throw_if_cancelled;

// How the time of a million-sample save divides between its stages, as
// measured on the development machine: rows 30 %, packing 55 %, reading the
// workbook back 15 %.
constexpr ProgressReporter::Weights stage_weights{0.30, 0.55, 0.15};

// Rows handed to the packer at a time: the stop token is looked at between
// two such blocks (a few milliseconds of the packer's work).
constexpr std::size_t rows_per_block = 1024;

// How long any wait on the packer lasts before the stop token is looked at
// again: a cancel ends the packer within about this time.
constexpr auto poll_interval = 20ms;

// A row's local time as the caller's clock gives it, empty for a time that
// is not finite. Only printable ASCII that fits the row's field goes to the
// packer: anything else is a fault of the caller's clock, not a cell.
std::string local_text(const std::function<std::string(double)>& clock, double time_s) {
    if (!std::isfinite(time_s)) return {};
    std::string text = clock(time_s);
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (text.size() > packing::local_time_bytes || !printable)
        throw std::logic_error("a local time that does not fit its cell");
    return text;
}

// The packer's program: the one given, else the one installed with this
// program, beside its executable or in the libexec folder beside its bin
// folder.
fs::path packer_program(const WorkbookOptions& options) {
    if (!options.packer.empty()) return options.packer;
    const fs::path folder = detail::running_program_folder();
    const fs::path beside = folder / packing::program_name;
    const fs::path installed =
        folder.parent_path() / "libexec" / "halvorn-data-logger" / packing::program_name;
    std::error_code ignored;
    return fs::exists(installed, ignored) && !fs::exists(beside, ignored) ? installed : beside;
}

// One save's conversation with its packer process (see packing_protocol.h).
class Packer {
public:
    Packer(const fs::path& target, const fs::path& program, const detail::ScratchDir& scratch,
           const std::stop_token& stop)
        : target_(target), stop_(stop), process_(start(target, program, scratch)) {}

    template <typename T>
    void put(const T& value) {
        const auto* bytes = reinterpret_cast<const char*>(&value);
        buffer_.insert(buffer_.end(), bytes, bytes + sizeof value);
    }
    // A row's local time in its fixed field, NUL-padded.
    void put_local_time(const std::string& text) {
        buffer_.insert(buffer_.end(), text.begin(), text.end());
        buffer_.insert(buffer_.end(), packing::local_time_bytes - text.size(), '\0');
    }
    void put_text(const std::string& text) {
        put(static_cast<std::uint64_t>(text.size()));
        buffer_.insert(buffer_.end(), text.begin(), text.end());
    }

    // Sends what has been put so far. A packer that stops reading has given
    // up: its reason is what the save fails with.
    void send() {
        std::size_t done = 0;
        while (done < buffer_.size()) {
            throw_if_cancelled(stop_);
            const auto written =
                process_.write_some(buffer_.data() + done, buffer_.size() - done, poll_interval);
            if (!written) failed_early();
            done += *written;
        }
        buffer_.clear();
    }

    // After the last row: waits for the packer to begin packing and returns
    // the bytes it spilled.
    std::uint64_t wait_for_packing() {
        process_.close_input();
        const std::string line = next_line({});
        if (!line.starts_with("packing ")) unexpected(line);
        return std::strtoull(line.c_str() + 8, nullptr, 10);
    }

    // Waits for the packed workbook; `idle` runs between waits.
    void wait_for_done(const std::function<void()>& idle) {
        const std::string line = next_line(idle);
        if (line != "done") unexpected(line);
        if (const std::string how = process_.wait(); !how.empty())
            fail(target_, "the workbook packer ended with " + how);
    }

    long long bytes_read() const { return process_.bytes_read(); }

private:
    static HelperProcess start(const fs::path& target, const fs::path& program,
                               const detail::ScratchDir& scratch) {
        try {
            return HelperProcess(program, {detail::utf8(scratch.file()), detail::utf8(scratch.path())});
        } catch (const std::runtime_error& e) {
            fail(target, std::string("cannot start packing the workbook: ") + e.what());
        }
    }

    // The next report line, or "" at the end of the packer's output.
    std::string next_line(const std::function<void()>& idle) {
        for (;;) {
            if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            throw_if_cancelled(stop_);
            char chunk[256];
            const auto got = process_.read_some(chunk, sizeof chunk, poll_interval);
            if (!got) return {};
            pending_.append(chunk, *got);
            if (*got == 0 && idle) idle();
        }
    }

    [[noreturn]] void failed_early() { unexpected(next_line({})); }

    [[noreturn]] void unexpected(const std::string& line) {
        if (line.starts_with("failed ")) fail(target_, line.substr(7));
        const std::string how = process_.wait();
        fail(target_, "the workbook packer ended unexpectedly" + (how.empty() ? "" : " (" + how + ")"));
    }

    fs::path target_;
    const std::stop_token& stop_;
    HelperProcess process_;
    std::vector<char> buffer_;
    std::string pending_;
};

}  // namespace

// A port name or a file path may hold anything; each offending byte or
// character becomes U+FFFD rather than a corrupt file.
std::string workbook_text(std::string_view raw) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const auto byte = static_cast<unsigned char>(raw[i]);
        if (byte == '\r') {
            // A line break is a line feed in a cell: the workbook library
            // writes a carriage return as the escape "_x000D_", which reads
            // back as those seven characters.
            out += '\n';
            i += i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
            continue;
        }
        if (byte < 0x80) {
            const bool allowed = byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r';
            if (allowed)
                out += static_cast<char>(byte);
            else
                out += replacement;
            ++i;
            continue;
        }
        const int length = text::sequence_length(raw, i);
        const std::string_view sequence = raw.substr(i, length > 0 ? std::size_t(length) : 0);
        // XML forbids the noncharacters U+FFFE and U+FFFF as well.
        if (length > 0 && sequence != "\xEF\xBF\xBE" && sequence != "\xEF\xBF\xBF") {
            out.append(sequence);
            i += sequence.size();
        } else {
            out += replacement;
            ++i;
        }
    }
    return out;
}

TableCell cell_content(const TableCell& cell) {
    if (const double* number = std::get_if<double>(&cell)) {
        if (!std::isfinite(*number)) return {};
        return text::on_grid(*number);
    }
    if (const std::string* value = std::get_if<std::string>(&cell)) {
        // The workbook library writes an empty text as no cell at all.
        if (value->empty()) return {};
        return workbook_text(*value);
    }
    return {};
}

TableCell cell_content(const std::variant<std::string, double>& value) {
    if (const double* number = std::get_if<double>(&value)) return cell_content(TableCell(*number));
    return cell_content(TableCell(std::get<std::string>(value)));
}

std::string export_file_name(const std::tm& local_time) {
    char text[64];
    const std::size_t length =
        std::strftime(text, sizeof text, "Vendra_Data_filtered_%Y%m%d_%H%M%S.xlsx", &local_time);
    return std::string(text, length);
}

void write_workbook(const fs::path& path, const ExportColumns& columns,
                    const WorkbookOptions& options) {
    if (options.rows_per_sheet == 0 || options.rows_per_sheet > max_rows_per_sheet)
        throw std::invalid_argument("rows per worksheet out of range: " +
                                    std::to_string(options.rows_per_sheet));
    detail::check_same_length(path, columns);
    throw_if_cancelled(options.stop);

    static_assert(packing::columns == table_columns);
    const std::array<std::span<const double>, packing::columns> table = columns.table();
    const std::size_t total = columns.time.size();
    const std::size_t rows_per_sheet = options.rows_per_sheet;
    const std::size_t sheet_count = total == 0 ? 1 : (total + rows_per_sheet - 1) / rows_per_sheet;
    const std::stop_token& stop = options.stop;
    ProgressReporter reporter(stage_weights, total, options.progress);
    reporter.rows(0);

    // Every cell beside the data as it is written and as the check expects it.
    std::vector<std::pair<std::string, TableCell>> info_cells;  // label, value
    for (const InfoRow& row : options.info) info_cells.emplace_back(workbook_text(row.label), cell_content(row.value));
    std::vector<std::vector<std::vector<TableCell>>> table_cells;
    for (const Table& extra : options.tables) {
        auto& rows = table_cells.emplace_back();
        for (const auto& row : extra.rows) {
            auto& cells = rows.emplace_back();
            for (std::size_t c = 0; c < extra.header.size(); ++c)
                cells.push_back(c < row.size() ? cell_content(row[c]) : TableCell{});
        }
    }

    detail::ScratchDir scratch(path);
    Packer packer(path, packer_program(options), scratch, stop);
    packer.put(packing::magic);
    packer.put(static_cast<std::uint64_t>(total));
    packer.put(static_cast<std::uint64_t>(rows_per_sheet));
    const bool local_time = static_cast<bool>(options.local_time);
    packer.put(static_cast<std::uint64_t>(local_time ? 1 : 0));
    packer.put(static_cast<std::uint64_t>(options.info.size()));
    const auto put_cell = [&packer](const TableCell& cell) {
        if (const double* number = std::get_if<double>(&cell)) {
            packer.put(packing::info_number);
            packer.put(*number);
        } else if (const std::string* text = std::get_if<std::string>(&cell)) {
            packer.put(packing::info_text);
            packer.put_text(*text);
        } else {
            packer.put(packing::info_empty);
        }
    };
    for (const auto& [label, value] : info_cells) {
        packer.put_text(label);
        put_cell(value);
    }
    if (options.tables.size() > 16) throw std::invalid_argument("too many worksheets");
    packer.put(static_cast<std::uint64_t>(options.tables.size()));
    for (std::size_t t = 0; t < options.tables.size(); ++t) {
        const Table& extra = options.tables[t];
        if (extra.rows.size() > max_rows_per_sheet || extra.header.size() > 64 || extra.header.empty())
            throw std::invalid_argument("worksheet \"" + extra.name + "\" out of range");
        packer.put_text(workbook_text(extra.name));
        packer.put(static_cast<std::uint64_t>(extra.rows.size()));
        packer.put(static_cast<std::uint64_t>(extra.header.size()));
        for (const std::string& title : extra.header) packer.put_text(workbook_text(title));
        for (const auto& row : table_cells[t])
            for (const TableCell& cell : row) put_cell(cell);
    }
    for (std::size_t sample = 0; sample < total; ++sample) {
        for (const auto& column : table) packer.put(column[sample]);
        if (local_time) packer.put_local_time(local_text(options.local_time, table[0][sample]));
        const std::size_t done = sample + 1;
        if (done % rows_per_block == 0 || done == total) packer.send();
        if (done % progress_interval == 0 || done == total) reporter.rows(done);
    }
    packer.send();

    const std::uint64_t spilled = packer.wait_for_packing();
    throw_if_cancelled(stop);
    reporter.stage(ExportStage::packing, 0);
    // The spill is read once to assemble each worksheet and the assembled
    // copy once more to compress it.
    const long long read_before = packer.bytes_read();
    const double expected_reads = 2.0 * static_cast<double>(std::max<std::uint64_t>(spilled, 1));
    packer.wait_for_done([&] {
        const long long read = packer.bytes_read();
        if (read >= 0 && read_before >= 0)
            reporter.stage(ExportStage::packing,
                           std::min(0.99, static_cast<double>(read - read_before) / expected_reads));
    });

    // What the workbook must hold, cell by cell.
    std::vector<ExpectedSheet> expected;
    for (std::size_t s = 0; s < sheet_count; ++s) {
        const std::size_t first = s * rows_per_sheet;
        const std::size_t rows = std::min(total - std::min(total, first), rows_per_sheet);
        expected.push_back({packing::data_sheet_name(s), 1 + rows, table.size() + (local_time ? 1 : 0),
                            [&table, &options, local_time, first](std::size_t row, std::size_t column) -> CellValue {
                                if (local_time && column == 1) {
                                    if (row == 0) return std::string(packing::local_time_header);
                                    std::string text = local_text(options.local_time, table[0][first + row - 1]);
                                    if (text.empty()) return {};
                                    return text;
                                }
                                if (local_time && column > 1) --column;
                                if (row == 0) return std::string(header_texts[column]);
                                const double value = table[column][first + row - 1];
                                if (std::isfinite(value)) return value;
                                return {};
                            }});
    }
    const auto as_expected = [](const TableCell& cell) -> CellValue {
        if (const double* number = std::get_if<double>(&cell)) return *number;
        if (const std::string* text = std::get_if<std::string>(&cell)) return *text;
        return {};
    };
    for (std::size_t t = 0; t < options.tables.size(); ++t) {
        const Table& extra = options.tables[t];
        expected.push_back({workbook_text(extra.name), 1 + extra.rows.size(), extra.header.size(),
                            [&extra, &cells = table_cells[t], as_expected](std::size_t row, std::size_t column) {
                                if (row == 0) return as_expected(cell_content(TableCell(extra.header[column])));
                                return as_expected(cells[row - 1][column]);
                            }});
    }
    if (!options.info.empty()) {
        expected.push_back({"Info", options.info.size(), 2, [&](std::size_t row, std::size_t column) -> CellValue {
                                if (column == 0) return as_expected(cell_content(TableCell(info_cells[row].first)));
                                return as_expected(info_cells[row].second);
                            }});
    }
    reporter.stage(ExportStage::checking, 0);
    try {
        detail::check_workbook(scratch.file(), expected, stop,
                               [&](double part) { reporter.stage(ExportStage::checking, part); });
    } catch (const detail::WorkbookDefect& defect) {
        fail(path, std::string("the workbook did not read back as written (") + defect.what() +
                       "), so it was not saved. Saving as CSV instead writes the same data.");
    }
    throw_if_cancelled(stop);
    scratch.commit();
}

}  // namespace halvorn::exporting
