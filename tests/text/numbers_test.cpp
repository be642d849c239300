// Numbers as text: the one rule every file, page and message writes numbers by.

#include "text/numbers.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <limits>

namespace halvorn::text {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Numbers, ShortestReadsBackExactly) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},          {24.009996, "24.009996"}, {-0.0, "-0"},
        {5e-324, "5e-324"},    {1e308, "1e+308"},        {100.0000000000001, "100.0000000000001"},
        {kInf, "inf"},         {-kInf, "-inf"},          {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortest(c.value), c.text);
        double back = 0;
        const std::string text = shortest(c.value);
        std::from_chars(text.data(), text.data() + text.size(), back);
        if (!std::isfinite(c.value)) continue;
        EXPECT_EQ(back, c.value) << c.text;
        EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << c.text;
    }
    EXPECT_EQ(shortest(std::nan("")), "nan");
}

// What the issue saw on the page, in MQTT and in the Info: the noise of
// double arithmetic in values computed from stored ones.
TEST(Numbers, ComputedValuesLoseTheNoiseOfArithmeticOnly) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {100.0000000000001, "100"},
        {23.99400000000001, "23.994"},
        {50.885159190124085, "50.88515919"},
        {100.05 - 100.0, "0.05"},
        {24.009996, "24.009996"},      // on the grid already: unchanged
        {-0.0, "-0"},                  // a reading of −0 stays
        {1e-12, "0"},                  // rounds to zero: plain 0
        {12345678.12345679, "12345678.12345679"},  // beyond the grid's reach: as it is
        {kInf, "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(computed(c.value), c.text) << shortest(c.value);
    for (const double v : {0.05, 24.009996, 1e-9, -3.000000001}) EXPECT_EQ(on_grid(on_grid(v)), on_grid(v));
}

TEST(Numbers, FixedHoldsAnyValueWhateverTheLocale) {
    // A decimal comma in the C locale must not reach the text.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {
        {30.0, 2, "30.00"},
        {-2.345, 2, "-2.35"},
        {-0.004, 2, "0.00"},
        {12.4, 0, "12"},
        {0.5, 1, "0.5"},
        {1e15, 2, "1000000000000000.00"},
        {1e20, 2, "100000000000000000000.00"},
        {-1e20, 1, "-100000000000000000000.0"},
        {kInf, 2, "inf"},
        {-kInf, 0, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed(c.value, c.decimals), c.text) << c.value;
    const std::string huge = fixed(1e308, 2);
    EXPECT_EQ(huge.size(), 309u + 3u);
    EXPECT_EQ(huge.substr(0, 4), "1000");
    EXPECT_EQ(fixed(-1e308, 0).size(), 310u);
    EXPECT_EQ(fixed(std::nan(""), 2), "nan");
    std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace halvorn::text
