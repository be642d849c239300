#include "text/numbers.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace halvorn::text {

std::string shortest(double value) {
    // The longest shortest form of a double ("-2.2250738585072014e-308") is 24 characters.
    char buffer[32];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

std::string fixed(double value, int decimals) {
    decimals = std::clamp(decimals, 0, 17);
    if (!std::isfinite(value)) return shortest(value);
    const double scaled = std::round(std::fabs(value) * std::pow(10.0, decimals));
    std::string text;
    if (scaled < 9007199254740992.0) {  // 2^53: every whole number below it is exact
        // The value scaled and rounded half away from zero, as a person
        // rounds what the shortest text shows: 2.345 gives "2.35" (the
        // exact binary value, 2.34499…, would give "2.34").
        std::string digits = std::to_string(static_cast<unsigned long long>(scaled));
        const std::size_t places = std::size_t(decimals);
        if (digits.size() <= places) digits = std::string(places + 1 - digits.size(), '0') + digits;
        if (value < 0 && scaled != 0) text.push_back('-');
        text += std::string_view(digits).substr(0, digits.size() - places);
        if (places > 0) {
            text += '.';
            text += std::string_view(digits).substr(digits.size() - places);
        }
        return text;
    }
    // Beyond, the digits are those of the exact value (up to 309 before the point).
    char buffer[340];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

}  // namespace halvorn::text
