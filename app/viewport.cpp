/*
 * Keeps two spans, one fed by the live refresh and one held while paused, and view() picks between
 * them. Edits to the paused span pass through set_view, which bounds it. For repainting,
 * mark_drawn stores a snapshot that needs_redraw later compares with the present state.
 */
#include "app/viewport.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace halvorn::app {

void Viewport::follow(double lower, double upper) {
    live_ = upper - lower > 1e-12 ? Span{lower, upper} : Span{lower - 0.5, upper + 0.5};
}

void Viewport::pause(Span on_screen) {
    paused_ = true;
    // Taken as given, without set_view's minimum width or record limits.
    view_ = on_screen;
    invalidate();
}

void Viewport::go_live() {
    paused_ = false;
    drawn_.reset();
}

void Viewport::set_view(Span range, const processing::TimeRange& record) {
    if (range.upper < range.lower) std::swap(range.lower, range.upper);
    if (range.size() < kMinSpan) {
        const double middle = range.center();
        range = {middle - kMinSpan / 2, middle + kMinSpan / 2};
    }
    // Keep some of the record in sight: a view may run past either end by
    // at most its own width.
    if (record.count > 0) {
        const double size = range.size();
        // Width is kept: with a record of 0 to 10 s, a view of 14 to 18 becomes 8 to 12.
        if (range.lower > record.last) range = {record.last - size / 2, record.last + size / 2};
        if (range.upper < record.first) range = {record.first - size / 2, record.first + size / 2};
    }
    view_ = range;
}

Span Viewport::whole_record(const processing::TimeRange& record) const {
    if (record.count == 0) return view();
    if (record.last - record.first < kMinSpan) return {record.first - 0.5, record.last + 0.5};
    return {record.first, record.last};
}

Span Viewport::zoomed(Span span, double factor, double around) {
    // Both distances from `around` scale alike: 0 to 10 with factor 0.8 around 2 gives 0.4 to 8.4.
    return {around - (around - span.lower) * factor, around + (span.upper - around) * factor};
}

double Viewport::wheel_factor(double notches) { return std::pow(kWheelZoom, notches); }

Span Viewport::panned(Span span, double pixels, int width) {
    // The floor of 1 avoids dividing by zero for a plot without width.
    const double shift = pixels * span.size() / std::max(1, width);
    return {span.lower - shift, span.upper - shift};
}

Viewport::Drawn Viewport::state_now(const processing::TimeRange& record, bool filtering, double cutoff) const {
    // New samples matter only to a view that reaches the record's end; a
    // record that shrank (cleared, replaced) always does.
    const bool count_matters = view_.upper >= record.last - 1e-9 || !drawn_ || record.count < drawn_->count;
    // Repeating the drawn count makes that field compare equal, so growth alone triggers nothing.
    // Dereferencing drawn_ is valid here, since an empty one sets count_matters.
    return {view_, filtering, cutoff, count_matters ? record.count : drawn_->count, generation_};
}

bool Viewport::needs_redraw(const processing::TimeRange& record, bool filtering, double cutoff) const {
    return !drawn_ || !(*drawn_ == state_now(record, filtering, cutoff));
}

void Viewport::mark_drawn(const processing::TimeRange& record, bool filtering, double cutoff) {
    // Stores the real count, the baseline for detecting a shrunken record.
    drawn_ = Drawn{view_, filtering, cutoff, record.count, generation_};
}

}  // namespace halvorn::app
