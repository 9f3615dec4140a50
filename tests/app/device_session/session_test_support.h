#pragma once
// A fake worker proxy that records every command and answers from a table, log capture,
// and a session fixture with short time limits and a hand-moved watchdog clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kelvana/device_session.h"
#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/one_shot_timer.h"
#include "sensor/app/device_session/session_factory.h"
#include "kelvana/trace_log.h"

namespace sensor::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using device_session::SessionCore;

// Generous: only a hung test waits this long.
inline constexpr auto kEventLimit = 30s;

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = kEventLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One sent command: how it was sent and with which answer limit.
struct SentCommand {
    Json cmd;
    std::string how;  // "fire", "sync", "async"
    double timeout = 0;
};

// Answers every command with success unless told otherwise; `hold` makes a command type
// wait for `release` (or for its own limit, which gives the empty answer).
class FakeWorker final : public device_session::SessionWorkerPort {
public:
    void send_command(const Json& cmd) override { record(cmd, "fire", 0); }
    Json send_command_sync(Json& cmd, double timeout) override {
        cmd["cmd_id"] = next_id();
        record(cmd, "sync", timeout);
        return answer_for(cmd);
    }
    asio::awaitable<Json> send_command_async(Json& cmd, double timeout) override {
        cmd["cmd_id"] = next_id();
        record(cmd, "async", timeout);
        auto gate = gate_for(cmd.value("type", ""));
        if (gate.valid()) {
            try {
                co_await await_future(gate, std::chrono::duration<double>(timeout));
            } catch (const TimeoutError&) {
                co_return Json::object();
            }
        }
        co_return answer_for(cmd);
    }

    // The answer's own keys for a command type; an empty object means "no answer".
    void answer(const std::string& type, Json answer) {
        std::lock_guard lock(_mutex);
        _answers[type] = std::move(answer);
    }
    // The answer's own keys computed from the command.
    void respond(const std::string& type, std::function<Json(const Json& cmd)> fn) {
        std::lock_guard lock(_mutex);
        _responders[type] = std::move(fn);
    }
    void hold(const std::string& type) {
        std::lock_guard lock(_mutex);
        _gates[type] = Future<void>::create();
    }
    void release(const std::string& type) {
        std::lock_guard lock(_mutex);
        if (auto it = _gates.find(type); it != _gates.end()) {
            it->second.set_result();
            _gates.erase(it);
        }
    }

    std::vector<SentCommand> sent() const {
        std::lock_guard lock(_mutex);
        return _sent;
    }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& s : sent()) out.push_back(s.cmd.value("type", "") + "/" + s.how);
        return out;
    }
    size_t count() const { return sent().size(); }
    bool wait_for_count(size_t n) const {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, kEventLimit, [&] { return _sent.size() >= n; });
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _sent.clear();
    }
    bool running() const override { return up.load(); }

    std::atomic<bool> up{true};  // false: no worker runs

private:
    std::string next_id() { return "id-" + std::to_string(++_ids); }
    void record(const Json& cmd, const char* how, double timeout) {
        std::lock_guard lock(_mutex);
        _sent.push_back({cmd, how, timeout});
        _cv.notify_all();
    }
    Future<void> gate_for(const std::string& type) {
        std::lock_guard lock(_mutex);
        auto it = _gates.find(type);
        return it == _gates.end() ? Future<void>() : it->second;
    }
    Json answer_for(const Json& cmd) {
        std::lock_guard lock(_mutex);
        const std::string type = cmd.value("type", "");
        Json own = _responders.count(type) ? _responders[type](cmd)
                   : _answers.count(type)  ? _answers[type]
                                           : Json{{"success", true}, {"result", true}};
        if (own.empty()) return Json::object();
        Json answer = {{"type", "command_result"}, {"cmd_id", cmd["cmd_id"]}, {"device_mac", cmd.value("device_mac", "")}};
        for (auto it = own.begin(); it != own.end(); ++it) answer[it.key()] = it.value();
        return answer;
    }

    mutable std::mutex _mutex;
    mutable std::condition_variable _cv;
    std::vector<SentCommand> _sent;
    std::map<std::string, Json> _answers;
    std::map<std::string, std::function<Json(const Json&)>> _responders;
    std::map<std::string, Future<void>> _gates;
    std::atomic<int> _ids{0};
};

// The session's log lines ("[DeviceSession] " removed) as the application's sink sees them.
class SessionLog {
public:
    explicit SessionLog(bool file_output = false) {
        detail::reset_trace_log_for_tests();
        _dir = std::filesystem::temp_directory_path() / ("session_log_" + std::to_string(::getpid()));
        std::filesystem::create_directories(_dir);
        TraceLog::set_log_dir(_dir.string(), true);
        if (!file_output) TraceLog::set_log_dir(std::nullopt, false);
        TraceLog::assign_debug_enabled(true);
        TraceLog::set_application_sink([this](const LogRecord& r) {
            std::lock_guard lock(_mutex);
            _records.push_back(r);
        });
    }
    ~SessionLog() {
        TraceLog::set_application_sink({});
        detail::reset_trace_log_for_tests();
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }
    std::vector<LogRecord> records(const std::string& tag = "DeviceSession") const {
        std::lock_guard lock(_mutex);
        std::vector<LogRecord> out;
        const std::string prefix = "[" + tag + "] ";
        for (auto r : _records)
            if (r.message.rfind(prefix, 0) == 0) {
                r.message = r.message.substr(prefix.size());
                out.push_back(r);
            }
        return out;
    }
    int count(const std::string& text, const std::string& tag = "DeviceSession") const {
        int n = 0;
        for (const auto& r : records(tag)) n += r.message == text;
        return n;
    }
    std::optional<LogRecord> find(const std::string& text, const std::string& tag = "DeviceSession") const {
        for (const auto& r : records(tag))
            if (r.message == text) return r;
        return std::nullopt;
    }
    // Waits for the line: records reach the sink on the logging thread.
    bool wait_for(const std::string& text, int times = 1, const std::string& tag = "DeviceSession") const {
        return wait_until([&] { return count(text, tag) >= times; });
    }
    int level_of(const std::string& text) const {
        auto r = find(text);
        return r ? r->level : -1;
    }
    const std::filesystem::path& dir() const { return _dir; }

private:
    std::filesystem::path _dir;
    mutable std::mutex _mutex;
    std::vector<LogRecord> _records;
};

// What callbacks reported, in order, with a wait for the n-th report.
class Reports {
public:
    // Notifies under the lock: a test may destroy its Reports as soon as its wait is over,
    // while the callback's thread is not joined. For the same reason a callback must not
    // look at it again after adding: the count it needs is returned.
    size_t add(std::string what) {
        std::lock_guard lock(_mutex);
        _items.push_back(std::move(what));
        _cv.notify_all();
        return _items.size();
    }
    std::vector<std::string> items() const {
        std::lock_guard lock(_mutex);
        return _items;
    }
    bool wait_for(size_t n) const {
        std::unique_lock lock(_mutex);
        return _cv.wait_for(lock, kEventLimit, [&] { return _items.size() >= n; });
    }

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _cv;
    std::vector<std::string> _items;
};

inline const std::string kMac = "AA:BB:CC:DD:EE:01";

inline Json state_msg(const std::string& state) {
    return {{"type", "state_changed"}, {"device_mac", kMac}, {"state", state}};
}

// A session over the fake worker. Answer limits are short enough that a test waiting for
// one does not take long; the watchdog's clock moves only when the test moves it.
struct SessionSetup {
    bool file_output = false;
    bool with_worker = true;
    std::function<void(device_session::SessionOptions&)> adjust = nullptr;
};

struct SessionFixture {
    explicit SessionFixture(SessionSetup setup = {}) : log(setup.file_output) {
        device_session::SessionIdentity id;
        id.address = kMac;
        id.name = "Dev";
        id.mac = kMac;
        id.rssi = -60;
        options.clock = clock;
        options.terminated = &terminated;
        options.timeout_seconds = &timeout_seconds;
        options.backend_name = [this] { return backend(); };
        if (setup.adjust) setup.adjust(options);
        session = device_session::SessionAccess::create(id, setup.with_worker ? worker : nullptr, options);
    }
    ~SessionFixture() {
        if (!session) return;
        // Leaves no recovery or watchdog thread behind a finished test.
        wait_until([&] { return !core()._recovering.load(); });
        core()._cancel_recovery_stuck_check();
    }

    SessionCore& core() { return device_session::SessionAccess::core(*session); }
    void deliver(const Json& msg) { device_session::route_worker_message(*session, msg); }
    // Connected, then Ready, as the worker reports a connect; returns once the session's
    // data thread has handled the Ready (and decided on a restore).
    void make_ready() {
        deliver(state_msg("Connected"));
        deliver(state_msg("Ready"));
        settle();
    }
    // Waits until everything queued on the session's data thread so far has run.
    void settle() {
        auto done = Future<void>::create();
        core()._submit_callback([done](DeviceSession&) mutable { done.set_result(); }, core()._data_callback_executor);
        ASSERT_TRUE(done.wait_for(kEventLimit));
    }
    void make_inited(int count = 16, int interval = 0) {
        make_ready();
        ASSERT_EQ(session->init(count, interval), std::optional<bool>(true));
    }
    void make_streaming() {
        make_inited();
        ASSERT_EQ(session->startDataNotification(), std::optional<bool>(true));
    }
    std::string backend() {
        std::lock_guard lock(backend_mutex);
        return backend_name;
    }
    void set_backend(std::string name) {
        std::lock_guard lock(backend_mutex);
        backend_name = std::move(name);
    }

    SessionLog log;
    std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
    std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
    std::atomic<bool> terminated{false};
    std::atomic<int> timeout_seconds{10};
    std::mutex backend_mutex;
    std::string backend_name = "rudiz";
    device_session::SessionOptions options;
    DeviceSessionPtr session;
};

}  // namespace sensor::testing
