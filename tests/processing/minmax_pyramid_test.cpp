#include "processing/minmax_pyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

namespace halvorn::processing {
namespace {

constexpr std::size_t B = MinMaxPyramid::kBucket;
constexpr std::size_t F = MinMaxPyramid::kFanout;

// Noise with a few spikes, so that a bucket's extreme is rarely at its edge
// and a span that misses or double-counts a bucket shows.
std::vector<double> noisy_record(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(24.0, 0.5);
    std::vector<double> v(n);
    for (double& x : v) x = noise(rng);
    for (std::size_t i = 97; i < n; i += 1009) v[i] += (i % 2 == 0 ? 40.0 : -40.0);
    return v;
}

MinMax scan(const std::vector<double>& v, std::size_t first, std::size_t last) {
    MinMax mm;
    for (std::size_t i = first; i < last; ++i) {
        mm.min = std::min(mm.min, v[i]);
        mm.max = std::max(mm.max, v[i]);
    }
    return mm;
}

MinMaxPyramid build_one_by_one(const std::vector<double>& v) {
    MinMaxPyramid p;
    for (double x : v) p.append(x);
    return p;
}

void expect_range(const MinMaxPyramid& p, const std::vector<double>& v, std::size_t first,
                  std::size_t last) {
    const MinMax got = p.range(v, first, last);
    const MinMax want = scan(v, first, last);
    EXPECT_EQ(got.min, want.min) << "span [" << first << ", " << last << ")";
    EXPECT_EQ(got.max, want.max) << "span [" << first << ", " << last << ")";
}

TEST(MinMaxPyramid, RangeEqualsScanOverTableOfSpans) {
    // Five full levels (B·F^4 samples) and a ragged tail of 37 samples, the
    // last 5 of them in the open bucket.
    const std::size_t n = B * F * F * F * F + 37;
    const std::vector<double> v = noisy_record(n, 1);
    const MinMaxPyramid p = build_one_by_one(v);
    ASSERT_EQ(p.size(), n);
    ASSERT_EQ(p.levels(), 5u);

    struct Span {
        std::size_t first, last;
        const char* what;
    };
    const Span spans[] = {
        {0, 0, "empty at the start"},
        {500, 500, "empty in the middle"},
        {n, n, "empty at the end"},
        {0, 1, "the first sample"},
        {B - 1, B, "a bucket's last sample"},
        {B, B + 1, "a bucket's first sample"},
        {4321, 4322, "a sample mid-bucket"},
        {n - 1, n, "the last sample (open bucket)"},
        {0, n, "the whole record"},
        {1, n - 1, "all but the ends"},
        {B - 1, B + 1, "across a bucket edge"},
        {B, 2 * B, "exactly one bucket"},
        {5, 2 * B - 3, "mid-bucket to mid-bucket, no whole bucket"},
        {5, 3 * B - 3, "mid-bucket to mid-bucket, one whole bucket"},
        {B * F, B * F * F, "aligned on level 1"},
        {B * F - 1, B * F * F + 1, "one sample beyond level-1 alignment on each side"},
        {17, B * F * F * F + 9, "mid-bucket across three levels"},
        {B * F * F * F * F - 3, n, "the end of the full levels into the tail"},
        {n - 37, n - 2, "only the ragged tail"},
        {100, n - 100, "nearly everything"},
    };
    for (const Span& s : spans) {
        SCOPED_TRACE(s.what);
        expect_range(p, v, s.first, s.last);
    }

    // And many random spans, which reach every combination of edges.
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pos(0, n);
    for (int i = 0; i < 20000; ++i) {
        std::size_t a = pos(rng), b = pos(rng);
        if (a > b) std::swap(a, b);
        expect_range(p, v, a, b);
        if (HasFailure()) break;
    }
}

TEST(MinMaxPyramid, SmallRecordsWithoutUpperLevels) {
    for (const std::size_t n : {1u, 5u, 31u, 32u, 33u, 127u, 128u, 129u}) {
        SCOPED_TRACE(n);
        const std::vector<double> v = noisy_record(n, static_cast<unsigned>(n));
        const MinMaxPyramid p = build_one_by_one(v);
        for (std::size_t a = 0; a <= n; ++a) {
            for (std::size_t b = a; b <= n; ++b) expect_range(p, v, a, b);
        }
    }
}

TEST(MinMaxPyramid, RangeClampsToItsSizeAndRejectsAShortRecord) {
    const std::vector<double> v = noisy_record(300, 3);
    const MinMaxPyramid p = build_one_by_one(v);
    const MinMax whole = scan(v, 0, 300);
    EXPECT_EQ(p.range(v, 0, 1000), whole);
    EXPECT_EQ(p.range(v, 250, 1000), scan(v, 250, 300));
    EXPECT_TRUE(p.range(v, 400, 1000).empty());
    EXPECT_TRUE(p.range(v, 10, 5).empty());
    // A longer span (the record grew past what the pyramid has seen) is fine.
    std::vector<double> longer = v;
    longer.push_back(1000.0);
    EXPECT_EQ(p.range(longer, 0, 301), whole);

    const std::vector<double> shorter(v.begin(), v.begin() + 299);
    EXPECT_THROW(p.range(shorter, 0, 10), std::invalid_argument);
}

TEST(MinMaxPyramid, BuiltAtOnceEqualsBuiltInBatches) {
    // As when a recording is opened (everything at once) against a live
    // record (a few samples at a time, with views drawn in between).
    const std::size_t n = 3 * B * F * F * F + 11;
    const std::vector<double> v = noisy_record(n, 5);

    MinMaxPyramid at_once;
    at_once.append(v);
    EXPECT_EQ(at_once, build_one_by_one(v));

    const std::size_t batch_sizes[] = {1, 31, 1, 32, 33, 100, 3 * B, 1000, 7, 4 * B + 1};
    MinMaxPyramid batched;
    std::size_t done = 0;
    for (std::size_t k = 0; done < n; ++k) {
        const std::size_t m = std::min(batch_sizes[k % std::size(batch_sizes)], n - done);
        if (k % 2 == 0) {
            batched.append(std::span<const double>(v).subspan(done, m));
        } else {
            for (std::size_t i = done; i < done + m; ++i) batched.append(v[i]);
        }
        done += m;
        ASSERT_EQ(batched.size(), done);
        expect_range(batched, v, done / 3, done);
        expect_range(batched, v, 0, done);
    }
    EXPECT_EQ(batched, at_once);
    expect_range(batched, v, 13, n - 13);
}

TEST(MinMaxPyramid, ClearForgetsAndGivesMemoryBack) {
    const std::vector<double> first = noisy_record(5000, 8);
    MinMaxPyramid p = build_one_by_one(first);
    ASSERT_GT(p.memory_bytes(), 0u);
    p.clear();
    EXPECT_EQ(p.size(), 0u);
    EXPECT_EQ(p.levels(), 0u);
    EXPECT_EQ(p.memory_bytes(), 0u);
    EXPECT_TRUE(p.range(first, 0, 5000).empty());

    // A record after the clear is summarised as if it were the first: the
    // open bucket of the old one leaves nothing behind.
    const std::vector<double> second = noisy_record(777, 9);
    for (double x : second) p.append(x);
    EXPECT_EQ(p, build_one_by_one(second));
    expect_range(p, second, 0, 777);
}

}  // namespace
}  // namespace halvorn::processing
