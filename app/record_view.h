#pragma once
// The plot area: the two channel plots on one shared time axis, the overview
// strip of the whole record under them, the Pause/Live toggle and the readout
// of the samples under the mouse.
//
// Live: the window's refresh draws the newest samples into the plots (see
// VendraDataAcquisition::update_plots). Over the frequency's own span with
// filtering off it draws the plot window as it is; otherwise it asks this
// view to draw the live span from the record (draw_live): a longer span
// chosen in "Live span" as the paused view draws any span (the raw min/max
// envelope when it holds more samples than pixels), and filtered samples
// from a filter run that starts before the span, so the curve's left edge
// shows no start-up swing. The view marks the live span on the overview and
// keeps the readout under the mouse.
//
// Not connected (a record opened from a file, or one whose board was
// disconnected), nothing is live: the state reads "Not connected" or
// "Browsing", and the button that follows the newest samples reads "Show End".
// Paused: the view holds a time span of its own while recording goes on, and
// draws it from the record: about two points per pixel column (the raw
// minimum and maximum under each column, the legend says "raw min/max"), or,
// zoomed in far enough, the samples themselves, filtered at the present
// cutoff over the span with edge padding when filtering is on, each stretch
// of one rate at its own rate, as the export filters them. Samples after a
// gap in the record are not joined to those before it.
//
// Browsing (any gesture pauses a live view first): drag pans, the wheel zooms
// the time axis around the mouse, Ctrl+wheel zooms the temperature axis of
// the plot under the mouse (a range set by hand, kept until Live or a scaling
// choice), Shift+drag zooms to the box, double-click shows the whole record;
// on the overview a press centres the span there and a drag moves it. Space
// toggles Pause and Live anywhere in the window.
//
// The view is in three parts: what it asks of the record (the lines of a
// span, the filtered span, the readout) are queries in
// processing/record_queries.h; its state (Live or Paused, the span, the
// zoom and pan arithmetic, when to redraw) is app/viewport.h; the gestures
// are the helpers of app/record_gestures.h, and the painting on QCustomPlot
// is app/record_painter.h. This class owns the widgets and ties them up.
//
// GUI thread only. It reads the record through the session's store lookups,
// each one short step under the store's lock; nothing is drawn under it.

#include <QPointer>
#include <QWidget>
#include <qcustomplot.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/plot_panel.h"
#include "app/record_gestures.h"
#include "app/viewport.h"
#include "processing/record_queries.h"
#include "processing/sample_store.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QRubberBand;

namespace halvorn::session {
class RecordingSession;
}

namespace halvorn::app {

// The readout's values (see processing::Readout).
using processing::Readout;

class RecordView : public QWidget {
public:
    RecordView(session::RecordingSession* session, QWidget* parent = nullptr);
    ~RecordView() override;

    const ChannelPlot& plot(int channel) const { return plots_[std::size_t(channel)]; }
    QCustomPlot* overview() const { return overview_; }
    QPushButton* pause_button() const { return pause_btn_; }
    QLabel* readout_label() const { return readout_label_; }
    // "Live", "Paused", or for a record not coming in "Not connected", "Browsing".
    QLabel* state_label() const { return state_label_; }
    // Places `widget` in the bar above the plots, after the Pause button.
    void add_to_bar(QWidget* widget);
    // Places `widget` right beside the Pause button.
    void add_beside_pause(QWidget* widget);

    // ------------------------------------------------------------ state
    bool paused() const { return viewport_.paused(); }
    // Freezes the view at the span it shows now; recording goes on.
    void pause();
    // Follows the newest samples again from the next refresh; the scaling
    // choice replaces any temperature range set by hand.
    void go_live();
    void toggle_pause();
    // Pauses and shows the record from its first to its last sample (an
    // opened recording starts like this).
    void show_whole_record();
    // Pauses and shows [from, to] (s).
    void show_span(double from, double to);
    // The span the plots show (s): paused, the view's own; live, the newest.
    QCPRange view() const { return QCPRange(viewport_.view().lower, viewport_.view().upper); }

    // ------------------------------------------------------------ settings
    // The channels' titles (plot titles and legends), "Channel 1" by default.
    void set_channel_titles(const std::array<QString, 2>& titles);
    // A hidden channel's plot gives its height to the other.
    void set_channel_shown(int channel, bool shown);
    // The Y-axis scaling choice: a half range (°C) or none for AutoScale.
    // Drops a range set by hand, and redraws a paused view at once.
    void set_scaling(std::optional<double> half_range);

    // ------------------------------------------------------------ refresh
    // Runs first in every refresh: a record that was being recorded and is
    // no longer connected is shown paused, at the span it showed; a record
    // that replaced the store while not connected (opened from a file) is
    // shown whole, paused.
    void sync_with_session();
    // Live: the span the refresh gave the plots (s).
    void follow(double lower, double upper);
    // Runs last in every refresh: a paused view is redrawn when what it
    // shows changed; the overview and the readout catch up.
    void after_refresh();
    // The record was emptied: back to Live, overview and readout cleared.
    void record_cleared();
    // Runs when the view goes Live (the window redraws the newest samples).
    std::function<void()> on_live;
    // Live: shows [lower, upper] (s) drawn from the record in both plots, the
    // y range fitted or fixed by the scaling choice. `frequency_span`: the
    // frequency's own span, drawn sample by sample from `first` (s, the plot
    // window's oldest sample) on, as the window would be.
    void draw_live(double first, double lower, double upper, bool frequency_span);

    // ------------------------------------------------------------ live span
    // The span Live shows (s): 0 for the frequency's own (10, 5, 2 or 1 s),
    // infinity for the whole record, else that many seconds back from the
    // newest sample.
    double live_span() const;
    // The choice as its text in the list ("1 min", "Whole record", …), for
    // keeping between runs; an unknown text leaves the choice as it is.
    QString live_span_choice() const;
    void set_live_span_choice(const QString& text);
    QComboBox* live_span_combo() const { return live_span_combo_; }

    // ------------------------------------------------------------ clock time
    // The time axis and the readout in local clock time (HH:mm:ss, with the
    // date where the span crosses midnight) instead of seconds from the
    // record's start; seconds while the record's start is unknown.
    bool clock_time() const;
    void set_clock_time(bool on);
    QCheckBox* clock_time_check() const { return clock_check_; }
    // Whether the plots show the raw min/max envelope with a note that it is
    // not filtered (filtering on, more samples than pixels).
    bool raw_envelope_note_shown() const;

    // ------------------------------------------------------------ span
    // The span selected for its statistics (Alt+drag, or typed), shaded on
    // both plots; none when nothing is selected.
    const std::optional<Span>& selection() const { return selection_; }
    void set_selection(std::optional<Span> span);
    // An Alt+drag selected `span` (s); `done` once the button is released.
    std::function<void(Span span, bool done)> on_span_selected;

    // The time (s) of the sample the readout's cursor last stood on while the
    // view was paused; none since the view was last live or cleared.
    std::optional<double> cursor_time() const { return cursor_time_; }

    // The readout for time `t` (s): the nearest sample; none when empty.
    std::optional<Readout> readout_at(double t) const;
    // The text the readout label shows for `r`.
    QString readout_text(const Readout& r) const;
    // Draws the paused view now (normally done by after_refresh when needed).
    void redraw_paused();
    // Redraws the overview's curves from the whole record now (a refresh
    // does so at most once a second).
    void redraw_overview() { update_overview(true); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Gestures;  // the view as the gesture helpers' target

    int plot_index(QObject* widget) const;
    void show_paused_state();
    void pause_at_screen();
    void set_view(Span range);
    void zoom_time(double factor, double around);
    void zoom_values(int index, double factor, double around);
    void zoom_to_box(int index, Span keys, double low, double high);
    void hover(int plot, int x);
    processing::FilterSettings filter_settings() const;
    void draw_channel(int channel, bool filtered_samples, std::optional<double> from = std::nullopt);
    // Draws `view` from the record into both plots (see draw_live).
    // With `samples_from`, sample by sample from that time (s) on.
    void draw_from_record(Span view, std::optional<double> samples_from);
    void show_raw_note(bool shown);
    // Gives both time axes the clock origin when clock time is on.
    void apply_time_format();
    void fit_or_fix_y(int channel);
    void update_overview(bool data);
    void place_marker();
    void update_readout();
    void request_plots_redraw();
    void update_placeholder();

    session::RecordingSession* session_;
    std::array<ChannelPlot, 2> plots_;
    QCustomPlot* overview_ = nullptr;
    std::array<QCPGraph*, 2> overview_lines_{};
    QCPItemRect* marker_ = nullptr;
    std::array<QCPItemStraightLine*, 2> cursors_{};
    std::array<QCPItemRect*, 2> selection_marks_{};
    std::optional<Span> selection_;
    std::optional<double> cursor_time_;
    QHBoxLayout* bar_ = nullptr;
    QPushButton* pause_btn_ = nullptr;
    QComboBox* live_span_combo_ = nullptr;
    QCheckBox* clock_check_ = nullptr;
    std::array<QCPItemText*, 2> raw_notes_{};
    QLabel* state_label_ = nullptr;
    QLabel* readout_label_ = nullptr;
    QLabel* placeholder_ = nullptr;
    QRubberBand* band_ = nullptr;

    Viewport viewport_;
    std::array<bool, 2> shown_{true, true};
    std::array<bool, 2> manual_y_{false, false};
    std::optional<double> half_range_;  // °C; none: AutoScale
    bool was_connected_ = false;
    std::uint64_t seen_record_ = 0;  // the store's record this view last took up
    std::size_t overview_count_ = 0;
    Span marker_span_;  // s, where the overview's marker was last placed
    std::chrono::steady_clock::time_point overview_drawn_{};

    std::unique_ptr<Gestures> gestures_;
    std::unique_ptr<PlotGestures> plot_gestures_;
    std::unique_ptr<OverviewGestures> overview_gestures_;
    int hover_plot_ = -1;
    int hover_x_ = 0;

    // Reused between frames.
    processing::Envelope envelope_;
    processing::Envelope overview_envelope_;
    processing::FilteredSpan span_;
    processing::Polyline line_;
    mutable processing::ReadoutQuery readout_;
};

}  // namespace halvorn::app
