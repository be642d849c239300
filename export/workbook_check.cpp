#include "export/workbook_check.h"

#include "export/export_common.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace halvorn::exporting::detail {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void defect(const std::string& what) { throw WorkbookDefect(what); }

std::string quote(std::string_view text) { return '"' + std::string(text) + '"'; }

// ---- the archive -----------------------------------------------------------------

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

class ArchiveFile {
public:
    explicit ArchiveFile(const fs::path& path) {
#if defined(_WIN32)
        file_ = _wfopen(path.c_str(), L"rb");
#else
        file_ = std::fopen(path.c_str(), "rb");
#endif
        if (file_ == nullptr)
            defect("cannot open it to check it: " + std::generic_category().message(errno));
        if (!seek(0, SEEK_END)) defect("cannot find its size");
#if defined(_WIN32)
        size_ = static_cast<std::uint64_t>(_ftelli64(file_));
#else
        size_ = static_cast<std::uint64_t>(ftello(file_));
#endif
    }
    ~ArchiveFile() { std::fclose(file_); }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    std::uint64_t size() const { return size_; }

    void read_at(std::uint64_t offset, void* data, std::size_t length, std::string_view what) {
        if (offset > size_ || length > size_ - offset)
            defect(std::string(what) + " lies beyond the end of the file");
        if (!seek(offset, SEEK_SET) || std::fread(data, 1, length, file_) != length)
            defect("cannot read " + std::string(what) + ": " +
                   std::generic_category().message(errno));
    }
    void seek_to(std::uint64_t offset, std::string_view what) {
        if (!seek(offset, SEEK_SET)) defect("cannot read " + std::string(what));
    }
    // Sequential reads after read_at or seek_to.
    void read_next(void* data, std::size_t length, std::string_view what) {
        if (std::fread(data, 1, length, file_) != length)
            defect("cannot read " + std::string(what) + ": " +
                   std::generic_category().message(errno));
    }

private:
    bool seek(std::uint64_t offset, int whence) {
#if defined(_WIN32)
        return _fseeki64(file_, static_cast<__int64>(offset), whence) == 0;
#else
        return fseeko(file_, static_cast<off_t>(offset), whence) == 0;
#endif
    }

    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
};

struct Member {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // of the local header
};

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;

// The central directory, found from the end record. A file cut short has no
// end record, which is the first thing this catches.
std::vector<Member> read_directory(ArchiveFile& file) {
    constexpr std::size_t end_size = 22;
    if (file.size() < end_size)
        defect("the file ends early: " + std::to_string(file.size()) + " bytes");
    const std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), end_size + 0xFFFF));
    const std::uint64_t tail_start = file.size() - tail_size;
    std::vector<unsigned char> tail(tail_size);
    file.read_at(tail_start, tail.data(), tail_size, "the end of the file");

    std::size_t at = tail_size - end_size + 1;
    bool found = false;
    while (at-- > 0) {
        if (le32(&tail[at]) == end_signature && at + end_size + le16(&tail[at + 20]) == tail_size) {
            found = true;
            break;
        }
    }
    if (!found) defect("the file has no zip directory at its end: it was cut short");
    const unsigned char* end = &tail[at];
    std::uint64_t entries = le16(end + 10);
    std::uint64_t directory_size = le32(end + 12);
    std::uint64_t directory_offset = le32(end + 16);
    if (entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
        const std::uint64_t end_offset = tail_start + at;
        if (end_offset < 20) defect("the zip64 directory locator is missing");
        unsigned char locator[20];
        file.read_at(end_offset - 20, locator, sizeof locator, "the zip64 directory locator");
        if (le32(locator) != zip64_locator_signature)
            defect("the zip64 directory locator is missing");
        unsigned char record[56];
        file.read_at(le64(locator + 8), record, sizeof record, "the zip64 end record");
        if (le32(record) != zip64_end_signature) defect("the zip64 end record is missing");
        entries = le64(record + 32);
        directory_size = le64(record + 40);
        directory_offset = le64(record + 48);
    }
    if (directory_size > file.size()) defect("the zip directory is larger than the file");
    std::vector<unsigned char> directory(static_cast<std::size_t>(directory_size));
    file.read_at(directory_offset, directory.data(), directory.size(), "the zip directory");

    std::vector<Member> members;
    std::size_t p = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        constexpr std::size_t header_size = 46;
        if (p + header_size > directory.size() || le32(&directory[p]) != central_signature)
            defect("the zip directory is damaged at entry " + std::to_string(i + 1));
        const unsigned char* h = &directory[p];
        Member m;
        m.flags = le16(h + 8);
        m.method = le16(h + 10);
        m.crc = le32(h + 16);
        m.compressed = le32(h + 20);
        m.size = le32(h + 24);
        m.offset = le32(h + 42);
        const std::size_t name_length = le16(h + 28);
        const std::size_t extra_length = le16(h + 30);
        const std::size_t comment_length = le16(h + 32);
        if (p + header_size + name_length + extra_length + comment_length > directory.size())
            defect("the zip directory is damaged at entry " + std::to_string(i + 1));
        m.name.assign(reinterpret_cast<const char*>(h + header_size), name_length);
        // Sizes and offsets too large for 32 bits sit in the zip64 extra field,
        // in this order, each only if its 32-bit field is all ones.
        const unsigned char* extra = h + header_size + name_length;
        for (std::size_t e = 0; e + 4 <= extra_length;) {
            const std::uint16_t id = le16(extra + e);
            const std::size_t length = le16(extra + e + 2);
            if (id == 0x0001) {
                std::size_t q = e + 4;
                for (std::uint64_t* field : {&m.size, &m.compressed, &m.offset}) {
                    if (*field != 0xFFFFFFFF) continue;
                    if (q + 8 > e + 4 + length)
                        defect("the zip64 sizes of " + quote(m.name) + " are missing");
                    *field = le64(extra + q);
                    q += 8;
                }
            }
            e += 4 + length;
        }
        members.push_back(std::move(m));
        p += header_size + name_length + extra_length + comment_length;
    }
    return members;
}

// ---- XML -------------------------------------------------------------------------

// Receives the markup of one XML part, in order. Texts arrive whole, with their
// entities as written.
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view /*name*/, std::string_view /*attributes*/, bool /*empty*/) {
    }
    virtual void end(std::string_view /*name*/) {}
    virtual void text(std::string_view /*raw*/) {}
    virtual void finish() {}
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool all_space(std::string_view text) { return std::all_of(text.begin(), text.end(), is_space); }

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Replaces XML's entity and character references by what they stand for.
std::string decode_entities(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            out += raw[i++];
            continue;
        }
        const std::size_t semicolon = raw.find(';', i);
        if (semicolon == std::string_view::npos) defect("a bare '&' in a text");
        const std::string_view entity = raw.substr(i + 1, semicolon - i - 1);
        if (entity == "lt")
            out += '<';
        else if (entity == "gt")
            out += '>';
        else if (entity == "amp")
            out += '&';
        else if (entity == "quot")
            out += '"';
        else if (entity == "apos")
            out += '\'';
        else if (entity.size() > 1 && entity[0] == '#') {
            const bool hex = entity[1] == 'x';
            std::uint32_t code = 0;
            const char* first = entity.data() + (hex ? 2 : 1);
            const char* last = entity.data() + entity.size();
            const auto [ptr, ec] = std::from_chars(first, last, code, hex ? 16 : 10);
            if (ec != std::errc() || ptr != last || first == last || code > 0x10FFFF)
                defect("a bad character reference &" + std::string(entity) + ";");
            append_utf8(out, code);
        } else {
            defect("an unknown entity &" + std::string(entity) + ";");
        }
        i = semicolon + 1;
    }
    return out;
}

// The raw value of attribute `name` in the text between a tag's name and its
// '>', or nothing.
std::optional<std::string_view> attribute(std::string_view attributes, std::string_view name) {
    std::size_t i = 0;
    while (i < attributes.size()) {
        while (i < attributes.size() && (is_space(attributes[i]) || attributes[i] == '/')) ++i;
        const std::size_t equals = attributes.find('=', i);
        if (equals == std::string_view::npos || equals + 1 >= attributes.size()) return {};
        std::string_view key = attributes.substr(i, equals - i);
        while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
        std::size_t open = equals + 1;
        while (open < attributes.size() && is_space(attributes[open])) ++open;
        if (open >= attributes.size() || (attributes[open] != '"' && attributes[open] != '\''))
            return {};
        const std::size_t close = attributes.find(attributes[open], open + 1);
        if (close == std::string_view::npos) return {};
        if (key == name) return attributes.substr(open + 1, close - open - 1);
        i = close + 1;
    }
    return {};
}

// Splits an XML part into markup as it is inflated, and checks that it is
// well formed as far as a writer's fault can make it otherwise: every element
// closed in order, one root, nothing but white space after it, and nothing
// left open at the end. Declarations (<?…?>) are skipped; comments, CDATA and
// document types do not occur in a workbook and are refused.
class XmlScanner {
public:
    XmlScanner(std::string part, XmlHandler& handler) : part_(std::move(part)), handler_(handler) {}

    // Room for at least `minimum` more bytes after what is held.
    char* space(std::size_t minimum, std::size_t& available) {
        if (buffer_.size() - held_ < minimum) buffer_.resize(held_ + std::max(minimum, held_));
        available = buffer_.size() - held_;
        return buffer_.data() + held_;
    }

    // `length` more bytes were put into space(); hands on everything complete.
    void add(std::size_t length) {
        held_ += length;
        const std::size_t used = scan(std::string_view(buffer_.data(), held_));
        std::memmove(buffer_.data(), buffer_.data() + used, held_ - used);
        held_ -= used;
    }

    void finish() {
        const std::string_view rest(buffer_.data(), held_);
        if (!all_space(rest) || !open_.empty() || !root_done_) {
            std::string inside;
            for (const std::string& name : open_) inside += "<" + name + ">";
            defect("the part " + quote(part_) + " ends early" +
                   (inside.empty() ? std::string() : ", inside " + inside));
        }
        handler_.finish();
    }

private:
    // Hands on the complete markup at the start of `data`; returns its length.
    std::size_t scan(std::string_view data) {
        std::size_t i = 0;
        while (i < data.size()) {
            if (data[i] != '<') {
                const std::size_t next = data.find('<', i);
                if (next == std::string_view::npos) return i;  // the text may go on
                text(data.substr(i, next - i));
                i = next;
                continue;
            }
            const std::size_t close = data.find('>', i + 1);
            if (close == std::string_view::npos) return i;
            tag(data.substr(i + 1, close - i - 1));
            i = close + 1;
        }
        return i;
    }

    void text(std::string_view raw) {
        if (open_.empty()) {
            if (!all_space(raw)) defect("text outside the root element of " + quote(part_));
            return;
        }
        handler_.text(raw);
    }

    void tag(std::string_view inside) {
        if (inside.empty()) defect("an empty tag in " + quote(part_));
        if (inside.front() == '?') return;
        if (inside.front() == '!')
            defect("unexpected markup <" + std::string(inside) + "> in " + quote(part_));
        if (inside.front() == '/') {
            std::string_view name = inside.substr(1);
            while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
            if (open_.empty() || open_.back() != name)
                defect("the part " + quote(part_) + " closes </" + std::string(name) + "> where " +
                       (open_.empty() ? std::string("nothing") : "<" + open_.back() + ">") +
                       " is open");
            handler_.end(name);
            open_.pop_back();
            if (open_.empty()) root_done_ = true;
            return;
        }
        const bool empty = inside.back() == '/';
        if (empty) inside.remove_suffix(1);
        std::size_t name_end = 0;
        while (name_end < inside.size() && !is_space(inside[name_end])) ++name_end;
        const std::string_view name = inside.substr(0, name_end);
        if (open_.empty() && root_done_) defect("a second root element in " + quote(part_));
        handler_.start(name, inside.substr(name_end), empty);
        if (empty) {
            handler_.end(name);
            if (open_.empty()) root_done_ = true;
        } else {
            open_.emplace_back(name);
        }
    }

    std::string part_;
    XmlHandler& handler_;
    std::vector<char> buffer_;
    std::size_t held_ = 0;
    std::vector<std::string> open_;
    bool root_done_ = false;
};

// xl/workbook.xml: the worksheets' names and relationship ids, in order.
class WorkbookPart : public XmlHandler {
public:
    struct Sheet {
        std::string name, id;
    };
    std::vector<Sheet> sheets;

    void start(std::string_view name, std::string_view attributes, bool) override {
        if (name != "sheet") return;
        const auto sheet_name = attribute(attributes, "name");
        const auto id = attribute(attributes, "r:id");
        if (!sheet_name || !id) defect("a worksheet entry without a name or id in xl/workbook.xml");
        sheets.push_back({decode_entities(*sheet_name), decode_entities(*id)});
    }
};

// xl/_rels/workbook.xml.rels: where each relationship id points.
class RelationshipsPart : public XmlHandler {
public:
    std::map<std::string, std::string> targets;

    void start(std::string_view name, std::string_view attributes, bool) override {
        if (name != "Relationship") return;
        const auto id = attribute(attributes, "Id");
        const auto target = attribute(attributes, "Target");
        if (id && target) targets[decode_entities(*id)] = decode_entities(*target);
    }
};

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
        std::snprintf(text, sizeof text, "%.17g", *number);
        return text;
    }
    return quote(std::get<std::string>(value));
}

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

    void start(std::string_view name, std::string_view attributes, bool empty) override {
        if (name == "sheetData") {
            in_data_ = true;
        } else if (name == "row" && in_data_) {
            if (in_row_) fail_at("row " + std::to_string(row_ + 1) + " is not closed");
            const std::size_t row = number_attribute(attributes, "r", "a row") - 1;
            if (row < next_row_) fail_at("row " + std::to_string(row + 1) + " comes out of order");
            expect_empty_rows(next_row_, row);
            row_ = row;
            next_column_ = 0;
            in_row_ = true;
        } else if (name == "c" && in_row_) {
            start_cell(attributes);
            if (empty) end_cell();
        } else if (in_cell_ && (name == "v" || name == "t")) {
            capturing_ = !empty;
        }
    }

    void text(std::string_view raw) override {
        if (capturing_) value_text_.append(raw);
    }

    void end(std::string_view name) override {
        if (name == "v" || name == "t") {
            capturing_ = false;
        } else if (name == "c" && in_cell_) {
            end_cell();
        } else if (name == "row" && in_row_) {
            expect_empty_cells(row_, next_column_, expected_.columns);
            next_row_ = row_ + 1;
            in_row_ = false;
        } else if (name == "sheetData") {
            expect_empty_rows(next_row_, expected_.rows);
            in_data_ = false;
            data_done_ = true;
        }
    }

    void finish() override {
        if (!data_done_) fail_at("there is no sheetData element");
    }

private:
    [[noreturn]] void fail_at(const std::string& what) const {
        defect("worksheet " + quote(expected_.name) + ": " + what);
    }

    std::size_t number_attribute(std::string_view attributes, std::string_view key,
                                 std::string_view what) const {
        const auto raw = attribute(attributes, key);
        std::size_t value = 0;
        if (!raw ||
            std::from_chars(raw->data(), raw->data() + raw->size(), value).ptr !=
                raw->data() + raw->size() ||
            value == 0)
            fail_at(std::string(what) + " without a valid number after row " +
                    std::to_string(next_row_));
        return value;
    }

    void start_cell(std::string_view attributes) {
        const auto reference = attribute(attributes, "r");
        if (!reference) fail_at("a cell without a reference in row " + std::to_string(row_ + 1));
        std::size_t column = 0;
        std::size_t i = 0;
        while (i < reference->size() && (*reference)[i] >= 'A' && (*reference)[i] <= 'Z')
            column = column * 26 + static_cast<std::size_t>((*reference)[i++] - 'A' + 1);
        std::size_t row = 0;
        const char* last = reference->data() + reference->size();
        if (column == 0 || std::from_chars(reference->data() + i, last, row).ptr != last ||
            row != row_ + 1)
            fail_at("cell " + std::string(*reference) + " stands in row " +
                    std::to_string(row_ + 1));
        column_ = column - 1;
        if (column_ < next_column_)
            fail_at("cell " + std::string(*reference) + " comes out of order");
        expect_empty_cells(row_, next_column_, column_);
        const auto type = attribute(attributes, "t");
        if (type && *type != "inlineStr" && *type != "n")
            fail_at("cell " + std::string(*reference) + " has the unexpected type " +
                    std::string(*type));
        is_text_ = type && *type == "inlineStr";
        value_text_.clear();
        in_cell_ = true;
    }

    void end_cell() {
        CellValue found;
        if (is_text_) {
            found = decode_entities(value_text_);
        } else if (!value_text_.empty()) {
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

    void expect_empty_rows(std::size_t from, std::size_t to) const {
        for (std::size_t r = from; r < std::min(to, expected_.rows); ++r)
            for (std::size_t c = 0; c < expected_.columns; ++c)
                if (!std::holds_alternative<std::monostate>(expected_.cell(r, c)))
                    fail_at("row " + std::to_string(r + 1) + " is missing (" +
                            std::to_string(expected_.rows) + " rows were written)");
    }

    const ExpectedSheet& expected_;
    bool in_data_ = false;
    bool in_row_ = false;
    bool data_done_ = false;
    bool in_cell_ = false;
    bool capturing_ = false;
    bool is_text_ = false;
    std::size_t next_row_ = 0;
    std::size_t row_ = 0;
    std::size_t next_column_ = 0;
    std::size_t column_ = 0;
    std::string value_text_;
};

// ---- reading the members ---------------------------------------------------------

class Reader {
public:
    Reader(const fs::path& path, const std::stop_token& stop,
           const std::function<void(double)>& progress)
        : file_(path), stop_(stop), progress_(progress) {}

    ArchiveFile& file() { return file_; }

    void expect_total(std::uint64_t compressed) { total_ = compressed; }

    // Inflates `member`, checks its size and CRC-32, and passes the content to
    // `xml` if given.
    void read(const Member& m, XmlScanner* xml) {
        const std::string what = "the part " + quote(m.name);
        if (m.flags & 0x1) defect(what + " is encrypted");
        if (m.method != 0 && m.method != Z_DEFLATED)
            defect(what + " uses the unknown compression method " + std::to_string(m.method));
        unsigned char header[30];
        file_.read_at(m.offset, header, sizeof header, what);
        if (le32(header) != local_signature) defect(what + " has a damaged header");
        const std::uint64_t data_offset =
            m.offset + sizeof header + le16(header + 26) + le16(header + 28);
        if (data_offset > file_.size() || m.compressed > file_.size() - data_offset)
            defect(what + " ends early: the file is cut short");
        std::vector<char> name(le16(header + 26));
        file_.read_next(name.data(), name.size(), what);
        if (std::string_view(name.data(), name.size()) != m.name)
            defect(what + " has a different name in its header");
        file_.seek_to(data_offset, what);

        z_stream z{};
        if (m.method == Z_DEFLATED && inflateInit2(&z, -MAX_WBITS) != Z_OK)
            defect("cannot start decompressing " + what);
        struct End {
            z_stream& z;
            bool active;
            ~End() {
                if (active) inflateEnd(&z);
            }
        } end{z, m.method == Z_DEFLATED};

        std::vector<unsigned char> in(64 * 1024);
        std::vector<char> plain_out;
        std::uint64_t remaining = m.compressed;
        std::uint64_t produced = 0;
        uLong crc = crc32(0L, Z_NULL, 0);
        bool stream_end = false;
        bool output_full = false;  // inflate may hold more output for the same input
        for (;;) {
            if (z.avail_in == 0 && !output_full) {
                if (remaining == 0) {
                    // A stored part ends with its bytes; a deflated one must
                    // have said so itself.
                    stream_end = stream_end || m.method == 0;
                    break;
                }
                if (stop_.stop_requested()) throw ExportCancelled();
                const std::size_t chunk =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining, in.size()));
                file_.read_next(in.data(), chunk, what);
                remaining -= chunk;
                done_ += chunk;
                report();
                z.next_in = in.data();
                z.avail_in = static_cast<uInt>(chunk);
            }
            if (stream_end) defect(what + " has bytes after its end");

            std::size_t available = 0;
            char* out = nullptr;
            if (xml != nullptr) {
                out = xml->space(256 * 1024, available);
            } else {
                plain_out.resize(256 * 1024);
                out = plain_out.data();
                available = plain_out.size();
            }
            std::size_t length = 0;
            if (m.method == 0) {
                length = std::min<std::size_t>(available, z.avail_in);
                std::memcpy(out, z.next_in, length);
                z.next_in += length;
                z.avail_in -= static_cast<uInt>(length);
            } else {
                z.next_out = reinterpret_cast<Bytef*>(out);
                z.avail_out = static_cast<uInt>(std::min<std::size_t>(available, 1u << 30));
                const uInt before = z.avail_out;
                const int status = inflate(&z, Z_NO_FLUSH);
                length = before - z.avail_out;
                output_full = z.avail_out == 0;
                if (status == Z_STREAM_END)
                    stream_end = true;
                else if (status == Z_BUF_ERROR && z.avail_in == 0)
                    ;  // it needs more input
                else if (status != Z_OK)
                    defect(what +
                           " is damaged: " + (z.msg != nullptr ? z.msg : "cannot decompress it"));
            }
            crc = crc32(crc, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(length));
            produced += length;
            if (xml != nullptr) xml->add(length);
            if (stream_end && z.avail_in == 0 && remaining == 0) break;
        }
        if (!stream_end) defect(what + " ends early");
        if (produced != m.size)
            defect(what + " holds " + std::to_string(produced) + " bytes instead of " +
                   std::to_string(m.size));
        if (crc != m.crc) defect(what + " is damaged: its CRC-32 does not match");
        if (xml != nullptr) xml->finish();
    }

private:
    void report() {
        if (!progress_ || total_ == 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report_ < std::chrono::milliseconds(50)) return;
        last_report_ = now;
        progress_(static_cast<double>(done_) / static_cast<double>(total_));
    }

    ArchiveFile file_;
    const std::stop_token& stop_;
    const std::function<void(double)>& progress_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::chrono::steady_clock::time_point last_report_{};
};

bool is_xml(const std::string& name) {
    const auto ends_with = [&](std::string_view suffix) {
        return name.size() >= suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return ends_with(".xml") || ends_with(".rels");
}

// "worksheets/sheet1.xml" relative to xl/, or "/xl/worksheets/sheet1.xml".
std::string part_name(const std::string& target) {
    return target.starts_with('/') ? target.substr(1) : "xl/" + target;
}

}  // namespace

void check_workbook(const fs::path& path, const std::vector<ExpectedSheet>& sheets,
                    const std::stop_token& stop, const std::function<void(double)>& progress) {
    Reader reader(path, stop, progress);
    const std::vector<Member> members = read_directory(reader.file());

    std::map<std::string, const Member*> by_name;
    std::uint64_t total = 0;
    for (const Member& m : members) {
        if (!by_name.emplace(m.name, &m).second)
            defect("the part " + quote(m.name) + " appears twice");
        total += m.compressed;
    }
    reader.expect_total(total);
    const auto member = [&](const std::string& name) -> const Member& {
        const auto found = by_name.find(name);
        if (found == by_name.end()) defect("the part " + quote(name) + " is missing");
        return *found->second;
    };

    // Which part holds which worksheet, from the workbook part and its
    // relationships; they are read again below with the rest, as parts.
    WorkbookPart workbook;
    {
        XmlScanner scanner("xl/workbook.xml", workbook);
        reader.read(member("xl/workbook.xml"), &scanner);
    }
    RelationshipsPart relationships;
    {
        XmlScanner scanner("xl/_rels/workbook.xml.rels", relationships);
        reader.read(member("xl/_rels/workbook.xml.rels"), &scanner);
    }
    std::vector<std::string> names_found;
    for (const auto& sheet : workbook.sheets) names_found.push_back(sheet.name);
    std::vector<std::string> names_expected;
    for (const auto& sheet : sheets) names_expected.push_back(sheet.name);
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
        member(part);
        sheet_of_part[part] = &sheets[i];
    }

    for (const Member& m : members) {
        if (m.name == "xl/workbook.xml" || m.name == "xl/_rels/workbook.xml.rels") continue;
        if (!is_xml(m.name)) {
            reader.read(m, nullptr);
            continue;
        }
        const auto sheet = sheet_of_part.find(m.name);
        if (sheet != sheet_of_part.end()) {
            SheetPart part(*sheet->second);
            XmlScanner scanner(m.name, part);
            reader.read(m, &scanner);
        } else {
            XmlHandler any;
            XmlScanner scanner(m.name, any);
            reader.read(m, &scanner);
        }
    }
    if (progress) progress(1.0);
}

}  // namespace halvorn::exporting::detail
