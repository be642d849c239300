#include "cli/command_line.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTimer>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include "cli/durations.h"
#include "export/export_common.h"
#include "processing/sample_store.h"
#include "recording/recording_reader.h"
#include "recording/writer_lock.h"
#include "session/defaults.h"
#include "session/alarm_monitor.h"
#include "session/alarm_preferences.h"
#include "session/recording_export.h"
#include "session/recording_session.h"
#include "session/recordings_upkeep.h"
#include "session/qt_paths.h"
#include "session/termination_signals.h"
#include "text/numbers.h"
#include "text/utf8.h"

namespace halvorn::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "halvorn-data-logger";
constexpr std::array<std::string_view, 4> kCommands{"record", "export", "info", "list"};

// A file or folder named on the command line. The words reach the parser as
// UTF-8 on every system (see command_words), so on Windows they are turned
// into the path's UTF-16 form; elsewhere the bytes stay as they were typed.
fs::path path_argument(const std::string& text) {
#ifdef _WIN32
    return session::to_path(QString::fromStdString(text));
#else
    return fs::path(text);
#endif
}

// A recording named on the command line: a path (as it is, from the working
// directory), or a bare file name as `list` prints it, looked up in the
// recordings folder, with or without its ".sqlite". A name with any folder
// in it, ".." among them, is only ever a path: the lookup cannot lead out of
// the folder. A path that does not exist is returned as it is, for the
// reader to say so; nullopt for a bare name found in neither place.
std::optional<fs::path> find_recording(const std::string& text, const fs::path& folder) {
    const fs::path given = path_argument(text);
    std::error_code ec;
    if (fs::exists(given, ec)) return given;
    const fs::path name = given.filename();
    const bool bare = !given.empty() && given == name && !given.has_root_path() && name != "." && name != "..";
    if (!bare) return given;
    if (fs::path in_folder = folder / name; fs::exists(in_folder, ec)) return in_folder;
    if (!name.has_extension()) {
        fs::path with_suffix = folder / name;
        with_suffix += recording::file_extension;
        if (fs::exists(with_suffix, ec)) return with_suffix;
    }
    return std::nullopt;
}

// The command line's words. Windows passes main() its words in the ANSI code
// page, which cannot spell most of the world's letters (a folder named in
// Greek arrives as question marks); the command line's own UTF-16 form holds
// them all, and is handed to the parser as UTF-8.
std::vector<std::string> command_words(int argc, char* argv[]) {
    std::vector<std::string> words;
#ifdef _WIN32
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) words.push_back(QString::fromWCharArray(wide[i]).toStdString());
        LocalFree(wide);
        if (count == argc) return words;
        words.clear();
    }
#endif
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
    return words;
}

// Exit statuses.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kBadInput = 2;
constexpr int kCancelled = 130;  // as a shell reports a program ended by Ctrl+C
// How long `record`'s reader lets dense lines gather (see run_record).
constexpr std::chrono::milliseconds kRecordBurstWait{25};

using text::utf8;

// --cutoff's check: a number of Hz within the slider's range. Not a plain
// range check, which lets "nan" through (no comparison with it is true).
const CLI::Validator kCutoffRange(
    [](std::string& text) -> std::string {
        double value = 0.0;
        if (CLI::detail::lexical_cast(text, value) && std::isfinite(value) && value >= 0.05 && value <= 5.0) {
            return {};
        }
        return "\"" + text + "\" is not a cutoff from 0.05 to 5 Hz";
    },
    "0.05 to 5 Hz", "cutoff");

// One line on the standard error: "<program>: <what>".
int fail(int status, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
    return status;
}

bool on_terminal(int fd) { return ::isatty(fd) == 1; }

// A number with the point as decimal separator, whatever the locale.
std::string number_text(double value, int decimals) { return text::fixed(value, decimals); }

// ---------------------------------------------------------------- record

struct RecordOptions {
    std::string port;
    int frequency = session::defaults::frequency_hz;
    std::optional<double> duration_s;
    double cutoff = session::defaults::cutoff_hz;
    bool autotune = false;
    std::optional<fs::path> data_dir;
    bool alarms = true;         // the rules set in the window's "Alarms…"
    bool channel_setup = true;  // the names and calibration set in the window's "Channels…"
    // Retention of the recordings folder: the window's Recordings settings
    // unless given here (0: no limit).
    std::optional<int> keep_days;
    std::optional<double> keep_gb;
};

// What `record` prints of an alarm: "Alarm raised: Channel 1 above 30.00 °C: 30.42 °C".
std::string alarm_line(const processing::AlarmEvent& event) {
    const char* what = event.kind == processing::AlarmEvent::Kind::raised         ? "raised"
                       : event.kind == processing::AlarmEvent::Kind::acknowledged ? "acknowledged"
                                                                                  : "cleared";
    return std::string("Alarm ") + what + ": " + session::AlarmMonitor::message(event).toStdString();
}

// The rules in force, "Channel 1 above 30.00 °C, board silent for 10 s", or
// empty when none is on.
std::string alarm_rules_text(const processing::AlarmSettings& rules) {
    using processing::AlarmRule;
    std::vector<std::pair<processing::AlarmId, double>> on;
    for (int c = 0; c < 2; ++c) {
        const processing::ChannelLimits& limits = rules.channels[static_cast<std::size_t>(c)];
        if (limits.above) on.push_back({{AlarmRule::above, c}, *limits.above});
        if (limits.below) on.push_back({{AlarmRule::below, c}, *limits.below});
        if (limits.rate) on.push_back({{AlarmRule::rate, c}, *limits.rate});
    }
    if (rules.silent_after_s) on.push_back({{AlarmRule::silent, -1}, *rules.silent_after_s});
    if (rules.lost) on.push_back({{AlarmRule::lost, -1}, 0.0});
    if (rules.not_recording) on.push_back({{AlarmRule::not_recording, -1}, 0.0});
    if (rules.min_free_bytes) on.push_back({{AlarmRule::low_disk, -1}, *rules.min_free_bytes});
    std::string text;
    for (const auto& [id, limit] : on) {
        if (!text.empty()) text += ", ";
        text += processing::describe(id, limit);
    }
    return text;
}

// The setup in force, "Channel 1 — Inlet (offset 0.5 °C), Channel 2 —
// Outlet", or empty for the default one (no names, no calibration).
std::string channel_setup_text(const session::ChannelSetups& setups) {
    if (session::all_default(setups)) return {};
    std::string text;
    for (int c = 0; c < 2; ++c) {
        const session::ChannelSetup& setup = setups[static_cast<std::size_t>(c)];
        if (c > 0) text += ", ";
        text += session::channel_title(c, setup).toStdString();
        std::vector<std::string> calibration;
        if (setup.gain != 1.0) calibration.push_back("gain " + text::shortest(setup.gain));
        if (setup.offset != 0.0) {
            calibration.push_back("offset " + text::shortest(setup.offset) + " °C");
        }
        if (!calibration.empty()) {
            text += " (" + calibration.front();
            if (calibration.size() > 1) text += ", " + calibration.back();
            text += ")";
        }
    }
    return text;
}

int run_record(const RecordOptions& options) {
    session::RecordingSession session;
    if (options.data_dir) session.set_recordings_folder(*options.data_dir);
    session.set_cutoff(options.cutoff);
    session.set_filtering(true);
    // The channels' names and calibration set in the window apply here too,
    // so that the same bench gives the same temperatures with or without a
    // window; the recording begins with them as its "channel setup".
    if (options.channel_setup) session.set_channel_setups(session::load_channel_setups());
    // The alarms the user set in the window watch a run without one too: the
    // same rules, the same webhook; raises and clears are printed.
    if (options.alarms) {
        const session::AlarmPreferences alarms = session::load_alarm_preferences();
        session.alarms().set_settings(alarms.rules);
        // A run with no desktop (a service, ssh) has no keyring to read the
        // address from: it can be handed in through the environment instead.
        const QString from_environment = qEnvironmentVariable(session::kWebhookEnvironmentVariable).trimmed();
        const QString webhook = from_environment.isEmpty() ? alarms.webhook_url : from_environment;
        session.alarms().set_webhook(webhook.isEmpty() ? QUrl() : QUrl(webhook));
    }
    session::TerminationSignals termination;

    // Nobody watches curves here, and the samples reach the file only with
    // the journal's commits (every 100 ms): the reader lets lines gather
    // longer than the window's reader does, for a third of its wake-ups.
    // Alarms still see every sample within this wait.
    session.set_reader_burst_wait(kRecordBurstWait);
    const QString port = QString::fromStdString(options.port);

    // The run before this one on the same port ended without a clean end
    // (a power cut, a crash, a kill): its recording is ended as the window's
    // recovery ends it, and this run is its continuation. A service manager
    // that restarts the recorder (systemd's Restart=) gets the record going
    // again at once, noted in both files.
    const std::optional<session::UncleanEnd> unclean = session::take_unclean_end(session.recordings_folder(), port);
    std::optional<session::UncleanEndResume> resume;
    if (unclean) resume.emplace(session, *unclean);

    // Retention of the recordings folder, now and every hour.
    session::RecordingsSettings kept = session::load_recordings_settings();
    if (options.keep_days) kept.keep_days = *options.keep_days > 0 ? options.keep_days : std::nullopt;
    if (options.keep_gb) kept.keep_gb = *options.keep_gb > 0 ? options.keep_gb : std::nullopt;
    session::RetentionKeeper retention(session.recordings_folder(), kept.policy());

    bool connected = false;
    QTimer port_wait;
    if (const std::optional<QString> failure = session.connect_to(port)) {
        // A resumed recorder outlives a board that is not back yet (after a
        // power cut the computer may boot first): it waits for the port.
        if (!unclean) return fail(kBadInput, "cannot open " + options.port + ": " + failure->toStdString());
    } else {
        connected = true;
    }
    if (options.autotune && connected) session.start_autotune();

    const bool terminal = on_terminal(STDOUT_FILENO);
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::pair<double, double>> temperatures;
    QString last_status;
    bool status_line_shown = false;

    // A line of its own (a link event, the end): the updating status line,
    // if shown, is cleared first.
    const auto print_line = [&](const std::string& text) {
        if (status_line_shown) std::fputs("\r\033[K", stdout);
        status_line_shown = false;
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    };
    const auto status_text = [&] {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::string text = clock_text(elapsed) + "  " + std::to_string(session.store().size()) + " samples  " +
                           number_text(session.sampling_rate(), 1) + " Hz";
        if (temperatures) {
            text += "  " + number_text(temperatures->first, 4) + " °C  " + number_text(temperatures->second, 4) + " °C";
        }
        const session::RecordingStatus recording = session.recording_status();
        if (recording.file) {
            text += "  " + utf8(recording.file->filename());
        } else if (recording.failure) {
            text += "  not recording to disk: " + recording.failure->toStdString();
        }
        return text;
    };

    QObject::connect(&session, &session::RecordingSession::frequency_due, &session, [&] {
        if (const std::optional<QString> failure = session.set_frequency(options.frequency)) {
            print_line("Failed to set frequency on " + options.port + ": " + failure->toStdString());
        }
    });
    // The command itself is written on the reader thread; its failure comes later.
    QObject::connect(&session, &session::RecordingSession::frequency_failed, &session, [&](const QString& failure) {
        print_line("Failed to set frequency on " + options.port + ": " + failure.toStdString());
    });
    QObject::connect(&session, &session::RecordingSession::resumed, &session,
                     [&] { print_line("Board back on " + options.port + ": the record goes on"); });

    // What the session announces: its status texts (a link event is news
    // of its own line; counts are the status line's) and the readings.
    QObject::connect(&session, &session::RecordingSession::status_text_changed, &session, [&](const QString& text) {
        if (text == last_status) return;
        last_status = text;
        if (!text.startsWith(QStringLiteral("Connected | Data points:")) && !text.startsWith(QStringLiteral("Connected to "))) {
            print_line(text.toStdString());
        }
    });
    QObject::connect(&session, &session::RecordingSession::readings_changed, &session,
                     [&](const session::Readings& readings) {
                         if (readings) temperatures = std::pair{(*readings)[0], (*readings)[1]};
                     });
    std::size_t alarm_events_printed = 0;
    QObject::connect(&session.alarms(), &session::AlarmMonitor::alarms_changed, &session, [&] {
        const auto& history = session.alarms().history();
        if (history.size() < alarm_events_printed) alarm_events_printed = 0;  // a new record began
        for (; alarm_events_printed < history.size(); ++alarm_events_printed) {
            const processing::AlarmEvent& event = history[alarm_events_printed];
            std::string line = alarm_line(event);
            if (event.id.rule == processing::AlarmRule::low_disk && event.kind == processing::AlarmEvent::Kind::raised) {
                const QString left = session::AlarmMonitor::time_left_text(event.value, session.alarms().growth_bytes_per_s());
                if (!left.isEmpty()) line += ", " + left.toStdString();
            }
            print_line(line);
        }
    });
    QObject::connect(&session.alarms(), &session::AlarmMonitor::webhook_failed, &session,
                     [&](const QString& reason) { print_line("Webhook failed: " + reason.toStdString()); });
    // The rate estimate, as the window's tick takes it: as often as the
    // window while auto-tuning (the tuner works from it), else just before
    // each status report, which is all that shows it. Nobody looks at the
    // session's news faster than a few times a second either.
    session.set_publish_interval(std::chrono::milliseconds(250));
    const auto estimate_rate = [&] {
        processing::WindowCopy window;
        session.refresh(window);
    };
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &session, estimate_rate);
    if (options.autotune) tick.start(250);

    // On a terminal one line that updates in place; elsewhere (a log, a
    // service) a line every 10 s.
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, &session, [&] {
        if (!options.autotune) estimate_rate();
        if (terminal) {
            std::printf("\r\033[K%s", status_text().c_str());
            std::fflush(stdout);
            status_line_shown = true;
        } else {
            print_line(status_text());
        }
    });
    report.start(terminal ? 500 : 10'000);

    bool ended = false;
    const auto finish = [&](recording::EndReason reason, const std::string& why) {
        if (ended) return;
        ended = true;
        tick.stop();
        report.stop();
        port_wait.stop();
        const session::RecordingStatus recording = session.recording_status();
        session.shutdown(reason);
        std::string text = why + ": " + std::to_string(session.store().size()) + " samples";
        if (recording.file) text += " in " + utf8(*recording.file);
        print_line(text);
        QCoreApplication::exit(kDone);
    };
    QObject::connect(&termination, &session::TerminationSignals::received, &session, [&](int signal_number) {
        const auto reason = session::TerminationSignals::end_reason_for(signal_number);
        finish(reason.value_or(recording::EndReason::close),
               std::string("Stopped by ") + session::TerminationSignals::name_of(signal_number));
    });
    QTimer duration;
    duration.setSingleShot(true);
    if (options.duration_s) {
        QObject::connect(&duration, &QTimer::timeout, &session,
                         [&] { finish(recording::EndReason::disconnect, "Done after " + clock_text(*options.duration_s)); });
        duration.start(static_cast<int>(std::min(*options.duration_s * 1000.0, 2'000'000'000.0)));
    }
    if (unclean) {
        print_line("The last recording, " + utf8(unclean->file.filename()) +
                   ", did not end cleanly: ended it, and resuming the record");
        QObject::connect(&*resume, &session::UncleanEndResume::noted, &session,
                         [&](const QString& text) { print_line("Note: " + text.toStdString()); });
    }
    QObject::connect(&retention, &session::RetentionKeeper::removed, &session,
                     [&](const QString& notice) { print_line(notice.toStdString()); });
    retention.run();
    if (!connected) {
        print_line("Waiting for " + options.port + " to return");
        QObject::connect(&port_wait, &QTimer::timeout, &session, [&] {
            if (session.connect_to(port)) return;
            port_wait.stop();
            print_line("Connected to " + options.port);
            if (options.autotune) session.start_autotune();
        });
        port_wait.start(1000);
    }
    if (!terminal) print_line("Recording from " + options.port + " at " + std::to_string(options.frequency) + " Hz");
    if (const std::string setup = channel_setup_text(session.channel_setups()); !setup.empty()) {
        print_line("Channel setup: " + setup);
    } else if (!options.channel_setup) {
        print_line("Channel setup: none (--no-channel-setup): the board's temperatures as they come");
    }
    if (const std::string rules = alarm_rules_text(session.alarms().settings()); !rules.empty()) {
        print_line("Alarms: " + rules);
    }
    return QCoreApplication::exec();
}

// ---------------------------------------------------------------- export

struct ExportOptions {
    fs::path file;
    std::optional<fs::path> out;
    bool csv = false;
    bool xlsx = false;
    std::optional<std::string> from_text, to_text;
    std::optional<double> cutoff;
    bool no_filter = false;
    bool force = false;
};

int run_export(const ExportOptions& options) {
    session::SaveSpan span;
    if (options.from_text) span.from = parse_record_time(*options.from_text);
    if (options.to_text) span.to = parse_record_time(*options.to_text);
    if (options.from_text && !span.from) {
        return fail(kBadInput, "--from: \"" + *options.from_text + "\" is not a time (seconds, or h:mm:ss)");
    }
    if (options.to_text && !span.to) {
        return fail(kBadInput, "--to: \"" + *options.to_text + "\" is not a time (seconds, or h:mm:ss)");
    }
    if (span.from && span.to && *span.from > *span.to) {
        return fail(kBadInput, "--from " + *options.from_text + " is after --to " + *options.to_text);
    }

    // The format: as asked, else the output's suffix, else a workbook (the
    // window's own save).
    session::SaveFormat format = session::SaveFormat::workbook;
    if (options.csv) {
        format = session::SaveFormat::csv;
    } else if (!options.xlsx && options.out && options.out->extension() == ".csv") {
        format = session::SaveFormat::csv;
    }
    const char* suffix = format == session::SaveFormat::csv ? ".csv" : ".xlsx";
    fs::path out = options.out.value_or(fs::path(options.file.stem()) += suffix);
    std::error_code ec;
    if (fs::exists(out, ec) && !options.force) {
        return fail(kBadInput, "\"" + utf8(out) + "\" exists (--force replaces it)");
    }

    // Watched from here on, so that a Ctrl+C while the recording loads
    // cancels too (it is seen once the save runs).
    session::TerminationSignals termination;
    const bool terminal = on_terminal(STDERR_FILENO);
    const auto show_progress = [terminal](double fraction) {
        if (!terminal) return;
        constexpr int kWidth = 30;
        fraction = std::clamp(fraction, 0.0, 1.0);
        const int filled = static_cast<int>(fraction * kWidth);
        std::fprintf(stderr, "\rExporting %3d%% [%s%s]", static_cast<int>(fraction * 100.0),
                     std::string(static_cast<std::size_t>(filled), '#').c_str(),
                     std::string(static_cast<std::size_t>(kWidth - filled), ' ').c_str());
    };

    // A CSV is written straight from the file, a block at a time, so that a
    // record of any length exports in a few MB; the window's writer and
    // filter make it the same file as the window's save.
    if (format == session::SaveFormat::csv) {
        session::FileExportOptions file_options;
        file_options.filtering = !options.no_filter;
        file_options.cutoff_hz = options.cutoff.value_or(session::defaults::cutoff_hz);
        file_options.span = span;
        file_options.while_written = recording::WhileWritten::read_committed;
        std::atomic<double> fraction{0.0};
        file_options.progress = [&fraction](const exporting::ExportStatus& status) { fraction = status.fraction; };
        session::FileExportResult result;
        std::exception_ptr error;
        std::jthread worker([&](std::stop_token stop) {
            file_options.stop = stop;
            try {
                result = session::export_recording_csv(options.file, out, file_options);
            } catch (...) {
                error = std::current_exception();
            }
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
                                      Qt::QueuedConnection);
        });
        QObject::connect(&termination, &session::TerminationSignals::received, QCoreApplication::instance(),
                         [&] { worker.request_stop(); });
        QTimer progress;
        QObject::connect(&progress, &QTimer::timeout, QCoreApplication::instance(), [&] { show_progress(fraction); });
        if (terminal) progress.start(100);
        QCoreApplication::exec();
        worker.join();
        progress.stop();
        if (terminal) std::fputs("\r\033[K", stderr);
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const exporting::ExportCancelled&) {
                return fail(kCancelled, "export cancelled; nothing was written");
            } catch (const recording::RecordingError& e) {
                return fail(kBadInput, e.what());
            } catch (const std::exception& e) {
                return fail(kFailed, e.what());
            }
        }
        if (!result.needs_whole_record) {
            if ((span.from || span.to) && result.rows == 0) {
                const double from = span.from.value_or(result.first_time);
                const double to = span.to.value_or(result.last_time);
                return fail(kBadInput, "no samples between " + number_text(from, 3) + " s and " + number_text(to, 3) +
                                           " s (the record spans " + number_text(result.first_time, 3) + " to " +
                                           number_text(result.last_time, 3) + " s)");
            }
            std::printf("Saved %zu samples to %s\n", result.rows, utf8(out).c_str());
            return kDone;
        }
        // A record the store treats in a way of its own goes the window's
        // way: loaded whole.
    }

    session::RecordingSession session;
    try {
        session.open_recording(options.file, recording::WhileWritten::read_committed);
    } catch (const std::exception& e) {
        return fail(kBadInput, e.what());
    }
    const processing::TimeRange range = session.store().time_range();
    if (span.from || span.to) {
        const double from = span.from.value_or(range.first);
        const double to = span.to.value_or(range.last);
        // One pixel column over the span; in its sample form it also holds
        // the neighbours outside the span, so the times are checked.
        processing::Envelope probe;
        session.store().envelope(from, to, 1, probe);
        const bool any = std::any_of(probe.time.begin(), probe.time.end(),
                                     [&](double t) { return t >= from && t <= to; });
        if (!any) {
            return fail(kBadInput, "no samples between " + number_text(from, 3) + " s and " + number_text(to, 3) +
                                       " s (the record spans " + number_text(range.first, 3) + " to " +
                                       number_text(range.last, 3) + " s)");
        }
    }
    session.set_filtering(!options.no_filter);
    if (options.cutoff) session.set_cutoff(*options.cutoff);

    int status = kDone;
    QObject::connect(&session, &session::RecordingSession::save_finished, &session,
                     [&](const session::SaveOutcome& outcome) {
                         if (terminal) std::fputs("\r\033[K", stderr);
                         if (outcome.cancelled) {
                             status = fail(kCancelled, "export cancelled; nothing was written");
                         } else if (outcome.error) {
                             status = fail(kFailed, outcome.error->toStdString());
                         } else {
                             std::printf("Saved %zu samples to %s\n", outcome.samples, utf8(outcome.path).c_str());
                         }
                         QCoreApplication::exit(status);
                     });
    QObject::connect(&termination, &session::TerminationSignals::received, &session, [&] { session.cancel_save(); });
    QTimer progress;
    if (terminal) {
        QObject::connect(&progress, &QTimer::timeout, &session, [&] { show_progress(session.save_progress()); });
        progress.start(100);
    }
    if (!session.start_save(out, format, span)) return fail(kFailed, "a save is already running");
    return QCoreApplication::exec();
}

// ---------------------------------------------------------------- info, list

struct Gap {
    std::size_t index;  // first sample after the gap
    double time;        // s, of that sample
    double length;      // s, from the sample before
};

struct RecordFigures {
    std::vector<Gap> gaps;
    double duration = 0.0;   // s, first to last sample
    double mean_rate = 0.0;  // Hz, over the time with samples (gaps left out)
};

RecordFigures figures_of(const recording::Recording& rec) {
    RecordFigures figures;
    const auto& time = rec.samples.time;
    if (time.empty()) return figures;
    // The store's own rule says where the record has gaps, as the window shows them.
    processing::SampleStore store(1, rec.info.conversion_factor > 0 ? rec.info.conversion_factor : 1.0);
    store.load(rec.samples);
    double gap_time = 0.0;
    for (const std::size_t i : store.gaps()) {
        const double length = time[i] - time[i - 1];
        figures.gaps.push_back({i, time[i], length});
        if (length > 0.0) gap_time += length;
    }
    figures.duration = time.back() - time.front();
    const double covered = figures.duration - gap_time;
    const std::size_t steps = time.size() - 1 - figures.gaps.size();
    if (covered > 0.0 && steps > 0) figures.mean_rate = static_cast<double>(steps) / covered;
    return figures;
}

// A stored UTC time ("2026-12-16T13:03:27.123Z") as local time with its
// offset, as the start is stored; the text as it is if it does not read.
std::string local_time_of(const std::string& utc) {
    const QDateTime time = QDateTime::fromString(QString::fromStdString(utc), Qt::ISODateWithMs);
    if (!time.isValid()) return utc;
    const QDateTime local = time.toLocalTime();
    std::string text = local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs).toStdString();
    // An offset of zero reads "Z" in ISO form; the start is stored "+00:00".
    if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

std::string end_text(const std::optional<recording::EndReason>& reason) {
    return reason ? std::string(recording::end_reason_text(*reason)) : std::string("none");
}

int run_info(const fs::path& file, bool json) {
    recording::Recording rec;
    try {
        // A recording still being written is described as its writer's last
        // commit left it (no end yet), as `list` shows it.
        recording::ReadControl control;
        control.while_written = recording::WhileWritten::read_committed;
        rec = recording::read_recording(file, control);
    } catch (const std::exception& e) {
        return fail(kBadInput, e.what());
    }
    const RecordFigures figures = figures_of(rec);
    const bool being_recorded = !rec.end_utc && recording::is_being_written(file);
    std::vector<const recording::RecordedEvent*> notes;
    for (const auto& event : rec.events) {
        if (event.kind == "note") notes.push_back(&event);
    }

    if (json) {
        QJsonObject root;
        root["file"] = QString::fromStdString(utf8(fs::absolute(file)));
        root["port"] = QString::fromStdString(rec.info.port);
        root["program_version"] = QString::fromStdString(rec.info.program_version);
        root["start_utc"] = QString::fromStdString(rec.start_utc);
        root["start_local"] = QString::fromStdString(rec.start_local);
        root["end_utc"] = rec.end_utc ? QJsonValue(QString::fromStdString(*rec.end_utc)) : QJsonValue();
        root["end_reason"] = rec.end_reason
                                 ? QJsonValue(QString::fromUtf8(recording::end_reason_text(*rec.end_reason).data()))
                                 : QJsonValue();
        root["being_recorded"] = being_recorded;
        root["samples"] = static_cast<double>(rec.samples.time.size());
        // Computed from the stored times: on the record's grid, so that JSON's
        // shortest text carries no float noise (480.80426359, not ...000003).
        root["duration_s"] = text::on_grid(figures.duration);
        root["mean_rate_hz"] = text::on_grid(figures.mean_rate);
        QJsonArray gaps;
        for (const Gap& gap : figures.gaps) {
            gaps.append(QJsonObject{{"after_sample", static_cast<double>(gap.index)},
                                    {"time_s", text::on_grid(gap.time)},
                                    {"length_s", text::on_grid(gap.length)}});
        }
        root["gaps"] = gaps;
        const auto event_json = [](const recording::RecordedEvent& e) {
            return QJsonObject{{"time_utc", QString::fromStdString(e.time_utc)},
                               {"after_sample", static_cast<double>(e.sample_seq)},
                               {"kind", QString::fromStdString(e.kind)},
                               {"detail", QString::fromStdString(e.detail)}};
        };
        QJsonArray events;
        for (const auto& event : rec.events) events.append(event_json(event));
        root["events"] = events;
        QJsonArray note_list;
        for (const auto* note : notes) note_list.append(event_json(*note));
        root["notes"] = note_list;
        std::fputs(QJsonDocument(root).toJson(QJsonDocument::Indented).constData(), stdout);
        return kDone;
    }

    std::printf("File:         %s\n", utf8(fs::absolute(file)).c_str());
    std::printf("Port:         %s\n", rec.info.port.c_str());
    std::printf("Started:      %s\n", rec.start_local.c_str());
    if (rec.end_utc) {
        std::printf("Ended:        %s (%s)\n", local_time_of(*rec.end_utc).c_str(), end_text(rec.end_reason).c_str());
    } else if (being_recorded) {
        std::printf("Ended:        not yet: being recorded (what follows is as of its last commit)\n");
    } else {
        std::printf("Ended:        none: its program stopped while recording it\n");
    }
    std::printf("Duration:     %s\n", clock_text(figures.duration).c_str());
    std::printf("Samples:      %zu\n", rec.samples.time.size());
    std::printf("Mean rate:    %s Hz\n", number_text(figures.mean_rate, 2).c_str());
    std::printf("Gaps:         %zu\n", figures.gaps.size());
    for (const Gap& gap : figures.gaps) {
        std::printf("  at %s s: %s s without samples\n", number_text(gap.time, 3).c_str(),
                    number_text(gap.length, 3).c_str());
    }
    std::printf("Events:       %zu\n", rec.events.size());
    for (const auto& event : rec.events) {
        std::printf("  %s  after sample %lld  %s%s%s\n", event.time_utc.c_str(),
                    static_cast<long long>(event.sample_seq), event.kind.c_str(), event.detail.empty() ? "" : ": ",
                    event.detail.c_str());
    }
    std::printf("Notes:        %zu\n", notes.size());
    for (const auto* note : notes) std::printf("  %s  %s\n", note->time_utc.c_str(), note->detail.c_str());
    return kDone;
}

int run_list(const fs::path& folder, bool full_paths) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        return fail(kBadInput, "no recordings folder at \"" + utf8(folder) + "\"");
    }
    std::vector<recording::RecordingSummary> found;
    std::vector<std::string> unreadable;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec) || entry.path().extension() != recording::file_extension) continue;
        try {
            found.push_back(recording::read_summary(entry.path()));
        } catch (const std::exception& e) {
            unreadable.push_back(e.what());
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(a.start_utc, a.path) > std::tie(b.start_utc, b.path);
    });
    std::printf("%-19s  %11s  %10s  %-12s  %9s  %s\n", "Start (local)", "Duration", "Samples", "End", "Size (MB)",
                "File");
    for (const auto& r : found) {
        // "2026-12-16T14:03:27.123+01:00" → "2026-12-16 14:03:27"
        std::string start = r.start_local.substr(0, 19);
        if (start.size() > 10) start[10] = ' ';
        const double duration = r.sample_count > 0 ? r.last_time - r.first_time : 0.0;
        std::printf("%-19s  %11s  %10zu  %-12s  %9s  %s\n", start.c_str(), clock_text(duration).c_str(),
                    r.sample_count, end_text(r.end_reason).c_str(),
                    number_text(static_cast<double>(r.bytes) / 1e6, 1).c_str(),
                    utf8(full_paths ? fs::absolute(r.path) : r.path.filename()).c_str());
    }
    for (const auto& why : unreadable) std::fprintf(stderr, "%s: skipped: %s\n", kProgram, why.c_str());
    return kDone;
}

}  // namespace

bool is_command(std::string_view first_argument) {
    return !first_argument.empty() && first_argument.front() != '-';
}

int run_command(int argc, char* argv[]) {
    const std::string_view verb = argv[1];
    if (std::find(kCommands.begin(), kCommands.end(), verb) == kCommands.end()) {
        return fail(kBadInput, "unknown command \"" + std::string(verb) +
                                   "\" (commands: record, export, info, list; try --help)");
    }

    CLI::App app{"Halvorn Data Logger on the command line.", kProgram};
    app.require_subcommand(1, 1);

    RecordOptions record;
    std::string duration_text;
    CLI::App* record_cmd = app.add_subcommand(
        "record", "Records from a board without a window, to a recording file, until the duration is over or "
                  "a signal (Ctrl+C, SIGTERM, SIGHUP) ends it.");
    record_cmd->add_option("--port", record.port, "The board's serial port (e.g. /dev/ttyACM0).")->required();
    std::vector<int> frequencies(session::defaults::available_frequencies.begin(),
                                 session::defaults::available_frequencies.end());
    record_cmd->add_option("--frequency", record.frequency, "Sampling frequency to set on the board (Hz).")
        ->check(CLI::IsMember(frequencies))
        ->capture_default_str();
    CLI::Option* duration_option = record_cmd->add_option(
        "--duration", duration_text, "How long to record: 45s, 30m, 8h, 1h30m; no end without.");
    CLI::Option* cutoff_option =
        record_cmd->add_option("--cutoff", record.cutoff, "Low-pass cutoff (Hz) of the shown figures.")
            ->check(kCutoffRange)
            ->capture_default_str();
    CLI::Option* autotune_option =
        record_cmd->add_flag("--autotune", record.autotune, "Tune the cutoff to the noise target while recording.");
    cutoff_option->excludes(autotune_option);
    std::string record_dir;
    record_cmd->add_option("--data-dir", record_dir, "Folder for the recording files (default: the user's data folder).");
    bool no_alarms = false;
    record_cmd->add_flag("--no-alarms", no_alarms,
                         "Record without the alarm rules set in the window's Alarms dialog (they apply by default).");
    int keep_days = 0;
    CLI::Option* keep_days_option = record_cmd->add_option(
        "--keep-days", keep_days,
        "Remove ended recordings of the recordings folder that ended more than N days ago (0: no limit; "
        "default: the window's Recordings settings).")
        ->check(CLI::Range(0, 3650));
    double keep_gb = 0.0;
    CLI::Option* keep_gb_option = record_cmd->add_option(
        "--keep-gb", keep_gb,
        "Keep the recordings folder within N GB by removing its oldest ended recordings (0: no limit; "
        "default: the window's Recordings settings).")
        ->check(CLI::Range(0.0, 1e6));
    bool no_channel_setup = false;
    record_cmd->add_flag("--no-channel-setup", no_channel_setup,
                         "Record without the channel names and calibration set in the window's Channels dialog "
                         "(they apply by default).");

    ExportOptions exporting;
    std::string export_file, export_out;
    CLI::App* export_cmd =
        app.add_subcommand("export", "Writes a recording, raw and filtered, as a workbook or CSV file.");
    export_cmd->add_option("file", export_file, "The recording: a path, or a name in the recordings folder.")
        ->required();
    export_cmd->add_option("-o,--output", export_out, "The file to write (default: the recording's name, here).");
    CLI::Option* csv_flag = export_cmd->add_flag("--csv", exporting.csv, "Write CSV.");
    CLI::Option* xlsx_flag = export_cmd->add_flag("--xlsx", exporting.xlsx, "Write a workbook (the default).");
    csv_flag->excludes(xlsx_flag);
    std::string from_text, to_text;
    export_cmd->add_option("--from", from_text, "First time to write (s from the start, or h:mm:ss).");
    export_cmd->add_option("--to", to_text, "Last time to write (s from the start, or h:mm:ss).");
    double export_cutoff = session::defaults::cutoff_hz;
    CLI::Option* export_cutoff_option =
        export_cmd->add_option("--cutoff", export_cutoff, "Low-pass cutoff (Hz) of the filtered columns.")
            ->check(kCutoffRange)
            ->capture_default_str();
    CLI::Option* no_filter_option =
        export_cmd->add_flag("--no-filter", exporting.no_filter, "Filtered columns hold the raw values.");
    export_cutoff_option->excludes(no_filter_option);
    export_cmd->add_flag("--force", exporting.force, "Replace the output file if it exists.");
    std::string export_dir;
    export_cmd->add_option("--data-dir", export_dir,
                           "The folder a bare recording name is looked for in (default: the user's recordings folder).");

    std::string info_file;
    bool info_json = false;
    CLI::App* info_cmd = app.add_subcommand("info", "Describes a recording: duration, samples, rate, gaps, events.");
    info_cmd->add_option("file", info_file, "The recording: a path, or a name in the recordings folder.")->required();
    info_cmd->add_flag("--json", info_json, "Print JSON for scripts.");
    std::string info_dir;
    info_cmd->add_option("--data-dir", info_dir,
                         "The folder a bare recording name is looked for in (default: the user's recordings folder).");

    std::string list_dir;
    CLI::App* list_cmd = app.add_subcommand("list", "Lists the recordings folder, newest first.");
    list_cmd->add_option("--data-dir", list_dir, "The folder to list (default: the user's recordings folder).");
    bool list_paths = false;
    list_cmd->add_flag("--paths", list_paths, "Print each file's full path rather than its name.");

    const std::vector<std::string> words = command_words(argc, argv);
    std::vector<const char*> word_pointers;
    for (const std::string& word : words) word_pointers.push_back(word.c_str());
    try {
        app.parse(static_cast<int>(word_pointers.size()), word_pointers.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        const std::string command = app.get_subcommands().empty() ? std::string(verb)
                                                                  : app.get_subcommands().front()->get_name();
        return fail(kBadInput, std::string(e.what()) + " (try '" + kProgram + " " + command + " --help')");
    }

    // Every command needs the event loop's machinery (timers, the session's
    // threads posting back), none a display.
    QCoreApplication application(argc, argv);

    // A recording named by a bare name is looked for in this folder too.
    const auto recordings_folder = [](const std::string& given) {
        return given.empty() ? session::default_recordings_folder() : path_argument(given);
    };
    const auto recording_named = [&](const std::string& text, const std::string& folder_text) {
        const fs::path folder = recordings_folder(folder_text);
        const std::optional<fs::path> found = find_recording(text, folder);
        if (!found) {
            fail(kBadInput, "no recording \"" + text + "\" here or in the recordings folder \"" + utf8(folder) + "\"");
        }
        return found;
    };

    if (record_cmd->parsed()) {
        // Given at all, even empty, it must be a length: an empty one is a
        // script's unset variable, not a wish to record for ever.
        if (duration_option->count() > 0) {
            record.duration_s = parse_duration(duration_text);
            if (!record.duration_s) {
                return fail(kBadInput, "--duration: \"" + duration_text + "\" is not a length of time (45s, 30m, 8h, 1h30m)");
            }
        }
        if (!record_dir.empty()) record.data_dir = path_argument(record_dir);
        record.alarms = !no_alarms;
        record.channel_setup = !no_channel_setup;
        if (keep_days_option->count() > 0) record.keep_days = keep_days;
        if (keep_gb_option->count() > 0) record.keep_gb = keep_gb;
        return run_record(record);
    }
    if (export_cmd->parsed()) {
        const std::optional<fs::path> file = recording_named(export_file, export_dir);
        if (!file) return kBadInput;
        exporting.file = *file;
        if (!export_out.empty()) exporting.out = path_argument(export_out);
        if (!from_text.empty()) exporting.from_text = from_text;
        if (!to_text.empty()) exporting.to_text = to_text;
        if (export_cutoff_option->count() > 0) exporting.cutoff = export_cutoff;
        return run_export(exporting);
    }
    if (info_cmd->parsed()) {
        const std::optional<fs::path> file = recording_named(info_file, info_dir);
        return file ? run_info(*file, info_json) : kBadInput;
    }
    return run_list(recordings_folder(list_dir), list_paths);
}

}  // namespace halvorn::cli
