// Battery query and battery polling over the simulated radio.
#include "tests/worker/radio_worker/log_capture.h"
#include "tests/worker/worker_streaming/streaming_rig.h"

namespace sensor::testing {
namespace {

// Checks the two ways a battery level is read: the get_battery command, which publishes
// power_changed and then answers, and the polling loop that init starts when given a
// power_refresh_interval. Both run over the simulated radio, where a fault set on
// GET_BATTERY_LEVEL makes the reads fail. CountedSleep takes the place of the loop's sleep so that
// a test can follow the loop turn by turn.
Json power(const std::string& mac, int level) { return Json{{"type", "power_changed"}, {"device_mac", mac}, {"power", level}}; }

TEST(BatteryQuery, PublishesTheLevelThenAnswersWithIt) {
    StreamingRig rig;
    rig.zaq()->set_battery(87);
    const std::string mac = rig.connect(rig.zaq());  // no init needed
    const Json answer = rig.command("get_battery", mac);
    // The id is copied from the answer itself, so the comparison covers the other fields but not
    // the id.
    EXPECT_EQ(answer, answer_of(answer["cmd_id"], mac, true, 87));
    EXPECT_EQ(rig.already_published("power_changed", mac), power(mac, 87));
}

TEST(BatteryQuery, AFailedReadOrAMissingClientAnswersMinusOneAndPublishesNothing) {
    LogCapture log;
    StreamingRig rig;
    const std::string mac = rig.connect(rig.zaq());
    rig.zaq()->set_command_fault(vorlix::Command::GET_BATTERY_LEVEL, answering(vorlix::ResponseCode::FAILED));
    Json answer = rig.command("get_battery", mac);
    EXPECT_EQ(answer, answer_of(answer["cmd_id"], mac, false, -1));
    EXPECT_FALSE(rig.already_published("power_changed", mac));

    // Without a client the answer is the same -1, but no failure line is logged, which is why the
    // count below stays at 1.
    rig.drop_link(rig.zaq());
    answer = rig.command("get_battery", mac);
    EXPECT_EQ(answer, answer_of(answer["cmd_id"], mac, false, -1));
    EXPECT_FALSE(rig.already_published("power_changed", mac));
    EXPECT_EQ(log.count("_do_get_battery failed: " + mac), 1);  // the failed read only
}

// Counts the loop's waits and lets a test wait for a number of them.
struct CountedSleep {
    std::atomic<int> waits{0};
    StreamingTiming timing() {
        StreamingTiming t;
        t.battery_sleep = [this](std::chrono::milliseconds interval) -> asio::awaitable<void> {
            co_await async_sleep(interval);
            // Counted once the wait is over, so a higher number means the loop has woken and gone
            // on, not merely gone to sleep.
            ++waits;
        };
        return t;
    }
};

TEST(BatteryPolling, PausesWhileAMultiDeviceCommandRuns) {
    // Declared before the rig so that it is destroyed after it: the sleep hook keeps a pointer to
    // this object.
    CountedSleep sleeps;
    StreamingRig rig(sleeps.timing());
    const std::string mac = rig.connect_and_init(rig.zaq(), {{"power_refresh_interval", 20}});
    ASSERT_TRUE(rig.next_of("power_changed", mac));
    {
        // The pause lasts as long as this object lives; the end of the block lifts it.
        StreamingCore::MultiNotificationScope multi(*rig.streaming);
        // A poll sent before the scope began ends before the loop's next wait.
        const int held_from = sleeps.waits.load() + 1;
        // If 4 waits are counted on entry, held_from is 5 and this returns at 6, after any poll
        // already under way has ended. The next check returns at 9, so the loop has woken three
        // more times without sending a request.
        ASSERT_TRUE(eventually([&] { return sleeps.waits.load() > held_from; }));
        const size_t requests = commands_sent(*rig.zaq(), vorlix::Command::GET_BATTERY_LEVEL);
        ASSERT_TRUE(eventually([&] { return sleeps.waits.load() > held_from + 3; }));
        EXPECT_EQ(commands_sent(*rig.zaq(), vorlix::Command::GET_BATTERY_LEVEL), requests);
    }
    // Nothing is sent to the worker from here on, so a growing number shows that the same loop
    // resumed by itself.
    const size_t before = commands_sent(*rig.zaq(), vorlix::Command::GET_BATTERY_LEVEL);
    EXPECT_TRUE(eventually([&] { return commands_sent(*rig.zaq(), vorlix::Command::GET_BATTERY_LEVEL) > before; }));
}

TEST(BatteryPolling, ReportsEachPollToTheContextAndRepeatedFailuresWhileStreamingForceADisconnect) {
    LogCapture log;
    StreamingRig rig;
    const std::string mac = rig.connect_and_init(rig.zaq(), {{"power_refresh_interval", 20}});
    auto ctx = rig.ctx(mac);
    // A failed poll counts, and a good one clears the count.
    rig.zaq()->set_command_fault(vorlix::Command::GET_BATTERY_LEVEL, answering(vorlix::ResponseCode::FAILED));
    ASSERT_TRUE(eventually([&] { return ctx->_cmd_channel_failures.load() > 0; }));
    rig.zaq()->clear_command_faults();
    ASSERT_TRUE(rig.next_of("power_changed", mac));
    // Polled, because seeing the level published does not prove that the count has been cleared
    // yet.
    EXPECT_TRUE(eventually([&] { return ctx->_cmd_channel_failures.load() == 0; }));

    ASSERT_EQ(rig.command("start_notification", mac)["success"], true);
    rig.zaq()->set_command_fault(vorlix::Command::GET_BATTERY_LEVEL, answering(vorlix::ResponseCode::FAILED));
    ASSERT_TRUE(eventually([&] { return !rig.reconnect_requests().empty(); }));
    EXPECT_EQ(rig.reconnect_requests().front(), mac);
    EXPECT_TRUE(eventually([&] { return !rig.connection->devices().has_client(mac); }));
    // The log covers the whole test, including the polls that failed before streaming began, so
    // this is a lower bound and not the number that led to the disconnect.
    EXPECT_GE(log.count("Battery refresh failed: " + mac), 3);
}

}  // namespace
}  // namespace sensor::testing
