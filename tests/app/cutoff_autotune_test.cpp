// The cutoff setting with its slider, and the auto-tune button driving the
// background search.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <algorithm>
#include <random>
#include <vector>

#include "processing/butterworth.h"
#include "tests/app/test_window.h"
#include "tests/support/session_test_access.h"

namespace halvorn::app {
namespace {

using test_support::TestWindow;
using test_support::volts_for;

TEST(Cutoff, WrittenValuesAreKeptAsWrittenAndTheSliderFollows) {
    struct Case {
        double cutoff;    // Hz
        int slider;       // hundredths of a Hz
        const char* label;
    };
    // 0.01 lies below the slider's range; 0.8999999999999999 between its steps.
    for (const Case& c : {Case{0.01, 5, "0.01 Hz"}, Case{0.8999999999999999, 90, "0.90 Hz"},
                          Case{2.5, 250, "2.50 Hz"}}) {
        SCOPED_TRACE(c.cutoff);
        TestWindow w;
        VendraDataAcquisition& app = *w.app;
        app.set_cutoff(c.cutoff);
        QTest::qWait(120);  // a refresh tick or two must not write the slider back

        EXPECT_EQ(app.session->cutoff(), c.cutoff);
        EXPECT_EQ(app.cutoff_slider->value(), c.slider);
        EXPECT_EQ(app.cutoff_value_label->text(), c.label);
    }
}

TEST(Cutoff, MovingTheSliderSetsTheCutoff) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    EXPECT_EQ(app.cutoff_value_label->text(), "1.00 Hz");

    app.cutoff_slider->setValue(250);
    EXPECT_EQ(app.session->cutoff(), 2.5);
    EXPECT_EQ(app.cutoff_value_label->text(), "2.50 Hz");

    app.cutoff_slider->setValue(app.cutoff_slider->minimum());
    EXPECT_EQ(app.session->cutoff(), 0.05);
    EXPECT_EQ(app.cutoff_value_label->text(), "0.05 Hz");
}

TEST(Cutoff, TheNextRefreshFiltersAtTheNewCutoff) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    for (int i = 0; i < 100; ++i) writable_store(*app.session).ingest(i * 0.05, {volts_for(25.0 + noise(random)), 1.0});
    app.update_plots();

    app.cutoff_slider->setValue(30);
    app.update_plots();

    const auto raw = app.session->store().window_snapshot();
    EXPECT_EQ(app.session->store().window_copy().temp[0],
              processing::butter_filtfilt(raw.raw[0], 0.3, app.session->sampling_rate(), 4));
}

TEST(AutoTune, TheButtonSwitchesTheAutoTuneOnAndOff) {
    TestWindow w;
    VendraDataAcquisition& app = *w.app;

    app.autotune_btn->click();
    EXPECT_EQ(app.autotune_btn->text(), "Stop Auto-Tune");
    EXPECT_TRUE(app.session->autotune_running());

    app.autotune_btn->click();
    EXPECT_EQ(app.autotune_btn->text(), "Start Auto-Tune");
    EXPECT_FALSE(app.session->autotune_running());

    // The ended worker's last word leaves the button as it is, also once the
    // auto-tune has been switched on again meanwhile.
    app.autotune_btn->click();
    QTest::qWait(700);
    EXPECT_EQ(app.autotune_btn->text(), "Stop Auto-Tune");
    EXPECT_TRUE(app.session->autotune_running());
    app.autotune_btn->click();
    QTest::qWait(700);
    EXPECT_EQ(app.autotune_btn->text(), "Start Auto-Tune");
    // With an empty window the cutoff never moved.
    EXPECT_EQ(app.session->cutoff(), 1.0);
}

double filtered_noise(const std::vector<double>& raw, double cutoff, double fs) {
    return processing::noise_pkpk(processing::butter_filtfilt(raw, cutoff, fs, 4)).value();
}

TEST(AutoTune, LowersTheCutoffUntilBothChannelsAreQuietAndNeverRaisesIt) {
    struct Case {
        const char* name;
        bool filtering;
        bool channel2_shown;
        bool channel1_noisy;
    };
    for (const Case& c : {Case{"filtering on, both channels noisy", true, true, true},
                          Case{"filtering off", false, true, true},
                          Case{"only the hidden channel 2 is noisy", true, false, false}}) {
        SCOPED_TRACE(c.name);
        TestWindow w;
        VendraDataAcquisition& app = *w.app;
        app.filter_check->setChecked(c.filtering);
        app.ch1_check->setChecked(c.channel2_shown);
        app.session->use_frequency(100);

        // 3 s at 100 Hz of 25 °C and 20 °C with ±0.05 °C of noise.
        std::mt19937 random(11);
        std::uniform_real_distribution<double> noise(-0.05, 0.05);
        for (int i = 0; i < 300; ++i) {
            const double n0 = c.channel1_noisy ? noise(random) : 0.0;
            writable_store(*app.session).ingest(i / 100.0, {volts_for(25.0 + n0), volts_for(20.0 + noise(random))});
        }
        app.update_plots();
        const double fs = app.session->sampling_rate();
        ASSERT_NEAR(fs, 100.0, 1e-6);
        const auto raw = app.session->store().window_snapshot();
        ASSERT_EQ(raw.n, 300u);
        ASSERT_GT(filtered_noise(raw.raw[1], 1.0, fs), 0.005) << "the start cutoff must miss the target";

        app.autotune_btn->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.session->cutoff() < 1.0; }, 10000))
            << "the auto-tune did not lower the cutoff within 10 s";

        // Watch a few more cycles: the cutoff never rises again.
        double lowest = app.session->cutoff();
        for (int i = 0; i < 30; ++i) {
            QTest::qWait(50);
            const double now = app.session->cutoff();
            EXPECT_LE(now, lowest);
            lowest = std::min(lowest, now);
        }
        const double cutoff = app.session->cutoff();
        EXPECT_GE(cutoff, 0.01);
        EXPECT_LE(filtered_noise(raw.raw[0], cutoff, fs), 0.005) << "cutoff " << cutoff;
        EXPECT_LE(filtered_noise(raw.raw[1], cutoff, fs), 0.005) << "cutoff " << cutoff;
        // The first candidate that met the target: one step higher misses it.
        EXPECT_GT(std::max(filtered_noise(raw.raw[0], cutoff + 0.05, fs),
                           filtered_noise(raw.raw[1], cutoff + 0.05, fs)),
                  0.005)
            << "cutoff " << cutoff;
        EXPECT_EQ(app.autotune_btn->text(), "Stop Auto-Tune");
        EXPECT_EQ(app.filter_enabled.get(), c.filtering);

        app.autotune_btn->click();
        EXPECT_FALSE(app.session->autotune_running());
    }
}

}  // namespace
}  // namespace halvorn::app
