/*
 * Computes and shows statistics for a span of the record without holding up the window. The spin
 * boxes are the single source of the span: set_span(), refresh() and edits all end in request(),
 * which freezes the fields and the record's state into a Request. start() hands that to one worker
 * thread, which copies and prepares the record or reuses the cached one, and posts a Result to
 * finish(). finish() stores it, then starts the waiting request or calls show_result(). One worker
 * runs at a time and one request at most waits, the newest.
 */
#include "app/span_statistics_panel.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "session/gui_poster.h"
#include "session/recording_session.h"

Q_LOGGING_CATEGORY(lcSpanStatistics, "halvorn.app.span_statistics")

namespace halvorn::app {

namespace {

constexpr std::size_t kPiece = 65'536;  // samples copied per hold of the store's lock

// The table's rows, top to bottom.
enum Row {
    samples_row,
    duration_row,
    min_row,
    min_time_row,
    max_row,
    max_time_row,
    mean_row,
    stddev_row,
    pkpk_row,
    slope_row,
    above_row,
    below_row,
    row_count
};

// How long the gaps between rows [first, last) last (s): the time from the
// sample before each gap to the one after it.
double gaps_within(const processing::StatisticsRecord& record, std::size_t first, std::size_t last) {
    double total = 0.0;
    for (const std::size_t g : record.gaps) {
        // A gap's index is that of the first sample after it. For rows [10, 20) a gap at 15 adds
        // time[15] - time[14], while one at 10 lies before the span's first sample and does not
        // count.
        if (g > first && g < last && g < record.time.size()) total += record.time[g] - record.time[g - 1];
    }
    return total;
}

// A span across a gap says how much of it holds data: "265.000 (207.000 of data)".
QString duration_text(double duration_s, double gaps_s) {
    const QString whole = QString::number(duration_s, 'f', 3);
    if (gaps_s <= 0.0) return whole;
    // With a duration of 265 s and 58 s of gaps, 207 s hold data. The lower limit of 0 keeps
    // rounding from showing a negative time.
    return QStringLiteral("%1 (%2 of data)").arg(whole, QString::number(std::max(0.0, duration_s - gaps_s), 'f', 3));
}

// Longer channel names are shortened in the column titles (the whole name
// is the title's tooltip and goes with Copy).
constexpr int kTitleChars = 24;

// A value that does not exist shows as a dash, so it cannot be read as 0.
QString degrees(const std::optional<double>& v) { return v ? QString::number(*v, 'f', 4) : QStringLiteral("—"); }
QString seconds(const std::optional<double>& v) { return v ? QString::number(*v, 'f', 3) : QStringLiteral("—"); }

}  // namespace

// All the worker needs from the fields and the session, read beforehand on the window's thread, so
// the worker does not touch a widget.
struct SpanStatisticsPanel::Request {
    double from = 0.0, to = 0.0, threshold = 0.0;
    RecordKey key;
    std::vector<std::size_t> gaps;
};

// What the worker hands back. The record is kept by finish() for later requests, even when no
// statistics came with it.
struct SpanStatisticsPanel::Result {
    RecordKey key;
    std::shared_ptr<const processing::StatisticsRecord> record;
    std::optional<processing::SpanStatistics> statistics;  // none: the record changed while it was copied
};

// The table's header items must exist before set_column_titles() writes to them, and show_result()
// comes last because it uses the buttons, the table and the summary.
SpanStatisticsPanel::SpanStatisticsPanel(session::RecordingSession* session, QWidget* parent)
    : QDialog(parent), session_(session), poster_(std::make_shared<session::GuiPoster>(this)) {
    setWindowTitle(QStringLiteral("Span Statistics"));
    setObjectName(QStringLiteral("span_statistics"));
    auto* layout = new QVBoxLayout(this);

    auto* fields = new QHBoxLayout;
    const auto time_field = [this](const QString& tip) {
        auto* box = new QDoubleSpinBox(this);
        box->setDecimals(3);
        box->setRange(-1e9, 1e9);
        box->setSuffix(QStringLiteral(" s"));
        // Without this each typed digit would signal a new value and start a computation; now the
        // signal waits until the entry is finished.
        box->setKeyboardTracking(false);
        box->setToolTip(tip);
        return box;
    };
    from_ = time_field(QStringLiteral("Start of the span, seconds from the record's start"));
    to_ = time_field(QStringLiteral("End of the span, seconds from the record's start"));
    threshold_ = new QDoubleSpinBox(this);
    threshold_->setDecimals(3);
    threshold_->setRange(-1000.0, 2000.0);
    threshold_->setValue(25.0);
    threshold_->setSuffix(QStringLiteral(" °C"));
    threshold_->setKeyboardTracking(false);
    threshold_->setToolTip(QStringLiteral("The limit the time above and below is measured against"));
    from_->setAccessibleName(QStringLiteral("Span from"));
    to_->setAccessibleName(QStringLiteral("Span to"));
    threshold_->setAccessibleName(QStringLiteral("Threshold"));
    fields->addWidget(new QLabel(QStringLiteral("From")));
    fields->addWidget(from_);
    fields->addWidget(new QLabel(QStringLiteral("to")));
    fields->addWidget(to_);
    fields->addSpacing(12);
    fields->addWidget(new QLabel(QStringLiteral("Threshold")));
    fields->addWidget(threshold_);
    fields->addStretch(1);
    layout->addLayout(fields);

    table_ = new QTableWidget(row_count, 4, this);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setAccessibleName(QStringLiteral("Span statistics"));
    for (int c = 0; c < 4; ++c) table_->setHorizontalHeaderItem(c, new QTableWidgetItem);
    set_column_titles({QStringLiteral("Channel 1"), QStringLiteral("Channel 2")});
    table_->setVerticalHeaderLabels({QStringLiteral("Samples"), QStringLiteral("Duration (s)"),
                                     QStringLiteral("Min (°C)"), QStringLiteral("Time of min (s)"),
                                     QStringLiteral("Max (°C)"), QStringLiteral("Time of max (s)"),
                                     QStringLiteral("Mean (°C)"), QStringLiteral("Standard deviation (°C)"),
                                     QStringLiteral("Peak-to-peak (°C)"), QStringLiteral("Slope (°C/min)"),
                                     QStringLiteral("Time above (s)"), QStringLiteral("Time below (s)")});
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table_->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    layout->addWidget(table_, 1);

    summary_ = new QLabel(this);
    summary_->setWordWrap(true);
    layout->addWidget(summary_);

    auto* buttons = new QDialogButtonBox(this);
    copy_btn_ = buttons->addButton(QStringLiteral("Copy"), QDialogButtonBox::ActionRole);
    copy_btn_->setToolTip(QStringLiteral("Put the table on the clipboard as tab-separated text"));
    save_btn_ = buttons->addButton(QStringLiteral("Save Span As…"), QDialogButtonBox::ActionRole);
    save_btn_->setToolTip(QStringLiteral("Save just this span, raw and filtered as a whole-record save filters it"));
    buttons->addButton(QDialogButtonBox::Close);
    layout->addWidget(buttons);
    // Close only hides the panel, so the last result and the cached record are still there when it
    // is shown again.
    QObject::connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::hide);
    QObject::connect(copy_btn_, &QPushButton::clicked, this, [this] { copy_table(); });
    QObject::connect(save_btn_, &QPushButton::clicked, this, [this] {
        if (on_save_span) on_save_span(std::min(from_->value(), to_->value()), std::max(from_->value(), to_->value()));
    });
    // The two ends may be typed in either order: from 30 to 12 is reported as 12 to 30, just as
    // request() reads it.
    const auto edited = [this] {
        if (on_span_edited) on_span_edited(std::min(from_->value(), to_->value()), std::max(from_->value(), to_->value()));
        request();
    };
    QObject::connect(from_, &QDoubleSpinBox::valueChanged, this, edited);
    QObject::connect(to_, &QDoubleSpinBox::valueChanged, this, edited);
    QObject::connect(threshold_, &QDoubleSpinBox::valueChanged, this, [this] { request(); });
    show_result();
}

SpanStatisticsPanel::~SpanStatisticsPanel() {
    // Detached first, so that no posted result reaches a panel that is going away. Then the worker
    // is told to stop and waited for, because it still reads the session's store. It looks for the
    // stop between pieces and before the statistics, so the wait can last as long as one such
    // step.
    poster_->detach();
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
}

void SpanStatisticsPanel::set_span(double from, double to) {
    {
        // Blocked, because each setValue() would otherwise report an edit, the first with a new
        // start and the old end. The single request() below then sees both.
        const QSignalBlocker b1(from_), b2(to_);
        from_->setValue(from);
        to_->setValue(to);
    }
    // Reads the span back from the fields, which round to 3 decimals: a start of 1.23456 s is
    // computed as 1.235 s.
    request();
}

// For when the record or its filter has changed but the span has not: the key made in request()
// shows whether the cached record still fits.
void SpanStatisticsPanel::refresh() { request(); }

void SpanStatisticsPanel::request() {
    const processing::SampleStore& store = session_->store();
    auto r = std::make_unique<Request>();
    r->from = std::min(from_->value(), to_->value());
    r->to = std::max(from_->value(), to_->value());
    r->threshold = threshold_->value();
    // Taken before the gaps, so that gaps added in between can be recognised by their index and
    // dropped below.
    const processing::HistoryMark mark = store.history_mark();
    // Names the exact state of the record and its filter. If one part differs from the cached key,
    // start() copies and prepares the record again; a growing record differs by its size.
    r->key = {mark.record,          mark.size, session_->filtering(), session_->cutoff(),
              session_->sampling_rate(), session_->filter_order()};
    // Gap indexes only grow while the record does; those below the mark are
    // the copied record's.
    r->gaps = store.gaps();
    std::erase_if(r->gaps, [&](std::size_t g) { return g >= mark.size; });
    if (worker_.joinable()) {
        // Replaces a request that was already waiting. While a span is dragged, the positions in
        // between are skipped and the last one is computed.
        pending_ = std::move(r);
        return;
    }
    start(*r);
}

// Expects that no worker is running; assigning over a running one would make the window wait for
// it. The request is copied into the thread, so the caller's may go once this returns.
void SpanStatisticsPanel::start(const Request& request) {
    summary_->setText(QStringLiteral("Computing…"));
    std::shared_ptr<const processing::StatisticsRecord> cached =
        record_ && record_key_ == request.key ? record_ : nullptr;
    const processing::SampleStore* store = &session_->store();
    // The poster is held by a shared pointer, so posting still works if the panel has let go of
    // it. this is used only inside the posted call.
    worker_ = std::jthread([this, poster = poster_, store, request, cached](std::stop_token stop) {
        Result result;
        result.key = request.key;
        result.record = cached;
        try {
            if (!result.record) {
                // Copied in pieces, so the reader never waits long for the store's lock.
                processing::HistorySnapshot history;
                history.reserve(request.key.size);
                processing::HistorySnapshot piece;
                bool whole = true;
                while (history.time.size() < request.key.size) {
                    if (stop.stop_requested()) return;
                    // The rows copied so far are also the index of the next one. For 200,000
                    // samples the pieces are three of 65,536 and a last one of 3,392.
                    const std::size_t first = history.time.size();
                    store->copy_history_since(request.key.record, first,
                                              std::min(kPiece, request.key.size - first), piece);
                    if (piece.time.empty()) {
                        whole = false;  // the record was cleared or replaced meanwhile
                        break;
                    }
                    history.append(piece);
                }
                // A partial copy is dropped, since statistics over part of the record would look
                // like a complete answer.
                if (whole) {
                    result.record = std::make_shared<const processing::StatisticsRecord>(
                        processing::make_statistics_record(std::move(history.time), std::move(history.raw),
                                                           request.gaps, request.key.filtering, request.key.cutoff,
                                                           request.key.order, request.key.default_fs));
                }
            }
            if (result.record && !stop.stop_requested()) {
                result.statistics =
                    processing::span_statistics(*result.record, request.from, request.to, request.threshold);
            }
        } catch (const std::exception& e) {
            // The failure is logged and the result still posted. Without the post, finish() would
            // not run, the worker would stay joinable and later requests would wait for good.
            qCWarning(lcSpanStatistics) << "span statistics failed:" << e.what();
        }
        poster->post([this, result = std::move(result)]() mutable { finish(std::move(result)); });
    });
}

void SpanStatisticsPanel::finish(Result result) {
    // Posting is the worker's last act, so this wait is short. request() takes a joinable worker
    // as a busy one, so it must be joined before a new start.
    if (worker_.joinable()) worker_.join();
    worker_ = std::jthread();
    if (result.record) {
        record_ = result.record;
        record_key_ = result.key;
    }
    // Without statistics the earlier result stays, and show_result() puts it back in place of the
    // computing message.
    if (result.statistics) {
        shown_ = result.statistics;
        shown_gaps_s_ = result.record ? gaps_within(*result.record, result.statistics->first, result.statistics->last)
                                      : 0.0;
        // Kept with the figures, because the session's filter settings may change while this
        // result is still on show.
        shown_filtering_ = result.key.filtering;
        shown_cutoff_ = result.key.cutoff;
    }
    if (pending_) {
        // Moved out first, so pending_ is empty again and can take a newer request. The result
        // just stored is not drawn, as another one follows.
        const std::unique_ptr<Request> next = std::move(pending_);
        start(*next);
        return;
    }
    show_result();
}

void SpanStatisticsPanel::show_result() {
    // Rows are counted as [first, last), so equal ends mean a span without samples and there is
    // nothing to save.
    save_btn_->setEnabled(shown_.has_value() && shown_->last > shown_->first);
    copy_btn_->setEnabled(shown_.has_value());
    if (!shown_) {
        summary_->setText(QStringLiteral("Select a span: Alt+drag on a plot, or type its start and end."));
        for (int r = 0; r < row_count; ++r) {
            for (int c = 0; c < 4; ++c) table_->setItem(r, c, new QTableWidgetItem(QString()));
        }
        return;
    }
    const session::ChannelSetups& setups = session_->record_setups();
    set_column_titles({session::channel_title(0, setups[0]), session::channel_title(1, setups[1])});
    const processing::SpanStatistics& s = *shown_;
    // The order must match set_column_titles(): raw before filtered, the first channel before the
    // second.
    const processing::ChannelStatistics* columns[4] = {&s.raw[0], &s.filtered[0], &s.raw[1], &s.filtered[1]};
    for (int c = 0; c < 4; ++c) {
        const processing::ChannelStatistics& x = *columns[c];
        const QString texts[row_count] = {
            QString::number(qulonglong(x.samples)),
            x.samples ? duration_text(x.duration_s, shown_gaps_s_) : QStringLiteral("—"),
            degrees(x.min),
            seconds(x.min_time),
            degrees(x.max),
            seconds(x.max_time),
            degrees(x.mean),
            degrees(x.stddev),
            degrees(x.peak_to_peak),
            x.slope_per_min ? QString::number(*x.slope_per_min, 'g', 6) : QStringLiteral("—"),
            QString::number(x.time_above_s, 'f', 3),
            QString::number(x.time_below_s, 'f', 3),
        };
        for (int r = 0; r < row_count; ++r) {
            auto* item = new QTableWidgetItem(texts[r]);
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            table_->setItem(r, c, item);
        }
    }
    // Takes the threshold the figures were computed with, not the field, which may have moved on.
    // These labels also go with Copy.
    table_->verticalHeaderItem(above_row)->setText(QStringLiteral("Time above %1 °C (s)").arg(s.threshold));
    table_->verticalHeaderItem(below_row)->setText(QStringLiteral("Time below %1 °C (s)").arg(s.threshold));
    fit_columns();
    const QString filter = shown_filtering_ ? QStringLiteral("filtered at %1 Hz").arg(shown_cutoff_, 0, 'f', 2)
                                            : QStringLiteral("filtering is off: filtered columns are the raw values");
    summary_->setText(QStringLiteral("%1 samples from %2 s to %3 s; %4.")
                          .arg(qulonglong(s.last - s.first))
                          .arg(s.from_s, 0, 'f', 3)
                          .arg(s.to_s, 0, 'f', 3)
                          .arg(filter));
}

void SpanStatisticsPanel::set_column_titles(const std::array<QString, 2>& channels) {
    // Two lines, the channel above raw or filtered, so that neither is cut
    // off in a narrow column.
    for (int c = 0; c < 4; ++c) {
        // Columns 0 and 1 belong to the first channel, 2 and 3 to the second; even ones are raw,
        // odd ones filtered.
        const QString& channel = channels[std::size_t(c / 2)];
        const QString kind = c % 2 == 0 ? QStringLiteral("raw") : QStringLiteral("filtered");
        // A name of 30 characters becomes 23 and the ellipsis, 24 in all; one of 24 stays whole.
        const QString shown = channel.size() > kTitleChars ? channel.left(kTitleChars - 1) + QStringLiteral("…") : channel;
        QTableWidgetItem* item = table_->horizontalHeaderItem(c);
        item->setText(shown + QLatin1Char('\n') + kind);
        // The full title in one line is kept beside the shown text, and table_text() reads it from
        // here, so Copy has neither the line break nor the shortening.
        item->setData(Qt::UserRole, channel + QLatin1Char(' ') + kind);
        item->setToolTip(channel + QLatin1Char(' ') + kind);
    }
    fit_columns();
}

// Measures the texts now in the table, so it must run again after titles or figures change. All
// columns get the width of the widest, because the header stretches them evenly.
void SpanStatisticsPanel::fit_columns() {
    // Every column at least as wide as its widest title line or figure; the
    // table (and with it the panel) widens to hold them.
    QHeaderView* header = table_->horizontalHeader();
    const QFontMetrics title_metrics(header->font());
    const QFontMetrics cell_metrics(table_->font());
    int widest = 0;
    for (int c = 0; c < table_->columnCount(); ++c) {
        // A title has two lines and each is measured alone; as one string the width would be far
        // too large.
        for (const QString& line : table_->horizontalHeaderItem(c)->text().split(QLatin1Char('\n'))) {
            widest = std::max(widest, title_metrics.horizontalAdvance(line));
        }
        for (int r = 0; r < table_->rowCount(); ++r) {
            if (const QTableWidgetItem* item = table_->item(r, c)) {
                widest = std::max(widest, cell_metrics.horizontalAdvance(item->text()));
            }
        }
    }
    const int section = widest + 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) + 12;
    header->setMinimumSectionSize(section);
    const int vertical = table_->verticalHeader()->sizeHint().width();
    const int frame = 2 * table_->frameWidth() + 2;
    // At least 620 pixels. With sections of 140, row labels of 150 and a frame of 4, the table
    // needs 150 + 4 * 140 + 4 = 714 and gets that.
    table_->setMinimumWidth(std::max(620, vertical + table_->columnCount() * section + frame));
    // Every figure in sight, without a scroll bar.
    table_->setMinimumHeight(header->sizeHint().height() + table_->verticalHeader()->length() + frame);
}

QString SpanStatisticsPanel::table_text() const {
    QStringList lines;
    // The first header cell is empty and stands above the row labels, so the titles line up with
    // their columns when pasted into a spreadsheet.
    QStringList header{QString()};
    for (int c = 0; c < table_->columnCount(); ++c) {
        header << table_->horizontalHeaderItem(c)->data(Qt::UserRole).toString();
    }
    lines << header.join(QLatin1Char('\t'));
    for (int r = 0; r < table_->rowCount(); ++r) {
        QStringList fields{table_->verticalHeaderItem(r)->text()};
        for (int c = 0; c < table_->columnCount(); ++c) {
            const QTableWidgetItem* item = table_->item(r, c);
            // A missing cell still gives an empty field, or the rest of the row would shift to the
            // left.
            fields << (item ? item->text() : QString());
        }
        lines << fields.join(QLatin1Char('\t'));
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void SpanStatisticsPanel::copy_table() const { QGuiApplication::clipboard()->setText(table_text()); }

}  // namespace halvorn::app
