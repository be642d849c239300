/*
 * Reads a workbook file back and compares it with the content it should hold, throwing at the
 * first difference. The zip directory is listed first; then the two parts that tie worksheet names
 * to part names are read, and after them the remaining members, one by one. Inflated bytes go from
 * Archive::read in pieces of at most 64 KiB to an XmlPart, which drives expat, and from there as
 * elements to an XmlHandler. A SheetPart compares cells as they stream past, so no worksheet is
 * held in memory whole. What is wrong with the file leaves as WorkbookDefect, a stop request as
 * ExportCancelled.
 */
#include "export/workbook_check.h"

#include "export/export_common.h"

#include <expat.h>
#include <unzip.h>
#if defined(_WIN32)
#include <iowin32.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace halvorn::exporting::detail {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void defect(const std::string& what) { throw WorkbookDefect(what); }

std::string quote(std::string_view text) { return '"' + std::string(text) + '"'; }

// ---- XML -------------------------------------------------------------------------

// Receives the elements of one XML part, in order, as expat reports them:
// attribute values and texts with their references already replaced.
class XmlHandler {
public:
    // The callbacks do nothing by default, so a plain XmlHandler serves for parts that need only
    // be well formed, and a subclass overrides just what it reads.
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view /*name*/, const XML_Char** /*attributes*/) {}
    virtual void end(std::string_view /*name*/) {}
    virtual void text(std::string_view /*text*/) {}
    virtual void finish() {}
};

// The value of attribute `name` in expat's name/value list, or nothing.
std::optional<std::string_view> attribute(const XML_Char** attributes, std::string_view name) {
    // Expat's list alternates names and values and ends with a null name. The view returned points
    // into expat's memory and holds only during the callback, so whoever keeps a value must copy
    // it.
    for (; attributes[0] != nullptr; attributes += 2)
        if (name == attributes[0]) return std::string_view(attributes[1]);
    return {};
}

// Parses one XML part as it is inflated and hands its elements to a handler.
// Expat checks that the part is well formed (every element closed in order,
// one root, nothing after it); this adds where a part that stops early stops,
// which is what a short write looks like.
class XmlPart {
public:
    XmlPart(std::string name, XmlHandler& handler)
        : name_(std::move(name)), handler_(handler), parser_(XML_ParserCreate(nullptr)) {
        // The constructor gets no chance to report a failed allocation other than by throwing;
        // without this test the setters below would be handed a null parser.
        if (parser_ == nullptr) throw std::bad_alloc();
        // Expat hands this pointer back to the static callbacks, so the object must stay at its
        // address until parsing is over.
        XML_SetUserData(parser_.get(), this);
        XML_SetElementHandler(parser_.get(), &XmlPart::on_start, &XmlPart::on_end);
        XML_SetCharacterDataHandler(parser_.get(), &XmlPart::on_text);
    }

    void add(const char* data, std::size_t length) { parse(data, length, false); }

    // To be called once, after the last add(). The empty final call makes expat report elements
    // still open; only then may the handler judge what it never saw.
    void finish() {
        parse(nullptr, 0, true);
        handler_.finish();
    }

private:
    struct FreeParser {
        void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
    };

    void parse(const char* data, std::size_t length, bool last) {
        // Expat takes the length as an int, so a piece must be smaller than 2 GiB; Archive::read
        // passes at most its buffer's size. A failed handler makes XML_Parse return an error too,
        // which is why failure_ is looked at before the status.
        const auto status = XML_Parse(parser_.get(), data, static_cast<int>(length), last);
        // A handler's exception may not cross expat's C frames: it stops the
        // parser and is thrown again here.
        if (failure_) std::rethrow_exception(failure_);
        if (status == XML_STATUS_OK) return;
        const XML_Error error = XML_GetErrorCode(parser_.get());
        // At the end of the part, expat names where the text stops (between
        // tags, inside one, inside a character); all say that it stops early.
        const bool cut = error == XML_ERROR_NO_ELEMENTS || error == XML_ERROR_UNCLOSED_TOKEN ||
                         error == XML_ERROR_PARTIAL_CHAR;
        // With nothing open, as in an empty part, there is no element to name, and the message
        // below with expat's line and column is used instead.
        if (last && cut && !open_.empty()) {
            std::string inside;
            // Outermost first: a worksheet cut in the middle of a value reads
            // "<worksheet><sheetData><row><c><v>".
            for (const auto& name : open_) inside += "<" + name + ">";
            defect("the part " + quote(name_) + " ends early, inside " + inside);
        }
        defect("the part " + quote(name_) + " is not well-formed XML at line " +
               std::to_string(XML_GetCurrentLineNumber(parser_.get())) + ", column " +
               std::to_string(XML_GetCurrentColumnNumber(parser_.get())) + ": " +
               XML_ErrorString(error));
    }

    template <typename Call>
    static void guarded(void* self, Call call) {
        auto& part = *static_cast<XmlPart*>(self);
        // XML_StopParser does not silence expat at once: the end of an empty element, for one, can
        // still be reported. Such late calls must not reach a handler that has already thrown, nor
        // replace its exception.
        if (part.failure_) return;
        try {
            call(part);
        } catch (...) {
            part.failure_ = std::current_exception();
            XML_StopParser(part.parser_.get(), XML_FALSE);
        }
    }
    static void on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
        guarded(self, [&](XmlPart& part) {
            // Recorded before the handler runs, so that open_ matches expat's nesting whatever the
            // handler does; on_end can then pop without a test, as expat reports an end only for
            // an open element.
            part.open_.emplace_back(name);
            part.handler_.start(name, attributes);
        });
    }
    static void on_end(void* self, const XML_Char* name) {
        guarded(self, [&](XmlPart& part) {
            part.open_.pop_back();
            part.handler_.end(name);
        });
    }
    static void on_text(void* self, const XML_Char* text, int length) {
        guarded(self, [&](XmlPart& part) {
            part.handler_.text(std::string_view(text, static_cast<std::size_t>(length)));
        });
    }

    std::string name_;
    XmlHandler& handler_;
    std::unique_ptr<XML_ParserStruct, FreeParser> parser_;
    // The elements open at this point, outermost first; used only for the message about a part
    // that ends early.
    std::vector<std::string> open_;
    std::exception_ptr failure_;
};

// xl/workbook.xml: the worksheets' names and relationship ids, in order.
class WorkbookPart : public XmlHandler {
public:
    struct Sheet {
        std::string name, id;
    };
    std::vector<Sheet> sheets;

    void start(std::string_view name, const XML_Char** attributes) override {
        if (name != "sheet") return;
        const auto sheet_name = attribute(attributes, "name");
        // The parser is created without namespace handling, so names arrive as written, prefix
        // included, and the attribute is found only if it is spelled "r:id".
        const auto id = attribute(attributes, "r:id");
        if (!sheet_name || !id) defect("a worksheet entry without a name or id in xl/workbook.xml");
        sheets.push_back({std::string(*sheet_name), std::string(*id)});
    }
};

// xl/_rels/workbook.xml.rels: where each relationship id points.
class RelationshipsPart : public XmlHandler {
public:
    std::map<std::string, std::string> targets;

    void start(std::string_view name, const XML_Char** attributes) override {
        if (name != "Relationship") return;
        const auto id = attribute(attributes, "Id");
        const auto target = attribute(attributes, "Target");
        // An entry lacking either attribute is passed over; a worksheet that needed it is then
        // reported by check_workbook as having no part. If an id comes twice, the later target
        // counts.
        if (id && target) targets[std::string(*id)] = std::string(*target);
    }
};

// Takes row and column counted from 0. Column letters have no zero digit, hence the c - 1 at each
// step: column 27 starts with c = 28, gives 'B' (27 % 26 = 1), goes on with c = 1, gives 'A' and
// stops, so row 0, column 27 is "AB1".
std::string cell_name(std::size_t row, std::size_t column) {
    std::string letters;
    for (std::size_t c = column + 1; c > 0; c = (c - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
    return letters + std::to_string(row + 1);
}

std::string describe(const CellValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return "an empty cell";
    if (const double* number = std::get_if<double>(&value)) {
        char text[40];
        // 17 significant digits tell any two doubles apart, so a mismatch in the last bit does not
        // print as two equal numbers.
        std::snprintf(text, sizeof text, "%.17g", *number);
        return text;
    }
    return quote(std::get<std::string>(value));
}

// The kinds must agree first: an empty text is not an empty cell, and the text "1" is not the
// number 1. Numbers may differ by 1e-15 of the expected value, which for 1000 is 1e-12; an
// expected 0 leaves no room and must be met exactly. NaN matches nothing, not even NaN.
bool same(const CellValue& expected, const CellValue& found) {
    if (expected.index() != found.index()) return false;
    if (const double* want = std::get_if<double>(&expected)) {
        const double got = std::get<double>(found);
        return got == *want || std::fabs(got - *want) <= 1e-15 * std::fabs(*want);
    }
    return expected == found;
}

// A worksheet: its rows and cells against the expected content.
class SheetPart : public XmlHandler {
public:
    explicit SheetPart(const ExpectedSheet& expected) : expected_(expected) {}

    void start(std::string_view name, const XML_Char** attributes) override {
        if (name == "sheetData") {
            in_data_ = true;
        } else if (name == "row" && in_data_) {
            // Expat has already made sure that tags close in order, so a row starting here can
            // only be one nested in another.
            if (in_row_) fail_at("row " + std::to_string(row_ + 1) + " is not closed");
            // number_attribute refuses 0, so going from the file's count from 1 to a count from 0
            // cannot wrap around.
            const std::size_t row = number_attribute(attributes, "r", "a row") - 1;
            if (row < next_row_) fail_at("row " + std::to_string(row + 1) + " comes out of order");
            // A writer may leave out empty rows. If row 3 was the last one and row 5 starts,
            // next_row_ is 3 and row is 4, so index 3 (row 4) must be expected empty.
            expect_empty_rows(next_row_, row);
            row_ = row;
            next_column_ = 0;
            in_row_ = true;
        } else if (name == "c" && in_row_) {
            start_cell(attributes);
        } else if (in_cell_ && (name == "v" || name == "t")) {
            capturing_ = true;
        }
    }

    void text(std::string_view text) override {
        // Expat may deliver one text in several calls, for instance around a character reference
        // or where a 64 KiB piece ends, so the pieces are joined until the cell closes.
        if (capturing_) value_text_.append(text);
    }

    void end(std::string_view name) override {
        if (name == "v" || name == "t") {
            capturing_ = false;
        } else if (name == "c" && in_cell_) {
            end_cell();
        } else if (name == "row" && in_row_) {
            // Cells missing at the end of the row show up only here, since start_cell looks no
            // further than the gap before each cell.
            expect_empty_cells(row_, next_column_, expected_.columns);
            next_row_ = row_ + 1;
            in_row_ = false;
        } else if (name == "sheetData") {
            // Rows missing at the end have no later row to reveal them; this is what notices a
            // well-formed worksheet that holds too few.
            expect_empty_rows(next_row_, expected_.rows);
            in_data_ = false;
            data_done_ = true;
        }
    }

    void finish() override {
        // Without this, a worksheet that has no sheetData would pass, because the comparisons all
        // hang on that element.
        if (!data_done_) fail_at("there is no sheetData element");
    }

private:
    [[noreturn]] void fail_at(const std::string& what) const {
        defect("worksheet " + quote(expected_.name) + ": " + what);
    }

    std::size_t number_attribute(const XML_Char** attributes, std::string_view key,
                                 std::string_view what) const {
        const auto raw = attribute(attributes, key);
        std::size_t value = 0;
        // The error code need not be looked at: an empty text or a number too large for size_t
        // leaves value at 0, which the last condition refuses. Comparing the end pointer refuses
        // trailing characters such as "12x".
        if (!raw ||
            std::from_chars(raw->data(), raw->data() + raw->size(), value).ptr !=
                raw->data() + raw->size() ||
            value == 0)
            fail_at(std::string(what) + " without a valid number after row " +
                    std::to_string(next_row_));
        return value;
    }

    void start_cell(const XML_Char** attributes) {
        const auto reference = attribute(attributes, "r");
        if (!reference) fail_at("a cell without a reference in row " + std::to_string(row_ + 1));
        std::size_t column = 0;
        std::size_t i = 0;
        // Reads the letters as digits from 1 to 26. For "AB12", A gives 1 and B gives 1 × 26 + 2 =
        // 28, so column_ becomes 27, the reverse of cell_name.
        while (i < reference->size() && (*reference)[i] >= 'A' && (*reference)[i] <= 'Z')
            column = column * 26 + static_cast<std::size_t>((*reference)[i++] - 'A' + 1);
        std::size_t row = 0;
        const char* last = reference->data() + reference->size();
        // A reference without digits, or with a number out of range, leaves row at 0 and so never
        // equals row_ + 1, which is at least 1.
        if (column == 0 || std::from_chars(reference->data() + i, last, row).ptr != last ||
            row != row_ + 1)
            fail_at("cell " + std::string(*reference) + " stands in row " +
                    std::to_string(row_ + 1));
        column_ = column - 1;
        // next_column_ is one past the last cell seen, so this refuses a repeated cell as well as
        // one further left.
        if (column_ < next_column_)
            fail_at("cell " + std::string(*reference) + " comes out of order");
        expect_empty_cells(row_, next_column_, column_);
        const auto type = attribute(attributes, "t");
        // No type means a number. A shared string ("s") is refused because its value is only an
        // index into another part, and would otherwise be compared as a number.
        if (type && *type != "inlineStr" && *type != "n")
            fail_at("cell " + std::string(*reference) + " has the unexpected type " +
                    std::string(*type));
        is_text_ = type && *type == "inlineStr";
        // Text left from the cell before would be joined to this one's.
        value_text_.clear();
        in_cell_ = true;
    }

    void end_cell() {
        CellValue found;
        if (is_text_) {
            found = value_text_;
        } else if (!value_text_.empty()) {
            // A cell with neither text type nor value, such as one that only carries a style,
            // stays empty. from_chars ignores the locale, so the decimal sign is a point on every
            // machine; leftover characters and values outside double's range are refused.
            double number = 0;
            const char* first = value_text_.data();
            const char* last = first + value_text_.size();
            const auto [ptr, ec] = std::from_chars(first, last, number);
            if (ec != std::errc() || ptr != last)
                fail_at("cell " + cell_name(row_, column_) + " holds " + quote(value_text_) +
                        ", which is not a number");
            found = number;
        }
        check(row_, column_, found);
        next_column_ = column_ + 1;
        in_cell_ = false;
    }

    CellValue expected(std::size_t row, std::size_t column) const {
        // Keeps cell() from being asked outside its range. A cell beyond the expected area is thus
        // compared with an empty one: it may stand there, but must hold nothing.
        if (row >= expected_.rows || column >= expected_.columns) return {};
        return expected_.cell(row, column);
    }

    void check(std::size_t row, std::size_t column, const CellValue& found) const {
        const CellValue want = expected(row, column);
        if (!same(want, found))
            fail_at("cell " + cell_name(row, column) + " holds " + describe(found) +
                    " instead of " + describe(want));
    }

    void expect_empty_cells(std::size_t row, std::size_t from, std::size_t to) const {
        for (std::size_t c = from; c < std::min(to, expected_.columns); ++c) check(row, c, {});
    }

    // Looks at cell() directly rather than through check(), so that the message speaks of a whole
    // missing row instead of its first cell.
    void expect_empty_rows(std::size_t from, std::size_t to) const {
        for (std::size_t r = from; r < std::min(to, expected_.rows); ++r)
            for (std::size_t c = 0; c < expected_.columns; ++c)
                if (!std::holds_alternative<std::monostate>(expected_.cell(r, c)))
                    fail_at("row " + std::to_string(r + 1) + " is missing (" +
                            std::to_string(expected_.rows) + " rows were written)");
    }

    // A reference only: the ExpectedSheet must outlive the parsing.
    const ExpectedSheet& expected_;
    bool in_data_ = false;
    bool in_row_ = false;
    bool data_done_ = false;
    bool in_cell_ = false;
    bool capturing_ = false;
    bool is_text_ = false;
    // The first row not yet accounted for, counted from 0 like row_, the row being read;
    // next_column_ and column_ relate in the same way within that row.
    std::size_t next_row_ = 0;
    std::size_t row_ = 0;
    std::size_t next_column_ = 0;
    std::size_t column_ = 0;
    std::string value_text_;
};

// ---- the archive -----------------------------------------------------------------

struct Member {
    std::string name;
    // Lets read() jump straight to the member instead of searching the directory by name.
    unz64_file_pos position{};
    std::uint64_t size = 0;  // uncompressed, as the zip directory records it
    bool encrypted = false;
};

// The workbook's zip archive, read through minizip, which finds the
// directory (zip64 included), inflates each member and checks its CRC-32.
class Archive {
public:
    Archive(const fs::path& path, const std::stop_token& stop,
            const std::function<void(double)>& progress)
        : stop_(stop), progress_(progress) {
        // minizip says only "no archive" for a file it cannot open; telling
        // that apart from a file cut short says more.
        if (!std::ifstream(path, std::ios::binary))
            defect("cannot open it to check it: " + std::generic_category().message(errno));
#if defined(_WIN32)
        // By its UTF-16 name: the narrow one is in the ANSI code page, which
        // cannot spell every folder a user may have.
        zlib_filefunc64_def wide_files;
        fill_win32_filefunc64W(&wide_files);
        zip_ = unzOpen2_64(path.wstring().c_str(), &wide_files);
#else
        zip_ = unzOpen64(path.string().c_str());
#endif
        if (zip_ == nullptr) defect("the file has no zip directory at its end: it was cut short");
        read_directory();
    }
    ~Archive() { unzClose(zip_); }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // The list is filled in the constructor and not changed after it, so references to its members
    // stay valid as long as the archive.
    const std::vector<Member>& members() const { return members_; }

    const Member& member(const std::string& name) const {
        const auto found = by_name_.find(name);
        if (found == by_name_.end()) defect("the part " + quote(name) + " is missing");
        return members_[found->second];
    }

    // Inflates `m` in full, checking its size and CRC-32, and passes the
    // content to `xml` if given.
    void read(const Member& m, XmlPart* xml) {
        const std::string what = "the part " + quote(m.name);
        if (m.encrypted) defect(what + " is encrypted");
        // A copy, because minizip takes the position through a pointer to non-const.
        auto position = m.position;
        if (unzGoToFilePos64(zip_, &position) != UNZ_OK)
            defect(what + " cannot be found from the zip directory");
        if (const int status = unzOpenCurrentFile(zip_); status != UNZ_OK)
            defect(what + " cannot be read: " + reason(status));
        std::uint64_t produced = 0;
        try {
            for (;;) {
                if (stop_.stop_requested()) throw ExportCancelled();
                // Lets reason() tell a system error from a file that simply ends: a value other
                // than 0 after the call was set during it.
                errno = 0;
                const int got = unzReadCurrentFile(zip_, buffer_.data(),
                                                   static_cast<unsigned>(buffer_.size()));
                if (got < 0) defect(what + " is damaged: " + reason(got));
                if (got == 0) break;
                produced += static_cast<std::uint64_t>(got);
                done_ += static_cast<std::uint64_t>(got);
                report();
                if (xml != nullptr) xml->add(buffer_.data(), static_cast<std::size_t>(got));
            }
        } catch (...) {
            // An exception may come from the stop token, minizip or the XML side; in each case the
            // member is closed before it travels on.
            unzCloseCurrentFile(zip_);
            throw;
        }
        const int closed = unzCloseCurrentFile(zip_);
        // minizip stops at the recorded size, and checks the CRC only when it
        // got that far: a member that inflates short is caught here.
        if (produced != m.size)
            defect(what + " holds " + std::to_string(produced) + " bytes instead of " +
                   std::to_string(m.size) + ": it ends early");
        if (closed == UNZ_CRCERROR) defect(what + " is damaged: its CRC-32 does not match");
        if (closed != UNZ_OK) defect(what + " is damaged: " + reason(closed));
        // Comes after the size and CRC tests, so that a part inflating short is reported as such
        // and not as an element left open.
        if (xml != nullptr) xml->finish();
    }

    // report() skips calls that follow too soon and is silent when total_ is 0, so the final 1.0
    // needs a call of its own.
    void report_done() {
        if (progress_) progress_(1.0);
    }

private:
    void read_directory() {
        int status = unzGoToFirstFile(zip_);
        while (status == UNZ_OK) {
            unz_file_info64 info{};
            char name[1024];
            if (unzGetCurrentFileInfo64(zip_, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
                UNZ_OK)
                defect("the zip directory is damaged at entry " +
                       std::to_string(members_.size() + 1));
            Member m;
            // Copied by length, as minizip does not end the name with a NUL when it fills the
            // buffer; longer names are cut at 1023 bytes.
            m.name.assign(name, std::min<std::size_t>(info.size_filename, sizeof name - 1));
            m.size = info.uncompressed_size;
            // Bit 0 of a zip entry's flags marks it as encrypted.
            m.encrypted = (info.flag & 0x1) != 0;
            unzGetFilePos64(zip_, &m.position);
            // Lookup by name could reach only one of two equal entries, leaving it open which one
            // a spreadsheet program would show.
            if (!by_name_.emplace(m.name, members_.size()).second)
                defect("the part " + quote(m.name) + " appears twice");
            total_ += m.size;
            members_.push_back(std::move(m));
            status = unzGoToNextFile(zip_);
        }
        // The loop also ends on an error; only this status means that the whole directory was
        // walked.
        if (status != UNZ_END_OF_LIST_OF_FILE)
            defect("the zip directory is damaged at entry " + std::to_string(members_.size() + 1));
    }

    static std::string reason(int status) {
        switch (status) {
            case UNZ_ERRNO:
                // minizip reports a read past the end of the file the same
                // way, with no reason from the system.
                if (errno == 0) return "the file ends inside it: it was cut short";
                return "cannot read the file: " + std::generic_category().message(errno);
            case UNZ_BADZIPFILE:
                return "its header does not agree with the zip directory, or it uses an "
                       "unknown compression method";
            case UNZ_CRCERROR:
                return "its CRC-32 does not match";
            case Z_DATA_ERROR:
                return "its compressed data is invalid";
            case Z_MEM_ERROR:
                return "out of memory";
            default:
                return "minizip error " + std::to_string(status);
        }
    }

    void report() {
        if (!progress_ || total_ == 0) return;
        const auto now = std::chrono::steady_clock::now();
        // At most one call every 50 ms, however fast the pieces come, so a slow callback does not
        // hold up the reading.
        if (now - last_report_ < std::chrono::milliseconds(50)) return;
        last_report_ = now;
        progress_(std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_)));
    }

    unzFile zip_ = nullptr;
    std::vector<Member> members_;
    std::map<std::string, std::size_t> by_name_;
    // 64 KiB: how often the stop token is looked at.
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
    const std::stop_token& stop_;
    const std::function<void(double)>& progress_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::chrono::steady_clock::time_point last_report_{};
};

bool is_xml(const std::string& name) {
    return name.ends_with(".xml") || name.ends_with(".rels");
}

// "worksheets/sheet1.xml" relative to xl/, or "/xl/worksheets/sheet1.xml".
std::string part_name(const std::string& target) {
    // Zip member names have no leading slash, so an absolute target loses its own.
    return target.starts_with('/') ? target.substr(1) : "xl/" + target;
}

}  // namespace

void check_workbook(const fs::path& path, const std::vector<ExpectedSheet>& sheets,
                    const std::stop_token& stop, const std::function<void(double)>& progress) {
    Archive archive(path, stop, progress);

    // Which part holds which worksheet, from the workbook part and its
    // relationships; they are read again below with the rest, as parts.
    WorkbookPart workbook;
    {
        XmlPart part("xl/workbook.xml", workbook);
        archive.read(archive.member("xl/workbook.xml"), &part);
    }
    RelationshipsPart relationships;
    {
        XmlPart part("xl/_rels/workbook.xml.rels", relationships);
        archive.read(archive.member("xl/_rels/workbook.xml.rels"), &part);
    }
    std::vector<std::string> names_found;
    for (const auto& sheet : workbook.sheets) names_found.push_back(sheet.name);
    std::vector<std::string> names_expected;
    for (const auto& sheet : sheets) names_expected.push_back(sheet.name);
    // Compares names, order and number at once. The loop below relies on it: sheets[i] and
    // workbook.sheets[i] are the same worksheet, and both indexes are in range.
    if (names_found != names_expected) {
        const auto list = [](const std::vector<std::string>& names) {
            std::string text;
            for (const auto& n : names) text += (text.empty() ? "" : ", ") + quote(n);
            return text.empty() ? std::string("none") : text;
        };
        defect("the worksheets are " + list(names_found) + " instead of " + list(names_expected));
    }
    std::map<std::string, const ExpectedSheet*> sheet_of_part;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const auto target = relationships.targets.find(workbook.sheets[i].id);
        if (target == relationships.targets.end())
            defect("worksheet " + quote(sheets[i].name) + " has no part");
        const std::string part = part_name(target->second);
        // Called for its exception alone: a part missing from the archive would never come up in
        // the loop over the members, and its worksheet would go unchecked.
        archive.member(part);
        sheet_of_part[part] = &sheets[i];
    }

    for (const Member& m : archive.members()) {
        // Both were inflated, checked and parsed above; reading them again would count their bytes
        // twice in the progress.
        if (m.name == "xl/workbook.xml" || m.name == "xl/_rels/workbook.xml.rels") continue;
        if (!is_xml(m.name)) {
            // Without a parser, only the size and the CRC-32 are checked.
            archive.read(m, nullptr);
            continue;
        }
        const auto sheet = sheet_of_part.find(m.name);
        XmlHandler any;
        // A new SheetPart for each worksheet, since its row and column state must start from 0. It
        // is declared before the XmlPart, which keeps a reference to it.
        std::optional<SheetPart> cells;
        if (sheet != sheet_of_part.end()) cells.emplace(*sheet->second);
        XmlPart part(m.name, cells ? static_cast<XmlHandler&>(*cells) : any);
        archive.read(m, &part);
    }
    archive.report_done();
}

}  // namespace halvorn::exporting::detail
