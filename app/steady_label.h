#pragma once
// Labels whose text changes several times a second (the newest readings,
// the noise figures, the rate) without a new layout of the window each time.

#include <QString>

class QLabel;

namespace halvorn::app {

// Shows `text` in `label`. The label keeps a fixed size, at least the size
// it asked for before (its minimum size included) and grown, never shrunk,
// when a text needs more room. A label of fixed size repaints itself alone;
// one that may change size makes the toolkit lay out the whole window again
// at every new text, which costs more than the painting.
void set_steady_text(QLabel* label, const QString& text);

}  // namespace halvorn::app
