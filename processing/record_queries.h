#pragma once
// What a view of the record asks the store, answered without any knowledge
// of widgets: the line to draw for a span (raw envelope or samples, broken at
// gaps), the samples of a span filtered stretch by stretch, and the readout
// at a time. Views paint what these return.
//
// Times in s, temperatures in °C, rates and cutoffs in Hz. Each function
// reads the store through its lookups, each one short step under its lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "processing/sample_store.h"
#include "processing/stretches.h"

namespace halvorn::processing {

// A line to draw: one point per entry, a NaN value where the line breaks
// (the point before a sample that follows a gap).
struct Polyline {
    std::vector<double> x;  // s
    std::vector<double> y;  // °C, NaN at a break
};

// The filter as the views apply it: on or off, the cutoff, the order, and
// the rate of a stretch too short to estimate its own.
struct FilterSettings {
    bool on = false;
    double cutoff_hz = 0.0;
    int order = 4;
    double default_fs = 20.0;
};

// Channel `channel` (0 or 1) of an envelope as a line: in the envelope form
// each column is a stroke from its minimum to its maximum, so every sample
// under it lies on the line; in the sample form, the samples. Broken before
// each point that follows a gap.
void envelope_polyline(const Envelope& envelope, int channel, Polyline& out);

// Samples of edge padding on each side of a span filtered for display or for
// the readout: enough periods of the cutoff for the start-up of the padded
// pass to fade to a millionth where the span begins (6 periods at order 4;
// its slowest pole fades by e^(-2π·sin(π/8)) per period), at the highest rate
// `fs_hz`; at least the filter's own padding, at most 200,000 samples.
std::size_t display_filter_padding(double fs_hz, double cutoff_hz, int order);

// The samples of [t_from, t_to] with padding, and their values as a view
// draws them: each stretch of the record (see Stretch) that the padded span
// touches filtered on its own at its own rate when filtering is on, else
// the raw values.
struct FilteredSpan {
    SampleSpan span;
    PerChannel<std::vector<double>> value;  // °C, one per sample of `span`
};
void filtered_span(const SampleStore& store, double t_from, double t_to, const FilterSettings& filter,
                   FilteredSpan& out);

// Channel `channel` of a filtered span as a line: the span's samples and one
// neighbour on each side (so the line runs on to the edges of the view),
// broken at gaps.
void span_polyline(const FilteredSpan& span, int channel, Polyline& out);

// What the readout shows for the sample nearest a time: its time (s) and raw
// values (°C), and the filtered values where filtering is on.
struct Readout {
    StoredSample sample;
    PerChannel<std::optional<double>> filtered;  // °C
};

// The readout, with the filtered values of a block of samples kept between
// calls: moving the mouse within the block filters nothing, and leaving it
// filters a new block of up to 2 · (h + padding) samples per channel, where
// h = max(kBlockHalf, 2 · padding) samples of the block on each side of the
// sample have their full padding.
//
// The filtered value of a sample is that of its whole stretch filtered at
// the stretch's rate (what the export writes), taken from a block of the
// stretch with display_filter_padding on each side (clipped to the stretch,
// where it is exact); it agrees with the whole stretch's to about a
// millionth of the signal's swing near the block's edges.
class ReadoutQuery {
public:
    static constexpr std::size_t kBlockHalf = 32'768;

    std::optional<Readout> at(const SampleStore& store, double t, const FilterSettings& filter);
    // Forgets the block (the next readout filters again).
    void clear() { block_.reset(); }

private:
    struct Block {
        std::uint64_t record = 0;
        FilterSettings filter;
        Stretch stretch;            // the stretch the block lies in, as it was
        bool reaches_end = false;   // the padded block ran to the stretch's end
        std::size_t first = 0;      // record index of values[0]
        std::size_t valid_from = 0, valid_to = 0;  // record indexes with full padding
        PerChannel<std::vector<double>> value;
    };
    std::optional<Block> block_;
};

}  // namespace halvorn::processing
