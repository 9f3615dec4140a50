/*
 * Wires a data context to a fake client, a manual clock and a log capture, then takes them apart
 * in a fixed order. Sleeps move the clock and land in the client's call list, so tests can check
 * pauses and calls as one sequence. Log lines are read back from a file that belongs to one MAC
 * and process.
 */
#include "tests/data_path/stream_decoder/support/ctx_harness.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "kelvana/trace_log.h"

namespace sensor::test {

namespace {

// The body runs when the result is awaited, so a sleep that is created but not awaited leaves no
// entry. Time moves before the yield, so work that gets its turn here already sees the new time.
// 0.5 is recorded as "sleep(0.5)" and 1.0 as "sleep(1)".
asio::awaitable<void> fake_sleep(TestClock* clock, double seconds) {
    if (clock->journal) {
        std::ostringstream text;
        text << "sleep(" << seconds << ")";
        clock->journal->push_back(text.str());
    }
    clock->advance(seconds);
    // Give other work on the loop a turn, as a real sleep would.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

DataCtxClock TestClock::make(DataCtxLimits limits) {
    DataCtxClock c;
    // The callbacks hold a raw pointer to this clock, so it must outlive the context that uses
    // them.
    c.wall = [this] { return wall.load(); };
    c.mono = [this] { return mono.load(); };
    c.sleep = [this](double s) { return fake_sleep(this, s); };
    c.limits = limits;
    return c;
}

DataCtxLimits test_limits() {
    DataCtxLimits l;
    l.watchdog_interval = 3600.0;
    l.watchdog_join_timeout = 1.0;
    l.liveness_probe_timeout = 0.05;
    l.force_disconnect_timeout = 0.05;
    return l;
}

std::string unique_mac() {
    static std::atomic<int> next{1};
    const int n = next++;
    char buf[32];
    // The counter fills the last two bytes: 258 is 0x0102 and gives "C0:FF:EE:00:01:02". Addresses
    // repeat after 65536 calls.
    std::snprintf(buf, sizeof buf, "C0:FF:EE:00:%02X:%02X", (n >> 8) & 0xFF, n & 0xFF);
    return buf;
}

LogCapture::LogCapture(std::string mac) : _mac(std::move(mac)) {
    const auto dir = std::filesystem::temp_directory_path() / "kelvana_ctx_tests";
    std::filesystem::create_directories(dir);
    std::string name = _mac;
    for (auto& ch : name)
        if (ch == ':') ch = '_';
    // Test processes run side by side: each writes its own files.
    _path = (dir / (name + "_" + std::to_string(::getpid()) + ".log")).string();
    // A leftover file from an earlier process with the same id would add foreign lines.
    std::filesystem::remove(_path);
    TraceLog::assign_debug_enabled(true);
    TraceLog::enable_profile_log(_mac, _path);
}

LogCapture::~LogCapture() {
    TraceLog::disable_profile_log(_mac);
    std::filesystem::remove(_path);
}

std::vector<std::string> LogCapture::lines() {
    // Close the file (writing what is queued), take its lines, and start a new one.
    TraceLog::disable_profile_log(_mac);
    // Each call empties the file, so earlier lines are kept in the member and returned again with
    // the new ones.
    std::vector<std::string>& out = _lines;
    {
    std::ifstream in(_path);
    std::string line;
    while (std::getline(in, line)) {
        // "<time> [LEVEL] [logger] [tag] msg" -> "LEVEL [tag] msg"; trace lines stay whole.
        const auto p1 = line.find(" [");
        // For "12:00 [INFO] [ctx] [tag] msg", p1 is before INFO, p2 after INFO and p3 after ctx,
        // which gives "INFO [tag] msg".
        const auto p2 = p1 == std::string::npos ? p1 : line.find("] [", p1);
        const auto p3 = p2 == std::string::npos ? p2 : line.find("] ", p2 + 3);
        if (p3 == std::string::npos) {
            out.push_back(line);
            continue;
        }
        out.push_back(line.substr(p1 + 2, p2 - p1 - 2) + " " + line.substr(p3 + 2));
    }
    }
    std::filesystem::remove(_path);
    TraceLog::enable_profile_log(_mac, _path);
    return out;
}

std::vector<std::string> LogCapture::matching(const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& l : lines())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

CtxHarness::CtxHarness(CtxOptions options) {
    client = std::make_shared<FakeDeviceClient>();
    // Must follow the creation of the client, whose list it points into.
    clock.journal = &client->calls;
    log = std::make_unique<LogCapture>(mac);
    ReconnectRequest on_reconnect;
    if (options.with_reconnect) {
        on_reconnect = [this] {
            ++reconnects;
            if (reconnect_throws) throw std::runtime_error("worker gone");
            if (reconnect_throws_non_standard) throw 42;
        };
    }
    ctx = DeviceSessionDataCtx::create(options.with_client ? client : nullptr, mac, raw, on_reconnect,
                                       clock.make(options.limits));
}

// Hung calls are released only after the context is closed and dropped; both loops then run so the
// ended coroutines unwind while the client still exists.
CtxHarness::~CtxHarness() {
    if (ctx) ctx->close();
    ctx.reset();
    client->release_hung();
    client->loop->drain();
    cmd_loop.restart();
    cmd_loop.poll();
}

// Returns quietly on timeout, so callers must check the outcome themselves.
void CtxHarness::run_client_loop_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
        client->loop->io.restart();
        client->loop->io.run_for(std::chrono::milliseconds(10));
    }
}

}  // namespace sensor::test
