#pragma once
// The whole kit as an application meets it: a DeviceHub over the real worker executable in
// a child process, whose platform radio is a simulated scenario. Tests drive it through the
// public headers only; the fixture itself builds the hub (so it can name the worker
// executable and the scenario) and can inject a link drop through the worker's command
// channel, as the recovery watchdog would.
//
// Waits are on events with generous limits: the suites run on a loaded 2-core machine
// under sanitizers. The users of this header define KELVANA_WORKER_PATH.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ble/sim/scenario.h"
#include "kelvana/device_hub.h"
#include "kelvana/device_session.h"
#include "kelvana/log_record.h"
#include "kelvana/trace_log.h"
#include "sensor/app/device_hub/hub_core.h"
#include "sensor/app/device_hub/hub_worker_port.h"
#include "sensor/app/worker_proxy/spawned_worker.h"
#include "sensor/app/worker_proxy/worker_proxy.h"

namespace sensor::e2e {

using namespace std::chrono_literals;

// Only a hung test waits this long; every wait ends at its event.
inline constexpr auto kLimit = std::chrono::seconds(90);

// The simulated devices of the "mixed" scenario.
inline const std::string kHeadband = "C0:4B:10:00:00:01";
inline const std::string kRfstarHeadband = "C0:4B:20:00:00:01";
inline const std::string kArmband = "C0:4B:30:00:00:01";

// A condition that other threads change; wait() returns as soon as `pred` holds.
class Events {
public:
    template <typename F>
    // Notifies under the lock, so a test may destroy this as soon as its wait is over.
    void change(F&& f) {
        std::lock_guard lock(_mutex);
        f();
        _cv.notify_all();
    }
    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = kLimit) {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, limit, pred);
    }
    std::mutex& mutex() { return _mutex; }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
};

// The kit's log lines as the application's sink receives them.
class LogLines {
public:
    LogLines() {
        TraceLog::set_application_sink(
            [this](const LogRecord& r) { _events.change([&] { _lines.push_back(r.message); }); });
    }
    ~LogLines() { TraceLog::set_application_sink({}); }
    // The lines of one tag ("DeviceSession"), the tag's "[tag] " prefix removed.
    std::vector<std::string> lines(const std::string& tag) {
        std::lock_guard lock(_events.mutex());
        return of(tag);
    }
    // Every line so far, for a failure message.
    std::string text() {
        std::lock_guard lock(_events.mutex());
        std::string out;
        for (const auto& line : _lines) out += line + "\n";
        return out;
    }
    bool wait_for(const std::string& tag, const std::string& line) {
        return _events.wait([&] {
            const auto lines = of(tag);
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }

private:
    std::vector<std::string> of(const std::string& tag) const {
        const std::string prefix = "[" + tag + "] ";
        std::vector<std::string> out;
        for (const auto& line : _lines)
            if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
        return out;
    }

    Events _events;
    std::vector<std::string> _lines;
};

// What one session reported through its callbacks: states, the transfer flag, battery and
// the samples of channel 0 of every kind, split into streams (a stream starts again at a
// lower sample index, as after a restored connection).
class SessionWatch {
public:
    struct Stream {
        std::vector<int64_t> indices;  // channel 0, in delivery order
        std::vector<double> times;     // their absolute times (s)
        int lost = 0;                  // placeholders of lost packages
        double rate = 0;
        // What the stream's first batch said of the gap before it (a restored stream's).
        double gap_sec = 0;
        int64_t gap_samples = 0;
    };
    struct Records {
        Events events;
        std::vector<DeviceStateEx> states;
        std::vector<bool> transfer;
        std::vector<int> power;
        std::map<SignalKind, std::vector<Stream>> streams;

        void add(const SignalBatch& batch) {
            if (batch.channelSamples().empty()) return;
            auto& list = streams[batch.getSignalKind()];
            for (const auto& sample : batch.channelSamples()[0]) {
                if (list.empty() || (!list.back().indices.empty() && sample.sampleIndex() < list.back().indices.back())) {
                    list.emplace_back();
                    list.back().gap_sec = batch.getGapSeconds();
                    list.back().gap_samples = batch.getGapSampleCount();
                }
                auto& stream = list.back();
                stream.rate = batch.getSampleRate();
                stream.indices.push_back(sample.sampleIndex());
                stream.times.push_back(sample.absTimeStampInSec());
                stream.lost += sample.isLost();
            }
        }
    };
    // The callbacks share the records, so a callback still running when the watch goes
    // away (the session outlives the test's scope in the hub's registry) finds them alive.
    explicit SessionWatch(const DeviceSessionPtr& session) : _r(std::make_shared<Records>()) {
        session->setOnStateChanged(
            [r = _r](DeviceSession&, DeviceStateEx s) { r->events.change([&] { r->states.push_back(s); }); });
        session->setOnDataTransferStateChange(
            [r = _r](DeviceSession&, bool on) { r->events.change([&] { r->transfer.push_back(on); }); });
        session->setOnPowerChanged([r = _r](DeviceSession&, int power) { r->events.change([&] { r->power.push_back(power); }); });
        session->setOnDataCallback([r = _r](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
            r->events.change([&] {
                for (const auto& batch : batches) r->add(*batch);
            });
        });
    }

    // `pred` looks at the records (a const Records&) with the lock held.
    template <typename Pred>
    bool wait(Pred pred) {
        return _r->events.wait([&] { return pred(static_cast<const Records&>(*_r)); });
    }
    bool wait_for_state(DeviceStateEx state, size_t occurrence = 1) {
        return _r->events.wait(
            [&] { return size_t(std::count(_r->states.begin(), _r->states.end(), state)) >= occurrence; });
    }
    // Waits until the newest stream of `kind` holds at least `samples` samples.
    bool wait_for_samples(SignalKind kind, size_t samples) {
        return _r->events.wait([&] {
            auto it = _r->streams.find(kind);
            return it != _r->streams.end() && it->second.back().indices.size() >= samples;
        });
    }

    // Copies taken under the lock (not for use inside a wait() predicate).
    std::vector<DeviceStateEx> states() { return copy(_r->states); }
    std::vector<bool> transfer() { return copy(_r->transfer); }
    std::vector<int> power() { return copy(_r->power); }
    std::map<SignalKind, std::vector<Stream>> streams() { return copy(_r->streams); }
    // Drops what came so far, so later checks look only at what arrives after this.
    void forget_data() {
        _r->events.change([&] { _r->streams.clear(); });
    }

    // Every sample index of a stream came once, in order, none of them lost.
    static ::testing::AssertionResult complete(const Stream& s) {
        if (s.lost) return ::testing::AssertionFailure() << s.lost << " samples lost";
        for (size_t i = 1; i < s.indices.size(); ++i)
            if (s.indices[i] != s.indices[i - 1] + 1)
                return ::testing::AssertionFailure()
                       << "index " << s.indices[i] << " follows " << s.indices[i - 1] << " (position " << i << ")";
        return ::testing::AssertionSuccess();
    }

private:
    template <typename T>
    T copy(const T& field) {
        std::lock_guard lock(_r->events.mutex());
        return field;
    }

    std::shared_ptr<Records> _r;
};

// ---- the process around the kit ----------------------------------------------------------

inline int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// The count to compare with once the kit is gone. A thread is started and joined first:
// ThreadSanitizer starts a helper thread of its own with the process's first thread.
inline int thread_count_before_the_kit() {
    std::thread([] {}).join();
    return thread_count();
}

// The names of this process's threads, for a failure message.
inline std::string thread_names() {
    std::string out;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return out;
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        out += (out.empty() ? "" : ", ") + name;
    }
    ::closedir(tasks);
    return out;
}

// Children of this process, zombies included (a child not yet reaped still shows here).
inline std::vector<pid_t> child_pids() {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string text;
        std::getline(stat, text);
        // pid (comm) state ppid ...: the command may hold blanks and parentheses.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    ::closedir(proc);
    return out;
}

inline bool process_exists(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct KitOptions {
    std::string scenario = "mixed";
    std::string faults;  // the simulation's fault setting, none when empty
};

// The hub over a spawned worker. The kit's own shut-down runs at terminate (and at the end
// of the test when the test did not call it).
class Kit {
public:
    explicit Kit(const KitOptions& options = {}) {
        // No log files: every line reaches the application's sink, and tests leave nothing behind.
        TraceLog::set_log_dir(std::nullopt, false);
        SpawnedWorkerLauncher::Options launch;
        launch.executable = std::filesystem::path(KELVANA_WORKER_PATH);
        launch.env = {{ble::sim::kScenarioEnv, options.scenario}, {ble::sim::kFaultsEnv, options.faults}};
        WorkerProxy::Options proxy_options;
        proxy_options.launcher = std::make_shared<SpawnedWorkerLauncher>(std::move(launch));
        _proxy = std::make_shared<WorkerProxy>(std::move(proxy_options));
        device_hub::HubOptions hub_options;
        hub_options.port = device_hub::make_proxy_port(_proxy);
        // The kit's own terminated flag is the process's, set for good by a hub's terminate
        // (an application has one hub): each kit here keeps one of its own, so a test's
        // shut-down does not refuse the connects of the next test in the same process.
        hub_options.shutdown.mark_kit_terminated = [flag = _terminated] { flag->store(true); };
        hub_options.shutdown.kit_terminated = [flag = _terminated] { return flag->load(); };
        hub_options.session_options.terminated = _terminated.get();
        _hub = device_hub::HubAccess::create(std::move(hub_options));
    }
    ~Kit() { _hub->terminate(); }

    DeviceHub& hub() { return *_hub; }

    // Scans until every MAC listed was found and returns their sessions in that order.
    std::vector<DeviceSessionPtr> find(const std::vector<std::string>& macs, int period_ms = 1000) {
        std::vector<DeviceSessionPtr> out;
        for (int round = 0; round < 5 && out.size() < macs.size(); ++round) {
            const auto found = _hub->scan(period_ms);
            out.clear();
            for (const auto& mac : macs) {
                const bool seen = std::any_of(found.begin(), found.end(), [&](const BLEDevice& d) { return d.Address == mac; });
                if (seen) out.push_back(_hub->getSensor(mac));
            }
        }
        return out;
    }

    // The link of `mac` goes down at the worker as a half-dead link would: the worker's
    // clean-up and automatic reconnect follow.
    void drop_link(const std::string& mac) {
        _proxy->send_command(QueueMessage{{"type", "force_link_drop"}, {"device_mac", mac}});
    }

private:
    // Held by the hub's shut-down steps too; the sessions read it through a plain pointer.
    std::shared_ptr<std::atomic<bool>> _terminated = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<WorkerProxy> _proxy;
    std::unique_ptr<DeviceHub> _hub;
};

}  // namespace sensor::e2e
