#include "tools/kelvana/replay_command.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>


#include "kelvana/device_hub.h"
#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/capture/capture_writer/capture_check.h"
#include "tools/kelvana/command.h"
#include "tools/kelvana/console.h"
#include "tools/kelvana/interrupt.h"
#include "tools/kelvana/kind_names.h"
#include "tools/kelvana/lsl_output.h"
#include "tools/kelvana/printable.h"
#include "tools/kelvana/recorded_length.h"
#include "tools/kelvana/seconds_options.h"

namespace kelvana {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::seconds(1);

constexpr auto kSettleLimit = std::chrono::seconds(10);

struct DeviceTally {
    std::atomic<std::uint64_t> batches{0};
    // Samples per channel by kind: kinds of other rates and channel counts are not one figure.
    std::mutex samples_mutex;
    std::map<int, std::uint64_t> samples;  // SignalKind number -> samples per channel
    void count(const sensor::SignalBatch& batch) {
        batches.fetch_add(1);
        const auto& channels = batch.channelSamples();
        std::lock_guard lock(samples_mutex);
        samples[static_cast<int>(batch.getSignalKind())] += channels.empty() ? 0 : channels.front().size();
    }
    // "samples per channel: EEG 250, IMU 50", or "no samples".
    std::string samples_text() {
        std::lock_guard lock(samples_mutex);
        std::string out;
        for (const auto& [kind, count] : samples) out += (out.empty() ? "" : ", ") + kind_label(kind) + " " + std::to_string(count);
        return out.empty() ? "no samples" : "samples per channel: " + out;
    }
    // The replay's end reaches the session's callback thread after the data it delivered,
    // so once it has been reported every batch has been counted.
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    bool wait_ended() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kSettleLimit, [&] { return ended; });
    }
};

// One device of the replay: its session, with callbacks that count what arrives.
struct ReplayMember {
    std::string path;
    sensor::DeviceSessionPtr session;
    std::shared_ptr<DeviceTally> tally = std::make_shared<DeviceTally>();
    std::shared_ptr<sensor::LslPublisher> lsl;  // with --lsl
};

// Prints progress every interval until stopped, and stops the replays on Ctrl-C.
class ProgressThread {
public:
    ProgressThread(ReplayProgressLine& line, double duration, std::vector<ReplayMember>& members, sensor::DeviceHub& hub)
        : _thread([this, &line, duration, &members, &hub] { run(line, duration, members, hub); }) {}
    ~ProgressThread() {
        {
            std::lock_guard lock(_mutex);
            _done = true;
        }
        _cv.notify_all();
        _thread.join();
    }

private:
    void run(ReplayProgressLine& line, double duration, std::vector<ReplayMember>& members, sensor::DeviceHub& hub) {
        const auto begun = Clock::now();
        bool stop_sent = false;
        std::unique_lock lock(_mutex);
        while (!_cv.wait_for(lock, kProgressInterval / 4, [&] { return _done; })) {
            if (interrupted() && !stop_sent) {
                stop_sent = true;
                for (const auto& m : members)
                    if (m.session) hub.stopBinReplay(m.session);
            }
            const auto now = Clock::now();
            if (now - _last < kProgressInterval) continue;
            _last = now;
            std::uint64_t batches = 0;
            for (const auto& m : members) batches += m.tally->batches.load();
            line.update(std::chrono::duration<double>(now - begun).count(), duration, batches);
        }
    }

    std::mutex _mutex;
    std::condition_variable _cv;
    bool _done = false;
    Clock::time_point _last = Clock::now();
    std::thread _thread;
};

void watch(ReplayMember& m) {
    m.session->setOnDataCallback([tally = m.tally](sensor::DeviceSession&, const std::vector<sensor::SignalBatchPtr>& batches) {
        for (const auto& b : batches) tally->count(*b);
    });
    m.session->setOnDataTransferStateChange([tally = m.tally](sensor::DeviceSession&, bool transferring) {
        if (transferring) return;
        {
            std::lock_guard lock(tally->mutex);
            tally->ended = true;
        }
        tally->cv.notify_all();
    });
}

}  // namespace

void ReplayProgressLine::update(double elapsed, double duration, std::uint64_t batches) {
    // The last data reaches the tool a little after the recording's length has passed.
    const std::string time = duration > 0 ? fmt::format("{:.1f} s / {:.1f} s", std::min(elapsed, duration), duration)
                                          : fmt::format("{:.1f} s", elapsed);
    const std::string text = fmt::format("replaying {}  {} batches", time, batches);
    if (_terminal) {
        fmt::print(_out, "\r{}", text);
        std::fflush(_out);
        _drawn = true;
    } else {
        fmt::print(_out, "{}\n", text);
    }
}

void ReplayProgressLine::finish() {
    if (_terminal && _drawn) fmt::print(_out, "\n");
    _drawn = false;
}

CLI::App* add_replay_command(CLI::App& app, ReplayCommandOptions& options) {
    auto* cmd = app.add_subcommand("replay", "play captures back through the kit (several files on one clock)");
    cmd->add_option("FILE", options.captures, "capture files, one per device")->required();
    cmd->add_flag("--full-speed", options.full_speed, "replay as fast as the decoder takes the data");
    cmd->add_option("--timeout", options.timeout, "seconds to wait for the worker's answer (default: the kit's)")
        ->check(positive_seconds());
    add_lsl_flag(*cmd, options.lsl);
    return cmd;
}

namespace {

// kExitOk when every file is a capture with a device and no file or device is listed twice;
// else the exit code, after saying which file is refused. Fills `members` and the longest
// recording's length.
int check_captures(sensor::DeviceHub& hub, const std::vector<std::string>& paths, bool lsl,
                   std::vector<ReplayMember>& members, double& duration) {
    int status = kExitOk;
    std::vector<std::pair<std::string, std::string>> seen;  // file identity, device MAC
    for (const auto& path : paths) {
        if (const auto problem = sensor::capture_writer::capture_file_problem(path)) {
            fmt::print(stderr, "{}: {}\n", path, *problem);
            status = std::max(status, kExitFailed);
            continue;
        }
        const auto info = hub.getBinFileInfo(path);
        if (!info || info->device_mac.empty()) {
            fmt::print(stderr, "{}: a capture without a readable device configuration, which a replay needs\n", path);
            status = std::max(status, kExitFailed);
            continue;
        }
        std::error_code ec;
        const std::string identity = sensor::utf8_from_path(std::filesystem::weakly_canonical(sensor::path_from_utf8(path), ec));
        const auto twice = std::find_if(seen.begin(), seen.end(), [&](const auto& s) {
            return s.first == identity || s.second == info->device_mac;
        });
        if (twice != seen.end()) {
            fmt::print(stderr, "{}: {} listed twice; each device replays from one file\n", path,
                       twice->first == identity ? "file" : "device " + printable(info->device_mac));
            status = kExitUsage;
            continue;
        }
        seen.emplace_back(identity, info->device_mac);
        ReplayMember m{path, hub.requireSensor(sensor::BLEDevice(info->device_name, info->device_mac, 0))};
        watch(m);
        if (lsl) m.lsl = publish_on_lsl(m.session, printable(info->device_mac), path);
        duration = std::max(duration, recorded_length(path, info->replay_duration).seconds);
        members.push_back(std::move(m));
    }
    return status;
}

}  // namespace

int run_replay(const ReplayCommandOptions& options) {
    if (auto refused = refuse_unusable_lsl("replay", options.lsl)) return *refused;
    auto& hub = sensor::DeviceHub::instance();
    // Sessions first, so their data callbacks are set before the data comes.
    std::vector<ReplayMember> members;
    double duration = 0.0;
    if (const int refused = check_captures(hub, options.captures, options.lsl, members, duration); refused != kExitOk) {
        fmt::print(stderr, "nothing replayed\n");
        hub.terminate();
        return refused;
    }

    ReplayProgressLine line(stderr, is_terminal(stderr));
    std::vector<sensor::DeviceSessionPtr> replayed;
    bool timed_out = false;
    try {
        InterruptGuard guard;
        ProgressThread progress(line, options.full_speed ? 0.0 : duration, members, hub);
        const bool realtime = !options.full_speed;
        const auto begun = Clock::now();
        if (members.size() == 1) {
            replayed.push_back(hub.replayBinFile(members[0].path, members[0].session, realtime, options.timeout));
        } else {
            std::vector<std::string> paths;
            for (const auto& m : members) paths.push_back(m.path);
            replayed = hub.multiReplayBinFile(paths, std::nullopt, realtime, options.timeout);
        }
        // The hub gives up waiting at the limit and returns the sessions as they are.
        timed_out = options.timeout && Clock::now() - begun >= std::chrono::duration<double>(*options.timeout);
        if (timed_out)
            for (const auto& m : members) hub.stopBinReplay(m.session);
    } catch (const std::exception& e) {
        line.finish();
        fmt::print(stderr, "replay failed: {}\n", e.what());
        hub.terminate();
        return kExitFailed;
    }
    line.finish();

    int status = kExitOk;
    // After Ctrl-C what arrived until then is the answer, as after --timeout, also for a
    // replay that came back with nothing (its worker ended too, say).
    const bool cut_by_interrupt = interrupted();
    if (cut_by_interrupt) {
        fmt::print("interrupted: what arrived until then:\n");
    } else if (timed_out) {
        fmt::print("cut short: the replay had not ended after --timeout {:g} s; what arrived until then:\n",
                   *options.timeout);
        status = kExitFailed;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        const bool ok = cut_by_interrupt || (i < replayed.size() && replayed[i] != nullptr);
        if (!ok) status = kExitFailed;
        if (ok && !timed_out) m.tally->wait_ended();
        const std::string who = printable(m.session->BLEDevice().Address);
        if (!ok) {
            fmt::print("{}: not replayed\n", who);
            continue;
        }
        const auto batches = m.tally->batches.load();
        fmt::print("{}: {} batches, {}\n", who, batches, m.tally->samples_text());
        // A replay that ran to its end and decoded nothing (the capture's data do not fit its
        // configuration, or it holds none) is no success.
        if (batches == 0 && !cut_by_interrupt && !timed_out) {
            fmt::print("{}: nothing was delivered\n", who);
            status = kExitFailed;
        }
    }
    hub.terminate();
    return interrupted() ? kExitInterrupted : status;
}

}  // namespace kelvana
