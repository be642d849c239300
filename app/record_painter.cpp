#include "app/record_painter.h"

#include <qcustomplot.h>

#include <algorithm>

namespace halvorn::app {

void paint_line(QCPGraph* graph, const processing::Polyline& line) {
    graph->setData(QVector<double>(line.x.begin(), line.x.end()), QVector<double>(line.y.begin(), line.y.end()),
                   true);
}

void paint_overview_line(QCPGraph* graph, const processing::Polyline& line, int channel) {
    paint_line(graph, line);
    bool found = false;
    QCPRange y = graph->getValueRange(found);
    if (!found) return;
    // Each channel fitted to its own range in its own half of the strip.
    if (y.size() < 1e-9) y = QCPRange(y.lower - 0.5, y.upper + 0.5);
    const double margin = y.size() * 0.08;
    const double other_half = y.size() + 2 * margin;
    graph->valueAxis()->setRange(y.lower - margin - (channel == 0 ? other_half : 0.0),
                                 y.upper + margin + (channel == 1 ? other_half : 0.0));
}

void place_calibration_markers(QCustomPlot* plot, const std::vector<double>& times) {
    static const QString kName = QStringLiteral("calibration_marker");
    for (int i = plot->itemCount() - 1; i >= 0; --i) {
        if (plot->item(i)->objectName() == kName) plot->removeItem(i);
    }
    for (const double t : times) {
        auto* line = new QCPItemStraightLine(plot);
        line->setObjectName(kName);
        // Dotted and dark orange: told apart from a note's dash-dot line.
        line->setPen(QPen(QColor(200, 100, 0), 1.0, Qt::DotLine));
        line->point1->setCoords(t, 0.0);
        line->point2->setCoords(t, 1.0);
        line->setSelectable(false);
    }
    plot->replot(QCustomPlot::rpQueuedReplot);
}

void place_cursor(QCPItemStraightLine* cursor, std::optional<double> t) {
    cursor->setVisible(t.has_value());
    if (t) {
        cursor->point1->setCoords(*t, 0.0);
        cursor->point2->setCoords(*t, 1.0);
    }
}

void place_marker(QCPItemRect* marker, Span span, bool visible) {
    marker->topLeft->setCoords(span.lower, 0.0);
    marker->bottomRight->setCoords(span.upper, 1.0);
    marker->setVisible(visible);
}

void replot_layer(QCustomPlot* plot, const QString& name) {
    QCPLayer* layer = plot->layer(name);
    // A buffer of its own costs a full-size clear and blend at every replot
    // of the plot (ten a second in Live): the layer keeps one only while it
    // shows something, and is drawn with the rest of the plot otherwise.
    const QList<QCPLayerable*> shown = layer->children();
    // (QCustomPlot's own selection box lives there too, drawn only during a drag.)
    const bool any = std::any_of(shown.begin(), shown.end(), [](const QCPLayerable* l) {
        const auto* box = qobject_cast<const QCPSelectionRect*>(l);
        return l->visible() && (box == nullptr || box->isActive());
    });
    const QCPLayer::LayerMode mode = any ? QCPLayer::lmBuffered : QCPLayer::lmLogical;
    if (layer->mode() != mode) {
        layer->setMode(mode);
        plot->replot(QCustomPlot::rpQueuedReplot);
    } else if (plot->isVisible() && mode == QCPLayer::lmBuffered) {
        layer->replot();
    } else {
        plot->replot(QCustomPlot::rpQueuedReplot);
    }
}

}  // namespace halvorn::app
