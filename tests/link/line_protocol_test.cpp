#include "link/line_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace halvorn::link {
namespace {

std::string describe(const ClassifiedLine& line) {
    std::ostringstream text;
    text.precision(17);
    if (const auto* data = std::get_if<DataLine>(&line)) {
        text << "data " << data->time_s << " s, " << data->ch0_volts << " V, " << data->ch1_volts << " V";
    } else if (const auto* time_only = std::get_if<TimeOnlyLine>(&line)) {
        text << "time-only " << time_only->time_s << " s";
    } else if (const auto* notice = std::get_if<FrequencyNotice>(&line)) {
        text << "frequency notice " << notice->frequency_hz << " Hz";
    } else if (std::holds_alternative<StatusLine>(line)) {
        text << "status";
    } else {
        text << "ignored";
    }
    return text.str();
}

struct ClassifyCase {
    std::string raw;  // bytes as received, LF and CR included where the case needs them
    ClassifiedLine expected;
};

// Every received line goes through decoding, stripping and classification.
const std::vector<ClassifyCase> kCases = {
    // The documented examples, as they arrive on the wire.
    {"12.345 0.7501 0.7493\n", DataLine{12.345, 0.7501, 0.7493}},
    {"12.345 0.7501 0.7493 17\n", DataLine{12.345, 0.7501, 0.7493}},
    {"12.345 0.7501\n", IgnoredLine{}},
    {"12.345 abc 0.7493\n", TimeOnlyLine{12.345}},
    {"abc 0.7501 0.7493\n", IgnoredLine{}},
    {"System ready\n", StatusLine{}},
    {"Changing sampling frequency: 50\n", FrequencyNotice{50}},
    {"Changing sampling frequency to 50 Hz\n", IgnoredLine{}},
    {"CHANGING SAMPLING FREQUENCY: 100\n", FrequencyNotice{100}},
    {"Frequency error\n", StatusLine{}},

    // Framing and white space: CR before LF, tabs, runs of blanks, blank lines.
    {"12.345 0.7501 0.7493\r\n", DataLine{12.345, 0.7501, 0.7493}},
    {" \t12.345\t 0.7501    0.7493 \r\n", DataLine{12.345, 0.7501, 0.7493}},
    {"12.345 0.7501 0.7493", DataLine{12.345, 0.7501, 0.7493}},  // partial line at a timeout
    {"", IgnoredLine{}},
    {"\n", IgnoredLine{}},
    {"\r\n", IgnoredLine{}},
    {" \r \r\r\n", IgnoredLine{}},
    {"\v\f\t\n", IgnoredLine{}},
    {"12.345\xC2\xA0" "0.7501\xE2\x80\x83" "0.7493\xE3\x80\x80\n", DataLine{12.345, 0.7501, 0.7493}},

    // Invalid UTF-8 in each token position.
    {"12.3\xFF" "45 0.7501 0.7493\n", IgnoredLine{}},
    {"\xC0\xAF 0.7501 0.7493\n", IgnoredLine{}},
    {"12.345 0.75\xFE" "01 0.7493\n", TimeOnlyLine{12.345}},
    {"12.345 0.7501 0.74\xED\xA0\x80" "93\n", TimeOnlyLine{12.345}},
    {"12.345 0.7501 0.7493 1\xF4\x90\x80\x80" "7\n", DataLine{12.345, 0.7501, 0.7493}},
    {"12.345 0.7501 0.7493\xE2\x82", TimeOnlyLine{12.345}},  // character cut off by a timeout
    {"\xFF\xFE\xFD\n", IgnoredLine{}},

    // Status keywords anywhere, in any letter case, win over numbers.
    {"12.345 0.7501 0.7493 TeSt\n", StatusLine{}},
    {"12.345 0.7501 0.7493 Frequency\n", StatusLine{}},
    {"12.345 0.7501 0.7493 selftest\n", StatusLine{}},
    {"Calibration 1 2 3\n", StatusLine{}},
    {"1.0 2.0 3.0 KNOWN VOLTAGE\n", StatusLine{}},
    {"1.0 2.0 3.0 \xE2\x84\xAAnown voltage\n", StatusLine{}},  // Kelvin sign lower-cases to k
    {"1.0 2.0 3.0 known  voltage\n", DataLine{1.0, 2.0, 3.0}},  // two blanks: not the keyword
    {"measured 0.7501\n", StatusLine{}},
    {"SYSTEM READY\n", StatusLine{}},
    {"changing gain\n", StatusLine{}},

    // Frequency notices: the fourth token of the original line, an optionally signed integer.
    {"changing sampling frequency 850 Hz\n", FrequencyNotice{850}},
    {"Changing sampling frequency: +20\r\n", FrequencyNotice{20}},
    {"Changing sampling frequency: -5\n", FrequencyNotice{-5}},
    {"Changing   sampling\tfrequency:  250\n", StatusLine{}},  // the phrase needs single blanks
    {"changing sampling frequency:  250 \r\n", FrequencyNotice{250}},
    {"Changing sampling frequency:\n", IgnoredLine{}},
    {"Changing sampling frequency: 50.0\n", IgnoredLine{}},
    {"Changing sampling frequency: 50Hz\n", IgnoredLine{}},
    {"Changing sampling frequency: 99999999999999999999\n", IgnoredLine{}},
    {"Changing sampling frequency: +-5\n", IgnoredLine{}},
    {"Changing sampling frequency:50\n", IgnoredLine{}},

    // Number notations: plain decimal with sign, fraction and exponent; only finite values.
    {"1e3 +5 .5\n", DataLine{1000.0, 5.0, 0.5}},
    {"5. -0.25 1.5E-3\n", DataLine{5.0, -0.25, 0.0015}},
    {"-1 +0.75 -.5e+1\n", DataLine{-1.0, 0.75, -5.0}},
    {"12.0 1e-400 0.7\n", DataLine{12.0, 0.0, 0.7}},
    {"nan 0.75 0.75\n", IgnoredLine{}},
    {"inf 0.75 0.75\n", IgnoredLine{}},
    {"-infinity 0.75 0.75\n", IgnoredLine{}},
    {"1e999 0.75 0.75\n", IgnoredLine{}},
    {"0x10 0.75 0.75\n", IgnoredLine{}},
    {"12.0 nan 0.75\n", TimeOnlyLine{12.0}},
    {"12.0 0.75 inf\n", TimeOnlyLine{12.0}},
    {"12.0 -1e999 0.75\n", TimeOnlyLine{12.0}},
    {"12.0 0x10 0.75\n", TimeOnlyLine{12.0}},
    {"+-5 0.75 0.75\n", IgnoredLine{}},
    {"++5 0.75 0.75\n", IgnoredLine{}},
    {"12,5 0.75 0.75\n", IgnoredLine{}},
    {"1e 0.75 0.75\n", IgnoredLine{}},
    {"12.0 0.75 0.75.1\n", TimeOnlyLine{12.0}},
    {"12.0 + 0.75\n", TimeOnlyLine{12.0}},
};

TEST(LineProtocol, ClassifiesReceivedLines) {
    for (const auto& c : kCases) {
        const ClassifiedLine got = parse_received_line(c.raw);
        EXPECT_EQ(got, c.expected) << "line " << testing::PrintToString(c.raw) << ": got " << describe(got)
                                   << ", expected " << describe(c.expected);
    }
}

TEST(LineProtocol, UnderflowKeepsItsSign) {
    const auto value = parse_number("-1e-400");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 0.0);
    EXPECT_TRUE(std::signbit(*value));
    EXPECT_EQ(parse_number("4.9e-324"), 4.9e-324);  // the smallest denormal still reads exactly
    EXPECT_EQ(parse_number("0.0000001e-320"), 0.0);
}

TEST(LineProtocol, ReadsIntegersWithOptionalSign) {
    EXPECT_EQ(parse_integer("007"), 7);
    EXPECT_EQ(parse_integer("+850"), 850);
    EXPECT_EQ(parse_integer("-1"), -1);
    EXPECT_EQ(parse_integer("9223372036854775807"), 9223372036854775807LL);
    for (const char* bad : {"", "+", "-", "+-5", "-+5", "--5", "5 ", "1e3", "0x10", "9223372036854775808"}) {
        EXPECT_FALSE(parse_integer(bad).has_value()) << bad;
    }
}

TEST(LineProtocol, DecodesInvalidSequencesAsMaximalSubparts) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain ASCII 0.7501", "plain ASCII 0.7501"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀 kept
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\x80", fffd},                                    // stray continuation byte
        {"\xC0\xAF", fffd + fffd},                         // overlong '/', C0 starts nothing
        {"\xE0\x80\xAF", fffd + fffd + fffd},              // overlong three-byte form
        {"\xF0\x80\x80\x80", fffd + fffd + fffd + fffd},   // overlong four-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},              // surrogate U+D800
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},   // above U+10FFFF
        {"\xF5\x80", fffd + fffd},
        {"\xE2\x82", fffd},                                // cut off by the end: one subpart
        {"\xE2\x82" "A", fffd + "A"},
        {"\xF0\x9F\x98" "x", fffd + "x"},
        {"\xDF\xC0", fffd + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
    }
}

TEST(LineProtocol, StripsWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(strip(" \t\v\f\r\n12.3 4\t5\r\n"), "12.3 4\t5");
    EXPECT_EQ(strip("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85"), "x");
    EXPECT_EQ(strip(" \r "), "");
    EXPECT_EQ(strip("\xEF\xBF\xBD"), "\xEF\xBF\xBD");  // U+FFFD is not white space
}

TEST(LineProtocol, FormatsFrequencyCommands) {
    const std::vector<std::pair<int, std::string>> commands = {
        {1, "f1\n"},     {5, "f5\n"},     {10, "f10\n"},   {20, "f20\n"},   {50, "f50\n"},
        {100, "f100\n"}, {250, "f250\n"}, {500, "f500\n"}, {850, "f850\n"},
    };
    for (const auto& [frequency_hz, bytes] : commands) {
        EXPECT_EQ(frequency_command(frequency_hz), bytes);
    }
}

}  // namespace
}  // namespace halvorn::link
