// Where the running program's CPU time goes while the board streams: the
// application object (main window shown) is connected to board_sim at 850
// samples/s and run through phases that switch parts of the work off through
// the window's own controls and public settings. For each phase it prints the
// CPU use of the process, of the GUI thread and of the other threads (the
// reader), and the GUI thread's time per kind of event, measured around every
// event the GUI thread delivers (QApplication::notify).
//
// usage: bench_gui_cost [--seconds S] [--frequency HZ] [--board PATH]
// The platform defaults to offscreen (QT_QPA_PLATFORM overrides it; run
// under xvfb-run with QT_QPA_PLATFORM=xcb for real drawing).

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QEvent>
#include <QGroupBox>
#include <QMainWindow>
#include <QMetaEnum>
#include <QThread>
#include <qcustomplot.h>

#include <sys/resource.h>

#include <map>
#include <memory>
#include <string>

#include "app/vendra_data_acquisition.h"
#include "bench/whole_program/bench_support.h"

namespace {

using namespace std::chrono_literals;
using halvorn::bench::Clock;

// User plus system time in seconds, for example 1.25 s user and 0.5 s system give 1.75. The
// kernel's counters only grow, so callers subtract two readings. RUSAGE_THREAD means the calling
// thread, so the GUI figure must be read on the GUI thread.
double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Times every event the GUI thread delivers from its event loop (nested
// deliveries count in their outer event), keyed by event type and receiver.
class TimingApplication : public QApplication {
public:
    using QApplication::QApplication;

    // Wall time, not CPU time: a handler that blocks adds its waiting as well.
    struct Cost {
        double seconds = 0.0;
        std::uint64_t count = 0;
    };

    // Events pass straight through while recording is off or on another thread. The thread test
    // also keeps depth_ and the maps, which have no lock, to the GUI thread.
    bool notify(QObject* receiver, QEvent* event) override {
        if (!recording || QThread::currentThread() != thread()) {
            return QApplication::notify(receiver, event);
        }
        // Time spent here is already inside the outer event being timed, so adding it to `costs`
        // would count it twice. Only paint events are noted, in their own map.
        if (depth_ > 0) {
            if (event->type() != QEvent::Paint) return QApplication::notify(receiver, event);
            // Paint events arrive inside a window's update request: which
            // widgets are drawn, how often and at what cost.
            const auto start = Clock::now();
            const bool handled = QApplication::notify(receiver, event);
            Cost& cost = paints[paint_key(receiver)];
            cost.seconds += halvorn::bench::seconds_between(start, Clock::now());
            ++cost.count;
            return handled;
        }
        // Brings depth_ back to 0 on every way out, an exception included. Nested deliveries
        // return before this point, so depth_ is never above 1.
        struct Depth {
            int& depth;
            explicit Depth(int& d) : depth(d) { ++depth; }
            ~Depth() { --depth; }
        } guard(depth_);
        const QEvent::Type type = event->type();
        // A tick is a timer event for a QTimer that is a direct child of `tick_owner`. The moment
        // is taken before the handler runs, so intervals go from start to start, whatever the
        // handler costs.
        if (type == QEvent::Timer && tick_owner != nullptr && receiver->parent() == tick_owner &&
            qobject_cast<QTimer*>(receiver) != nullptr) {
            tick_times.push_back(Clock::now());
        }
        // The key is built before delivery because the handler may delete the receiver, as a
        // deferred delete does. It is also built before the clock starts, so its string work is
        // not charged to the event.
        const std::string key = describe(receiver, type);
        const auto start = Clock::now();
        const bool handled = QApplication::notify(receiver, event);
        Cost& cost = costs[key];
        cost.seconds += halvorn::bench::seconds_between(start, Clock::now());
        ++cost.count;
        return handled;
    }

    bool recording = false;
    // The two maps overlap: a nested paint's time is also in its outer event's entry, so their
    // sums must not be added together.
    std::map<std::string, Cost> costs;   // outermost events
    std::map<std::string, Cost> paints;  // paint events within them

    // Timeouts of the QTimers owned by `tick_owner` (the refresh tick).
    QObject* tick_owner = nullptr;
    std::vector<Clock::time_point> tick_times;
    // Names the program's own widgets (by field name); empty for others.
    std::function<std::string(QObject*)> widget_name;

private:
    // Class name plus the field name if `widget_name` knows the widget, otherwise plus the title
    // for a group box. `widget_name` is tested first because calling an empty std::function
    // throws.
    std::string paint_key(QObject* receiver) const {
        std::string key = receiver->metaObject()->className();
        if (widget_name) {
            if (const std::string name = widget_name(receiver); !name.empty()) return key + " " + name;
        }
        if (const auto* group = qobject_cast<QGroupBox*>(receiver)) {
            key += " \"" + group->title().toStdString() + "\"";
        }
        return key;
    }

private:
    // Gives keys such as "Timer -> QTimer of" and the owner's class. An event type without a name
    // in Qt's enum, such as 1001, appears as its number.
    static std::string describe(QObject* receiver, QEvent::Type type) {
        const char* name = QMetaEnum::fromType<QEvent::Type>().valueToKey(type);
        std::string key = name ? name : std::to_string(int(type));
        key += " -> ";
        key += receiver->metaObject()->className();
        // The program's timers are plain QTimers: name them by their owner.
        if (QObject* parent = receiver->parent(); parent && type == QEvent::Timer) {
            key += " of ";
            key += parent->metaObject()->className();
        }
        return key;
    }

    int depth_ = 0;
};

// `apply` changes only what differs from the phase before, so a phase is defined by its place in
// the list as well as by its own code.
struct Phase {
    const char* name;
    std::function<void()> apply;
};

}  // namespace

int main(int argc, char* argv[]) {
    using namespace halvorn::bench;
    // Qt picks its platform plugin while the application object is built, so this has to come
    // first.
    use_offscreen_unless_set();
    TimingApplication application(argc, argv);
    keep_running_without_windows();
    const QStringList arguments = QCoreApplication::arguments();
    const double seconds = option(arguments, QStringLiteral("--seconds"), "10").toDouble();
    const QString frequency = option(arguments, QStringLiteral("--frequency"), "850");
    const QString board_program =
        option(arguments, QStringLiteral("--board"), QStringLiteral(HALVORN_BOARD_SIM));

    LoggerWindow logger(LoggerWindow::Show::yes);
    auto* app = logger.app.data();
    const auto last_box = [&] { return logger.last_box(); };
    QMainWindow* root = logger.root;
    const auto boxes = [&] { return int(logger.boxes->size()); };
    application.tick_owner = app;
    // Compares pointers with the window's fields at the time of the call. An empty result makes
    // paint_key fall back to the class name or group title.
    application.widget_name = [app](QObject* widget) -> std::string {
        const std::pair<QObject*, const char*> named[] = {
            {app->current_temp_label[0], "current_temp_label[0]"},
            {app->current_temp_label[1], "current_temp_label[1]"},
            {app->status_bar, "status_bar"},
            {app->sampling_label, "sampling_label"},
            {app->ch1_noise_lbl, "ch1_noise_lbl"},
            {app->ch2_noise_lbl, "ch2_noise_lbl"},
            {app->current_freq_label, "current_freq_label"},
            {app->ax0.axes, "ax0"},
            {app->ax1.axes, "ax1"},
        };
        for (const auto& [object, name] : named) {
            if (object == widget) return name;
        }
        return {};
    };
    // The same text selects the entry here, sets the board's rate and forms the command awaited
    // after connecting. findText gives -1 for a text not in the list, which clears the selection.
    app->freq_combo->setCurrentIndex(app->freq_combo->findText(frequency));

    BoardSim board({QStringLiteral("--frequency"), frequency}, board_program);
    const std::optional<QString> device = device_of(board);
    if (!device) {
        std::fprintf(stderr, "board_sim did not announce its device\n");
        return 1;
    }
    app->port_combo->setEditText(*device);

    // Kept so that the phase after the one without refresh can put the interval back.
    const double refresh_interval = app->plot_update_interval;
    // Settings carry over from phase to phase: the filter switched off in the third stays off
    // through the pen phase and returns in the fifth. Moving or removing an entry changes what the
    // later ones measure.
    const std::vector<Phase> phases = {
        {"idle, not connected", [] {}},
        {"connected, both curves, filter on",
         [&] {
             app->connect();
             run_until([&] { return board.received_command(QStringLiteral("f") + frequency); }, 5s);
             run_for(2s);
         }},
        {"filter off", [&] { app->filter_check->setChecked(false); }},
        {"filter off, curves drawn with a 1 px pen instead of 2 px",
         [&] {
             for (const auto* plot : {&app->ax0, &app->ax1}) {
                 QPen pen = plot->line->pen();
                 pen.setWidth(1);
                 plot->line->setPen(pen);
             }
         }},
        {"filter on, both curves hidden",
         [&] {
             // Undoes the 1 px pen of the phase before. The width is written out, not saved, so it
             // must match the window's own for later phases to compare with the first connected
             // one.
             for (const auto* plot : {&app->ax0, &app->ax1}) {
                 QPen pen = plot->line->pen();
                 pen.setWidth(2);
                 plot->line->setPen(pen);
             }
             app->filter_check->setChecked(true);
             app->ch0_check->setChecked(false);
             app->ch1_check->setChecked(false);
         }},
        {"curves shown, no refresh (reader updates and tick only)",
         [&] {
             app->ch0_check->setChecked(true);
             app->ch1_check->setChecked(true);
             app->plot_update_interval = 1e9;
         }},
        {"as at first, but the labels the reader updates are not repainted",
         [&] {
             // With refresh back, this phase differs from the first connected one only in the
             // label repaints.
             app->plot_update_interval = refresh_interval;
             for (QWidget* label : {static_cast<QWidget*>(app->current_temp_label[0]),
                                    static_cast<QWidget*>(app->current_temp_label[1]),
                                    static_cast<QWidget*>(app->status_bar)}) {
                 // Stops the paint events only; the labels' text can still be set, so the cost of
                 // setting it stays in the figures.
                 label->setUpdatesEnabled(false);
             }
         }},
        {"connected again as at first",
         [&] {
             // Repeats the first connected setup, so a difference between the two shows drift over
             // the run.
             for (QWidget* label : {static_cast<QWidget*>(app->current_temp_label[0]),
                                    static_cast<QWidget*>(app->current_temp_label[1]),
                                    static_cast<QWidget*>(app->status_bar)}) {
                 label->setUpdatesEnabled(true);
             }
         }},
    };

    std::printf("platform %s, board %s Hz, %.0f s per phase\n",
                QApplication::platformName().toLocal8Bit().constData(),
                frequency.toLocal8Bit().constData(), seconds);
    for (const Phase& phase : phases) {
        phase.apply();
        // Lets the work caused by the switch itself, such as repaints, pass before anything is
        // counted.
        run_for(500ms);
        application.costs.clear();
        application.paints.clear();
        application.tick_times.clear();
        const std::size_t samples_before = app->session->store().size();
        const double process_before = cpu_seconds(RUSAGE_SELF);
        const double gui_before = cpu_seconds(RUSAGE_THREAD);
        const auto start = Clock::now();
        application.recording = true;
        run_for(std::chrono::milliseconds(qint64(seconds * 1000)));
        application.recording = false;
        // Rates and shares use the measured time, since the run may last longer than asked.
        const double elapsed = seconds_between(start, Clock::now());
        const double process = cpu_seconds(RUSAGE_SELF) - process_before;
        const double gui = cpu_seconds(RUSAGE_THREAD) - gui_before;

        std::printf("\n== %s\n", phase.name);
        // Other threads are the process minus the GUI thread: 3 s and 2 s of CPU over 10 s give
        // 30, 20 and 10 %. The process figure can pass 100 % when threads run in parallel.
        std::printf("samples/s %.1f; CPU %% of one core: process %.1f, GUI thread %.1f, other threads %.1f\n",
                    double(app->session->store().size() - samples_before) / elapsed, 100 * process / elapsed,
                    100 * gui / elapsed, 100 * (process - gui) / elapsed);
        std::vector<double> intervals;
        // Starting at 1 pairs each timeout with the one before, so n timeouts give n - 1
        // intervals, and none or one gives an empty list.
        for (std::size_t i = 1; i < application.tick_times.size(); ++i) {
            intervals.push_back(1000 * seconds_between(application.tick_times[i - 1], application.tick_times[i]));
        }
        std::sort(intervals.begin(), intervals.end());
        if (!intervals.empty()) {
            const auto early = std::count_if(intervals.begin(), intervals.end(), [](double ms) { return ms < 50.0; });
            std::printf("refresh tick: %zu timeouts, interval ms min %.2f median %.2f max %.2f, "
                        "%.0f %% under 50 ms\n",
                        application.tick_times.size(), intervals.front(), median(intervals), intervals.back(),
                        100.0 * double(early) / double(intervals.size()));
        }
        // The plots keep this average themselves and it is not reset between phases, so a phase
        // without replots can still show an earlier one's time.
        std::printf("replot time (QCustomPlot average), ms: channel 1 %.2f, channel 2 %.2f\n",
                    app->ax0.axes->replotTime(true), app->ax1.axes->replotTime(true));
        // The map is ordered by key, so its entries are copied out to be ranked by total time.
        std::vector<std::pair<std::string, TimingApplication::Cost>> costs(application.costs.begin(),
                                                                          application.costs.end());
        std::sort(costs.begin(), costs.end(),
                  [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });
        double delivered = 0.0;
        for (const auto& [key, cost] : costs) delivered += cost.seconds;
        std::printf("GUI thread, wall time in event delivery: %.1f %% (per event kind, top 8:)\n",
                    100 * delivered / elapsed);
        for (std::size_t i = 0; i < costs.size() && i < 8; ++i) {
            const auto& [key, cost] = costs[i];
            // For example 1000 deliveries taking 0.5 s in a 10 s phase print 5 %, 100 /s and 0.5
            // ms each. An entry is counted as soon as it is created, so the division never meets a
            // zero count.
            std::printf("  %6.2f %%  %8.1f /s  %8.3f ms each  %s\n", 100 * cost.seconds / elapsed,
                        double(cost.count) / elapsed, 1000 * cost.seconds / double(cost.count),
                        key.c_str());
        }
        std::vector<std::pair<std::string, TimingApplication::Cost>> paints(application.paints.begin(),
                                                                           application.paints.end());
        // Ranked by count, not time, to bring out widgets that are redrawn often even if each
        // paint is cheap.
        std::sort(paints.begin(), paints.end(),
                  [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
        std::printf("widgets painted (most often first, top 8):\n");
        for (std::size_t i = 0; i < paints.size() && i < 8; ++i) {
            const auto& [key, cost] = paints[i];
            std::printf("  %8.1f /s  %8.3f ms each  %s\n", double(cost.count) / elapsed,
                        1000 * cost.seconds / double(cost.count), key.c_str());
        }
        // Shows each phase as it ends, even when the output goes to a pipe or file and is
        // buffered.
        std::fflush(stdout);
    }
    if (boxes() > 0) std::printf("message boxes: %d, last: %s\n", boxes(), last_box().toLocal8Bit().constData());
    delete root;
    board.stop();
    return 0;
}
