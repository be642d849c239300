#pragma once
// Alarm rules: when a run needs a person. Limits on each channel (above,
// below, rate of change) are checked on every sample; the link's rules (a
// silent or lost board, no recording to disk, little free space) are checked
// by their owner about once a second and fed in as conditions.
//
// Two halves with separate owners:
// - AlarmDetector turns samples (or conditions) into raises and clears. A
//   limit alarm raises once its condition has held for the hold time and
//   clears once the value is back beyond the hysteresis band, so that noise
//   around a limit does not chatter. It runs where the samples arrive (the
//   reader thread) and costs a few ns per sample and rule.
// - AlarmBoard keeps what a person sees: which alarms are up, which were
//   acknowledged, and the history of raises, acknowledgements and clears.
//   normal → active (raised) → acknowledged → normal once it clears; an
//   alarm that clears before anyone acknowledged it stays up, marked
//   cleared, until acknowledged, so an alarm at 03:00 is still seen at 08:00;
//   one that returns is raised again.
// Neither is thread safe; each has one owner. No Qt.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "processing/per_channel.h"

namespace halvorn::processing {

enum class AlarmRule {
    above,          // a channel above its upper limit (°C)
    below,          // a channel below its lower limit (°C)
    rate,           // a channel's |dT/dt| above its limit (°C/min)
    silent,         // no line from the board for `silent_after_s`
    lost,           // the board went away (its port is watched for)
    not_recording,  // the record is not written to disk
    low_disk,       // free space in the recordings folder below `min_free_bytes`
};

// "above", "below", "rate", "silent", "lost", "not recording", "low disk":
// the rule's name in recordings, exports and the webhook's body.
const char* rule_name(AlarmRule rule);
std::optional<AlarmRule> rule_from_name(const std::string& name);

// One alarm: a rule, and for the channel rules the channel (0 or 1; -1 for
// the link's rules).
struct AlarmId {
    AlarmRule rule = AlarmRule::above;
    int channel = -1;
    bool operator==(const AlarmId&) const = default;
};

struct ChannelLimits {
    std::optional<double> above;     // °C
    std::optional<double> below;     // °C
    std::optional<double> rate;      // °C/min, on the magnitude of the slope
    bool operator==(const ChannelLimits&) const = default;
};

struct AlarmSettings {
    PerChannel<ChannelLimits> channels{};
    double hysteresis_c = 0.2;     // °C: a limit alarm clears this far inside its limit
    double hold_s = 2.0;           // s of board time a limit must be crossed before it raises
    double rate_window_s = 60.0;   // s: the slope is a least-squares fit over this much of the record
    // Every rule is off until the user sets it; the dialog offers a silence
    // of 10 s and 1 GB of free space as the values to start from.
    std::optional<double> silent_after_s;  // s without a line
    bool lost = false;
    bool not_recording = false;
    std::optional<double> min_free_bytes;  // bytes
    bool operator==(const AlarmSettings&) const = default;

    bool any_channel_rule() const;
};

// Why `settings` cannot be used, in words for the user, or nullopt when it
// can: a lower limit at or above the upper limit of the same channel, a
// limit that is not a finite number, a rate limit or window that is not
// positive, a negative hysteresis or hold time, silence shorter than 1 s.
std::optional<std::string> validate(const AlarmSettings& settings);

// A raise or a clear as the detector saw it.
struct AlarmChange {
    AlarmId id;
    bool raised = true;   // false: cleared
    double time_s = 0.0;  // board time of the sample (or the check) that decided it
    double value = 0.0;   // the channel's value (°C), slope (°C/min), silence (s) or free space (bytes)
    double limit = 0.0;   // the limit in the same unit
};

class AlarmDetector {
public:
    explicit AlarmDetector(const AlarmSettings& settings = {}) { configure(settings); }

    // New rules: alarms of rules that no longer exist (or whose limit moved)
    // are cleared into `out` at `time_s`, the rest keep their state.
    void configure(const AlarmSettings& settings, double time_s = 0.0, std::vector<AlarmChange>* out = nullptr);
    const AlarmSettings& settings() const { return settings_; }

    // One sample (board time s, °C per channel). Appends what it changed
    // to `out` (nothing, nearly always). Non-finite values are passed over.
    void add_sample(double time_s, const PerChannel<double>& temp, std::vector<AlarmChange>& out) {
        if (limit_rules_ > 0) check_limits(time_s, temp, out);
        if (rate_rules_ > 0) add_to_rate(time_s, temp, out);
    }

    // The slope (°C/min) of channel `channel` over the rate window as last
    // computed (about once a second of board time); nullopt until the window
    // is half full.
    std::optional<double> slope(int channel) const { return slope_[channel]; }

    // A link rule's condition at `time_s` (held conditions raise at once).
    void set_condition(AlarmRule rule, bool holds, double time_s, double value, double limit,
                       std::vector<AlarmChange>& out);

    // Forgets every sample-based state (a new record): raised limit alarms
    // are cleared into `out`.
    void reset(double time_s, std::vector<AlarmChange>& out);

private:
    struct Tracker {
        bool raised = false;
        bool pending = false;    // crossed, waiting for the hold time
        double since = 0.0;      // board time the crossing began
    };
    struct RatePoint {
        double t;
        PerChannel<double> v;
    };

    void check_limits(double time_s, const PerChannel<double>& temp, std::vector<AlarmChange>& out);
    void add_to_rate(double time_s, const PerChannel<double>& temp, std::vector<AlarmChange>& out);
    void evaluate_rate(double time_s, std::vector<AlarmChange>& out);
    // The limit rule of channel `c`: the crossing test and the band for clearing.
    void track(Tracker& tracker, AlarmId id, bool crossed, bool back, double time_s, double value, double limit,
               std::vector<AlarmChange>& out);
    Tracker& tracker(AlarmId id);

    AlarmSettings settings_;
    int limit_rules_ = 0;
    int rate_rules_ = 0;
    // above, below, rate per channel, then the link rules.
    std::array<Tracker, 10> trackers_{};
    // The rate window's points, oldest first from window_head_ (the front
    // is dropped in bulk, so the points stay contiguous).
    std::vector<RatePoint> window_;
    std::size_t window_head_ = 0;
    double next_rate_check_ = 0.0;
    PerChannel<std::optional<double>> slope_{};
};

// Least-squares slope (units of v per s) of the points (t[i], v[i]);
// nullopt for fewer than two points or when all times are equal. Computed
// about the mean time, so long records lose no precision.
std::optional<double> least_squares_slope(std::span<const double> t, std::span<const double> v);

// One line of an alarm's history.
struct AlarmEvent {
    enum class Kind { raised, acknowledged, cleared };
    Kind kind = Kind::raised;
    AlarmId id;
    double time_s = 0.0;  // board time (raised, cleared) or the record's time when acknowledged
    double value = 0.0;
    double limit = 0.0;
    std::int64_t wall_us = 0;  // wall clock, µs since the Unix epoch
};
const char* event_kind_name(AlarmEvent::Kind kind);  // "alarm raised", "alarm acknowledged", "alarm cleared"

// An alarm a person should see.
struct ShownAlarm {
    AlarmId id;
    bool active = true;         // its condition still holds (else: it cleared, unacknowledged)
    bool acknowledged = false;  // only while active
    double since_s = 0.0;       // board time of the raise
    std::int64_t since_wall_us = 0;
    double value = 0.0;         // at the raise
    double limit = 0.0;
};

class AlarmBoard {
public:
    // Applies a detector's change at wall time `wall_us`; returns the event
    // it makes (every raise and clear is one).
    AlarmEvent apply(const AlarmChange& change, std::int64_t wall_us);
    // A person acknowledged `id`: nullopt if it is not up or already acknowledged.
    std::optional<AlarmEvent> acknowledge(AlarmId id, double time_s, std::int64_t wall_us);

    // Up now, newest raise first: active ones, and cleared ones nobody acknowledged.
    std::vector<ShownAlarm> shown() const;
    bool any_active() const;
    const std::vector<AlarmEvent>& history() const { return history_; }
    // Starts over (a new record): nothing up, no history.
    void clear();
    // A record read back: its history as it was, nothing up (nobody can
    // acknowledge what happened in a finished record).
    void load_history(std::vector<AlarmEvent> history) {
        up_.clear();
        history_ = std::move(history);
    }

private:
    std::vector<ShownAlarm> up_;  // in the order raised
    std::vector<AlarmEvent> history_;
};

// What a person reads of an alarm: "Channel 1 above 30.00 °C",
// "Channel 2 changing faster than 1.50 °C/min", "Board silent for 10 s",
// "Board lost", "Not recording to disk", "Free space below 1.0 GB".
// `channel_title` stands for "Channel 1" in a channel's rules when given
// ("Channel 1 — Inlet above 30.00 °C").
std::string describe(AlarmId id, double limit, std::string_view channel_title = {});
// The value in the rule's unit: "30.42 °C", "2.31 °C/min", "12 s", "0.8 GB".
std::string value_text(AlarmId id, double value);

}  // namespace halvorn::processing
