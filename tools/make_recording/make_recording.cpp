// make_recording: writes a recording of N samples straight into the file
// format (docs/recording-format.md), for benchmarks and tests that need long
// records: a week at 850 Hz (514 million samples) is written in minutes,
// where recording it from the board would take the week.
//
// The record is what a long run looks like: two channels drifting slowly
// around 24 °C with noise on the board's 0.0001 V steps, the rate changing
// between two frequencies a given number of times, and a given number of
// gaps (the board lost for a while, the time axis going on across it, a
// "board lost" and a "resumed" event at each). Every value is on the record's
// 1e-9 grid, as the program stores them. The same options and seed give the
// same samples.
//
//   make_recording OUT.sqlite --samples N [--rate HZ] [--second-rate HZ]
//       [--rate-changes K] [--gaps K] [--gap-seconds S] [--noise VOLTS]
//       [--notes K] [--seed S] [--start-utc-us US] [--open]
//
// --open leaves the record unended (end_utc NULL, WAL mode), as a crash or a
// running recorder leaves it.

#include "processing/sample_values.h"
#include "recording/journal.h"
#include "recording/recording_format.h"
#include "recording/schema.h"
#include "recording/sqlite.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
namespace rec = halvorn::recording;
namespace sql = halvorn::recording::sqlite;
using halvorn::processing::snap_to_nano;

namespace {

struct Options {
    fs::path out;
    std::int64_t samples = 0;
    double rate_hz = 850;
    double second_rate_hz = 100;
    int rate_changes = 0;
    int gaps = 0;
    double gap_s = 30;
    double noise_v = 0.0004;
    int notes = 0;
    std::uint64_t seed = 1;
    std::int64_t start_utc_us = 1798761600000000;  // 2027-01-01T00:00:00Z
    bool open = false;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "make_recording: %s\n"
                 "usage: make_recording OUT.sqlite --samples N [--rate HZ] [--second-rate HZ]\n"
                 "       [--rate-changes K] [--gaps K] [--gap-seconds S] [--noise VOLTS]\n"
                 "       [--notes K] [--seed S] [--start-utc-us US] [--open]\n",
                 why.c_str());
    std::exit(2);
}

template <typename T>
T parse(std::string_view name, std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        usage("bad value for " + std::string(name) + ": " + std::string(text));
    }
    return value;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "--samples") o.samples = parse<std::int64_t>(arg, value());
        else if (arg == "--rate") o.rate_hz = parse<double>(arg, value());
        else if (arg == "--second-rate") o.second_rate_hz = parse<double>(arg, value());
        else if (arg == "--rate-changes") o.rate_changes = parse<int>(arg, value());
        else if (arg == "--gaps") o.gaps = parse<int>(arg, value());
        else if (arg == "--gap-seconds") o.gap_s = parse<double>(arg, value());
        else if (arg == "--noise") o.noise_v = parse<double>(arg, value());
        else if (arg == "--notes") o.notes = parse<int>(arg, value());
        else if (arg == "--seed") o.seed = parse<std::uint64_t>(arg, value());
        else if (arg == "--start-utc-us") o.start_utc_us = parse<std::int64_t>(arg, value());
        else if (arg == "--open") o.open = true;
        else if (!arg.empty() && arg[0] != '-' && o.out.empty()) o.out = fs::path(std::string(arg));
        else usage("unknown argument " + std::string(arg));
    }
    if (o.out.empty()) usage("no output file");
    if (o.samples <= 0) usage("--samples must be positive");
    if (!(o.rate_hz > 0) || !(o.second_rate_hz > 0)) usage("rates must be positive");
    if (o.rate_changes < 0 || o.gaps < 0 || o.notes < 0) usage("counts must not be negative");
    if (!(o.gap_s > 0)) usage("--gap-seconds must be positive");
    return o;
}

// Segment boundaries: sample numbers where something happens, spread evenly.
std::vector<std::int64_t> spread(std::int64_t samples, int count) {
    std::vector<std::int64_t> at;
    for (int k = 1; k <= count; ++k) at.push_back(samples * k / (count + 1));
    return at;
}

std::string outage_detail(std::int64_t from_us, std::int64_t to_us) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", double(to_us - from_us) / 1e6);
    return "from " + rec::local_text(from_us) + " to " + rec::local_text(to_us) + ", " + seconds + " s";
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    std::error_code ec;
    fs::remove(o.out, ec);
    try {
        sql::Database db(o.out, sql::Database::Mode::create);
        // Written in one go by one process: no journal is needed while the
        // file is made, and a failed run leaves a file nobody should open.
        db.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536;");
        db.exec(("PRAGMA application_id=" + std::to_string(rec::application_id) +
                 "; PRAGMA user_version=" + std::to_string(rec::format_version) + ";")
                    .c_str());
        db.exec(rec::schema::create_tables);
        {
            sql::Statement row(db, rec::schema::insert_recording);
            row.bind(1, rec::utc_text(o.start_utc_us));
            row.bind(2, rec::local_text(o.start_utc_us));
            row.bind(3, std::string_view("/dev/ttyACM0"));
            row.bind(4, 13.33);
            row.bind(5, std::string_view("make_recording"));
            row.step();
        }

        const std::vector<std::int64_t> rate_at = spread(o.samples, o.rate_changes);
        const std::vector<std::int64_t> gap_at = spread(o.samples, o.gaps);
        const std::vector<std::int64_t> note_at = spread(o.samples, o.notes);
        std::size_t next_rate = 0, next_gap = 0, next_note = 0;

        std::mt19937_64 random(o.seed);
        std::normal_distribution<double> noise(0.0, o.noise_v);
        constexpr double kFactor = 13.33;
        auto reading = [&](double volts) {
            // The board's resolution: 0.0001 V, as it prints four decimals.
            return snap_to_nano(std::nearbyint(volts * 1e4) / 1e4 * kFactor);
        };

        sql::Statement sample(db, rec::schema::insert_sample);
        sql::Statement event(db, rec::schema::insert_event);
        auto add_event = [&](std::int64_t unix_us, std::int64_t seq, std::string_view kind,
                             const std::string& detail) {
            event.bind(1, rec::utc_text(unix_us));
            event.bind(2, seq);
            event.bind(3, kind);
            event.bind(4, std::string_view(detail));
            event.step();
            event.reset();
        };

        double rate = o.rate_hz;
        double t = 0;
        int note_id = 0;
        add_event(o.start_utc_us, 0, rec::event_kind::frequency_set,
                  std::to_string(std::lround(rate)) + " Hz");
        db.exec("BEGIN");
        for (std::int64_t n = 0; n < o.samples; ++n) {
            const std::int64_t now_us = o.start_utc_us + std::int64_t(t * 1e6);
            if (next_rate < rate_at.size() && n == rate_at[next_rate]) {
                ++next_rate;
                rate = rate == o.rate_hz ? o.second_rate_hz : o.rate_hz;
                add_event(now_us, n, rec::event_kind::frequency_set, std::to_string(std::lround(rate)) + " Hz");
            }
            if (next_gap < gap_at.size() && n == gap_at[next_gap]) {
                ++next_gap;
                const std::int64_t back_us = now_us + std::int64_t(o.gap_s * 1e6);
                add_event(back_us, n, rec::event_kind::board_lost, outage_detail(now_us, back_us));
                add_event(back_us, n, rec::event_kind::resumed, "/dev/ttyACM0");
                t += o.gap_s;
            }
            if (next_note < note_at.size() && n == note_at[next_note]) {
                ++next_note;
                ++note_id;
                char json[96];
                std::snprintf(json, sizeof json, R"({"id": %d, "time_s": %.9g, "text": "note %d"})",
                              note_id, snap_to_nano(t), note_id);
                add_event(now_us, n, rec::event_kind::note, json);
            }
            // Slow drift: a few degrees over hours, the two channels apart.
            const double hours = t / 3600.0;
            const double v1 = (24.0 + 2.0 * std::sin(hours * 0.7)) / kFactor + noise(random);
            const double v2 = (26.0 + 1.5 * std::sin(hours * 0.5 + 1.0)) / kFactor + noise(random);
            sample.bind(1, n + 1);
            sample.bind(2, snap_to_nano(t));
            sample.bind(3, reading(v1));
            sample.bind(4, reading(v2));
            sample.step();
            sample.reset();
            t += 1.0 / rate;
            if ((n + 1) % 1'000'000 == 0) db.exec("COMMIT; BEGIN");
        }
        db.exec("COMMIT");
        if (!o.open) {
            sql::Statement end(db, rec::schema::set_end);
            end.bind(1, rec::utc_text(o.start_utc_us + std::int64_t(t * 1e6)));
            end.bind(2, rec::end_reason_text(rec::EndReason::disconnect));
            end.step();
            db.exec("PRAGMA journal_mode=DELETE");
        } else {
            db.exec("PRAGMA journal_mode=WAL");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_recording: %s\n", e.what());
        return 1;
    }
    return 0;
}
