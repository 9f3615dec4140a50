#pragma once
// Builds a data context for tests: a scripted device client (or none), an injected
// clock whose sleeps advance time instead of waiting, a command loop run by the test
// thread, and a capture of the context's log lines.
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "tests/data_path/stream_decoder/support/fake_device_client.h"

namespace sensor::test {

// Wall and monotonic time that only move when a test (or a context's sleep) moves them.
struct TestClock {
    std::atomic<double> wall{1'700'000'000.0};
    std::atomic<double> mono{1000.0};
    // Where sleeps are recorded as "sleep(<seconds>)"; may be null.
    std::vector<std::string>* journal = nullptr;

    void advance(double seconds) {
        wall.store(wall.load() + seconds);
        mono.store(mono.load() + seconds);
    }
    DataCtxClock make(DataCtxLimits limits);
};

// Limits for tests: the watchdog thread never ticks on its own (tests run cycles
// directly) and the bounds on hung client calls are short.
DataCtxLimits test_limits();

// Reads a device's log lines: everything the context logged since construction.
class LogCapture {
public:
    explicit LogCapture(std::string mac);
    ~LogCapture();
    // Every record of the device so far as "LEVEL [tag] message", oldest first.
    std::vector<std::string> lines();
    // Lines containing `needle`.
    std::vector<std::string> matching(const std::string& needle);

private:
    std::string _mac;
    std::string _path;
    std::vector<std::string> _lines;
};

// A unique MAC per call, so tests do not share device log profiles.
std::string unique_mac();

struct CtxOptions {
    bool with_client = true;
    bool with_reconnect = true;
    DataCtxLimits limits = test_limits();
};

class CtxHarness {
public:
    explicit CtxHarness(CtxOptions options = {});
    ~CtxHarness();

    TestClock clock;
    std::shared_ptr<FakeDeviceClient> client;
    std::shared_ptr<RawQueue> raw = std::make_shared<RawQueue>();
    std::string mac = unique_mac();
    std::unique_ptr<LogCapture> log;
    std::atomic<int> reconnects{0};
    bool reconnect_throws = false;
    bool reconnect_throws_non_standard = false;  // throws a value that is no std::exception
    asio::io_context cmd_loop;
    std::shared_ptr<DeviceSessionDataCtx> ctx;

    // Runs an operation of the context on the command loop until it completes;
    // fails the test after a few seconds rather than hanging.
    template <typename T>
    T run(asio::awaitable<T> op);
    // Runs the command loop until `holds` (for as long as a loaded machine needs, at most 30 s).
    template <typename Predicate>
    void run_cmd_loop_until(const Predicate& holds) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!holds() && std::chrono::steady_clock::now() < limit) {
            cmd_loop.restart();  // a loop that ran out of work does not run again without it
            cmd_loop.run_for(std::chrono::milliseconds(10));
        }
    }
    // Runs what was posted to the device client's loop.
    void drain_client_loop() { client->loop->drain(); }
    // Runs the client loop until `done` holds (for time-limited calls, whose real-time limits a
    // loaded machine may reach late); gives up after a minute.
    void run_client_loop_until(const std::function<bool()>& done);
};

}  // namespace sensor::test

#include "tests/data_path/stream_decoder/support/ctx_harness_impl.h"
