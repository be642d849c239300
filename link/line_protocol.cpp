#include "link/line_protocol.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace halvorn::link {

namespace {

// Byte length of the white-space character starting at text[i], 0 if none.
std::size_t space_length_at(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c < 0x80) return 0;
    const std::size_t left = text.size() - i;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (c == 0xC2 && left >= 2) {
        return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
    }
    if (left < 3) return 0;
    if (c == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xE2 && at(1) == 0x80) {
        const unsigned char last = at(2);  // U+2000..U+200A, U+2028, U+2029, U+202F
        return (last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF ? 3 : 0;
    }
    if (c == 0xE2 && at(1) == 0x81) return at(2) == 0x9F ? 3 : 0;  // U+205F
    if (c == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;  // U+3000
    return 0;
}

// Byte length of the white-space character that ends text, 0 if none.
// Every multi-byte space starts with a lead byte, so a match cannot begin
// inside another character of well-formed text.
std::size_t space_length_before_end(std::string_view text) {
    const std::size_t n = text.size();
    for (std::size_t length = 1; length <= 3 && length <= n; ++length) {
        if (space_length_at(text, n - length) == length) return length;
    }
    return 0;
}

// The first four tokens of a line split at runs of white space, and how many
// tokens there are (counted up to four).
struct Tokens {
    std::array<std::string_view, 4> token;
    std::size_t count = 0;
};

Tokens split_tokens(std::string_view line) {
    Tokens tokens;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n && tokens.count < tokens.token.size()) {
        while (i < n) {
            const std::size_t space = space_length_at(line, i);
            if (space == 0) break;
            i += space;
        }
        if (i == n) break;
        const std::size_t start = i;
        while (i < n && space_length_at(line, i) == 0) ++i;
        tokens.token[tokens.count++] = line.substr(start, i - start);
    }
    return tokens;
}

// Lower case of the character at line[i] as far as the status keywords care,
// and its length in bytes. ASCII letters fold to lower case; the Kelvin sign
// U+212A is the one non-ASCII character whose lower case is an ASCII letter
// that can complete a keyword ("k"). Any other byte stands for itself and,
// being non-ASCII or not a letter, matches nothing it should not.
char folded_at(std::string_view line, std::size_t i, std::size_t& length) {
    const char c = line[i];
    if (c >= 'A' && c <= 'Z') {
        length = 1;
        return static_cast<char>(c - 'A' + 'a');
    }
    if (c == '\xE2' && i + 2 < line.size() && line[i + 1] == '\x84' && line[i + 2] == '\xAA') {
        length = 3;
        return 'k';
    }
    length = 1;
    return c;
}

// Whether the lower-cased line has `keyword` (lower case ASCII) at line[i].
bool keyword_at(std::string_view line, std::size_t i, std::string_view keyword) {
    for (const char wanted : keyword) {
        if (i >= line.size()) return false;
        std::size_t length = 1;
        if (folded_at(line, i, length) != wanted) return false;
        i += length;
    }
    return true;
}

bool contains_keyword(std::string_view line, std::string_view keyword) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (keyword_at(line, i, keyword)) return true;
    }
    return false;
}

// The status keywords, looked up by their first letter so that a line of
// digits and blanks is passed over at one comparison per byte.
bool contains_status_keyword(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        std::size_t length = 1;
        switch (folded_at(line, i, length)) {
        case 'c':
            if (keyword_at(line, i, "calibration") || keyword_at(line, i, "changing")) return true;
            break;
        case 't':
            if (keyword_at(line, i, "test")) return true;
            break;
        case 'k':
            if (keyword_at(line, i, "known voltage")) return true;
            break;
        case 'm':
            if (keyword_at(line, i, "measured")) return true;
            break;
        case 's':
            if (keyword_at(line, i, "system ready")) return true;
            break;
        case 'f':
            if (keyword_at(line, i, "frequency")) return true;
            break;
        default:
            break;
        }
    }
    return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For a syntactically valid decimal token whose value does not fit a double:
// whether it is too small (true) rather than too large. Compares the decimal
// position of the first significant digit plus the exponent with zero.
bool is_underflow(std::string_view token) {
    std::size_t i = 0;
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
    long long magnitude = 0;
    bool significant = false;
    while (i < token.size() && is_digit(token[i])) {
        if (token[i] != '0') significant = true;
        if (significant) ++magnitude;
        ++i;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        while (i < token.size() && is_digit(token[i])) {
            if (!significant) {
                if (token[i] != '0') {
                    significant = true;
                } else {
                    --magnitude;
                }
            }
            ++i;
        }
    }
    long long exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < token.size() && (token[i] == '-' || token[i] == '+')) negative = token[i++] == '-';
        constexpr long long kSaturation = 1'000'000'000;
        while (i < token.size() && is_digit(token[i])) {
            if (exponent < kSaturation) exponent = exponent * 10 + (token[i] - '0');
            ++i;
        }
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent <= 0;
}

bool is_board_reading(double volts) { return volts >= -kMaxReadingVolts && volts <= kMaxReadingVolts; }

}  // namespace

std::string_view strip(std::string_view text) {
    while (!text.empty()) {
        const std::size_t space = space_length_at(text, 0);
        if (space == 0) break;
        text.remove_prefix(space);
    }
    while (!text.empty()) {
        const std::size_t space = space_length_before_end(text);
        if (space == 0) break;
        text.remove_suffix(space);
    }
    return text;
}

std::optional<double> parse_number(std::string_view token) {
    const char* first = token.data();
    const char* const last = token.data() + token.size();
    if (first != last && *first == '+') {
        ++first;
        // from_chars knows no '+', so a second sign after it must not slip through.
        if (first == last || *first == '-' || *first == '+') return std::nullopt;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (end != last) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Too small for a double reads as zero; too large does not read.
        if (!is_underflow(token)) return std::nullopt;
        return *first == '-' ? -0.0 : 0.0;
    }
    if (error != std::errc{}) return std::nullopt;
    // "inf" and "nan" read in from_chars but would poison every later sum.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<long long> parse_integer(std::string_view token) {
    const char* first = token.data();
    const char* const last = token.data() + token.size();
    const char* digits = first;
    if (digits != last && *digits == '+') first = ++digits;
    else if (digits != last && *digits == '-') ++digits;
    if (digits == last || !is_digit(*digits)) return std::nullopt;
    long long value = 0;
    const auto [end, error] = std::from_chars(first, last, value, 10);
    if (error != std::errc{} || end != last) return std::nullopt;
    return value;
}

ClassifiedLine classify_line(std::string_view line) {
    if (contains_status_keyword(line)) {
        if (!contains_keyword(line, "changing sampling frequency")) return StatusLine{};
        const Tokens tokens = split_tokens(line);
        if (tokens.count >= 4) {
            const auto frequency = parse_integer(tokens.token[3]);
            if (frequency && *frequency >= kMinNoticeFrequencyHz && *frequency <= kMaxNoticeFrequencyHz) {
                return FrequencyNotice{static_cast<int>(*frequency)};
            }
        }
        return IgnoredLine{};
    }
    const Tokens tokens = split_tokens(line);
    if (tokens.count < 1 + processing::kChannels) return IgnoredLine{};
    const auto time_s = parse_number(tokens.token[0]);
    if (!time_s) return IgnoredLine{};
    // The readings follow the time stamp, one token per channel.
    DataLine data{*time_s, {}};
    for (std::size_t c = 0; c < processing::kChannels; ++c) {
        const auto volts = parse_number(tokens.token[1 + c]);
        if (!volts) return TimeOnlyLine{*time_s};
        data.volts[c] = *volts;
    }
    for (const double volts : data.volts) {
        if (!is_board_reading(volts)) return IgnoredLine{};
    }
    return data;
}

ClassifiedLine parse_received_line(std::string_view raw_bytes) {
    // Well-formed input decodes to itself, so the common case needs no copy.
    if (is_valid_utf8(raw_bytes)) return classify_line(strip(raw_bytes));
    const std::string text = decode_utf8_lossy(raw_bytes);
    return classify_line(strip(text));
}

std::string frequency_command(int frequency_hz) {
    std::string command = "f";
    command += std::to_string(frequency_hz);
    command += '\n';
    return command;
}

LineFramer::LineFramer(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

void LineFramer::restart(std::string_view dropped) {
    buffer_.clear();
    position_ = 0;
    skip_lf_ = false;
    dropping_ = false;
    if (dropped.empty()) return;
    const char last = dropped.back();
    if (last == '\r') {
        skip_lf_ = true;
    } else if (last != '\n') {
        dropping_ = true;
    }
}

void LineFramer::feed(std::string_view bytes) {
    // What was cut already goes; at most one unfinished line is kept.
    buffer_.erase(0, position_);
    position_ = 0;
    buffer_.append(bytes);
}

std::optional<LineFramer::Piece> LineFramer::next() {
    const std::size_t size = buffer_.size();
    while (position_ < size) {
        if (skip_lf_) {
            skip_lf_ = false;
            if (buffer_[position_] == '\n') {
                ++position_;
                continue;
            }
        }
        const std::size_t start = position_;
        std::size_t end = start;
        while (end < size && buffer_[end] != '\n' && buffer_[end] != '\r') ++end;
        const std::string_view line(buffer_.data() + start, end - start);
        if (end == size) {
            // Unfinished: it waits for its end unless it is already too long.
            if (dropping_) {
                position_ = size;
            } else if (line.size() > max_line_bytes_) {
                dropping_ = true;
                position_ = size;
                return Piece{Piece::Kind::overlong, line.substr(0, kOverlongHeadBytes)};
            }
            return std::nullopt;
        }
        position_ = end + 1;
        skip_lf_ = buffer_[end] == '\r';
        if (dropping_) {
            // The end of a cut or overlong line: what follows is a new line.
            dropping_ = false;
            continue;
        }
        if (line.size() > max_line_bytes_) {
            return Piece{Piece::Kind::overlong, line.substr(0, kOverlongHeadBytes)};
        }
        return Piece{Piece::Kind::line, line};
    }
    return std::nullopt;
}

std::string_view LineFramer::pending() const {
    if (dropping_ || position_ >= buffer_.size()) return {};
    return std::string_view(buffer_).substr(position_);
}

}  // namespace halvorn::link
