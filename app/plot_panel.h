#pragma once
// The two stacked live plots: channel 1 above, channel 2 below.

#include <QColor>
#include <QString>

#include <optional>
#include <span>

class QCustomPlot;
class QCPGraph;
class QWidget;

namespace halvorn::app {

// One plot with its single curve.
struct ChannelPlot {
    QCustomPlot* axes = nullptr;
    QCPGraph* line = nullptr;
};

// Builds one plot with its title, axis labels, grid, legend in the upper
// right corner in a small font, x range 0 to 10 s, and an empty curve.
ChannelPlot make_channel_plot(QWidget* parent, const QString& title, const QColor& colour);

// Gives the curve the points (times in s, temperatures in °C) and the x range
// [x_lower, x_upper]; with `fit_y` the y range is fitted to the curve with a
// small margin. An x range of zero width is widened so the point stays visible.
void show_curve(const ChannelPlot& plot, std::span<const double> times,
                std::span<const double> values, double x_lower, double x_upper, bool fit_y);

// Removes the curve's points; ranges and legend stay as they are.
void hide_curve(const ChannelPlot& plot);

// Fixed y range -half_range..+half_range °C, or (nullopt) fitted to the curve.
void apply_y_scaling(const ChannelPlot& plot, std::optional<double> half_range);

// Asks for a redraw at the toolkit's next idle moment; several requests
// before then draw once.
void request_redraw(const ChannelPlot& plot);

}  // namespace halvorn::app
