// "init" over the simulated radio, through the real device client.
#include "kelvana/signal_batch.h"
#include "tests/worker/radio_worker/log_capture.h"
#include "tests/worker/worker_streaming/streaming_rig.h"

namespace sensor::testing {
namespace {

// Sends init to a simulated device and checks what it leaves behind: the answer, the published
// level, the batch size in the data context, the stored interval and the battery task. Refusals
// and a failed battery read are forced through bad fields, a dropped link or a command fault. The
// last test replaces the loop's sleep to see its interval, and takes the task from the worker to
// compare the loops of two successive inits.
std::vector<std::string> keys_of(const Json& m) {
    std::vector<std::string> out;
    for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(InitCommand, ConfiguresWithTheDefaultBatchSizePublishesTheLevelFirstAndAnswersWithTheDeviceInfo) {
    StreamingRig rig;
    rig.zaq()->set_battery(87);
    const std::string mac = rig.connect(rig.zaq());
    const Json answer = rig.command("init", mac);

    // Compares the names in iteration order, so a moved or added field fails as well as a missing
    // one.
    EXPECT_EQ(keys_of(answer),
              (std::vector<std::string>{"type", "cmd_id", "device_mac", "success", "result", "device_info"}));
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["result"], true);
    EXPECT_EQ(answer["device_info"]["DeviceName"], rig.zaq()->profile().name);
    // Published before the answer, so it is already waiting.
    EXPECT_EQ(rig.already_published("power_changed", mac),
              (Json{{"type", "power_changed"}, {"device_mac", mac}, {"power", 87}}));
    EXPECT_EQ(rig.ctx(mac)->slot(SIGNAL_KIND_EEG)->_minPackageSampleCount, 16);
    // No interval: stored as 0 and no loop.
    EXPECT_EQ(rig.connection->devices().get(mac)->battery_interval_ms, 0);
    EXPECT_FALSE(rig.rig->worker->take_battery_task(mac));
}

TEST(InitCommand, TakesTheRequestedBatchSizeAndStoresAnIntervalThatStartsNoLoopAsGiven) {
    StreamingRig rig;
    const std::string mac = rig.connect(rig.zaq());
    EXPECT_EQ(rig.command("init", mac, {{"package_sample_count", 32}, {"power_refresh_interval", -5}})["success"], true);
    EXPECT_EQ(rig.ctx(mac)->slot(SIGNAL_KIND_EEG)->_minPackageSampleCount, 32);
    // Both 0 and -5 start no loop, but the negative value is kept and not clamped to 0.
    EXPECT_EQ(rig.connection->devices().get(mac)->battery_interval_ms, -5);
    EXPECT_FALSE(rig.rig->worker->take_battery_task(mac));
}

TEST(InitCommand, RefusesWithoutADataContextOrWithABatchSizeThatIsNoInteger) {
    LogCapture log;
    StreamingRig rig;
    const std::string mac = rig.connect(rig.zaq());

    // The text is refused even though its digits would convert, and the checks below show that the
    // refusal leaves the context uninitialised and publishes no level.
    const Json refused = rig.command("init", mac, {{"package_sample_count", "16"}});
    EXPECT_EQ(refused["success"], false);
    EXPECT_FALSE(refused.contains("device_info"));
    EXPECT_FALSE(rig.ctx(mac)->hasInit());
    EXPECT_FALSE(rig.already_published("power_changed", mac));

    rig.drop_link(rig.zaq());
    const Json gone = rig.command("init", mac);
    EXPECT_EQ(gone, answer_of(gone["cmd_id"], mac, false, "Not connected"));
    // Only the bad batch size logs this line; the missing connection is answered without it.
    EXPECT_EQ(log.count("_do_init failed: " + mac), 1);
}

TEST(InitCommand, AFailedFirstBatteryReadStillAnswersSuccessButPublishesNoLevel) {
    LogCapture log;
    StreamingRig rig;
    const std::string mac = rig.connect(rig.zaq());
    // The fault covers the battery command alone, so the rest of init goes through. Success
    // therefore does not promise that a level was published.
    rig.zaq()->set_command_fault(vorlix::Command::GET_BATTERY_LEVEL, answering(vorlix::ResponseCode::FAILED));
    const Json answer = rig.command("init", mac);
    EXPECT_EQ(answer["success"], true);
    EXPECT_FALSE(answer["device_info"].is_null());
    EXPECT_FALSE(rig.already_published("power_changed", mac));
    EXPECT_GE(log.count("Unexpected error"), 1);
}

TEST(InitCommand, PollsAtTheRequestedIntervalAndARepeatedInitLeavesOneLoop) {
    // The mutex and the list are captured by reference in the sleep hook, so they must outlive the
    // rig and are declared before it. The lock is needed because the loop may add a wait while the
    // test reads the list.
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
    StreamingTiming timing;
    timing.battery_sleep = [&](std::chrono::milliseconds interval) -> asio::awaitable<void> {
        {
            // The inner block releases the lock before the co_await; held across the suspension,
            // it would keep the test from reading the list for the whole interval.
            std::lock_guard lock(mutex);
            waits.push_back(interval);
        }
        co_await async_sleep(interval);
    };
    StreamingRig rig(timing);
    rig.zaq()->set_battery(64);
    const std::string mac = rig.connect_and_init(rig.zaq(), {{"power_refresh_interval", 30}});
    ASSERT_TRUE(rig.already_published("power_changed", mac));  // the init's own read
    // The check above has already consumed the level init read itself, so these two messages can
    // only come from the loop.
    for (int poll = 0; poll < 2; ++poll)
        EXPECT_EQ(rig.next_of("power_changed", mac), (Json{{"type", "power_changed"}, {"device_mac", mac}, {"power", 64}}));
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(waits.empty());
        // This has to come before the second init, whose loop would add waits of 40 ms.
        for (auto w : waits) EXPECT_EQ(w, 30ms);
    }

    auto first_loop = rig.rig->worker->take_battery_task(mac);
    ASSERT_TRUE(first_loop);
    // Handed back so that the second init finds the running task under this MAC and can end it.
    rig.rig->worker->set_battery_task(mac, *first_loop);
    EXPECT_EQ(rig.command("init", mac, {{"power_refresh_interval", 40}})["success"], true);
    // The earlier loop has ended; the new one runs.
    EXPECT_TRUE(eventually([&] { return first_loop->done(); }));
    auto second_loop = rig.rig->worker->take_battery_task(mac);
    ASSERT_TRUE(second_loop);
    // A different task that is still running shows that the loop was replaced, not kept with its
    // old interval.
    EXPECT_FALSE(*second_loop == *first_loop);
    EXPECT_FALSE(second_loop->done());
    rig.rig->worker->set_battery_task(mac, *second_loop);
}

}  // namespace
}  // namespace sensor::testing
