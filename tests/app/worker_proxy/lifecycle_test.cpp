// Starting and stopping the worker and the proxy's loops, and noticing a worker that is gone.
#include <future>

#include "tests/app/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {

// Both start() and stop() may be repeated: the second start launches no second worker, and the
// second stop sends no second terminate.
TEST(WorkerProxyLifecycle, StartRunsOneWorkerWithTheLogSettingsAndStopEndsEverything) {
    LogLines logs;
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    Routed routed;
    routed.bind(*proxy);

    proxy->stop();  // before any start: nothing
    proxy->start();
    proxy->start();
    ASSERT_TRUE(proxy->started());
    Json cmd{{"type", "init"}, {"device_mac", "AA"}};
    // An answered request proves that the worker is running, so the log settings it was launched
    // with can be read next.
    EXPECT_EQ(proxy->send_command_sync(cmd, 2.0).value("result", ""), "OK");

    const WorkerLogSettings seen = worker.log();
    EXPECT_EQ(seen.log_dir, TraceLog::get_log_dir());
    EXPECT_EQ(seen.log_dir, logs.dir().string());
    EXPECT_FALSE(seen.file_output_enabled);
    EXPECT_EQ(seen.debug_enabled, TraceLog::is_debug_enabled());
    EXPECT_EQ(seen.controller_log_path, std::nullopt);

    // Messages are routed on the result loop thread.
    in_process(*proxy)->worker_ends().results->put(Json{{"type", "backend_info"}, {"backend", "rudiz"}}, 1s);
    ASSERT_TRUE(wait_until([&] { return routed.size() == 1; }));
    EXPECT_EQ(routed.snapshot()[0].thread, "WorkerProxy result");
    EXPECT_TRUE(proxy->consuming());

    proxy->stop();
    proxy->stop();
    EXPECT_FALSE(proxy->started());
    EXPECT_FALSE(proxy->consuming());
    EXPECT_EQ(worker.starts(), 1);
    EXPECT_EQ(worker.command_types(), (std::vector<std::string>{"init", "terminate"}));
    // The dump shows that terminate carries no cmd_id or other key.
    EXPECT_EQ(worker.commands().back().dump(), R"({"type":"terminate"})");
    EXPECT_EQ(worker.forced_terminations(), 0);
    EXPECT_TRUE(logs.proxy_lines().empty());
}

// Walks through the stages of stop(): the terminate command, a wait of worker_join, then the
// forced end. An error is logged only if the worker survives that as well, and started() is false
// in all three cases.
TEST(WorkerProxyLifecycle, WorkerThatIgnoresTerminateIsEndedByForce) {
    struct Case {
        const char* name;
        bool obeys_command;
        bool obeys_force;
        int forced;
        bool release_fails;
    };
    // The last two columns are the expected results: how many forced terminations there are, and
    // whether closing the worker logs an error.
    const Case cases[] = {
        {"follows the command", true, true, 0, false},
        {"ends only when forced", false, true, 1, false},
        {"survives the forced end", false, false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines logs;
        ScriptedWorker worker({.obeys_terminate_command = c.obeys_command, .obeys_forced_terminate = c.obeys_force});
        const auto timing = fast_timing();
        auto proxy = make_proxy(worker, timing);
        proxy->start();
        const auto begun = std::chrono::steady_clock::now();
        proxy->stop();
        const auto took = std::chrono::steady_clock::now() - begun;

        EXPECT_FALSE(proxy->started());
        EXPECT_EQ(worker.forced_terminations(), c.forced);
        // Force comes only after the full wait for the worker, so stop() cannot have taken less
        // than worker_join.
        if (c.forced) {
            EXPECT_GE(took, timing.worker_join);
        }
        const auto error = logs.find("Error closing radio worker");
        ASSERT_EQ(error.has_value(), c.release_fails);
        if (error) {
            EXPECT_EQ(error->level, LEVEL_ERROR);
            EXPECT_FALSE(error->exc_text.empty());
        }
        worker.finish();
    }
}

TEST(WorkerProxyLifecycle, RequestsMadeWhileStopRunsAreTurnedAway) {
    ScriptedWorker worker({.obeys_terminate_command = false});  // stop waits for it, then forces it
    auto proxy = make_proxy(worker);
    proxy->start();
    // The async policy matters: a deferred task would not run until get(), and the wait below
    // would never see terminate.
    auto stopping = std::async(std::launch::async, [&] { proxy->stop(); });
    // Once the worker has seen terminate, stop() is under way and held up by the wait for a worker
    // that ignores it. The request below falls into that window.
    ASSERT_TRUE(wait_until([&] { return worker.command_types() == std::vector<std::string>{"terminate"}; }));

    const Json original{{"type", "get_battery"}, {"device_mac", "AA"}};
    Json cmd = original;
    const auto begun = std::chrono::steady_clock::now();
    // The request may wait 5 s but must return before worker_join has passed, which shows that it
    // is refused at once rather than timing out or being released when stop() ends.
    EXPECT_EQ(proxy->send_command_sync(cmd, 5.0), Json::object());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, fast_timing().worker_join);
    // A refused command is left as it was, with no cmd_id written into it.
    EXPECT_EQ(cmd, original);
    // Waits for stop() to finish and would rethrow an exception from it.
    stopping.get();
    // The refused request never reached the worker.
    EXPECT_EQ(worker.command_types(), std::vector<std::string>{"terminate"});
}

TEST(WorkerProxyLifecycle, StartAfterStopRunsAFreshWorkerOnFreshChannels) {
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    proxy->start();
    const auto first = proxy->channels();
    proxy->stop();

    proxy->start();
    EXPECT_NE(proxy->channels(), first);
    Json cmd{{"type", "get_battery"}, {"device_mac", "AA"}};
    EXPECT_EQ(proxy->send_command_sync(cmd, 2.0).value("result", ""), "OK");
    // Messages flow again: the exit flag of the first run does not end the second.
    Routed routed;
    // Bound after the request was answered, so the devices message put next is the one counted.
    routed.bind(*proxy);
    in_process(*proxy)->worker_ends().results->put(Json{{"type", "devices"}, {"devices", Json::array()}}, 1s);
    EXPECT_TRUE(wait_until([&] { return routed.size() == 1; }));
    proxy->stop();
    // The script object counts across both runs, hence two starts.
    EXPECT_EQ(worker.starts(), 2);
    EXPECT_EQ(proxy->pending_count(), 0u);
}

// The handler runs on the thread that stop() normally joins. The stop must still send terminate
// and clear the started state.
TEST(WorkerProxyLifecycle, StopFromACallbackOnTheResultThreadCompletes) {
    LogLines logs;
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    proxy->start();
    proxy->set_on_backend_info([&](const Json&) { proxy->stop(); });
    in_process(*proxy)->worker_ends().results->put(Json{{"type", "backend_info"}}, 1s);

    ASSERT_TRUE(wait_until([&] { return !proxy->started(); }));
    // The result thread cannot wait for itself: that one step is logged, the rest is done.
    EXPECT_EQ(logs.proxy_lines(), std::vector<std::string>{"Unexpected error"});
    EXPECT_EQ(worker.command_types(), std::vector<std::string>{"terminate"});
    // The result loop can leave only after the handler has returned from stop(), so this is
    // awaited rather than checked at once.
    EXPECT_TRUE(wait_until([&] { return !proxy->consuming(); }));
}

// With a worker that reads nothing, 50 commands fill the queue and terminate finds no room. Each
// wait in stop() has its own limit, and their sum bounds the whole call.
TEST(WorkerProxyLifecycle, FullCommandQueueDoesNotHoldUpStop) {
    LogLines logs;
    ScriptedWorker worker({.reads_commands = false});
    auto proxy = make_proxy(worker);
    proxy->start();
    for (int i = 0; i < 50; ++i) proxy->send_command(Json{{"type", "stop_scan"}});

    const auto begun = std::chrono::steady_clock::now();
    proxy->stop();
    const auto timing = fast_timing();
    EXPECT_LT(std::chrono::steady_clock::now() - begun,
              timing.terminate_put + timing.worker_join + timing.forced_join + 2 * timing.result_thread_join);
    EXPECT_FALSE(proxy->started());
    // The worker never received terminate, so it had to be forced.
    EXPECT_EQ(worker.forced_terminations(), 1);
    // The one line comes from the terminate that could not be placed. Had one of the 50 commands
    // not fitted, there would be a "Command queue full" line as well.
    ASSERT_EQ(logs.proxy_lines(), std::vector<std::string>{"Unexpected error"});
    EXPECT_FALSE(logs.find("Unexpected error")->exc_text.empty());
}

TEST(WorkerProxyLifecycle, WorkerThatDiesIsNoticedOnceFailsWaitingRequestsAndTheNextCommandStartsANewOne) {
    LogLines logs;
    ScriptedWorker worker({.on_command = [](const Json& cmd, const WorkerEndpoints&) -> std::optional<int> {
        // The returned number becomes the worker's exit status, which is the 3 in the texts
        // expected below.
        if (cmd.value("type", "") == "crash") return 3;
        return std::nullopt;  // requests stay unanswered
    }});
    auto proxy = make_proxy(worker);
    std::atomic<int> lost_reports{0};
    std::string lost_how;
    proxy->set_on_worker_lost([&](const std::string& how) {
        // The text is stored before the counter goes up, so a thread that has seen the atomic
        // count at 1 can read the string.
        lost_how = how;
        lost_reports++;
    });
    proxy->start();

    Json waiting{{"type", "get_battery"}, {"device_mac", "AA"}};
    auto answer = std::async(std::launch::async, [&] { return proxy->send_command_sync(waiting, 30.0); });
    // The crash is sent only after the worker has taken the request, so the request is certain to
    // be waiting for an answer when the worker dies.
    ASSERT_TRUE(wait_until([&] { return worker.command_types() == std::vector<std::string>{"get_battery"}; }));
    proxy->send_command(Json{{"type", "crash"}});

    // The request would wait 30 s by itself; being ready within 5 s shows that the loss of the
    // worker ended it.
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), Json::object());
    ASSERT_TRUE(wait_until([&] { return !proxy->consuming(); }));
    EXPECT_EQ(logs.proxy_lines(), std::vector<std::string>{"Worker process lost: exit status 3"});
    EXPECT_EQ(logs.find("Worker process lost: exit status 3")->level, LEVEL_ERROR);
    EXPECT_EQ(proxy->pending_count(), 0u);

    EXPECT_EQ(lost_reports.load(), 1);
    EXPECT_EQ(lost_how, "exit status 3");

    // A command to tell a gone worker nothing starts no new one; the next that needs it does,
    // on fresh channels, and the new worker gets it.
    proxy->stop_scan();
    EXPECT_EQ(worker.starts(), 1);
    proxy->send_command(Json{{"type", "init"}, {"device_mac", "AA"}});
    // The list covers both workers, so the newest entry is the one to look at; it is not empty,
    // since the first worker took two commands.
    ASSERT_TRUE(wait_until([&] { return worker.command_types().back() == "init"; }));
    EXPECT_EQ(worker.starts(), 2);
    EXPECT_TRUE(wait_until([&] { return proxy->consuming(); }));
    proxy->stop();
    // The second worker ended on terminate, and stopping it did not report the first one's loss
    // again.
    EXPECT_EQ(worker.forced_terminations(), 0);
    EXPECT_EQ(logs.count("Error closing radio worker"), 0);
    EXPECT_EQ(logs.count("Worker process lost: exit status 3"), 1);
    EXPECT_EQ(lost_reports.load(), 1);
}

}  // namespace
}  // namespace sensor::testing
