#pragma once
// The record read like a lab notebook: notes on the timeline, the span
// statistics panel with the span selected on the plots, and "Save Span
// As…". Notes are drawn as labelled vertical markers on both plots and as
// ticks on the overview strip, and listed in "Notes" (double-click shows the
// paused view there; Edit…, Delete). It ties the record view's Alt+drag
// selection to the panel and the panel's typed span back to the plots; the
// window only creates it and offers its actions in the menu and the bar.
//
// GUI thread only.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/span_statistics_panel.h"
#include "session/recording_session.h"

class QCPItemLine;
class QCPItemStraightLine;
class QCPItemText;
class QPushButton;
class QTableWidget;
class QWidget;

namespace halvorn::app {

class MessageBoxes;
class RecordView;

class NotebookView : public QObject {
public:
    NotebookView(session::RecordingSession& session, RecordView& view, std::function<MessageBoxes&()> boxes, QWidget* window,
                 QObject* parent);
    // The panel's worker reads the session's record: it ends first.
    ~NotebookView() override;

    // Opens the statistics panel for the selected span, or for the span the
    // plots show when none is selected (pausing a live view first).
    void show_span_statistics();
    SpanStatisticsPanel* span_panel();

    // Asks for a file and saves the span [from, to] (s) there.
    void save_span_as(double from, double to);
    // The file "Save Span As…" proposes: Save's time-stamped name in Save's
    // folder, with the span's times after it, as CSV.
    QString proposed_span_path(double from, double to) const;
    // Saves [from, to] to `path` in the background, filtered as a save of the
    // whole record filters it; false when nothing was started (a box says why).
    bool save_span(const QString& path, session::SaveFormat format, double from, double to);

    // ------------------------------------------------------------ notes
    // "Add Note…" (Ctrl+M, the Record menu, the button beside Pause): asks
    // for the text of a note at the newest sample while live, at the
    // readout cursor's time while paused (the middle of the view when the
    // cursor was not on a plot); the time can be corrected in the dialog.
    void add_note();
    // The time "Add Note…" proposes (s); none while the record is empty.
    std::optional<double> note_time() const;
    // Adds a note at `time_s` (s); a box says when its file could not take it.
    void add_note_at(double time_s, const QString& text);
    void edit_note(std::int64_t id, const QString& text);
    void delete_note(std::int64_t id);
    // Opens the notes list.
    void show_notes();
    QTableWidget* notes_table() const { return notes_table_; }
    QDialog* notes_dialog() const { return notes_dialog_; }
    // Shows the paused view around note `id`'s time (the view's width kept).
    void jump_to_note(std::int64_t id);
    QPushButton* add_note_button() const { return add_note_btn_; }

private:
    void draw_notes();
    // Fits the note labels of plot `channel` into the lane above its data
    // area, each elided to the room before the next note; run after every
    // layout of the plot, when the time axis' pixels are known.
    void lay_out_note_labels(int channel);
    void fill_notes_table();
    // Tells the user that a change was kept but not written to the file.
    void report(const std::optional<QString>& failure);

    session::RecordingSession& session_;
    RecordView& view_;
    // The window's boxes as they are at the moment (tests replace them).
    std::function<MessageBoxes&()> boxes_;
    QWidget* window_;
    QPointer<SpanStatisticsPanel> panel_;
    QPushButton* add_note_btn_ = nullptr;
    QPointer<QDialog> notes_dialog_;
    QTableWidget* notes_table_ = nullptr;
    // The markers of the notes on the plots (line and label per plot) and
    // their ticks on the overview.
    std::vector<QCPItemStraightLine*> note_lines_;
    struct NoteLabel {
        QCPItemText* item;
        double time_s;
        QString text;  // in full; the label shows as much as fits
    };
    std::array<std::vector<NoteLabel>, 2> note_labels_;  // per plot, by time
    std::vector<QCPItemLine*> note_ticks_;
};

}  // namespace halvorn::app
