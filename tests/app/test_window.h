#pragma once
// What the main-window tests share: the window harness of all window tests
// and a few helpers for reading the plots.

#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <qcustomplot.h>

#include <memory>
#include <utility>
#include <vector>

#include "app/message_boxes.h"
#include "tests/support/gui_test_support.h"
#include "app/vendra_data_acquisition.h"

namespace halvorn::app::test_support {

using halvorn::gui_testing::application;
using halvorn::gui_testing::RecordingBoxes;
using halvorn::gui_testing::ShownBox;

// The window harness every window test uses (tests/support/gui_test_support.h),
// not shown unless a test shows it.
using TestWindow = halvorn::gui_testing::LoggerWindow;

// A curve's points as drawn: times (s) and values (°C).
struct CurvePoints {
    std::vector<double> times;
    std::vector<double> values;
};

inline CurvePoints curve_points(const ChannelPlot& plot) {
    CurvePoints points;
    const auto data = plot.line->data();
    for (auto it = data->constBegin(); it != data->constEnd(); ++it) {
        points.times.push_back(it->key);
        points.values.push_back(it->value);
    }
    return points;
}

// Volts that the store turns into `celsius` at 13.33 °C per V.
inline double volts_for(double celsius) { return celsius / 13.33; }

}  // namespace halvorn::app::test_support
