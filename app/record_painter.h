#pragma once
// The record view's painting on QCustomPlot: it puts what the record
// queries returned (processing/record_queries.h) on the plots, and knows
// nothing of the record itself. GUI thread only.

#include <QString>

#include <optional>
#include <vector>

#include "app/viewport.h"
#include "processing/record_queries.h"

class QCPGraph;
class QCPItemRect;
class QCPItemStraightLine;
class QCustomPlot;

namespace halvorn::app {

// The curve's points become the line's (NaN values break it).
void paint_line(QCPGraph* graph, const processing::Polyline& line);

// A channel's line on the overview strip, fitted into its half of the strip:
// channel 1 (0) in the upper half, channel 2 (1) in the lower.
void paint_overview_line(QCPGraph* graph, const processing::Polyline& line, int channel);

// The readout's cursor at `t` (s), or hidden.
void place_cursor(QCPItemStraightLine* cursor, std::optional<double> t);

// The overview's marker over `span`, shown when `visible`.
void place_marker(QCPItemRect* marker, Span span, bool visible);

// Marks each time in `times` (s) on `plot` where a calibration changed: a
// dotted vertical line across the plot (object name "calibration_marker"),
// replacing the plot's earlier marks. Queues a replot.
void place_calibration_markers(QCustomPlot* plot, const std::vector<double>& times);

// Redraws one layer alone (the cursor, the overview's marker) from a buffer
// of its own while anything on it is visible; with nothing visible the layer
// gives up its buffer and is drawn with the rest of the plot. A plot not on
// screen has no buffers yet: it draws everything when shown.
void replot_layer(QCustomPlot* plot, const QString& name);

}  // namespace halvorn::app
