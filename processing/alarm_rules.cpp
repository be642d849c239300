/*
 * Turns temperatures and board conditions into alarm changes, and keeps the list of alarms shown
 * to the user. Settings go through validate() and into AlarmDetector::configure(). The detector
 * then holds one tracker per rule and appends an AlarmChange when a tracker goes up or down. Limit
 * and rate checks share track(), which applies the hold time and the hysteresis, while board
 * conditions go through set_condition() with neither. AlarmBoard::apply() takes those changes,
 * writes the history and joins them with the user's acknowledgements. The text functions at the
 * end word an alarm and its value.
 */
#include "processing/alarm_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "text/numbers.h"

namespace halvorn::processing {
namespace {

// The offsets 0, 1 and 2 within a channel are also written out in check_limits() and
// evaluate_rate(), so a new rule or another order must change there as well as in tracker_index().
constexpr int kRulesPerChannel = 3;  // above, below, rate
constexpr double kRateCheckInterval = 1.0;  // s of board time between slope fits
// A rate alarm clears once the slope is this fraction of its limit below it.
constexpr double kRateHysteresis = 0.1;

// Channel rules come first, three slots to a channel: below on channel 1 is 1 * 3 + 1 = 4. The
// board rules sit at fixed slots from 6 on, which leaves room for channels 0 and 1. A third
// channel would start at slot 6 and share trackers with them.
std::size_t tracker_index(AlarmId id) {
    switch (id.rule) {
    case AlarmRule::above: return static_cast<std::size_t>(id.channel * kRulesPerChannel + 0);
    case AlarmRule::below: return static_cast<std::size_t>(id.channel * kRulesPerChannel + 1);
    case AlarmRule::rate: return static_cast<std::size_t>(id.channel * kRulesPerChannel + 2);
    case AlarmRule::silent: return 6;
    case AlarmRule::lost: return 7;
    case AlarmRule::not_recording: return 8;
    case AlarmRule::low_disk: return 9;
    }
    return 9;
}

// Locale-free, and whole for any value a file may hold (1e308, inf).
std::string fixed(double value, int decimals) { return text::fixed(value, decimals); }

// Channels count from 0 in the code and from 1 in text, so channel 0 reads "Channel 1".
std::string channel_text(int channel) { return "Channel " + std::to_string(channel + 1); }

}  // namespace

const char* rule_name(AlarmRule rule) {
    switch (rule) {
    case AlarmRule::above: return "above";
    case AlarmRule::below: return "below";
    case AlarmRule::rate: return "rate";
    case AlarmRule::silent: return "silent";
    case AlarmRule::lost: return "lost";
    case AlarmRule::not_recording: return "not recording";
    case AlarmRule::low_disk: return "low disk";
    }
    return "?";
}

// The inverse of rule_name(), by exact, case-sensitive comparison. A rule added to the enum must
// join this list too, or its name is not read back.
std::optional<AlarmRule> rule_from_name(const std::string& name) {
    for (const AlarmRule rule : {AlarmRule::above, AlarmRule::below, AlarmRule::rate, AlarmRule::silent,
                                 AlarmRule::lost, AlarmRule::not_recording, AlarmRule::low_disk}) {
        if (name == rule_name(rule)) return rule;
    }
    return std::nullopt;
}

bool AlarmSettings::any_channel_rule() const {
    return std::any_of(channels.begin(), channels.end(),
                       [](const ChannelLimits& c) { return c.above || c.below || c.rate; });
}

// Returns the message for the first problem found, or nothing when the settings can be used. Range
// tests are written as !(x >= limit) because each comparison with NaN is false, so NaN is refused
// along with values out of range.
std::optional<std::string> validate(const AlarmSettings& s) {
    for (int c = 0; c < int(kChannels); ++c) {
        const ChannelLimits& limits = s.channels[static_cast<std::size_t>(c)];
        const std::string name = channel_text(c);
        // Needed as a test of its own: a NaN limit would slip through the comparison of lower and
        // upper limit below.
        if ((limits.above && !std::isfinite(*limits.above)) || (limits.below && !std::isfinite(*limits.below))) {
            return name + ": a limit must be a number.";
        }
        // Equal limits are refused too: 30 below and 30 above leave no temperature range between
        // them.
        if (limits.above && limits.below && *limits.below >= *limits.above) {
            return name + ": the lower limit (" + fixed(*limits.below, 2) + " °C) must be below the upper limit (" +
                   fixed(*limits.above, 2) + " °C).";
        }
        if (limits.rate && !(*limits.rate > 0.0 && std::isfinite(*limits.rate))) {
            return name + ": the rate limit must be more than 0 °C/min.";
        }
    }
    if (!(s.hysteresis_c >= 0.0 && std::isfinite(s.hysteresis_c))) return "The hysteresis must be 0 °C or more.";
    if (!(s.hold_s >= 0.0 && std::isfinite(s.hold_s))) return "The hold time must be 0 s or more.";
    if (!(s.rate_window_s > 0.0 && std::isfinite(s.rate_window_s))) return "The rate window must be more than 0 s.";
    if (s.silent_after_s && !(*s.silent_after_s >= 1.0 && std::isfinite(*s.silent_after_s))) {
        return "A silent board is noticed after 1 s at the earliest.";
    }
    if (s.min_free_bytes && !(*s.min_free_bytes > 0.0 && std::isfinite(*s.min_free_bytes))) {
        return "The free-space limit must be more than 0 GB.";
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- detector

AlarmDetector::Tracker& AlarmDetector::tracker(AlarmId id) { return trackers_[tracker_index(id)]; }

// Compares the new settings with the current ones rule by rule, so a rule whose limit did not
// change keeps its raised state and its running hold. The trackers of the board rules are not
// touched here.
void AlarmDetector::configure(const AlarmSettings& settings, double time_s, std::vector<AlarmChange>* out) {
    // A rule that is gone, or whose limit moved, starts over: its raised
    // alarm is cleared (a moved limit raises again at once if still crossed,
    // after the hold time).
    for (int c = 0; c < int(kChannels); ++c) {
        const ChannelLimits& before = settings_.channels[static_cast<std::size_t>(c)];
        const ChannelLimits& after = settings.channels[static_cast<std::size_t>(c)];
        const auto restart = [&](AlarmRule rule, const std::optional<double>& old_limit,
                                 const std::optional<double>& new_limit) {
            Tracker& t = tracker({rule, c});
            if (old_limit == new_limit) return;
            // Without an output list the clearing goes unreported, but the tracker still starts
            // over. The value 0.0 stands in because no sample caused this change.
            if (t.raised && out) out->push_back({{rule, c}, false, time_s, 0.0, old_limit.value_or(0.0)});
            t = Tracker{};
        };
        restart(AlarmRule::above, before.above, after.above);
        restart(AlarmRule::below, before.below, after.below);
        restart(AlarmRule::rate, before.rate, after.rate);
        if (before.rate != after.rate) slope_[static_cast<std::size_t>(c)].reset();
    }
    // The stored points were trimmed to the old window length, so collecting starts again for the
    // new one.
    if (settings.rate_window_s != settings_.rate_window_s) {
        window_.clear();
        window_head_ = 0;
        slope_ = {};
    }
    // Only after the comparisons: `before` refers into settings_, and an earlier assignment would
    // make each limit look unchanged.
    settings_ = settings;
    limit_rules_ = 0;
    rate_rules_ = 0;
    for (const ChannelLimits& c : settings_.channels) {
        limit_rules_ += (c.above ? 1 : 0) + (c.below ? 1 : 0);
        rate_rules_ += c.rate ? 1 : 0;
    }
    if (rate_rules_ == 0) {
        window_.clear();
        window_head_ = 0;
    }
}

// Moves one tracker from idle to pending to raised and back. `crossed` counts only while the alarm
// is down and `back` only while it is up; a value between the two thresholds leaves a raised alarm
// up. Clearing has no hold time.
void AlarmDetector::track(Tracker& t, AlarmId id, bool crossed, bool back, double time_s, double value,
                          double limit, std::vector<AlarmChange>& out) {
    if (t.raised) {
        if (back) {
            t.raised = false;
            t.pending = false;
            out.push_back({id, false, time_s, value, limit});
        }
        return;
    }
    if (!crossed) {
        t.pending = false;  // one sample back inside the limit restarts the hold
        return;
    }
    if (!t.pending) {
        t.pending = true;
        t.since = time_s;
    }
    // With a hold of 5 s and a first crossing at 10 s, the first sample at 15 s or later raises
    // the alarm, if no sample between was inside the limit. A hold of 0 raises on the first
    // crossing sample.
    if (time_s - t.since >= settings_.hold_s) {
        t.raised = true;
        t.pending = false;
        out.push_back({id, true, time_s, value, limit});
    }
}

// With an upper limit of 30 and a hysteresis of 0.5, the alarm is crossed above 30 and goes back
// below 29.5; exactly 30 is not a crossing. The lower limit mirrors this, so 10 clears above 10.5.
void AlarmDetector::check_limits(double time_s, const PerChannel<double>& temp, std::vector<AlarmChange>& out) {
    const double h = settings_.hysteresis_c;
    for (int c = 0; c < int(kChannels); ++c) {
        const double v = temp[static_cast<std::size_t>(c)];
        // A missing reading neither clears an alarm nor restarts a hold; the tracker waits for the
        // next finite value.
        if (!std::isfinite(v)) continue;
        const ChannelLimits& limits = settings_.channels[static_cast<std::size_t>(c)];
        if (limits.above) {
            const double limit = *limits.above;
            track(trackers_[static_cast<std::size_t>(c * kRulesPerChannel)], {AlarmRule::above, c}, v > limit,
                  v < limit - h, time_s, v, limit, out);
        }
        if (limits.below) {
            const double limit = *limits.below;
            track(trackers_[static_cast<std::size_t>(c * kRulesPerChannel + 1)], {AlarmRule::below, c}, v < limit,
                  v > limit + h, time_s, v, limit, out);
        }
    }
}

void AlarmDetector::add_to_rate(double time_s, const PerChannel<double>& temp, std::vector<AlarmChange>& out) {
    // One point holds all channels at one time, so a single unusable reading drops the sample for
    // every channel.
    if (!std::isfinite(time_s) || !std::ranges::all_of(temp, [](double v) { return std::isfinite(v); })) return;
    // A record whose time went back (a new record in the same store) starts
    // the window over.
    if (window_.size() > window_head_ && time_s < window_.back().t) {
        window_.clear();
        window_head_ = 0;
        // Otherwise a record starting again near 0 would get no fit until its time passed the old
        // record's next check.
        next_rate_check_ = 0.0;
    }
    window_.push_back({time_s, temp});
    // Old points are skipped by moving window_head_, not erased one by one. At 100 s with a 60 s
    // window, points from 40 s on stay in use.
    const double oldest = time_s - settings_.rate_window_s;
    while (window_head_ < window_.size() && window_[window_head_].t < oldest) ++window_head_;
    // Erasing moves all the points that remain, so it waits until the dead part is both large and
    // more than half. A head of 5000 is cut from 9000 points but not from 12000.
    if (window_head_ > 4096 && window_head_ * 2 > window_.size()) {
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(window_head_));
        window_head_ = 0;
    }
    if (time_s >= next_rate_check_) {
        next_rate_check_ = time_s + kRateCheckInterval;
        evaluate_rate(time_s, out);
    }
}

// Fits a least-squares line to each channel over the window and feeds the slope to its rate
// tracker. As this runs about once per second of board time, the hold time of a rate alarm is only
// checked that often.
void AlarmDetector::evaluate_rate(double time_s, std::vector<AlarmChange>& out) {
    const std::size_t n = window_.size() - window_head_;
    const RatePoint* p = window_.data() + window_head_;
    // Half a window of record before a slope counts: a fit over the first
    // second of a record says little.
    if (n < 3 || p[n - 1].t - p[0].t < settings_.rate_window_s / 2) {
        // No slope is known yet, but the trackers stay as they are: an alarm already raised waits
        // for a later fit to clear it.
        slope_ = {};
        return;
    }
    // About the mean time, so that hours of record lose no digits.
    double mean_t = 0.0;
    PerChannel<double> mean{};
    for (std::size_t i = 0; i < n; ++i) {
        mean_t += p[i].t;
        for (std::size_t c = 0; c < kChannels; ++c) mean[c] += p[i].v[c];
    }
    mean_t /= static_cast<double>(n);
    for (double& m : mean) m /= static_cast<double>(n);
    double stt = 0.0;
    PerChannel<double> stv{};
    for (std::size_t i = 0; i < n; ++i) {
        const double dt = p[i].t - mean_t;
        stt += dt * dt;
        for (std::size_t c = 0; c < kChannels; ++c) stv[c] += dt * (p[i].v[c] - mean[c]);
    }
    if (!(stt > 0.0)) return;
    for (std::size_t c = 0; c < kChannels; ++c) {
        // Times 0, 30, 60 s with 20, 21, 22 °C give stv = 60 and stt = 1800, so 0.0333 °C/s, or 2
        // °C/min.
        const double slope = stv[c] / stt * 60.0;  // °C/min
        // Stored for channels without a rate limit as well.
        slope_[c] = slope;
        const auto& limit = settings_.channels[c].rate;
        if (!limit) continue;
        // Cooling counts like heating, while the reported value keeps its sign. A limit of 2
        // raises above 2 and clears below 1.8.
        const double magnitude = std::abs(slope);
        const int channel = static_cast<int>(c);
        track(trackers_[static_cast<std::size_t>(channel * kRulesPerChannel + 2)], {AlarmRule::rate, channel},
              magnitude > *limit, magnitude < *limit * (1.0 - kRateHysteresis), time_s, slope, *limit, out);
    }
}

// For the board rules only, whose slots do not depend on the channel; a channel rule with channel
// -1 would index outside the trackers. The caller may repeat the same state freely, as only a
// change is reported.
void AlarmDetector::set_condition(AlarmRule rule, bool holds, double time_s, double value, double limit,
                                  std::vector<AlarmChange>& out) {
    Tracker& t = tracker({rule, -1});
    if (holds == t.raised) return;
    t.raised = holds;
    out.push_back({{rule, -1}, holds, time_s, value, limit});
}

// Clears the channel rules and forgets the rate window, reporting each alarm that was up. Board
// conditions keep their state, since they are not derived from the samples.
void AlarmDetector::reset(double time_s, std::vector<AlarmChange>& out) {
    for (int c = 0; c < int(kChannels); ++c) {
        for (const AlarmRule rule : {AlarmRule::above, AlarmRule::below, AlarmRule::rate}) {
            Tracker& t = tracker({rule, c});
            if (t.raised) out.push_back({{rule, c}, false, time_s, 0.0, 0.0});
            t = Tracker{};
        }
    }
    window_.clear();
    window_head_ = 0;
    next_rate_check_ = 0.0;
    slope_ = {};
}

// The slope is in units of v per unit of t, with no scaling to minutes. The longer span is cut to
// the shorter one, and fewer than two points or equal times give no result.
std::optional<double> least_squares_slope(std::span<const double> t, std::span<const double> v) {
    const std::size_t n = std::min(t.size(), v.size());
    if (n < 2) return std::nullopt;
    double mean_t = 0.0, mean_v = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        mean_t += t[i];
        mean_v += v[i];
    }
    mean_t /= static_cast<double>(n);
    mean_v /= static_cast<double>(n);
    double stt = 0.0, stv = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        stt += (t[i] - mean_t) * (t[i] - mean_t);
        stv += (t[i] - mean_t) * (v[i] - mean_v);
    }
    if (!(stt > 0.0)) return std::nullopt;
    return stv / stt;
}

// ---------------------------------------------------------------- board

const char* event_kind_name(AlarmEvent::Kind kind) {
    switch (kind) {
    case AlarmEvent::Kind::raised: return "alarm raised";
    case AlarmEvent::Kind::acknowledged: return "alarm acknowledged";
    case AlarmEvent::Kind::cleared: return "alarm cleared";
    }
    return "alarm";
}

// A cleared alarm stays listed as inactive until the user acknowledges it, so a short alarm is not
// missed. Each change enters the history, even a clearing whose alarm is no longer listed.
AlarmEvent AlarmBoard::apply(const AlarmChange& change, std::int64_t wall_us) {
    const AlarmEvent event{change.raised ? AlarmEvent::Kind::raised : AlarmEvent::Kind::cleared, change.id,
                           change.time_s, change.value, change.limit, wall_us};
    history_.push_back(event);
    auto it = std::find_if(up_.begin(), up_.end(), [&](const ShownAlarm& a) { return a.id == change.id; });
    if (change.raised) {
        // Raised again (also after it cleared unacknowledged): it is news again.
        if (it != up_.end()) up_.erase(it);
        // Appended at the end, so up_ stays in order of the latest raising, which shown() relies
        // on.
        up_.push_back({change.id, true, false, change.time_s, wall_us, change.value, change.limit});
    } else if (it != up_.end()) {
        if (it->acknowledged) {
            up_.erase(it);  // seen and over: nothing left to show
        } else {
            it->active = false;
        }
    }
    return event;
}

// Returns nothing, and records nothing, for an alarm that is not listed or was acknowledged
// before. An active alarm stays listed until it clears; an inactive one goes at once.
std::optional<AlarmEvent> AlarmBoard::acknowledge(AlarmId id, double time_s, std::int64_t wall_us) {
    auto it = std::find_if(up_.begin(), up_.end(), [&](const ShownAlarm& a) { return a.id == id; });
    if (it == up_.end() || it->acknowledged) return std::nullopt;
    // Copied before the erase below, which invalidates `it`. Value and limit are those from when
    // the alarm was raised.
    const AlarmEvent event{AlarmEvent::Kind::acknowledged, id, time_s, it->value, it->limit, wall_us};
    history_.push_back(event);
    if (it->active) {
        it->acknowledged = true;
    } else {
        up_.erase(it);
    }
    return event;
}

// Reversed, so that the most recently raised alarm comes first.
std::vector<ShownAlarm> AlarmBoard::shown() const {
    std::vector<ShownAlarm> shown(up_.rbegin(), up_.rend());
    return shown;
}

// Acknowledged alarms still count while their condition lasts.
bool AlarmBoard::any_active() const {
    return std::any_of(up_.begin(), up_.end(), [](const ShownAlarm& a) { return a.active; });
}

// Empties only the board. A detector tracker that is still raised stays so and reports no new
// raising until it has cleared.
void AlarmBoard::clear() {
    up_.clear();
    history_.clear();
}

std::string describe(AlarmId id, double limit, std::string_view channel_title) {
    // Hides the function of the same name, hence the qualified call inside. A title, when given,
    // replaces "Channel 1".
    const auto channel_text = [&](int channel) {
        return channel_title.empty() ? processing::channel_text(channel) : std::string(channel_title);
    };
    switch (id.rule) {
    case AlarmRule::above: return channel_text(id.channel) + " above " + fixed(limit, 2) + " °C";
    case AlarmRule::below: return channel_text(id.channel) + " below " + fixed(limit, 2) + " °C";
    case AlarmRule::rate:
        return channel_text(id.channel) + " changing faster than " + fixed(limit, 2) + " °C/min";
    case AlarmRule::silent: return "Board silent for " + fixed(limit, 0) + " s";
    case AlarmRule::lost: return "Board lost";
    case AlarmRule::not_recording: return "Not recording to disk";
    // Decimal gigabytes: a limit of 5e9 bytes reads "5.0 GB".
    case AlarmRule::low_disk: return "Free space below " + fixed(limit / 1e9, 1) + " GB";
    }
    return "Alarm";
}

// A rate keeps its sign, so cooling shows as negative. Rules without a measured quantity give an
// empty text.
std::string value_text(AlarmId id, double value) {
    switch (id.rule) {
    case AlarmRule::above:
    case AlarmRule::below: return fixed(value, 2) + " °C";
    case AlarmRule::rate: return fixed(value, 2) + " °C/min";
    case AlarmRule::silent: return fixed(value, 0) + " s";
    case AlarmRule::low_disk: return fixed(value / 1e9, 2) + " GB";
    case AlarmRule::lost:
    case AlarmRule::not_recording: return "";
    }
    return "";
}

}  // namespace halvorn::processing
