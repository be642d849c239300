#include "link/line_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace halvorn::link {
namespace {

std::string describe(const ClassifiedLine& line) {
    std::ostringstream text;
    text.precision(17);
    if (const auto* data = std::get_if<DataLine>(&line)) {
        text << "data " << data->time_s << " s, " << data->volts[0] << " V, " << data->volts[1] << " V";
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
    {"12.345 0.7501 0.7493", DataLine{12.345, 0.7501, 0.7493}},  // no line end at all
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
    {"12.345 0.7501 0.7493\xE2\x82", TimeOnlyLine{12.345}},  // character cut off at the end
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
    {"Changing sampling frequency: 1\n", FrequencyNotice{1}},
    {"Changing sampling frequency: 1000000\n", FrequencyNotice{1'000'000}},
    // Only a plausible frequency is a notice; a corrupted one changes nothing.
    {"Changing sampling frequency: -5\n", IgnoredLine{}},
    {"Changing sampling frequency: 0\n", IgnoredLine{}},
    {"Changing sampling frequency: -0\n", IgnoredLine{}},
    {"Changing sampling frequency: 1000001\n", IgnoredLine{}},
    {"Changing sampling frequency: 3883139815726120959\n", IgnoredLine{}},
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

    // Readings beyond ±1,000 V are not the board's: the line is not a sample.
    {"1000.400 1e308 1.8100\n", IgnoredLine{}},
    {"1000.400 1.8100 1e300\n", IgnoredLine{}},
    {"1000.400 -1000.0001 1.8100\n", IgnoredLine{}},
    {"1000.400 1000 -1000\n", DataLine{1000.4, 1000.0, -1000.0}},
    {"1e300 1.8100 1.8110\n", DataLine{1e300, 1.81, 1.811}},  // the bound is on readings only
    {"1000.400 1e308 abc\n", TimeOnlyLine{1000.4}},  // no sample either way
    {"12.345 0.7501 0.7493 1e308\n", DataLine{12.345, 0.7501, 0.7493}},  // trailing tokens stay unread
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

// What a framer hands on for a stream fed in pieces: each line as it is,
// each overlong report as "overlong:" and its first bytes, then "pending:"
// and the unfinished line if there is one.
std::vector<std::string> frame(LineFramer& framer, const std::vector<std::string>& pieces) {
    std::vector<std::string> out;
    for (const std::string& piece : pieces) {
        framer.feed(piece);
        while (const auto next = framer.next()) {
            const std::string bytes(next->bytes);
            out.push_back(next->kind == LineFramer::Piece::Kind::line ? bytes : "overlong:" + bytes);
        }
    }
    if (!framer.pending().empty()) out.push_back("pending:" + std::string(framer.pending()));
    return out;
}

struct FrameCase {
    const char* what;
    std::optional<std::string> dropped;  // a restart after dropping these bytes first
    std::vector<std::string> pieces;     // the stream as it arrives
    std::vector<std::string> expected;
};

TEST(LineFramer, CutsTheStreamIntoLines) {
    // A bound of 16 bytes keeps the overlong cases readable.
    const std::vector<FrameCase> cases = {
        {"LF ends a line", {}, {"1 2 3\n4 5 6\n"}, {"1 2 3", "4 5 6"}},
        {"CR alone ends a line", {}, {"1 2 3\r4 5 6\r"}, {"1 2 3", "4 5 6"}},
        {"CR LF is one line end", {}, {"1 2 3\r\n4 5 6\r\n"}, {"1 2 3", "4 5 6"}},
        {"CR LF split between pieces", {}, {"1 2 3\r", "\n4 5 6\r", "\n"}, {"1 2 3", "4 5 6"}},
        {"a line ending in CR is handed on before its LF", {}, {"1 2 3\r"}, {"1 2 3"}},
        {"LF CR is two line ends", {}, {"a\n\rb\n"}, {"a", "", "b"}},
        {"CR CR is two line ends", {}, {"a\r\rb\r"}, {"a", "", "b"}},
        {"a CR inside a line splits it", {}, {"12.3\r45 0.7501 0.7493\n"}, {"12.3", "45 0.7501 0.7493"}},
        {"a line in pieces waits for its end", {}, {"1.2", "3 0.7", "5 0.8\n"}, {"1.23 0.75 0.8"}},
        {"an unfinished line is pending", {}, {"1 2 3\n4 5"}, {"1 2 3", "pending:4 5"}},
        {"a line of exactly the bound", {}, {"0123456789abcdef\nx\n"}, {"0123456789abcdef", "x"}},
        {"a complete line past the bound", {}, {"0123456789abcdefg\nx\n"}, {"overlong:0123456789abcdefg", "x"}},
        {"an unfinished line past the bound is reported once and dropped to its end", {},
         {"0123456789", "abcdefgh", "ijklmn", "opq\r", "\nx\n"},
         {"overlong:0123456789abcdefgh", "x"}},
        {"nothing dropped: the stream starts at a line start", "", {"4 5 6\n"}, {"4 5 6"}},
        {"dropped up to a LF: in step", "1 2 3\n", {"4 5 6\n"}, {"4 5 6"}},
        {"dropped up to a CR: its LF ends nothing", "1 2 3\r", {"\n4 5 6\n"}, {"4 5 6"}},
        {"dropped up to a CR, no LF follows", "1 2 3\r", {"4 5 6\r"}, {"4 5 6"}},
        {"dropped inside a line: its tail goes", "1234.5", {"67 0.7501 0.7493\n", "13.0 0.7 0.7\n"},
         {"13.0 0.7 0.7"}},
        {"dropped inside a line: a CR ends the tail", "12", {".3\r\n13.0 0.7 0.7\r\n"}, {"13.0 0.7 0.7"}},
        {"dropped inside a line: an unfinished tail is not pending", "12", {".3 4"}, {}},
    };
    for (const auto& c : cases) {
        LineFramer framer(16);
        if (c.dropped) framer.restart(*c.dropped);
        EXPECT_EQ(frame(framer, c.pieces), c.expected) << c.what;
    }
}

TEST(LineFramer, RestartForgetsTheUnfinishedLine) {
    LineFramer framer;
    EXPECT_EQ(frame(framer, {"1 2 3\n4 5"}), (std::vector<std::string>{"1 2 3", "pending:4 5"}));
    framer.restart();
    EXPECT_EQ(frame(framer, {"6 7 8\n"}), std::vector<std::string>{"6 7 8"});
    // A restart also ends a drop in progress.
    EXPECT_EQ(frame(framer, {std::string(5000, '7')}), std::vector<std::string>{"overlong:" + std::string(80, '7')});
    framer.restart();
    EXPECT_EQ(frame(framer, {"1 2 3\n"}), std::vector<std::string>{"1 2 3"});
}

TEST(LineFramer, AMegabyteWithoutALineEndIsOneOverlongLineAndHoldsNoMoreThanTheBound) {
    LineFramer framer;
    std::vector<std::string> out;
    const std::string numbers = "1.2345 0.7501 0.7493 ";  // numbers without a line end
    std::size_t fed = 0;
    while (fed < 1'000'000) {
        framer.feed(numbers);
        fed += numbers.size();
        while (const auto next = framer.next()) {
            out.push_back((next->kind == LineFramer::Piece::Kind::line ? "" : "overlong:") + std::string(next->bytes));
        }
        ASSERT_LE(framer.pending().size(), LineFramer::kMaxLineBytes);
    }
    framer.feed("\n12.0 0.7 0.7\n");
    while (const auto next = framer.next()) out.push_back(std::string(next->bytes));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "overlong:" + (numbers + numbers + numbers + numbers).substr(0, LineFramer::kOverlongHeadBytes));
    EXPECT_EQ(out[1], "12.0 0.7 0.7");
}

}  // namespace
}  // namespace halvorn::link
