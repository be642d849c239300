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

// Searches from `start_cutoff` (Hz) downwards in steps of settings.step,
// computed by repeated subtraction, while the candidate is ≥ min_cutoff and
// `running` is set. Both windows are filtered at rate `fs_hz`.
SearchResult search_cutoff(std::span<const double> raw0, std::span<const double> raw1,
                           double start_cutoff, double fs_hz, const AutotuneSettings& settings,
                           const std::atomic<bool>& running);

// What the worker needs from the program; every call may come from the worker's thread.
struct AutotuneHooks {
    std::function<WindowSnapshot()> snapshot;
    std::function<double()> cutoff;          // present cutoff setting, Hz
    std::function<double()> sampling_rate;   // present estimated rate, Hz
    std::function<void(double)> post_cutoff;  // hand a new cutoff to the GUI thread
    std::function<void()> post_stopped;       // hand "worker ended" to the GUI thread
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The worker body: cycles until `running` is clear, then calls post_stopped.
void run_autotune(const std::atomic<bool>& running, const AutotuneHooks& hooks,
                  const AutotuneSettings& settings = {});

}  // namespace halvorn::processing
