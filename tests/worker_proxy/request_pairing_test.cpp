// Requests that wait for their answer: ids, the three ways to wait, failures and late answers.
#include <future>
#include <regex>

#include "sensor/common_tools/event_loop.h"
#include "sensor/common_tools/with_timeout.h"
#include "sensor/worker_proxy/cmd_id.h"
#include "tests/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {

// The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant).
// Upper-case digits do not match.
const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A loop on its own thread for awaiting requests from a coroutine.
struct CallerLoop {
    // Declared before the thread that runs it, so the loop member is destroyed after the thread
    // member.
    std::shared_ptr<EventLoop> loop = EventLoop::create("caller");
    DaemonThread thread = start_loop_thread(loop, "caller loop");
    // The loop is stopped first, since its thread cannot finish while the loop still runs; the
    // join then waits at most 2 s.
    ~CallerLoop() {
        loop->stop();
        thread.join_for(2s);
    }
};

// A worker that never answers the listed command types.
WorkerScript silent_on(std::vector<std::string> types) {
    // The list is captured by copy because the returned script outlives this call's parameter.
    return {.on_command = [types](const Json& cmd, const WorkerEndpoints& ends) -> std::optional<int> {
        // A command is answered only when its type is not listed and it carries a cmd_id, so plain
        // send_command traffic gets no answer either.
        if (std::find(types.begin(), types.end(), cmd.value("type", "")) == types.end() && cmd.contains("cmd_id"))
            ends.results->put(answer_to(cmd), 1s);
        return std::nullopt;
    }};
}

TEST(CmdId, IsAFreshVersion4UuidInCanonicalForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_cmd_id();
        ASSERT_TRUE(std::regex_match(id, kUuid4)) << id;
        seen.insert(id);
    }
    // A repeated id would collapse in the set and leave fewer than 1000 entries.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(WorkerProxyRequests, EachFormReturnsExactlyTheAnswerToItsOwnId) {
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    proxy->start();
    CallerLoop caller;

    // One command object is reused for all three forms, so each send has to replace the id left by
    // the one before.
    Json cmd{{"type", "get_param"}, {"device_mac", "AA"}, {"key", "k"}};
    const Json sync_answer = proxy->send_command_sync(cmd, 2.0);
    const std::string first_id = cmd.value("cmd_id", "");
    EXPECT_TRUE(std::regex_match(first_id, kUuid4)) << first_id;
    EXPECT_EQ(sync_answer, answer_to(cmd));
    // In an object sorted by key, "cmd_id" would come before "type", so this shows that the answer
    // keeps its keys in insertion order.
    EXPECT_EQ(sync_answer.begin().key(), "type");

    // Sent again, the same dictionary carries a new id in the same place.
    const Json future_answer = proxy->send_command_future(cmd, 2.0).get(2s);
    EXPECT_NE(cmd.value("cmd_id", ""), first_id);
    EXPECT_EQ(future_answer.value("cmd_id", ""), cmd.value("cmd_id", ""));
    // The fields are type, device_mac, key and cmd_id: the second send overwrote the id instead of
    // adding a fifth field.
    EXPECT_EQ(cmd.size(), 4u);

    // The awaitable form resumes its caller on the caller's own loop.
    auto awaited = caller.loop->spawn([](WorkerProxy& p, Json c) -> asio::awaitable<std::pair<Json, bool>> {
        Json answer = co_await p.send_command_async(c, 2.0);
        const bool on_caller = EventLoop::current() && EventLoop::current()->name() == "caller";
        // With a wrong id a null Json is returned in place of the answer, so the result check
        // below cannot pass.
        co_return std::pair{answer.value("cmd_id", "") == c.value("cmd_id", "") ? answer : Json(), on_caller};
    }(*proxy, cmd));
    const auto [async_answer, resumed_on_caller] = awaited.get(2s);
    EXPECT_EQ(async_answer.value("result", ""), "OK");
    EXPECT_TRUE(resumed_on_caller);

    // The worker saw each command with its id, in order.
    const auto seen = worker.commands();
    // One command per form, which also shows that no request was sent twice.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].value("cmd_id", ""), first_id);
    EXPECT_EQ(proxy->pending_count(), 0u);
}

TEST(WorkerProxyRequests, NotStartedOrStoppedAnswersEmptyAtOnceAndLeavesTheCommandAlone) {
    LogLines logs;
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    const Json original{{"type", "init"}, {"device_mac", "AA"}};
    // The first pass meets a proxy that was never started. The start() and stop() at the end of
    // that pass set up the second, which meets a stopped one.
    for (const char* when : {"before start", "after stop"}) {
        SCOPED_TRACE(when);
        Json cmd = original;
        EXPECT_EQ(proxy->send_command_sync(cmd, 5.0), Json::object());
        auto future = proxy->send_command_future(cmd, 5.0);
        // Checked without waiting: the future has to be complete when it is handed over, whatever
        // the 5 s limit.
        ASSERT_TRUE(future.done());
        EXPECT_EQ(future.get(), Json::object());
        // No cmd_id was added, so a command that was turned away can be told from one that was
        // sent.
        EXPECT_EQ(cmd, original);
        proxy->start();
        proxy->stop();
    }
    EXPECT_TRUE(logs.proxy_lines().empty());
}

TEST(WorkerProxyRequests, TimeOutLogsInOrderAndRemovesTheRecord) {
    LogLines logs;
    ScriptedWorker worker(silent_on({"get_battery"}));
    auto proxy = make_proxy(worker);
    proxy->start();

    Json cmd{{"type", "get_battery"}, {"device_mac", "AA"}};
    EXPECT_EQ(proxy->send_command_sync(cmd, 0.1), Json::object());
    // The caller may have its empty answer before the record is gone and both lines are logged, so
    // the test polls for all of it before comparing the order.
    ASSERT_TRUE(wait_until([&] { return proxy->pending_count() == 0 && logs.proxy_lines().size() == 2; }));
    EXPECT_EQ(logs.proxy_lines(),
              (std::vector<std::string>{"send_command_sync future failed", "send_command_sync timeout: get_battery"}));
    // The first line carries the text of the exception that ended the wait.
    EXPECT_FALSE(logs.find("send_command_sync future failed")->exc_text.empty());

    EXPECT_EQ(proxy->send_command_future(cmd, 0.1).get(2s), Json::object());
    // The future form logs its time-out under the name send_command_async, not under a name of its
    // own.
    EXPECT_EQ(logs.proxy_lines().back(), "send_command_async timeout: get_battery");
    EXPECT_EQ(proxy->pending_count(), 0u);
}

TEST(WorkerProxyRequests, LateAnswerIsDroppedSilently) {
    LogLines logs;
    std::promise<Json> late_cmd;
    ScriptedWorker worker({.on_command = [&](const Json& cmd, const WorkerEndpoints& ends) -> std::optional<int> {
        // The connect command is kept with the id the proxy gave it, so a matching answer can be
        // built after the time-out. The promise takes one value, so this script allows a single
        // connect.
        if (cmd.value("type", "") == "connect") late_cmd.set_value(cmd);
        else ends.results->put(answer_to(cmd), 1s);
        return std::nullopt;
    }});
    auto proxy = make_proxy(worker);
    Routed routed;
    routed.bind(*proxy);
    proxy->start();

    Json cmd{{"type", "connect"}, {"device_mac", "AA"}};
    EXPECT_EQ(proxy->send_command_sync(cmd, 0.05), Json::object());
    // The time-out line must be in before the lines are counted below; otherwise it could be
    // mistaken for output caused by the late answer.
    ASSERT_TRUE(wait_until([&] { return logs.count("send_command_sync timeout: connect") == 1; }));
    EXPECT_EQ(proxy->pending_count(), 0u);
    const size_t lines = logs.proxy_lines().size();

    // The answer turns up after the request has ended, chip type and all.
    Json answer = answer_to(late_cmd.get_future().get(), true);
    // A chip type in a matched answer would go to the device slot, so an empty routed list shows
    // that the late answer was not treated as a live one.
    answer["chip_type"] = 0;
    in_process(*proxy)->worker_ends().results->put(answer, 1s);
    // A later request is answered, so the late one has been routed by then.
    Json next{{"type", "init"}, {"device_mac", "AA"}};
    EXPECT_EQ(proxy->send_command_sync(next, 2.0).value("result", ""), "OK");
    EXPECT_EQ(routed.size(), 0u);
    EXPECT_EQ(logs.proxy_lines().size(), lines);
}

TEST(WorkerProxyRequests, FullCommandQueueFailsTheRequestAfterItsPutLimit) {
    LogLines logs;
    // Nothing drains the command queue, so it stays full once filled.
    ScriptedWorker worker({.reads_commands = false});
    auto proxy = make_proxy(worker);
    proxy->start();
    // These 50 commands fill the queue exactly; the size of 50 at the end shows that the request
    // itself never got in.
    for (int i = 0; i < 50; ++i) proxy->send_command(Json{{"type", "stop_scan"}});

    Json cmd{{"type", "init"}, {"device_mac", "AA"}};
    const auto begun = std::chrono::steady_clock::now();
    // The 5 s is the limit for the answer. Getting into the queue has its own limit, request_put,
    // and that is the one that runs out here.
    EXPECT_EQ(proxy->send_command_sync(cmd, 5.0), Json::object());
    // The put waited for room (give or take the queue's own clock rounding).
    EXPECT_GE(std::chrono::steady_clock::now() - begun, fast_timing().request_put - 10ms);
    // Just the queue line appears: a request that was never queued does not also log a time-out.
    EXPECT_EQ(logs.proxy_lines(), std::vector<std::string>{"send_command_sync queue full: init"});
    EXPECT_EQ(proxy->pending_count(), 0u);
    EXPECT_EQ(in_process(*proxy)->worker_ends().commands->size(), 50u);
}

TEST(WorkerProxyRequests, CheckedRequestTellsACommandThatNeverLeftFromAnUnansweredOne) {
    LogLines logs;
    {
        // Not started: turned away at once.
        ScriptedWorker worker;
        auto proxy = make_proxy(worker);
        Json cmd{{"type", "replay_bin"}, {"device_mac", "AA"}};
        // The empty answer is the same in all three blocks; the delivery field is what tells them
        // apart.
        const auto outcome = proxy->send_command_sync_checked(cmd, 5.0);
        EXPECT_EQ(outcome.answer, Json::object());
        EXPECT_TRUE(outcome.not_sent());
    }
    {
        // The queue stays full: the command never reaches the worker.
        ScriptedWorker worker({.reads_commands = false});
        auto proxy = make_proxy(worker);
        proxy->start();
        // Fills the queue as in the test above, so the checked request finds no room.
        for (int i = 0; i < 50; ++i) proxy->send_command(Json{{"type", "stop_scan"}});
        Json cmd{{"type", "replay_bin"}, {"device_mac", "AA"}};
        const auto outcome = proxy->send_command_sync_checked(cmd, 5.0);
        EXPECT_EQ(outcome.answer, Json::object());
        EXPECT_TRUE(outcome.not_sent());
    }
    {
        // Queued but never answered (here the proxy stops while it waits): the worker may
        // still carry it out.
        ScriptedWorker worker({.on_command = [](const Json&, const WorkerEndpoints&) -> std::optional<int> {
            return std::nullopt;
        }});
        auto proxy = make_proxy(worker);
        proxy->start();
        auto waiting = std::async(std::launch::async, [&] {
            Json cmd{{"type", "replay_bin"}, {"device_mac", "AA"}};
            // With a 60 s limit the request cannot time out during the test, so it is stop() that
            // ends it.
            return proxy->send_command_sync_checked(cmd, 60.0);
        });
        // stop() must come after the worker has seen the command. Stopped earlier, the request
        // might not have been queued yet and the outcome would be a different one.
        ASSERT_TRUE(wait_until([&] { return !worker.commands().empty(); }));
        proxy->stop();
        const auto outcome = waiting.get();
        EXPECT_EQ(outcome.answer, Json::object());
        EXPECT_EQ(outcome.delivery, RequestDelivery::queued);
    }
}

TEST(WorkerProxyRequests, ChipTypeOfAnAnswerIsForwardedToTheDeviceSlot) {
    struct Case {
        const char* name;
        // These keys overwrite the usual ones, so {"device_mac", nullptr} takes the MAC out of an
        // answer that would otherwise carry it.
        Json extra;          // keys the worker's answer carries besides the usual ones
        bool bind;           // whether the device slot is set
        bool slot_throws;
        // True for the failing slot as well: the slot is called and records the message before it
        // throws.
        bool forwarded;
    };
    const Case cases[] = {
        {"chip type 0 with a MAC", {{"chip_type", 0}}, true, false, true},
        {"no MAC", {{"chip_type", 1}, {"device_mac", nullptr}}, true, false, false},
        {"null chip type", {{"chip_type", nullptr}}, true, false, false},
        {"slot unset", {{"chip_type", 1}}, false, false, false},
        {"slot fails", {{"chip_type", 1}}, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines logs;
        ScriptedWorker worker({.on_command = [&](const Json& cmd, const WorkerEndpoints& ends) -> std::optional<int> {
            Json answer = answer_to(cmd, true);
            for (const auto& [key, value] : c.extra.items()) answer[key] = value;
            ends.results->put(answer, 1s);
            return std::nullopt;
        }});
        auto proxy = make_proxy(worker);
        std::vector<std::pair<std::optional<std::string>, Json>> forwarded;
        if (c.bind) {
            proxy->set_on_device_message([&](const std::optional<std::string>& mac, const Json& msg) {
                // Recorded before the throw, so a failing slot still counts as one forwarded
                // message.
                forwarded.emplace_back(mac, msg);
                if (c.slot_throws) throw std::runtime_error("session gone");
            });
        }
        proxy->start();

        Json cmd{{"type", "connect"}, {"device_mac", "AA:BB"}};
        const Json answer = proxy->send_command_sync(cmd, 2.0);
        // The caller gets its answer in every case, even when the slot throws.
        EXPECT_EQ(answer.value("result", false), true);
        // The proxy is stopped before the list is read, so a message still on its way is not
        // missed and the list no longer changes.
        proxy->stop();
        if (c.forwarded) {
            ASSERT_EQ(forwarded.size(), 1u);
            EXPECT_EQ(forwarded[0].first, "AA:BB");
            // The forwarded message is a new one with just these two keys; the MAC travels as the
            // separate argument. Chip type 0 must arrive as 0 and not be taken for a missing
            // value.
            EXPECT_EQ(forwarded[0].second, (Json{{"type", "chip_type"}, {"chip_type", c.extra["chip_type"]}}));
        } else {
            EXPECT_TRUE(forwarded.empty());
        }
        // A throwing slot leaves one log line and does no further harm to the request.
        EXPECT_EQ(logs.count("Error forwarding chip_type"), c.slot_throws ? 1 : 0);
    }
}

TEST(WorkerProxyRequests, AnswerWithAnUnknownIdChangesNothing) {
    LogLines logs;
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    Routed routed;
    routed.bind(*proxy);
    proxy->start();
    // An unknown string, a number and null: an id of the wrong type has to be passed over just
    // like one that matches no request.
    for (Json id : {Json("not-a-request"), Json(42), Json()}) {
        // Put straight into the result queue, since the scripted worker answers with the id it was
        // given and would not produce these.
        in_process(*proxy)->worker_ends().results->put(
            Json{{"type", "command_result"}, {"cmd_id", id}, {"device_mac", "AA"}, {"success", true},
                 {"result", true}, {"chip_type", 0}},
            1s);
    }
    Json cmd{{"type", "init"}, {"device_mac", "AA"}};
    // This answer is queued behind the three odd ones, so they have been handled by the time it
    // returns.
    EXPECT_EQ(proxy->send_command_sync(cmd, 2.0).value("result", ""), "OK");
    EXPECT_EQ(routed.size(), 0u);
    EXPECT_TRUE(logs.proxy_lines().empty());
}

TEST(WorkerProxyRequests, StopEndsEveryWaitingRequestWithAnEmptyAnswer) {
    ScriptedWorker worker(silent_on({"get_battery"}));
    auto proxy = make_proxy(worker);
    proxy->start();
    CallerLoop caller;

    // Each request needs its own object, because sending writes an id into it and the three are in
    // flight together.
    Json a{{"type", "get_battery"}, {"device_mac", "AA"}};
    Json b = a;
    Json c = a;
    auto future = proxy->send_command_future(a, 60.0);
    auto awaited = caller.loop->spawn(proxy->send_command_async(b, 60.0));
    auto blocking = std::async(std::launch::async, [&] { return proxy->send_command_sync(c, 60.0); });
    // Once the worker has seen all three commands, each request is waiting for its answer and
    // stop() meets them in that state.
    ASSERT_TRUE(wait_until([&] { return worker.commands().size() == 3; }));

    proxy->stop();
    // The 2 s waits are far below the 60 s limits, so it is stop() that ended the requests and not
    // their own time-outs.
    EXPECT_EQ(future.get(2s), Json::object());
    EXPECT_EQ(awaited.get(2s), Json::object());
    ASSERT_EQ(blocking.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(blocking.get(), Json::object());
    EXPECT_EQ(proxy->pending_count(), 0u);
}

TEST(WorkerProxyRequests, CancelledAwaitingCallerTakesItsRecordAlong) {
    ScriptedWorker worker(silent_on({"get_battery"}));
    auto proxy = make_proxy(worker);
    proxy->start();
    CallerLoop caller;

    Json cmd{{"type", "get_battery"}, {"device_mac", "AA"}};
    // The outer limit of 100 ms cancels the request long before its own 60 s, so its record can
    // only go through the cancellation.
    auto awaited = caller.loop->spawn(with_timeout(proxy->send_command_async(cmd, 60.0), 100ms));
    EXPECT_THROW(awaited.get(2s), TimeoutError);
    // Polled, because the caller may see TimeoutError before the record is removed.
    EXPECT_TRUE(wait_until([&] { return proxy->pending_count() == 0; }));
}

TEST(WorkerProxyRequests, BlockingRequestFromTheResultThreadEndsAtItsLimit) {
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    std::promise<Json> from_callback;
    // The slot runs on the thread that routes results, so a blocking request made here holds up
    // its own answer. Without a limit it would wait for ever.
    proxy->set_on_backend_info([&](const Json&) {
        Json cmd{{"type", "init"}, {"device_mac", "AA"}};
        // Its answer can only be routed by this very thread, once the callback has returned.
        from_callback.set_value(proxy->send_command_sync(cmd, 0.1));
    });
    proxy->start();
    // Put in by hand to trigger the callback; exactly one, since the promise inside takes a single
    // value.
    in_process(*proxy)->worker_ends().results->put(Json{{"type", "backend_info"}}, 1s);
    auto result = from_callback.get_future();
    ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(result.get(), Json::object());
}

}  // namespace
}  // namespace sensor::testing
