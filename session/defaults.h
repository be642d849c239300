#pragma once
// The program's start-up settings, each stated once. The window shows them,
// the session works with them; nobody else writes a copy.

#include <array>
#include <cstdint>

namespace halvorn::session::defaults {

inline constexpr double conversion_factor = 13.33;  // °C per V of a board reading
inline constexpr double sampling_rate_hz = 20.0;    // assumed until the record shows its own
inline constexpr int frequency_hz = 20;             // the board's frequency at start
inline constexpr std::array<int, 9> available_frequencies{1, 5, 10, 20, 50, 100, 250, 500, 850};
inline constexpr double cutoff_hz = 1.0;            // low-pass cutoff at start
inline constexpr int filter_order = 4;
inline constexpr double target_pkpk = 0.005;        // °C, the auto-tune's noise target
inline constexpr std::int32_t baud_rate = 1'000'000;
inline constexpr int frequency_after_connect_ms = 500;  // lets the reader settle before the command
inline constexpr int reader_stop_wait_ms = 1000;        // bounded wait for a line being stored when the reader stops
inline constexpr int reader_drain_wait_ms = 1000;       // bounded wait for the lines the port holds at a record's end

}  // namespace halvorn::session::defaults
