#include "app/notebook_view.h"

#include <QDir>
#include <QFileDialog>

#include <algorithm>
#include <cmath>

#include "app/message_boxes.h"
#include "app/record_view.h"

namespace halvorn::app {

NotebookView::NotebookView(session::RecordingSession& session, RecordView& view, std::function<MessageBoxes&()> boxes,
                           QWidget* window, QObject* parent)
    : QObject(parent), session_(session), view_(view), boxes_(std::move(boxes)), window_(window) {
    // A dragged selection updates the figures as it moves; the panel opens
    // once the button is released.
    view_.on_span_selected = [this](Span span, bool done) {
        SpanStatisticsPanel* panel = span_panel();
        panel->set_span(span.lower, span.upper);
        if (done) {
            panel->show();
            panel->raise();
        }
    };
}

NotebookView::~NotebookView() { delete panel_; }

SpanStatisticsPanel* NotebookView::span_panel() {
    if (!panel_) {
        panel_ = new SpanStatisticsPanel(&session_, window_);
        panel_->setModal(false);
        panel_->on_span_edited = [this](double from, double to) {
            view_.pause();
            view_.set_selection(Span{from, to});
        };
        panel_->on_save_span = [this](double from, double to) { save_span_as(from, to); };
    }
    return panel_;
}

void NotebookView::show_span_statistics() {
    view_.pause();
    const Span span = view_.selection().value_or(Span{view_.view().lower, view_.view().upper});
    view_.set_selection(span);
    SpanStatisticsPanel* panel = span_panel();
    panel->set_span(span.lower, span.upper);
    panel->show();
    panel->raise();
}

void NotebookView::save_span_as(double from, double to) {
    const QString workbook_filter = QStringLiteral("Excel workbook (*.xlsx)");
    const QString csv_filter = QStringLiteral("CSV file (*.csv)");
    QString chosen_filter = csv_filter;
    const QString path =
        QFileDialog::getSaveFileName(panel_ ? static_cast<QWidget*>(panel_.data()) : window_,
                                     QStringLiteral("Save Span As"), QDir::currentPath(),
                                     workbook_filter + QStringLiteral(";;") + csv_filter, &chosen_filter);
    if (path.isEmpty()) return;
    const session::SaveTarget target = session::RecordingSession::save_target_for(path, chosen_filter == csv_filter);
    save_span(QString::fromStdString(target.path.string()), target.format, from, to);
}

bool NotebookView::save_span(const QString& path, session::SaveFormat format, double from, double to) {
    const processing::SampleStore& store = session_.store();
    const std::size_t first = store.index_at_time(std::min(from, to));
    const std::size_t end = store.index_at_time(std::nextafter(std::max(from, to), HUGE_VAL));
    if (end <= first) {
        boxes_().warning(QStringLiteral("No Data"), QStringLiteral("The span holds no samples."));
        return false;
    }
    if (!session_.start_save(path.toStdString(), format, session::SaveSpan{std::min(from, to), std::max(from, to)})) {
        boxes_().warning(QStringLiteral("Save Running"), QStringLiteral("A save is already running."));
        return false;
    }
    return true;
}

}  // namespace halvorn::app
