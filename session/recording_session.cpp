#include "session/recording_session.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <variant>

#include "link/line_protocol.h"
#include "link/serial_connection.h"
#include "processing/autotune.h"
#include "processing/butterworth.h"
#include "session/gui_poster.h"

Q_LOGGING_CATEGORY(lcSession, "halvorn.session")

namespace halvorn::session {

namespace {

template <class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

// The last ignored line is shown in a tooltip: a line of garbage can be long.
constexpr qsizetype kIgnoredShownChars = 80;

}  // namespace

RecordingSession::RecordingSession(QObject* parent)
    : QObject(parent),
      shared_(std::make_shared<Shared>(defaults::conversion_factor)),
      poster_(std::make_shared<GuiPoster>(this)),
      frequency_timer_(new QTimer(this)) {
    frequency_timer_->setSingleShot(true);
    QObject::connect(frequency_timer_, &QTimer::timeout, this, [this] {
        if (connected_) emit frequency_due();
    });
}

RecordingSession::~RecordingSession() {
    poster_->detach();
    shutdown();
}

void RecordingSession::shutdown() {
    stop_autotune();
    stop_link();
}

// ---------------------------------------------------------------- link

std::optional<QString> RecordingSession::connect_to(const QString& port) {
    // The reader only leaves its texts in this connection's outbox; the
    // caller shows the latest of them on its own schedule. Posting each
    // sample's texts would repaint the window at the board's rate (850 times
    // a second at most), which costs far more than it shows.
    auto outbox = std::make_shared<ReaderOutbox>();
    link::ReaderCallbacks callbacks;
    callbacks.on_line = [shared = shared_, outbox](std::string_view raw) { on_line(*shared, *outbox, raw); };
    // The window must not keep saying "Connected" while nothing arrives any
    // more: a read failure is shown in the status bar.
    callbacks.on_failure = [outbox](const QString& description) {
        outbox->update([&](ReaderUpdates& u) {
            u.status = QStringLiteral("Serial read error: %1").arg(description);
        });
    };

    auto connection = std::make_unique<link::SerialConnection>(std::move(callbacks));
    if (auto failure = connection->open(port, defaults::baud_rate)) return failure;

    // An earlier connection (ended by a read failure, never disconnected) is
    // stopped the one way before the new one takes its place.
    stop_link();
    connection_ = std::move(connection);
    port_ = port;
    connected_ = true;
    {
        std::lock_guard lock(shared_->ignored_mutex);
        shared_->ignored = {};
    }
    clear();
    shared_->store.reset_time_origin();
    // Texts of this connection are shown from now until its stop is
    // requested; an earlier reader's outbox is no longer read.
    live_outbox_ = outbox;
    connection_->start_reading();
    // The board is told its frequency once the reader runs; a timer keeps
    // the caller responsive meanwhile.
    frequency_timer_->start(defaults::frequency_after_connect_ms);
    return std::nullopt;
}

void RecordingSession::on_line(Shared& shared, ReaderOutbox& outbox, std::string_view raw) {
    std::visit(
        overloaded{
            [&](const link::DataLine& line) {
                const auto sample = shared.store.ingest(line.time_s, line.ch0_volts, line.ch1_volts);
                outbox.update([&](ReaderUpdates& u) {
                    u.temperatures = {sample.t0, sample.t1};
                    if (sample.count % 10 == 0) {
                        u.status = QStringLiteral("Connected | Data points: %1").arg(sample.count);
                    }
                });
            },
            [&](const link::TimeOnlyLine& line) { shared.store.offer_time_origin(line.time_s); },
            [&](const link::FrequencyNotice& notice) {
                outbox.update([&](ReaderUpdates& u) {
                    u.frequency_label = QStringLiteral("%1 Hz").arg(notice.frequency_hz);
                    u.status = QStringLiteral("Frequency changed to %1 Hz").arg(notice.frequency_hz);
                });
            },
            [](const link::StatusLine&) {},
            [&](const link::IgnoredLine&) { note_ignored(shared, raw); },
        },
        link::parse_received_line(raw));
}

void RecordingSession::note_ignored(Shared& shared, std::string_view raw) {
    const std::string text(link::strip(link::decode_utf8_lossy(raw)));
    // Blank lines carry nothing and are not worth a count.
    if (text.empty()) return;
    QString shown = QString::fromStdString(text);
    if (shown.size() > kIgnoredShownChars) shown = shown.left(kIgnoredShownChars) + QStringLiteral("…");
    std::lock_guard lock(shared.ignored_mutex);
    ++shared.ignored.count;
    shared.ignored.last = std::move(shown);
}

IgnoredLines RecordingSession::ignored_lines() const {
    std::lock_guard lock(shared_->ignored_mutex);
    return shared_->ignored;
}

ReaderUpdates RecordingSession::take_reader_updates() {
    if (!live_outbox_) return {};
    return live_outbox_->take();
}

void RecordingSession::stop_link() {
    // From here on no text of this connection is shown, even one the reader
    // leaves while it finishes its last line.
    live_outbox_.reset();
    frequency_timer_->stop();
    connected_ = false;
    if (!connection_) return;
    if (connection_->is_reading() &&
        !connection_->stop_reading(std::chrono::milliseconds(defaults::reader_stop_wait_ms))) {
        qCWarning(lcSession) << "the reader did not acknowledge its stop within"
                             << defaults::reader_stop_wait_ms << "ms; closing the port anyway";
    }
    if (connection_->is_open()) connection_->close();
}

void RecordingSession::disconnect() { stop_link(); }

std::optional<QString> RecordingSession::set_frequency(int frequency_hz) {
    if (!connected_ || !connection_ || !connection_->is_open()) return QStringLiteral("Port not open");
    if (frequency_hz <= 0) return QStringLiteral("not a frequency: %1").arg(frequency_hz);
    use_frequency(frequency_hz);
    const std::string command = link::frequency_command(frequency_hz);
    return connection_->write(QByteArray::fromStdString(command));
}

void RecordingSession::use_frequency(int frequency_hz) {
    if (frequency_hz <= 0) return;
    target_frequency_ = frequency_hz;
    shared_->store.resize(processing::capacity_for_frequency(frequency_hz));
}

double RecordingSession::time_window() const {
    return processing::time_span_for_frequency(target_frequency_);
}

// ---------------------------------------------------------------- record

void RecordingSession::clear() { shared_->store.clear(); }

// ---------------------------------------------------------------- filter

processing::DisplayValues RecordingSession::display_values(std::span<const double> raw0,
                                                           std::span<const double> raw1) const {
    const int order = defaults::filter_order;
    if (shared_->filter_enabled && raw0.size() >= processing::min_filter_length(order)) {
        const double cutoff = shared_->cutoff;
        const double fs = shared_->sampling_rate;
        return {processing::butter_filtfilt(raw0, cutoff, fs, order),
                processing::butter_filtfilt(raw1, cutoff, fs, order)};
    }
    return {{raw0.begin(), raw0.end()}, {raw1.begin(), raw1.end()}};
}

bool RecordingSession::refresh(processing::WindowCopy& out) {
    return shared_->store.refresh(
        [this](const processing::RefreshInput& in) {
            shared_->sampling_rate =
                processing::estimate_sampling_rate(in.recent_times, defaults::sampling_rate_hz);
            return display_values(in.raw0, in.raw1);
        },
        out);
}

// ---------------------------------------------------------------- auto-tune

void RecordingSession::start_autotune() {
    if (autotune_.joinable()) return;
    autotune_ = std::jthread([this](std::stop_token stop) { run_autotune_worker(stop); });
}

void RecordingSession::stop_autotune() {
    if (!autotune_.joinable()) return;
    autotune_.request_stop();
    autotune_.join();
    autotune_ = std::jthread();
}

void RecordingSession::run_autotune_worker(std::stop_token stop) {
    // The search tests a plain flag between candidates; the stop request
    // clears it, so a stop ends the search within one candidate's filtering.
    std::atomic<bool> running{true};
    std::mutex wait_mutex;
    std::condition_variable_any wake;
    std::stop_callback on_stop(stop, [&] {
        running = false;
        std::lock_guard lock(wait_mutex);
        wake.notify_all();
    });

    processing::AutotuneSettings settings;
    settings.target_pkpk = defaults::target_pkpk;
    settings.order = defaults::filter_order;

    processing::AutotuneHooks hooks;
    hooks.snapshot = [shared = shared_] { return shared->store.window_snapshot(); };
    hooks.cutoff = [shared = shared_] { return shared->cutoff.load(); };
    hooks.sampling_rate = [shared = shared_] { return shared->sampling_rate.load(); };
    hooks.post_cutoff = [this, &stop](double cutoff) {
        // A cutoff found just as the user stopped the auto-tune is dropped:
        // after "Stop Auto-Tune" the cutoff is the user's again.
        if (stop.stop_requested()) return;
        shared_->cutoff = cutoff;
        poster_->post([this, cutoff] {
            if (autotune_.joinable()) emit cutoff_tuned(cutoff);
        });
    };
    hooks.post_stopped = [] {};
    hooks.sleep = [&](std::chrono::milliseconds d) {
        std::unique_lock lock(wait_mutex);
        wake.wait_for(lock, stop, d, [] { return false; });
    };
    try {
        processing::run_autotune(running, hooks, settings);
    } catch (const std::exception& e) {
        // The worker's thread has nobody to report to but the log; the
        // button stays as the user left it.
        qCWarning(lcSession) << "auto-tune worker ended by a failure:" << e.what();
    }
}

// ---------------------------------------------------------------- save

std::size_t RecordingSession::save_workbook(const std::filesystem::path& path,
                                            const exporting::ExportProgress& progress) {
    const processing::HistorySnapshot history = shared_->store.history_snapshot();
    const processing::DisplayValues filtered = display_values(history.raw0, history.raw1);
    const exporting::ExportColumns columns{history.time, history.raw0, history.raw1, filtered.temp0,
                                           filtered.temp1};
    exporting::write_workbook(path, columns, progress);
    return history.time.size();
}

}  // namespace halvorn::session
