#pragma once
// Labels whose text changes several times a second (the newest readings,
// the noise figures, the rate, the status line) at the cost of repainting
// the label alone: no new layout of the window, no repaint of what lies
// behind the label.

#include <QPointer>
#include <QString>

#include <vector>

class QLabel;
class QWidget;

namespace halvorn::app {

// Shows `text` in `label`. The label keeps a fixed size, at least the size
// it asked for before (its minimum size included) and grown, never shrunk,
// when a text needs more room: a label of fixed size repaints itself alone,
// where one that may change size makes the toolkit lay out the whole window
// again at every new text. The room is that of the text with every digit
// written as the font's widest, measured again only when that form changes.
// Once the label is on screen it also paints its own background in the
// colour behind it (see paint_own_background). The label's font is taken to
// stay as it is.
void set_steady_text(QLabel* label, const QString& text);

// Gives `label` an opaque background of the colour its group frame (or the
// window) shows behind it, so a new text repaints the label without the
// toolkit first repainting the frame and the window under it. The colour is
// read from the frame as the style paints it (a group frame may be tinted);
// a label not on screen is left as it is. True when done.
bool paint_own_background(QLabel* label);

// A holder for a label that a layout stretches (the status line): the
// holder takes the layout's room and gives all of it to the label, so the
// label's texts never ask the window for a new layout. The holder is as
// tall as the label wants; its width comes from the layout alone.
QWidget* hold_stretched(QLabel* label, QWidget* parent);

// Texts waiting for the window's next refresh. The session reports readings,
// counts and figures at moments of its own (20 times a second), and each
// label shown at such a moment costs a paint pass and a flush to the X server
// of its own, besides the refresh's. Held here, the texts reach the screen in
// the refresh's pass. A label keeps only its newest text; the texts are shown
// in the order their labels were first posted.
class PendingTexts {
public:
    // `steady`: shown through set_steady_text, otherwise QLabel::setText.
    void post(QLabel* label, const QString& text, bool steady);
    // Shows every waiting text (of labels still alive) and forgets them.
    void show_all();
    bool empty() const { return texts_.empty(); }

private:
    struct Text {
        QPointer<QLabel> label;
        QString text;
        bool steady = false;
    };
    std::vector<Text> texts_;
};

}  // namespace halvorn::app
