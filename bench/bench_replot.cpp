// Redrawing a paused view of a 10,000,000-sample record: the store's envelope
// (or sample) lookup for the span, the curves handed to both plots, and both
// plots replotted at once on a real window. Run it on a display (xvfb-run
// under CI; see docs/performance.md); on the offscreen platform it measures
// the same work without an X server receiving the images.
//
//   xvfb-run -s "-screen 0 1366x768x24" build/bench/bench_replot
//
// Each iteration moves the view by a little, so that every replot draws a
// new span, as a drag or the wheel does.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QMainWindow>
#include <QTest>

#include <cmath>
#include <memory>

#include "app/record_view.h"
#include "app/vendra_data_acquisition.h"
#include "tests/support/session_test_access.h"

namespace {

using halvorn::app::VendraDataAcquisition;

constexpr std::size_t kSamples = 10'000'000;
constexpr double kRate = 850.0;  // Hz: the record spans 11,765 s, about 3 h 16 min

struct Fixture {
    QMainWindow* root = nullptr;
    VendraDataAcquisition* app = nullptr;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture made;
        made.root = new QMainWindow;
        made.app = new VendraDataAcquisition(made.root);
        made.root->resize(1200, 720);
        made.root->show();
        (void)QTest::qWaitForWindowExposed(made.root);
        auto& store = halvorn::writable_store(*made.app->session);
        for (std::size_t i = 0; i < kSamples; ++i) {
            const double t = double(i) / kRate;
            const double wave = std::sin(t * 0.01) + 0.02 * std::sin(double(i) * 12.9898);
            store.ingest(t, {(25.0 + wave) / 13.33, (-5.0 - wave) / 13.33});
        }
        made.app->update_plots();
        made.app->record_view->show_whole_record();
        QApplication::processEvents();
        return made;
    }();
    return f;
}

// Redraws a view `span` seconds wide, moved by 1/1000 of it each time.
void redraw(benchmark::State& state, double span, bool filtering) {
    Fixture& f = fixture();
    f.app->filter_check->setChecked(filtering);
    auto& view = *f.app->record_view;
    const double last = f.app->session->store().time_range().last;
    double from = std::max(0.0, last / 2 - span / 2);
    std::size_t points = 0;
    for (auto _ : state) {
        from += span / 1000;
        view.show_span(from, from + span);
        f.app->ax0.axes->replot(QCustomPlot::rpImmediateRefresh);
        f.app->ax1.axes->replot(QCustomPlot::rpImmediateRefresh);
        points = std::size_t(f.app->ax0.line->data()->size());
    }
    state.counters["points"] = double(points);
    state.counters["columns"] = double(f.app->ax0.axes->axisRect()->width());
}

void BM_RedrawWholeRecord(benchmark::State& state) {
    redraw(state, fixture().app->session->store().time_range().last, false);
}
void BM_RedrawOneHour(benchmark::State& state) { redraw(state, 3600.0, false); }
void BM_RedrawOneMinute(benchmark::State& state) { redraw(state, 60.0, false); }
void BM_RedrawOneSecondRaw(benchmark::State& state) { redraw(state, 1.0, false); }
// Sample form, filtered over the span with padding: at 1 Hz the padding is
// 3·850 samples each side.
void BM_RedrawOneSecondFiltered(benchmark::State& state) { redraw(state, 1.0, true); }
void BM_RedrawOneSecondFilteredLowCutoff(benchmark::State& state) {
    fixture().app->set_cutoff(0.05);  // padding 51,000 samples each side
    redraw(state, 1.0, true);
    fixture().app->set_cutoff(1.0);
}

// The overview strip: the whole record's envelope over the strip's width and
// its replot (done at most once a second while recording).
void BM_OverviewRedraw(benchmark::State& state) {
    Fixture& f = fixture();
    auto& view = *f.app->record_view;
    for (auto _ : state) {
        view.redraw_overview();
        view.overview()->replot(QCustomPlot::rpImmediateRefresh);
    }
    state.counters["points"] = double(view.overview()->graph(0)->data()->size());
}

BENCHMARK(BM_RedrawWholeRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawOneHour)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawOneMinute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawOneSecondRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawOneSecondFiltered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawOneSecondFilteredLowCutoff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverviewRedraw)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
