#include "app/notebook_view.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "app/message_boxes.h"
#include "app/record_view.h"
#include "session/qt_paths.h"

namespace halvorn::app {

namespace {

const QColor kNoteColour(120, 60, 0);
constexpr int kLabelPadding = 3;  // px, each side of a note label's text
constexpr int kLabelGap = 4;      // px, at least, between a label and the next note

// The note lane's font: the legend's, a little smaller than the window's text.
QFont lane_font(const QCustomPlot* axes) { return axes->legend->font(); }

QString time_text(double t) { return QString::number(t, 'f', 3); }

}  // namespace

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
    add_note_btn_ = new QPushButton(QStringLiteral("Add Note…"));
    add_note_btn_->setObjectName(QStringLiteral("add_note_btn"));
    add_note_btn_->setToolTip(
        QStringLiteral("A note at the newest sample (live) or at the cursor's time (paused), kept in the recording (Ctrl+M)"));
    QObject::connect(add_note_btn_, &QPushButton::clicked, this, [this] { add_note(); });
    view_.add_beside_pause(add_note_btn_);
    for (int c = 0; c < 2; ++c) {
        QObject::connect(view_.plot(c).axes, &QCustomPlot::afterLayout, this, [this, c] { lay_out_note_labels(c); });
    }
    QObject::connect(&session_, &session::RecordingSession::notes_changed, this, [this] {
        draw_notes();
        fill_notes_table();
    });
}

NotebookView::~NotebookView() {
    delete panel_;
    delete notes_dialog_;
}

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
                                     QStringLiteral("Save Span As"), proposed_span_path(from, to),
                                     workbook_filter + QStringLiteral(";;") + csv_filter, &chosen_filter);
    if (path.isEmpty()) return;
    const session::SaveTarget target = session::RecordingSession::save_target_for(path, chosen_filter == csv_filter);
    save_span(session::to_qstring(target.path), target.format, from, to);
}

QString NotebookView::proposed_span_path(double from, double to) const {
    // Save's own time-stamped name, in Save's folder, with the span after it.
    const std::variant<session::SaveTarget, QString> whole = session_.default_save_target();
    const auto* target = std::get_if<session::SaveTarget>(&whole);
    if (target == nullptr) return QDir::currentPath();
    const QFileInfo info(session::to_qstring(target->path));
    const QString span = QStringLiteral("_span_%1-%2s")
                             .arg(std::min(from, to), 0, 'f', 1)
                             .arg(std::max(from, to), 0, 'f', 1);
    return info.dir().filePath(info.completeBaseName() + span + QStringLiteral(".csv"));
}

bool NotebookView::save_span(const QString& path, session::SaveFormat format, double from, double to) {
    const processing::SampleStore& store = session_.store();
    const std::size_t first = store.index_at_time(std::min(from, to));
    const std::size_t end = store.index_at_time(std::nextafter(std::max(from, to), HUGE_VAL));
    if (end <= first) {
        boxes_().warning(QStringLiteral("No Data"), QStringLiteral("The span holds no samples."));
        return false;
    }
    if (!session_.start_save(session::to_path(path), format, session::SaveSpan{std::min(from, to), std::max(from, to)})) {
        boxes_().warning(QStringLiteral("Save Running"), QStringLiteral("A save is already running."));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- notes

std::optional<double> NotebookView::note_time() const {
    const processing::TimeRange range = session_.store().time_range();
    if (range.count == 0) return std::nullopt;
    if (!view_.paused()) return range.last;
    if (view_.cursor_time()) return *view_.cursor_time();
    return std::clamp(0.5 * (view_.view().lower + view_.view().upper), range.first, range.last);
}

void NotebookView::add_note() {
    const std::optional<double> t = note_time();
    if (!t) {
        boxes_().warning(QStringLiteral("No Data"), QStringLiteral("A note needs a record to go on."));
        return;
    }
    QDialog dialog(window_);
    dialog.setWindowTitle(QStringLiteral("Add Note"));
    auto* form = new QFormLayout(&dialog);
    auto* time = new QDoubleSpinBox(&dialog);
    time->setDecimals(3);
    time->setRange(-1e9, 1e9);
    time->setSuffix(QStringLiteral(" s"));
    time->setValue(*t);
    auto* text = new QLineEdit(&dialog);
    text->setMaxLength(int(session::NoteBook::kMaxLength));
    text->setPlaceholderText(QStringLiteral("e.g. heater on"));
    form->addRow(QStringLiteral("Time"), time);
    form->addRow(QStringLiteral("Note"), text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    text->setFocus();
    if (dialog.exec() != QDialog::Accepted || text->text().trimmed().isEmpty()) return;
    add_note_at(time->value(), text->text());
}

void NotebookView::report(const std::optional<QString>& failure) {
    if (!failure) return;
    boxes_().warning(QStringLiteral("Note Not Written"),
                     QStringLiteral("The note is kept with the record and saved with it, but its recording file "
                                    "could not take it:\n%1")
                         .arg(*failure));
}

void NotebookView::add_note_at(double time_s, const QString& text) { report(session_.add_note(time_s, text)); }
void NotebookView::edit_note(std::int64_t id, const QString& text) { report(session_.edit_note(id, text)); }
void NotebookView::delete_note(std::int64_t id) { report(session_.delete_note(id)); }

void NotebookView::jump_to_note(std::int64_t id) {
    const session::Note* note = nullptr;
    for (const session::Note& n : session_.notes()) {
        if (n.id == id) note = &n;
    }
    if (note == nullptr) return;
    const double half = 0.5 * (view_.view().upper - view_.view().lower);
    view_.show_span(note->time_s - half, note->time_s + half);
}

void NotebookView::show_notes() {
    if (!notes_dialog_) {
        notes_dialog_ = new QDialog(window_);
        notes_dialog_->setWindowTitle(QStringLiteral("Notes"));
        notes_dialog_->setObjectName(QStringLiteral("notes"));
        auto* layout = new QVBoxLayout(notes_dialog_);
        notes_table_ = new QTableWidget(0, 2, notes_dialog_);
        notes_table_->setHorizontalHeaderLabels({QStringLiteral("Time (s)"), QStringLiteral("Note")});
        notes_table_->setAccessibleName(QStringLiteral("Notes"));
        notes_table_->horizontalHeader()->setStretchLastSection(true);
        notes_table_->verticalHeader()->hide();
        notes_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
        notes_table_->setSelectionMode(QAbstractItemView::SingleSelection);
        notes_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
        notes_table_->setToolTip(QStringLiteral("Double-click a note to show the record there"));
        notes_table_->setMinimumSize(420, 240);
        layout->addWidget(notes_table_, 1);
        auto* buttons = new QDialogButtonBox(notes_dialog_);
        QPushButton* edit = buttons->addButton(QStringLiteral("Edit…"), QDialogButtonBox::ActionRole);
        QPushButton* remove = buttons->addButton(QStringLiteral("Delete"), QDialogButtonBox::ActionRole);
        buttons->addButton(QDialogButtonBox::Close);
        layout->addWidget(buttons);
        const auto selected_id = [this]() -> std::optional<std::int64_t> {
            const int row = notes_table_->currentRow();
            if (row < 0 || notes_table_->item(row, 0) == nullptr) return std::nullopt;
            return notes_table_->item(row, 0)->data(Qt::UserRole).toLongLong();
        };
        QObject::connect(buttons, &QDialogButtonBox::rejected, notes_dialog_, &QDialog::hide);
        QObject::connect(notes_table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
            if (const QTableWidgetItem* item = notes_table_->item(row, 0)) jump_to_note(item->data(Qt::UserRole).toLongLong());
        });
        QObject::connect(edit, &QPushButton::clicked, this, [this, selected_id] {
            const std::optional<std::int64_t> id = selected_id();
            if (!id) return;
            bool ok = false;
            const QString old = notes_table_->item(notes_table_->currentRow(), 1)->text();
            const QString text = QInputDialog::getText(notes_dialog_, QStringLiteral("Edit Note"), QStringLiteral("Note"),
                                                       QLineEdit::Normal, old, &ok);
            if (ok && !text.trimmed().isEmpty()) edit_note(*id, text);
        });
        QObject::connect(remove, &QPushButton::clicked, this, [this, selected_id] {
            if (const std::optional<std::int64_t> id = selected_id()) delete_note(*id);
        });
        fill_notes_table();
    }
    notes_dialog_->show();
    notes_dialog_->raise();
}

void NotebookView::fill_notes_table() {
    if (notes_table_ == nullptr) return;
    const std::vector<session::Note>& notes = session_.notes();
    notes_table_->setRowCount(int(notes.size()));
    for (std::size_t i = 0; i < notes.size(); ++i) {
        auto* time = new QTableWidgetItem(time_text(notes[i].time_s));
        time->setData(Qt::UserRole, qlonglong(notes[i].id));
        time->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        notes_table_->setItem(int(i), 0, time);
        notes_table_->setItem(int(i), 1, new QTableWidgetItem(notes[i].text));
    }
}

void NotebookView::draw_notes() {
    for (auto* item : note_lines_) item->parentPlot()->removeItem(item);
    for (auto& labels : note_labels_) {
        for (const NoteLabel& label : labels) label.item->parentPlot()->removeItem(label.item);
        labels.clear();
    }
    for (auto* item : note_ticks_) item->parentPlot()->removeItem(item);
    note_lines_.clear();
    note_ticks_.clear();
    QCustomPlot* overview = view_.overview();
    std::vector<session::Note> notes = session_.notes();
    std::stable_sort(notes.begin(), notes.end(),
                     [](const session::Note& a, const session::Note& b) { return a.time_s < b.time_s; });
    for (const session::Note& note : notes) {
        for (int c = 0; c < 2; ++c) {
            QCustomPlot* axes = view_.plot(c).axes;
            auto* line = new QCPItemStraightLine(axes);
            line->setObjectName(QStringLiteral("note_marker"));
            line->setPen(QPen(kNoteColour, 1.0, Qt::DashDotLine));
            line->point1->setCoords(note.time_s, 0.0);
            line->point2->setCoords(note.time_s, 1.0);
            line->setSelectable(false);
            note_lines_.push_back(line);
            // In the lane above the data area, its left edge at the note's
            // time: it never covers a curve.
            auto* label = new QCPItemText(axes);
            label->setObjectName(QStringLiteral("note_label"));
            label->position->setTypeX(QCPItemPosition::ptPlotCoords);
            label->position->setTypeY(QCPItemPosition::ptAxisRectRatio);
            label->position->setCoords(note.time_s, 0.0);
            label->setPositionAlignment(Qt::AlignLeft | Qt::AlignBottom);
            label->setClipToAxisRect(false);
            label->setFont(lane_font(axes));
            label->setColor(kNoteColour);
            label->setPadding(QMargins(kLabelPadding, 1, kLabelPadding, 1));
            label->setSelectable(false);
            note_labels_[std::size_t(c)].push_back({label, note.time_s, note.text.simplified()});
        }
        auto* tick = new QCPItemLine(overview);
        tick->setObjectName(QStringLiteral("note_tick"));
        tick->setPen(QPen(kNoteColour, 2.0));
        tick->start->setTypeY(QCPItemPosition::ptAxisRectRatio);
        tick->end->setTypeY(QCPItemPosition::ptAxisRectRatio);
        tick->start->setCoords(note.time_s, 0.0);
        tick->end->setCoords(note.time_s, 0.3);
        tick->setClipToAxisRect(true);
        tick->setSelectable(false);
        note_ticks_.push_back(tick);
    }
    for (int c = 0; c < 2; ++c) {
        QCustomPlot* axes = view_.plot(c).axes;
        // The lane is there while the record has notes; without, the data
        // area keeps its full height.
        QMargins margins = axes->axisRect()->minimumMargins();
        margins.setTop(notes.empty() ? 0 : QFontMetrics(lane_font(axes)).height() + 4);
        axes->axisRect()->setMinimumMargins(margins);
        axes->replot(QCustomPlot::rpQueuedReplot);
    }
    overview->replot(QCustomPlot::rpQueuedReplot);
}

void NotebookView::lay_out_note_labels(int channel) {
    const std::vector<NoteLabel>& labels = note_labels_[std::size_t(channel)];
    if (labels.empty()) return;
    QCustomPlot* axes = view_.plot(channel).axes;
    const QRect rect = axes->axisRect()->rect();
    const QCPAxis* x = axes->xAxis;
    // Left to right: a label starts at its note's marker and runs to the
    // next marker; where its text does not fit there, it ends at its marker
    // instead if the room before it (back to the previous label) is larger.
    // Either way it is shortened to its room, so labels never overlap.
    double taken = rect.left();  // px, where the previous label ends
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const NoteLabel& label = labels[i];
        const double at = x->coordToPixel(label.time_s);
        double next = rect.right();
        for (std::size_t j = i + 1; j < labels.size(); ++j) {
            const double there = x->coordToPixel(labels[j].time_s);
            if (there > at) {
                next = std::min(next, there);
                break;
            }
        }
        const QFontMetrics metrics(label.item->font());
        const int pad = 2 * kLabelPadding;
        const int after = int(std::floor(next - at)) - pad - kLabelGap;
        const int before = int(std::floor(at - taken)) - pad - kLabelGap;
        const int needed = metrics.horizontalAdvance(label.text);
        const bool on_left = needed > after && before > after;
        const QString text = metrics.elidedText(label.text, Qt::ElideRight, std::max(on_left ? before : after, 0));
        // Less than a letter and its ellipsis says nothing: the marker alone
        // shows, the note is in the Notes list.
        const bool fits = at >= rect.left() && at < rect.right() && !text.isEmpty() &&
                          metrics.horizontalAdvance(text) >= metrics.horizontalAdvance(QStringLiteral("M…"));
        label.item->setVisible(fits);
        if (!fits) continue;
        if (label.item->text() != text) label.item->setText(text);
        label.item->setPositionAlignment((on_left ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignBottom);
        taken = on_left ? at : at + metrics.horizontalAdvance(text) + pad;
    }
}

}  // namespace halvorn::app
