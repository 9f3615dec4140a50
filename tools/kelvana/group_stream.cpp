#include "tools/kelvana/group_stream.h"

#include "sensor/base/platform_os/utf8_path.h"
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include <kelvana/device_info.h>
#include <kelvana/device_session.h>

#include "tools/kelvana/lsl_output.h"
#include <kelvana/signal_kind.h>
#include <kelvana/trace_log.h>

#include "tools/kelvana/capture_name.h"
#include "tools/kelvana/command.h"
#include "tools/kelvana/interrupt.h"
#include "tools/kelvana/printable.h"
#include "tools/kelvana/session_errors.h"
#include "tools/kelvana/stream_tally.h"

namespace kelvana {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sensor::DeviceInfo;
using sensor::DeviceSessionPtr;
using sensor::SignalKind;

namespace {

// Samples per channel in each delivered batch.
constexpr int kPackageCount = 25;
// The battery is not polled while streaming: the table is about the data.
constexpr int kPowerRefreshInterval = 0;
// A connected device reports itself ready about a second after the link is up.
constexpr auto kReadyLimit = std::chrono::seconds(15);
// The worker's aligned start makes up to three attempts, each a start round, a wait of up
// to 2 s for first packets and a stop round, every device's start or stop given up to 25 s;
// a failed one ends with one more stop round. Its answer is waited for that long: a start
// the hub stopped waiting for goes on in the worker, and its rounds would stop again the
// devices started one at a time meanwhile. Ctrl-C still ends the wait at once.
constexpr double kAlignedStartLimit = 3 * (25.0 + 2.0 + 25.0) + 25.0;  // seconds
// Once streaming, the longest wait for every kind's first data before counting anyway.
constexpr auto kFirstDataLimit = std::chrono::seconds(10);
constexpr auto kFirstDataPoll = std::chrono::milliseconds(20);
// A disconnect normally answers well within this; a longer one is said while it lasts.
constexpr auto kSlowDisconnectNotice = std::chrono::seconds(2);

// A data kind the kit reports in the device information once initialised: shown from the
// start at its configured rate, and turned on by its parameter.
struct OfferedKind {
    int DeviceInfo::*channels;
    int DeviceInfo::*rate;
    SignalKind kind;
    const char* switch_key;
};
constexpr OfferedKind kOfferedKinds[] = {
    {&DeviceInfo::EmgChannelCount, &DeviceInfo::EmgSampleRate, SignalKind::NTF_EMG, "NTF_EMG"},
    {&DeviceInfo::EegChannelCount, &DeviceInfo::EegSampleRate, SignalKind::NTF_EEG, "NTF_EEG"},
    {&DeviceInfo::EcgChannelCount, &DeviceInfo::EcgSampleRate, SignalKind::NTF_ECG, "NTF_ECG"},
    {&DeviceInfo::ImpeChannelCount, &DeviceInfo::ImpeSampleRate, SignalKind::NTF_IMPEDANCE, "NTF_IMPEDANCE"},
    {&DeviceInfo::BrthChannelCount, &DeviceInfo::BrthSampleRate, SignalKind::NTF_BRTH, "NTF_BRTH"},
    {&DeviceInfo::PpgChannelCount, &DeviceInfo::PpgSampleRate, SignalKind::NTF_PPG, "NTF_PPG"},
    {&DeviceInfo::Spo2ChannelCount, &DeviceInfo::Spo2SampleRate, SignalKind::NTF_SPO2, "NTF_SPO2"},
    {&DeviceInfo::MagAngleChannelCount, &DeviceInfo::MagAngleSampleRate, SignalKind::NTF_MAG_ANGLE_DATA,
     "NTF_MAG_ANGLE"},
};
// Motion data arrives as one IMU kind or as separate ones, depending on the device: it
// shows once it arrives, at the rate its batches carry.
constexpr int DeviceInfo::*kMotionChannels[] = {&DeviceInfo::AccChannelCount, &DeviceInfo::GyroChannelCount,
                                                &DeviceInfo::EulerChannelCount, &DeviceInfo::QuatChannelCount,
                                                &DeviceInfo::ImuChannelCount};

std::string describe(const std::optional<bool>& result) { return result ? "refused" : "no answer in time"; }

// A streaming device's link as its callbacks report it: printed as it changes, judged at
// the end. The kit reconnects a lost link and restarts its stream by itself.
struct LinkWatch {
    std::atomic<int> losses{0};
    std::atomic<bool> up{true};
    std::atomic<bool> reconnect_said{false};
    std::atomic<bool> data_since_restore{false};

    void on_state(const std::string& label, sensor::DeviceStateEx state) {
        using sensor::DeviceStateEx;
        if (state == DeviceStateEx::Disconnected && up.exchange(false)) {
            ++losses;
            reconnect_said = false;
            say(label, "link lost");
        } else if ((state == DeviceStateEx::Connecting || state == DeviceStateEx::Connected) && !up &&
                   !reconnect_said.exchange(true)) {
            say(label, "reconnecting");
        } else if (state == DeviceStateEx::Ready && !up.exchange(true)) {
            data_since_restore = false;
            say(label, "link restored");
        }
    }
    void on_data() {
        if (losses > 0) data_since_restore = true;
    }
    // A loss the kit was still restoring from: the link not back, or back without data yet.
    bool restoring() const { return losses > 0 && (!up || !data_since_restore); }
    // Empty when the link held, or was lost and came back with data flowing again.
    std::string problem() const {
        if (losses == 0) return {};
        if (!up) return "the link was lost while streaming and not restored";
        if (!data_since_restore) return "the link was restored but no data came again";
        return {};
    }
    static void say(const std::string& label, const char* what) {
        fmt::print("  {}: {}\n", label, what);  // one write: whole lines among the table's
        std::fflush(stdout);
    }
};

// The end of the kit's worker process, as each session's error callback reports it: said
// once per end, however many devices report it. The kit restarts the worker and restores the
// streams, which the state callbacks then report as for a lost link.
class WorkerEndWatch {
public:
    static constexpr std::string_view kPrefix = "Worker process ended: ";
    static constexpr std::string_view kKeptPrefix = "capture kept at ";

    void label(const std::string& mac, const std::string& label) {
        std::lock_guard lock(_mutex);
        _labels[mac] = label;
    }

    // Every message a session reports (SessionErrors passes them on).
    void heard(const std::string& mac, const std::string& message) {
        std::lock_guard lock(_mutex);
        const auto label = _labels.find(mac);
        if (label == _labels.end()) return;  // not streaming yet
        if (message.starts_with(kKeptPrefix)) {
            fmt::print("  {}: {}\n", label->second, message);
        } else if (message.starts_with(kPrefix) && ++_ends[mac] > _said) {
            _said = _ends[mac];
            const std::string how = message.substr(kPrefix.size());
            // "signal 9", or "signal 9; <why no new worker is started>"
            const auto why = how.find("; ");
            if (why == std::string::npos) fmt::print("worker ended ({}): restarting\n", how);
            else fmt::print("worker ended ({}): {}\n", how.substr(0, why), how.substr(why + 2));
        }
        std::fflush(stdout);
    }

private:
    std::mutex _mutex;
    std::map<std::string, std::string> _labels;  // MAC -> label, of the devices streaming
    std::map<std::string, int> _ends;            // MAC -> the ends it reported
    int _said = 0;                               // the ends said so far
};
struct Member {
    DeviceSessionPtr session;
    std::string label;
    std::shared_ptr<LinkWatch> link = std::make_shared<LinkWatch>();
    std::string capture;
    std::shared_ptr<sensor::LslPublisher> lsl;  // with --lsl; closed when the member goes
    bool ok = true;  // still taking part
};

class GroupStream {
public:
    GroupStream(sensor::DeviceHub& hub, GroupStreamSettings settings) : _hub(hub), _settings(std::move(settings)) {}
    // Every way out has closed the devices by now: a capture name taken and never written
    // is given back.
    ~GroupStream() {
        for (const auto& m : _members) {
            SessionErrors::stop_listening(m.session);
            if (m.capture.empty()) continue;
            for (const auto& next : capture_continuations(m.capture)) keep_if_written(next);
            keep_if_written(m.capture);
        }
    }
    GroupStream(const GroupStream&) = delete;
    GroupStream& operator=(const GroupStream&) = delete;

    int run(const std::vector<sensor::BLEDevice>& devices) {
        add_members(devices);
        for (const auto& m : _members) _errors->listen(m.session);
        if (!connect_all() || !init_all() || !start_all()) return close_early();
        report_seconds();
        stop_all();
        return status();
    }

private:
    void add_members(const std::vector<sensor::BLEDevice>& devices) {
        for (const auto& d : devices) {
            auto session = _hub.getSensor(d.Address);
            if (!session) session = _hub.requireSensor(d);
            const auto same = std::count_if(devices.begin(), devices.end(),
                                            [&](const sensor::BLEDevice& o) { return o.Name == d.Name; });
            const std::string name = printable(d.Name.empty() ? d.Address : d.Name);
            Member member;
            member.session = session;
            member.label = same > 1 ? name + "@" + printable(d.Address) : name;
            _members.push_back(std::move(member));
            _label_width = std::max(_label_width, _members.back().label.size());
        }
    }

    std::vector<Member*> taking_part() {
        std::vector<Member*> out;
        for (auto& m : _members)
            if (m.ok) out.push_back(&m);
        return out;
    }

    // Steps that run on every member at once; false when Ctrl-C came first.
    template <typename Start, typename Finish>
    bool each_at_once(Start start, Finish finish) {
        std::vector<std::pair<Member*, std::future<std::optional<bool>>>> pending;
        for (auto* m : taking_part()) pending.emplace_back(m, start(*m));
        for (auto& [m, result] : pending) {
            auto got = get_unless_interrupted(result);
            if (!got) return false;
            finish(*m, *got);
        }
        std::fflush(stdout);
        return !interrupted();
    }

    bool connect_all() {
        const bool done = each_at_once([](Member& m) { return m.session->asyncConnect(); },
                                       [this](Member& m, const std::optional<bool>& connected) {
                                           // On LSL from the connection on: an inlet gets only the
                                           // markers sent after it opened, and a receiver that
                                           // finds the streams now has it open by the start.
                                           if (connected.value_or(false)) {
                                               if (_settings.lsl) m.lsl = publish_on_lsl(m.session, m.label);
                                               return;
                                           }
                                           // A refusal says why through the error callback.
                                           const std::string why =
                                               connected ? _errors->reasons_for(kConnectFailed, {mac_of(m)}) : "";
                                           fail(m, std::string(kConnectFailed) + (why.empty() ? describe(connected) : why));
                                       });
        if (!done) return false;
        for (auto* m : taking_part()) {
            const auto limit = Clock::now() + kReadyLimit;
            while (!m->session->isReady() && Clock::now() < limit)
                if (!sleep_until_or_interrupted(Clock::now() + kInterruptPollStep)) return false;
            if (!m->session->isReady()) fail(*m, "connected but never ready");
        }
        return any_left();
    }

    bool init_all() {
        const bool done = each_at_once(
            [](Member& m) { return m.session->asyncInit(kPackageCount, kPowerRefreshInterval); },
            [this](Member& m, const std::optional<bool>& inited) {
                if (!inited.value_or(false)) return fail(m, "init failed: " + describe(inited));
                configure(m);
            });
        return done && any_left();
    }

    // Turns on every data kind the device offers, points its capture at the capture
    // directory and hooks the table to its data.
    void configure(Member& m) {
        const auto info = m.session->getDeviceInfo();
        if (!info) return fail(m, "no device information after init");
        std::vector<std::string> switches;
        for (const auto& k : kOfferedKinds) {
            if ((*info).*k.channels <= 0) continue;
            switches.push_back(k.switch_key);
            _tally->add_kind(m.label, k.kind, (*info).*k.rate);
        }
        if (std::any_of(std::begin(kMotionChannels), std::end(kMotionChannels),
                        [&](int DeviceInfo::*channels) { return (*info).*channels > 0; }))
            switches.push_back("NTF_IMU");
        // Gestures come from the EMG stream; the kit reports no rate of their own.
        if (info->EmgChannelCount > 0) {
            switches.push_back("NTF_GEST");
            _tally->add_kind(m.label, SignalKind::NTF_GEST, 0);
        }
        for (const auto& key : switches) {
            const auto result = m.session->setParam(key, "ON");
            if (result != "OK") return fail(m, fmt::format("turning on {} failed: {}", key, result.value_or("no answer")));
        }
        if (!_settings.capture_dir.empty()) {
            const std::string prefix = info->DeviceName + "_" + sensor::TraceLog::_norm_mac(m.session->BLEDevice().Address);
            try {
                m.capture = reserve_capture_path(
                    _settings.capture_dir,
                    sensor::utf8_from_path(sensor::path_from_utf8(sensor::TraceLog::get_default_bin_path(prefix)).filename()));
            } catch (const fs::filesystem_error& e) {
                return fail(m, fmt::format("capture not set up: {}", e.what()));
            }
            const auto result = m.session->setParam("DEBUG_BLE_DATA_PATH", m.capture);
            if (result != "OK") return fail(m, "capture not set up: " + result.value_or("no answer"));
        }
        m.session->setOnDataCallback([tally = _tally, label = m.label, link = m.link](
                                         sensor::DeviceSession&, const std::vector<sensor::SignalBatchPtr>& batches) {
            for (const auto& b : batches) tally->add(label, *b);
            if (!batches.empty()) link->on_data();
        });
        m.session->setOnStateChanged([link = m.link, label = m.label](sensor::DeviceSession&, sensor::DeviceStateEx state) {
            link->on_state(label, state);
        });
        _tally->add_device(m.label);
        fmt::print("  {} [{}]: connected, initialised, {} data kind(s) on\n", m.label,
                   printable(m.session->BLEDevice().Address), switches.size());
    }

    // All together with one aligned start; devices it could not start are started one at
    // a time, with a warning.
    bool start_all() {
        std::vector<DeviceSessionPtr> sessions;
        for (auto* m : taking_part()) sessions.push_back(m->session);
        _group_start = _hub.asyncMultiStartDataNotification(sessions, kAlignedStartLimit);
        const auto results = get_unless_interrupted(_group_start);
        if (!results) return false;
        std::vector<Member*> missed;
        std::vector<std::string> missed_macs;
        for (auto* m : taking_part()) {
            const std::string mac = m->session->BLEDevice().Address;
            if (results->contains(mac) && results->at(mac)) continue;
            missed.push_back(m);
            missed_macs.push_back(mac);
        }
        if (!missed.empty()) {
            const std::string why = _errors->reasons_for(kStartFailed, missed_macs);
            fmt::print("warning: the aligned start failed for {} of {} device(s){}; starting them one at a time\n",
                       missed.size(), sessions.size(), why.empty() ? "" : " (" + why + ")");
            for (auto* m : missed) {
                if (interrupted()) return false;
                const auto one = m->session->startDataNotification();
                if (!one.value_or(false)) fail(*m, "start failed: " + describe(one));
            }
        }
        _aligned.clear();
        for (auto* m : taking_part())
            if (std::find(missed.begin(), missed.end(), m) == missed.end()) _aligned.push_back(m->label);
        for (auto* m : taking_part()) _worker_ends->label(mac_of(*m), m->label);
        fmt::print("streaming {} device(s)\n", taking_part().size());
        std::fflush(stdout);
        return any_left() && !interrupted();
    }

    // A line per device and kind each second, for the set number of seconds or until Ctrl-C.
    void report_seconds() {
        const auto waiting_since = Clock::now();
        const bool flowing = await_first_data();
        // The first batches carry the first-packet delays the aligned start compared.
        std::vector<std::pair<std::string, std::optional<int64_t>>> delays;
        for (const auto& label : _aligned) delays.emplace_back(label, _tally->first_packet_delay(label));
        fmt::print("{}{}", aligned_start_spread(delays), table_header(_label_width));
        std::fflush(stdout);
        // Ctrl-C before the first line: the totals are what came so far.
        if (!flowing) return stop_counting(waiting_since, false);
        // Count from here, so every rate is taken over the time it covers; what was lost
        // meanwhile goes into the first line.
        _tally->restart_delivered();
        const auto started = Clock::now();
        auto last = started;
        for (int s = 1; _settings.seconds == 0 || s <= _settings.seconds; ++s) {
            if (!sleep_until_or_interrupted(started + std::chrono::seconds(s))) return stop_counting(started, s > 1);
            const auto now = Clock::now();
            // What arrives while the devices stop belongs to no line: the total is the sum of the lines.
            if (s == _settings.seconds) {
                _tally->freeze();
                _reported = now - started;
            }
            print_rows(fmt::format("[{:>3}s]", s), _tally->take_interval(now - last));
            last = now;
        }
    }

    // Waits until every kind of every streaming device has delivered: a start that answers
    // before the data flows, or a first packet that takes its time, would otherwise eat into
    // the seconds shown, and a 1 Hz kind could show nothing at all. False on Ctrl-C.
    bool await_first_data() {
        _tally->restart_delivered();
        std::vector<std::string> labels;
        for (auto* m : taking_part()) labels.push_back(m->label);
        const auto limit = Clock::now() + kFirstDataLimit;
        while (!_tally->every_kind_delivered(labels)) {
            if (Clock::now() >= limit) {
                fmt::print("not every data kind has delivered after {} s; counting from now\n",
                           std::chrono::duration_cast<std::chrono::seconds>(kFirstDataLimit).count());
                break;
            }
            if (!sleep_until_or_interrupted(Clock::now() + kFirstDataPoll)) return false;
        }
        return true;
    }

    // Ctrl-C while streaming; `lines_shown` whether a second of the table was printed.
    void stop_counting(Clock::time_point started, bool lines_shown) {
        _tally->freeze();
        _reported = Clock::now() - started;
        fmt::print("interrupted: stopping\n");
        _interrupted_while_streaming = true;
        _interrupted_before_first_line = !lines_shown;
    }

    void stop_all() {
        // Counting stopped with the last line (or the interrupt), before the devices stop.
        const auto totals = _tally->totals(_reported);
        std::vector<DeviceSessionPtr> sessions;
        for (auto* m : taking_part()) sessions.push_back(m->session);
        const auto stopped = _hub.multiStopDataNotification(sessions);
        for (auto* m : taking_part()) {
            const auto it = stopped.find(m->session->BLEDevice().Address);
            if (it == stopped.end() || !it->second) {
                // A stream the kit is restoring after a lost link is not running: its stop is
                // refused, yet ends the restore, and the disconnect below ends the reconnecting.
                const auto one = m->session->stopDataNotification();
                if (!one.value_or(false) && m->session->isDataTransfering()) fail(*m, "stop failed: " + describe(one));
            }
            // Read before the disconnect: our own disconnect ends the link too.
            if (_interrupted_while_streaming && m->link->restoring()) {
                fmt::print("  {}: interrupted while the kit was restoring its lost link\n", m->label);
                _interrupted_while_restoring = true;
            } else if (const auto problem = m->link->problem(); !problem.empty()) {
                fail(*m, problem);
            } else if (const int losses = m->link->losses; losses > 0) {
                fmt::print("  {}: the link was lost {} time(s) and restored; data flowed again\n", m->label, losses);
            }
        }
        disconnect_all();
        print_rows("[total]", totals);
        // Ctrl-C before the first second left the data no chance to be judged.
        for (const auto& device : totals) {
            const bool any = std::any_of(device.rows.begin(), device.rows.end(),
                                         [](const StreamTally::Row& r) { return r.delivered > 0; });
            if (any || _interrupted_before_first_line) continue;
            fmt::print("  {}: nothing was delivered\n", device.device);
            _status = kExitFailed;
        }
        fmt::print("stopped and disconnected {} device(s)\n", sessions.size());
        list_captures(true);
    }

    // The captures written, each with its size and what the kit said went wrong with it; one
    // missing fails the run when `required`. A recording the worker's end cut off goes on in
    // continuations, listed after it.
    void list_captures(bool required) {
        for (const auto& m : _members) {
            if (m.capture.empty()) continue;
            const auto continuations = capture_continuations(m.capture);
            if (keep_if_written(m.capture)) {
                std::error_code ec;
                const std::string why = _errors->reasons_for(kCaptureFailed, {mac_of(m)}, std::chrono::milliseconds(0));
                fmt::print("  {}: capture {} ({} bytes){}\n", m.label, m.capture, fs::file_size(sensor::path_from_utf8(m.capture), ec),
                           why.empty() ? "" : ", but the capture failed: " + why);
            } else if (required) {
                // The copy to its place comes with the disconnect, and its failure just after.
                const std::string why = _errors->reasons_for(kCaptureFailed, {mac_of(m)});
                fmt::print("  {}: no capture at {}{}\n", m.label, m.capture,
                           why.empty() ? " (it could not be written there; with --log-dir the log says why)"
                                       : ": the capture failed: " + why);
                _status = kExitFailed;
            }
            for (const auto& next : continuations) {
                std::error_code ec;
                if (keep_if_written(next))
                    fmt::print("  {}: capture continued in {} ({} bytes)\n", m.label, next, fs::file_size(sensor::path_from_utf8(next), ec));
            }
        }
    }

    static std::string mac_of(const Member& m) { return m.session->BLEDevice().Address; }

    // Every member, a disconnected one too: that ends a reconnect the kit has under way.
    void disconnect_all() {
        for (auto& m : _members) {
            m.session->setOnDataCallback(nullptr);
            m.session->setOnStateChanged(nullptr);
            auto pending = m.session->asyncDisconnect();
            // A device that does not answer holds the run for the kit's whole wait: say so.
            if (pending.wait_for(kSlowDisconnectNotice) != std::future_status::ready) {
                fmt::print("  {}: still disconnecting: the device has not answered for {} s; waiting for the kit\n",
                           m.label, std::chrono::duration_cast<std::chrono::seconds>(kSlowDisconnectNotice).count());
                std::fflush(stdout);
            }
            const auto done = pending.get();
            if (!done.value_or(false)) fail(m, "disconnect failed: " + describe(done));
        }
    }

    // Ctrl-C, or no device left, before the streaming began.
    int close_early() {
        const bool by_interrupt = interrupted();
        if (!by_interrupt) {
            fmt::print("no device is streaming\n");
            disconnect_all();
            return kExitFailed;
        }
        fmt::print("interrupted: closing\n");
        // The disconnects are the tool's own, not lost links.
        for (auto& m : _members) m.session->setOnStateChanged(nullptr);
        // The hub's shut-down disconnects whatever is connected and ends the requests still
        // waiting for the worker, the group start among them; the captures begun are kept.
        _hub.terminate();
        list_captures(false);
        return kExitInterrupted;
    }

    int status() const {
        // Without a set duration Ctrl-C is how the streaming ends, once a second was shown
        // and no link was being restored.
        if (_interrupted_while_streaming &&
            (_settings.seconds > 0 || _interrupted_before_first_line || _interrupted_while_restoring))
            return kExitInterrupted;
        return _status;
    }

    void fail(Member& m, const std::string& what) {
        fmt::print("  {}: {}\n", m.label, what);
        m.ok = false;
        _status = kExitFailed;
    }

    bool any_left() { return !taking_part().empty(); }

    void print_rows(const std::string& when, const std::vector<StreamTally::DeviceRows>& rows) {
        for (const auto& device : rows) fmt::print("{}", table_rows(when, device, _label_width));
        std::fflush(stdout);
    }

    sensor::DeviceHub& _hub;
    GroupStreamSettings _settings;
    std::shared_ptr<StreamTally> _tally = std::make_shared<StreamTally>();
    // Told every message a session reports: the worker's ends are said as they come.
    const std::shared_ptr<WorkerEndWatch> _worker_ends = std::make_shared<WorkerEndWatch>();
    // What the sessions' error callbacks say; they hold it weakly.
    const std::shared_ptr<SessionErrors> _errors = std::make_shared<SessionErrors>(
        [watch = _worker_ends](const std::string& mac, const std::string& message) { watch->heard(mac, message); });
    std::vector<Member> _members;
    std::vector<std::string> _aligned;  // labels of the devices the aligned start started
    // Waited for (when its future goes) only after an interrupt has shut the hub down.
    std::future<sensor::DeviceHub::GroupResult> _group_start;
    size_t _label_width = 6;  // "device"
    Clock::duration _reported{};
    bool _interrupted_while_streaming = false;
    bool _interrupted_before_first_line = false;
    bool _interrupted_while_restoring = false;
    int _status = kExitOk;
};

}  // namespace

int stream_group(sensor::DeviceHub& hub, const std::vector<sensor::BLEDevice>& devices,
                 const GroupStreamSettings& settings) {
    GroupStream run(hub, settings);
    return run.run(devices);
}

}  // namespace kelvana
