// Requests that end without an answer: not started, time-out, full queue, stop,
// cancelled callers and blocking callers on the result thread.
#include <future>

#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/with_timeout.h"
#include "tests/app/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {

// Brings requests to an end by something other than an answer, and checks what the caller gets,
// what is logged and whether the pending record is gone. Workers that stay silent on a command
// type keep requests waiting; workers that read no commands let the queue fill up. Limits are
// chosen so that the cause under test must act first: 0.05 to 0.1 s where the time-out itself is
// meant, 60 s where a stop or a cancellation has to end the wait. Except for the cancelled caller,
// who gets a TimeoutError, the answer is an empty object.
TEST(WorkerProxyRequests, NotStartedOrStoppedAnswersEmptyAtOnceAndLeavesTheCommandAlone) {
    LogLines logs;
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    const Json original{{"type", "init"}, {"device_mac", "AA"}};
    for (const char* when : {"before start", "after stop"}) {
        SCOPED_TRACE(when);
        Json cmd = original;
        EXPECT_EQ(proxy->send_command_sync(cmd, 5.0), Json::object());
        auto future = proxy->send_command_future(cmd, 5.0);
        // Already done without any wait, although the limit is 5 s.
        ASSERT_TRUE(future.done());
        EXPECT_EQ(future.get(), Json::object());
        // A request that is sent gets a cmd_id written into the caller's Json; one turned away
        // must leave it untouched.
        EXPECT_EQ(cmd, original);
        // Starting and stopping at the end of the first round puts the proxy into the "after stop"
        // state for the second.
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
    // Both the record's removal and the two log lines are polled for, so their order relative to
    // the caller's return doesn't matter.
    ASSERT_TRUE(wait_until([&] { return proxy->pending_count() == 0 && logs.proxy_lines().size() == 2; }));
    EXPECT_EQ(logs.proxy_lines(),
              (std::vector<std::string>{"send_command_sync future failed", "send_command_sync timeout: get_battery"}));
    EXPECT_FALSE(logs.find("send_command_sync future failed")->exc_text.empty());

    EXPECT_EQ(proxy->send_command_future(cmd, 0.1).get(2s), Json::object());
    // Read without polling, so the line has to be written before the future completes. The future
    // form logs under the send_command_async name.
    EXPECT_EQ(logs.proxy_lines().back(), "send_command_async timeout: get_battery");
    EXPECT_EQ(proxy->pending_count(), 0u);
}

TEST(WorkerProxyRequests, FullCommandQueueFailsTheRequestAfterItsPutLimit) {
    LogLines logs;
    ScriptedWorker worker({.reads_commands = false});
    auto proxy = make_proxy(worker);
    proxy->start();
    // Nothing is taken out, so these 50 commands fill the queue and the request that follows finds
    // no room.
    for (int i = 0; i < 50; ++i) proxy->send_command(Json{{"type", "stop_scan"}});

    Json cmd{{"type", "init"}, {"device_mac", "AA"}};
    const auto begun = std::chrono::steady_clock::now();
    // The 5 s answer limit is not what ends this call: it fails when the shorter request_put limit
    // for queueing runs out.
    EXPECT_EQ(proxy->send_command_sync(cmd, 5.0), Json::object());
    // The put waited for room (give or take the queue's own clock rounding).
    EXPECT_GE(std::chrono::steady_clock::now() - begun, fast_timing().request_put - 10ms);
    EXPECT_EQ(logs.proxy_lines(), std::vector<std::string>{"send_command_sync queue full: init"});
    EXPECT_EQ(proxy->pending_count(), 0u);
    // Still 50: the failed request left nothing behind in the queue.
    EXPECT_EQ(in_process(*proxy)->worker_ends().commands->size(), 50u);
}

// An empty answer alone doesn't say whether the worker may act on the command; the delivery value
// does. That matters to a caller deciding whether to send it again.
TEST(WorkerProxyRequests, CheckedRequestTellsACommandThatNeverLeftFromAnUnansweredOne) {
    LogLines logs;
    {
        // Not started: turned away at once.
        ScriptedWorker worker;
        auto proxy = make_proxy(worker);
        Json cmd{{"type", "replay_bin"}, {"device_mac", "AA"}};
        const auto outcome = proxy->send_command_sync_checked(cmd, 5.0);
        EXPECT_EQ(outcome.answer, Json::object());
        EXPECT_TRUE(outcome.not_sent());
    }
    {
        // The queue stays full: the command never reaches the worker.
        ScriptedWorker worker({.reads_commands = false});
        auto proxy = make_proxy(worker);
        proxy->start();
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
            return proxy->send_command_sync_checked(cmd, 60.0);
        });
        // Once the worker has recorded the command it has surely left the queue, so the stop meets
        // a request that was delivered.
        ASSERT_TRUE(wait_until([&] { return !worker.commands().empty(); }, 60s));
        proxy->stop();
        const auto outcome = waiting.get();
        EXPECT_EQ(outcome.answer, Json::object());
        // Queued, or undecided when the stop came between the put's end and its record: never
        // reported as unsent, since the worker has it.
        EXPECT_TRUE(outcome.delivery == RequestDelivery::queued || outcome.delivery == RequestDelivery::undecided)
            << static_cast<int>(outcome.delivery);
    }
}

TEST(WorkerProxyRequests, StopEndsEveryWaitingRequestWithAnEmptyAnswer) {
    ScriptedWorker worker(silent_on({"get_battery"}));
    auto proxy = make_proxy(worker);
    proxy->start();
    CallerLoop caller;

    Json a{{"type", "get_battery"}, {"device_mac", "AA"}};
    // Each request writes its own id into the Json it is given, so three waiting at the same time
    // need a copy each.
    Json b = a;
    Json c = a;
    auto future = proxy->send_command_future(a, 60.0);
    auto awaited = caller.loop->spawn(proxy->send_command_async(b, 60.0));
    // The blocking form needs a thread of its own, or the test could not go on to call stop().
    auto blocking = std::async(std::launch::async, [&] { return proxy->send_command_sync(c, 60.0); });
    // All three must have reached the worker first; a request made after the stop would be turned
    // away and prove nothing about waiting ones.
    ASSERT_TRUE(wait_until([&] { return worker.commands().size() == 3; }));

    proxy->stop();
    EXPECT_EQ(future.get(2s), Json::object());
    EXPECT_EQ(awaited.get(2s), Json::object());
    // Bounded before get(), which on its own would wait without limit.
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
    // The outer 100 ms runs out long before the request's own 60 s, so a record that disappears
    // was removed by the cancellation and not by its time-out.
    auto awaited = caller.loop->spawn(with_timeout(proxy->send_command_async(cmd, 60.0), 100ms));
    EXPECT_THROW(awaited.get(2s), TimeoutError);
    EXPECT_TRUE(wait_until([&] { return proxy->pending_count() == 0; }));
}

TEST(WorkerProxyRequests, BlockingRequestFromTheResultThreadEndsAtItsLimit) {
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    std::promise<Json> from_callback;
    // The callback runs on the result thread and blocks it, so the request inside can end only
    // through its 0.1 s limit. Without that limit the thread would wait for itself.
    proxy->set_on_backend_info([&](const Json&) {
        Json cmd{{"type", "init"}, {"device_mac", "AA"}};
        // Its answer can only be routed by this very thread, once the callback has returned.
        from_callback.set_value(proxy->send_command_sync(cmd, 0.1));
    });
    proxy->start();
    // Put once only: a second announcement would call set_value again on the same promise, which
    // throws.
    in_process(*proxy)->worker_ends().results->put(Json{{"type", "backend_info"}}, 1s);
    auto result = from_callback.get_future();
    // The 3 s bound turns a stuck result thread into a failed assertion here.
    ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(result.get(), Json::object());
}

}  // namespace
}  // namespace sensor::testing
