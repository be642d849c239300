/*
 * Checks and repairs UTF-8 text in one forward pass. Both whole-text functions jump over ASCII and
 * hand the next byte to sequence_length, whose sign tells a well-formed sequence from an invalid
 * one and whose magnitude tells how far to move on. The checker stops at the first negative
 * result, while the decoder writes one replacement character for it and continues.
 */
#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace halvorn::text {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Index of the first byte at or after `from` that is not ASCII, or size().
std::size_t skip_ascii(std::string_view bytes, std::size_t from) {
    std::size_t i = from;
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    // The mask is the same for all eight bytes, so byte order does not matter, and memcpy allows
    // any alignment. A high bit only ends this loop; the byte loop below finds the exact index.
    while (i + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if (word & kHighBits) break;
        i += 8;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

}  // namespace

int sequence_length(std::string_view bytes, std::size_t at) {
    // The ranges of the second byte exclude overlong forms (E0, F0),
    // surrogates (ED) and code points above U+10FFFF (F4); C0, C1 and
    // F5..FF start nothing.
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) return 1;
    int continuation_bytes = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation_bytes = 1;
    } else if (lead == 0xE0) {
        continuation_bytes = 2;
        second_low = 0xA0;
    } else if (lead == 0xED) {
        continuation_bytes = 2;
        second_high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        continuation_bytes = 2;
    } else if (lead == 0xF0) {
        continuation_bytes = 3;
        second_low = 0x90;
    } else if (lead == 0xF4) {
        continuation_bytes = 3;
        second_high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        continuation_bytes = 3;
    } else {
        return -1;
    }
    // Counts the lead byte and each accepted continuation byte. E2 82 41 fails at 41 with taken at
    // 2 and returns -2, so the caller reads 41 afresh as ASCII. E0 80 fails on the narrowed second
    // byte and returns -1.
    int taken = 1;
    for (int k = 0; k < continuation_bytes; ++k) {
        const std::size_t next = at + static_cast<std::size_t>(taken);
        if (next >= bytes.size()) return -taken;
        const auto byte = static_cast<unsigned char>(bytes[next]);
        const unsigned char low = k == 0 ? second_low : 0x80;
        const unsigned char high = k == 0 ? second_high : 0xBF;
        if (byte < low || byte > high) return -taken;
        ++taken;
    }
    return taken;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = skip_ascii(bytes, 0);
    while (i < bytes.size()) {
        const int length = sequence_length(bytes, i);
        if (length < 0) return false;
        i = skip_ascii(bytes, i + static_cast<std::size_t>(length));
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t ascii_end = skip_ascii(bytes, i);
        text.append(bytes.substr(i, ascii_end - i));
        i = ascii_end;
        if (i == bytes.size()) break;
        const int length = sequence_length(bytes, i);
        if (length > 0) {
            text.append(bytes.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
        } else {
            text.append(kReplacementCharacter);
            // The magnitude is at least 1, so the loop moves on even when a byte starts nothing.
            i += static_cast<std::size_t>(-length);
        }
    }
    return text;
}

}  // namespace halvorn::text
