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
#include <string>
#include <thread>
#include <vector>

#include "kelvana/device_hub.h"
#include "sensor/base/platform_os/utf8_path.h"
#include "sensor/capture/capture_formats/input_groups.h"
#include "sensor/capture/capture_writer/capture_check.h"
#include "tools/kelvana/command.h"
#include "tools/kelvana/console.h"
#include "tools/kelvana/interrupt.h"
#include "tools/kelvana/kind_names.h"
#include "tools/kelvana/lsl_output.h"
#include "tools/kelvana/printable.h"
#include "tools/kelvana/recorded_length.h"
#include "tools/kelvana/seconds_options.h"
#include "tools/kelvana/session_errors.h"

namespace kelvana {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressInterval = std::chrono::seconds(1);

constexpr auto kSettleLimit = std::chrono::seconds(10);

struct DeviceTally {
    std::atomic<std::uint64_t> batches{0};
    // Samples per channel by kind: kinds of other rates and channel counts are not one figure.
    // The placeholders the decoder stands in for lost samples are counted apart.
    struct Samples {
        std::uint64_t real = 0;
        std::uint64_t lost = 0;
    };
    std::mutex samples_mutex;
    std::map<int, Samples> samples;  // by SignalKind number
    void count(const sensor::SignalBatch& batch) {
        batches.fetch_add(1);
        const auto& channels = batch.channelSamples();
        std::uint64_t lost = 0;
        if (!channels.empty())
            for (const auto& sample : channels.front()) lost += sample.isLost() ? 1 : 0;
        std::lock_guard lock(samples_mutex);
        auto& kind = samples[static_cast<int>(batch.getSignalKind())];
        kind.real += (channels.empty() ? 0 : channels.front().size()) - lost;
        kind.lost += lost;
    }
    // What the replay reports of the data it could not decode (kReplayNote ...), and whether it
    // left a kind out (kReplayKindLeftOut), which fails the replay as it fails an export.
    std::vector<std::string> notes;
    bool kind_left_out = false;
    void note(const std::string& message) {
        std::lock_guard lock(samples_mutex);
        if (message.starts_with(kReplayKindLeftOut)) kind_left_out = true;
        notes.push_back(message.substr(kReplayNote.size()));
    }
    std::vector<std::string> notes_said() {
        std::lock_guard lock(samples_mutex);
        return notes;
    }
    bool left_a_kind_out() {
        std::lock_guard lock(samples_mutex);
        return kind_left_out;
    }
    // "samples per channel: EEG 7480 (50 lost), IMU 50 (0 lost)", or "no samples".
    std::string samples_text() {
        std::lock_guard lock(samples_mutex);
        std::string out;
        for (const auto& [kind, count] : samples)
            out += fmt::format("{}{} {} ({} lost)", out.empty() ? "" : ", ", kind_label(kind), count.real, count.lost);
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
    // Before the replay of the recording's next file.
    void restart() {
        std::lock_guard lock(mutex);
        ended = false;
    }
};

// One device of the replay: its session, with callbacks that count what arrives.
struct ReplayMember {
    // The recording's files in the order it wrote them: a capture, then the continuations the
    // recording went on in after the worker's end, grouped as `export` groups them.
    std::vector<std::string> files;
    sensor::DeviceSessionPtr session;
    std::shared_ptr<DeviceTally> tally = std::make_shared<DeviceTally>();
    std::shared_ptr<sensor::LslPublisher> lsl;  // with --lsl
    bool damaged = false;  // its files end at a damaged one, replayed up to the damage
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
    // Told when the replay's configuration comes, long before the replay's end.
    m.session->setOnErrorCallback([tally = m.tally](sensor::DeviceSession&, const std::string& message) {
        if (message.starts_with(kReplayNote)) tally->note(message);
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
    cmd->add_option("FILE", options.captures, "capture files, one per device (with its continuations, name-cont1.bin, ...)")->required();
    cmd->add_flag("--full-speed", options.full_speed, "replay as fast as the decoder takes the data");
    cmd->add_option("--timeout", options.timeout, "seconds to wait for the worker's answer (default: the kit's)")
        ->check(positive_seconds());
    add_lsl_flag(*cmd, options.lsl);
    return cmd;
}

namespace {

// A recording ends at its first damaged file, as `export` reads it: that file is replayed up
// to the damage, the files after it not at all. Says where the damage is, as `info` does;
// true when there is one.
bool cut_at_damage(std::vector<std::string>& files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto damage = sensor::capture_writer::capture_damage(files[i]);
        if (!damage) continue;
        fmt::print(stderr, "{}: damaged: record {} at byte {} of {} is cut short; only the records before it are replayed{}\n",
                   files[i], damage->record_index, damage->byte_offset, damage->bytes_total,
                   i + 1 < files.size() ? ", and not the files after it" : "");
        files.resize(i + 1);
        return true;
    }
    return false;
}

// kExitOk when every file is a capture with a device and no file or device is listed twice
// (a capture and its continuations are one recording of one device, and a file named as a
// continuation of another device or recording is refused); else the exit code, after saying
// which file is refused. Fills `members` and the recordings' length.
int check_captures(sensor::DeviceHub& hub, const std::vector<std::string>& paths, bool lsl,
                   std::vector<ReplayMember>& members, double& duration) {
    int status = kExitOk;
    std::vector<std::string> identities;
    std::vector<std::string> readable;
    std::map<std::string, sensor::BinFileInfo> infos;  // by path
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
        if (std::find(identities.begin(), identities.end(), identity) != identities.end()) {
            fmt::print(stderr, "{}: file listed twice; each device replays from one file\n", path);
            status = kExitUsage;
            continue;
        }
        identities.push_back(identity);
        readable.push_back(path);
        infos.insert_or_assign(path, *info);
    }
    std::vector<sensor::capture_formats::InputGroup> groups;
    try {
        groups = sensor::capture_formats::group_inputs(readable);
    } catch (const sensor::CaptureExportError& e) {  // a file named as a continuation that is none
        fmt::print(stderr, "{}\n", e.what());
        return std::max(status, kExitFailed);
    }
    std::vector<std::string> devices;
    for (auto& group : groups) {
        const sensor::BinFileInfo& info = infos.at(group.files.front());
        if (std::find(devices.begin(), devices.end(), info.device_mac) != devices.end()) {
            fmt::print(stderr, "{}: device {} listed twice; each device replays from one file\n", group.files.front(),
                       printable(info.device_mac));
            status = kExitUsage;
            continue;
        }
        devices.push_back(info.device_mac);
        ReplayMember m;
        m.files = group.files;
        m.damaged = cut_at_damage(m.files);
        m.session = hub.requireSensor(sensor::BLEDevice(info.device_name, info.device_mac, 0));
        watch(m);
        if (lsl) m.lsl = publish_on_lsl(m.session, printable(info.device_mac), m.files);
        double length = 0.0;
        for (const auto& file : m.files) length += recorded_length(file, infos.at(file).replay_duration).seconds;
        duration = std::max(duration, length);
        members.push_back(std::move(m));
    }
    return status;
}

// Replays the members' recordings file by file: the first files together, then the first
// continuations, and so on (a worker's end cut every recording of its devices at once). Each
// file's replay decodes it afresh, as `export` does, its stream cut there as by a lost link.
// Returns each member's session, null where one of its files was not replayed; `timed_out`
// once `timeout` has passed.
std::vector<sensor::DeviceSessionPtr> replay_recordings(sensor::DeviceHub& hub, std::vector<ReplayMember>& members,
                                                        bool realtime, std::optional<double> timeout, bool& timed_out) {
    std::vector<sensor::DeviceSessionPtr> replayed(members.size());
    std::vector<bool> failed(members.size(), false);
    std::size_t rounds = 0;
    for (const auto& m : members) rounds = std::max(rounds, m.files.size());
    const auto begun = Clock::now();
    for (std::size_t round = 0; round < rounds && !interrupted(); ++round) {
        std::optional<double> left = timeout;
        if (timeout) {
            left = *timeout - std::chrono::duration<double>(Clock::now() - begun).count();
            if (*left <= 0) {
                timed_out = true;
                break;
            }
        }
        std::vector<std::size_t> in_round;
        for (std::size_t i = 0; i < members.size(); ++i)
            if (round < members[i].files.size()) in_round.push_back(i);
        // The file before ended with its end reported: what it delivered is counted by now.
        for (const auto i : in_round) members[i].tally->restart();
        std::vector<sensor::DeviceSessionPtr> sessions;
        if (in_round.size() == 1) {
            const auto& m = members[in_round.front()];
            sessions.push_back(hub.replayBinFile(m.files[round], m.session, realtime, left));
        } else {
            std::vector<std::string> paths;
            std::vector<sensor::DeviceSessionPtr> wanted;
            for (const auto i : in_round) {
                paths.push_back(members[i].files[round]);
                wanted.push_back(members[i].session);
            }
            sessions = hub.multiReplayBinFile(paths, wanted, realtime, left);
        }
        // The hub gives up waiting at the limit and returns the sessions as they are.
        timed_out = timeout && Clock::now() - begun >= std::chrono::duration<double>(*timeout);
        for (std::size_t k = 0; k < in_round.size(); ++k) {
            const auto i = in_round[k];
            const bool ok = k < sessions.size() && sessions[k] != nullptr;
            failed[i] = failed[i] || !ok;
            replayed[i] = failed[i] ? nullptr : sessions[k];
            if (ok && !timed_out && round + 1 < members[i].files.size()) members[i].tally->wait_ended();
        }
        if (timed_out) break;
    }
    return replayed;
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
        replayed = replay_recordings(hub, members, !options.full_speed, options.timeout, timed_out);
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
        for (const auto& note : m.tally->notes_said()) fmt::print("{}: {}\n", who, printable(note));
        if (m.tally->left_a_kind_out()) status = kExitFailed;
        // A replay that ran to its end and decoded nothing (the capture's data do not fit its
        // configuration, or it holds none) is no success.
        if (batches == 0 && !cut_by_interrupt && !timed_out) {
            fmt::print("{}: nothing was delivered\n", who);
            status = kExitFailed;
        }
    }
    // As `info` and `export` on a damaged capture: what came before the damage, then a failure.
    for (const auto& m : members)
        if (m.damaged) status = kExitFailed;
    hub.terminate();
    return interrupted() ? kExitInterrupted : status;
}

}  // namespace kelvana
