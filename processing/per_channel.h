#pragma once
// The one rule for the board's two channels: data that exists once per
// channel is one value of PerChannel<T>, indexed by channel 0 … kChannels − 1,
// and code that treats the channels alike loops over them rather than
// writing each one out. Index 0 is the channel the window, the files and the
// messages call "Channel 1", index 1 is "Channel 2": channel_number() turns
// an index into that user-facing number.
//
// A plain std::array, so it is an aggregate ({a, b} builds one), costs
// nothing over two named fields, and ranges and algorithms take it as it is.
// Header only and Qt-free: every layer may use it.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace halvorn::processing {

inline constexpr std::size_t kChannels = 2;

template <typename T>
using PerChannel = std::array<T, kChannels>;

// The number the program shows for channel index `channel` (0 → 1, 1 → 2).
constexpr int channel_number(std::size_t channel) { return static_cast<int>(channel) + 1; }

// Views of per-channel columns, for the calls that read (or fill in place)
// every channel's values without owning them.
template <typename T>
PerChannel<std::span<const T>> column_views(const PerChannel<std::vector<T>>& columns) {
    PerChannel<std::span<const T>> views;
    for (std::size_t c = 0; c < kChannels; ++c) views[c] = columns[c];
    return views;
}
template <typename T>
PerChannel<std::span<T>> mutable_column_views(PerChannel<std::vector<T>>& columns) {
    PerChannel<std::span<T>> views;
    for (std::size_t c = 0; c < kChannels; ++c) views[c] = columns[c];
    return views;
}

}  // namespace halvorn::processing
