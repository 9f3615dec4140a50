// Link faults of the simulated radio, seen through the GATT client a central makes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <span>
#include <vector>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "ble/sim/scenario.h"
#include "ble/sim/sim_radio.h"

namespace ble::sim {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 20s;  // only a failing test waits it out

template <typename F>
bool eventually(F done) {
    const auto give_up = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A headband and a client for it, on a loop of its own.
struct Link {
    Link()
        : radio(make_scenario("headband", std::make_shared<SimClock>())),
          sensor(radio->sensors()[0]),
          work(asio::make_work_guard(loop)),
          thread([this] { loop.run(); }) {
        client = SimRadio::device_for(sensor).handle->make_client(loop, {});
        client->set_disconnected_callback([this] { ++lost; });
    }
    ~Link() {
        client.reset();
        work.reset();
        loop.stop();
        thread.join();
    }
    template <typename Op>
    std::future<void> run(Op op) {
        return asio::co_spawn(loop, std::move(op), asio::use_future);
    }

    std::shared_ptr<SimRadio> radio;
    std::shared_ptr<SimSensor> sensor;
    asio::io_context loop;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    std::unique_ptr<GattClient> client;
    std::atomic<int> lost{0};
};

TEST(SimLinkFaults, AHeldConnectOrReconnectCompletesWhenReleasedAndADelayedOneAfterItsDelay) {
    Link held;
    held.sensor->set_link_faults({.connect_hangs = true});
    auto connected = held.run(held.client->connect());
    ASSERT_TRUE(eventually([&] { return held.sensor->held_connects() == 1; }));
    EXPECT_FALSE(held.sensor->connected());
    EXPECT_TRUE(held.sensor->release_held_connect());
    connected.get();
    EXPECT_TRUE(held.client->is_connected() && held.sensor->connected());

    // Only the connects after the sensor's first link are held: a lost link stays down.
    Link again;
    again.sensor->set_link_faults({.reconnect_hangs = true});
    again.run(again.client->connect()).get();
    EXPECT_TRUE(again.sensor->connected());
    again.sensor->drop_link();
    ASSERT_TRUE(eventually([&] { return again.lost == 1; }));
    auto reconnected = again.run(again.client->connect());
    ASSERT_TRUE(eventually([&] { return again.sensor->held_connects() == 1; }));
    EXPECT_FALSE(again.sensor->connected());
    EXPECT_TRUE(again.sensor->release_held_connect());
    reconnected.get();
    EXPECT_TRUE(again.sensor->connected());

    Link delayed;
    delayed.sensor->set_link_faults({.connect_delay = 50ms});
    const auto begun = std::chrono::steady_clock::now();
    delayed.run(delayed.client->connect()).get();
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 50ms);
    EXPECT_TRUE(delayed.sensor->connected());
}

TEST(SimLinkFaults, DropsAtOnceLaterAndAtAChosenWrite) {
    Link at_once;
    at_once.sensor->set_link_faults({.drop_after_connect = 0ms});
    at_once.run(at_once.client->connect()).get();
    EXPECT_FALSE(at_once.client->is_connected());
    EXPECT_TRUE(eventually([&] { return at_once.lost == 1; }));

    Link later;
    later.sensor->set_link_faults({.drop_after_connect = 20ms});
    later.run(later.client->connect()).get();
    EXPECT_TRUE(eventually([&] { return later.lost == 1 && !later.sensor->connected(); }));

    Link on_write;
    on_write.sensor->set_link_faults({.drop_on_write = 2});
    on_write.run(on_write.client->connect()).get();
    const std::string cmd = on_write.sensor->cmd_char();
    on_write.run(on_write.client->write_gatt_char(cmd, {0x01}, true)).get();
    EXPECT_THROW(on_write.run(on_write.client->write_gatt_char(cmd, {0x01}, true)).get(), BleError);
    EXPECT_TRUE(eventually([&] { return on_write.lost == 1; }));
    EXPECT_FALSE(on_write.sensor->connected());
    EXPECT_EQ(on_write.sensor->writes().size(), 1u);  // the write the link dropped at was not taken
}

TEST(SimLinkFaults, ASilentLossLeavesTheSensorHoldingTheLinkUntilTheClientDisconnects) {
    Link link;
    link.sensor->set_link_faults({.silent_loss_after_connect = true});
    link.run(link.client->connect()).get();
    link.run(link.client->start_notify(link.sensor->cmd_char(), [](std::span<const uint8_t>) {})).get();
    EXPECT_FALSE(link.client->is_connected());
    EXPECT_TRUE(link.sensor->connected());
    link.run(link.client->disconnect()).get();
    EXPECT_FALSE(link.sensor->connected());
    EXPECT_EQ(link.lost, 0);  // no disconnect callback for a link the central already counted as down
}

TEST(SimLinkFaults, AHangingDisconnectEndsTheRadioLinkButNeverCompletes) {
    Link link;
    link.run(link.client->connect()).get();
    link.sensor->set_link_faults({.disconnect_hangs = true});
    auto disconnect = link.run(link.client->disconnect());
    EXPECT_TRUE(eventually([&] { return link.lost == 1 && !link.sensor->connected(); }));
    // Every earlier step of the loop has run (the callback came after the disconnect began);
    // a later step finds the disconnect still waiting.
    std::promise<bool> later;
    asio::post(link.loop, [&] { later.set_value(disconnect.wait_for(0s) == std::future_status::ready); });
    EXPECT_FALSE(later.get_future().get());
    link.loop.stop();  // ends the hanging operation with the loop
}

// The loop a client was made with may be torn down before the client is, and before a
// connect it held is let go: the radio's later calls back must not reach the gone loop.
TEST(SimLinkFaults, ALoopTornDownBeforeItsClientsIsNeverCalledBackInto) {
    auto radio = make_scenario("headband", std::make_shared<SimClock>());
    auto sensor = radio->sensors()[0];
    auto loop = std::make_unique<asio::io_context>();
    auto connected = SimRadio::device_for(sensor).handle->make_client(*loop, {});
    auto held = SimRadio::device_for(sensor).handle->make_client(*loop, {});
    int lost = 0;
    connected->set_disconnected_callback([&] { ++lost; });
    asio::co_spawn(*loop, connected->connect(), asio::detached);
    loop->run();
    ASSERT_TRUE(connected->is_connected());
    sensor->set_link_faults({.connect_hangs = true});
    asio::co_spawn(*loop, held->connect(), asio::detached);
    loop->restart();
    while (sensor->held_connects() == 0) loop->poll();  // runs on this thread: no wall clock

    loop.reset();
    sensor->drop_link();                           // a loss reported to the connected client
    EXPECT_TRUE(sensor->release_held_connect());   // a held connect let go
    EXPECT_FALSE(connected->is_connected());
    EXPECT_EQ(lost, 0);  // its callback had no loop left to run on
}

TEST(SimLinkFaults, ParameterReportsAreOfferedOnlyByALinkThatMakesThem) {
    Link quiet;
    quiet.run(quiet.client->connect()).get();
    EXPECT_FALSE(quiet.client->subscribe_connection_parameter_updates([] {}));

    Link reporting;
    reporting.sensor->set_link_faults({.parameter_report = ConnectionReport{30, 0, 4000, 247}});
    reporting.run(reporting.client->connect()).get();
    std::atomic<int> reports{0};
    EXPECT_TRUE(reporting.client->subscribe_connection_parameter_updates([&] { ++reports; }));
    ASSERT_TRUE(eventually([&] { return reports == 1; }));
    auto params = reporting.client->connection_parameters();
    ASSERT_TRUE(params);
    EXPECT_EQ(params->connection_interval, 30.0);
    EXPECT_EQ(params->supervision_timeout, 4000);
    EXPECT_EQ(reporting.client->mtu_size(), 247);
    reporting.sensor->report_connection_parameters({7.5, 1, 720, 0});
    ASSERT_TRUE(eventually([&] { return reports == 2; }));
    EXPECT_EQ(reporting.client->mtu_size(), 0);
}

// The send stamp is the moment the sensor took the write, the receive stamp the moment it
// sent the notification, both on the simulation clock: their difference is the sensor's own
// first-package delay however late the notification callback runs.
TEST(SimLinkStamps, WriteAndNotifyStampsShareTheSimulationClock) {
    std::mutex mu;
    std::vector<int64_t> seen;  // receive stamps, read inside the callback; outlives the link's loop
    Link link;
    EXPECT_FALSE(link.client->last_write_stamp_ns());
    EXPECT_FALSE(link.client->last_notify_stamp_ns());
    link.sensor->set_first_packet_delay(7ms);
    link.sensor->set_start_timing(std::nullopt);  // no drawn phase: the first delay is known
    link.run(link.client->connect()).get();
    const uint32_t eeg = sensor::vorlix::DNF_EEG;
    std::vector<uint8_t> subscribe{static_cast<uint8_t>(sensor::vorlix::Command::SET_DATA_NOTIF_SWITCH),
                                   static_cast<uint8_t>(eeg), static_cast<uint8_t>(eeg >> 8),
                                   static_cast<uint8_t>(eeg >> 16), static_cast<uint8_t>(eeg >> 24)};
    link.run(link.client->write_gatt_char(link.sensor->cmd_char(), subscribe, true)).get();
    EXPECT_EQ(link.client->last_write_stamp_ns(), link.sensor->writes().back().at.count());

    link.radio->clock()->advance(3ms);
    link.run(link.client->start_notify(link.sensor->data_char(), [&](std::span<const uint8_t>) {
            std::lock_guard lock(mu);
            seen.push_back(*link.client->last_notify_stamp_ns());
        })).get();
    const int64_t started = *link.client->last_write_stamp_ns();
    EXPECT_EQ(started, link.sensor->writes().back().at.count());  // the CCCD write

    link.radio->clock()->advance(1s);  // many packages at once; callbacks run long after
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return seen.size() >= 3;
    }));
    const auto& eeg_cfg = link.sensor->profile().eeg;
    const auto period = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(eeg_cfg.batch_len / static_cast<double>(eeg_cfg.fs)));
    // No callback may run once the fixture lets the client go: stopped on the loop that runs them.
    link.run(link.client->stop_notify(link.sensor->data_char())).get();
    std::lock_guard lock(mu);
    EXPECT_EQ(seen[0] - started, (7ms + period).count());
    EXPECT_EQ(seen[1] - seen[0], period.count());
    EXPECT_EQ(seen[2] - seen[1], period.count());
}

}  // namespace
}  // namespace ble::sim
