#pragma once
// Statistics of a span of the record, per channel, raw and filtered: what a
// user reads off a plateau or an overshoot (its mean and drift, its peak, how
// long it stayed above a limit). Computed exactly over the samples, never
// from the drawing's min/max envelope.
//
// Times in s, temperatures in °C, slopes in °C/min.
//
// The filtered columns are those the whole record's export writes (see
// filter_record): each stretch filtered on its own at its own rate. A span
// is cut from them after filtering, so its filtered statistics are those of
// the same rows of an export, wherever the span begins.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "processing/stretches.h"

namespace halvorn::processing {

// One series over a span. A non-finite value is a missing reading (an
// opened recording may hold some) and is left out of every figure.
struct ChannelStatistics {
    std::size_t samples = 0;   // finite values in the span
    double duration_s = 0.0;   // from the first to the last of them, gaps included
    // None without a finite value.
    std::optional<double> min, max;          // °C
    std::optional<double> min_time, max_time;  // s, the first sample that reaches it
    std::optional<double> mean;              // °C
    std::optional<double> peak_to_peak;      // max − min, °C
    // Sample standard deviation (n − 1 in the denominator, as a
    // spreadsheet's STDEV.S); none for fewer than two values.
    std::optional<double> stddev;            // °C
    // Least-squares line through (time, value); none for fewer than two
    // values or when they all share one time.
    std::optional<double> slope_per_min;     // °C/min
    // Time the line between neighbouring samples spends strictly above and
    // strictly below `threshold`, crossings placed by linear interpolation.
    // A step across a gap of the record, or to a missing value, counts to
    // neither (the plot does not draw it either).
    double time_above_s = 0.0;
    double time_below_s = 0.0;
};

// Statistics of values[first, last) with times time[first, last). `gaps`
// are the record's indexes of the samples that follow a gap (ascending,
// SampleStore::gaps), indexing the same columns. Requires first ≤ last ≤
// the columns' length; O(last − first), two passes.
ChannelStatistics channel_statistics(std::span<const double> time, std::span<const double> values,
                                     std::span<const std::size_t> gaps, std::size_t first, std::size_t last,
                                     double threshold);

// A whole record as the statistics read it: the raw columns, the filtered
// columns an export writes, and the gaps. Held by the caller; the spans
// below point into it.
struct StatisticsRecord {
    std::vector<double> time;              // s
    PerChannel<std::vector<double>> raw;   // °C
    std::vector<std::size_t> gaps;
    FilteredRecord filtered;               // as filter_record gives it
};

// Builds the record: takes the columns and gaps over and filters them as
// the export does (filter_record with the same arguments). O(n); the filter
// is most of the cost.
StatisticsRecord make_statistics_record(std::vector<double> time, PerChannel<std::vector<double>> raw,
                                        std::vector<std::size_t> gaps, bool filtering, double cutoff_hz, int order,
                                        double default_fs);

// The rows [first, last) with from ≤ time ≤ to (times ascending, as a
// record's are; binary search).
std::pair<std::size_t, std::size_t> rows_between(std::span<const double> time, double from, double to);

// The statistics of a span, both channels, raw and filtered.
struct SpanStatistics {
    double from_s = 0.0, to_s = 0.0;  // the span asked for
    std::size_t first = 0, last = 0;  // its rows [first, last) of the record
    double threshold = 0.0;           // °C
    PerChannel<ChannelStatistics> raw, filtered;
};
SpanStatistics span_statistics(const StatisticsRecord& record, double from_s, double to_s, double threshold);

}  // namespace halvorn::processing
