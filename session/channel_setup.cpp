#include "session/channel_setup.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <variant>

#include "recording/journal.h"

namespace halvorn::session {

bool all_default(const ChannelSetups& setups) { return setups[0].is_default() && setups[1].is_default(); }

QString tidy_channel_name(const QString& name) { return name.simplified().left(40); }

QString channel_title(int channel, const ChannelSetup& setup) { return channel_title(channel, setup.name); }

QString channel_title(int channel, const QString& name) {
    const QString base = QStringLiteral("Channel %1").arg(channel + 1);
    return name.isEmpty() ? base : base + QStringLiteral(" — ") + name;
}

std::optional<TwoPoint> two_point_calibration(double r1, double k1, double r2, double k2) {
    if (!std::isfinite(r1) || !std::isfinite(k1) || !std::isfinite(r2) || !std::isfinite(k2) || r1 == r2) {
        return std::nullopt;
    }
    const double gain = (k2 - k1) / (r2 - r1);
    if (!std::isfinite(gain) || gain == 0.0) return std::nullopt;
    return TwoPoint{gain, k1 - gain * r1};
}

QString setup_detail(const ChannelSetups& setups) {
    QJsonArray channels;
    for (const ChannelSetup& s : setups) {
        channels.append(QJsonObject{{QStringLiteral("name"), s.name},
                                    {QStringLiteral("gain"), s.gain},
                                    {QStringLiteral("offset_c"), s.offset}});
    }
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("channels"), channels}}).toJson(QJsonDocument::Compact));
}

std::optional<ChannelSetups> setups_from_detail(const std::string& detail) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(detail), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonArray channels = doc.object().value(QStringLiteral("channels")).toArray();
    if (channels.size() != 2) return std::nullopt;
    ChannelSetups out;
    for (int c = 0; c < 2; ++c) {
        const QJsonObject o = channels[c].toObject();
        // A file may come from anywhere: its name must not break a CSV line.
        out[std::size_t(c)].name = tidy_channel_name(o.value(QStringLiteral("name")).toString());
        out[std::size_t(c)].gain = o.value(QStringLiteral("gain")).toDouble(1.0);
        out[std::size_t(c)].offset = o.value(QStringLiteral("offset_c")).toDouble(0.0);
        if (!std::isfinite(out[std::size_t(c)].gain) || !std::isfinite(out[std::size_t(c)].offset)) return std::nullopt;
    }
    return out;
}

ChannelSetups recorded_setups(const std::vector<recording::RecordedEvent>& events) {
    ChannelSetups setups;
    for (const recording::RecordedEvent& e : events) {
        if (e.kind != recording::event_kind::channel_setup) continue;
        if (const auto read = setups_from_detail(e.detail)) setups = *read;
    }
    return setups;
}

void add_setup_rows(std::vector<exporting::InfoRow>& info, const ChannelSetups& setups) {
    if (all_default(setups)) return;
    for (int c = 0; c < 2; ++c) {
        const ChannelSetup& s = setups[std::size_t(c)];
        const std::string channel = "Channel " + std::to_string(c + 1);
        info.push_back({channel + " name", s.name.isEmpty() ? std::string("none") : s.name.toStdString()});
        info.push_back({channel + " calibration gain", s.gain});
        info.push_back({channel + " calibration offset (°C)", s.offset});
    }
}

QString calibration_change_text(const ChannelSetups& before, const ChannelSetups& after) {
    QStringList parts;
    for (int c = 0; c < 2; ++c) {
        const ChannelSetup& a = before[std::size_t(c)];
        const ChannelSetup& b = after[std::size_t(c)];
        if (a.gain == b.gain && a.offset == b.offset) continue;
        parts << QStringLiteral("%1: gain %2, offset %3 °C")
                     .arg(channel_title(c, b))
                     .arg(QString::number(b.gain, 'g', 10), QString::number(b.offset, 'g', 10));
    }
    return parts.join(QStringLiteral("; "));
}

std::vector<CalibrationChange> calibration_changes(const std::vector<recording::RecordedEvent>& events) {
    std::vector<CalibrationChange> changes;
    ChannelSetups in_force;
    for (const recording::RecordedEvent& e : events) {
        if (e.kind != recording::event_kind::channel_setup) continue;
        const auto read = setups_from_detail(e.detail);
        if (!read) continue;
        const QString text = calibration_change_text(in_force, *read);
        // The setup a record begins with is no change within it.
        if (e.sample_seq > 0 && !text.isEmpty()) {
            const QDateTime when = QDateTime::fromString(QString::fromStdString(e.time_utc), Qt::ISODateWithMs);
            changes.push_back({std::size_t(e.sample_seq), text,
                               when.isValid() ? when.toLocalTime().toOffsetFromUtc(when.toLocalTime().offsetFromUtc())
                                                    .toString(Qt::ISODateWithMs)
                                              : QString()});
        }
        in_force = *read;
    }
    return changes;
}

double calibration_change_time(const CalibrationChange& change,
                               const std::function<std::optional<double>(std::size_t)>& time_of) {
    if (const auto t = time_of(change.first_sample)) return *t;
    if (change.first_sample > 0) {
        if (const auto t = time_of(change.first_sample - 1)) return *t;
    }
    return 0.0;
}

void add_calibration_rows(std::vector<exporting::InfoRow>& info, const std::vector<CalibrationChange>& changes,
                          const std::function<std::optional<double>(std::size_t)>& time_of) {
    for (const CalibrationChange& change : changes) {
        const double t = calibration_change_time(change, time_of);
        info.push_back({"Calibration changed",
                        QStringLiteral("from %1 s: %2").arg(t, 0, 'f', 1).arg(change.text).toStdString()});
    }
}

void add_calibration_events(std::vector<exporting::Table>& tables, const std::vector<CalibrationChange>& changes,
                            const std::function<std::optional<double>(std::size_t)>& time_of) {
    if (changes.empty()) return;
    auto events = std::find_if(tables.begin(), tables.end(), [](const exporting::Table& t) { return t.name == "Events"; });
    if (events == tables.end()) {
        exporting::Table table;
        table.name = "Events";
        table.header = {"Time (local)", "Record time (s)", "Event", "Rule", "Channel", "Value", "Limit", "Unit", "Message"};
        tables.insert(tables.begin(), std::move(table));
        events = tables.begin();
    }
    for (const CalibrationChange& change : changes) {
        const double t = calibration_change_time(change, time_of);
        std::vector<exporting::TableCell> row;
        if (change.local_time.isEmpty()) row.emplace_back(std::monostate{});
        else row.emplace_back(change.local_time.toStdString());
        row.emplace_back(t);
        row.emplace_back(std::string("calibration changed"));
        for (int i = 0; i < 5; ++i) row.emplace_back(std::monostate{});  // rule, channel, value, limit, unit
        row.emplace_back(change.text.toStdString());
        // In record-time order among the alarm events.
        const auto at = std::find_if(events->rows.begin(), events->rows.end(), [t](const auto& r) {
            return r.size() > 1 && std::holds_alternative<double>(r[1]) && std::get<double>(r[1]) > t;
        });
        events->rows.insert(at, std::move(row));
    }
}

ChannelSetups load_channel_setups() {
    QSettings settings;
    ChannelSetups setups;
    for (int c = 0; c < 2; ++c) {
        const QString key = QStringLiteral("channels/%1/").arg(c + 1);
        ChannelSetup& s = setups[std::size_t(c)];
        s.name = tidy_channel_name(settings.value(key + QStringLiteral("name")).toString());
        bool ok = false;
        const double gain = settings.value(key + QStringLiteral("gain"), 1.0).toDouble(&ok);
        if (ok && std::isfinite(gain) && gain != 0.0) s.gain = gain;
        const double offset = settings.value(key + QStringLiteral("offset_c"), 0.0).toDouble(&ok);
        if (ok && std::isfinite(offset)) s.offset = offset;
    }
    return setups;
}

void keep_channel_setups(const ChannelSetups& setups) {
    QSettings settings;
    for (int c = 0; c < 2; ++c) {
        const QString key = QStringLiteral("channels/%1/").arg(c + 1);
        settings.setValue(key + QStringLiteral("name"), setups[std::size_t(c)].name);
        settings.setValue(key + QStringLiteral("gain"), setups[std::size_t(c)].gain);
        settings.setValue(key + QStringLiteral("offset_c"), setups[std::size_t(c)].offset);
    }
}

}  // namespace halvorn::session
