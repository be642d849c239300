#include "session/recording_export.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cerrno>
#include <deque>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "export/csv_export.h"
#include "export/save_target.h"
#include "text/numbers.h"
#include "processing/butterworth.h"
#include "processing/sample_store.h"
#include "processing/stretches.h"
#include "recording/recording_reader.h"
#include "session/alarm_monitor.h"
#include "session/channel_setup.h"
#include "session/notes.h"
#include "session/qt_paths.h"
#include "halvorn_version.h"
#include "recording/journal.h"

namespace halvorn::session {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 65'536;  // samples read, filtered or written at a time
// Times of a stretch's end its rate is estimated from: more than the
// estimate takes (it takes the newest 200), so that it sees what it would
// see in the whole record.
constexpr std::size_t kRateTail = 1024;

// How far an export has got: reading 0–40 %, filtering 40–60 %, writing the rest.
constexpr double kReadShare = 0.4;
constexpr double kFilterShare = 0.2;

// One column of doubles in a file of the export's scratch folder; every
// read and write is checked and fails with the export's target named.
class ScratchColumn {
public:
    ScratchColumn(const fs::path& path, const fs::path& target)
        : file_(to_qstring(path)), target_(target) {
        if (!file_.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered)) fail();
    }

    void append(std::span<const double> values) { write(size_, values); }

    void write(std::size_t first, std::span<const double> values) {
        const auto bytes = static_cast<qint64>(values.size_bytes());
        if (!file_.seek(static_cast<qint64>(first * sizeof(double))) ||
            file_.write(reinterpret_cast<const char*>(values.data()), bytes) != bytes) {
            fail();
        }
        size_ = std::max(size_, first + values.size());
    }

    void read(std::size_t first, std::span<double> into) {
        const auto bytes = static_cast<qint64>(into.size_bytes());
        if (!file_.seek(static_cast<qint64>(first * sizeof(double))) ||
            file_.read(reinterpret_cast<char*>(into.data()), bytes) != bytes) {
            fail();
        }
    }

private:
    [[noreturn]] void fail() {
        throw std::runtime_error("Cannot write \"" + target_.string() + "\": " + file_.errorString().toStdString());
    }

    QFile file_;
    fs::path target_;
    std::size_t size_ = 0;
};

// Stops the reading of a recording whose values the store would treat in a
// way of its own (see FileExportResult::needs_whole_record).
struct NeedsWholeRecord {};

void report(const FileExportOptions& options, double fraction) {
    if (options.progress) options.progress({exporting::ExportStage::writing_rows, 0, 0, fraction});
}

}  // namespace

void write_csv_sidecars(const fs::path& csv, const std::vector<exporting::Table>& tables) {
    for (const exporting::Table& table : tables) {
        fs::path sidecar = csv;
        sidecar.replace_extension();
        sidecar += '.';
        sidecar += table.name == "Events" ? std::string("events")
                   : table.name == "Notes" ? std::string("notes")
                                           : table.name;
        sidecar += ".csv";
        exporting::write_table_csv(sidecar, table);
    }
}

std::vector<processing::Stretch> stretches_within(const std::vector<processing::Stretch>& stretches,
                                                  std::size_t first, std::size_t last) {
    std::vector<processing::Stretch> within;
    for (const processing::Stretch& s : stretches) {
        const std::size_t begin = std::max(s.begin, first);
        const std::size_t end = std::min(s.end, last);
        if (begin < end) within.push_back({begin, end, s.rate_hz});
    }
    return within;
}

void set_info_number(std::vector<exporting::InfoRow>& info, const std::string& label, double value) {
    for (exporting::InfoRow& row : info) {
        if (row.label == label) {
            row.value = value;
            return;
        }
    }
    info.push_back({label, value});
}

void keep_span_outages(std::vector<exporting::InfoRow>& info,
                       const std::vector<RecordingSession::LinkOutage>& outages, double from, double to) {
    std::vector<exporting::InfoRow> kept;
    for (const RecordingSession::LinkOutage& outage : outages) {
        if (!outage.time_s || !(*outage.time_s >= from && *outage.time_s <= to)) continue;
        kept.push_back({outage.kind == recording::event_kind::board_lost ? "Board lost" : "Board silent", outage.detail});
    }
    std::erase_if(info, [](const exporting::InfoRow& row) {
        return row.label == "Board silent" || row.label == "Board lost";
    });
    const auto count = std::find_if(info.begin(), info.end(),
                                    [](const exporting::InfoRow& row) { return row.label == "Board silent or lost"; });
    if (count == info.end()) return;
    count->value = double(kept.size());
    info.insert(count + 1, kept.begin(), kept.end());
}

std::string local_zone_text(const std::string& text) {
    // "2026-12-16T14:03:27.123+01:00"; "Z" for UTC as well.
    static const QRegularExpression stamp(
        QStringLiteral(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{1,3})?(?:Z|[+-]\d\d:\d\d))"));
    const QString in = QString::fromStdString(text);
    QString out;
    qsizetype done = 0;
    for (auto it = stamp.globalMatch(in); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QDateTime at = QDateTime::fromString(match.captured(), Qt::ISODateWithMs);
        out += in.mid(done, match.capturedStart() - done);
        out += at.isValid() ? local_time_text(at.toLocalTime()) : match.captured();
        done = match.capturedEnd();
    }
    out += in.mid(done);
    return out.toStdString();
}

void on_grid(std::span<double> values) {
    for (double& v : values) v = text::on_grid(v);
}

fs::path csv_info_path(const fs::path& csv) {
    fs::path info = csv;
    info.replace_extension();
    info += ".info.txt";
    return info;
}

void write_csv_info(const fs::path& csv, const std::vector<exporting::InfoRow>& info) {
    std::string text;
    for (const exporting::InfoRow& row : info) {
        text += row.label;
        text += ": ";
        // The workbook's rule for its Info cells, so both say the same.
        const exporting::TableCell cell = exporting::cell_content(row.value);
        if (const auto* number = std::get_if<double>(&cell)) {
            text += text::shortest(*number);
        } else if (const auto* value = std::get_if<std::string>(&cell)) {
            text += *value;
        }
        text += "\r\n";
    }
    const fs::path path = csv_info_path(csv);
    // Written beside it under a temporary name and renamed over it, so an
    // earlier description stays whole until the new one is.
    fs::path temporary = path;
    temporary += ".saving";
    const auto fail = [&](const std::string& reason) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::runtime_error("Cannot write " + exporting::detail::quoted(path) + ": " + reason);
    };
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) fail(exporting::detail::system_reason(errno));
        file.write(text.data(), std::streamsize(text.size()));
        file.flush();
        if (!file) fail(exporting::detail::system_reason(errno));
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) fail(error.message());
}

FileExportResult export_recording_csv(const fs::path& recording_path, const fs::path& out,
                                      const FileExportOptions& options) {
    const auto check_stop = [&] {
        if (options.stop.stop_requested()) throw exporting::ExportCancelled();
    };
    check_stop();
    // The scratch columns live in a save folder of their own beside the
    // output: removed with everything in it when the export ends, and by the
    // next save's clean-up if the program is killed meanwhile.
    fs::path scratch_target = out;
    scratch_target += ".columns";
    exporting::detail::ScratchDir scratch(scratch_target);
    const auto column = [&](const std::string& name) {
        return std::make_unique<ScratchColumn>(scratch.path() / name, out);
    };
    // The files are named for the channels as the user numbers them.
    const auto channel_column = [&](std::size_t c, const char* kind) {
        return column("channel" + std::to_string(processing::channel_number(c)) + "_" + kind);
    };
    const auto time_column = column("time");
    ScratchColumn& time = *time_column;
    processing::PerChannel<std::unique_ptr<ScratchColumn>> raw;
    for (std::size_t c = 0; c < processing::kChannels; ++c) raw[c] = channel_column(c, "raw");

    // Pass 1: the samples into the scratch columns, and on the way what the
    // store finds as it loads them: gaps, stretches, the newest times, and
    // the rows of the span.
    std::size_t count = 0;
    double before_last = 0.0;
    double last = 0.0;
    double first_time = 0.0;
    processing::StretchFinder finder;
    std::deque<double> newest;  // the record's newest times, for its rate
    std::size_t span_first = 0;
    std::size_t span_last = 0;
    // For the progress only: how many samples the file says it has.
    const std::size_t expected = recording::read_summary(recording_path).sample_count;
    recording::Recording rec;
    try {
        rec = recording::read_recording(
            recording_path,
            [&](const processing::HistorySnapshot& block) {
                check_stop();
                for (std::size_t i = 0; i < block.time.size(); ++i) {
                    const double t = block.time[i];
                    if (!std::isfinite(t)) throw NeedsWholeRecord{};
                    for (const auto& values : block.raw) {
                        if (!std::isfinite(values[i])) throw NeedsWholeRecord{};
                    }
                    // The store's gap rule (SampleStore::gaps) as it loads a record.
                    bool gap = false;
                    if (count > 0) {
                        const double step = t - last;
                        const bool jump = count > 1 && step > processing::SampleStore::kGapMinStep &&
                                          step > processing::SampleStore::kGapFactor * (last - before_last);
                        gap = step < 0.0 || jump;
                    } else {
                        first_time = t;
                    }
                    finder.push(t, gap);
                    before_last = last;
                    last = t;
                    ++count;
                    if (!options.span.from || t < *options.span.from) span_first = count;
                    if (!options.span.to || t <= *options.span.to) span_last = count;
                    newest.push_back(t);
                    if (newest.size() > 200) newest.pop_front();
                }
                time.append(block.time);
                for (std::size_t c = 0; c < processing::kChannels; ++c) raw[c]->append(block.raw[c]);
                if (expected > 0) report(options, kReadShare * std::min(1.0, double(count) / double(expected)));
            },
            kBlock, options.while_written);
    } catch (const NeedsWholeRecord&) {
        FileExportResult whole;
        whole.needs_whole_record = true;
        return whole;
    }
    // span_first counted the samples before `from`; with no `from` the span
    // starts at the first sample.
    if (!options.span.from) span_first = 0;
    span_last = std::max(span_last, span_first);
    FileExportResult result;
    result.samples = count;
    result.first_time = first_time;
    result.last_time = last;
    if ((options.span.from || options.span.to) && span_last == span_first) return result;  // nothing written

    // The window opens a record at the rate its newest samples show; a
    // stretch too short for a rate of its own gets that one.
    const std::vector<double> newest_times(newest.begin(), newest.end());
    const double default_fs = processing::estimate_sampling_rate(newest_times, defaults::sampling_rate_hz);
    std::vector<processing::Stretch> stretches;
    const std::vector<std::size_t>& starts = finder.starts();
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t begin = starts[k];
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : count;
        if (begin >= end) continue;
        std::vector<double> tail(std::min(end - begin, kRateTail));
        time.read(end - tail.size(), tail);
        const std::size_t start_in_tail[] = {0};
        const auto rated = processing::stretches_from_starts(tail, start_in_tail, default_fs);
        stretches.push_back({begin, end, rated.empty() ? default_fs : rated.front().rate_hz});
    }

    // Pass 2: each channel filtered stretch by stretch, block by block.
    processing::PerChannel<std::unique_ptr<ScratchColumn>> filtered_columns;
    if (options.filtering) {
        std::size_t done = 0;
        for (std::size_t c = 0; c < processing::kChannels; ++c) {
            filtered_columns[c] = channel_column(c, "filtered");
            ScratchColumn& raw_values = *raw[c];
            ScratchColumn& filtered = *filtered_columns[c];
            for (const processing::Stretch& s : stretches) {
                processing::BlockIo io;
                io.read_input = [&](std::size_t first, std::span<double> into) {
                    check_stop();
                    raw_values.read(s.begin + first, into);
                };
                io.read_output = [&](std::size_t first, std::span<double> into) { filtered.read(s.begin + first, into); };
                io.write_output = [&](std::size_t first, std::span<const double> values) {
                    filtered.write(s.begin + first, values);
                };
                processing::butter_filtfilt_blocks(s.end - s.begin, options.cutoff_hz, s.rate_hz,
                                                   defaults::filter_order, io, kBlock);
                done += s.end - s.begin;
                report(options, kReadShare + kFilterShare * double(done) /
                                                double(processing::kChannels * std::max<std::size_t>(count, 1)));
            }
        }
    }

    // Pass 3: the span's rows, in order, through the window's CSV writer.
    std::array<std::vector<double>, exporting::table_columns> buffers;
    for (auto& b : buffers) b.resize(exporting::progress_interval);
    const std::size_t rows = span_last - span_first;
    exporting::CsvOptions csv;
    csv.stop = options.stop;
    const bool is_span = options.span.from || options.span.to;
    // A part of the record says where its samples were taken, as the
    // window's save of a span does, from the record's start.
    if (const QDateTime origin = QDateTime::fromString(QString::fromStdString(rec.start_local), Qt::ISODateWithMs);
        is_span && origin.isValid()) {
        csv.local_time = [origin = origin.toLocalTime()](double t) {
            return local_time_text(origin.addMSecs(std::llround(t * 1000.0))).toStdString();
        };
    }
    csv.progress = [&](const exporting::ExportStatus& status) {
        report(options, kReadShare + kFilterShare + (1.0 - kReadShare - kFilterShare) * status.fraction);
    };
    exporting::write_csv(out, rows, [&](std::size_t first, std::size_t n) {
        const std::size_t at = span_first + first;
        // The buffers in table order: time, each channel raw, each filtered.
        const std::span<double> t(buffers[0].data(), n);
        time.read(at, t);
        exporting::ExportColumns block{t, {}, {}};
        for (std::size_t c = 0; c < processing::kChannels; ++c) {
            const std::span<double> r(buffers[1 + c].data(), n);
            raw[c]->read(at, r);
            block.raw[c] = r;
            if (!options.filtering) {
                block.filtered[c] = r;
                continue;
            }
            const std::span<double> f(buffers[1 + processing::kChannels + c].data(), n);
            filtered_columns[c]->read(at, f);
            // On the grid only now: the filter's backward pass reads its
            // forward pass back unrounded, as the window's filter keeps it.
            on_grid(f);
            block.filtered[c] = f;
        }
        return block;
    }, csv);

    // The record's alarm events beside it, as the window's save puts them.
    AlarmMonitor alarms([](std::string_view, const QString&) {}, [] { return AlarmContext{}; });
    alarms.show_recorded(rec.events);
    const double span_from = options.span.from.value_or(-HUGE_VAL);
    const double span_to = options.span.to.value_or(HUGE_VAL);
    std::vector<exporting::Table> sidecars;
    // The alarm events of what is exported (the span's), counted before a
    // calibration change joins their table.
    std::size_t alarm_events = 0;
    if (exporting::Table events = alarms.events_table(span_from, span_to); !events.rows.empty()) {
        alarm_events = events.rows.size();
        sidecars.push_back(std::move(events));
    }
    // And the user's notes, as they were last edited.
    NoteBook notes;
    notes.replay(
        rec.events,
        [&](std::int64_t seq) -> std::optional<double> {
            if (seq < 1 || std::size_t(seq) > count) return std::nullopt;
            double t = 0.0;
            time.read(std::size_t(seq - 1), std::span<double>(&t, 1));
            return t;
        },
        [&] { return options.stop.stop_requested(); });
    check_stop();
    exporting::Table notes_table = notes.table(span_from, span_to);
    if (!notes_table.rows.empty()) sidecars.push_back(std::move(notes_table));
    // A calibration changed mid-record: an event beside the alarms'.
    const std::vector<CalibrationChange> calibrations = calibration_changes(rec.events);
    const auto sample_time = [&](std::size_t i) -> std::optional<double> {
        if (i >= count) return std::nullopt;
        double t = 0.0;
        time.read(i, std::span<double>(&t, 1));
        return t;
    };
    add_calibration_events(sidecars, calibrations, sample_time);
    write_csv_sidecars(out, sidecars);

    // What the window's save of the opened recording says of it, line for
    // line (but for when it was exported).
    const auto text = [](const std::string& t) { return t.empty() ? std::string("none") : t; };
    const QDateTime now = QDateTime::currentDateTime();
    std::vector<exporting::InfoRow> info;
    info.push_back({"Exported", local_time_text(now).toStdString()});
    info.push_back({"Record started", text(local_zone_text(rec.start_local))});
    info.push_back({"Port", text(rec.info.port)});
    info.push_back({"Samples", double(is_span ? rows : count)});
    info.push_back({"Sampling rate used by the filter (Hz)", default_fs});
    info.push_back({"Cutoff (Hz)", options.cutoff_hz});
    info.push_back({"Filter order", double(defaults::filter_order)});
    info.push_back({"Filtering", std::string(options.filtering ? "on" : "off")});
    info.push_back({"Conversion factor (°C/V)", rec.info.conversion_factor});
    add_setup_rows(info, recorded_setups(rec.events));
    add_calibration_rows(info, calibrations, sample_time);
    info.push_back({"Program version", std::string(halvorn::version)});
    info.push_back({"Recording file", recording_path.string()});
    std::vector<RecordingSession::LinkOutage> outages;
    for (const recording::RecordedEvent& event : rec.events) {
        if (event.kind != recording::event_kind::board_silent && event.kind != recording::event_kind::board_lost) continue;
        std::optional<double> at;
        if (event.sample_seq >= 1 && std::size_t(event.sample_seq) <= count) {
            double t = 0.0;
            time.read(std::size_t(event.sample_seq - 1), std::span<double>(&t, 1));
            at = t;
        }
        outages.push_back({event.kind, local_zone_text(event.detail), at});
    }
    info.push_back({"Board silent or lost", double(outages.size())});
    for (const auto& outage : outages) {
        info.push_back({outage.kind == recording::event_kind::board_lost ? "Board lost" : "Board silent", outage.detail});
    }
    if (is_span) keep_span_outages(info, outages, span_from, span_to);
    if (options.span.from) info.push_back({"Span from (s)", *options.span.from});
    if (options.span.to) info.push_back({"Span to (s)", *options.span.to});
    for (const exporting::Table& table : sidecars) {
        if (table.name == "Notes") info.push_back({"Notes", double(table.rows.size())});
        else if (alarm_events > 0) info.push_back({"Alarm events", double(alarm_events)});
    }
    add_stretch_rows(info, is_span ? stretches_within(stretches, span_first, span_last) : stretches, [&](std::size_t i) {
        double at = 0.0;
        time.read(i, std::span<double>(&at, 1));
        return at;
    }, count);
    write_csv_info(out, info);

    result.rows = rows;
    return result;
}

}  // namespace halvorn::session
