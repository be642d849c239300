// libFuzzer target of the line protocol: each input is one received line, as
// raw bytes. Beyond "does not crash" it checks what the rest of the program
// relies on, against small reference implementations written here from the
// contracts in link/line_protocol.h rather than from its code:
//  - decoding yields well-formed UTF-8, is idempotent, leaves well-formed
//    input unchanged and agrees with is_valid_utf8;
//  - strip removes exactly the leading and trailing white space;
//  - parse_number and parse_integer accept exactly the decimal grammar and
//    agree with strtod / strtoll in the "C" locale;
//  - classification does not change with surrounding white space or a line
//    end, and the fast path for well-formed input matches the decoding path;
//  - a DataLine holds finite readings within the board's range, equal to
//    strtod of the line's first three tokens;
//  - a line of numbers alone (where no status keyword can occur) is
//    classified as a reference classifier says;
//  - the line framer cuts the input, fed in pieces of any size after any
//    restart, into the lines, overlong reports and pending bytes that a
//    reference cut of the whole input gives.
// A failed property aborts, so libFuzzer keeps the input as a crash.
#include "link/line_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace halvorn::link;

// Largest magnitude of a reading the board can send (V); anything beyond is
// not a board reading.
constexpr double kReadingLimitVolts = 1000.0;

[[noreturn]] void fail(const char* property, std::string_view input) {
    std::fprintf(stderr, "\nproperty failed: %s\ninput (%zu bytes):", property, input.size());
    for (const unsigned char c : input) std::fprintf(stderr, " %02X", c);
    std::fprintf(stderr, "\n");
    std::abort();
}

#define CHECK(condition, input)                      \
    do {                                             \
        if (!(condition)) fail(#condition, (input)); \
    } while (0)

// --- UTF-8, straight from the Unicode table of well-formed byte sequences ---

// Decodes one code point of well-formed UTF-8 at text[i]; returns its length
// and stores the code point, or returns 0 when the bytes there are not a
// well-formed sequence.
std::size_t reference_decode(std::string_view text, std::size_t i, char32_t& code_point) {
    const auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(text[i + k]); };
    const std::size_t left = text.size() - i;
    const unsigned b0 = byte(0);
    if (b0 <= 0x7F) {
        code_point = b0;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        value = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        value = b0 & 0x07;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(k) & 0x3F);
    }
    // Shortest form only, no surrogates, nothing above U+10FFFF.
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
    code_point = value;
    return length;
}

bool reference_valid_utf8(std::string_view text) {
    char32_t code_point = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = reference_decode(text, i, code_point);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// The Unicode White_Space set.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// A piece of well-formed text: its byte range and whether it is white space.
struct Piece {
    std::size_t begin;
    std::size_t end;
    bool space;
};

std::vector<Piece> code_points(std::string_view text) {
    std::vector<Piece> pieces;
    char32_t c = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = reference_decode(text, i, c);
        if (length == 0) std::abort();  // callers pass well-formed text only
        pieces.push_back({i, i + length, is_white_space(c)});
        i += length;
    }
    return pieces;
}

std::vector<std::string_view> reference_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    bool in_token = false;
    for (const Piece& p : code_points(text)) {
        if (p.space && in_token) tokens.push_back(text.substr(start, p.begin - start));
        if (!p.space && !in_token) start = p.begin;
        in_token = !p.space;
    }
    if (in_token) tokens.push_back(text.substr(start));
    return tokens;
}

// --- Numbers ---

bool digit(char c) { return c >= '0' && c <= '9'; }

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool matches_decimal_grammar(std::string_view t) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && digit(t[i])) ++i;
        return i > from;
    };
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const bool integer_part = digits();
    bool fraction_part = false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        fraction_part = digits();
    }
    if (!integer_part && !fraction_part) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

bool matches_integer_grammar(std::string_view t) {
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (i == t.size()) return false;
    for (; i < t.size(); ++i) {
        if (!digit(t[i])) return false;
    }
    return true;
}

locale_t c_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

// strtod's reading of a token of the grammar, or nullopt when it overflows.
std::optional<double> reference_number(std::string_view token) {
    if (!matches_decimal_grammar(token)) return std::nullopt;
    const std::string text(token);
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(text.c_str(), &end, c_locale());
    if (end != text.c_str() + text.size()) std::abort();  // the grammar is a subset of strtod's
    if (errno == ERANGE && std::isinf(value)) return std::nullopt;
    return value;
}

std::optional<long long> reference_integer(std::string_view token) {
    if (!matches_integer_grammar(token)) return std::nullopt;
    const std::string text(token);
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return value;
}

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check_numbers(std::string_view token, std::string_view input) {
    const auto expected = reference_number(token);
    const auto got = parse_number(token);
    CHECK(got.has_value() == expected.has_value(), input);
    if (got) CHECK(same_double(*got, *expected), input);

    const auto expected_integer = reference_integer(token);
    const auto got_integer = parse_integer(token);
    CHECK(got_integer == expected_integer, input);
}

// --- Lines ---

bool in_range(double volts) { return std::isfinite(volts) && std::fabs(volts) <= kReadingLimitVolts; }

// Where no status keyword can occur (ASCII only, and no letter other than the
// exponent's e: every keyword has other letters), classification depends only
// on the numbers.
bool keyword_free(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return false;
        if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && c != 'e' && c != 'E') return false;
    }
    return true;
}

ClassifiedLine reference_numeric_classification(std::string_view text) {
    const auto tokens = reference_tokens(text);
    if (tokens.size() < 3) return IgnoredLine{};
    const auto time_s = reference_number(tokens[0]);
    if (!time_s) return IgnoredLine{};
    const auto ch0 = reference_number(tokens[1]);
    const auto ch1 = reference_number(tokens[2]);
    if (ch0 && ch1) {
        if (in_range(*ch0) && in_range(*ch1)) return DataLine{*time_s, *ch0, *ch1};
        return IgnoredLine{};
    }
    return TimeOnlyLine{*time_s};
}

// White space to put around a line, picked by the input's own bytes so a
// crash reproduces from the input alone.
constexpr std::string_view kSpaces[] = {
    " ", "\t", "\r", "\v", "\f", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};
constexpr std::size_t kSpaceCount = sizeof kSpaces / sizeof kSpaces[0];

std::uint32_t fnv1a(std::string_view bytes);

std::string surrounded(std::string_view line) {
    const std::uint32_t hash = fnv1a(line);
    std::string text;
    for (std::uint32_t k = 0; k <= hash % 3; ++k) text += kSpaces[(hash >> (4 + 4 * k)) % kSpaceCount];
    text += line;
    for (std::uint32_t k = 0; k <= (hash >> 2) % 3; ++k) text += kSpaces[(hash >> (16 + 4 * k)) % kSpaceCount];
    return text;
}

void check_line(std::string_view raw) {
    // Decoding.
    const std::string text = decode_utf8_lossy(raw);
    CHECK(reference_valid_utf8(text), raw);
    CHECK(decode_utf8_lossy(text) == text, raw);
    CHECK(is_valid_utf8(raw) == reference_valid_utf8(raw), raw);
    CHECK(!is_valid_utf8(raw) || text == raw, raw);

    // Stripping: a view into the text, with white space only around it, and
    // neither end white space.
    const std::string_view stripped = strip(text);
    CHECK(stripped.empty() || (stripped.data() >= text.data() &&
                               stripped.data() + stripped.size() <= text.data() + text.size()),
          raw);
    CHECK(reference_valid_utf8(stripped), raw);  // cut at character boundaries
    const std::size_t begin = stripped.empty() ? 0 : static_cast<std::size_t>(stripped.data() - text.data());
    const std::size_t end = begin + stripped.size();
    const auto pieces = code_points(text);
    bool all_space = true;
    for (const Piece& p : pieces) {
        all_space = all_space && p.space;
        if (p.end <= begin || p.begin >= end) CHECK(p.space, raw);
    }
    if (stripped.empty()) {
        CHECK(all_space, raw);
    } else {
        CHECK(!code_points(stripped).front().space && !code_points(stripped).back().space, raw);
    }

    // Classification.
    const ClassifiedLine line = parse_received_line(raw);
    CHECK(line == classify_line(stripped), raw);
    CHECK(parse_received_line(surrounded(raw)) == line, raw);
    CHECK(parse_received_line(std::string(raw) + "\r\n") == line, raw);

    const auto tokens = reference_tokens(stripped);
    for (std::size_t k = 0; k < tokens.size() && k < 4; ++k) check_numbers(tokens[k], raw);

    if (const auto* data = std::get_if<DataLine>(&line)) {
        CHECK(std::isfinite(data->time_s), raw);
        CHECK(in_range(data->volts[0]) && in_range(data->volts[1]), raw);
        CHECK(tokens.size() >= 3, raw);
        CHECK(same_double(data->time_s, reference_number(tokens[0]).value_or(NAN)), raw);
        CHECK(same_double(data->volts[0], reference_number(tokens[1]).value_or(NAN)), raw);
        CHECK(same_double(data->volts[1], reference_number(tokens[2]).value_or(NAN)), raw);
    }
    if (const auto* time_only = std::get_if<TimeOnlyLine>(&line)) {
        CHECK(std::isfinite(time_only->time_s), raw);
    }
    if (keyword_free(stripped)) CHECK(line == reference_numeric_classification(stripped), raw);
}

// --- Framing ---

std::uint32_t fnv1a(std::string_view bytes) {
    std::uint32_t hash = 2166136261u;
    for (const unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
    return hash;
}

// Small enough that short inputs reach the overlong path, and above the
// framer's head length, so an overlong report always holds a full head
// however the bytes were cut.
constexpr std::size_t kFuzzMaxLineBytes = 100;
static_assert(kFuzzMaxLineBytes >= LineFramer::kOverlongHeadBytes);

struct Framed {
    std::vector<std::string> pieces;  // "L" + line or "O" + overlong head
    std::string pending;
    bool operator==(const Framed&) const = default;
};

// The framer's contract applied to the whole stream at once: lines end at
// LF, CR or CR LF; a restart after bytes that did not end in a line end drops
// the rest of the cut line; a dropped CR takes a LF that follows; a line past
// the bound becomes one overlong report of its head, finished or not.
Framed reference_frame(std::string_view dropped, std::string_view stream) {
    Framed framed;
    std::size_t i = 0;
    const auto line_end_after = [&](std::size_t at) {  // index past the line end at `at`
        return (stream[at] == '\r' && at + 1 < stream.size() && stream[at + 1] == '\n') ? at + 2 : at + 1;
    };
    if (!dropped.empty() && dropped.back() == '\r') {
        if (!stream.empty() && stream[0] == '\n') i = 1;
    } else if (!dropped.empty() && dropped.back() != '\n') {
        while (i < stream.size() && stream[i] != '\n' && stream[i] != '\r') ++i;
        if (i == stream.size()) return framed;  // still inside the cut line
        i = line_end_after(i);
    }
    while (true) {
        std::size_t end = i;
        while (end < stream.size() && stream[end] != '\n' && stream[end] != '\r') ++end;
        const std::string_view line = stream.substr(i, end - i);
        if (line.size() > kFuzzMaxLineBytes) {
            framed.pieces.push_back("O" + std::string(line.substr(0, LineFramer::kOverlongHeadBytes)));
        } else if (end < stream.size()) {
            framed.pieces.push_back("L" + std::string(line));
        } else {
            framed.pending = line;
        }
        if (end == stream.size()) return framed;
        i = line_end_after(end);
    }
}

void check_framing(std::string_view stream) {
    const std::uint32_t hash = fnv1a(stream);
    constexpr std::string_view kDropped[] = {"", "12.3", "\r", "\n"};
    const std::string_view dropped = kDropped[hash % 4];
    const Framed expected = reference_frame(dropped, stream);

    LineFramer framer(kFuzzMaxLineBytes);
    framer.restart(dropped);
    Framed got;
    std::uint32_t random = hash | 1u;
    for (std::size_t i = 0; i <= stream.size();) {
        random = random * 1664525u + 1013904223u;
        const std::size_t size = std::min<std::size_t>((random >> 16) % 41, stream.size() - i);
        framer.feed(stream.substr(i, size));
        while (const auto piece = framer.next()) {
            const bool line = piece->kind == LineFramer::Piece::Kind::line;
            CHECK(!line || piece->bytes.find_first_of("\r\n") == std::string_view::npos, stream);
            CHECK(piece->bytes.size() <= kFuzzMaxLineBytes, stream);
            got.pieces.push_back((line ? "L" : "O") + std::string(piece->bytes));
        }
        CHECK(framer.pending().size() <= kFuzzMaxLineBytes, stream);
        if (i == stream.size()) break;
        i += size;
    }
    got.pending = framer.pending();
    CHECK(got == expected, stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    check_line(raw);
    // The whole input as one token as well: the number readers see tokens
    // the line splitter would never make (white space and all).
    check_numbers(raw, raw);
    check_framing(raw);
    return 0;
}
