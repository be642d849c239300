/*
 * Shows a session's record on two channel plots and a strip of the whole record, either following
 * the newest samples or paused at a chosen span. The viewport holds the span shown, and drawing,
 * the strip's marker and the gestures all go by it. In Live the owner hands in each new span
 * through draw_live or follow; in a paused view every change of span ends in redraw_paused, which
 * reads the samples from the session's store. Mouse events come in through eventFilter, pass
 * through the gesture helpers and return through Gestures, which pauses before it moves anything.
 * Pausing comes first in each such path, because pause() takes over the span on screen and clears
 * the hand-set temperature ranges.
 */
#include "app/record_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRubberBand>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/record_painter.h"
#include "app/time_axis.h"
#include "processing/butterworth.h"
#include "session/recording_session.h"

namespace halvorn::app {

namespace {

// The overview's curves are redrawn at most this often while recording.
constexpr auto kOverviewPeriod = std::chrono::seconds(1);

const QString kBrowseHint = QStringLiteral(
    "Drag to pan · wheel zooms the time axis · Ctrl+wheel zooms the temperature axis · "
    "Shift+drag zooms to a box · Alt+drag selects a span for its statistics · double-click shows the whole "
    "record · Space: Pause/Live");

QString channel_name(int channel) { return QStringLiteral("Channel %1").arg(channel + 1); }

// The Live span's choices: text and seconds (0: the frequency's own span).
struct LiveSpanChoice {
    const char* text;
    double seconds;
};
// The combo box gets its items in this order and live_span() looks the seconds up by the item's
// index, so text and seconds must stay together in one row. Infinity stands for a span without a
// limit, which the caller of live_span() has to handle.
constexpr std::array<LiveSpanChoice, 5> kLiveSpans = {{
    {"By frequency", 0.0},
    {"1 min", 60.0},
    {"10 min", 600.0},
    {"1 h", 3600.0},
    {"Whole record", std::numeric_limits<double>::infinity()},
}};

// Shared by the plots and by the placeholder that takes their place when both are hidden.
constexpr int kLeastPlotHeight = 135;  // px

const QString kRawNote = QStringLiteral("Raw min/max: zoom in for the filtered curve");
const QString kShortRawNote = QStringLiteral("Raw min/max");

// The raw min/max hint at the right end of the title's line; shortened where
// the whole of it would reach the centred title.
void place_raw_note(QCustomPlot* axes, QCPItemText* note) {
    // Null when the layout's first cell holds no text element; the note then stays where it is.
    const auto* title = qobject_cast<QCPTextElement*>(axes->plotLayout()->element(0, 0));
    if (title == nullptr) return;
    const QRect line = title->outerRect();
    const QFontMetrics note_metrics(note->font());
    const int title_right = line.center().x() + QFontMetrics(title->font()).horizontalAdvance(title->text()) / 2;
    const int right = line.right() - 4;
    const int room = right - title_right - 12;
    const int pad = note->padding().left() + note->padding().right();
    const QString text = note_metrics.horizontalAdvance(kRawNote) + pad <= room ? kRawNote : kShortRawNote;
    if (note->text() != text) note->setText(text);
    // Pixels, as the note's position is of the absolute type; the note is aligned right, so this
    // is its right edge and it grows to the left.
    note->position->setCoords(right, line.center().y());
}

}  // namespace

// What the gestures ask of the view; each pauses a live view first.
class RecordView::Gestures : public GestureTarget {
public:
    explicit Gestures(RecordView& view) : view_(view) {}
    Span shown_span() const override { return view_.viewport_.view(); }
    void show_span(Span span) override {
        view_.pause_at_screen();
        view_.set_view(span);
    }
    void zoom_time(double factor, double around) override { view_.zoom_time(factor, around); }
    void zoom_values(int plot, double factor, double around) override { view_.zoom_values(plot, factor, around); }
    void zoom_to_box(int plot, Span keys, double low, double high) override {
        view_.zoom_to_box(plot, keys, low, high);
    }
    void show_whole_record() override {
        // pause() clears these flags only on leaving Live. Cleared here as well, a double-click in
        // a view that is already paused undoes a zoomed temperature axis too.
        view_.manual_y_ = {false, false};
        view_.show_whole_record();
    }
    void hover(int plot, int x) override { view_.hover(plot, x); }
    void show_band(int plot, QRect box) override {
        // The plot helper sends a default QRect at the release of a drag of any kind, and that is
        // a null one.
        if (box.isNull()) {
            view_.band_->hide();
            return;
        }
        QCustomPlot* axes = view_.plots_[std::size_t(plot)].axes;
        // The box comes in the plot's pixels while the rubber band is a child of the view, so both
        // corners are mapped to the view's own pixels.
        view_.band_->setGeometry(QRect(axes->mapTo(&view_, box.topLeft()), axes->mapTo(&view_, box.bottomRight())));
        view_.band_->show();
    }
    bool has_samples() const override { return view_.session_->store().size() > 0; }
    void select_span(Span span, bool done) override {
        // Without the pause the plots would scroll on under the mouse while the span is being
        // dragged out.
        view_.pause_at_screen();
        view_.set_selection(span);
        // Called at each move with done false and once more at the release with done true, so
        // costly work can wait for the last call.
        if (view_.on_span_selected) view_.on_span_selected(span, done);
    }

private:
    RecordView& view_;
};

// Both helpers keep a reference to *gestures_, so gestures_ must be declared before them in the
// class: members are built in the order of their declaration, not of this list.
RecordView::RecordView(session::RecordingSession* session, QWidget* parent)
    : QWidget(parent),
      session_(session),
      gestures_(std::make_unique<Gestures>(*this)),
      plot_gestures_(std::make_unique<PlotGestures>(*gestures_)),
      overview_gestures_(std::make_unique<OverviewGestures>(*gestures_)) {
    // A click on the plots takes the focus out of a text field, so that
    // Space pauses rather than typing into it.
    setFocusPolicy(Qt::ClickFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);

    auto* bar = new QHBoxLayout;
    bar->setSpacing(8);
    pause_btn_ = new QPushButton(QStringLiteral("Pause"));
    pause_btn_->setCheckable(true);
    pause_btn_->setToolTip(QStringLiteral("Freeze the view while recording goes on (Space)"));
    QObject::connect(pause_btn_, &QPushButton::clicked, this, [this](bool on) {
        // The button has flipped its own check mark before clicked arrives. Comparing it with the
        // view's state toggles only when the two differ, so the button cannot drive the view the
        // wrong way.
        if (on != paused()) toggle_pause();
    });
    bar->addWidget(pause_btn_);
    state_label_ = new QLabel(QStringLiteral("Live"));
    state_label_->setToolTip(kBrowseHint);
    bar->addWidget(state_label_);
    // No caption beside it, for the bar's width: its tooltip says what it is.
    live_span_combo_ = new QComboBox;
    live_span_combo_->setAccessibleName(QStringLiteral("Live span"));
    for (const LiveSpanChoice& choice : kLiveSpans) live_span_combo_->addItem(QString::fromLatin1(choice.text));
    live_span_combo_->setToolTip(
        QStringLiteral("Live span: how far back Live shows, by frequency 10, 5, 2 or 1 s, or a longer rolling span "
                       "(drawn as the raw min/max envelope where it holds more samples than pixels)"));
    // A new span shows at once, like going Live.
    QObject::connect(live_span_combo_, &QComboBox::currentIndexChanged, this, [this] {
        // In a paused view the choice only waits: live_span() reads the combo box anew at each
        // call, so it counts from the next time the view goes Live.
        if (!paused() && on_live) on_live();
    });
    bar->addWidget(live_span_combo_);
    clock_check_ = new QCheckBox(QStringLiteral("Clock"));
    clock_check_->setToolTip(QStringLiteral(
        "Show the time axis and the readout as local time of day instead of seconds from the record's start"));
    // toggled also fires when set_clock_time() changes the box, so a setting made from code takes
    // the same path as a click.
    QObject::connect(clock_check_, &QCheckBox::toggled, this, [this] {
        apply_time_format();
        update_readout();
        request_plots_redraw();
    });
    bar->addWidget(clock_check_);
    bar->addStretch(1);
    bar_ = bar;
    layout->addLayout(bar);

    const std::array<QColor, 2> colours = {QColor(0, 0, 255), QColor(255, 0, 0)};
    for (int c = 0; c < 2; ++c) {
        ChannelPlot& p = plots_[std::size_t(c)];
        p = make_channel_plot(this, channel_name(c), colours[std::size_t(c)]);
        // Both plots at least this tall: the temperature axis' title, two
        // tick labels, the notes' lane and "Time (s)" still fit, and on a
        // 1024×700 screen the window still holds two alarm rows.
        p.axes->setMinimumHeight(kLeastPlotHeight);
        // Moves without a pressed button must reach the event filter too, or the readout would
        // follow the mouse only during a drag.
        p.axes->setMouseTracking(true);
        p.axes->installEventFilter(this);
        // The cursor moves with the mouse: on its own layer, buffered while
        // it is shown (see replot_layer), it is redrawn without the curves.
        auto* cursor = new QCPItemStraightLine(p.axes);
        cursor->setLayer(QStringLiteral("overlay"));
        cursor->setPen(QPen(QColor(60, 60, 60), 1, Qt::DashLine));
        cursor->setClipToAxisRect(true);
        cursor->setSelectable(false);
        cursor->setVisible(false);
        cursors_[std::size_t(c)] = cursor;
        // The selected span, shaded over the plot's full height.
        auto* mark = new QCPItemRect(p.axes);
        mark->setLayer(QStringLiteral("overlay"));
        mark->setClipToAxisRect(true);
        mark->setPen(QPen(QColor(0, 120, 60, 160), 1));
        mark->setBrush(QColor(0, 160, 80, 40));
        // Vertical positions are shares of the axis rect, 0 at the top and 1 at the bottom, so the
        // shading keeps its full height when the temperature axis changes. set_selection() counts
        // on this when it passes 0 and 1.
        mark->topLeft->setTypeY(QCPItemPosition::ptAxisRectRatio);
        mark->bottomRight->setTypeY(QCPItemPosition::ptAxisRectRatio);
        mark->topLeft->setCoords(0.0, 0.0);
        mark->bottomRight->setCoords(0.0, 1.0);
        mark->setSelectable(false);
        mark->setVisible(false);
        mark->setObjectName(QStringLiteral("span_selection"));
        selection_marks_[std::size_t(c)] = mark;
        // Said on the plot itself: the legend's "(raw min/max)" is easy to
        // miss. It sits on the title's line, at the right, clear of the
        // curves and of the notes' lane.
        auto* note = new QCPItemText(p.axes);
        // The title's line lies outside the axis rect, where clipping would cut the note away.
        note->setClipToAxisRect(false);
        note->position->setType(QCPItemPosition::ptAbsolute);
        note->setPositionAlignment(Qt::AlignVCenter | Qt::AlignRight);
        note->setText(kRawNote);
        note->setFont(p.axes->legend->font());
        note->setColor(QColor(90, 90, 90));
        note->setPadding(QMargins(3, 0, 3, 0));
        note->setSelectable(false);
        note->setVisible(false);
        raw_notes_[std::size_t(c)] = note;
        // The title's rectangle is known only once the layout is done, so the note is placed after
        // each layout and thus follows a resize or a new title. With the note as the connection's
        // context, the connection ends when the note is deleted.
        QObject::connect(p.axes, &QCustomPlot::afterLayout, note, [axes = p.axes, note] { place_raw_note(axes, note); });
        layout->addWidget(p.axes, 1);
    }
    placeholder_ = new QLabel(QStringLiteral("No channel shown"));
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->setMinimumHeight(kLeastPlotHeight);
    placeholder_->hide();
    layout->addWidget(placeholder_, 1);

    overview_ = new QCustomPlot(this);
    overview_->setFixedHeight(40);
    overview_->setToolTip(QStringLiteral("The whole record: drag the marked span to move the view"));
    overview_->axisRect()->setAutoMargins(QCP::msNone);
    overview_->axisRect()->setMargins(QMargins(2, 2, 2, 2));
    overview_->xAxis->setVisible(false);
    overview_->yAxis->setVisible(false);
    overview_->yAxis2->setVisible(false);
    overview_->setNotAntialiasedElements(QCP::aePlottables);
    overview_->setPlottingHint(QCP::phImmediateRefresh, false);  // painted with the plots
    for (int c = 0; c < 2; ++c) {
        // Each channel has a value axis of its own, because paint_overview_line() gives each a
        // different range to push its curve into its half of the strip.
        QCPGraph* g = overview_->addGraph(overview_->xAxis, c == 0 ? overview_->yAxis : overview_->yAxis2);
        g->setPen(QPen(colours[std::size_t(c)], 1));
        overview_lines_[std::size_t(c)] = g;
    }
    // Gives the marker a buffer of its own from the start, so that moving it does not redraw the
    // two curves below.
    overview_->layer(QStringLiteral("overlay"))->setMode(QCPLayer::lmBuffered);
    marker_ = new QCPItemRect(overview_);
    marker_->setLayer(QStringLiteral("overlay"));
    marker_->setClipToAxisRect(true);
    marker_->setPen(QPen(QColor(40, 40, 40), 1));
    marker_->setBrush(QColor(120, 120, 120, 70));
    marker_->topLeft->setTypeY(QCPItemPosition::ptAxisRectRatio);
    marker_->bottomRight->setTypeY(QCPItemPosition::ptAxisRectRatio);
    marker_->setSelectable(false);
    // The strip needs moves only while a button is held, for dragging the span, and shows no
    // readout.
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
    // Space works wherever in the window the focus is, not just inside this view.
    space->setContext(Qt::WindowShortcut);
    space->setWhatsThis(QStringLiteral("Pause the view, or go Live again"));
    QObject::connect(space, &QShortcut::activated, this, [this] { toggle_pause(); });

    for (const ChannelPlot& p : plots_) update_time_axis(p.axes->xAxis);
    align_time_axes(plots_[0], plots_[1]);
    // The record present now does not count as new, so the first sync_with_session() does not take
    // it for one just opened from a file.
    seen_record_ = session_->store().history_mark().record;
    place_marker();
}


// Defaulted here, where Gestures is a complete type, as a unique_ptr needs that to delete what it
// owns.
RecordView::~RecordView() = default;

// The bar's last item is the stretch added in the constructor. Inserting at count() - 1 puts the
// widget just before it, so widgets stay packed to the left in the order they were added.
void RecordView::add_to_bar(QWidget* widget) { bar_->insertWidget(bar_->count() - 1, widget); }

void RecordView::add_beside_pause(QWidget* widget) {
    // A later call lands directly after the Pause button again, in front of the widgets added here
    // earlier.
    bar_->insertWidget(bar_->indexOf(pause_btn_) + 1, widget);
    // Tab follows the bar's reading order, not the order of creation.
    QWidget::setTabOrder(pause_btn_, widget);
}

// ---------------------------------------------------------------- state

void RecordView::show_paused_state() {
    const bool paused = viewport_.paused();
    // Only a record coming in from a board is live; an opened or
    // disconnected one is browsed, its end shown on request.
    const bool connected = session_->is_connected();
    const QSignalBlocker block(pause_btn_);
    pause_btn_->setChecked(paused);
    if (connected) {
        // The button names what a press would do next, while the label beside it names the state
        // the view is in.
        pause_btn_->setText(paused ? QStringLiteral("Live") : QStringLiteral("Pause"));
        pause_btn_->setToolTip(paused ? QStringLiteral("Follow the newest samples again (Space)")
                                      : QStringLiteral("Freeze the view while recording goes on (Space)"));
        state_label_->setText(paused ? QStringLiteral("Paused") : QStringLiteral("Live"));
    } else {
        pause_btn_->setText(paused ? QStringLiteral("Show End") : QStringLiteral("Pause"));
        pause_btn_->setToolTip(paused ? QStringLiteral("Show the record's newest samples (Space)")
                                      : QStringLiteral("Freeze the view (Space)"));
        state_label_->setText(paused ? QStringLiteral("Browsing") : QStringLiteral("Not connected"));
    }
}

// Pauses a live view at what is on screen (a gesture's first step).
void RecordView::pause_at_screen() {
    if (!paused()) pause();
}

void RecordView::pause() {
    if (paused()) return;
    // Freeze at what is on screen: the live span, or where a plot stands
    // before the first refresh.
    Span range = viewport_.view();
    // The first channel shown decides, as both plots cover the same time; with both hidden the
    // viewport's own span stands.
    for (int c = 0; c < 2; ++c) {
        if (shown_[std::size_t(c)]) {
            const QCPRange r = plots_[std::size_t(c)].axes->xAxis->range();
            range = {r.lower, r.upper};
            break;
        }
    }
    // This must come before the steps below: show_paused_state() and redraw_paused() both ask the
    // viewport whether it is paused, and redraw_paused() does nothing while it is not.
    viewport_.pause(range);
    show_paused_state();
    manual_y_ = {false, false};
    redraw_paused();
}

void RecordView::go_live() {
    if (!paused()) return;
    // The remembered cursor time belongs to the paused view; update_readout() sets it only there.
    cursor_time_.reset();
    viewport_.go_live();
    show_paused_state();
    manual_y_ = {false, false};
    // The scaling choice holds again in Live; AutoScale fits at the refresh.
    if (half_range_) {
        for (const ChannelPlot& p : plots_) apply_y_scaling(p, half_range_);
    }
    // Runs before the overview is updated, so that if the callback sets a new live span the marker
    // is placed on that one and not on the span just left.
    if (on_live) on_live();
    update_overview(false);
    request_plots_redraw();
}

void RecordView::toggle_pause() {
    if (paused()) {
        go_live();
    } else {
        pause();
    }
}

void RecordView::show_whole_record() {
    pause_at_screen();
    set_view(viewport_.whole_record(session_->store().time_range()));
}

void RecordView::show_span(double from, double to) {
    pause_at_screen();
    set_view({from, to});
}

// Callers pause first: in Live the redraw below does nothing. The record's time range goes along
// so that the viewport can weigh the wish against what there is to show.
void RecordView::set_view(Span range) {
    viewport_.set_view(range, session_->store().time_range());
    redraw_paused();
}

// ---------------------------------------------------------------- settings

void RecordView::set_channel_shown(int channel, bool shown) {
    shown_[std::size_t(channel)] = shown;
    plots_[std::size_t(channel)].axes->setVisible(shown);
    overview_lines_[std::size_t(channel)]->setVisible(shown);
    update_placeholder();
    // The curve of a hidden channel was dropped by draw_channel(), so the last drawing no longer
    // counts, even though span and record are the same.
    viewport_.invalidate();
    if (paused()) redraw_paused();
    overview_->replot(QCustomPlot::rpQueuedReplot);
}

void RecordView::set_channel_titles(const std::array<QString, 2>& titles) {
    for (std::size_t c = 0; c < 2; ++c) {
        ChannelPlot& p = plots_[c];
        p.name = titles[c];
        if (auto* title = qobject_cast<QCPTextElement*>(p.axes->plotLayout()->element(0, 0))) title->setText(titles[c]);
        p.line->setName(titles[c]);
    }
    // The legend name set above lacks the " (raw min/max)" ending. Drawing again goes through
    // draw_channel(), which puts it back where it applies.
    viewport_.invalidate();
    if (paused()) redraw_paused();
    request_plots_redraw();
}

void RecordView::update_placeholder() { placeholder_->setVisible(!shown_[0] && !shown_[1]); }

// A value fixes the temperature axis to that half range; nullopt fits it to the curve. A range
// zoomed by hand gives way in both cases. Live only stores the choice, and fit_or_fix_y() applies
// it at the next drawing.
void RecordView::set_scaling(std::optional<double> half_range) {
    half_range_ = half_range;
    manual_y_ = {false, false};
    if (paused()) {
        viewport_.invalidate();
        redraw_paused();
    }
}

// ---------------------------------------------------------------- refresh

void RecordView::sync_with_session() {
    const bool connected = session_->is_connected();
    if (connected != was_connected_) show_paused_state();
    const processing::HistoryMark mark = session_->store().history_mark();
    // A changed record number means other samples altogether, so the readout, the selection and
    // the cursor time, which all refer to the old record, are dropped.
    if (mark.record != seen_record_) {
        // A new record that is not being recorded was opened from a file:
        // it is browsed, from its first sample to its last.
        seen_record_ = mark.record;
        readout_.clear();
        set_selection(std::nullopt);
        cursor_time_.reset();
        if (!connected && mark.size > 0) {
            // Stored before the early return; the next call would otherwise see the same change of
            // connection once more.
            was_connected_ = connected;
            show_whole_record();
            show_paused_state();
            return;
        }
    }
    // The board has gone but its samples are still there, so the view turns to browsing them. With
    // an empty record there is nothing to browse and the view stays as it is.
    if (was_connected_ && !connected && mark.size > 0) pause();
    was_connected_ = connected;
}

// Takes over the live span and hides the note, but draws no curve, unlike draw_live().
void RecordView::follow(double lower, double upper) {
    viewport_.follow(lower, upper);
    show_raw_note(false);
}

bool RecordView::clock_time() const { return clock_check_->isChecked(); }

void RecordView::set_clock_time(bool on) { clock_check_->setChecked(on); }

void RecordView::apply_time_format() {
    // Without an origin, because the box is off or the session knows none, the axes get nullopt
    // and do not show local time of day.
    const std::optional<QDateTime> origin = clock_time() ? session_->record_origin() : std::nullopt;
    for (const ChannelPlot& p : plots_) set_clock_origin(p.axes->xAxis, origin);
}

void RecordView::after_refresh() {
    apply_time_format();
    // The viewport compares these values with those given to mark_drawn(), so a paused view is
    // redrawn when the record or the filter has changed in a way that matters and otherwise costs
    // nothing.
    if (paused() && viewport_.needs_redraw(session_->store().time_range(), session_->filtering(), session_->cutoff())) {
        redraw_paused();
    }
    // The overview follows the record once a second; Live moves its marker
    // then too (redrawing the strip at every refresh would cost more CPU
    // than the whole live plot), a paused view's marker moves with the view.
    const bool overview_due = std::chrono::steady_clock::now() - overview_drawn_ >= kOverviewPeriod ||
                              session_->store().size() < overview_count_;
    // A store smaller than at the last drawing means the record was replaced or cleared. With 5000
    // samples drawn and 20 there now, the strip is redrawn at once and does not show the old curve
    // until the second is over.
    if (overview_due) {
        update_overview(true);
    } else if (paused()) {
        update_overview(false);
    }
    update_readout();
}

void RecordView::set_selection(std::optional<Span> span) {
    selection_ = span;
    for (std::size_t c = 0; c < 2; ++c) {
        QCPItemRect* mark = selection_marks_[c];
        mark->setVisible(span.has_value());
        // When the selection is taken away the rectangles are only hidden; their old coordinates
        // do no harm, as the next selection sets them anew.
        if (span) {
            mark->topLeft->setCoords(span->lower, 0.0);
            mark->bottomRight->setCoords(span->upper, 1.0);
        }
        replot_layer(plots_[c].axes, QStringLiteral("overlay"));
    }
}

void RecordView::record_cleared() {
    set_selection(std::nullopt);
    cursor_time_.reset();
    // Clearing may start a new record number. Noted here, it is not taken by sync_with_session()
    // for a record opened from a file.
    seen_record_ = session_->store().history_mark().record;
    readout_.clear();
    // The viewport is set to Live directly and not through go_live(), so on_live is not called
    // from here.
    if (paused()) {
        viewport_.go_live();
        show_paused_state();
        manual_y_ = {false, false};
    }
    // The mouse may still rest on a plot, but the readout stays empty until it moves again.
    hover_plot_ = -1;
    show_raw_note(false);
    update_overview(true);
    update_readout();
}

// ---------------------------------------------------------------- drawing

processing::FilterSettings RecordView::filter_settings() const {
    return {session_->filtering(), session_->cutoff(), session_->filter_order(), session_->sampling_rate()};
}

void RecordView::redraw_paused() {
    if (!paused()) return;
    // Taken before drawing: samples that arrive meanwhile make the next check redraw.
    const processing::TimeRange record = session_->store().time_range();
    draw_from_record(viewport_.view(), std::nullopt);
    // Marks the drawing with the record range read before it, which after_refresh() later holds
    // against the current one.
    viewport_.mark_drawn(record, session_->filtering(), session_->cutoff());
    update_overview(false);
    update_readout();
    request_plots_redraw();
}

void RecordView::draw_live(double first, double lower, double upper, bool frequency_span) {
    if (paused()) return;
    viewport_.follow(lower, upper);
    // The span is read back from the viewport, so plots and marker show the same one. Only the
    // frequency's own span passes a first sample time; the longer spans pass nullopt and are drawn
    // through the envelope.
    draw_from_record(viewport_.view(), frequency_span ? std::optional<double>(first) : std::nullopt);
}

void RecordView::draw_from_record(Span view, std::optional<double> samples_from) {
    const processing::SampleStore& store = session_->store();
    // One column per pixel of the plot's axis rect (both plots are as wide).
    const QCustomPlot* reference = plots_[shown_[0] || !shown_[1] ? 0 : 1].axes;
    // A plot that is hidden or not yet laid out can report a width near zero; 16 columns keep the
    // envelope usable.
    const int columns = std::max(16, reference->axisRect()->width());
    bool filtered_samples = false;
    if (samples_from) {
        // The frequency's own span holds about as many samples as the plot
        // window: drawn sample by sample, filtered stretch by stretch with
        // the samples before them as the filter's run-in.
        envelope_ = {};
        // The envelope itself stays empty here. Only this flag matters: it keeps the raw note
        // hidden and the legend name without its " (raw min/max)" ending.
        envelope_.samples = true;
        filtered_samples = true;
        processing::filtered_span(store, *samples_from, view.upper, filter_settings(), span_);
    } else {
        store.envelope(view.lower, view.upper, std::size_t(columns), envelope_);
        // Filtering needs single samples, and at least as many as the filter's order demands. With
        // fewer, or with min/max columns, the curve is drawn raw from the envelope.
        filtered_samples = envelope_.samples && session_->filtering() &&
                           envelope_.time.size() >= processing::min_filter_length(session_->filter_order());
        if (filtered_samples) processing::filtered_span(store, view.lower, view.upper, filter_settings(), span_);
    }
    // Shown only when the filter is on and yet the curve is raw; with the filter off, raw values
    // are what was asked for.
    show_raw_note(!envelope_.samples && session_->filtering());
    for (int c = 0; c < 2; ++c) {
        draw_channel(c, filtered_samples, samples_from);
        ChannelPlot& p = plots_[std::size_t(c)];
        p.axes->xAxis->setRange(view.lower, view.upper);
        // Comes after the new curve is in place, so an automatic fit goes by this curve and not by
        // the last one.
        fit_or_fix_y(c);
    }
    apply_time_format();
}

void RecordView::show_raw_note(bool shown) {
    for (std::size_t c = 0; c < 2; ++c) raw_notes_[c]->setVisible(shown && shown_[c]);
}

bool RecordView::raw_envelope_note_shown() const {
    return raw_notes_[0]->visible() || raw_notes_[1]->visible();
}

double RecordView::live_span() const {
    const int index = live_span_combo_->currentIndex();
    // An index outside the table, such as -1 for no choice, falls back to 0.0, the frequency's own
    // span.
    return index >= 0 && index < int(kLiveSpans.size()) ? kLiveSpans[std::size_t(index)].seconds : 0.0;
}

QString RecordView::live_span_choice() const { return live_span_combo_->currentText(); }

void RecordView::set_live_span_choice(const QString& text) {
    // An unknown text gives -1 and leaves the choice alone. A new index fires currentIndexChanged,
    // so in Live on_live is called just as after a choice by hand.
    if (const int index = live_span_combo_->findText(text); index >= 0) live_span_combo_->setCurrentIndex(index);
}

void RecordView::draw_channel(int channel, bool filtered_samples, std::optional<double> from) {
    ChannelPlot& p = plots_[std::size_t(channel)];
    if (!shown_[std::size_t(channel)]) {
        hide_curve(p);
        return;
    }
    if (filtered_samples) {
        // line_ is a buffer shared by both channels and the overview; paint_line() copies it into
        // the graph before it is filled again.
        processing::span_polyline(span_, channel, line_);
        if (from) {
            // From the first sample on, without the neighbour before it
            // (nor a break that would come before that one).
            const auto first = std::find_if(line_.x.begin(), line_.x.end(), [&](double x) { return x >= *from; });
            // The count is taken before erasing, as erasing makes the iterator useless. With times
            // 9.9, 10.0, 10.1 and from = 10.0, n is 1 and one point leaves both lists, so x and y
            // stay the same length.
            const auto n = first - line_.x.begin();
            line_.x.erase(line_.x.begin(), first);
            line_.y.erase(line_.y.begin(), line_.y.begin() + n);
            // A NaN in front marks a break with no curve before it, so such points go until the
            // first real value; a list of NaNs alone ends up empty.
            while (!line_.y.empty() && std::isnan(line_.y.front())) {
                line_.x.erase(line_.x.begin());
                line_.y.erase(line_.y.begin());
            }
        }
    } else {
        processing::envelope_polyline(envelope_, channel, line_);
    }
    paint_line(p.line, line_);
    p.line->setName(envelope_.samples ? p.name : p.name + QStringLiteral(" (raw min/max)"));
}

void RecordView::fit_or_fix_y(int channel) {
    const ChannelPlot& p = plots_[std::size_t(channel)];
    // A range set by hand comes before the fixed half range, and that before the fit. It holds
    // through later redraws until pausing, going Live or a new scaling clears it.
    if (manual_y_[std::size_t(channel)]) return;
    if (half_range_) {
        apply_y_scaling(p, half_range_);
        return;
    }
    fit_y_to_span(p, view());
}

void RecordView::request_plots_redraw() {
    for (const ChannelPlot& p : plots_) request_redraw(p);
}

// ---------------------------------------------------------------- overview

void RecordView::update_overview(bool data) {
    if (data) {
        const processing::SampleStore& store = session_->store();
        const processing::TimeRange record = store.time_range();
        // Count and time are stored for an empty record too, or after_refresh() would find the
        // strip overdue at every refresh.
        overview_count_ = record.count;
        overview_drawn_ = std::chrono::steady_clock::now();
        if (record.count == 0) {
            for (QCPGraph* g : overview_lines_) g->data()->clear();
        } else {
            const Span whole = viewport_.whole_record(record);
            // The strip's axis spans the whole record, which is also what lets OverviewGestures
            // turn a pixel of the strip into a time of the record.
            overview_->xAxis->setRange(whole.lower, whole.upper);
            const int columns = std::max(16, overview_->axisRect()->width());
            store.envelope(whole.lower, whole.upper, std::size_t(columns), overview_envelope_);
            for (int c = 0; c < 2; ++c) {
                processing::envelope_polyline(overview_envelope_, c, line_);
                paint_overview_line(overview_lines_[std::size_t(c)], line_, c);
            }
        }
        place_marker();
        overview_->replot(QCustomPlot::rpQueuedReplot);
        return;
    }
    // The marker already stands on this span, so there is nothing to move.
    if (viewport_.view() == marker_span_) return;
    place_marker();
    // Only the marker moved: redraw its layer alone.
    replot_layer(overview_, QStringLiteral("overlay"));
}

void RecordView::place_marker() {
    // Kept for the comparison in update_overview(), so it must change together with the marker.
    marker_span_ = viewport_.view();
    // The qualifier is needed: inside the class the member of the same name hides the free
    // function.
    app::place_marker(marker_, marker_span_, session_->store().size() > 0);
}

// ---------------------------------------------------------------- readout

std::optional<Readout> RecordView::readout_at(double t) const {
    return readout_.at(session_->store(), t, filter_settings());
}

QString RecordView::readout_text(const Readout& r) const {
    const std::optional<QDateTime> origin = clock_time() ? session_->record_origin() : std::nullopt;
    const processing::TimeRange record = session_->store().time_range();
    // Local time of day comes first, then a clock counted from the record's start where the span
    // calls for it, and otherwise seconds with three decimals, so 12.3456 reads "12.346 s".
    // Whether midnight is crossed is judged over the whole record, so the format does not change
    // while panning.
    const QString time = origin ? local_clock_text(*origin, r.sample.time, 3,
                                                   crosses_midnight(*origin, record.first, record.last))
                         : uses_clock_format(view()) ? clock_text(r.sample.time, 3)
                                                     : QStringLiteral("%1 s").arg(r.sample.time, 0, 'f', 3);
    const auto value = [](int channel, double raw, std::optional<double> filtered) {
        QString text = QStringLiteral("Channel %1: %2 °C").arg(channel).arg(raw, 0, 'f', 4);
        if (filtered) text += QStringLiteral(" (filtered %1 °C)").arg(*filtered, 0, 'f', 4);
        return text;
    };
    QString text = time;
    for (std::size_t c = 0; c < processing::kChannels; ++c) {
        text += QStringLiteral("   ") + value(processing::channel_number(c), r.sample.raw[c], r.filtered[c]);
    }
    return text;
}

void RecordView::hover(int plot, int x) {
    hover_plot_ = plot;
    hover_x_ = x;
    update_readout();
}

void RecordView::update_readout() {
    std::optional<Readout> r;
    // A plot may be hidden while the last mouse position still names it; it then gives no readout.
    if (hover_plot_ >= 0 && plots_[std::size_t(hover_plot_)].axes->isVisible()) {
        const QCPAxis* x = plots_[std::size_t(hover_plot_)].axes->xAxis;
        // The pixel is kept and turned into a time at each call, because in Live the axis moves
        // under a mouse that stands still.
        r = readout_at(x->pixelToCoord(hover_x_));
    }
    for (std::size_t c = 0; c < 2; ++c) {
        const bool was = cursors_[c]->visible();
        // Both cursors go to the time of the sample found, not to that of the mouse, so the line
        // stands on the values in the text.
        place_cursor(cursors_[c], r ? std::optional<double>(r->sample.time) : std::nullopt);
        // One more redraw is due when the cursor has just vanished, to wipe it off. With no cursor
        // before or after, nothing is redrawn.
        if (r || was) replot_layer(plots_[c].axes, QStringLiteral("overlay"));
    }
    readout_label_->setText(r ? readout_text(*r) : QString());
    // Kept when the mouse leaves the plot: "Add Note…" is then clicked with
    // the cursor's place still in mind.
    if (r && paused()) cursor_time_ = r->sample.time;
}

// ---------------------------------------------------------------- gestures

int RecordView::plot_index(QObject* widget) const {
    for (int c = 0; c < 2; ++c) {
        if (plots_[std::size_t(c)].axes == widget) return c;
    }
    return -1;
}

bool RecordView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == overview_) return overview_gestures_->handle(overview_, event);
    const int index = plot_index(watched);
    // A true result ends the event here, and the plot widget does not see it; with false the
    // widget handles it as usual.
    if (index >= 0) return plot_gestures_->handle(index, plots_[std::size_t(index)].axes, event);
    return QWidget::eventFilter(watched, event);
}

void RecordView::zoom_time(double factor, double around) {
    pause_at_screen();
    // Read after the pause, which may have replaced the viewport's span with the one on screen.
    set_view(Viewport::zoomed(viewport_.view(), factor, around));
}

void RecordView::zoom_values(int index, double factor, double around) {
    // Must come before the flag is set below, as pause() clears both flags, and before the range
    // is read, as its redraw may fit the axis anew.
    pause_at_screen();
    QCPAxis* y = plots_[std::size_t(index)].axes->yAxis;
    const Span zoomed = Viewport::zoomed({y->range().lower, y->range().upper}, factor, around);
    // Zooming in stops here, before the axis shrinks to a range too small to label; the axis then
    // keeps its range and its flag.
    if (zoomed.size() < 1e-9) return;
    manual_y_[std::size_t(index)] = true;
    y->setRange(zoomed.lower, zoomed.upper);
    match_label_precision(y);
    request_redraw(plots_[std::size_t(index)]);
}

void RecordView::zoom_to_box(int index, Span keys, double low, double high) {
    pause_at_screen();
    QCPAxis* y = plots_[std::size_t(index)].axes->yAxis;
    // Set before set_view(), whose redraw would otherwise fit the axis and overwrite the box's
    // range.
    manual_y_[std::size_t(index)] = true;
    y->setRange(QCPRange(low, high));
    match_label_precision(y);
    set_view(keys);
}

}  // namespace halvorn::app
