/*
 * Lowers the cutoff step by step until the filtered windows are quiet enough. Each worker cycle
 * reads a snapshot and the present cutoff through the hooks, searches and posts the result. The
 * next cycle reads the cutoff afresh, so it starts from whatever the program then reports.
 */
#include "processing/autotune.h"

#include <algorithm>
#include <limits>

#include "processing/butterworth.h"

namespace halvorn::processing {

namespace {

double noise_after_filter(std::span<const double> raw, double cutoff_hz, double fs_hz, int order) {
    const std::vector<double> filtered = butter_filtfilt(raw, cutoff_hz, fs_hz, order);
    // Fewer than two finite values give no figure; infinity fails any finite target, so an empty
    // channel cannot pass as quiet.
    return noise_pkpk(filtered).value_or(std::numeric_limits<double>::infinity());
}

}  // namespace

SearchResult search_cutoff(const PerChannel<std::span<const double>>& raw, double start_cutoff, double fs_hz,
                           const AutotuneSettings& settings,
                           const std::atomic<bool>& running,
                           const std::function<void(double)>& on_miss) {
    // The start is itself a candidate: a cutoff that already meets the target comes back
    // unchanged.
    double x = start_cutoff;
    // The flag is tested before every candidate so that switching the
    // auto-tune off ends the search within one candidate's filtering.
    while (x >= settings.min_cutoff && running.load()) {
        double noisiest = 0.0;
        for (const std::span<const double> values : raw) {
            noisiest = std::max(noisiest, noise_after_filter(values, x, fs_hz, settings.order));
        }
        if (noisiest <= settings.target_pkpk) return {x, true};
        if (on_miss) on_miss(x);
        x = next_candidate(x, settings.step);
    }
    // From 1.0 by 0.05 the last step lands near 0, so a minimum of 0.01 is returned; a start below
    // the minimum is raised to it.
    return {std::max(settings.min_cutoff, x), false};
}

void run_autotune(const std::atomic<bool>& running, const AutotuneHooks& hooks,
                  const AutotuneSettings& settings) {
    while (running.load()) {
        const WindowSnapshot window = hooks.snapshot();
        if (window.n < settings.min_window) {
            hooks.sleep(settings.wait_too_few);
            continue;
        }
        const double start = hooks.cutoff();
        const double fs = hooks.sampling_rate();
        const SearchResult result =
            search_cutoff(column_views(window.raw), start, fs, settings, running, hooks.candidate_missed);
        // Posted whether found or not: an unsuccessful search still lowers the
        // cutoff to where it stopped.
        hooks.post_cutoff(result.cutoff);
        hooks.sleep(settings.pause);
    }
    // A flag cleared in mid-search still lets that cycle post its cutoff and sleep first.
    hooks.post_stopped();
}

}  // namespace halvorn::processing
