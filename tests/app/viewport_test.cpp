// The record view's state without a window: the span a paused view keeps,
// the zoom and pan arithmetic, and when a paused view must be redrawn.

#include "app/viewport.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorn::app {
namespace {

// With a count of 0 the two times stand for no sample.
processing::TimeRange record(std::size_t count, double first, double last) { return {count, first, last}; }

TEST(Viewport, APausedSpanIsOrderedWideEnoughAndKeepsTheRecordInSight) {
    struct Case {
        const char* name;
        Span asked;
        processing::TimeRange record;
        Span expected;
    };
    const auto r = record(1000, 0.0, 100.0);
    // A span with no part of the record in it keeps its width and is centred on the nearer end:
    // 150 to 160 becomes 95 to 105 around the last sample at 100. One that overlaps the record is
    // left alone, and an empty record moves nothing. A span under 1 ms is widened to 1 ms about
    // its middle.
    for (const Case& c : {
             Case{"inside", {10, 20}, r, {10, 20}},
             Case{"ends swapped", {20, 10}, r, {10, 20}},
             Case{"narrower than 1 ms", {5.0, 5.0002}, r, {5.0001 - 0.0005, 5.0001 + 0.0005}},
             Case{"partly past the end", {95, 105}, r, {95, 105}},
             Case{"wholly past the end", {150, 160}, r, {95, 105}},
             Case{"wholly before the start", {-60, -40}, r, {-10, 10}},
             Case{"empty record", {150, 160}, record(0, 0, 0), {150, 160}},
         }) {
        SCOPED_TRACE(c.name);
        Viewport v;
        // The starting span differs from each expected one, so a set_view that did nothing would
        // fail in each case.
        v.pause({0, 10});
        v.set_view(c.asked, c.record);
        EXPECT_NEAR(v.view().lower, c.expected.lower, 1e-12);
        EXPECT_NEAR(v.view().upper, c.expected.upper, 1e-12);
    }
}

TEST(Viewport, ZoomPanAndWholeRecordArithmetic) {
    // The point at 12 stays where it is and the distances to both ends are halved: 2 s before it
    // becomes 1 s, 8 s after it becomes 4 s.
    const Span zoomed = Viewport::zoomed({10, 20}, 0.5, 12);
    EXPECT_DOUBLE_EQ(zoomed.lower, 11);
    EXPECT_DOUBLE_EQ(zoomed.upper, 16);
    // Each wheel step multiplies the span by 0.8, so two give 0.64, and a step back divides by it,
    // giving 1.25.
    EXPECT_DOUBLE_EQ(Viewport::wheel_factor(2), 0.64);
    EXPECT_DOUBLE_EQ(Viewport::wheel_factor(-1), 1.25);
    // A drag of a tenth of the plot's width to the right shows a tenth earlier.
    const Span panned = Viewport::panned({10, 20}, 50, 500);
    EXPECT_DOUBLE_EQ(panned.lower, 9);
    EXPECT_DOUBLE_EQ(panned.upper, 19);

    Viewport v;
    // A span of no width is opened to 1 s about its time. The same goes for a record of one
    // sample, while an empty record leaves the current view.
    v.follow(4, 4);
    EXPECT_EQ(v.view(), (Span{3.5, 4.5}));
    EXPECT_EQ(v.whole_record(record(0, 0, 0)), (Span{3.5, 4.5}));
    EXPECT_EQ(v.whole_record(record(1, 7, 7)), (Span{6.5, 7.5}));
    EXPECT_EQ(v.whole_record(record(9, 2, 30)), (Span{2, 30}));
}

TEST(Viewport, LiveFollowsPauseHoldsAndLiveAgainFollows) {
    Viewport v;
    v.follow(0, 10);
    EXPECT_FALSE(v.paused());
    v.pause({2, 8});
    // While paused, the newer live span is remembered without moving the view; go_live then shows
    // 5 to 15, not the span from before the pause.
    v.follow(5, 15);
    EXPECT_TRUE(v.paused());
    EXPECT_EQ(v.view(), (Span{2, 8}));
    v.go_live();
    EXPECT_EQ(v.view(), (Span{5, 15}));
}

TEST(Viewport, APausedViewIsRedrawnOnlyWhenWhatItShowsChanged) {
    const auto before = record(1000, 0.0, 99.9);
    const auto grown = record(1010, 0.0, 100.9);
    struct Case {
        const char* name;
        Span view;
        // A plain function pointer, so the lambdas given for it cannot capture; that is why one
        // case builds its record anew.
        void (*change)(Viewport&);
        processing::TimeRange now;
        bool filtering;
        double cutoff;
        bool redraw;
    };
    const auto nothing = [](Viewport&) {};
    // New samples matter only if the view reaches past the last one drawn, at 99.9 s: 10 to 20 is
    // unaffected, 95 to 105 is not. Going live and pausing again asks for a redraw even at the
    // same span.
    for (const Case& c : {
             Case{"nothing changed", {10, 20}, nothing, before, true, 1.0, false},
             Case{"new samples after a view that ends earlier", {10, 20}, nothing, grown, true, 1.0, false},
             Case{"new samples in a view that runs past the end", {95, 105}, nothing, grown, true, 1.0, true},
             Case{"the record shrank", {10, 20}, nothing, record(5, 0, 0.4), true, 1.0, true},
             Case{"filtering switched off", {10, 20}, nothing, before, false, 1.0, true},
             Case{"another cutoff", {10, 20}, nothing, before, true, 2.0, true},
             Case{"another span", {10, 20}, [](Viewport& v) { v.set_view({11, 21}, record(1000, 0.0, 99.9)); },
                  before, true, 1.0, true},
             Case{"a channel shown or hidden", {10, 20}, [](Viewport& v) { v.invalidate(); }, before, true, 1.0, true},
             Case{"Live and paused again", {10, 20}, [](Viewport& v) { v.go_live(); v.pause({10, 20}); }, before,
                  true, 1.0, true},
         }) {
        SCOPED_TRACE(c.name);
        Viewport v;
        v.pause(c.view);
        EXPECT_TRUE(v.needs_redraw(before, true, 1.0)) << "never drawn";
        v.mark_drawn(before, true, 1.0);
        // The change comes after mark_drawn, so it is judged against what was last drawn.
        c.change(v);
        EXPECT_EQ(v.needs_redraw(c.now, c.filtering, c.cutoff), c.redraw);
    }
}

}  // namespace
}  // namespace halvorn::app
