// Commands placed without waiting for an answer.
#include "tests/app/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {

// Commands are compared as dumped text, so key order counts too and an added cmd_id would show up
// as a difference.
TEST(WorkerProxyCommands, CommandsArePlacedAsBuiltWithoutIdsAndWaitForTheWorker) {
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    proxy->scan_once(3000);  // before start: waits in the queue
    proxy->start();
    proxy->start_scan(5000);
    proxy->stop_scan();
    const Json own{{"type", "cancel_reconnect"}, {"device_mac", "AA"}};
    proxy->send_command(own);
    // Placing a command does not wait for the worker to read it, so the test waits for the fourth
    // one before comparing the order.
    ASSERT_TRUE(wait_until([&] { return worker.commands().size() == 4; }));

    std::vector<std::string> seen;
    for (const auto& cmd : worker.commands()) seen.push_back(cmd.dump());
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"type":"scan_once","period":3000})",
                                              R"({"type":"start_scan","period":5000})", R"({"type":"stop_scan"})",
                                              R"({"type":"cancel_reconnect","device_mac":"AA"})"}));
    EXPECT_EQ(proxy->pending_count(), 0u);
}

// The worker answers a start_scan with a devices message, whose handler runs on the result thread
// and sends the next start_scan. The first call brings rounds to 1, the handler's two calls bring
// it to 2 and 3, and at 3 the condition fails. That makes three start_scan commands before
// terminate.
TEST(WorkerProxyCommands, AHandlerOnTheResultThreadCanSendTheNextRound) {
    ScriptedWorker worker({.on_command = [](const Json& cmd, const WorkerEndpoints& ends) -> std::optional<int> {
        if (cmd.value("type", "") == "start_scan") ends.results->put(Json{{"type", "devices"}, {"devices", Json::array()}}, 1s);
        return std::nullopt;
    }});
    auto proxy = make_proxy(worker);
    std::atomic<int> rounds{0};
    proxy->set_on_scan_result([&](const Json&) {
        if (++rounds < 3) proxy->start_scan(5000);
    });
    proxy->start();
    proxy->start_scan(5000);
    ASSERT_TRUE(wait_until([&] { return rounds.load() == 3; }));
    proxy->stop();
    EXPECT_EQ(worker.command_types(), (std::vector<std::string>{"start_scan", "start_scan", "start_scan", "terminate"}));
}

TEST(WorkerProxyCommands, FullQueueDropsTheCommandWithOneLine) {
    LogLines logs;
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);  // not started: nothing takes commands
    // These 50 commands fill the queue. Their type differs from those the cases below send, so the
    // check of the queue's head at the end can tell an original entry from a newcomer.
    for (int i = 0; i < 50; ++i) proxy->send_command(Json{{"type", "set_debug_enabled"}, {"enabled", i % 2 == 0}});
    const auto& queue = in_process(*proxy)->worker_ends().commands;
    ASSERT_EQ(queue->size(), 50u);

    struct Case {
        const char* name;
        std::function<void()> call;
        const char* line;
    };
    // The same full queue is reported with different lines: the scan calls log a general error,
    // while send_command names the queue. In neither case does the exception reach the caller.
    const Case cases[] = {
        {"stop_scan", [&] { proxy->stop_scan(); }, "Unexpected error"},
        {"scan_once", [&] { proxy->scan_once(1000); }, "Unexpected error"},
        {"start_scan", [&] { proxy->start_scan(1000); }, "Unexpected error"},
        {"send_command", [&] { proxy->send_command(Json{{"type", "stop_scan"}}); }, "Command queue full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is shared by the cases, so the new line is found by comparing with the count
        // taken before the call.
        const size_t before = logs.proxy_lines().size();
        EXPECT_NO_THROW(c.call());
        const auto lines = logs.proxy_lines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back(), c.line);
        const auto record = logs.find(c.line);
        EXPECT_EQ(record->level, LEVEL_ERROR);
        EXPECT_FALSE(record->exc_text.empty());
        EXPECT_EQ(queue->size(), 50u);
    }
    // The queued commands are the original ones.
    EXPECT_EQ(queue->try_get()->value("type", ""), "set_debug_enabled");
}

// A closed queue is treated differently from a full one: the exception goes through to the caller
// and nothing is logged.
TEST(WorkerProxyCommands, AfterStopTheClosedQueueReachesTheCaller) {
    LogLines logs;
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    proxy->start();
    proxy->stop();
    EXPECT_THROW(proxy->stop_scan(), CommandQueueClosedError);
    EXPECT_THROW(proxy->send_command(Json{{"type", "stop_scan"}}), CommandQueueClosedError);
    EXPECT_TRUE(logs.proxy_lines().empty());
}

}  // namespace
}  // namespace sensor::testing
