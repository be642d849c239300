/*
 * Checks the texts a recording is named and labelled with: file names built from a start time and
 * a port, end reasons turned into text and back, and times given in microseconds since 1970
 * written as UTC or local text. Local time is tested twice, once in whatever zone the machine has,
 * by undoing the printed offset, and once in zones set through TZ. The latter changes the whole
 * process, so it has to put the old zone back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "recording/recording_format.h"

namespace halvorn::recording {
namespace {

TEST(RecordingFileName, PortBecomesASafeNamePart) {
    std::tm start{};
    start.tm_year = 2026 - 1900;
    start.tm_mon = 11;
    start.tm_mday = 16;
    start.tm_hour = 14;
    start.tm_min = 3;
    start.tm_sec = 7;
    struct Case {
        std::string port;
        std::string expected_part;
    };
    // Only what follows the last slash or backslash counts; each byte not allowed becomes one '_',
    // an empty rest becomes "port", and 40 characters are the limit. The control-character literal
    // is split because "\x01c" would be read as a single escape.
    const std::vector<Case> cases = {
        {"/dev/ttyACM0", "ttyACM0"},
        {"COM3", "COM3"},
        {"\\\\.\\COM10", "COM10"},
        {"/tmp/halvorn-board", "halvorn-board"},
        {"/dev/serial/by-id/usb-Arduino_LLC:if00", "usb-Arduino_LLC_if00"},
        {"bad<>\"|?*:name", "bad_______name"},
        {std::string("a\tb\x01" "c\x7f", 6), "a_b_c_"},
        {"Ger\xC3\xA4t", "Ger__t"},  // UTF-8 "Gerät": each byte becomes '_'
        {"", "port"},
        {"/dev/", "port"},
        {"ttyUSB0.1+x", "ttyUSB0.1+x"},
        {std::string(100, 'p'), std::string(40, 'p')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recording_file_name(start, c.port),
                  "2026-12-16_14-03-07_" + c.expected_part + ".sqlite")
            << "port \"" << c.port << "\"";
    }
}

TEST(RecordingFormat, EndReasonTextsRoundTrip) {
    // The reader refuses an end reason it does not know, so changing one of these texts affects
    // recordings already written.
    const std::vector<std::pair<EndReason, std::string>> cases = {
        {EndReason::disconnect, "disconnect"}, {EndReason::clear, "clear"},
        {EndReason::close, "close"},           {EndReason::read_failure, "read failure"},
        {EndReason::crash, "crash"},           {EndReason::sigterm, "SIGTERM"},
        {EndReason::sighup, "SIGHUP"},         {EndReason::sigint, "SIGINT"},
        {EndReason::display_lost, "display lost"},
    };
    for (const auto& [reason, text] : cases) {
        EXPECT_EQ(end_reason_text(reason), text);
        EXPECT_EQ(end_reason_from_text(text), reason) << text;
    }
    EXPECT_EQ(end_reason_from_text("Disconnect"), std::nullopt);
    EXPECT_EQ(end_reason_from_text(""), std::nullopt);
}

TEST(RecordingFormat, UtcTextsRoundDownToTheMillisecond) {
    EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(utc_text(1'797'000'207'123'999), "2026-12-11T14:43:27.123Z");
    // One microsecond before 1970 belongs to the millisecond before it; cutting toward zero would
    // give 1970-01-01T00:00:00.000Z instead.
    EXPECT_EQ(utc_text(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(utc_text(951'782'400'000'000), "2000-02-29T00:00:00.000Z");
    EXPECT_EQ(utc_text(-86'400'000'001), "1969-12-30T23:59:59.999Z");
}

// The local text is the local date and time with its offset from UTC, on
// every system and in whatever zone the tests run.
TEST(RecordingFormat, LocalTextAgreesWithUtcThroughItsOffset) {
    const std::int64_t at = 1'797'000'207'123'000;
    const std::string text = local_text(at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        text, m, std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.123([+-])(\d\d):(\d\d))")))
        << text;
    const std::tm tm = local_tm(at);
    EXPECT_EQ(std::stoi(m[4]), tm.tm_hour) << text;
    // Local time minus offset is UTC 14:43:27 on 2026-12-11.
    using namespace std::chrono;
    // The sign applies to hours and minutes alike: at -03:30, subtracting the offset adds three
    // and a half hours.
    const int sign = m[7] == "-" ? -1 : 1;
    const sys_seconds local = sys_days{year{std::stoi(m[1])} / std::stoi(m[2]) / std::stoi(m[3])} +
                              hours{std::stoi(m[4])} + minutes{std::stoi(m[5])} + seconds{std::stoi(m[6])};
    const sys_seconds utc = local - sign * (hours{std::stoi(m[8])} + minutes{std::stoi(m[9])});
    EXPECT_EQ(utc.time_since_epoch().count(), at / 1'000'000) << text;
}

#if !defined(_WIN32)
TEST(RecordingFormat, LocalTextCarriesTheOffset) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv; afterwards `old` only tells
    // whether TZ was set.
    const std::string saved = old ? old : "";
    // POSIX zone strings count west as positive, so "XYZ-1" prints as +01:00.
    setenv("TZ", "XYZ-1", 1);  // one hour east of UTC, no daylight saving
    tzset();
    EXPECT_EQ(local_text(1'797'000'207'123'000), "2026-12-11T15:43:27.123+01:00");
    const std::tm tm = local_tm(1'797'000'207'123'000);
    EXPECT_EQ(tm.tm_hour, 15);
    setenv("TZ", "XYZ+3:30", 1);  // three and a half hours west of UTC
    tzset();
    EXPECT_EQ(local_text(1'797'000'207'123'000), "2026-12-11T11:13:27.123-03:30");
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}
#endif

}  // namespace
}  // namespace halvorn::recording
