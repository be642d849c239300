#pragma once
// The record view's state without a widget: Live or Paused, the span the
// plots show, the arithmetic of zooming and panning it, and whether what a
// paused view shows has changed since it was last drawn.
//
// Live: the span is the one the refresh gave the plots (follow). Paused: the
// view holds a span of its own, at least kMinSpan wide and never wholly past
// either end of the record. Times in s.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "processing/sample_store.h"

namespace halvorn::app {

struct Span {
    double lower = 0.0;
    double upper = 0.0;
    double size() const { return upper - lower; }
    double center() const { return 0.5 * (lower + upper); }
    bool contains(double t) const { return lower <= t && t <= upper; }
    bool operator==(const Span&) const = default;
};

class Viewport {
public:
    // The narrowest span a view zooms to (s), so the axis keeps readable ticks.
    static constexpr double kMinSpan = 1e-3;
    // One notch of the wheel shows this share of the span.
    static constexpr double kWheelZoom = 0.8;

    bool paused() const { return paused_; }
    // The span the plots show: paused, the view's own; live, the newest.
    Span view() const { return paused_ ? view_ : live_; }

    // Live: the span the refresh gave the plots; a span of no width is
    // widened to 1 s around its point.
    void follow(double lower, double upper);
    // Freezes at `on_screen`; recording goes on.
    void pause(Span on_screen);
    // Follows the newest samples again; forgets what was drawn.
    void go_live();

    // The paused view becomes `range`: ends in order, at least kMinSpan wide
    // (about its middle), and, when the record is not empty, moved back so
    // that it does not lie wholly after the record's last sample or before
    // its first (it then centres on that end).
    void set_view(Span range, const processing::TimeRange& record);
    // The record from its first sample to its last (1 s around a single
    // instant); `view()` for an empty record.
    Span whole_record(const processing::TimeRange& record) const;

    // Zoom arithmetic: `factor` of the span, keeping `around` (s) in place.
    static Span zoomed(Span span, double factor, double around);
    // The factor of `notches` wheel notches (positive zooms in).
    static double wheel_factor(double notches);
    // `span` moved by `pixels` of a plot `width` pixels wide (a drag to the
    // right shows earlier times).
    static Span panned(Span span, double pixels, int width);

    // --- Redrawing a paused view -------------------------------------------
    // Something else that shapes the drawing changed (a channel shown or
    // hidden, the scaling): the next check says redraw.
    void invalidate() { ++generation_; }
    // Whether the paused view must be redrawn: never drawn, another span,
    // filter setting or invalidation, or new samples inside a view that
    // reaches the record's end (or a record that shrank).
    bool needs_redraw(const processing::TimeRange& record, bool filtering, double cutoff) const;
    void mark_drawn(const processing::TimeRange& record, bool filtering, double cutoff);

private:
    struct Drawn {
        Span view;
        bool filtering = false;
        double cutoff = 0.0;
        std::size_t count = 0;  // record size, when the view reaches its end
        std::uint64_t generation = 0;
        bool operator==(const Drawn&) const = default;
    };
    Drawn state_now(const processing::TimeRange& record, bool filtering, double cutoff) const;

    bool paused_ = false;
    Span view_{0.0, 10.0};  // the paused view
    Span live_{0.0, 10.0};  // the newest span as last drawn
    std::optional<Drawn> drawn_;
    std::uint64_t generation_ = 0;
};

}  // namespace halvorn::app
