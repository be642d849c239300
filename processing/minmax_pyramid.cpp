#include "processing/minmax_pyramid.h"

#include <algorithm>
#include <stdexcept>

namespace halvorn::processing {

namespace {

void add_values(MinMax& mm, std::span<const double> values, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) mm.add(values[i]);
}

}  // namespace

void MinMaxPyramid::close_open_bucket() {
    push_bucket(0, open_);
    open_ = MinMax{};
}

void MinMaxPyramid::append(std::span<const double> values) {
    std::size_t i = 0;
    // Finish the open bucket one sample at a time, then take whole buckets
    // straight from the input: the same buckets, without the per-sample test.
    while (i < values.size() && count_ % kBucket != 0) append(values[i++]);
    while (values.size() - i >= kBucket) {
        MinMax bucket;
        for (std::size_t k = 0; k < kBucket; ++k) bucket.add(values[i + k]);
        i += kBucket;
        count_ += kBucket;
        push_bucket(0, bucket);
    }
    while (i < values.size()) append(values[i++]);
}

void MinMaxPyramid::push_bucket(std::size_t level, MinMax bucket) {
    for (;;) {
        if (levels_.size() == level) levels_.emplace_back();
        std::vector<MinMax>& lv = levels_[level];
        lv.push_back(bucket);
        if (lv.size() % kFanout != 0) return;
        // This bucket completes a group: its summary is the next bucket above.
        MinMax parent;
        for (std::size_t k = lv.size() - kFanout; k < lv.size(); ++k) parent.add(lv[k]);
        bucket = parent;
        ++level;
    }
}

void MinMaxPyramid::clear() {
    // A fresh vector, not `= {}`, which would keep the capacity.
    levels_ = std::vector<std::vector<MinMax>>();
    open_ = MinMax{};
    count_ = 0;
}

MinMax MinMaxPyramid::range(std::span<const double> values, std::size_t first,
                            std::size_t last) const {
    if (values.size() < count_) {
        throw std::invalid_argument("min/max pyramid: the record is shorter than the pyramid");
    }
    last = std::min(last, count_);
    first = std::min(first, last);
    MinMax result;

    // Complete level-0 buckets inside the range: [lo, hi).
    std::size_t lo = (first + kBucket - 1) / kBucket;
    std::size_t hi = last / kBucket;
    if (lo >= hi) {
        // No whole bucket inside: at most 2·(kBucket − 1) samples to read.
        add_values(result, values, first, last);
        return result;
    }
    add_values(result, values, first, lo * kBucket);
    add_values(result, values, hi * kBucket, last);

    // Climb: take the buckets at either end that do not fill a parent, then
    // continue with the parents. A level's parents always exist for the
    // complete groups it has, so [lo/kFanout, hi/kFanout) is in range above.
    for (std::size_t level = 0; lo < hi; ++level) {
        const std::vector<MinMax>& lv = levels_[level];
        if (level + 1 == levels_.size()) {
            for (std::size_t k = lo; k < hi; ++k) result.add(lv[k]);
            break;
        }
        while (lo < hi && lo % kFanout != 0) result.add(lv[lo++]);
        while (lo < hi && hi % kFanout != 0) result.add(lv[--hi]);
        lo /= kFanout;
        hi /= kFanout;
    }
    return result;
}

std::size_t MinMaxPyramid::memory_bytes() const {
    std::size_t bytes = levels_.capacity() * sizeof(std::vector<MinMax>);
    for (const auto& lv : levels_) bytes += lv.capacity() * sizeof(MinMax);
    return bytes;
}

}  // namespace halvorn::processing
