// Requests that wait for their answer: fresh ids and the three ways to wait.
#include <future>
#include <regex>
#include <set>

#include "sensor/base/common_tools/event_loop.h"
#include "sensor/app/worker_proxy/cmd_id.h"
#include "tests/app/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {

const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(CmdId, IsAFreshVersion4UuidInCanonicalForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_cmd_id();
        ASSERT_TRUE(std::regex_match(id, kUuid4)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(WorkerProxyRequests, EachFormReturnsExactlyTheAnswerToItsOwnId) {
    ScriptedWorker worker;
    auto proxy = make_proxy(worker);
    proxy->start();
    CallerLoop caller;

    Json cmd{{"type", "get_param"}, {"device_mac", "AA"}, {"key", "k"}};
    const Json sync_answer = proxy->send_command_sync(cmd, 2.0);
    const std::string first_id = cmd.value("cmd_id", "");
    EXPECT_TRUE(std::regex_match(first_id, kUuid4)) << first_id;
    EXPECT_EQ(sync_answer, answer_to(cmd));
    EXPECT_EQ(sync_answer.begin().key(), "type");

    // Sent again, the same dictionary carries a new id in the same place.
    const Json future_answer = proxy->send_command_future(cmd, 2.0).get(2s);
    EXPECT_NE(cmd.value("cmd_id", ""), first_id);
    EXPECT_EQ(future_answer.value("cmd_id", ""), cmd.value("cmd_id", ""));
    EXPECT_EQ(cmd.size(), 4u);

    // The awaitable form resumes its caller on the caller's own loop.
    auto awaited = caller.loop->spawn([](WorkerProxy& p, Json c) -> asio::awaitable<std::pair<Json, bool>> {
        Json answer = co_await p.send_command_async(c, 2.0);
        const bool on_caller = EventLoop::current() && EventLoop::current()->name() == "caller";
        co_return std::pair{answer.value("cmd_id", "") == c.value("cmd_id", "") ? answer : Json(), on_caller};
    }(*proxy, cmd));
    const auto [async_answer, resumed_on_caller] = awaited.get(2s);
    EXPECT_EQ(async_answer.value("result", ""), "OK");
    EXPECT_TRUE(resumed_on_caller);

    // The worker saw each command with its id, in order.
    const auto seen = worker.commands();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].value("cmd_id", ""), first_id);
    EXPECT_EQ(proxy->pending_count(), 0u);
}

}  // namespace
}  // namespace sensor::testing
