#pragma once
// UTF-8, once for the whole program: the well-formed sequences of the
// Unicode standard (table 3-7) and file paths as UTF-8 text. Plain C++.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvorn::text {

// Length of the well-formed UTF-8 sequence starting at bytes[at] (1 to 4),
// or, negated, the length of its maximal subpart: the longest prefix of a
// well-formed sequence (a byte that starts none is a subpart of 1), which a
// lossy decoder replaces by one U+FFFD. Overlong forms, surrogates
// (U+D800..U+DFFF), code points above U+10FFFF and sequences cut off by the
// end of the input are all invalid. `at` must be < bytes.size().
int sequence_length(std::string_view bytes, std::size_t at);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes decoded as UTF-8, with one U+FFFD for each maximal subpart of an
// invalid sequence (see sequence_length); valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// A path as UTF-8 text (for messages, files and other programs' arguments),
// whatever the system's own encoding of file names.
inline std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

}  // namespace halvorn::text
