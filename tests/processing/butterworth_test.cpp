#include "processing/butterworth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace halvorn::processing {
namespace {

// --- Reference values computed with scipy -----------------------------------
// tests/processing/fixtures/butterworth_reference.txt, written by
// tools/filter_reference/make_butterworth_reference.py (format described there).

struct ReferenceCase {
    std::string signal;
    std::size_t length = 0;
    int order = 0;
    double fs_hz = 0;
    double cutoff_hz = 0;
    std::vector<double> expected;

    std::string label() const {
        std::ostringstream out;
        out << signal << " n=" << length << " order=" << order << " fs=" << fs_hz
            << " Hz cutoff=" << cutoff_hz << " Hz";
        return out.str();
    }
};

struct Reference {
    std::map<std::string, std::vector<double>> signals;
    std::vector<ReferenceCase> cases;
};

std::vector<double> read_values(std::istream& in, std::size_t count) {
    std::vector<double> values(count);
    for (double& v : values) in >> v;
    return values;
}

Reference load_reference() {
    const std::string path =
        std::string(HALVORN_SOURCE_DIR) + "/tests/processing/fixtures/butterworth_reference.txt";
    std::ifstream in(path);
    Reference ref;
    if (!in) {
        ADD_FAILURE() << "cannot open " << path;
        return ref;
    }
    std::string word;
    while (in >> word) {
        if (word.starts_with("#")) {
            std::getline(in, word);
        } else if (word == "signal") {
            std::string name;
            std::size_t length = 0;
            in >> name >> length;
            ref.signals[name] = read_values(in, length);
        } else if (word == "case") {
            ReferenceCase c;
            in >> c.signal >> c.length >> c.order >> c.fs_hz >> c.cutoff_hz;
            c.expected = read_values(in, c.length);
            ref.cases.push_back(std::move(c));
        } else {
            ADD_FAILURE() << "unexpected token '" << word << "' in " << path;
            break;
        }
        if (!in) {
            ADD_FAILURE() << "malformed " << path << " near '" << word << "'";
            break;
        }
    }
    return ref;
}

TEST(ButterFiltfilt, MatchesScipyReference) {
    const Reference ref = load_reference();
    // The fixture must hold the cases that exposed the expanded-polynomial
    // design: a steady 25 °C at 850 Hz with cutoffs 0 and 0.05 Hz.
    ASSERT_GE(ref.cases.size(), 30u);
    const auto has_case = [&](double cutoff) {
        return std::any_of(ref.cases.begin(), ref.cases.end(), [&](const ReferenceCase& c) {
            return c.signal == "steady" && c.fs_hz == 850.0 && c.cutoff_hz == cutoff;
        });
    };
    EXPECT_TRUE(has_case(0.0));
    EXPECT_TRUE(has_case(0.05));

    for (const ReferenceCase& c : ref.cases) {
        SCOPED_TRACE(c.label());
        const auto signal = ref.signals.find(c.signal);
        ASSERT_NE(signal, ref.signals.end());
        ASSERT_LE(c.length, signal->second.size());
        const std::span<const double> input(signal->second.data(), c.length);

        const std::vector<double> got = butter_filtfilt(input, c.cutoff_hz, c.fs_hz, c.order);

        ASSERT_EQ(got.size(), c.expected.size());
        // 1e-9 relative, with 1e-9 °C as the floor where values cross zero.
        std::size_t worst = 0;
        double worst_excess = -1;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const double tolerance = 1e-9 * std::max(std::fabs(c.expected[i]), 1.0);
            const double excess = std::fabs(got[i] - c.expected[i]) / tolerance;
            if (!(excess <= worst_excess)) {
                worst_excess = excess;
                worst = i;
            }
        }
        EXPECT_LE(worst_excess, 1.0) << "sample " << worst << ": got " << got[worst]
                                     << ", expected " << c.expected[worst];
    }
}

// --- Properties that need no reference --------------------------------------

std::vector<double> noisy_series(std::size_t n) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = 25.0 + 0.3 * std::sin(0.7 * static_cast<double>(i)) +
               0.1 * std::cos(2.9 * static_cast<double>(i) + 1.0);
    }
    return x;
}

TEST(ButterFiltfilt, FiltersOnlyFromTheMinimumLengthAndLeavesTheInputAlone) {
    struct Row {
        int order;
        std::size_t length;
        bool filtered;
    };
    const Row rows[] = {
        // Up to the edge padding (3 · (order + 1)) the series is too short
        // for the zero-phase pass and comes back as it is.
        {4, 0, false},  {4, 1, false},  {4, 11, false}, {4, 12, false}, {4, 15, false}, {4, 16, true},
        {4, 300, true}, {1, 6, false},  {1, 7, true},   {5, 18, false}, {5, 19, true},
        {0, 50, false}, {-3, 50, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "order " << row.order << ", " << row.length << " values");
        const std::vector<double> input = noisy_series(row.length);
        const std::vector<double> before = input;

        const std::vector<double> out = butter_filtfilt(input, 1.0, 20.0, row.order);

        EXPECT_EQ(input, before);
        ASSERT_EQ(out.size(), input.size());
        EXPECT_EQ(out != input, row.filtered);
    }
}

TEST(ButterFiltfilt, EquivalentSettingsGiveIdenticalResults) {
    // Each pair of (cutoff, rate) settings must give the same normalised
    // cutoff once the rate floor and the clip to [1e-6, 0.999] are applied.
    struct Row {
        double cutoff_a, fs_a, cutoff_b, fs_b;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        // At 1 Hz every cutoff from 0.4995 Hz upwards is Wn = 0.999.
        {0.4995, 1.0, 0.5, 1.0},
        {0.4995, 1.0, 0.75, 1.0},
        {0.4995, 1.0, 1e12, 1.0},
        {0.4995, 1.0, inf, 1.0},
        // The same Wn = 0.999 at another rate.
        {0.4995, 1.0, 1000.0, 850.0},
        // A cutoff of 0 (or below, or NaN) is Wn = 1e-6.
        {0.0, 850.0, -5.0, 850.0},
        {0.0, 850.0, nan, 850.0},
        {0.0, 850.0, 0.0, 1.0},
        // Rates at or below 0.001 Hz count as 0.001 Hz.
        {0.0002, 0.001, 0.0002, 0.0},
        {0.0002, 0.001, 0.0002, -20.0},
    };
    const std::vector<double> x = noisy_series(400);
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.cutoff_a << " Hz at " << row.fs_a << " Hz vs "
                                          << row.cutoff_b << " Hz at " << row.fs_b << " Hz");
        EXPECT_EQ(butter_filtfilt(x, row.cutoff_a, row.fs_a), butter_filtfilt(x, row.cutoff_b, row.fs_b));
    }
    // Just inside the clip the result differs, so the rows above compare
    // something that depends on the cutoff.
    EXPECT_NE(butter_filtfilt(x, 0.4995, 1.0), butter_filtfilt(x, 0.49, 1.0));
    EXPECT_NE(butter_filtfilt(x, 0.0, 850.0), butter_filtfilt(x, 0.001, 850.0));
}

TEST(ButterFiltfilt, SteadyTemperatureStaysSteady) {
    // The fault that sections mend: the expanded polynomial form turned a
    // steady 25 °C at 850 Hz and 0.05 Hz into 23.6 °C. Normalised cutoffs
    // here range from 1.2e-4 to 0.999; at the 1e-6 floor double precision
    // itself limits the gain at 0 Hz to about 1e-4 (covered by the reference).
    const std::vector<double> steady(1000, 25.0);
    for (double fs : {1.0, 20.0, 100.0, 500.0, 850.0}) {
        for (double cutoff : {0.05, 0.5, 5.0, 50.0, 1e6}) {
            SCOPED_TRACE(::testing::Message() << cutoff << " Hz at " << fs << " Hz");
            const std::vector<double> out = butter_filtfilt(steady, cutoff, fs);
            const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
            EXPECT_NEAR(*lo, 25.0, 25.0 * 1e-8);
            EXPECT_NEAR(*hi, 25.0, 25.0 * 1e-8);
        }
    }
}

// A non-finite value is a missing sample: it comes back as it was, and each
// run of finite values around it is filtered as if it stood alone (a run too
// short for the filter comes back unchanged). Before, one NaN made the whole
// series NaN.
TEST(ButterFiltfilt, MissingValuesSplitTheSeriesIntoRunsFilteredOnTheirOwn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> base(300);
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = 20.0 + std::sin(0.7 * double(i)) + 0.01 * double(i);
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, double>> holes;  // index, value put there
    };
    const std::vector<Case> cases = {
        {"one NaN in the middle", {{150, nan}}},
        {"NaN first and last", {{0, nan}, {299, nan}}},
        {"an infinity and a NaN", {{40, inf}, {200, -inf}, {201, nan}}},
        {"a run too short to filter between two", {{100, nan}, {104, nan}}},
        {"everything missing but a short run", [nan] {
             std::vector<std::pair<std::size_t, double>> h;
             for (std::size_t i = 0; i < 300; ++i) if (i < 10 || i > 12) h.emplace_back(i, nan);
             return h;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> data = base;
        std::vector<bool> hole(data.size(), false);
        for (const auto& [i, v] : c.holes) {
            data[i] = v;
            hole[i] = true;
        }
        const std::vector<double> got = butter_filtfilt(data, 5.0, 100.0, 4);
        ASSERT_EQ(got.size(), data.size());
        for (std::size_t begin = 0; begin < data.size();) {
            if (hole[begin]) {
                EXPECT_TRUE(std::isnan(got[begin]) ? std::isnan(data[begin]) : got[begin] == data[begin]) << begin;
                ++begin;
                continue;
            }
            std::size_t end = begin;
            while (end < data.size() && !hole[end]) ++end;
            const std::vector<double> alone =
                butter_filtfilt(std::span<const double>(base).subspan(begin, end - begin), 5.0, 100.0, 4);
            for (std::size_t i = begin; i < end; ++i) EXPECT_EQ(got[i], alone[i - begin]) << i;
            begin = end;
        }
    }
}

// Two series filtered side by side (a record's two channels) come out as
// each filtered alone, to the bit: every number of sections (the fixed
// cascades and the general one), every length rule, and the fall-backs
// (a missing value in one, two lengths).
TEST(ButterFiltfilt, TwoSeriesAtOnceEqualEachAlone) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::size_t n0, n1;
        int order;
        std::size_t hole;  // index of a NaN in the first series, or n0 for none
    } rows[] = {
        {"order 4, long", 5000, 5000, 4, 5000},    {"order 1", 300, 300, 1, 300},
        {"order 5: three sections", 300, 300, 5, 300}, {"order 8: four", 300, 300, 8, 300},
        {"order 12: the general cascade", 300, 300, 12, 300},
        {"just long enough", 16, 16, 4, 16},         {"too short to filter", 14, 14, 4, 14},
        {"a missing value in one", 400, 400, 4, 123}, {"two lengths", 400, 399, 4, 400},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<double> a = noisy_series(row.n0);
        std::vector<double> b = noisy_series(row.n1 + 7);
        b.erase(b.begin(), b.begin() + 7);  // another series than a
        if (row.hole < a.size()) a[row.hole] = nan;
        const std::vector<double> a_alone = butter_filtfilt(a, 1.3, 50.0, row.order);
        const std::vector<double> b_alone = butter_filtfilt(b, 1.3, 50.0, row.order);

        butter_filtfilt_in_place(std::span<double>(a), std::span<double>(b), 1.3, 50.0, row.order);

        ASSERT_EQ(a.size(), a_alone.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::isnan(a_alone[i])) {
                EXPECT_TRUE(std::isnan(a[i])) << i;
            } else {
                EXPECT_EQ(a[i], a_alone[i]) << i;
            }
        }
        EXPECT_EQ(b, b_alone);
    }
}

TEST(ButterLowpassSections, ButterworthResponseForEveryOrder) {
    // |H| = 1 at 0 Hz, 1/sqrt(2) (3 dB down) at the cutoff, 0 at Nyquist,
    // and (order + 1) / 2 sections; an odd order's extra pole and zero at
    // z = 0 show as one a2 = 0 and one b2 = 0.
    for (int order = 1; order <= 8; ++order) {
        for (double wn : {0.001, 0.02, 0.25, 0.5, 0.9, 0.999}) {
            SCOPED_TRACE(::testing::Message() << "order " << order << ", Wn " << wn);
            const std::vector<Biquad> sections = butter_lowpass_sections(order, wn);
            ASSERT_EQ(sections.size(), static_cast<std::size_t>((order + 1) / 2));
            EXPECT_EQ(std::count_if(sections.begin(), sections.end(),
                                    [](const Biquad& s) { return s.a2 == 0.0; }),
                      order % 2);
            EXPECT_EQ(std::count_if(sections.begin(), sections.end(),
                                    [](const Biquad& s) { return s.b2 == 0.0; }),
                      order % 2);
            const auto response = [&](double w) {
                const std::complex<double> z1 = std::polar(1.0, -std::numbers::pi * w);  // z^-1
                std::complex<double> h = 1.0;
                for (const Biquad& s : sections) {
                    h *= (s.b0 + z1 * (s.b1 + z1 * s.b2)) / (1.0 + z1 * (s.a1 + z1 * s.a2));
                }
                return std::abs(h);
            };
            EXPECT_NEAR(response(0.0), 1.0, 1e-9);
            EXPECT_NEAR(response(wn), std::numbers::sqrt2 / 2, 1e-9);
            EXPECT_NEAR(response(1.0), 0.0, 1e-9);
        }
    }
}

// --- Noise figure ---------------------------------------------------------------

TEST(NoisePkpk, IsTheSpreadAndNoneBelowTwoValues) {
    struct Row {
        std::vector<double> values;
        std::optional<double> expected;
    };
    const Row rows[] = {
        {{}, std::nullopt},
        {{25.0}, std::nullopt},
        {{25.0, 25.0}, 0.0},
        {std::vector<double>(500, 0.1), 0.0},  // mean is not exactly 0.1
        {{24.5, 25.0, 25.75, 24.75}, 1.25},
        {{-3.0, 2.0, -1.0, 0.5}, 5.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.values.size() << " values");
        EXPECT_EQ(noise_pkpk(row.values), row.expected);
    }
}

// Missing values (non-finite) are passed over: the figure is that of the rest.
TEST(NoisePkpk, PassesOverMissingValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(noise_pkpk(std::vector<double>{1.0, nan, 3.0, std::numeric_limits<double>::infinity()}),
              noise_pkpk(std::vector<double>{1.0, 3.0}));
    EXPECT_EQ(noise_pkpk(std::vector<double>{nan, 2.0, nan}), std::nullopt);
}

TEST(NoisePkpk, DoesNotDependOnTheLevel) {
    const std::vector<double> x = noisy_series(1000);
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    const std::optional<double> base = noise_pkpk(x);
    ASSERT_TRUE(base.has_value());
    EXPECT_NEAR(*base, *hi - *lo, 1e-12);
    for (double shift : {-25.0, 100.0, 1e4}) {
        std::vector<double> shifted = x;
        for (double& v : shifted) v += shift;
        const std::optional<double> moved = noise_pkpk(shifted);
        ASSERT_TRUE(moved.has_value());
        // Shifting rounds each value to the shifted level's resolution.
        EXPECT_NEAR(*moved, *base, 4 * std::numeric_limits<double>::epsilon() * (25.0 + std::fabs(shift)));
    }
}

// The block-wise filter gives butter_filtfilt's result to the bit, for
// every length rule (copied, both ways) and block sizes that
// split the series anywhere, the odd extensions included.
TEST(ButterFiltfiltBlocks, EqualsTheWholeSeriesFilterToTheBit) {
    const struct {
        std::size_t n;
        std::size_t block;
        int order;
    } rows[] = {
        {0, 4, 4},        {5, 2, 4},       // shorter than the filter: copied
        {12, 5, 4},       {15, 1, 4},      // up to the edge padding: copied
        {16, 3, 4},       {16, 16, 4},     // just long enough for the padding
        {1000, 7, 4},     {1000, 999, 4},  {1000, 1000, 4}, {1000, 4096, 4},
        {20'000, 65'536, 4}, {20'000, 333, 2}, {5000, 64, 5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.n << " values, blocks of " << row.block << ", order " << row.order);
        const std::vector<double> input = noisy_series(row.n);
        std::vector<double> output(row.n, std::numeric_limits<double>::quiet_NaN());
        std::size_t largest_piece = 0;
        BlockIo io;
        io.read_input = [&](std::size_t first, std::span<double> into) {
            largest_piece = std::max(largest_piece, into.size());
            ASSERT_LE(first + into.size(), input.size());
            std::copy_n(input.begin() + std::ptrdiff_t(first), into.size(), into.begin());
        };
        io.read_output = [&](std::size_t first, std::span<double> into) {
            std::copy_n(output.begin() + std::ptrdiff_t(first), into.size(), into.begin());
        };
        io.write_output = [&](std::size_t first, std::span<const double> values) {
            largest_piece = std::max(largest_piece, values.size());
            std::copy(values.begin(), values.end(), output.begin() + std::ptrdiff_t(first));
        };
        butter_filtfilt_blocks(row.n, 0.7, 20.0, row.order, io, row.block);
        EXPECT_EQ(output, butter_filtfilt(input, 0.7, 20.0, row.order));
        EXPECT_LE(largest_piece, std::max<std::size_t>(row.block, edge_padding(row.order) + 1));
    }
}

}  // namespace
}  // namespace halvorn::processing
