// The board writes its numbers with a decimal point, whatever the language of
// the machine that reads them. The C locale of a program follows the user's
// settings once anything calls setlocale(LC_ALL, "") (Qt does on Linux, and a
// library may on Windows); under German, French or Russian settings strtod,
// printf and std::to_string then use a decimal comma. The protocol must read
// the board's lines exactly as it does under the "C" locale.
//
// A program of its own, so the locale it sets reaches no other test.

#include "link/line_protocol.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace halvorn::link {
namespace {

// Sets a locale whose decimal separator is a comma; false when none can be had.
bool set_decimal_comma_locale() {
    // Linux names first, then the Windows C runtime's (also what wine offers).
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "German_Germany.1252", "de-DE"}) {
        if (std::setlocale(LC_ALL, name) && std::localeconv()->decimal_point[0] == ',') return true;
    }
#ifndef _WIN32
    // Debian installs locale sources without compiling them; build one for
    // this process alone, removed when it ends.
    struct ProcessLocales {
        std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("halvorn-locale-" + std::to_string(::getpid()));
        ~ProcessLocales() {
            std::error_code ignored;  // a leftover folder in /tmp is no test failure
            std::filesystem::remove_all(dir, ignored);
        }
    };
    static const ProcessLocales locales;
    std::filesystem::create_directories(locales.dir);
    const std::string build = "localedef -i de_DE -f UTF-8 '" + (locales.dir / "de_DE.UTF-8").string() +
                              "' >/dev/null 2>&1";
    if (std::system(build.c_str()) == 0) {
        ::setenv("LOCPATH", locales.dir.c_str(), 1);
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") && std::localeconv()->decimal_point[0] == ',')
            return true;
    }
#endif
    return false;
}

class DecimalCommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        if (!set_decimal_comma_locale())
            GTEST_SKIP() << "no locale with a decimal comma can be set here "
                            "(on Debian: package 'locales', which provides localedef)";
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 21.5);
        ASSERT_STREQ(probe, "21,5") << "the decimal-comma locale did not take effect";
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(DecimalCommaLocale, ReadsTheBoardsLinesAsUnderTheCLocale) {
    const struct {
        const char* raw;
        ClassifiedLine expected;
    } cases[] = {
        {"12.345 0.7501 -0.7493\r\n", DataLine{12.345, 0.7501, -0.7493}},
        {"1.5E-3 .5 +2.\n", DataLine{1.5e-3, 0.5, 2.0}},
        {"12.345 0,7501 0.7493\n", TimeOnlyLine{12.345}},  // a comma is not part of a number
        {"12,345 0,7501 0,7493\n", IgnoredLine{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_received_line(c.raw), c.expected) << "line: " << c.raw;
    }
}

TEST_F(DecimalCommaLocale, ReadsNumbersAsUnderTheCLocale) {
    const struct {
        const char* token;
        std::optional<double> expected;
    } cases[] = {
        {"0.75", 0.75}, {"-24.125", -24.125}, {"1e-3", 1e-3}, {"0,75", std::nullopt}, {"1,5e3", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_number(c.token), c.expected) << "token: " << c.token;
    }
}

}  // namespace
}  // namespace halvorn::link
