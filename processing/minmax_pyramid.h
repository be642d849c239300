#pragma once
// A min/max pyramid over one channel of the record: the summary that lets a
// view of millions of samples be drawn from about two points per pixel column.
//
// Level 0 holds the minimum and maximum of each complete bucket of kBucket
// samples; each level above holds those of kFanout consecutive buckets of the
// level below. Only complete buckets are stored; the samples of the unfinished
// bucket at the end are read from the record itself when a range reaches them.
// So the pyramid does not keep the samples: a range query is given the record
// it was built from.
//
// Cost: appending is O(1) amortised (a bucket is folded into the level above
// once per kBucket·kFanout^L samples). A range query reads at most
// 2·(kBucket − 1) samples at its two ends and at most 2·(kFanout − 1) buckets
// per level, so O(kBucket + kFanout·log n).
// Memory: 16 B per bucket, kFanout/(kFanout − 1) buckets per kBucket samples:
// 0.33 B per sample, 1.4 % of the 24 B a sample takes in the record, or 2.8 %
// for the two channels; at most twice that while a level's vector has grown
// ahead of the record's. (Buckets of 32 samples would halve the samples read
// at a range's ends but, with that slack, come close to 10 % of the record.)
//
// Not thread safe: the owner (the sample store) guards it with its own lock.

#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace halvorn::processing {

// Smallest and largest value of a set of samples; an empty set has
// min = +∞ and max = −∞, so that adding to it needs no special case.
struct MinMax {
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();

    bool empty() const { return max < min; }
    void add(double v) {
        if (v < min) min = v;
        if (v > max) max = v;
    }
    void add(const MinMax& other) {
        if (other.min < min) min = other.min;
        if (other.max > max) max = other.max;
    }
    bool operator==(const MinMax&) const = default;
};

class MinMaxPyramid {
public:
    static constexpr std::size_t kBucket = 64;  // samples per level-0 bucket
    static constexpr std::size_t kFanout = 4;   // buckets of one level per bucket above

    // Adds the next sample(s) of the record. A NaN (a missing reading of an
    // opened recording) is passed over by min and max; no value may be an
    // infinity (the store never holds one). The bulk form gives exactly the pyramid
    // that appending them one by one would.
    void append(double value) {
        // Inline: the store calls this for every sample of both channels.
        open_.add(value);
        if (++count_ % kBucket == 0) close_open_bucket();
    }
    void append(std::span<const double> values);

    // Forgets everything and gives the memory back.
    void clear();

    // Number of samples appended since the last clear.
    std::size_t size() const { return count_; }

    // Min and max of values[first, last). `values` is the record the pyramid
    // was built from: its first size() elements are the appended samples, in
    // order. `last` is clamped to size() and `first` to `last`; an empty range
    // gives an empty MinMax. Throws std::invalid_argument if `values` is
    // shorter than size().
    MinMax range(std::span<const double> values, std::size_t first, std::size_t last) const;

    // Bytes held by the levels (their capacity, so vector slack included).
    std::size_t memory_bytes() const;
    // Number of levels built so far (0 until the first bucket is complete).
    std::size_t levels() const { return levels_.size(); }

    bool operator==(const MinMaxPyramid&) const = default;

private:
    // Moves the just completed open bucket into level 0.
    void close_open_bucket();
    // Stores a complete bucket at `level` and folds every group of kFanout
    // buckets it completes into the level above.
    void push_bucket(std::size_t level, MinMax bucket);

    // levels_[L][k]: min/max of samples [k·kBucket·kFanout^L, (k+1)·kBucket·kFanout^L).
    std::vector<std::vector<MinMax>> levels_;
    MinMax open_;            // the samples of the unfinished level-0 bucket
    std::size_t count_ = 0;  // samples appended
};

}  // namespace halvorn::processing
