#include "processing/record_queries.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "processing/butterworth.h"

namespace halvorn::processing {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMaxPadding = 200'000.0;  // samples: bounds the cost of a view far below the cutoff

// Adds a break before point `position` of a line when `breaks` (ascending,
// walked by `next`) holds it and the line already has a point.
void break_before(const std::vector<std::size_t>& breaks, std::vector<std::size_t>::const_iterator& next,
                  std::size_t position, double x, Polyline& out) {
    while (next != breaks.end() && *next < position) ++next;
    if (next != breaks.end() && *next == position && !out.x.empty()) {
        out.x.push_back(x);
        out.y.push_back(kNaN);
    }
}

// Filters the samples of `values` (record indexes first … first + size − 1)
// that lie in each stretch on their own, at the stretch's rate; the rest stay.
void filter_pieces(std::vector<double>& values, std::size_t first, const std::vector<Stretch>& stretches,
                   const FilterSettings& filter) {
    const std::size_t last = first + values.size();
    for (const Stretch& s : stretches) {
        const std::size_t a = std::max(s.begin, first);
        const std::size_t b = std::min(s.end, last);
        if (b <= a || b - a < min_filter_length(filter.order)) continue;
        const std::vector<double> piece = butter_filtfilt(
            std::span<const double>(values).subspan(a - first, b - a), filter.cutoff_hz, s.rate_hz, filter.order);
        std::copy(piece.begin(), piece.end(), values.begin() + std::ptrdiff_t(a - first));
    }
}

const Stretch* stretch_of(const std::vector<Stretch>& stretches, std::size_t index) {
    const auto it = std::upper_bound(stretches.begin(), stretches.end(), index,
                                     [](std::size_t i, const Stretch& s) { return i < s.end; });
    return it != stretches.end() && it->begin <= index ? &*it : nullptr;
}

}  // namespace

void envelope_polyline(const Envelope& e, int channel, Polyline& out) {
    out.x.clear();
    out.y.clear();
    const auto& lo = e.min[std::size_t(channel)];
    const auto& hi = e.max[std::size_t(channel)];
    const std::size_t per_point = e.samples ? 1 : 2;
    out.x.reserve(per_point * lo.size() + e.breaks.size());
    out.y.reserve(per_point * lo.size() + e.breaks.size());
    auto next = e.breaks.begin();
    for (std::size_t i = 0; i < lo.size(); ++i) {
        break_before(e.breaks, next, i, e.time[i], out);
        out.x.push_back(e.time[i]);
        out.y.push_back(lo[i]);
        if (!e.samples) {
            out.x.push_back(e.time[i]);
            out.y.push_back(hi[i]);
        }
    }
}

std::size_t display_filter_padding(double fs_hz, double cutoff_hz, int order) {
    const double least = double(edge_padding(order));
    if (!(fs_hz > 0.0) || !(cutoff_hz > 0.0) || order < 1) return std::size_t(least);
    // The slowest pole of an order-N Butterworth decays by e^(-2π·sin(π/2N))
    // per period of the cutoff; ln(10^6) of that leaves a millionth.
    const double per_period = 2.0 * std::numbers::pi * std::sin(std::numbers::pi / (2.0 * order));
    const double periods = std::ceil(std::log(1e6) / per_period);
    const double samples = std::ceil(periods * fs_hz / cutoff_hz);
    return std::size_t(std::clamp(samples, least, kMaxPadding));
}

void filtered_span(const SampleStore& store, double t_from, double t_to, const FilterSettings& filter,
                   FilteredSpan& out) {
    std::vector<Stretch> stretches;
    std::size_t pad = 1;  // the neighbour on each side the line runs on to
    if (filter.on) {
        stretches = store.stretches(filter.default_fs);
        double top_rate = filter.default_fs;
        for (const Stretch& s : stretches) top_rate = std::max(top_rate, s.rate_hz);
        pad = std::max<std::size_t>(1, display_filter_padding(top_rate, filter.cutoff_hz, filter.order));
    }
    store.samples_between(t_from, t_to, pad, out.span);
    out.value = out.span.raw;
    if (!filter.on || out.span.time.empty()) return;
    // Samples that arrived since the stretches were taken belong to them too.
    if (stretches.empty() || stretches.back().end < out.span.first + out.span.time.size()) {
        stretches = store.stretches(filter.default_fs);
    }
    for (std::vector<double>& values : out.value) filter_pieces(values, out.span.first, stretches, filter);
}

void span_polyline(const FilteredSpan& f, int channel, Polyline& out) {
    out.x.clear();
    out.y.clear();
    const SampleSpan& s = f.span;
    const auto& values = f.value[std::size_t(channel)];
    const std::size_t from = s.lead > 0 ? s.lead - 1 : 0;
    const std::size_t to = std::min(s.time.size(), s.lead + s.count + 1);
    if (to <= from) return;
    out.x.reserve(to - from + s.breaks.size());
    out.y.reserve(to - from + s.breaks.size());
    auto next = s.breaks.begin();
    for (std::size_t i = from; i < to; ++i) {
        break_before(s.breaks, next, i, s.time[i], out);
        out.x.push_back(s.time[i]);
        out.y.push_back(values[i]);
    }
}

std::optional<Readout> ReadoutQuery::at(const SampleStore& store, double t, const FilterSettings& filter) {
    const auto nearest = store.sample_nearest(t);
    if (!nearest) return std::nullopt;
    Readout r{*nearest, {}};
    if (!filter.on) return r;

    const std::size_t i = nearest->index;
    const std::uint64_t record = store.history_mark().record;
    const std::vector<Stretch> stretches = store.stretches(filter.default_fs);
    const Stretch* s = stretch_of(stretches, i);
    // A stretch too short for the filter has no filtered values to show.
    if (s == nullptr || s->end - s->begin < min_filter_length(filter.order)) return r;

    const auto same_filter = [&](const FilterSettings& f) {
        return f.on == filter.on && f.cutoff_hz == filter.cutoff_hz && f.order == filter.order &&
               f.default_fs == filter.default_fs;
    };
    const bool hit = block_ && block_->record == record && same_filter(block_->filter) &&
                     block_->stretch.begin == s->begin && block_->stretch.rate_hz == s->rate_hz &&
                     (!block_->reaches_end || block_->stretch.end == s->end) && block_->valid_from <= i &&
                     i < block_->valid_to;
    if (!hit) {
        const std::size_t pad = display_filter_padding(s->rate_hz, filter.cutoff_hz, filter.order);
        Block b;
        b.record = record;
        b.filter = filter;
        b.stretch = *s;
        // The padding is filtered with every block: a block at least twice
        // as wide on each side keeps its share of the work small.
        const std::size_t half = std::max(kBlockHalf, 2 * pad);
        b.valid_from = i - std::min(i - s->begin, half);
        b.valid_to = i + 1 + std::min(s->end - (i + 1), half);
        b.first = b.valid_from - std::min(b.valid_from - s->begin, pad);
        const std::size_t end = b.valid_to + std::min(s->end - b.valid_to, pad);
        b.reaches_end = end == s->end;
        // Copied in pieces, so the reader never waits long for the store's lock.
        PerChannel<std::vector<double>> raw;
        for (auto& column : raw) column.reserve(end - b.first);
        HistorySnapshot piece;
        std::size_t copied = 0;
        while (b.first + copied < end) {
            const std::size_t from = b.first + copied;
            store.copy_history_since(record, from, std::min<std::size_t>(65'536, end - from), piece);
            if (piece.time.empty()) return r;  // the record changed meanwhile
            for (std::size_t c = 0; c < kChannels; ++c) {
                raw[c].insert(raw[c].end(), piece.raw[c].begin(), piece.raw[c].end());
            }
            copied += piece.time.size();
        }
        for (std::size_t c = 0; c < kChannels; ++c) {
            b.value[c] = butter_filtfilt(raw[c], filter.cutoff_hz, s->rate_hz, filter.order);
        }
        block_ = std::move(b);
    }
    for (std::size_t c = 0; c < kChannels; ++c) r.filtered[c] = block_->value[c][i - block_->first];
    return r;
}

}  // namespace halvorn::processing
