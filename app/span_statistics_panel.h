#pragma once
// "Span Statistics": the figures of a span of the record per channel, raw
// and filtered as the export filters (processing/span_statistics.h), with
// the span typed as start and end times or selected with Alt+drag on the
// plots, a threshold for the time above and below, "Copy" (the table as
// tab-separated text, for a spreadsheet) and "Save Span As…".
//
// The figures are computed on a worker thread: a long record is copied from
// the store in pieces and filtered there, and kept while the record, its
// length and the filter stay the same, so moving the span over it costs only
// the statistics. Requests that arrive while one is computed are merged: the
// newest is computed next. GUI thread only, apart from that worker, which
// reads the store through its lookups and posts its result back.

#include <QDialog>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "processing/span_statistics.h"

class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace halvorn::session {
class GuiPoster;
class RecordingSession;
}  // namespace halvorn::session

namespace halvorn::app {

class SpanStatisticsPanel : public QDialog {
public:
    SpanStatisticsPanel(session::RecordingSession* session, QWidget* parent = nullptr);
    // Stops and joins the worker (within one piece of copying or one filter
    // pass of a stretch).
    ~SpanStatisticsPanel() override;

    // Shows the figures of [from, to] (s): the fields take the span and the
    // figures are computed anew.
    void set_span(double from, double to);
    // Computes the figures of the span in the fields again (the record grew,
    // the cutoff changed).
    void refresh();

    // The span was typed (s): the plots' selection follows it.
    std::function<void(double from, double to)> on_span_edited;
    // "Save Span As…" for [from, to] (s).
    std::function<void(double from, double to)> on_save_span;

    // The figures shown, once computed; none while there are none.
    const std::optional<processing::SpanStatistics>& shown() const { return shown_; }
    // A computation is under way or waiting.
    bool busy() const { return worker_.joinable(); }
    // The table as "Copy" puts it on the clipboard: a header line, then one
    // line per figure, fields separated by tabs, lines by "\n".
    QString table_text() const;
    void copy_table() const;

    QDoubleSpinBox* from_field() const { return from_; }
    QDoubleSpinBox* to_field() const { return to_; }
    QDoubleSpinBox* threshold_field() const { return threshold_; }
    QTableWidget* table() const { return table_; }

private:
    struct Request;
    struct Result;
    void request();
    void start(const Request& request);
    void finish(Result result);
    void show_result();
    // The columns' titles for the channels' titles (Channel 1, or its name).
    void set_column_titles(const std::array<QString, 2>& channels);
    void fit_columns();

    session::RecordingSession* session_;
    std::shared_ptr<session::GuiPoster> poster_;
    QDoubleSpinBox* from_ = nullptr;
    QDoubleSpinBox* to_ = nullptr;
    QDoubleSpinBox* threshold_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* copy_btn_ = nullptr;
    QPushButton* save_btn_ = nullptr;

    std::jthread worker_;
    std::unique_ptr<Request> pending_;
    // The filtered record the last result was computed from, and what it was
    // made of (record, length, filter): reused while they hold.
    std::shared_ptr<const processing::StatisticsRecord> record_;
    struct RecordKey {
        std::uint64_t record = 0;
        std::size_t size = 0;
        bool filtering = false;
        double cutoff = 0.0, default_fs = 0.0;
        int order = 0;
        bool operator==(const RecordKey&) const = default;
    };
    std::optional<RecordKey> record_key_;
    std::optional<processing::SpanStatistics> shown_;
    double shown_gaps_s_ = 0.0;  // s, how long the gaps inside the shown span last
    bool shown_filtering_ = false;
    double shown_cutoff_ = 0.0;
};

}  // namespace halvorn::app
