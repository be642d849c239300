#include "app/record_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRubberBand>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/time_axis.h"
#include "processing/butterworth.h"
#include "session/recording_session.h"

namespace halvorn::app {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One notch of the wheel shows this share of the span.
constexpr double kWheelZoom = 0.8;
// The narrowest span a view zooms to (s), so the axis keeps readable ticks.
constexpr double kMinSpan = 1e-3;
// A press that moves less than this (px) is a click, not a drag.
constexpr int kDragThreshold = 3;
// The overview's curves are redrawn at most this often while recording.
constexpr auto kOverviewPeriod = std::chrono::seconds(1);

const QString kBrowseHint = QStringLiteral(
    "Drag to pan · wheel zooms the time axis · Ctrl+wheel zooms the temperature axis · "
    "Shift+drag zooms to a box · double-click shows the whole record · Space: Pause/Live");

QString channel_name(int channel) { return QStringLiteral("Channel %1").arg(channel + 1); }

// Adds one point per entry, the min/max pair of an envelope column, or NaN
// before a point that follows a gap.
void append_break(QVector<double>& keys, QVector<double>& values, double key) {
    keys.push_back(key);
    values.push_back(kNaN);
}

// Redraws one buffered layer alone (the cursor, the overview's marker). A
// plot not on screen has no buffers yet: it draws everything when shown.
void replot_layer(QCustomPlot* plot, const QString& name) {
    if (plot->isVisible()) {
        plot->layer(name)->replot();
    } else {
        plot->replot(QCustomPlot::rpQueuedReplot);
    }
}

}  // namespace

std::size_t display_filter_padding(double fs_hz, double cutoff_hz, int order) {
    const double periods = (fs_hz > 0.0 && cutoff_hz > 0.0) ? 3.0 * fs_hz / cutoff_hz : 0.0;
    const double least = double(processing::edge_padding(order));
    return std::size_t(std::clamp(std::ceil(periods), least, 200'000.0));
}

std::vector<double> filter_runs(std::span<const double> values, std::span<const std::size_t> breaks,
                                double cutoff_hz, double fs_hz, int order) {
    std::vector<double> out(values.begin(), values.end());
    std::size_t start = 0;
    const auto filter_run = [&](std::size_t stop) {
        if (stop - start >= processing::min_filter_length(order)) {
            const auto filtered =
                processing::butter_filtfilt(values.subspan(start, stop - start), cutoff_hz, fs_hz, order);
            std::copy(filtered.begin(), filtered.end(), out.begin() + std::ptrdiff_t(start));
        }
        start = stop;
    };
    for (std::size_t b : breaks) {
        if (b > start && b <= values.size()) filter_run(b);
    }
    filter_run(values.size());
    return out;
}

RecordView::RecordView(session::RecordingSession* session, QWidget* parent)
    : QWidget(parent), session_(session) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);

    auto* bar = new QHBoxLayout;
    bar->setSpacing(8);
    pause_btn_ = new QPushButton(QStringLiteral("Pause"));
    pause_btn_->setCheckable(true);
    pause_btn_->setToolTip(QStringLiteral("Freeze the view while recording goes on (Space)"));
    QObject::connect(pause_btn_, &QPushButton::clicked, this, [this](bool on) {
        if (on != paused_) toggle_pause();
    });
    bar->addWidget(pause_btn_);
    state_label_ = new QLabel(QStringLiteral("Live"));
    state_label_->setToolTip(kBrowseHint);
    bar->addWidget(state_label_);
    bar->addStretch(1);
    bar_ = bar;
    layout->addLayout(bar);

    const std::array<QColor, 2> colours = {QColor(0, 0, 255), QColor(255, 0, 0)};
    for (int c = 0; c < 2; ++c) {
        ChannelPlot& p = plots_[std::size_t(c)];
        p = make_channel_plot(this, channel_name(c), colours[std::size_t(c)]);
        // Both plots at least this tall, so the window's minimum size keeps them readable.
        p.axes->setMinimumHeight(150);
        p.axes->setMouseTracking(true);
        p.axes->installEventFilter(this);
        // The cursor moves with the mouse: on its own buffered layer it is
        // redrawn without redrawing the curves.
        p.axes->layer(QStringLiteral("overlay"))->setMode(QCPLayer::lmBuffered);
        auto* cursor = new QCPItemStraightLine(p.axes);
        cursor->setLayer(QStringLiteral("overlay"));
        cursor->setPen(QPen(QColor(60, 60, 60), 1, Qt::DashLine));
        cursor->setClipToAxisRect(true);
        cursor->setSelectable(false);
        cursor->setVisible(false);
        cursors_[std::size_t(c)] = cursor;
        layout->addWidget(p.axes, 1);
    }
    placeholder_ = new QLabel(QStringLiteral("No channel shown"));
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->setMinimumHeight(150);
    placeholder_->hide();
    layout->addWidget(placeholder_, 1);

    overview_ = new QCustomPlot(this);
    overview_->setFixedHeight(56);
    overview_->setToolTip(QStringLiteral("The whole record: drag the marked span to move the view"));
    overview_->axisRect()->setAutoMargins(QCP::msNone);
    overview_->axisRect()->setMargins(QMargins(2, 2, 2, 2));
    overview_->xAxis->setVisible(false);
    overview_->yAxis->setVisible(false);
    overview_->yAxis2->setVisible(false);
    overview_->setNotAntialiasedElements(QCP::aePlottables);
    for (int c = 0; c < 2; ++c) {
        QCPGraph* g = overview_->addGraph(overview_->xAxis, c == 0 ? overview_->yAxis : overview_->yAxis2);
        g->setPen(QPen(colours[std::size_t(c)], 1));
        overview_lines_[std::size_t(c)] = g;
    }
    overview_->layer(QStringLiteral("overlay"))->setMode(QCPLayer::lmBuffered);
    marker_ = new QCPItemRect(overview_);
    marker_->setLayer(QStringLiteral("overlay"));
    marker_->setClipToAxisRect(true);
    marker_->setPen(QPen(QColor(40, 40, 40), 1));
    marker_->setBrush(QColor(120, 120, 120, 70));
    marker_->topLeft->setTypeY(QCPItemPosition::ptAxisRectRatio);
    marker_->bottomRight->setTypeY(QCPItemPosition::ptAxisRectRatio);
    marker_->setSelectable(false);
    overview_->setMouseTracking(false);
    overview_->installEventFilter(this);
    layout->addWidget(overview_);

    // The readout under the overview, its line kept while empty so the
    // plots do not jump when the mouse enters them.
    readout_label_ = new QLabel;
    readout_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    readout_label_->setMinimumHeight(readout_label_->fontMetrics().height());
    layout->addWidget(readout_label_);

    band_ = new QRubberBand(QRubberBand::Rectangle, this);

    auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
    space->setContext(Qt::WindowShortcut);
    QObject::connect(space, &QShortcut::activated, this, [this] { toggle_pause(); });

    for (const ChannelPlot& p : plots_) update_time_axis(p.axes->xAxis);
    seen_record_ = session_->store().history_mark().record;
    place_marker();
}

void RecordView::add_to_bar(QWidget* widget) { bar_->insertWidget(bar_->count() - 1, widget); }

// ---------------------------------------------------------------- state

void RecordView::set_paused(bool paused) {
    paused_ = paused;
    const QSignalBlocker block(pause_btn_);
    pause_btn_->setChecked(paused);
    pause_btn_->setText(paused ? QStringLiteral("Live") : QStringLiteral("Pause"));
    pause_btn_->setToolTip(paused ? QStringLiteral("Follow the newest samples again (Space)")
                                  : QStringLiteral("Freeze the view while recording goes on (Space)"));
    state_label_->setText(paused ? QStringLiteral("Paused") : QStringLiteral("Live"));
}

void RecordView::pause() {
    if (paused_) return;
    // Freeze at what is on screen: the live span, or where a plot stands
    // before the first refresh.
    QCPRange range = live_view_;
    for (int c = 0; c < 2; ++c) {
        if (shown_[std::size_t(c)]) {
            range = plots_[std::size_t(c)].axes->xAxis->range();
            break;
        }
    }
    set_paused(true);
    manual_y_ = {false, false};
    view_ = range;
    ++generation_;
    redraw_paused();
}

void RecordView::go_live() {
    if (!paused_) return;
    set_paused(false);
    manual_y_ = {false, false};
    drawn_.reset();
    // The scaling choice holds again in Live; AutoScale fits at the refresh.
    if (half_range_) {
        for (const ChannelPlot& p : plots_) apply_y_scaling(p, half_range_);
    }
    if (on_live) on_live();
    update_overview(false);
    request_plots_redraw();
}

void RecordView::toggle_pause() {
    if (paused_) {
        go_live();
    } else {
        pause();
    }
}

QCPRange RecordView::whole_record() const {
    const processing::TimeRange range = session_->store().time_range();
    if (range.count == 0) return view();
    if (range.last - range.first < kMinSpan) return QCPRange(range.first - 0.5, range.last + 0.5);
    return QCPRange(range.first, range.last);
}

void RecordView::show_whole_record() {
    if (!paused_) pause();
    set_view(whole_record());
}

void RecordView::show_span(double from, double to) {
    if (!paused_) pause();
    set_view(QCPRange(from, to));
}

void RecordView::set_view(QCPRange range) {
    range.normalize();
    if (range.size() < kMinSpan) {
        const double middle = range.center();
        range = QCPRange(middle - kMinSpan / 2, middle + kMinSpan / 2);
    }
    // Keep some of the record in sight: a view may run past either end by
    // at most its own width.
    const processing::TimeRange record = session_->store().time_range();
    if (record.count > 0) {
        const double size = range.size();
        if (range.lower > record.last) range = QCPRange(record.last - size / 2, record.last + size / 2);
        if (range.upper < record.first) range = QCPRange(record.first - size / 2, record.first + size / 2);
    }
    view_ = range;
    redraw_paused();
}

// ---------------------------------------------------------------- settings

void RecordView::set_channel_shown(int channel, bool shown) {
    shown_[std::size_t(channel)] = shown;
    plots_[std::size_t(channel)].axes->setVisible(shown);
    overview_lines_[std::size_t(channel)]->setVisible(shown);
    update_placeholder();
    ++generation_;
    if (paused_) redraw_paused();
    overview_->replot(QCustomPlot::rpQueuedReplot);
}

void RecordView::update_placeholder() { placeholder_->setVisible(!shown_[0] && !shown_[1]); }

void RecordView::set_scaling(std::optional<double> half_range) {
    half_range_ = half_range;
    manual_y_ = {false, false};
    if (paused_) {
        ++generation_;
        redraw_paused();
    }
}

// ---------------------------------------------------------------- refresh

void RecordView::sync_with_session() {
    const bool connected = session_->is_connected();
    const processing::HistoryMark mark = session_->store().history_mark();
    if (mark.record != seen_record_) {
        // A new record that is not being recorded was opened from a file:
        // it is browsed, from its first sample to its last.
        seen_record_ = mark.record;
        if (!connected && mark.size > 0) {
            was_connected_ = connected;
            show_whole_record();
            return;
        }
    }
    if (was_connected_ && !connected && mark.size > 0) pause();
    was_connected_ = connected;
}

void RecordView::follow(double lower, double upper) {
    live_view_ = upper - lower > 1e-12 ? QCPRange(lower, upper) : QCPRange(lower - 0.5, upper + 0.5);
}

void RecordView::after_refresh() {
    if (paused_) {
        const processing::TimeRange record = session_->store().time_range();
        Drawn now{view_, session_->filtering(), session_->cutoff(),
                  view_.upper >= record.last - 1e-9 || !drawn_ || record.count < drawn_->count ? record.count : drawn_->count,
                  generation_};
        if (!drawn_ || !(*drawn_ == now)) redraw_paused();
    }
    // The overview follows the record once a second; Live moves its marker
    // then too (redrawing the strip at every refresh would cost more CPU
    // than the whole live plot), a paused view's marker moves with the view.
    const bool overview_due = std::chrono::steady_clock::now() - overview_drawn_ >= kOverviewPeriod ||
                              session_->store().size() < overview_count_;
    if (overview_due) {
        update_overview(true);
    } else if (paused_) {
        update_overview(false);
    }
    update_readout();
}

void RecordView::record_cleared() {
    seen_record_ = session_->store().history_mark().record;
    if (paused_) {
        set_paused(false);
        manual_y_ = {false, false};
        drawn_.reset();
    }
    hover_plot_ = -1;
    update_overview(true);
    update_readout();
}

// ---------------------------------------------------------------- drawing

void RecordView::redraw_paused() {
    if (!paused_) return;
    const processing::SampleStore& store = session_->store();
    const processing::TimeRange record = store.time_range();
    // One column per pixel of the plot's axis rect (both plots are as wide).
    const QCustomPlot* reference = plots_[shown_[0] || !shown_[1] ? 0 : 1].axes;
    const int columns = std::max(16, reference->axisRect()->width());
    store.envelope(view_.lower, view_.upper, std::size_t(columns), envelope_);

    const bool filtered_samples = envelope_.samples && session_->filtering() &&
                                  envelope_.time.size() >= processing::min_filter_length(session_->filter_order());
    if (filtered_samples) {
        const std::size_t pad =
            display_filter_padding(session_->sampling_rate(), session_->cutoff(), session_->filter_order());
        store.samples_between(view_.lower, view_.upper, pad, span_);
    }
    for (int c = 0; c < 2; ++c) {
        draw_channel(c, filtered_samples);
        ChannelPlot& p = plots_[std::size_t(c)];
        p.axes->xAxis->setRange(view_);
        update_time_axis(p.axes->xAxis);
        fit_or_fix_y(c);
    }
    drawn_ = Drawn{view_, session_->filtering(), session_->cutoff(), record.count, generation_};
    update_overview(false);
    update_readout();
    request_plots_redraw();
}

void RecordView::draw_channel(int channel, bool filtered_samples) {
    ChannelPlot& p = plots_[std::size_t(channel)];
    if (!shown_[std::size_t(channel)]) {
        hide_curve(p);
        return;
    }
    QVector<double> keys;
    QVector<double> values;
    const auto& breaks = filtered_samples ? span_.breaks : envelope_.breaks;
    auto next_break = breaks.begin();
    const auto break_before = [&](std::size_t position, double key) {
        while (next_break != breaks.end() && *next_break < position) ++next_break;
        if (next_break != breaks.end() && *next_break == position && !keys.isEmpty()) {
            append_break(keys, values, key);
        }
    };

    if (filtered_samples) {
        const auto& raw = channel == 0 ? span_.raw0 : span_.raw1;
        const std::vector<double> filtered = filter_runs(raw, span_.breaks, session_->cutoff(),
                                                         session_->sampling_rate(), session_->filter_order());
        // The span's samples and one neighbour each side, so the line reaches
        // the view's edges; the rest of the padding only steadies the filter.
        const std::size_t from = span_.lead > 0 ? span_.lead - 1 : 0;
        const std::size_t to = std::min(span_.time.size(), span_.lead + span_.count + 1);
        keys.reserve(int(to - from + 8));
        values.reserve(int(to - from + 8));
        for (std::size_t i = from; i < to; ++i) {
            break_before(i, span_.time[i]);
            keys.push_back(span_.time[i]);
            values.push_back(filtered[i]);
        }
        p.line->setName(channel_name(channel));
    } else if (envelope_.samples) {
        const auto& v = channel == 0 ? envelope_.min0 : envelope_.min1;
        keys.reserve(int(v.size() + 8));
        values.reserve(int(v.size() + 8));
        for (std::size_t i = 0; i < v.size(); ++i) {
            break_before(i, envelope_.time[i]);
            keys.push_back(envelope_.time[i]);
            values.push_back(v[i]);
        }
        p.line->setName(channel_name(channel));
    } else {
        // Each column is drawn as a stroke from its minimum to its maximum,
        // so every sample under the column lies on the drawn line.
        const auto& lo = channel == 0 ? envelope_.min0 : envelope_.min1;
        const auto& hi = channel == 0 ? envelope_.max0 : envelope_.max1;
        keys.reserve(int(2 * lo.size() + 8));
        values.reserve(int(2 * lo.size() + 8));
        for (std::size_t i = 0; i < lo.size(); ++i) {
            break_before(i, envelope_.time[i]);
            keys.push_back(envelope_.time[i]);
            values.push_back(lo[i]);
            keys.push_back(envelope_.time[i]);
            values.push_back(hi[i]);
        }
        p.line->setName(channel_name(channel) + QStringLiteral(" (raw min/max)"));
    }
    p.line->setData(keys, values, true);
}

void RecordView::fit_or_fix_y(int channel) {
    const ChannelPlot& p = plots_[std::size_t(channel)];
    if (manual_y_[std::size_t(channel)]) return;
    if (half_range_) {
        apply_y_scaling(p, half_range_);
        return;
    }
    fit_y_to_span(p, view_);
}

void RecordView::request_plots_redraw() {
    for (const ChannelPlot& p : plots_) request_redraw(p);
}

// ---------------------------------------------------------------- overview

void RecordView::update_overview(bool data) {
    if (data) {
        const processing::SampleStore& store = session_->store();
        const processing::TimeRange record = store.time_range();
        overview_count_ = record.count;
        overview_drawn_ = std::chrono::steady_clock::now();
        if (record.count == 0) {
            for (QCPGraph* g : overview_lines_) g->data()->clear();
        } else {
            const QCPRange whole = whole_record();
            overview_->xAxis->setRange(whole);
            const int columns = std::max(16, overview_->axisRect()->width());
            store.envelope(whole.lower, whole.upper, std::size_t(columns), overview_envelope_);
            const processing::Envelope& e = overview_envelope_;
            for (int c = 0; c < 2; ++c) {
                const auto& lo = c == 0 ? e.min0 : e.min1;
                const auto& hi = c == 0 ? e.max0 : e.max1;
                QVector<double> keys;
                QVector<double> values;
                keys.reserve(int(2 * lo.size()));
                values.reserve(int(2 * lo.size()));
                auto next_break = e.breaks.begin();
                for (std::size_t i = 0; i < lo.size(); ++i) {
                    if (next_break != e.breaks.end() && *next_break == i) {
                        ++next_break;
                        if (i > 0) append_break(keys, values, e.time[i]);
                    }
                    keys.push_back(e.time[i]);
                    values.push_back(lo[i]);
                    keys.push_back(e.time[i]);
                    values.push_back(hi[i]);
                }
                QCPGraph* g = overview_lines_[std::size_t(c)];
                g->setData(keys, values, true);
                bool found = false;
                QCPRange y = g->getValueRange(found);
                if (found) {
                    // Channel 1 in the upper half of the strip, channel 2 in
                    // the lower, each fitted to its own range.
                    if (y.size() < 1e-9) y = QCPRange(y.lower - 0.5, y.upper + 0.5);
                    const double margin = y.size() * 0.08;
                    const double other_half = y.size() + 2 * margin;
                    g->valueAxis()->setRange(y.lower - margin - (c == 0 ? other_half : 0.0),
                                             y.upper + margin + (c == 1 ? other_half : 0.0));
                }
            }
        }
        place_marker();
        overview_->replot(QCustomPlot::rpQueuedReplot);
        return;
    }
    if (view() == marker_span_) return;
    place_marker();
    // Only the marker moved: redraw its layer alone.
    replot_layer(overview_, QStringLiteral("overlay"));
}

void RecordView::place_marker() {
    const QCPRange span = view();
    marker_span_ = span;
    marker_->topLeft->setCoords(span.lower, 0.0);
    marker_->bottomRight->setCoords(span.upper, 1.0);
    marker_->setVisible(session_->store().size() > 0);
}

// ---------------------------------------------------------------- readout

std::optional<Readout> RecordView::readout_at(double t) const {
    const processing::SampleStore& store = session_->store();
    const auto nearest = store.sample_nearest(t);
    if (!nearest) return std::nullopt;
    Readout r{*nearest, std::nullopt, std::nullopt};
    if (!session_->filtering()) return r;
    // The filtered values at that sample: its run of the record filtered
    // with full padding on both sides, as a view centred on it would draw them.
    const int order = session_->filter_order();
    const std::size_t pad = display_filter_padding(session_->sampling_rate(), session_->cutoff(), order);
    processing::SampleSpan around;
    store.samples_between(nearest->time, nearest->time, pad, around);
    if (nearest->index < around.first || nearest->index - around.first >= around.time.size()) return r;
    const std::size_t at = nearest->index - around.first;
    // Only the run between the gaps on either side of the sample counts.
    std::size_t from = 0;
    std::size_t to = around.time.size();
    for (std::size_t b : around.breaks) {
        if (b <= at) from = b;
        if (b > at) {
            to = b;
            break;
        }
    }
    if (to - from < processing::min_filter_length(order)) return r;
    const auto run0 = std::span<const double>(around.raw0).subspan(from, to - from);
    const auto run1 = std::span<const double>(around.raw1).subspan(from, to - from);
    r.filtered0 = processing::butter_filtfilt(run0, session_->cutoff(), session_->sampling_rate(), order)[at - from];
    r.filtered1 = processing::butter_filtfilt(run1, session_->cutoff(), session_->sampling_rate(), order)[at - from];
    return r;
}

QString RecordView::readout_text(const Readout& r) const {
    const QString time = uses_clock_format(view()) ? clock_text(r.sample.time, 3)
                                                   : QStringLiteral("%1 s").arg(r.sample.time, 0, 'f', 3);
    const auto value = [](int channel, double raw, std::optional<double> filtered) {
        QString text = QStringLiteral("Channel %1: %2 °C").arg(channel).arg(raw, 0, 'f', 4);
        if (filtered) text += QStringLiteral(" (filtered %1 °C)").arg(*filtered, 0, 'f', 4);
        return text;
    };
    return QStringLiteral("%1   %2   %3")
        .arg(time, value(1, r.sample.raw0, r.filtered0), value(2, r.sample.raw1, r.filtered1));
}

void RecordView::update_readout() {
    std::optional<Readout> r;
    if (hover_plot_ >= 0 && plots_[std::size_t(hover_plot_)].axes->isVisible()) {
        const QCPAxis* x = plots_[std::size_t(hover_plot_)].axes->xAxis;
        r = readout_at(x->pixelToCoord(hover_x_));
    }
    for (std::size_t c = 0; c < 2; ++c) {
        QCPItemStraightLine* cursor = cursors_[c];
        const bool was = cursor->visible();
        cursor->setVisible(r.has_value());
        if (r) {
            cursor->point1->setCoords(r->sample.time, 0.0);
            cursor->point2->setCoords(r->sample.time, 1.0);
        }
        if (r || was) replot_layer(plots_[c].axes, QStringLiteral("overlay"));
    }
    readout_label_->setText(r ? readout_text(*r) : QString());
}

// ---------------------------------------------------------------- mouse

int RecordView::plot_index(QObject* widget) const {
    for (int c = 0; c < 2; ++c) {
        if (plots_[std::size_t(c)].axes == widget) return c;
    }
    return -1;
}

bool RecordView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == overview_) return overview_event(event);
    const int index = plot_index(watched);
    if (index >= 0) return plot_event(index, event);
    return QWidget::eventFilter(watched, event);
}

void RecordView::zoom_time(double factor, double around) {
    if (!paused_) pause();
    const QCPRange v = view_;
    set_view(QCPRange(around - (around - v.lower) * factor, around + (v.upper - around) * factor));
}

void RecordView::zoom_values(int index, double factor, double around) {
    if (!paused_) pause();
    QCPAxis* y = plots_[std::size_t(index)].axes->yAxis;
    const QCPRange r = y->range();
    const QCPRange zoomed(around - (around - r.lower) * factor, around + (r.upper - around) * factor);
    if (zoomed.size() < 1e-9) return;
    manual_y_[std::size_t(index)] = true;
    y->setRange(zoomed);
    match_label_precision(y);
    request_redraw(plots_[std::size_t(index)]);
}

bool RecordView::plot_event(int index, QEvent* event) {
    QCustomPlot* axes = plots_[std::size_t(index)].axes;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton) return false;
        drag_ = (e->modifiers() & Qt::ShiftModifier) ? Drag::box : Drag::pan;
        drag_plot_ = index;
        press_pos_ = e->position().toPoint();
        press_view_ = axes->xAxis->range();
        dragged_ = false;
        return true;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        const QPoint pos = e->position().toPoint();
        hover_plot_ = index;
        hover_x_ = pos.x();
        if (drag_ != Drag::none && drag_plot_ == index) {
            if (!dragged_ && (pos - press_pos_).manhattanLength() < kDragThreshold) return true;
            dragged_ = true;
            if (drag_ == Drag::pan) {
                if (!paused_) pause();
                const double per_pixel = press_view_.size() / std::max(1, axes->axisRect()->width());
                const double shift = (pos.x() - press_pos_.x()) * per_pixel;
                set_view(QCPRange(press_view_.lower - shift, press_view_.upper - shift));
            } else {
                const QPoint origin = axes->mapTo(this, press_pos_);
                band_->setGeometry(QRect(origin, axes->mapTo(this, pos)).normalized());
                band_->show();
            }
            return true;
        }
        update_readout();
        return false;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton || drag_plot_ != index) return false;
        const Drag was = drag_;
        drag_ = Drag::none;
        drag_plot_ = -1;
        band_->hide();
        if (was == Drag::box && dragged_) {
            const QRect box = QRect(press_pos_, e->position().toPoint()).normalized();
            if (box.width() >= kDragThreshold && box.height() >= kDragThreshold) {
                if (!paused_) pause();
                const double k0 = axes->xAxis->pixelToCoord(box.left());
                const double k1 = axes->xAxis->pixelToCoord(box.right());
                const double v0 = axes->yAxis->pixelToCoord(box.bottom());
                const double v1 = axes->yAxis->pixelToCoord(box.top());
                manual_y_[std::size_t(index)] = true;
                axes->yAxis->setRange(QCPRange(v0, v1));
                match_label_precision(axes->yAxis);
                set_view(QCPRange(k0, k1));
            }
        }
        return true;
    }
    case QEvent::MouseButtonDblClick: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton) return false;
        drag_ = Drag::none;
        manual_y_ = {false, false};
        show_whole_record();
        return true;
    }
    case QEvent::Wheel: {
        auto* e = static_cast<QWheelEvent*>(event);
        const double notches = e->angleDelta().y() / 120.0;
        if (notches == 0.0) return true;
        const double factor = std::pow(kWheelZoom, notches);
        const QPointF pos = e->position();
        if (e->modifiers() & Qt::ControlModifier) {
            zoom_values(index, factor, axes->yAxis->pixelToCoord(pos.y()));
        } else {
            zoom_time(factor, axes->xAxis->pixelToCoord(pos.x()));
        }
        return true;
    }
    case QEvent::Leave:
        hover_plot_ = -1;
        update_readout();
        return false;
    default:
        return false;
    }
}

bool RecordView::overview_event(QEvent* event) {
    const auto key_at = [this](const QMouseEvent* e) { return overview_->xAxis->pixelToCoord(e->position().x()); };
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton || session_->store().size() == 0) return false;
        const QCPRange span = view();
        const double key = key_at(e);
        // Grabbing the marked span moves it from where it was taken; a press
        // elsewhere centres the span there.
        overview_grab_ = span.contains(key) ? key - span.lower : span.size() / 2;
        drag_ = Drag::overview;
        show_span(key - overview_grab_, key - overview_grab_ + span.size());
        return true;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (drag_ != Drag::overview) return false;
        const double key = key_at(e);
        const double size = view_.size();
        show_span(key - overview_grab_, key - overview_grab_ + size);
        update_overview(false);
        return true;
    }
    case QEvent::MouseButtonRelease:
        if (drag_ != Drag::overview) return false;
        drag_ = Drag::none;
        return true;
    default:
        return false;
    }
}

}  // namespace halvorn::app
