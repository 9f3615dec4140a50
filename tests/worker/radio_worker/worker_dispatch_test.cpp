// Command dispatch: where each command runs and what the dispatch answers itself.
#include <algorithm>
#include <mutex>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/event_loop.h"
#include "worker_rig.h"

namespace sensor {
namespace {
using namespace sensor::testing;

// What the test handlers saw; each handler records the thread it ran on.
struct Seen {
    // Handlers write from the main, device and scan threads while the test thread polls, so every
    // access to calls takes this lock.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;  // (what, thread name)
    // Reads the name of the calling thread, so a handler must call this itself, on the thread it
    // wants recorded.
    void add(std::string what) {
        std::lock_guard lock(mutex);
        calls.emplace_back(std::move(what), this_thread_name());
    }
    // Doubles as "has it happened yet": nullopt until the entry appears, then the thread of the
    // first matching entry. It returns a copy, so the result stays valid once the lock is
    // released.
    std::optional<std::string> thread_of(const std::string& what) {
        std::lock_guard lock(mutex);
        for (auto& [w, t] : calls)
            if (w == what) return t;
        return std::nullopt;
    }
};
// Global because the handlers are plain functions with no state of their own; it therefore
// outlives each test and has to be emptied between them.
Seen g_seen;

// Publishes its own answer, which a handler registered for a command is expected to do; the
// dispatch steps in only on a timeout or an exception. The command is taken by value so that it
// lives in the coroutine frame.
asio::awaitable<void> answering_handler(RadioWorker& worker, Json cmd) {
    g_seen.add(cmd["type"].get<std::string>());
    worker.publish_command_result(cmd, true, "handled");
    co_return;
}

// Sleeps far longer than the command timeout in the test's timing, so it ends only by being
// cancelled. The two entries let a test see that the cancellation really reached the wait.
asio::awaitable<void> slow_handler(RadioWorker&, Json cmd) {
    g_seen.add("slow started");
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (...) {
        g_seen.add("slow cancelled");
        // Passed on so that the coroutine ends as cancelled and not as if it had finished
        // normally.
        throw;
    }
}

asio::awaitable<void> failing_handler(RadioWorker&, Json) {
    throw std::runtime_error("handler broke");
    // Never reached, but the keyword makes this function a coroutine: the exception is then kept
    // in the awaitable and surfaces where the dispatch awaits it, not at the call.
    co_return;
}

// Puts the period into the entry, so a test can wait for one particular scan, such as "scan 7",
// and check which period the dispatch passed on.
asio::awaitable<void> scan_handler(RadioWorker& worker, int period) {
    g_seen.add("scan " + std::to_string(period));
    co_return;
}

// The table decides the thread: main_loop handlers run on the thread that called run(),
// device_loop ones on the loop of the command's device. failing_handler sits in both, so that the
// error answer is checked on either route.
RadioWorkerOptions options_with_handlers() {
    RadioWorkerOptions o{fast_worker_timing(), {}};
    o.handlers.main_loop["connect"] = answering_handler;
    o.handlers.main_loop["replay_bin"] = failing_handler;
    o.handlers.device_loop["init"] = answering_handler;
    o.handlers.device_loop["get_param"] = slow_handler;
    o.handlers.device_loop["set_param"] = failing_handler;
    o.handlers.scan_once = scan_handler;
    o.handlers.cancel_pending_reconnect = [](RadioWorker&, const std::string& mac) { g_seen.add("cancel " + mac); };
    return o;
}

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this reset an entry left by an earlier test, such as "cancel AA:09", could
        // satisfy a later check. The lock is the same one the handlers take.
        std::lock_guard lock(g_seen.mutex);
        g_seen.calls.clear();
    }
};

TEST_F(Dispatch, EachCommandRunsInItsPlace) {
    WorkerRig rig(options_with_handlers());
    // The device's loops must exist before init is sent; without them the dispatch refuses the
    // command with "Device not connected" and the handler never runs.
    rig.worker->ensure_device_loops("AA:01");
    rig.start();
    rig.send({{"type", "connect"}, {"cmd_id", "c1"}, {"device_mac", "AA:01"}});
    rig.send({{"type", "init"}, {"cmd_id", "c2"}, {"device_mac", "AA:01"}});
    rig.send({{"type", "scan_once"}, {"period", 7}});
    ASSERT_TRUE(rig.answer("c1"));
    ASSERT_TRUE(rig.answer("c2"));
    // scan_once was sent without a cmd_id and its handler publishes nothing, so there is no answer
    // to wait for. The record is polled instead, for about a second at most (200 times 5 ms).
    for (int i = 0; i < 200 && !g_seen.thread_of("scan 7"); ++i) std::this_thread::sleep_for(5ms);

    // Comparing the optional with a string also fails when the handler never ran, since nullopt
    // equals no name.
    EXPECT_EQ(g_seen.thread_of("init"), "AA:01_event");
    EXPECT_EQ(g_seen.thread_of("scan 7"), "scan_event");
    // The main loop runs on the thread that called run(), which is none of the worker's loop threads.
    const auto main_thread = g_seen.thread_of("connect");
    ASSERT_TRUE(main_thread);
    EXPECT_NE(*main_thread, "AA:01_event");
    EXPECT_NE(*main_thread, "scan_event");
}

TEST_F(Dispatch, AnswersOfTheDispatchItself) {
    struct Case {
        Json cmd;
        std::string expected;  // the answer, keys in order
    };
    // Each case has its own cmd_id, by which its answer is found again. Only "b" leaves out
    // device_mac in a single-device command, and the answer then carries null for it.
    const std::vector<Case> cases = {
        {{{"type", "init"}, {"cmd_id", "a"}, {"device_mac", "NO:LOOP"}},
         R"({"type":"command_result","cmd_id":"a","device_mac":"NO:LOOP","success":false,"result":"Device not connected"})"},
        {{{"type", "init"}, {"cmd_id", "b"}},
         R"({"type":"command_result","cmd_id":"b","device_mac":null,"success":false,"result":"Device not connected"})"},
        {{{"type", "get_param"}, {"cmd_id", "c"}, {"device_mac", "AA:01"}},
         R"({"type":"command_result","cmd_id":"c","device_mac":"AA:01","success":false,"result":"Timeout"})"},
        {{{"type", "set_param"}, {"cmd_id", "d"}, {"device_mac", "AA:01"}},
         R"({"type":"command_result","cmd_id":"d","device_mac":"AA:01","success":false,"result":"handler broke"})"},
        // a main-loop handler that fails is answered too, instead of leaving its sender waiting
        {{{"type", "replay_bin"}, {"cmd_id", "e"}, {"device_mac", "AA:01"}},
         R"({"type":"command_result","cmd_id":"e","device_mac":"AA:01","success":false,"result":"handler broke"})"},
        {{{"type", "pause_replay_bin"}, {"cmd_id", "f"}, {"device_mac", "AA:01"}},
         R"({"type":"command_result","cmd_id":"f","device_mac":"AA:01","success":false,"result":"Error: no replay running"})"},
        {{{"type", "stop_replay_bin"}, {"cmd_id", "g"}, {"device_mac", "AA:01"}},
         R"({"type":"command_result","cmd_id":"g","device_mac":"AA:01","success":false,"result":"Error: no replay running"})"},
        {{{"type", "cancel_reconnect"}, {"cmd_id", "h"}, {"device_mac", "AA:01"}},
         R"({"type":"command_result","cmd_id":"h","device_mac":"AA:01","success":true,"result":true})"},
        {{{"type", "force_link_drop"}, {"cmd_id", "i"}, {"device_mac", "AA:01"}},
         R"({"type":"command_result","cmd_id":"i","device_mac":"AA:01","success":true,"result":false})"},
        // multi-device answers carry no device_mac key at all
        {{{"type", "multi_start_notification"}, {"cmd_id", "j"}, {"device_macs", {"AA:01", "AA:02"}}},
         R"({"type":"command_result","cmd_id":"j","success":false,"result":{"AA:01":"Not initialized","AA:02":"Not initialized"}})"},
        {{{"type", "multi_stop_notification"}, {"cmd_id", "k"}},
         R"({"type":"command_result","cmd_id":"k","success":true,"result":{}})"},
        // a value of the wrong type is refused with an answer, not read blindly
        {{{"type", "multi_stop_notification"}, {"cmd_id", "l"}, {"device_macs", "AA:01"}},
         R"({"type":"command_result","cmd_id":"l","success":false,"result":"bad value for device_macs"})"},
    };
    WorkerRig rig(options_with_handlers());
    // Only AA:01 gets loops, which is what makes case "a" for NO:LOOP fail before any handler is
    // looked at.
    rig.worker->ensure_device_loops("AA:01");
    rig.start();
    // All commands go out before the first answer is awaited, so the slow get_param is pending
    // while others are handled; matching by cmd_id keeps the check independent of the order of the
    // answers.
    for (const auto& c : cases) rig.send(c.cmd);
    for (const auto& c : cases) {
        auto got = rig.answer(c.cmd["cmd_id"]);
        ASSERT_TRUE(got) << c.expected;
        // Comparing the dumped text checks the order of the keys and the absence of extra ones,
        // besides the values.
        EXPECT_EQ(got->dump(), c.expected);
    }
    // The "Timeout" answer and the handler's own unwinding are separate events, so the entry may
    // appear a little after the answer; hence the polling.
    for (int i = 0; i < 200 && !g_seen.thread_of("slow cancelled"); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(g_seen.thread_of("slow cancelled"));  // the timed-out handler does not run on
}

TEST_F(Dispatch, DisconnectRecordsIntentBeforeTheDeviceCheckAndUnknownTypesAreIgnored) {
    WorkerRig rig(options_with_handlers());
    rig.start();
    rig.send({{"type", "no_such_command"}, {"cmd_id", "x"}, {"device_mac", "AA:09"}});
    rig.send({{"type", "disconnect"}, {"device_mac", "AA:09"}});  // fire-and-forget: cmd_id none
    // The unknown command was sent first, so an answer to it would turn up here with cmd_id "x"
    // and fail the comparison below.
    auto answer = rig.next("command_result");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(),
              R"({"type":"command_result","cmd_id":null,"device_mac":"AA:09","success":false,"result":"Device not connected"})");
    // The disconnect failed because AA:09 has no loops, yet the user's intent is kept and the
    // pending reconnect is cancelled.
    EXPECT_TRUE(rig.worker->user_disconnect_pending("AA:09"));
    EXPECT_TRUE(g_seen.thread_of("cancel AA:09"));
    // The worker is ended before the queue is counted, so that an answer published late would
    // still be noticed.
    rig.terminate();
    EXPECT_EQ(rig.results->size(), 0u);  // nothing for the unknown type
}

TEST_F(Dispatch, WithoutHandlersEveryRequestStillGetsItsAnswer) {
    WorkerRig rig;  // no subsystem registered
    rig.worker->ensure_device_loops("AA:01");
    rig.start();
    // Pairs a command with the end of its expected answer; the front only repeats type, cmd_id and
    // device_mac. The failure value depends on the command: get_battery gives -1, init adds a null
    // device_info. AA:05 has no loops, yet connect gets its own message, because it does not need
    // them.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"type", "connect"}, {"cmd_id", "1"}, {"device_mac", "AA:05"}, {"device_address", "x"}},
         R"("success":false,"result":"Device not found in scanned devices"})"},
        {{{"type", "init"}, {"cmd_id", "2"}, {"device_mac", "AA:01"}},
         R"("success":false,"result":"Not connected","device_info":null})"},
        {{{"type", "get_battery"}, {"cmd_id", "3"}, {"device_mac", "AA:01"}}, R"("success":false,"result":-1})"},
        {{{"type", "get_param"}, {"cmd_id", "4"}, {"device_mac", "AA:01"}},
         R"("success":false,"result":"Error: Please connect first"})"},
        {{{"type", "disconnect"}, {"cmd_id", "5"}, {"device_mac", "AA:01"}}, R"("success":true,"result":true})"},
        {{{"type", "replay_bin"}, {"cmd_id", "6"}, {"device_mac", "AA:01"}},
         R"("success":false,"result":"Error: replay not available","published_data_msgs":0})"},
    };
    for (const auto& [cmd, tail] : cases) rig.send(cmd);
    for (const auto& [cmd, tail] : cases) {
        auto got = rig.answer(cmd["cmd_id"]);
        ASSERT_TRUE(got) << tail;
        const std::string text = got->dump();
        // Takes as many characters from the end as the expected tail has, so the closing brace is
        // compared too.
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
    // A scan without a radio finds nothing, after its period.
    rig.send({{"type", "scan_once"}, {"period", 1}});
    auto scan = rig.next("scan_once_result");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->dump(), R"({"type":"scan_once_result","devices":[]})");
}

TEST_F(Dispatch, GroupedReplayPausesAsAWholeOnTheMonotonicClock) {
    // Shared and atomic: the worker's threads read it through the copied function while the test
    // thread sets it.
    auto clock = std::make_shared<std::atomic<double>>(100.0);
    RadioWorkerOptions options{fast_worker_timing(), {}};
    options.timing.monotonic = [clock] { return clock->load(); };
    // The test moves the clock by whole seconds; with so high a threshold those jumps are not
    // reported as stalls.
    options.timing.stall_threshold_seconds = 1e9;
    WorkerRig rig(std::move(options));
    auto group = std::make_shared<ReplayGroupClock>();
    group->start_wall = 50.0;
    auto single = std::make_shared<ReplayControl>();
    // Registered as the replay subsystem does, on the main event loop.
    rig.worker->replay_controls()["G1"] = std::make_shared<ReplayControl>(ReplayControl{false, false, group});
    rig.worker->replay_controls()["G2"] = std::make_shared<ReplayControl>(ReplayControl{false, false, group});
    rig.worker->replay_controls()["S"] = single;
    // Started only after the map is filled, so this thread does not write to it while the main
    // loop may be reading.
    rig.start();

    // Waits for the answer before returning, so each clock change in the test falls between two
    // handled commands. Without a value the "paused" key is left out, which the dispatch takes as
    // a pause.
    auto step = [&](const char* id, const char* mac, std::optional<bool> paused) {
        Json cmd{{"type", "pause_replay_bin"}, {"cmd_id", id}, {"device_mac", mac}};
        if (paused) cmd["paused"] = *paused;
        rig.send(cmd);
        auto got = rig.answer(id);
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["result"], "OK");
    };
    step("1", "G1", std::nullopt);  // pause at 100.0
    clock->store(102.0);
    step("2", "G2", true);  // pausing a paused group changes nothing
    clock->store(103.5);
    step("3", "G2", false);  // resume through another member
    EXPECT_FALSE(group->paused);
    EXPECT_DOUBLE_EQ(group->paused_at, 100.0);
    // The start moves by the length of the pause: 50.0 + (103.5 - 100.0) = 53.5. Had the second
    // pause at 102.0 replaced paused_at, the result would be 51.5.
    EXPECT_DOUBLE_EQ(group->start_wall, 53.5);
    step("4", "G1", false);  // resuming a running group changes nothing
    EXPECT_DOUBLE_EQ(group->start_wall, 53.5);

    // S has no group, so the pause shows in the flag of its own control and no clock is shifted.
    step("5", "S", true);
    EXPECT_TRUE(single->paused);
    step("6", "S", false);
    EXPECT_FALSE(single->paused);
    rig.send({{"type", "stop_replay_bin"}, {"cmd_id", "7"}, {"device_mac", "S"}});
    ASSERT_TRUE(rig.answer("7"));
    EXPECT_TRUE(single->stop);
}

// The inline commands: their effects and their log lines, byte for byte.
TEST_F(Dispatch, InlineCommandsTakeEffectAndLogTheirLines) {
    LogCapture log;
    RadioWorkerOptions options = options_with_handlers();
    options.handlers.start_scan = scan_handler;
    // The drop reports the link's end at once, as a fast clean-up on another loop may.
    options.handlers.force_link_drop = [](RadioWorker& worker, const std::string& mac) -> std::function<void()> {
        // An empty function means there is no link to drop. Otherwise the work is returned and not
        // done here, which lets the dispatch log and answer first and run it afterwards.
        if (mac != "AA:07") return {};
        return [&worker, mac] {
            TraceLog::i("DataCtx", "drop started");
            worker.publish("state_changed", QueueMessage{{"device_mac", mac}, {"state", "Disconnected"}});
        };
    };
    options.owns_process = false;  // logs into the capture
    WorkerRig rig(std::move(options));
    // Gives the final check something to see cleared. It also shows that scan_once without a
    // period does not pick up this 3000 but uses 5000.
    rig.worker->set_pending_scan_period(3000);
    rig.start();
    rig.send({{"type", "scan_once"}});
    rig.send({{"type", "start_scan"}, {"period", 1234}});
    rig.send({{"type", "stop_scan"}});
    rig.send({{"type", "cancel_reconnect"}, {"device_mac", "AA:07"}});
    rig.send({{"type", "force_link_drop"}, {"cmd_id", "drop"}, {"device_mac", "AA:07"}});
    // The answer comes before what the drop publishes.
    auto dropped = rig.wait_for(
        [](const Json& m) {
            return m.value("device_mac", Json()) == "AA:07" &&
                   (m["type"] == "state_changed" || m.value("cmd_id", Json()) == "drop");
        },
        30s);
    ASSERT_TRUE(dropped);
    EXPECT_EQ((*dropped)["type"], "command_result");
    EXPECT_EQ((*dropped)["result"], true);
    EXPECT_TRUE(rig.next("state_changed", 30s));
    // Waits only for the scan sent last; the scan_once sent before it is expected to have run by
    // then.
    for (int i = 0; i < 200 && !g_seen.thread_of("scan 1234"); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(g_seen.thread_of("scan 5000"));  // a scan without a period scans 5000 ms
    EXPECT_TRUE(g_seen.thread_of("scan 1234"));
    EXPECT_FALSE(rig.worker->pending_scan_period());
    EXPECT_TRUE(rig.worker->user_disconnect_pending("AA:07"));

    const std::vector<std::string> lines = log.lines();
    const auto logged = [&](const std::string& text) {
        int n = 0;
        // Counts lines that end with the text, so whatever prefix the log puts in front does not
        // matter. The size is compared first to keep the subtraction from wrapping below zero.
        for (const auto& l : lines) n += l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
        return n;
    };
    EXPECT_EQ(logged("[RadioWorker] main loop dequeued cmd: scan_once, mac=None"), 1);
    EXPECT_EQ(logged("[RadioWorker] scan_once: period=5000"), 1);
    EXPECT_EQ(logged("[RadioWorker] start_scan: period=1234"), 1);
    EXPECT_EQ(logged("[RadioWorker] stop_scan"), 1);
    // Info and controller records both reach the common log.
    EXPECT_EQ(logged("[RadioWorker] cancel_reconnect (user disconnect intent): AA:07"), 2);
    EXPECT_EQ(logged("[RadioWorker] force_link_drop (recovery stuck): AA:07"), 2);
    // The drop is logged before it is started.
    const auto first_of = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_LT(first_of("force_link_drop (recovery stuck)"), first_of("drop started"));
    // Needed beside the order check: a missing "drop started" line yields end(), which lies after
    // any found line and would let that check pass.
    EXPECT_NE(first_of("drop started"), lines.end());

    // The debug switch: as sent, and on when the command leaves it out.
    rig.send({{"type", "set_debug_enabled"}, {"enabled", false}});
    // set_debug_enabled sends no answer, so this command serves as a fence: commands are taken in
    // order, and its answer shows that the switch before it has been handled.
    rig.send({{"type", "pause_replay_bin"}, {"cmd_id", "fence1"}});
    ASSERT_TRUE(rig.answer("fence1"));
    EXPECT_FALSE(TraceLog::is_debug_enabled());
    // Sent while debug is off, so that finding it on afterwards proves the default and not a
    // leftover state.
    rig.send({{"type", "set_debug_enabled"}});
    rig.send({{"type", "pause_replay_bin"}, {"cmd_id", "fence2"}});
    ASSERT_TRUE(rig.answer("fence2"));
    EXPECT_TRUE(TraceLog::is_debug_enabled());
}

}  // namespace
}  // namespace sensor
