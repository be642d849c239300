/*
 * Turns times, end reasons and port names into the texts a recording stores or is named by, and
 * reads end reasons back. Times come in as microseconds since 1970 and are first split into whole
 * seconds and milliseconds; the seconds then become a UTC or local calendar time, which is printed
 * with the milliseconds added by hand. No state is kept between calls, but local results depend on
 * the machine's time zone.
 */
#include "recording/recording_format.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace halvorn::recording {
namespace {

// Longest port part of a file name, in characters.
constexpr std::size_t max_port_chars = 40;

// Compares ASCII ranges directly, so the locale has no say; each byte of a multi-byte UTF-8
// character fails and becomes its own '_'.
bool safe_in_file_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == '+';
}

// The calendar worked out from the days since 1970 rather than by gmtime:
// Windows' gmtime_s refuses a time before 1970 and leaves the date blank.
std::tm utc_tm(std::time_t t) {
    using namespace std::chrono;
    const sys_seconds at{seconds{t}};
    // floor, not a truncating cast: for t = -1 the day is -1 (1969-12-31) and the time left is
    // 86,399 s, 23:59:59. Truncation would give day 0 and a negative time.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    std::tm out{};
    out.tm_year = int(date.year()) - 1900;
    out.tm_mon = int(unsigned(date.month())) - 1;
    out.tm_mday = int(unsigned(date.day()));
    out.tm_hour = int(time.hours().count());
    out.tm_min = int(time.minutes().count());
    out.tm_sec = int(time.seconds().count());
    out.tm_wday = int(weekday{day}.c_encoding());
    out.tm_yday = int((day - sys_days{date.year() / January / 1}).count());
    return out;
}

std::tm local_tm_of(std::time_t t) {
    std::tm out{};
#if defined(_WIN32)
    // The Windows function takes the result first and the time second, the reverse of localtime_r.
    localtime_s(&out, &t);
#else
    localtime_r(&t, &out);
#endif
    return out;
}

// Seconds and milliseconds of a time in µs, rounded down (also before 1970).
void split(std::int64_t unix_us, std::time_t& seconds, int& millis) {
    std::int64_t s = unix_us / 1'000'000;
    std::int64_t rest = unix_us % 1'000'000;
    // C++ division truncates towards zero, so -1 µs gives s = 0 and rest = -1; the correction
    // makes that second -1 and 999 ms.
    if (rest < 0) {
        rest += 1'000'000;
        --s;
    }
    seconds = static_cast<std::time_t>(s);
    millis = static_cast<int>(rest / 1000);
}

std::string format(const std::tm& tm, const char* pattern) {
    std::array<char, 64> buffer{};
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), pattern, &tm);
    return std::string(buffer.data(), n);
}

}  // namespace

std::string_view end_reason_text(EndReason reason) {
    switch (reason) {
    case EndReason::disconnect: return "disconnect";
    case EndReason::clear: return "clear";
    case EndReason::close: return "close";
    case EndReason::read_failure: return "read failure";
    case EndReason::crash: return "crash";
    case EndReason::sigterm: return "SIGTERM";
    case EndReason::sighup: return "SIGHUP";
    case EndReason::sigint: return "SIGINT";
    case EndReason::display_lost: return "display lost";
    }
    return "close";
}

std::optional<EndReason> end_reason_from_text(std::string_view text) {
    // Must list every EndReason: one left out would still be written, but read_file() would refuse
    // the recording as damaged.
    for (EndReason r : {EndReason::disconnect, EndReason::clear, EndReason::close,
                        EndReason::read_failure, EndReason::crash, EndReason::sigterm,
                        EndReason::sighup, EndReason::sigint, EndReason::display_lost}) {
        if (end_reason_text(r) == text) return r;
    }
    return std::nullopt;
}

std::string recording_file_name(const std::tm& local_start, std::string_view port) {
    // Only the device's own name says something: "/dev/" and "\\.\" do not.
    const auto slash = port.find_last_of("/\\");
    // A port that ends in a separator becomes empty here and gets the fallback name below.
    if (slash != std::string_view::npos) port.remove_prefix(slash + 1);
    std::string safe;
    for (char c : port) {
        if (safe.size() == max_port_chars) break;
        safe.push_back(safe_in_file_name(c) ? c : '_');
    }
    if (safe.empty()) safe = "port";

    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d",
                  local_start.tm_year + 1900, local_start.tm_mon + 1, local_start.tm_mday,
                  local_start.tm_hour, local_start.tm_min, local_start.tm_sec);
    return std::string(stamp) + "_" + safe + std::string(file_extension);
}

std::string utc_text(std::int64_t unix_us) {
    std::time_t seconds;
    int millis;
    split(unix_us, seconds, millis);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", millis);
    return format(utc_tm(seconds), "%Y-%m-%dT%H:%M:%S") + ms + "Z";
}

std::string local_text(std::int64_t unix_us) {
    std::time_t seconds;
    int millis;
    split(unix_us, seconds, millis);
    const std::tm tm = local_tm_of(seconds);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", millis);
    // The offset is how far the local clock reads from UTC, worked out from
    // the local date and time themselves: strftime's "%z" gives the zone's
    // name instead in the Windows C runtime the program runs on.
    using namespace std::chrono;
    // Reads the local date as if it were UTC, so the difference from the true seconds is the
    // offset: 14:03:27 local at 13:03:27 UTC differs by 3,600 s, giving 60 minutes and "+01:00".
    // Using the full date keeps this right when the two fall on different days.
    const sys_days local_day{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                             day{static_cast<unsigned>(tm.tm_mday)}};
    const std::int64_t local_seconds = std::int64_t{local_day.time_since_epoch().count()} * 86'400 +
                                       tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    const std::int64_t offset_minutes = (local_seconds - static_cast<std::int64_t>(seconds)) / 60;
    // The sign is printed apart from the size: -210 minutes becomes '-', 3 and 30, so "-03:30",
    // where dividing the negative number would put a minus on both parts.
    const std::int64_t size = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char offset[16];
    std::snprintf(offset, sizeof offset, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+',
                  static_cast<int>(size / 60), static_cast<int>(size % 60));
    return format(tm, "%Y-%m-%dT%H:%M:%S") + ms + offset;
}

std::int64_t now_unix_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::tm local_tm(std::int64_t unix_us) {
    std::time_t seconds;
    int millis;
    // The milliseconds are dropped, as a file name goes down to seconds only.
    split(unix_us, seconds, millis);
    return local_tm_of(seconds);
}

}  // namespace halvorn::recording
