#include "app/plot_panel.h"

#include <qcustomplot.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "app/time_axis.h"
#include "processing/sample_store.h"

namespace halvorn::app {

namespace {

// Widens [lower, upper] when it has no width, so a single point or a flat
// curve is still drawn in the middle of the plot.
QCPRange widened(double lower, double upper, double half_width) {
    if (upper - lower > 1e-12) return QCPRange(lower, upper);
    return QCPRange(lower - half_width, upper + half_width);
}

// The narrowest temperature span AutoScale shows (°C). Narrower, the axis
// would magnify the last digits of a steady reading into a wave (every tick
// "24.068639635"); the board's own step is 13.33 × 0.0001 V ≈ 0.0013 °C.
constexpr double kMinAutoSpan = 0.01;

void fit_y_to_range(const ChannelPlot& plot, bool found, const QCPRange& data) {
    if (!found) return;
    const double span = data.upper - data.lower;
    if (span < kMinAutoSpan) {
        // Also a flat curve or a single sample: drawn across the middle.
        const double middle = (data.lower + data.upper) / 2.0;
        plot.axes->yAxis->setRange(middle - kMinAutoSpan / 2.0, middle + kMinAutoSpan / 2.0);
    } else {
        const double margin = span * 0.05;
        plot.axes->yAxis->setRange(data.lower - margin, data.upper + margin);
    }
    match_label_precision(plot.axes->yAxis);
}

void fit_y_to_curve(const ChannelPlot& plot) {
    bool found = false;
    const QCPRange data = plot.line->getValueRange(found);
    fit_y_to_range(plot, found, data);
}

// The plot's title and its curve's legend entry keep their texts for many
// replots, and each replot's layout asks for their sizes again: measured
// anew each time (a text layout each), they cost about a tenth of a replot.
// These two measure again only when the text, the font or the spacing
// changes.
class SteadyTitle : public QCPTextElement {
public:
    using QCPTextElement::QCPTextElement;

    QSize minimumOuterSizeHint() const override {
        refresh();
        return min_;
    }
    QSize maximumOuterSizeHint() const override {
        refresh();
        return max_;
    }

private:
    void refresh() const {
        if (measured_ && text() == text_ && font() == font_ && margins() == margins_) return;
        text_ = text();
        font_ = font();
        margins_ = margins();
        min_ = QCPTextElement::minimumOuterSizeHint();
        max_ = QCPTextElement::maximumOuterSizeHint();
        measured_ = true;
    }
    mutable bool measured_ = false;
    mutable QString text_;
    mutable QFont font_;
    mutable QMargins margins_;
    mutable QSize min_;
    mutable QSize max_;
};

class SteadyLegendItem : public QCPPlottableLegendItem {
public:
    using QCPPlottableLegendItem::QCPPlottableLegendItem;

    QSize minimumOuterSizeHint() const override {
        const QString name = mPlottable != nullptr ? mPlottable->name() : QString();
        const QFont font = getFont();  // the selected font while selected
        if (!measured_ || name != name_ || font != font_ || margins() != margins_ ||
            mParentLegend->iconSize() != icon_ || mParentLegend->iconTextPadding() != padding_) {
            name_ = name;
            font_ = font;
            margins_ = margins();
            icon_ = mParentLegend->iconSize();
            padding_ = mParentLegend->iconTextPadding();
            size_ = QCPPlottableLegendItem::minimumOuterSizeHint();
            measured_ = true;
        }
        return size_;
    }

private:
    mutable bool measured_ = false;
    mutable QString name_;
    mutable QFont font_;
    mutable QMargins margins_;
    mutable QSize icon_;
    mutable int padding_ = 0;
    mutable QSize size_;
};

}  // namespace

// Gives the y tick labels as many decimals as the range needs, so a quiet,
// heavily filtered curve spanning a few thousandths of a °C does not show
// the same rounded label on neighbouring ticks.
void match_label_precision(QCPAxis* axis) {
    const double size = axis->range().size();
    int decimals = 0;
    if (size > 0.0 && std::isfinite(size)) {
        decimals = std::clamp(int(std::ceil(-std::log10(size / 5.0))) + 1, 0, 9);
    }
    axis->setNumberFormat(QStringLiteral("f"));
    axis->setNumberPrecision(decimals);
}

void fit_y_to_span(const ChannelPlot& plot, const QCPRange& keys) {
    bool found = false;
    const QCPRange data = plot.line->getValueRange(found, QCP::sdBoth, keys);
    fit_y_to_range(plot, found, data);
}

ChannelPlot make_channel_plot(QWidget* parent, const QString& title, const QColor& colour) {
    auto* axes = new QCustomPlot(parent);
    axes->plotLayout()->insertRow(0);
    auto* title_element = new SteadyTitle(axes, title, QFont(axes->font().family(), 11));
    axes->plotLayout()->addElement(0, 0, title_element);

    update_time_axis(axes->xAxis);
    axes->yAxis->setLabel(QStringLiteral("Temperature (°C)"));
    axes->xAxis->grid()->setVisible(true);
    axes->yAxis->grid()->setVisible(true);
    axes->xAxis->setRange(0.0, 10.0);
    axes->xAxis->setNumberFormat(QStringLiteral("f"));

    QCPGraph* line = axes->addGraph();
    line->setName(title);
    axes->legend->removeItem(axes->legend->itemWithPlottable(line));
    axes->legend->addItem(new SteadyLegendItem(axes->legend, line));
    line->setPen(QPen(colour, 2));
    line->setLineStyle(QCPGraph::lsLine);

    // A little smaller than the window's text, but never below 8 pt: Windows'
    // 8 pt dialog font made it 6.4 pt, where thin letters such as "l" were
    // lost ("Channe 1").
    QFont small = axes->font();
    small.setPointSizeF(std::max(8.0, small.pointSizeF() * 0.8));
    axes->legend->setFont(small);
    axes->legend->setVisible(true);
    axes->axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    // As many temperature ticks as the plot's height holds with their
    // labels well apart: a short plot (a small screen, alarms
    // up) gets fewer, never labels that touch. Set after each layout, for
    // the next drawing.
    QObject::connect(axes, &QCustomPlot::afterLayout, axes, [axes] {
        const int line = QFontMetrics(axes->yAxis->tickLabelFont()).height();
        const int count = std::clamp(axes->axisRect()->height() / (2 * line), 2, 5);
        if (axes->yAxis->ticker()->tickCount() != count) {
            axes->yAxis->ticker()->setTickCount(count);
            axes->replot(QCustomPlot::rpQueuedReplot);
        }
    });
    // Thick antialiased polylines are the costliest part of a redraw at
    // 850 samples a second; plain lines look the same at this density.
    axes->setNotAntialiasedElements(QCP::aePlottables);
    // Wide pens are slow to stroke as one path; drawn as separate segments
    // they look the same at this density and cost a fraction.
    axes->setPlottingHint(QCP::phFastPolylines, true);
    // A replot repaints at the toolkit's next paint pass instead of at once:
    // both plots and the figures that changed with them reach the screen in
    // one pass and one flush per refresh, not one each.
    axes->setPlottingHint(QCP::phImmediateRefresh, false);
    return {axes, line, title};
}

void show_curve(const ChannelPlot& plot, std::span<const double> times,
                std::span<const double> values, std::span<const std::size_t> gaps, double x_lower,
                double x_upper, bool fit_y) {
    QVector<double> keys;
    QVector<double> ys;
    if (gaps.empty()) {
        keys = QVector<double>(times.begin(), times.end());
        ys = QVector<double>(values.begin(), values.end());
    } else {
        // A NaN value is where the curve breaks.
        keys.reserve(qsizetype(times.size() + gaps.size()));
        ys.reserve(qsizetype(times.size() + gaps.size()));
        auto next = gaps.begin();
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (next != gaps.end() && *next == i) {
                keys.push_back(times[i]);
                ys.push_back(std::numeric_limits<double>::quiet_NaN());
                ++next;
            }
            keys.push_back(times[i]);
            ys.push_back(values[i]);
        }
    }
    plot.line->setData(keys, ys, true);
    if (plot.line->name() != plot.name) plot.line->setName(plot.name);
    plot.axes->xAxis->setRange(widened(x_lower, x_upper, 0.5));
    update_time_axis(plot.axes->xAxis);
    if (fit_y) fit_y_to_curve(plot);
}

namespace {

// The left margin an axis needs for its ticks, labels and title, which
// QCustomPlot computes (and caches) for its layout but keeps protected.
struct AxisMargin : QCPAxis {
    static int (QCPAxis::*need())() { return &AxisMargin::calculateMargin; }
};

}  // namespace

void align_time_axes(const ChannelPlot& first, const ChannelPlot& second) {
    // Each plot's own need, as its last layout found it.
    auto needs = std::make_shared<std::array<int, 2>>(std::array<int, 2>{0, 0});
    const std::array<QCustomPlot*, 2> plots = {first.axes, second.axes};
    for (std::size_t c = 0; c < 2; ++c) {
        QCustomPlot* self = plots[c];
        QObject::connect(self, &QCustomPlot::afterLayout, self, [self, plots, needs, c] {
            (*needs)[c] = (self->yAxis->*AxisMargin::need())();
            // A hidden plot's labels do not count.
            int widest = 0;
            for (std::size_t i = 0; i < 2; ++i) {
                if (!plots[i]->isHidden()) widest = std::max(widest, (*needs)[i]);
            }
            for (QCustomPlot* p : plots) {
                QMargins m = p->axisRect()->minimumMargins();
                if (m.left() == widest) continue;
                m.setLeft(widest);
                p->axisRect()->setMinimumMargins(m);
                // This layout is done: the new margin holds from the next drawing.
                p->replot(QCustomPlot::rpQueuedReplot);
            }
        });
    }
}

void hide_curve(const ChannelPlot& plot) { plot.line->data()->clear(); }

void apply_y_scaling(const ChannelPlot& plot, std::optional<double> half_range) {
    if (half_range) {
        plot.axes->yAxis->setRange(-*half_range, *half_range);
        match_label_precision(plot.axes->yAxis);
    } else {
        fit_y_to_curve(plot);
    }
}

void request_redraw(const ChannelPlot& plot) {
    plot.axes->replot(QCustomPlot::rpQueuedReplot);
}

}  // namespace halvorn::app
