#pragma once
// What the main-window tests share: one QApplication on the offscreen
// platform, message boxes that are recorded instead of shown, and a main
// window with its application object that is torn down after each test.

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

// A main window with its application object; deleting the window deletes
// the object, its child.
class TestWindow {
public:
    TestWindow() {
        application();
        root = new QMainWindow;
        app = new VendraDataAcquisition(root);
        app->set_message_boxes(std::make_unique<RecordingBoxes>(boxes));
    }
    ~TestWindow() { delete root.data(); }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    QPointer<QMainWindow> root;
    VendraDataAcquisition* app = nullptr;
    std::shared_ptr<std::vector<ShownBox>> boxes = std::make_shared<std::vector<ShownBox>>();
};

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
