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
#include "app/vendra_data_acquisition.h"

namespace halvorn::app::test_support {

// The process's one QApplication, created on first use.
inline QApplication& application() {
    static QApplication* instance = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "main_window_test";
        static char* argv[] = {name, nullptr};
        auto* created = new QApplication(argc, argv);  // lives until the process ends
        // The tests decide themselves when a loop ends.
        QApplication::setQuitOnLastWindowClosed(false);
        return created;
    }();
    return *instance;
}

struct ShownBox {
    enum class Kind { warning, error, information };
    Kind kind;
    QString title;
    QString text;
};

// Records every box the program asks for; the log outlives the window.
class RecordingBoxes final : public MessageBoxes {
public:
    explicit RecordingBoxes(std::shared_ptr<std::vector<ShownBox>> log) : log_(std::move(log)) {}
    void warning(const QString& title, const QString& text) override {
        log_->push_back({ShownBox::Kind::warning, title, text});
    }
    void error(const QString& title, const QString& text) override {
        log_->push_back({ShownBox::Kind::error, title, text});
    }
    void information(const QString& title, const QString& text) override {
        log_->push_back({ShownBox::Kind::information, title, text});
    }

private:
    std::shared_ptr<std::vector<ShownBox>> log_;
};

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
