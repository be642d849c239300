#pragma once
// The two stacked live plots: channel 1 above, channel 2 below.

#include <QColor>
#include <QString>

#include <optional>
#include <span>
#include <vector>

class QCustomPlot;
class QCPAxis;
class QCPGraph;
class QCPRange;
class QWidget;

namespace halvorn::app {

// One plot with its single curve.
struct ChannelPlot {
    QCustomPlot* axes = nullptr;
    QCPGraph* line = nullptr;
    QString name;  // the curve's legend text when it shows the samples
};

// Builds one plot with its title, axis labels, grid, legend in the upper
// left corner in a small font (the newest samples arrive at the right), x
// range 0 to 10 s on the time axis (see time_axis.h), and an empty curve.
ChannelPlot make_channel_plot(QWidget* parent, const QString& title, const QColor& colour);

// Gives the curve the points (times in s, temperatures in °C) and the x range
// [x_lower, x_upper]; with `fit_y` the y range is fitted to the curve with a
// small margin. An x range of zero width is widened so the point stays visible.
// The points at the positions in `breaks` (ascending; those that follow a gap
// in the record, as processing::WindowCopy::breaks gives them) are not joined
// to the one before.
void show_curve(const ChannelPlot& plot, std::span<const double> times,
                std::span<const double> values, std::span<const std::size_t> breaks, double x_lower,
                double x_upper, bool fit_y);

// Fits the y range to the curve's points inside the key range `keys`, with a
// small margin; the range is never narrower than 0.01 °C (a flat curve sits
// across the middle of that span).
void fit_y_to_span(const ChannelPlot& plot, const QCPRange& keys);

// Gives a temperature axis as many decimals as its range needs.
void match_label_precision(QCPAxis* axis);

// Removes the curve's points; ranges and legend stay as they are.
void hide_curve(const ChannelPlot& plot);

// Fixed y range -half_range..+half_range °C, or (nullopt) fitted to the curve.
void apply_y_scaling(const ChannelPlot& plot, std::optional<double> half_range);

// Keeps the two plots' time axes at the same x: both axis rects get the left
// margin the wider temperature labels of the plots not hidden need, so equal
// times sit at equal x whatever each plot's y range. Follows every layout; a
// plot whose labels widen moves the other with it at its next drawing.
void align_time_axes(const ChannelPlot& first, const ChannelPlot& second);

// Asks for a redraw at the toolkit's next idle moment; several requests
// before then draw once.
void request_redraw(const ChannelPlot& plot);

}  // namespace halvorn::app
