#pragma once
// The noise auto-tune: a search downwards from the present cutoff for the
// first cutoff at which both channels' filtered windows are quiet enough,
// and the worker loop that repeats it until switched off.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "processing/sample_store.h"

namespace halvorn::processing {

struct AutotuneSettings {
    double target_pkpk = 0.005;  // °C
    double step = 0.05;          // Hz between candidates
    double min_cutoff = 0.01;    // Hz, lowest candidate and the value posted when none meets the target
    int order = 4;
    std::size_t min_window = 20;  // samples
    std::chrono::milliseconds wait_too_few{200};
    std::chrono::milliseconds pause{500};
};

// Result of one search: the cutoff to post and whether it met the target.
struct SearchResult {
    double cutoff = 0.0;
    bool found = false;
};

// The candidate after `x`: x − step, by plain double subtraction, so that
// repeated steps carry the rounding along (from 1.0 by 0.05 the twentieth
// candidate is 0.049999999999999684, not 0.05).
constexpr double next_candidate(double x, double step) { return x - step; }

// Searches from `start_cutoff` (Hz) downwards in steps of settings.step,
// computed by repeated subtraction, while the candidate is ≥ min_cutoff and
// `running` is set. Both windows (°C) are filtered at each candidate with
// settings.order at rate `fs_hz` (Hz); a candidate is found when the larger of
// the two noise figures is at most settings.target_pkpk (a series without a
// figure counts as infinitely noisy). When none is found, the result is
// max(min_cutoff, x) for the candidate x at which the search stopped: the
// first one below min_cutoff, or the next untried one if `running` was
// cleared. `on_miss`, when given, is called with each candidate that missed
// the target, before the flag is tested again.
SearchResult search_cutoff(const PerChannel<std::span<const double>>& raw, double start_cutoff, double fs_hz,
                           const AutotuneSettings& settings,
                           const std::atomic<bool>& running,
                           const std::function<void(double)>& on_miss = {});

// What the worker needs from the program; every call may come from the worker's thread.
struct AutotuneHooks {
    std::function<WindowSnapshot()> snapshot;
    std::function<double()> cutoff;          // present cutoff setting, Hz
    std::function<double()> sampling_rate;   // present estimated rate, Hz
    std::function<void(double)> post_cutoff;  // hand a new cutoff to the GUI thread
    std::function<void()> post_stopped;       // hand "worker ended" to the GUI thread
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<void(double)> candidate_missed;  // optional: each candidate that missed, Hz
};

// The worker body: cycles until `running` is clear, then calls post_stopped.
// Each cycle: snapshot; below settings.min_window samples sleep wait_too_few
// and start over; otherwise search from hooks.cutoff() at
// hooks.sampling_rate(), post the result's cutoff (found or not) and sleep
// settings.pause. It calls nothing but the hooks.
void run_autotune(const std::atomic<bool>& running, const AutotuneHooks& hooks,
                  const AutotuneSettings& settings = {});

}  // namespace halvorn::processing
