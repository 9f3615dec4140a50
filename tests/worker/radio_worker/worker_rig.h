/*
 * Runs a worker on its own thread over three in-memory queues while the test plays the
 * application's side. A test calls start(), feeds commands with send(), and reads the results
 * queue through next() or answer(), which both go through wait_for(). That method sets aside the
 * messages it passes over, so tests may ask for results in another order than they arrive. The
 * data queue is left for tests to read directly. terminate() needs an earlier start(), because it
 * takes the outcome from the future made there.
 */
#pragma once
// A RadioWorker running in-process over in-memory channels, with shortened time limits.
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/worker/radio_worker/radio_worker.h"
#include "sensor/channel/worker_queues/memory_queue.h"

namespace sensor::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline WorkerTiming fast_worker_timing() {
    WorkerTiming t;
    t.poll_interval = 2ms;
    t.device_command_limit = 200ms;
    t.device_cleanup_limit = 200ms;
    t.publisher_join = 500ms;
    t.loop_thread_join = 500ms;
    t.publisher.important_put = 50ms;
    return t;
}

inline WorkerLogSettings quiet_logs() {
    WorkerLogSettings log;
    log.file_output_enabled = false;
    log.debug_enabled = false;
    return log;
}

// A device's "Disconnected" names the mark behind its stream's last batches on the data channel
// ("stream_end"): checked to be a number, then left out, for the tests that compare the rest.
inline std::optional<Json> without_stream_end(std::optional<Json> msg) {
    // Other messages, and an empty optional, pass through unchanged. A missing or zero mark fails
    // the test but does not end it; erasing an absent key does nothing.
    if (!msg || (*msg)["type"] != "state_changed" || msg->value("state", "") != "Disconnected") return msg;
    const auto end = msg->find("stream_end");
    EXPECT_TRUE(end != msg->end() && end->is_number_unsigned() && end->get<uint64_t>() > 0) << *msg;
    msg->erase("stream_end");
    return msg;
}

class WorkerRig {
public:
    explicit WorkerRig(RadioWorkerOptions options = {fast_worker_timing(), {}}, WorkerLogSettings log = quiet_logs())
        : commands(std::make_shared<InMemoryQueue>(50)),
          results(std::make_shared<InMemoryQueue>(2000)),
          data(std::make_shared<InMemoryQueue>(2000)),
          worker(std::make_unique<RadioWorker>(commands, results, data, std::move(log), std::move(options))) {}
    ~WorkerRig() {
        // A rig that never started, or whose outcome terminate() already took, has no valid future
        // and must not be waited on. A worker still running is told to end first, or the wait
        // would not return.
        if (!finished()) {
            commands->try_put(Json{{"type", "terminate"}});
            outcome.wait();
        }
    }

    void start() {
        outcome = std::async(std::launch::async, [this] { return worker->run(); });
    }
    bool finished() { return !outcome.valid() || outcome.wait_for(0s) == std::future_status::ready; }
    RadioWorker::RunOutcome terminate() {
        commands->try_put(Json{{"type", "terminate"}});
        return outcome.get();
    }
    // A failed assertion leaves only this function; the calling test goes on.
    void send(Json cmd) { ASSERT_TRUE(commands->try_put(cmd)); }
    // Next result-channel message of `type`; messages passed over are kept for later calls.
    std::optional<Json> next(const std::string& type, std::chrono::milliseconds limit = 3s) {
        return wait_for([&](const Json& m) { return m["type"] == type; }, limit);
    }
    // The answer to the request with `cmd_id`, whatever order answers come in.
    std::optional<Json> answer(const std::string& cmd_id, std::chrono::milliseconds limit = 3s) {
        return wait_for([&](const Json& m) { return m["type"] == "command_result" && m.value("cmd_id", Json()) == cmd_id; },
                        limit);
    }

    template <typename Match>
    std::optional<Json> wait_for(Match match, std::chrono::milliseconds limit) {
        // Kept messages come first, in arrival order, and a match is removed, so the same call
        // repeated finds the next one. With a limit of 0ms the loop below never runs, and only
        // messages already set aside are searched.
        for (auto it = _passed.begin(); it != _passed.end(); ++it) {
            if (match(*it)) {
                Json found = std::move(*it);
                _passed.erase(it);
                return found;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto msg = results->get(10ms);
            if (!msg) continue;
            if (match(*msg)) return msg;
            _passed.push_back(std::move(*msg));
        }
        return std::nullopt;
    }

    std::shared_ptr<InMemoryQueue> commands;
    std::shared_ptr<InMemoryQueue> results;
    std::shared_ptr<InMemoryQueue> data;
    std::unique_ptr<RadioWorker> worker;
    // Declared after worker, so destroyed before it: a future from std::async waits in its
    // destructor, and run() still needs the worker then.
    std::future<RadioWorker::RunOutcome> outcome;

private:
    std::vector<Json> _passed;
};

}  // namespace sensor::testing
