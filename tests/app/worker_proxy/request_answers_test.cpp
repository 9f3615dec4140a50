// Answers arriving for requests: late ones, unknown ids, and the chip type they carry.
#include <future>

#include "sensor/base/common_tools/event_loop.h"
#include "tests/app/worker_proxy/proxy_test_support.h"

namespace sensor::testing {
namespace {

// Plays answers onto the proxy's result queue and checks which of them reach a caller, a slot or
// the log. Each test binds its slots before start(), sends a request through the proxy and
// compares what was routed and logged. Silence can't be waited for, so where nothing may happen, a
// following init request acts as a marker: its answer is queued behind the doubtful one, and once
// it has arrived the checks for nothing routed can be made.
TEST(WorkerProxyRequests, LateAnswerIsDroppedSilently) {
    LogLines logs;
    std::promise<Json> late_cmd;
    ScriptedWorker worker({.on_command = [&](const Json& cmd, const WorkerEndpoints& ends) -> std::optional<int> {
        // The promise takes one value only, so this test may send a single connect; a second would
        // make set_value throw.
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
    // The time-out line must be in before the lines are counted, or the comparison at the end
    // would see it as caused by the late answer.
    ASSERT_TRUE(wait_until([&] { return logs.count("send_command_sync timeout: connect") == 1; }));
    EXPECT_EQ(proxy->pending_count(), 0u);
    const size_t lines = logs.proxy_lines().size();

    // The answer turns up after the request has ended, chip type and all.
    Json answer = answer_to(late_cmd.get_future().get(), true);
    // With a chip type and a MAC the answer has what forwarding needs, so only its ended request
    // keeps it from the device slot.
    answer["chip_type"] = 0;
    in_process(*proxy)->worker_ends().results->put(answer, 1s);
    // A later request is answered, so the late one has been routed by then.
    Json next{{"type", "init"}, {"device_mac", "AA"}};
    EXPECT_EQ(proxy->send_command_sync(next, 2.0).value("result", ""), "OK");
    EXPECT_EQ(routed.size(), 0u);
    EXPECT_EQ(logs.proxy_lines().size(), lines);
}

TEST(WorkerProxyRequests, ChipTypeOfAnAnswerIsForwardedToTheDeviceSlot) {
    struct Case {
        const char* name;
        Json extra;          // keys the worker's answer carries besides the usual ones
        bool bind;           // whether the device slot is set
        bool slot_throws;
        // Whether the slot is called, not whether it succeeds: a throwing slot counts as
        // forwarded.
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
            // Extra keys overwrite the usual ones, so a null device_mac here replaces the "AA:BB"
            // taken from the command.
            for (const auto& [key, value] : c.extra.items()) answer[key] = value;
            ends.results->put(answer, 1s);
            return std::nullopt;
        }});
        auto proxy = make_proxy(worker);
        std::vector<std::pair<std::optional<std::string>, Json>> forwarded;
        if (c.bind) {
            proxy->set_on_device_message([&](const std::optional<std::string>& mac, const Json& msg) {
                // Recorded before the throw, so the "slot fails" case still finds one entry.
                forwarded.emplace_back(mac, msg);
                if (c.slot_throws) throw std::runtime_error("session gone");
            });
        }
        proxy->start();

        Json cmd{{"type", "connect"}, {"device_mac", "AA:BB"}};
        const Json answer = proxy->send_command_sync(cmd, 2.0);
        // The caller gets its result in every case, even when the slot throws.
        EXPECT_EQ(answer.value("result", false), true);
        // The vector has no lock and is filled from the callback, so it is read only after stop().
        proxy->stop();
        if (c.forwarded) {
            ASSERT_EQ(forwarded.size(), 1u);
            EXPECT_EQ(forwarded[0].first, "AA:BB");
            EXPECT_EQ(forwarded[0].second, (Json{{"type", "chip_type"}, {"chip_type", c.extra["chip_type"]}}));
        } else {
            EXPECT_TRUE(forwarded.empty());
        }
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
    // An unknown string, a number and null: an id of the wrong type must be passed over just like
    // one that matches no request.
    for (Json id : {Json("not-a-request"), Json(42), Json()}) {
        in_process(*proxy)->worker_ends().results->put(
            Json{{"type", "command_result"}, {"cmd_id", id}, {"device_mac", "AA"}, {"success", true},
                 {"result", true}, {"chip_type", 0}},
            1s);
    }
    Json cmd{{"type", "init"}, {"device_mac", "AA"}};
    EXPECT_EQ(proxy->send_command_sync(cmd, 2.0).value("result", ""), "OK");
    EXPECT_EQ(routed.size(), 0u);
    EXPECT_TRUE(logs.proxy_lines().empty());
}

}  // namespace
}  // namespace sensor::testing
