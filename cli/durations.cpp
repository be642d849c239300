#include "cli/durations.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

namespace halvorn::cli {
namespace {

// Reads a non-negative decimal number ("12", "1.5") at the front of `text`
// and moves past it. The locale never changes what a point means.
std::optional<double> take_number(std::string_view& text) {
    std::size_t n = 0;
    bool point = false;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || (text[n] == '.' && !point))) {
        point = point || text[n] == '.';
        ++n;
    }
    if (n == 0 || (n == 1 && point)) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
    if (ec != std::errc() || end != text.data() + n) return std::nullopt;
    text.remove_prefix(n);
    return value;
}

constexpr double ten_years_s = 10.0 * 365.25 * 86400.0;

}  // namespace

std::optional<double> parse_duration(std::string_view text) {
    // Units, longest spelling first so "min" is not read as "m" + "in".
    static constexpr std::array<std::pair<std::string_view, double>, 5> units{{
        {"min", 60.0}, {"d", 86400.0}, {"h", 3600.0}, {"m", 60.0}, {"s", 1.0}}};
    if (text.empty()) return std::nullopt;
    double total = 0.0;
    double last_unit = 1e300;  // units must come largest first, each once
    while (!text.empty()) {
        const std::optional<double> number = take_number(text);
        if (!number) return std::nullopt;
        double unit = 0.0;
        for (const auto& [name, seconds] : units) {
            if (text.starts_with(name)) {
                unit = seconds;
                text.remove_prefix(name.size());
                break;
            }
        }
        if (unit == 0.0) {
            // A bare number is seconds, and only as the whole text.
            if (!text.empty() || total != 0.0 || last_unit != 1e300) return std::nullopt;
            unit = 1.0;
        }
        if (unit >= last_unit) return std::nullopt;
        last_unit = unit;
        total += *number * unit;
    }
    if (!(total > 0.0) || total > ten_years_s) return std::nullopt;
    return total;
}

std::optional<double> parse_record_time(std::string_view text) {
    // Split at the colons: up to three fields, the last one seconds.
    std::array<std::string_view, 3> fields;
    std::size_t count = 0;
    while (true) {
        const std::size_t colon = text.find(':');
        if (count == fields.size()) return std::nullopt;
        fields[count++] = text.substr(0, colon);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    double total = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view field = fields[i];
        const bool last = i + 1 == count;
        // Hours and minutes are whole numbers; only the seconds have decimals.
        if (!last && field.find('.') != std::string_view::npos) return std::nullopt;
        const std::optional<double> value = take_number(field);
        if (!value || !field.empty()) return std::nullopt;
        // Below the leading field, minutes and seconds stay under 60.
        if (i > 0 && *value >= 60.0) return std::nullopt;
        total = total * 60.0 + *value;
    }
    if (!std::isfinite(total)) return std::nullopt;
    return total;
}

std::string clock_text(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0) return "-";
    // Rounded once, to tenths, so that 59.96 s reads "0:01:00.0".
    const auto tenths = static_cast<long long>(std::llround(seconds * 10.0));
    const long long hours = tenths / 36000;
    const long long minutes = tenths / 600 % 60;
    const long long secs = tenths / 10 % 60;
    // Integers only: a printf of a double would take the locale's decimal comma.
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%lld", hours, minutes, secs, tenths % 10);
    return text;
}

}  // namespace halvorn::cli
