#pragma once
// The user's setup of the two channels: a name each ("Inlet", "Outlet") and
// an optional calibration, gain and offset, applied after the board's
// conversion (°C = gain · V · 13.33 + offset). The defaults (no name, gain
// 1, offset 0) leave every text and file as the program writes it without
// a setup. Kept between runs in the settings; each recording file holds the
// setup in force when it began and every change, as "channel setup" events
// (detail: the whole setup as JSON), so an opened recording tells what was
// applied.

#include <QString>

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "export/workbook_export.h"
#include "processing/per_channel.h"
#include "recording/recording_reader.h"

namespace halvorn::session {

struct ChannelSetup {
    QString name;         // empty: none
    double gain = 1.0;
    double offset = 0.0;  // °C
    bool is_default() const { return name.isEmpty() && gain == 1.0 && offset == 0.0; }
    bool operator==(const ChannelSetup&) const = default;
};
using ChannelSetups = processing::PerChannel<ChannelSetup>;

bool all_default(const ChannelSetups& setups);

// A name as it is kept: one line (it heads a CSV comment line and a plot),
// whitespace collapsed, at most 40 characters.
QString tidy_channel_name(const QString& name);

// "Channel 1", or "Channel 1 — Inlet" with a name (channel from 0).
QString channel_title(int channel, const ChannelSetup& setup);
QString channel_title(int channel, const QString& name);

// The two-point calibration: readings r1, r2 (°C as the board's conversion
// gives them) taken at the known temperatures k1, k2 (°C) give the gain and
// offset that turn r1 into k1 and r2 into k2. None when the readings are
// equal or a value is not finite, or the gain comes out at 0.
struct TwoPoint {
    double gain = 1.0;
    double offset = 0.0;
};
std::optional<TwoPoint> two_point_calibration(double r1, double k1, double r2, double k2);

// The setup as an event's detail, and back (none for a detail that cannot
// be read; missing fields take the defaults).
QString setup_detail(const ChannelSetups& setups);
std::optional<ChannelSetups> setups_from_detail(const std::string& detail);
// The setup a recording was taken with: its last "channel setup" event, or
// the defaults when it has none.
ChannelSetups recorded_setups(const std::vector<recording::RecordedEvent>& events);

// The Info sheet's lines for a setup that is not the default: per channel,
// its name, gain and offset. None for the defaults.
void add_setup_rows(std::vector<exporting::InfoRow>& info, const ChannelSetups& setups);

// A calibration changed within a record: the samples from `first_sample`
// (index into the record) on have the new one. `text` says what changed,
// per channel ("Channel 1 — Inlet: gain 1, offset 0.5 °C"); `local_time` is
// when, ISO 8601 with the UTC offset (empty where unknown).
struct CalibrationChange {
    std::size_t first_sample = 0;
    QString text;
    QString local_time;
};
// What changed between two setups' calibrations; channels whose gain and
// offset stayed are left out. Empty when no calibration changed.
QString calibration_change_text(const ChannelSetups& before, const ChannelSetups& after);
// The changes a recording's events hold: each "channel setup" event after
// the record's first sample whose calibration differs from the one before.
std::vector<CalibrationChange> calibration_changes(const std::vector<recording::RecordedEvent>& events);
// A change's place in the record: the time (s) of its first sample, or,
// while that sample has not come (the record ended first), of the newest;
// `time_of(i)` gives sample i's time, none past the record's end.
double calibration_change_time(const CalibrationChange& change,
                               const std::function<std::optional<double>(std::size_t)>& time_of);
// The Info sheet's lines for the changes, one each:
// "Calibration changed" → "from 67.9 s: Channel 1: gain 1, offset 0.5 °C".
void add_calibration_rows(std::vector<exporting::InfoRow>& info, const std::vector<CalibrationChange>& changes,
                          const std::function<std::optional<double>(std::size_t)>& time_of);
// The changes as rows of the "Events" table (the alarm events' columns),
// in time order with the rows there; the table is added when there is none.
void add_calibration_events(std::vector<exporting::Table>& tables, const std::vector<CalibrationChange>& changes,
                            const std::function<std::optional<double>(std::size_t)>& time_of);

// Kept between runs (QSettings group "channels").
ChannelSetups load_channel_setups();
void keep_channel_setups(const ChannelSetups& setups);

}  // namespace halvorn::session
