#pragma once
// A scripted worker body run in-process behind the proxy, log-line capture, and short
// time limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/event_loop.h"
#include "kelvana/trace_log.h"
#include "sensor/app/worker_proxy/in_process_worker.h"
#include "sensor/app/worker_proxy/worker_proxy.h"

namespace sensor::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 30s) {  // a bound for failures only
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Every record of the common channel, as the application's own logging would see it.
class LogLines {
public:
    LogLines() {
        detail::reset_trace_log_for_tests();
        _dir = std::filesystem::temp_directory_path() / ("proxy_log_" + std::to_string(::getpid()));
        std::filesystem::create_directories(_dir);
        // Chosen with file output on, then file output off: nothing is written.
        TraceLog::set_log_dir(_dir.string(), true);
        TraceLog::set_log_dir(std::nullopt, false);
        TraceLog::set_application_sink([this](const LogRecord& r) {
            std::lock_guard lock(_mutex);
            _records.push_back(r);
        });
    }
    ~LogLines() {
        TraceLog::set_application_sink({});
        detail::reset_trace_log_for_tests();
    }
    // Messages of the proxy's records, in order; `with_trace` marks those carrying an error.
    std::vector<std::string> proxy_lines() const {
        std::lock_guard lock(_mutex);
        std::vector<std::string> out;
        for (const auto& r : _records)
            if (r.message.rfind("[WorkerProxy] ", 0) == 0) out.push_back(r.message.substr(14));
        return out;
    }
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& l : proxy_lines()) n += l == text;
        return n;
    }
    // The record whose message is `text`, for its level, logger and trace.
    std::optional<LogRecord> find(const std::string& text) const {
        std::lock_guard lock(_mutex);
        for (const auto& r : _records)
            if (r.message == "[WorkerProxy] " + text) return r;
        return std::nullopt;
    }
    const std::filesystem::path& dir() const { return _dir; }

private:
    std::filesystem::path _dir;
    mutable std::mutex _mutex;
    std::vector<LogRecord> _records;
};

// What the scripted worker does; the defaults behave like a well-mannered worker that
// answers every request with success.
struct WorkerScript {
    bool reads_commands = true;
    bool obeys_terminate_command = true;
    bool obeys_forced_terminate = true;
    // Reaction to a command other than "terminate"; the default answers requests. A
    // returned status ends the worker with it.
    std::function<std::optional<int>(const Json& cmd, const WorkerEndpoints& ends)> on_command{};
    // Run when "terminate" arrives, before the worker decides whether to end.
    std::function<void(const WorkerEndpoints& ends)> on_terminate{};
};

inline Json answer_to(const Json& cmd, Json result = "OK") {
    return Json{{"type", "command_result"},
                {"cmd_id", cmd.value("cmd_id", Json())},
                {"device_mac", cmd.value("device_mac", Json())},
                {"success", true},
                {"result", std::move(result)}};
}

class ScriptedWorker {
public:
    explicit ScriptedWorker(WorkerScript script = {}) : _state(std::make_shared<State>()) {
        _state->script = std::move(script);
    }
    ~ScriptedWorker() { finish(); }

    InProcessWorkerLauncher::Body body() {
        return [state = _state](const WorkerEndpoints& ends, const WorkerLogSettings& log, std::stop_token stop) {
            state->starts++;
            {
                std::lock_guard lock(state->mutex);
                state->log = log;
            }
            bool forced = false;
            for (;;) {
                if (state->finish) return 0;
                if (stop.stop_requested()) {
                    if (!std::exchange(forced, true)) state->forced_terminations++;
                    if (state->script.obeys_forced_terminate) return 143;
                }
                if (!state->script.reads_commands) {
                    std::this_thread::sleep_for(2ms);
                    continue;
                }
                auto cmd = ends.commands->get(2ms);
                if (!cmd) continue;
                {
                    std::lock_guard lock(state->mutex);
                    state->commands.push_back(*cmd);
                }
                if (cmd->value("type", "") == "terminate") {
                    if (state->script.on_terminate) state->script.on_terminate(ends);
                    if (state->script.obeys_terminate_command) return 0;
                    continue;
                }
                if (state->script.on_command) {
                    if (auto status = state->script.on_command(*cmd, ends)) return *status;
                } else if (cmd->contains("cmd_id")) ends.results->put(answer_to(*cmd), 1s);
            }
        };
    }

    std::vector<Json> commands() const {
        std::lock_guard lock(_state->mutex);
        return _state->commands;
    }
    std::vector<std::string> command_types() const {
        std::vector<std::string> out;
        for (const auto& c : commands()) out.push_back(c.value("type", ""));
        return out;
    }
    WorkerLogSettings log() const {
        std::lock_guard lock(_state->mutex);
        return _state->log;
    }
    int starts() const { return _state->starts.load(); }
    // Ends the worker whatever its script says (so no test leaves it running).
    void finish() { _state->finish = true; }
    int forced_terminations() const { return _state->forced_terminations.load(); }

private:
    struct State {
        WorkerScript script;
        mutable std::mutex mutex;
        std::vector<Json> commands;
        WorkerLogSettings log;
        std::atomic<int> starts{0};
        std::atomic<int> forced_terminations{0};
        std::atomic<bool> finish{false};
    };
    std::shared_ptr<State> _state;
};

inline WorkerProxyTiming fast_timing() {
    WorkerProxyTiming t;
    t.worker_join = 300ms;
    t.forced_join = 300ms;
    t.result_thread_join = 1s;
    t.cmd_thread_join = 1s;
    t.terminate_put = 100ms;
    t.request_put = 100ms;
    t.exit_status_wait = 500ms;
    return t;
}

inline std::unique_ptr<WorkerProxy> make_proxy(ScriptedWorker& worker, WorkerProxyTiming timing = fast_timing()) {
    WorkerProxy::Options options;
    options.launcher = std::make_shared<InProcessWorkerLauncher>(worker.body());
    options.timing = timing;
    return std::make_unique<WorkerProxy>(std::move(options));
}

// The proxy's current in-process channels; their worker ends stand in for the worker.
inline std::shared_ptr<InProcessChannelSet> in_process(const WorkerProxy& proxy) {
    auto set = std::dynamic_pointer_cast<InProcessChannelSet>(proxy.channels());
    if (!set) throw std::logic_error("not an in-process channel set");
    return set;
}

// Collects what reaches the four callback slots, with the thread each ran on.
struct Routed {
    struct Call {
        std::string slot;
        std::optional<std::string> mac;
        Json msg;
        std::string thread;
    };
    void bind(WorkerProxy& proxy) {
        auto add = [this](std::string slot, std::optional<std::string> mac, const Json& msg) {
            std::lock_guard lock(mutex);
            calls.push_back({std::move(slot), std::move(mac), msg, this_thread_name()});
        };
        proxy.set_on_scan_once_result([add](const Json& m) { add("scan_once_result", std::nullopt, m); });
        proxy.set_on_scan_result([add](const Json& m) { add("scan_result", std::nullopt, m); });
        proxy.set_on_backend_info([add](const Json& m) { add("backend_info", std::nullopt, m); });
        proxy.set_on_device_message(
            [add](const std::optional<std::string>& mac, const Json& m) { add("device_message", mac, m); });
    }
    std::vector<Call> snapshot() const {
        std::lock_guard lock(mutex);
        return calls;
    }
    size_t size() const { return snapshot().size(); }

    mutable std::mutex mutex;
    std::vector<Call> calls;
};

// A loop on its own thread for awaiting requests from a coroutine.
struct CallerLoop {
    std::shared_ptr<EventLoop> loop = EventLoop::create("caller");
    DaemonThread thread = start_loop_thread(loop, "caller loop");
    ~CallerLoop() {
        loop->stop();
        thread.join_for(2s);
    }
};

// A worker that never answers the listed command types.
inline WorkerScript silent_on(std::vector<std::string> types) {
    WorkerScript script;
    script.on_command = [types](const Json& cmd, const WorkerEndpoints& ends) -> std::optional<int> {
        if (std::find(types.begin(), types.end(), cmd.value("type", "")) == types.end() && cmd.contains("cmd_id"))
            ends.results->put(answer_to(cmd), 1s);
        return std::nullopt;
    };
    return script;
}

}  // namespace sensor::testing
