// Start-up, the main loop's watch on itself, the worker's loops and shut-down.
#include <algorithm>
#include <cstdlib>
#include <future>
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

WorkerLogSettings logs_into(const LogCapture& capture) {
    WorkerLogSettings log;
    log.log_dir = capture.dir().string();
    log.debug_enabled = true;
    log.controller_log_path = (capture.dir() / "common.txt").string();
    return log;
}

TEST(StartUp, BackendInfoIsTheFirstMessage) {
    struct Case {
        BackendChoice choice;
        std::map<std::string, std::string> topology;
        std::string message;
        std::string log_line;
        bool exit_at_once;
    };
    const std::vector<Case> cases = {
        {{}, {}, R"({"type":"backend_info","backend":"rudiz","transport":""})", "BLE backend: bleak (native)", false},
        {{true, {"usb:1-2", "usb:1-1!"}},
         {{"usb:1-2", "usb:0a12:0001@1:2"}, {"usb:1-1!", "usb:0bda:8771@1:1"}},
         R"({"type":"backend_info","backend":"bumble","transport":"usb:1-2,usb:1-1!"})",
         "BLE backend: bumble (['usb:1-2', 'usb:1-1!'])",
         true},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        RadioWorkerOptions options{fast_worker_timing(), {}};
        if (c.choice.user_space) {
            options.handlers.choose_backend = [choice = c.choice] { return choice; };
            options.handlers.dongle_topology = [topo = c.topology] { return topo; };
        }
        WorkerRig rig(std::move(options), logs_into(capture));
        rig.start();
        auto first = rig.results->get(3s);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->dump(), c.message);
        EXPECT_EQ(rig.terminate().exit_at_once, c.exit_at_once);
        EXPECT_EQ(capture.count(c.log_line), 1) << c.log_line;
        if (c.choice.user_space) {
            EXPECT_EQ(capture.count("dongle topology: usb:1-1!=usb:0bda:8771@1:1, usb:1-2=usb:0a12:0001@1:2"), 1);
            EXPECT_EQ(rig.worker->spec_topology().size(), 2u);
        }
    }
}

TEST(StartUp, DataLogIsOnExactlyWhenTheVariableIsOne) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"1", true}, {"0", false}, {"true", false}, {" 1", false}, {"1 ", false}, {nullptr, false}};
    for (const auto& [value, on] : cases) {
        detail::reset_trace_log_for_tests();
        if (value) ::setenv("KELVANA_DATA_LOG_ENABLED", value, 1);
        else ::unsetenv("KELVANA_DATA_LOG_ENABLED");
        WorkerRig rig;
        rig.start();
        ASSERT_TRUE(rig.next("backend_info"));
        EXPECT_EQ(TraceLog::data_log_enabled(), on) << (value ? value : "(absent)");
        rig.terminate();
    }
    ::unsetenv("KELVANA_DATA_LOG_ENABLED");
    detail::reset_trace_log_for_tests();
}

TEST(StartUp, WindowsCallsTheApartmentSetUpAndGoesOnWhenItIsMissing) {
    struct Case {
        std::string os;
        bool present;
        int calls;
        int error_lines;
    };
    const Case cases[] = {{"Linux", true, 0, 0}, {"Windows", true, 1, 0}, {"Windows", false, 1, 1}};
    for (const auto& c : cases) {
        LogCapture capture;
        int calls = 0;
        RadioWorkerOptions options{fast_worker_timing(), {}};
        options.apartment = {c.os, [&calls, present = c.present] {
                                 ++calls;
                                 if (!present) throw ApartmentSetupMissing("combase.dll cannot be loaded");
                             }};
        WorkerRig rig(std::move(options), logs_into(capture));
        rig.start();
        ASSERT_TRUE(rig.next("backend_info")) << c.os << " start-up goes on";
        rig.terminate();
        EXPECT_EQ(calls, c.calls) << c.os;
        EXPECT_EQ(capture.count("[RadioWorker] Unexpected error"), c.error_lines) << c.os;
        EXPECT_EQ(capture.count("combase.dll cannot be loaded"), c.error_lines) << c.os;
    }
}

TEST(StartUp, AWorkerSharingItsProcessLeavesThatProcessLogsAlone) {
    for (const bool owns : {true, false}) {
        LogCapture capture;
        const auto open_log = TraceLog::get_controller_log_path();
        ASSERT_TRUE(open_log);
        RadioWorkerOptions options{fast_worker_timing(), {}};
        options.owns_process = owns;
        WorkerLogSettings other;  // settings that would move the log elsewhere
        other.file_output_enabled = false;
        WorkerRig rig(std::move(options), other);
        rig.start();
        ASSERT_TRUE(rig.next("backend_info"));
        rig.terminate();
        if (owns) EXPECT_FALSE(TraceLog::get_controller_log_path());
        else EXPECT_EQ(TraceLog::get_controller_log_path(), open_log);
    }
}

TEST(MainLoop, GapsOverOneSecondAreReportedAsStalls) {
    LogCapture capture;
    // The main loop reads the clock once before its first iteration and once after each; a
    // wait for a command is not a stall, so the commands wait before the worker starts.
    auto script = std::make_shared<std::vector<double>>(std::vector<double>{0.0, 1.04, 2.02});
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    RadioWorkerOptions options{fast_worker_timing(), {}};
    options.timing.monotonic = [script, calls] {
        const std::size_t n = (*calls)++;
        return n < script->size() ? (*script)[n] : script->back() + 0.001 * double(n);
    };
    WorkerRig rig(std::move(options), logs_into(capture));
    for (const char* id : {"first", "second"}) rig.send({{"type", "cancel_reconnect"}, {"cmd_id", id}, {"device_mac", "M"}});
    rig.start();
    ASSERT_TRUE(rig.next("backend_info"));
    // Both passes are over before the exit request reads the clock too.
    for (const char* id : {"first", "second"}) ASSERT_TRUE(rig.answer(id)) << id;
    rig.terminate();
    const auto lines = capture.lines();
    int stalls = 0, others = 0;
    for (const auto& l : lines) {
        if (l.find("main loop stalled 1.0s between iterations") != std::string::npos) ++stalls;
        else if (l.find("main loop stalled") != std::string::npos) ++others;
    }
    EXPECT_EQ(stalls, 2);  // warning and controller record of the 1.04 s gap
    EXPECT_EQ(others, 0);  // the 0.98 s gap is not a stall
}

int stall_lines(LogCapture& capture, const std::string& text = "main loop stalled") {
    int n = 0;
    for (const auto& l : capture.lines()) n += l.find(text) != std::string::npos;
    return n;
}

// The loop sleeps between commands, so a task holding it shows only in how late the loop
// answers the next wake-up. The clock is the test's: the block is a step of the clock, and
// the idle loop's wait lasts as long as the test says, however loaded the machine.
TEST(MainLoop, ATaskBlockingTheIdleLoopIsAStallAndIdlenessIsNot) {
    LogCapture capture;
    auto clock = std::make_shared<std::atomic<double>>(100.0);
    RadioWorkerOptions options{fast_worker_timing(), {}};
    options.timing.monotonic = [clock] { return clock->load(); };
    WorkerRig rig(std::move(options), logs_into(capture));
    rig.start();
    ASSERT_TRUE(rig.next("backend_info"));
    const auto command = [](const char* id) { return Json{{"type", "cancel_reconnect"}, {"cmd_id", id}, {"device_mac", "M"}}; };
    rig.send(command("before"));
    ASSERT_TRUE(rig.answer("before"));  // answered by a task that runs while the loop sleeps
    // A task of the loop runs only while the loop waits: once it has run, the loop is asleep
    // and the clock may move on without a pass seeing it move.
    auto asleep = std::make_shared<std::promise<void>>();
    rig.worker->main_event_loop()->post([asleep] { asleep->set_value(); });
    asleep->get_future().wait();

    clock->store(110.0);  // ten idle seconds
    rig.send(command("after idling"));
    ASSERT_TRUE(rig.answer("after idling"));

    auto blocked = std::make_shared<std::promise<void>>();
    rig.worker->main_event_loop()->post([&rig, clock, blocked, command] {
        EXPECT_TRUE(rig.commands->try_put(command("behind the block")));
        clock->store(clock->load() + 1.5);  // the task holds the loop for 1.5 s
        blocked->set_value();
    });
    blocked->get_future().wait();
    ASSERT_TRUE(rig.answer("behind the block"));
    rig.terminate();
    EXPECT_EQ(stall_lines(capture, "main loop stalled 1.5s between iterations"), 2);  // warning and controller
    EXPECT_EQ(stall_lines(capture), 2);
}

// The same on the real clock: a 1.5 s block is at least 1.5 s late, however loaded the machine.
TEST(MainLoop, ATaskBlockingTheIdleLoopForOneAndAHalfSecondsIsReported) {
    LogCapture capture;
    WorkerRig rig(RadioWorkerOptions{fast_worker_timing(), {}}, logs_into(capture));
    rig.start();
    ASSERT_TRUE(rig.next("backend_info"));
    rig.worker->main_event_loop()->post([&rig] {
        EXPECT_TRUE(rig.commands->try_put(Json{{"type", "cancel_reconnect"}, {"cmd_id", "late"}, {"device_mac", "M"}}));
        std::this_thread::sleep_for(1500ms);
    });
    ASSERT_TRUE(rig.answer("late", 60s));
    rig.terminate();
    double longest = 0;
    for (const auto& l : capture.lines()) {
        const auto at = l.find("main loop stalled ");
        if (at != std::string::npos) longest = std::max(longest, std::stod(l.substr(at + 18)));
    }
    EXPECT_GE(longest, 1.5);
}

// The main loop sleeps until a command arrives or the exit is asked for: with a poll interval
// longer than any test, both still take effect at once.
TEST(MainLoop, ACommandOrAnExitRequestWakesTheIdleLoop) {
    RadioWorkerOptions options{fast_worker_timing(), {}};
    options.timing.poll_interval = std::chrono::hours(1);
    WorkerRig rig(std::move(options));
    rig.start();
    ASSERT_TRUE(rig.next("backend_info"));
    rig.send({{"type", "cancel_reconnect"}, {"cmd_id", "woken"}, {"device_mac", "M"}});
    EXPECT_TRUE(rig.answer("woken", 60s));
    rig.worker->request_exit();
    EXPECT_EQ(rig.outcome.wait_for(60s), std::future_status::ready);
}

TEST(ShutDown, TerminateEndsTheLoopAndLaterCommandsAreNeverRead) {
    WorkerRig rig;
    rig.start();
    ASSERT_TRUE(rig.next("backend_info"));
    rig.send({{"type", "terminate"}});
    const auto outcome = rig.outcome.get();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_FALSE(outcome.exit_at_once);
    rig.send({{"type", "cancel_reconnect"}, {"cmd_id", "late"}, {"device_mac", "M"}});
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rig.results->size(), 0u);
    EXPECT_EQ(rig.commands->size(), 1u);
}

TEST(ShutDown, EndOfTheCommandChannelEndsTheWorkerInOrder) {
    WorkerRig rig;
    rig.start();
    rig.send({{"type", "cancel_reconnect"}, {"cmd_id", "before"}, {"device_mac", "M"}});
    rig.commands->close();
    const auto outcome = rig.outcome.get();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(rig.answer("before", 100ms));  // taken and answered before the end
}

struct CountingMonitor : HotplugMonitor {
    std::atomic<int> starts{0};
    void start() override { ++starts; }
};

TEST(ShutDown, ARunningMonitorMeansExitAtOnce) {
    auto monitor = std::make_shared<CountingMonitor>();
    RadioWorkerOptions options{fast_worker_timing(), {}};
    options.handlers.create_hotplug_monitor = [monitor](RadioWorker&, const std::vector<std::string>& specs) {
        EXPECT_TRUE(specs.empty());  // native backend: no dongles yet
        return monitor;
    };
    WorkerRig rig(std::move(options));
    rig.start();
    ASSERT_TRUE(rig.next("backend_info"));
    EXPECT_TRUE(rig.terminate().exit_at_once);
    EXPECT_EQ(monitor->starts, 1);
}

std::atomic<int> g_cleanups{0};
std::string g_cleanup_thread;

asio::awaitable<void> quick_cleanup(RadioWorker&, std::string mac, bool disconnect_client) {
    EXPECT_FALSE(disconnect_client);
    g_cleanup_thread = this_thread_name();
    ++g_cleanups;
    co_return;
}

asio::awaitable<void> stuck_cleanup(RadioWorker&, std::string mac, bool) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(ShutDown, ConnectedDevicesAreCleanedOnTheirLoopsAndEveryLoopStops) {
    struct Case {
        bool stuck;
        int unexpected_errors;
    };
    for (const Case c : {Case{false, 0}, Case{true, 1}}) {
        LogCapture capture;
        g_cleanups = 0;
        RadioWorkerOptions options{fast_worker_timing(), {}};
        options.handlers.connected_devices = [](RadioWorker&) { return std::vector<std::string>{"AA:01"}; };
        if (c.stuck) options.handlers.cleanup_device = stuck_cleanup;
        else options.handlers.cleanup_device = quick_cleanup;
        WorkerRig rig(std::move(options), logs_into(capture));
        rig.worker->ensure_device_loops("AA:01");
        rig.worker->ensure_device_loops("AA:02");  // has loops but no client: no clean-up
        rig.start();
        EXPECT_EQ(rig.terminate().status, 0);
        EXPECT_TRUE(rig.worker->device_loop_macs().empty());
        EXPECT_EQ(capture.count("shutdown: cleaning up device AA:01"), 1);
        EXPECT_EQ(capture.count("shutdown: cleaning up device AA:02"), 0);
        EXPECT_EQ(capture.count("Unexpected error"), c.unexpected_errors);
        if (!c.stuck) {
            EXPECT_EQ(g_cleanups, 1);
            EXPECT_EQ(g_cleanup_thread, "AA:01_event");
        }
    }
}

TEST(Loops, MadeOnceReusedAndStoppedCleanly) {
    WorkerRig rig;
    RadioWorker& w = *rig.worker;
    EXPECT_EQ(w.ensure_scan_loop(), w.ensure_scan_loop());

    w.ensure_device_loops("M1");
    auto command = w.device_command_loop("M1");
    auto vorlix = w.ensure_vorlix_loop();
    auto lock = w.cleanup_lock("M1");
    ASSERT_TRUE(command && lock);
    w.ensure_device_loops("M1");  // a reconnect reuses everything
    EXPECT_EQ(w.device_command_loop("M1"), command);
    EXPECT_EQ(w.cleanup_lock("M1"), lock);
    w.ensure_device_loops("M2");  // a second device shares the device-client loop
    EXPECT_EQ(w.ensure_vorlix_loop(), vorlix);
    EXPECT_NE(w.device_command_loop("M2"), command);
    EXPECT_EQ(w.device_loop_macs(), (std::vector<std::string>{"M1", "M2"}));

    // Threads carry the device's name; the data loop runs on its own thread.
    auto name_on = [](const std::shared_ptr<EventLoop>& loop) {
        std::promise<std::string> name;
        loop->post([&] { name.set_value(this_thread_name()); });
        return name.get_future().get();
    };
    EXPECT_EQ(name_on(command), "M1_event");
    EXPECT_EQ(name_on(w.device_data_loop("M1")), "M1_data_event");
    EXPECT_EQ(name_on(vorlix), "vorlix_event");

    w.set_battery_task("M1", Future<void>::create());
    w.stop_device_loops("M1");
    w.stop_device_loops("M1");  // a second stop finds nothing
    w.stop_device_loops("never");
    EXPECT_FALSE(w.device_command_loop("M1"));
    EXPECT_FALSE(w.cleanup_lock("M1"));
    EXPECT_FALSE(w.take_battery_task("M1"));
    EXPECT_FALSE(command->is_running());
    EXPECT_EQ(w.device_loop_macs(), (std::vector<std::string>{"M2"}));
}

}  // namespace
}  // namespace sensor
