#pragma once
// The browsing gestures of the record view, apart from its painting: each
// helper turns one widget's mouse events into requests to a GestureTarget
// (the view), which decides what they change.
//
// On a channel plot: drag pans, the wheel zooms the time axis around the
// mouse, Ctrl+wheel zooms the temperature axis of that plot, Shift+drag
// zooms to the box, Alt+drag selects a span of time (for its statistics),
// double-click shows the whole record, and moving the mouse asks for the
// readout there. On the overview strip: a press centres
// the span there (or grabs it where pressed inside it) and a drag moves it.
//
// GUI thread only.

#include <QPoint>
#include <QRect>

#include "app/viewport.h"

class QCustomPlot;
class QEvent;

namespace halvorn::app {

class GestureTarget {
public:
    virtual ~GestureTarget() = default;
    // The span the plots show now (s).
    virtual Span shown_span() const = 0;
    // Show `span` (pausing a live view first).
    virtual void show_span(Span span) = 0;
    // Zoom the time axis by `factor` around `around` (s).
    virtual void zoom_time(double factor, double around) = 0;
    // Zoom the temperature axis of plot `plot` by `factor` around `around` (°C).
    virtual void zoom_values(int plot, double factor, double around) = 0;
    // Show `keys` (s) with plot `plot`'s temperature axis set to [low, high] (°C).
    virtual void zoom_to_box(int plot, Span keys, double low, double high) = 0;
    virtual void show_whole_record() = 0;
    // The mouse is over plot `plot` at pixel column `x`; plot −1: it left.
    virtual void hover(int plot, int x) = 0;
    // The rubber band of a box zoom, in the plot's pixels; an empty rect hides it.
    virtual void show_band(int plot, QRect box) = 0;
    // Whether the record holds any sample (the strip ignores presses on an empty one).
    virtual bool has_samples() const = 0;
    // An Alt+drag selects `span` (s, in order); `done` once the button is released.
    virtual void select_span(Span span, bool done) = 0;
};

// The gestures of the channel plots; one helper serves both plots.
class PlotGestures {
public:
    // A press that moves less than this (px) is a click, not a drag.
    static constexpr int kDragThreshold = 3;

    explicit PlotGestures(GestureTarget& target) : target_(target) {}
    // Handles `event` on plot `plot` (drawn by `axes`); true when it was used.
    bool handle(int plot, QCustomPlot* axes, QEvent* event);
    bool dragging() const { return drag_ != Drag::none; }

private:
    enum class Drag { none, pan, box, select };
    GestureTarget& target_;
    Drag drag_ = Drag::none;
    int drag_plot_ = -1;
    QPoint press_pos_;
    Span press_view_;
    bool dragged_ = false;
};

// The gestures of the overview strip.
class OverviewGestures {
public:
    explicit OverviewGestures(GestureTarget& target) : target_(target) {}
    bool handle(QCustomPlot* strip, QEvent* event);
    bool dragging() const { return dragging_; }

private:
    GestureTarget& target_;
    bool dragging_ = false;
    double grab_ = 0.0;  // s from the span's start to the grabbed point
};

}  // namespace halvorn::app
