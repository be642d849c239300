#include "recording/retention.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <tuple>

#include "recording/recording_format.h"
#include "recording/recording_reader.h"
#include "recording/writer_lock.h"
#include "text/utf8.h"

namespace halvorn::recording {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMicrosecondsPerDay = 86'400LL * 1'000'000LL;

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool read_number(const std::string& text, std::size_t at, std::size_t digits, int& out) {
    if (at + digits > text.size()) return false;
    const char* first = text.data() + at;
    const auto [end, ec] = std::from_chars(first, first + digits, out);
    return ec == std::errc() && end == first + digits;
}

// Removes `path` if it is there; false (with the reason) when it is there
// and stays.
bool remove_if_there(const fs::path& path, std::string& why) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        why = ec.message();
        return false;
    }
    return true;
}

std::string reason_text(const Removal& removal, const RetentionPolicy& policy) {
    if (removal.reason == RemovalReason::too_old) {
        return "ended more than " + std::to_string(policy.keep_days.value_or(0)) + " days ago";
    }
    return "the recordings folder is over " + std::to_string(policy.keep_bytes.value_or(0) / 1'000'000) + " MB";
}

}  // namespace

std::optional<std::int64_t> unix_us_from_utc_text(const std::string& text) {
    // YYYY-MM-DDTHH:MM:SS[.fff…]Z
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text.back() != 'Z') {
        return std::nullopt;
    }
    if (!read_number(text, 0, 4, year) || !read_number(text, 5, 2, month) || !read_number(text, 8, 2, day) ||
        !read_number(text, 11, 2, hour) || !read_number(text, 14, 2, minute) || !read_number(text, 17, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::int64_t micros = 0;
    std::size_t at = 19;
    if (text[at] == '.') {
        std::int64_t scale = 100'000;
        for (++at; at < text.size() - 1; ++at) {
            const char c = text[at];
            if (c < '0' || c > '9') return std::nullopt;
            micros += (c - '0') * scale;
            scale /= 10;
        }
    }
    if (at != text.size() - 1) return std::nullopt;
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return ((days * 24 + hour) * 60 + minute) * 60'000'000LL + second * 1'000'000LL + micros;
}

std::vector<Removal> choose_removals(std::vector<RetentionCandidate> candidates, const RetentionPolicy& policy,
                                     std::int64_t now_unix_us) {
    std::vector<Removal> removals;
    if (!policy.active()) return removals;
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return std::tie(a.start_utc, a.path) < std::tie(b.start_utc, b.path);
    });
    std::uintmax_t total = 0;
    for (const auto& c : candidates) total += c.bytes;
    std::vector<bool> going(candidates.size(), false);
    const auto may_go = [](const RetentionCandidate& c) { return c.end_unix_us.has_value() && !c.in_use; };

    if (policy.keep_days) {
        const std::int64_t oldest_kept_end = now_unix_us - std::int64_t{*policy.keep_days} * kMicrosecondsPerDay;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const RetentionCandidate& c = candidates[i];
            if (may_go(c) && *c.end_unix_us < oldest_kept_end) {
                going[i] = true;
                total -= c.bytes;
            }
        }
    }
    std::vector<RemovalReason> reasons(candidates.size(), RemovalReason::too_old);
    if (policy.keep_bytes) {
        for (std::size_t i = 0; i < candidates.size() && total > *policy.keep_bytes; ++i) {
            const RetentionCandidate& c = candidates[i];
            if (going[i] || !may_go(c)) continue;
            going[i] = true;
            reasons[i] = RemovalReason::over_size;
            total -= c.bytes;
        }
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (going[i]) removals.push_back({candidates[i].path, candidates[i].bytes, reasons[i]});
    }
    return removals;
}

RetentionOutcome apply_retention(const fs::path& folder, const RetentionPolicy& policy, std::int64_t now_unix_us,
                                 const std::function<void(const std::string&)>& log) {
    RetentionOutcome outcome;
    if (!policy.active()) return outcome;
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };

    std::vector<RetentionCandidate> candidates;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return outcome;
    for (const fs::directory_entry& entry : it) {
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec) || entry.path().extension() != file_extension) continue;
        RetentionCandidate candidate;
        candidate.path = entry.path();
        try {
            const RecordingSummary summary = read_summary(entry.path());
            candidate.start_utc = summary.start_utc;
            candidate.bytes = summary.bytes;
            if (summary.end_utc) {
                candidate.end_unix_us = unix_us_from_utc_text(*summary.end_utc);
                // An end the rule cannot read: the file is kept, as one without an end.
            }
        } catch (const std::exception&) {
            // Not a readable recording: it counts towards the folder's size
            // (it takes the disk all the same) and is never removed.
            candidate.bytes = entry.file_size(entry_ec);
            if (entry_ec) candidate.bytes = 0;
            candidate.end_unix_us.reset();
        }
        candidate.in_use = is_being_written(entry.path()) || is_held_open(entry.path());
        candidates.push_back(std::move(candidate));
    }

    for (Removal& removal : choose_removals(std::move(candidates), policy, now_unix_us)) {
        const std::string name = text::utf8(removal.path);
        // The writer's lock for the time of the removal: a copy of the
        // program that wants to write, mark or annotate the file now is
        // refused rather than writing into a file on its way out.
        WriterLock lock;
        try {
            lock = WriterLock(removal.path);
        } catch (const RecordingError& e) {
            outcome.failures.push_back("kept " + name + ": " + e.what());
            say(outcome.failures.back());
            continue;
        }
        if (is_held_open(removal.path)) {
            outcome.failures.push_back("kept " + name + ": a window has it open");
            say(outcome.failures.back());
            continue;
        }
        std::string why;
        if (!remove_if_there(removal.path, why)) {
            outcome.failures.push_back("cannot remove " + name + ": " + why);
            say(outcome.failures.back());
            continue;
        }
        for (const char* side : {"-wal", "-shm"}) {
            fs::path extra = removal.path;
            extra += side;
            std::string side_why;
            if (!remove_if_there(extra, side_why)) say("cannot remove " + text::utf8(extra) + ": " + side_why);
        }
        say("removed " + name + " (" + std::to_string(removal.bytes) + " bytes): " + reason_text(removal, policy));
        outcome.removed.push_back(std::move(removal));
    }
    return outcome;
}

}  // namespace halvorn::recording
