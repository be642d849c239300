#pragma once
// The record read like a lab notebook: the span statistics panel and the
// span selected on the plots, and "Save Span As…". It ties the record view's
// Alt+drag selection to the panel and the panel's typed span back to the
// plots; the window only creates it and offers its actions in the menu.
//
// GUI thread only.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

#include "app/span_statistics_panel.h"
#include "session/recording_session.h"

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
    // Saves [from, to] to `path` in the background, filtered as a save of the
    // whole record filters it; false when nothing was started (a box says why).
    bool save_span(const QString& path, session::SaveFormat format, double from, double to);

private:
    session::RecordingSession& session_;
    RecordView& view_;
    // The window's boxes as they are at the moment (tests replace them).
    std::function<MessageBoxes&()> boxes_;
    QWidget* window_;
    QPointer<SpanStatisticsPanel> panel_;
};

}  // namespace halvorn::app
