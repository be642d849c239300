#include "session/channel_setup.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <cmath>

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

std::vector<std::string> setup_comment(const ChannelSetups& setups) {
    std::vector<std::string> lines;
    if (all_default(setups)) return lines;
    for (int c = 0; c < 2; ++c) {
        const ChannelSetup& s = setups[std::size_t(c)];
        lines.push_back("# " + channel_title(c, s).toStdString() + ": °C = " + QString::number(s.gain, 'g', 10).toStdString() +
                        " · V · conversion factor + " + QString::number(s.offset, 'g', 10).toStdString() + " °C");
    }
    return lines;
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
