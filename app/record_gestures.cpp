/*
 * Turns mouse events into requests to a GestureTarget and changes no plot itself. The plot helper
 * remembers at a press what kind of drag it starts, on which plot, from which pixel and at which
 * time span; moves and the release are then read against that state. The strip helper keeps only
 * whether a drag runs and how far from the span's start it was taken. Returning true marks the
 * event as used, so the caller can keep it from the plot widget.
 */
#include "app/record_gestures.h"

#include <QMouseEvent>
#include <QWheelEvent>
#include <qcustomplot.h>

#include <algorithm>

namespace halvorn::app {

namespace {

// The times (s) between two pixel columns of a plot, in order.
Span selected(const QCustomPlot* axes, int x0, int x1) {
    const double a = axes->xAxis->pixelToCoord(x0), b = axes->xAxis->pixelToCoord(x1);
    // A drag to the left gives x1 < x0, so the ends are put in order here: times 8 and 5 become
    // {5, 8}.
    return {std::min(a, b), std::max(a, b)};
}

}  // namespace

bool PlotGestures::handle(int plot, QCustomPlot* axes, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton) return false;
        // Alt is tested first, so Alt+Shift+drag selects and does not draw a box.
        drag_ = (e->modifiers() & Qt::AltModifier)     ? Drag::select
                : (e->modifiers() & Qt::ShiftModifier) ? Drag::box
                                                       : Drag::pan;
        drag_plot_ = plot;
        press_pos_ = e->position().toPoint();
        // Each pan step is reckoned from this span and the whole distance since the press, so
        // rounding does not add up from move to move.
        press_view_ = {axes->xAxis->range().lower, axes->xAxis->range().upper};
        dragged_ = false;
        return true;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        const QPoint pos = e->position().toPoint();
        // The readout follows the mouse, also while it drags.
        target_.hover(plot, pos.x());
        if (drag_ != Drag::none && drag_plot_ == plot) {
            // The distance is |dx| + |dy|: a move of (1, 1) gives 2 and stays a click. Once
            // passed, dragged_ holds, so coming back close to the press still updates the drag.
            if (!dragged_ && (pos - press_pos_).manhattanLength() < kDragThreshold) return true;
            dragged_ = true;
            if (drag_ == Drag::pan) {
                target_.show_span(Viewport::panned(press_view_, pos.x() - press_pos_.x(), axes->axisRect()->width()));
            } else if (drag_ == Drag::select) {
                target_.select_span(selected(axes, press_pos_.x(), pos.x()), false);
            } else {
                target_.show_band(plot, QRect(press_pos_, pos).normalized());
            }
            return true;
        }
        return false;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton || drag_plot_ != plot) return false;
        const Drag was = drag_;
        drag_ = Drag::none;
        drag_plot_ = -1;
        target_.show_band(plot, QRect());
        if (was == Drag::select && dragged_) {
            target_.select_span(selected(axes, press_pos_.x(), e->position().toPoint().x()), true);
        }
        if (was == Drag::box && dragged_) {
            const QRect box = QRect(press_pos_, e->position().toPoint()).normalized();
            if (box.width() >= kDragThreshold && box.height() >= kDragThreshold) {
                // Pixel rows grow downwards, so the box's bottom edge holds the lower value.
                target_.zoom_to_box(plot, {axes->xAxis->pixelToCoord(box.left()), axes->xAxis->pixelToCoord(box.right())},
                                    axes->yAxis->pixelToCoord(box.bottom()), axes->yAxis->pixelToCoord(box.top()));
            }
        }
        return true;
    }
    case QEvent::MouseButtonDblClick: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton) return false;
        drag_ = Drag::none;
        target_.show_whole_record();
        return true;
    }
    case QEvent::Wheel: {
        auto* e = static_cast<QWheelEvent*>(event);
        // A usual wheel reports 120 units a notch, so 240 gives 2.0 and a touchpad's 30 gives
        // 0.25; a purely sideways scroll gives 0 and is used up without zooming.
        const double notches = e->angleDelta().y() / 120.0;
        if (notches == 0.0) return true;
        const double factor = Viewport::wheel_factor(notches);
        const QPointF pos = e->position();
        if (e->modifiers() & Qt::ControlModifier) {
            target_.zoom_values(plot, factor, axes->yAxis->pixelToCoord(pos.y()));
        } else {
            target_.zoom_time(factor, axes->xAxis->pixelToCoord(pos.x()));
        }
        return true;
    }
    case QEvent::Leave:
        target_.hover(-1, 0);
        return false;
    default:
        return false;
    }
}

bool OverviewGestures::handle(QCustomPlot* strip, QEvent* event) {
    const auto key_at = [strip](const QMouseEvent* e) { return strip->xAxis->pixelToCoord(e->position().x()); };
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton || !target_.has_samples()) return false;
        const Span span = target_.shown_span();
        const double key = key_at(e);
        // Grabbing the marked span moves it from where it was taken; a press
        // elsewhere centres the span there.
        grab_ = span.contains(key) ? key - span.lower : span.size() / 2;
        dragging_ = true;
        // With a span of 10 to 20 s, a press at 13 keeps 3 s as the grab and leaves the span in
        // place; a press at 50 takes 5 s and asks for 45 to 55.
        target_.show_span({key - grab_, key - grab_ + span.size()});
        return true;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (!dragging_) return false;
        const double key = key_at(e);
        const double size = target_.shown_span().size();
        target_.show_span({key - grab_, key - grab_ + size});
        return true;
    }
    case QEvent::MouseButtonRelease:
        if (!dragging_) return false;
        dragging_ = false;
        return true;
    default:
        return false;
    }
}

}  // namespace halvorn::app
