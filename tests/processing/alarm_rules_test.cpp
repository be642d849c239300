// Alarm rules: the detector's raises and clears on samples, and what the
// board shows a person.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "processing/alarm_rules.h"

namespace halvorn::processing {
namespace {

// "R@t" for a raise at board time t, "C@t" for a clear.
std::string trace(const std::vector<AlarmChange>& changes) {
    std::string out;
    for (const auto& c : changes) {
        // The space goes in only before the second and later changes, so an empty list gives "",
        // which is what the cases without an alarm expect.
        if (!out.empty()) out += ' ';
        out += (c.raised ? "R@" : "C@");
        char t[32];
        // %g drops trailing zeros, so 3.0 prints as "3" and 3.75 stays "3.75"; the expected
        // strings depend on this form.
        std::snprintf(t, sizeof t, "%g", c.time_s);
        out += t;
    }
    return out;
}

// Runs channel 1's values at 4 Hz (times exact in binary; channel 2 stays at 20 °C) through a
// detector with `settings` and returns what it changed.
std::vector<AlarmChange> run(const AlarmSettings& settings, const std::vector<double>& values) {
    AlarmDetector detector(settings);
    std::vector<AlarmChange> out;
    // The index alone gives the time: value 12 arrives at 3 s. The detector is new for each run,
    // so no hold or raised alarm carries over between cases.
    for (std::size_t i = 0; i < values.size(); ++i) detector.add_sample(0.25 * static_cast<double>(i), {values[i], 20.0}, out);
    return out;
}

// `n` samples of `value`.
std::vector<double> hold(double value, int n) { return std::vector<double>(static_cast<std::size_t>(n), value); }

// Joins two series end to end; it does not add element by element. Each joined part therefore
// starts where the one before it stopped in time.
std::vector<double> operator+(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(AlarmDetector, LimitsWithHoldAndHysteresis) {
    AlarmSettings above;  // upper limit 30 °C, band 0.2 °C, hold 2 s
    above.channels[0].above = 30.0;
    AlarmSettings below;
    below.channels[0].below = 10.0;

    // Sample n is at n/4 s. In the second case, 30.5 starts at sample 4 (1 s) and the 2 s hold
    // gives R@3; eight such samples span only 1.75 s and raise nothing. With a band of 0.2 an
    // upper limit of 30 clears below 29.8, so 29.9 keeps the alarm and 29.7 ends it. The lower
    // limit mirrors this: 10.1 is still inside the band, and 10.3 at sample 18 clears at 4.5 s.
    const struct {
        const char* name;
        const AlarmSettings& settings;
        std::vector<double> values;
        const char* expected;
    } cases[] = {
        {"never crossed", above, hold(29.9, 50), ""},
        {"crossed for the hold time raises at its end", above, hold(29, 4) + hold(30.5, 12), "R@3"},
        {"crossed for less than the hold time", above, hold(29, 4) + hold(30.5, 8) + hold(29, 4), ""},
        {"a single absurd spike", above, hold(29, 4) + hold(1e6, 1) + hold(29, 12), ""},
        {"a dip below the limit restarts the hold", above, hold(30.5, 6) + hold(29.0, 1) + hold(30.5, 12), "R@3.75"},
        {"back inside the band does not clear", above, hold(30.5, 12) + hold(29.9, 10), "R@2"},
        {"back beyond the band clears at once", above, hold(30.5, 12) + hold(29.7, 2), "R@2 C@3"},
        {"chatter around the limit raises once", above,
         hold(30.5, 12) + hold(29.95, 2) + hold(30.05, 2) + hold(29.9, 2) + hold(30.1, 2), "R@2"},
        {"returns after clearing: raised again", above, hold(30.5, 12) + hold(29, 4) + hold(31, 12), "R@2 C@3 R@6"},
        {"a NaN neither crosses nor clears", above, hold(30.5, 12) + hold(NAN, 2) + hold(30.5, 2), "R@2"},
        {"below a lower limit", below, hold(12, 4) + hold(9.5, 12) + hold(10.1, 2) + hold(10.3, 1), "R@3 C@4.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(trace(run(c.settings, c.values)), c.expected) << c.name;
}

TEST(AlarmDetector, RateOfChangeOnASlowRamp) {
    AlarmSettings settings;
    settings.channels[1].rate = 1.0;  // °C/min on channel 2
    settings.rate_window_s = 60.0;
    AlarmDetector detector(settings);
    std::vector<AlarmChange> out;
    // Channel 2 still for 2 minutes, then rising by 2 °C/min with noise of
    // ±0.05 °C for 3 minutes, then still again.
    double t = 0.0;
    const auto run_until = [&](double end, auto value) {
        // t lives outside the lambda, so each call carries on from the time the last one reached
        // and the detector sees one unbroken series.
        for (; t < end; t += 0.1) detector.add_sample(t, {25.0, value(t) + 0.05 * std::sin(t * 37.0)}, out);
    };
    run_until(120.0, [](double) { return 20.0; });
    // The noise alone must not raise: neighbouring samples can differ by nearly 0.1 °C in 0.1 s,
    // tens of °C/min if taken pair by pair.
    EXPECT_TRUE(out.empty()) << trace(out);
    // Channels count from 0, so slope(1) is channel 2. The check comes first because the next line
    // dereferences the result.
    ASSERT_TRUE(detector.slope(1));
    EXPECT_NEAR(*detector.slope(1), 0.0, 0.05);
    // Starts at 20 °C, where the still stretch ended, and reaches 20 + 2 · 3 = 26 °C at 300 s, the
    // level held afterwards. Neither join adds a step that could raise an alarm itself.
    run_until(300.0, [](double s) { return 20.0 + 2.0 * (s - 120.0) / 60.0; });
    ASSERT_EQ(out.size(), 1u) << trace(out);
    EXPECT_TRUE(out[0].raised);
    EXPECT_EQ(out[0].id, (AlarmId{AlarmRule::rate, 1}));
    // The fit over 60 s passes 1 °C/min about 30 s into the ramp; the hold adds 2 s.
    EXPECT_GT(out[0].time_s, 140.0);
    // The expected raise is near 120 + 30 + 2 = 152 s.
    EXPECT_LT(out[0].time_s, 160.0);
    // By 300 s the 60 s window lies wholly on the ramp, so the fit shows the full 2 °C/min.
    EXPECT_NEAR(*detector.slope(1), 2.0, 0.05);
    run_until(420.0, [](double) { return 26.0; });
    ASSERT_EQ(out.size(), 2u) << trace(out);
    EXPECT_FALSE(out[1].raised);
}

TEST(AlarmDetector, LinkConditionsAndNewRules) {
    AlarmDetector detector;
    std::vector<AlarmChange> out;
    // Clearing a condition that was not raised reports nothing, and neither does repeating a
    // raised one at 3 s. Conditions take effect at the time given, without the hold that limits
    // have.
    detector.set_condition(AlarmRule::silent, false, 1.0, 0.0, 10.0, out);
    detector.set_condition(AlarmRule::silent, true, 2.0, 12.0, 10.0, out);
    detector.set_condition(AlarmRule::silent, true, 3.0, 13.0, 10.0, out);
    detector.set_condition(AlarmRule::lost, true, 3.0, 0.0, 0.0, out);
    detector.set_condition(AlarmRule::silent, false, 4.0, 0.0, 10.0, out);
    detector.set_condition(AlarmRule::low_disk, true, 4.0, 0.5e9, 1e9, out);
    EXPECT_EQ(trace(out), "R@2 R@3 C@4 R@4");

    // A moved limit clears the alarm of the old one; it raises again at
    // the new limit after the hold time.
    AlarmSettings settings;
    settings.channels[0].above = 30.0;
    out.clear();
    // The detector still has lost and low_disk raised from above. The single C@3 expected below
    // means that a new configuration leaves them alone.
    detector.configure(settings);
    for (int i = 0; i < 12; ++i) detector.add_sample(0.25 * i, {31.0, 20.0}, out);
    settings.channels[0].above = 30.5;
    // 31 °C is beyond both limits, so the clear at 3 s comes from the move and not from the
    // temperature. The hold then starts afresh: 3 + 2 = 5 s.
    detector.configure(settings, 3.0, &out);
    for (int i = 12; i < 24; ++i) detector.add_sample(0.25 * i, {31.0, 20.0}, out);
    EXPECT_EQ(trace(out), "R@2 C@3 R@5");
}

TEST(AlarmSettings, ValidationSaysWhatIsWrong) {
    AlarmSettings ok;
    ok.channels[0] = {30.0, 10.0, 2.0};
    EXPECT_EQ(validate(ok), std::nullopt);

    const struct {
        void (*change)(AlarmSettings&);
        const char* says;
    } cases[] = {
        {[](AlarmSettings& s) { s.channels[1] = {20.0, 25.0, std::nullopt}; },
         "Channel 2: the lower limit (25.00 °C) must be below the upper limit (20.00 °C)."},
        {[](AlarmSettings& s) { s.channels[0].above = NAN; }, "Channel 1: a limit must be a number."},
        {[](AlarmSettings& s) { s.channels[0].rate = 0.0; }, "Channel 1: the rate limit must be more than 0 °C/min."},
        {[](AlarmSettings& s) { s.hysteresis_c = -0.1; }, "The hysteresis must be 0 °C or more."},
        {[](AlarmSettings& s) { s.silent_after_s = 0.5; }, "A silent board is noticed after 1 s at the earliest."},
        {[](AlarmSettings& s) { s.min_free_bytes = 0.0; }, "The free-space limit must be more than 0 GB."},
    };
    for (const auto& c : cases) {
        // Each case spoils a fresh copy of valid settings, so the message can only come from that
        // one change.
        AlarmSettings s = ok;
        c.change(s);
        EXPECT_EQ(validate(s).value_or("(accepted)"), c.says);
    }
}

TEST(AlarmBoard, RaiseAcknowledgeClearAndReturn) {
    AlarmBoard board;
    const AlarmId hot{AlarmRule::above, 0};
    // Rules that belong to no channel carry -1 as their channel.
    const AlarmId lost{AlarmRule::lost, -1};
    board.apply({hot, true, 10.0, 30.4, 30.0}, 1);
    board.apply({lost, true, 11.0, 0.0, 0.0}, 2);
    auto shown = board.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].id, lost) << "newest first";
    EXPECT_TRUE(board.any_active());

    // Acknowledged while active: still up, marked; clearing then leaves nothing.
    ASSERT_TRUE(board.acknowledge(hot, 12.0, 3));
    // The refused second acknowledgement must also leave no event, as the history at the end
    // shows.
    EXPECT_FALSE(board.acknowledge(hot, 12.5, 4)) << "once is enough";
    board.apply({hot, false, 13.0, 29.7, 30.0}, 5);
    shown = board.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].id, lost);

    // Cleared before anyone saw it: stays up, cleared, until acknowledged.
    board.apply({lost, false, 14.0, 0.0, 0.0}, 6);
    shown = board.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_FALSE(shown[0].active);
    // An alarm can be shown without being active; any_active() counts only those still raised.
    EXPECT_FALSE(board.any_active());
    // ... and raised again if it returns first.
    board.apply({lost, true, 15.0, 0.0, 0.0}, 7);
    // The returning alarm takes over its existing entry instead of adding a second one.
    ASSERT_EQ(board.shown().size(), 1u);
    EXPECT_TRUE(board.shown()[0].active);
    ASSERT_TRUE(board.acknowledge(lost, 16.0, 8));
    board.apply({lost, false, 17.0, 0.0, 0.0}, 9);
    EXPECT_TRUE(board.shown().empty());

    std::string kinds;
    // History runs oldest first, unlike shown(), and keeps events of alarms that have left the
    // board.
    for (const auto& e : board.history()) kinds += std::string(event_kind_name(e.kind)) + ";";
    EXPECT_EQ(kinds,
              "alarm raised;alarm raised;alarm acknowledged;alarm cleared;alarm cleared;alarm raised;"
              "alarm acknowledged;alarm cleared;");
}

TEST(AlarmTexts, DescribeAndValues) {
    EXPECT_EQ(describe({AlarmRule::above, 0}, 30.0), "Channel 1 above 30.00 °C");
    EXPECT_EQ(describe({AlarmRule::rate, 1}, 1.5), "Channel 2 changing faster than 1.50 °C/min");
    EXPECT_EQ(describe({AlarmRule::silent, -1}, 10.0), "Board silent for 10 s");
    EXPECT_EQ(describe({AlarmRule::low_disk, -1}, 1e9), "Free space below 1.0 GB");
    // Rounded to two decimals, -0.004 would otherwise print as "-0.00".
    EXPECT_EQ(value_text({AlarmRule::below, 1}, -0.004), "0.00 °C") << "no minus before a zero";
    EXPECT_EQ(value_text({AlarmRule::rate, 0}, -2.345), "-2.35 °C/min");
    // Names are the spaced text, not the enumerator's spelling; an unknown name gives no rule.
    EXPECT_EQ(rule_from_name("not recording"), AlarmRule::not_recording);
    EXPECT_EQ(rule_from_name("hot"), std::nullopt);
}

}  // namespace
}  // namespace halvorn::processing
