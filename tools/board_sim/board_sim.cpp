// board_sim: a simulated two-channel acquisition board on a pseudo-terminal.
// It speaks the board's line protocol (data lines "<time> <volts> <volts>",
// status lines, the "f<n>" frequency command) so the logger can be tried and
// tested without hardware. See usage() for the options and the output format.

#include "pty_port.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace halvorn::board_sim {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Limits the "f<n>" command only. --frequency accepts any whole number from 1 to 100000, so a
// board can start at 30 Hz, a rate that no command can bring back.
constexpr std::array<int, 9> kOfferedFrequencies = {1, 5, 10, 20, 50, 100, 250, 500, 850};

// The defaults, ranges and frequencies in this text repeat Options, parse_options() and
// kOfferedFrequencies by hand, and its 10 s repeats kDrainLimit in run(). A change there needs the
// same change here.
const char* const kUsage = R"(usage: board_sim [options]

A simulated two-channel acquisition board on a pseudo-terminal.

Options:
  --frequency N      sampling frequency at start, Hz (default 20; 1..100000)
  --noise VOLTS      standard deviation of the noise on each reading, V
                     (default 0.0005)
  --ramp C_PER_MIN   channel 1 rises (or, negative, falls) steadily by this
                     many °C per minute of board time (at 13.33 °C/V), for
                     driving a reading through an alarm limit
  --flood            send data lines as fast as the reader takes them; time
                     stamps still advance by 1/frequency per line
  --count N          stop after N data lines (in any mode)
  --replay FILE      send the lines of FILE (each with its line end) instead of
                     generated data, paced or with --flood; stop at its end
  --garbage-every K  after every K data lines add one piece of garbage: random
                     text, invalid UTF-8 (whole line, in the time stamp, in a
                     reading), a cut-off line, a blank or CR-only line, a line
                     with a status keyword, a data line written in two parts
                     with a pause, a data line with an invalid fourth token.
                     None of them reads as a data line; the last two are data
                     lines and count as such
  --unplug-after N   after N data lines have been read by the other side,
                     close the pseudo-terminal (as a board pulled from USB):
                     the reader's reads end, its writes fail
  --start WHEN       when to start sending data after the port is opened:
                     "command" (default) once a command line has arrived (the
                     logger sends the frequency command after connecting),
                     "open" at once
  --no-notice        do not answer a frequency command with a notice
  --line-end END     how the board ends the lines it sends: "lf" (default),
                     "cr" or "crlf"
  --seed S           seed of the noise and the garbage (default 1)
  --link PATH        make PATH a symbolic link to the device (an existing
                     symbolic link is replaced); removed on exit
  --help             this text

Behaviour:
  Commands (lines ending in LF, CR ignored): "f<n>" with n one of 1, 5, 10, 20,
  50, 100, 250, 500, 850 switches the sampling frequency and is answered with
  "Changing sampling frequency: <n>". Other lines get "Unknown command: ..." or
  "Unsupported frequency: ...".
  When a program opens the device the board discards what the previous reader
  left unread and sends "System ready". Data lines "<t> <v1> <v2>" follow
  (time on the board's clock in s with 3 decimals, readings in V with 4
  decimals; about 1.80 V and 1.81 V with slow drift), paced by absolute
  deadlines. Nothing is sent while no program has the device open, and no
  line is lost while one has: when the reader falls behind, the board waits
  (its clock goes on; the time stamps show the gap).
  --count, the end of a replay and --unplug-after wait until the other side
  has read every line (at most 10 s) before closing.

Standard output (one line per event, flushed; T = seconds since start):
  board_sim: device /dev/pts/N        first line
  board_sim: link PATH                with --link
  OPEN T                              a program opened the device
  CLOSE T                             the last program closed it
  RX T <line>                         a command line as received, without
                                      LF; bytes outside printable ASCII as
                                      \r, \t or \xNN, a backslash as \\
  TX T <line>                         a status line sent (not data, not garbage)
  board_sim: unplugged                with --unplug-after
  board_sim: injected G garbage lines with --garbage-every
  board_sim: sent N lines             last line: data lines fully written
Exit status 0, or 1 on a system error, 2 on a usage error.
)";

// Filled by parse_options() and then moved into the Board. An unset optional, an empty path or a
// garbage_every of 0 means that the feature is off, so these values must not be accepted as real
// settings.
struct Options {
    int frequency_hz = 20;
    double noise_volts = 0.0005;
    double ramp_c_per_min = 0.0;
    bool flood = false;
    std::optional<std::uint64_t> count;
    std::string replay_path;
    std::uint64_t garbage_every = 0;
    std::optional<std::uint64_t> unplug_after;
    bool start_on_open = false;
    bool notices = true;
    std::string line_end = "\n";
    std::uint64_t seed = 1;
    std::string link_path;
};

// A type of its own lets main() answer a bad command line with exit status 2 and other failures
// with 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Converts the whole text or throws UsageError. `used` is the number of characters the conversion
// took: for "20Hz" it is 2 of 4, so the text is refused although it starts with a number.
template <typename T>
T read_number(const std::string& option, const std::string& text, T low, T high) {
    std::size_t used = 0;
    T value{};
    try {
        if constexpr (std::is_floating_point_v<T>) {
            value = static_cast<T>(std::stod(text, &used));
        } else {
            // std::stoull accepts a minus sign and wraps the result, which would turn "-1" into a
            // huge count, so the sign is refused first.
            if (!text.empty() && text[0] == '-') throw std::invalid_argument(text);
            value = static_cast<T>(std::stoull(text, &used));
        }
    } catch (const std::exception&) {
        throw UsageError(option + ": not a number: " + text);
    }
    // The range test is written as a negated "inside", not as "below or above": std::stod reads
    // "nan", for which every comparison is false, and this form rejects it.
    if (used != text.size() || !(value >= low && value <= high)) {
        throw UsageError(option + ": out of range: " + text);
    }
    return value;
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::optional<std::string> inline_value;
        // Splits at the first '=' only, so "--replay=a=b" gives the option "--replay" and the
        // value "a=b". Without an inline value, the lambda below takes the next argument.
        if (const auto equals = option.find('='); option.starts_with("--") && equals != std::string::npos) {
            inline_value = option.substr(equals + 1);
            option.resize(equals);
        }
        // Moves i past the argument it takes, so the loop does not read a value as an option. Call
        // it once per option: a second call would swallow a further argument.
        const auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= argc) throw UsageError(option + " needs a value");
            return argv[++i];
        };
        constexpr std::uint64_t kMany = std::uint64_t{1} << 62;
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (option == "--frequency") {
            options.frequency_hz = read_number<int>(option, value(), 1, 100000);
        } else if (option == "--noise") {
            options.noise_volts = read_number<double>(option, value(), 0.0, 10.0);
        } else if (option == "--ramp") {
            options.ramp_c_per_min = read_number<double>(option, value(), -1000.0, 1000.0);
        } else if (option == "--flood") {
            options.flood = true;
        } else if (option == "--count") {
            options.count = read_number<std::uint64_t>(option, value(), 1, kMany);
        } else if (option == "--replay") {
            options.replay_path = value();
        } else if (option == "--garbage-every") {
            options.garbage_every = read_number<std::uint64_t>(option, value(), 1, kMany);
        } else if (option == "--unplug-after") {
            options.unplug_after = read_number<std::uint64_t>(option, value(), 1, kMany);
        } else if (option == "--start") {
            const std::string when = value();
            if (when != "open" && when != "command") throw UsageError("--start: open or command, not " + when);
            options.start_on_open = when == "open";
        } else if (option == "--no-notice") {
            options.notices = false;
        } else if (option == "--line-end") {
            const std::string end = value();
            if (end == "lf") {
                options.line_end = "\n";
            } else if (end == "cr") {
                options.line_end = "\r";
            } else if (end == "crlf") {
                options.line_end = "\r\n";
            } else {
                throw UsageError("--line-end: lf, cr or crlf, not " + end);
            }
        } else if (option == "--seed") {
            options.seed = read_number<std::uint64_t>(option, value(), 0, ~std::uint64_t{0});
        } else if (option == "--link") {
            options.link_path = value();
            // "--link=" yields an empty value, which in Options stands for no link at all.
            // Refusing it keeps the request from being dropped silently.
            if (options.link_path.empty()) throw UsageError("--link needs a path");
        } else {
            throw UsageError("unknown option " + option + " (see --help)");
        }
    }
    return options;
}

// One line to standard output, flushed at once: scripts read it live.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Keeps each event on one line and reversible: a received "f20" with a CR shows as f20\r, and a
// real backslash is doubled so that it cannot be taken for an escape.
std::string escaped(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        // Where char is signed, the byte 0xFF would widen to a negative int and print as
        // \xffffffff. The cast keeps it at two digits, which together with the backslash, the x
        // and the terminator fill hex[5].
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            text += "\\\\";
        } else if (c == '\r') {
            text += "\\r";
        } else if (c == '\t') {
            text += "\\t";
        } else if (byte >= 0x20 && byte < 0x7F) {
            text += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            text += hex;
        }
    }
    return text;
}

// Bytes waiting to be written to the master. A chunk is not written before
// `not_before` (a line sent in two parts with a pause between them).
struct Chunk {
    std::string bytes;
    // Bytes already accepted by the terminal. They stay in `bytes` until the chunk is finished, so
    // the offsets in data_line_ends remain valid while append() adds more at the end.
    std::size_t written = 0;
    std::vector<std::size_t> data_line_ends;  // offsets just past each data line's LF
    // Index of the first entry in data_line_ends that write_pending() has not yet added to
    // data_sent_. It keeps a line from being counted twice when a chunk takes several writes.
    std::size_t data_lines_counted = 0;
    Clock::time_point not_before{};
};

class Board {
public:
    // The generator is seeded from options_, not from the parameter, which has been moved from by
    // then. This relies on options_ being declared before rng_, since members are initialised in
    // the order of declaration.
    Board(Options options, std::vector<std::string> replay_lines)
        : options_(std::move(options)),
          replay_lines_(std::move(replay_lines)),
          rng_(options_.seed),
          start_(Clock::now()) {
        set_frequency(options_.frequency_hz);
    }

    int run();

private:
    // Only `finished`, the end of the data, can be reported as an unplugging; a signal ends the
    // loop in the same way but never prints that line.
    enum class Ending { none, signal, finished };

    // Seconds since the Board was constructed. This clock also runs while no program has the
    // device open, so a later reader does not start at zero.
    double board_time(Clock::time_point at) const { return Seconds(at - start_).count(); }
    double now_s() const { return board_time(Clock::now()); }

    // Sets the rate and the period together, since flood mode steps by the rate and paced mode by
    // the period. 20 Hz gives 50 ms. It leaves next_deadline_ alone; on_command() moves that
    // itself.
    void set_frequency(int frequency_hz) {
        frequency_hz_ = frequency_hz;
        period_ = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / frequency_hz));
    }

    bool port_open() const { return port_.users() > 0; }
    std::uint64_t data_limit() const;
    bool exhausted() const { return data_generated_ >= data_limit(); }
    std::size_t queued_bytes() const;

    void on_users_changed(int before);
    void on_master_readable();
    void on_command(std::string_view line);
    void send_status(const std::string& text);
    void start_streaming();
    void stop_streaming();

    void generate_due_lines(Clock::time_point now);
    void generate_line(double time_s);
    std::string data_text(double time_s);
    void append_data(std::string line, bool split);
    void append(std::string bytes, bool is_data, Clock::time_point not_before = {});
    void append_garbage(double time_s);
    void write_pending(Clock::time_point now);

    Options options_;
    std::vector<std::string> replay_lines_;
    std::mt19937_64 rng_;
    Clock::time_point start_;
    PtyPort port_;

    int frequency_hz_ = 20;
    Clock::duration period_{};
    bool streaming_ = false;
    // When the next paced line is due, and also the time stamp that line will carry. Flood mode
    // uses flood_time_s_ instead.
    Clock::time_point next_deadline_{};
    double flood_time_s_ = 0.0;

    std::deque<Chunk> pending_;
    // Received bytes up to the next LF. A command that arrives in pieces waits here until its LF
    // comes.
    std::string command_buffer_;

    // Lines queued so far, which decides exhausted() and picks the replay line. data_sent_ moves
    // only when a line has been written in full, so it stays behind for good if a close clears
    // queued lines.
    std::uint64_t data_generated_ = 0;
    std::uint64_t data_sent_ = 0;
    std::uint64_t garbage_sent_ = 0;
    std::uint64_t since_garbage_ = 0;
    int next_line_form_ = 0;  // 1: next data line in two parts, 2: with an invalid fourth token

    // Set once, when everything has been generated and written, and never reset, so that the 10 s
    // limit runs from that moment. drained_since_ is reset whenever unread bytes turn up again.
    std::optional<Clock::time_point> drain_started_;
    std::optional<Clock::time_point> drained_since_;
};

// The smallest limit in force wins: --count 100 with a replay of 40 lines gives 40. With none set
// the result is the largest 64-bit value, in effect endless.
std::uint64_t Board::data_limit() const {
    std::uint64_t limit = ~std::uint64_t{0};
    if (options_.count) limit = std::min(limit, *options_.count);
    if (options_.unplug_after) limit = std::min(limit, *options_.unplug_after);
    if (!options_.replay_path.empty()) limit = std::min<std::uint64_t>(limit, replay_lines_.size());
    return limit;
}

std::size_t Board::queued_bytes() const {
    std::size_t bytes = 0;
    for (const Chunk& chunk : pending_) bytes += chunk.bytes.size() - chunk.written;
    return bytes;
}

// Status lines go through here so that each one shows up as TX; data and garbage call append()
// directly. The log gets the escaped text, the reader the text itself.
void Board::send_status(const std::string& text) {
    say("TX %.6f %s", now_s(), escaped(text).c_str());
    append(text + options_.line_end, false);
}

void Board::start_streaming() {
    // A later command must not restart a running stream: it would shift the paced deadline and
    // could set flood time, which may run far ahead of the clock, back to the present.
    if (streaming_) return;
    streaming_ = true;
    next_deadline_ = Clock::now() + period_;
    flood_time_s_ = now_s();
}

// Drops what is still queued, since no reader is left to take it. The dropped lines remain in
// data_generated_ and are not generated again.
void Board::stop_streaming() {
    streaming_ = false;
    pending_.clear();
}

// Only the step from no user to some, or back, matters. A second program opening the device (1 to
// 2) gets no greeting and does not disturb the stream.
void Board::on_users_changed(int before) {
    const int users = port_.users();
    if (before == 0 && users > 0) {
        say("OPEN %.6f", now_s());
        // Whatever an earlier reader left unread would reach this one first.
        port_.discard_unread();
        // The queue must be emptied before the greeting is added, or the greeting would go with
        // it.
        pending_.clear();
        send_status("System ready");
        if (options_.start_on_open) start_streaming();
    } else if (before > 0 && users == 0) {
        say("CLOSE %.6f", now_s());
        stop_streaming();
    }
}

// Reads until a read yields nothing, which needs a non-blocking master, then handles each complete
// line. One read may bring several commands or only part of one.
void Board::on_master_readable() {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(port_.master_fd(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        command_buffer_.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t line_end;
    while ((line_end = command_buffer_.find('\n')) != std::string::npos) {
        const std::string line = command_buffer_.substr(0, line_end);
        command_buffer_.erase(0, line_end + 1);
        say("RX %.6f %s", now_s(), escaped(line).c_str());
        on_command(line);
    }
}

void Board::on_command(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The command has been logged as RX already, but with no program on the device there is nobody
    // to answer and no stream to start.
    if (!port_open()) return;
    if (line.size() >= 2 && line[0] == 'f' &&
        std::all_of(line.begin() + 1, line.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Compared as text, so a long run of digits cannot overflow. "f020" is therefore
        // unsupported, although "f20" is offered.
        const std::string digits(line.substr(1));
        const auto offered = std::find_if(kOfferedFrequencies.begin(), kOfferedFrequencies.end(),
                                          [&](int f) { return digits == std::to_string(f); });
        if (offered == kOfferedFrequencies.end()) {
            send_status("Unsupported frequency: " + escaped(digits));
        } else {
            set_frequency(*offered);
            if (options_.notices) send_status("Changing sampling frequency: " + std::to_string(*offered));
            // The new rate counts from now: the next sample one new period on.
            next_deadline_ = Clock::now() + period_;
        }
    } else if (!line.empty()) {
        send_status("Unknown command: " + escaped(line));
    }
    // Reached by any complete line while the port is open, even a blank, unknown or unsupported
    // one. The answer has been queued by now, so it goes out ahead of the first data line that
    // this starts.
    start_streaming();
}

// With no noise and no ramp, time 0 gives "0.000 1.8019 1.8167". A ramp of 13.33 °C per minute
// adds 1 V per minute, so 0.5 V at 30 s. Channel 1 draws its noise before channel 2, an order that
// a repeatable seed depends on. Garbage draws from the same generator, so switching it on changes
// the noise of later lines.
std::string Board::data_text(double time_s) {
    std::normal_distribution<double> gaussian(0.0, 1.0);
    const auto noise = [&](std::mt19937_64& rng) { return options_.noise_volts * gaussian(rng); };
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    // Room temperature, about 24 °C at 13.33 °C/V, drifting over minutes.
    const double ch1 = 1.800 + 0.006 * std::sin(kTwoPi * time_s / 300.0) +
                       0.003 * std::sin(kTwoPi * time_s / 53.0 + 0.7) + noise(rng_) +
                       options_.ramp_c_per_min / 13.33 * time_s / 60.0;
    const double ch2 = 1.812 + 0.005 * std::sin(kTwoPi * time_s / 240.0 + 1.9) +
                       0.002 * std::sin(kTwoPi * time_s / 71.0) + noise(rng_);
    char text[96];
    std::snprintf(text, sizeof text, "%.3f %.4f %.4f", time_s, ch1, ch2);
    return text;
}

// The default not_before, the clock's epoch, means no pause. Such bytes may join a last chunk that
// is itself delayed and then wait with it, which keeps the order. The size test counts written
// bytes too: without it, a chunk that never quite empties would grow without end.
void Board::append(std::string bytes, bool is_data, Clock::time_point not_before) {
    // Lines without a pause between them share a chunk: fewer, larger writes in flood mode.
    if (!pending_.empty() && not_before == Clock::time_point{} && pending_.back().bytes.size() < 16384) {
        Chunk& last = pending_.back();
        last.bytes += bytes;
        if (is_data) last.data_line_ends.push_back(last.bytes.size());
        return;
    }
    Chunk chunk;
    chunk.bytes = std::move(bytes);
    if (is_data) chunk.data_line_ends.push_back(chunk.bytes.size());
    chunk.not_before = not_before;
    pending_.push_back(std::move(chunk));
}

void Board::append_data(std::string line, bool split) {
    line += options_.line_end;
    if (!split) {
        append(std::move(line), true);
        return;
    }
    // The reader sees a partial line and must join it with the rest; the
    // pause stays well under its 1 s timeout so the line still arrives whole.
    const std::size_t cut = std::uniform_int_distribution<std::size_t>(1, line.size() - 1)(rng_);
    // Half a period, so that the second part is due before the next sample: 25 ms at 20 Hz. At 1
    // Hz half a period would be 500 ms, and the cap makes it 100 ms.
    const auto pause = options_.flood ? Clock::duration(std::chrono::milliseconds(1))
                                      : std::min<Clock::duration>(period_ / 2, std::chrono::milliseconds(100));
    // Only the second part is marked as data, so the line counts once, when its end has been
    // written. The first part alone must not reach data_sent_.
    append(line.substr(0, cut), false);
    append(line.substr(cut), true, Clock::now() + pause);
}

void Board::append_garbage(double time_s) {
    ++garbage_sent_;
    const bool replaying = !options_.replay_path.empty();
    // A replay leaves out the last kind, because a fourth token would alter a line that has to go
    // out as it stands in the file.
    const int kinds = replaying ? 8 : 9;
    const int kind = std::uniform_int_distribution<int>(0, kinds - 1)(rng_);
    std::uniform_int_distribution<int> byte(0, 255);
    // Built even for kinds that do not use it, and in a replay too, where it supplies generated
    // text to spoil. Its two noise draws therefore happen for every piece of garbage.
    const std::string sample = data_text(time_s);
    std::string line;
    switch (kind) {
    case 0: {  // random text, never starting like a number
        static constexpr std::string_view kFirst = "ghjqwxyzGHJQWXYZ#*@!?";
        static constexpr std::string_view kRest =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,:;-+_=#*@!?";
        line += kFirst[std::uniform_int_distribution<std::size_t>(0, kFirst.size() - 1)(rng_)];
        const int length = std::uniform_int_distribution<int>(4, 40)(rng_);
        for (int i = 0; i < length; ++i) {
            line += kRest[std::uniform_int_distribution<std::size_t>(0, kRest.size() - 1)(rng_)];
        }
        break;
    }
    case 1: {  // random bytes above 0x7F: mostly invalid UTF-8, never a number
        const int length = std::uniform_int_distribution<int>(1, 12)(rng_);
        // The remainder keeps the low seven bits and 0x80 sets the top one: a drawn 0x41 becomes
        // 0xC1, while 0xC3 stays 0xC3.
        for (int i = 0; i < length; ++i) line += static_cast<char>(0x80 + byte(rng_) % 0x80);
        break;
    }
    case 2: {  // an invalid byte inside the time stamp: the line is unusable
        // "12.345 1.8012 1.8101" becomes "1", the byte FF, then "2.345 1.8012 1.8101", so the line
        // still begins like a number.
        line = sample.substr(0, 1) + "\xFF" + sample.substr(1);
        break;
    }
    case 3: {  // an overlong or surrogate form inside a reading: a time stamp only
        static constexpr std::array<std::string_view, 3> kBad = {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
        // Three places past the blank lies just behind the decimal point. In "12.345 1.8012
        // 1.8101" the blank is at 6 and the bad bytes go in at 9, between "1." and "8012".
        const std::size_t at = sample.find(' ') + 3;
        line = sample.substr(0, at);
        line += kBad[std::uniform_int_distribution<std::size_t>(0, kBad.size() - 1)(rng_)];
        line += sample.substr(at);
        break;
    }
    case 4: {  // a line cut off inside its second token
        const std::size_t second_blank = sample.find(' ', sample.find(' ') + 1);
        // For the same sample second_blank is 13, so what is left runs from "1" to "12.345 1.8012"
        // and never reaches the second reading.
        line = sample.substr(0, std::uniform_int_distribution<std::size_t>(1, second_blank)(rng_));
        break;
    }
    case 5: {  // blank and CR-only lines
        static constexpr std::array<std::string_view, 4> kBlank = {"", "\r", "   \r", "\t \t"};
        line = kBlank[std::uniform_int_distribution<std::size_t>(0, kBlank.size() - 1)(rng_)];
        break;
    }
    case 6: {  // numbers with a status keyword: a status line
        static constexpr std::array<std::string_view, 4> kWords = {" test", " Frequency", " MEASURED", " Calibration"};
        line = sample + std::string(kWords[std::uniform_int_distribution<std::size_t>(0, kWords.size() - 1)(rng_)]);
        break;
    }
    case 7:  // the next data line arrives in two parts
        // Queues nothing itself; generate_line() picks up the request with the next data line. The
        // piece has been counted in garbage_sent_ already.
        next_line_form_ = 1;
        return;
    default:  // the next data line carries an invalid fourth token
        next_line_form_ = 2;
        return;
    }
    // Marked as not data, so garbage counts neither towards --count nor in the final number of
    // lines sent.
    append(line + options_.line_end, false);
}

void Board::generate_line(double time_s) {
    // The index stays in range because generate_due_lines() checks exhausted() before each call,
    // and data_limit() never exceeds the number of replay lines.
    std::string line = options_.replay_path.empty() ? data_text(time_s) : replay_lines_[data_generated_];
    const int form = next_line_form_;
    // Taken and cleared before append_garbage() runs below, since that call may set the form for
    // the following line.
    next_line_form_ = 0;
    if (form == 2) line += " 1\xFE";
    append_data(std::move(line), form == 1);
    ++data_generated_;
    // Counts data lines since the last garbage: with K = 3 the counter reaches 3 on the third
    // line, garbage follows that line, and counting starts again from 0.
    if (options_.garbage_every > 0 && ++since_garbage_ >= options_.garbage_every) {
        since_garbage_ = 0;
        append_garbage(time_s);
    }
}

void Board::generate_due_lines(Clock::time_point now) {
    if (!streaming_ || !port_open()) return;
    if (options_.flood) {
        const double step = 1.0 / frequency_hz_;
        // Fills the queue to about 16 KiB and stops there, so a slow reader holds generation back
        // instead of letting memory grow. At 20 Hz each line advances the stamp by 0.050 s,
        // however fast it is sent.
        while (!exhausted() && queued_bytes() < 16384) {
            flood_time_s_ += step;
            generate_line(flood_time_s_);
        }
        return;
    }
    // After a long stall (the reader stopped reading) go on from now rather
    // than sending the missed samples in a burst; the time stamps show the gap.
    if (now - next_deadline_ > std::chrono::milliseconds(500)) next_deadline_ = now;
    // Catches up after a short delay. With a 50 ms period and a wake-up 120 ms after deadline D,
    // it sends the lines for D, D+50 and D+100 and leaves D+150 as the next. Stamps come from the
    // deadlines, so late wake-ups neither show in them nor add up.
    while (!exhausted() && now >= next_deadline_ && queued_bytes() < 4096) {
        generate_line(board_time(next_deadline_));
        next_deadline_ += period_;
    }
}

// Writes strictly from the front. A delayed chunk holds back everything behind it, or later lines
// would land in the middle of a split one.
void Board::write_pending(Clock::time_point now) {
    while (!pending_.empty()) {
        Chunk& chunk = pending_.front();
        if (chunk.not_before > now) return;
        const ssize_t put =
            ::write(port_.master_fd(), chunk.bytes.data() + chunk.written, chunk.bytes.size() - chunk.written);
        if (put < 0) {
            if (errno == EINTR) continue;
            // The terminal is full. The chunk keeps its position in `written`, and run() waits for
            // POLLOUT before trying again.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            throw std::system_error(errno, std::generic_category(), "write to " + port_.device_path());
        }
        chunk.written += static_cast<std::size_t>(put);
        // A line counts once its last byte is written. With line ends at 21 and 42, a write of 30
        // bytes counts one line and the rest of the chunk counts the second.
        while (chunk.data_lines_counted < chunk.data_line_ends.size() &&
               chunk.data_line_ends[chunk.data_lines_counted] <= chunk.written) {
            ++chunk.data_lines_counted;
            ++data_sent_;
        }
        if (chunk.written < chunk.bytes.size()) return;
        pending_.pop_front();
    }
}

int Board::run() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // The signals are blocked so that they arrive through signal_fd and wake ppoll like any other
    // event. This comes before the device line is printed, so a script that reads the line and
    // sends SIGTERM at once still gets an orderly end.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
    std::signal(SIGPIPE, SIG_IGN);

    say("board_sim: device %s", port_.device_path().c_str());
    if (!options_.link_path.empty()) {
        port_.create_link(options_.link_path);
        say("board_sim: link %s", options_.link_path.c_str());
    }

    constexpr auto kDrainCheck = std::chrono::milliseconds(20);
    constexpr auto kDrainLimit = std::chrono::seconds(10);
    Ending ending = Ending::none;
    while (ending == Ending::none) {
        Clock::time_point now = Clock::now();
        generate_due_lines(now);
        write_pending(now);

        // Done generating and everything written: wait until the reader has
        // taken it all (or has gone), since closing drops what it has not read.
        if (exhausted() && pending_.empty()) {
            if (!drain_started_) drain_started_ = now;
            // Without a reader there is nothing to wait for. The time limit keeps a program that
            // holds the device open but has stopped reading from blocking the exit.
            if (!port_open() || now - *drain_started_ > kDrainLimit) {
                ending = Ending::finished;
                break;
            }
            if (port_.unread_bytes() == 0) {
                if (!drained_since_) drained_since_ = now;
                // One empty reading is not enough: the buffer must be found empty over at least 40
                // ms, so for instance at 0, 20 and 40 ms. Any unread byte seen in between starts
                // the wait again.
                if (now - *drained_since_ >= 2 * kDrainCheck) {
                    ending = Ending::finished;
                    break;
                }
            } else {
                drained_since_.reset();
            }
        }

        // Sleep until the next thing to do: a sample deadline, a delayed
        // chunk, a drain check, or any event on the descriptors.
        std::optional<Clock::time_point> wake;
        const auto wake_at = [&](Clock::time_point at) { wake = wake ? std::min(*wake, at) : at; };
        if (streaming_ && port_open() && !exhausted()) {
            // Waking at once is no busy loop: the next round refills the queue, and if the
            // terminal takes nothing more, the full queue turns this off. Paced mode likewise
            // leaves its deadline out while 4096 bytes are waiting, and POLLOUT does the waking.
            if (options_.flood && queued_bytes() < 16384) wake_at(now);
            if (!options_.flood && queued_bytes() < 4096) wake_at(next_deadline_);
        }
        if (!pending_.empty() && pending_.front().not_before > now) wake_at(pending_.front().not_before);
        // A reader catching up causes no event that is waited for here, so the drain has to be
        // checked by time.
        if (drain_started_) wake_at(now + kDrainCheck);
        // POLLOUT is asked for only when the front chunk may go out now. During a pause the
        // terminal is usually writable, and ppoll would return at once, over and over.
        const bool want_write = !pending_.empty() && pending_.front().not_before <= now;

        std::array<pollfd, 3> fds{{
            {port_.master_fd(), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
            {port_.watch_fd(), POLLIN, 0},
            {signal_fd, POLLIN, 0},
        }};
        timespec timeout{};
        // Stays null when nothing is scheduled, which makes ppoll wait for an event without a time
        // limit.
        timespec* timeout_pointer = nullptr;
        if (wake) {
            // A deadline may have passed already, and ppoll refuses a negative timeout, so it is
            // raised to zero. 1.25 s left becomes 1 s and 250000000 ns.
            const auto left = std::max(*wake - now, Clock::duration::zero());
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
            timeout_pointer = &timeout;
        }
        if (ppoll(fds.data(), fds.size(), timeout_pointer, nullptr) < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "ppoll");
        }
        if (fds[2].revents & POLLIN) {
            ending = Ending::signal;
            break;
        }
        // Users are updated before commands are read. If an open and its first command arrive
        // together, the other order would find the port still closed, and on_command() would drop
        // the command that should start the stream.
        if (fds[1].revents & POLLIN) {
            const int before = port_.users();
            port_.update_users();
            on_users_changed(before);
        }
        if (fds[0].revents & POLLIN) on_master_readable();
    }

    port_.unplug();
    // Compares lines actually written, not the option alone: --count 5 with --unplug-after 10
    // finishes after 5 lines and prints nothing here.
    if (ending == Ending::finished && options_.unplug_after && data_sent_ >= *options_.unplug_after) {
        say("board_sim: unplugged");
    }
    ::close(signal_fd);
    if (options_.garbage_every > 0) say("board_sim: injected %llu garbage lines", static_cast<unsigned long long>(garbage_sent_));
    say("board_sim: sent %llu lines", static_cast<unsigned long long>(data_sent_));
    return 0;
}

// Splits at LF, where a final LF adds no empty line but a blank line inside the file is kept. A CR
// before the LF stays in the line, so a CRLF file goes out as CRLF with the default line end.
std::vector<std::string> read_replay_lines(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UsageError("--replay: cannot open " + path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // With no lines data_limit() would be 0, and run() would finish before any program could open
    // the device.
    if (lines.empty()) throw UsageError("--replay: " + path + " holds no lines");
    return lines;
}

}  // namespace
}  // namespace halvorn::board_sim

int main(int argc, char** argv) {
    using namespace halvorn::board_sim;
    try {
        Options options = parse_options(argc, argv);
        std::vector<std::string> replay_lines;
        // The replay file is read before the Board exists, so a bad path ends with a usage error
        // and no device is announced.
        if (!options.replay_path.empty()) replay_lines = read_replay_lines(options.replay_path);
        Board board(std::move(options), std::move(replay_lines));
        return board.run();
    } catch (const UsageError& error) {
        std::fprintf(stderr, "board_sim: %s\n", error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "board_sim: %s\n", error.what());
        return 1;
    }
}
