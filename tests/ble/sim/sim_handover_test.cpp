// How the simulated radio hands notifications to a client's loop: what is due at one
// simulated instant arrives in one handler on the loop, in order, and nothing is lost
// when more arrives while the loop is still handing over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "ble/sim/packages.h"
#include "ble/sim/sim_radio.h"
#include "sensor/data_path/vorlix/protocol.h"

namespace ble::sim {
namespace {

using namespace std::chrono_literals;
namespace v = sensor::vorlix;

constexpr auto kEegPeriod = 40ms;  // the headband's default: 250 Hz, 10 rows a package

// Headbands whose clients share one loop that the test runs by hand, so it can count the
// handlers a hand-over takes.
struct SharedLoop {
    explicit SharedLoop(int sensors) : radio(std::make_shared<SimRadio>(clock)) {
        for (int id = 1; id <= sensors; ++id)
            clients.push_back(SimRadio::device_for(radio->add_sensor(SensorProfile::eeg_headband(Family::ZAQ, uint8_t(id))))
                                  .handle->make_client(loop, {}));
    }

    // Connects every client and starts its EEG stream, all at simulation time 0.
    void start_eeg(std::function<void(size_t client, std::span<const uint8_t>)> on_data) {
        for (size_t i = 0; i < clients.size(); ++i) {
            auto* c = clients[i].get();
            auto sensor = radio->sensors()[i];
            ble::NotifyCallback cb = [on_data, i](std::span<const uint8_t> bytes) { on_data(i, bytes); };
            finish(asio::co_spawn(loop, [c, sensor, cb]() -> asio::awaitable<void> {
                co_await c->connect();
                const uint32_t flags = v::DNF_EEG;
                std::vector<uint8_t> request{uint8_t(v::Command::SET_DATA_NOTIF_SWITCH), uint8_t(flags), uint8_t(flags >> 8),
                                             uint8_t(flags >> 16), uint8_t(flags >> 24)};
                co_await c->write_gatt_char(sensor->cmd_char(), std::move(request), true);
                co_await c->start_notify(sensor->data_char(), cb);
            }, asio::use_future));
        }
    }

    void finish(std::future<void> done) {
        loop.restart();
        while (done.wait_for(0s) != std::future_status::ready) loop.run_one();
        done.get();
    }

    // Handlers the loop runs for what has been handed over so far.
    size_t handlers_run() {
        loop.restart();
        return loop.poll();
    }

    std::shared_ptr<SimClock> clock = std::make_shared<SimClock>();
    std::shared_ptr<SimRadio> radio;
    asio::io_context loop;
    std::vector<std::unique_ptr<GattClient>> clients;
};

uint16_t eeg_index(std::span<const uint8_t> package) {
    EXPECT_GE(package.size(), 3u);
    EXPECT_EQ(package[0] & 0x7F, kind::EEG);
    return package.size() < 3 ? 0 : uint16_t(package[1] | package[2] << 8);
}

TEST(SimHandover, WhatIsDueAtOneInstantReachesTheLoopInOneHandlerAndInOrder) {
    SharedLoop rig(3);
    std::map<size_t, std::vector<uint16_t>> seen;
    rig.start_eeg([&](size_t client, std::span<const uint8_t> bytes) { seen[client].push_back(eeg_index(bytes)); });
    ASSERT_EQ(rig.handlers_run(), 0u);

    // One instant, three sensors: one handler.
    rig.clock->advance(kEegPeriod);
    EXPECT_EQ(rig.handlers_run(), 1u);
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(seen[c], (std::vector<uint16_t>{0})) << c;

    // Instants the loop has not got to yet join the hand-over already on its way.
    rig.clock->advance(3 * kEegPeriod);
    EXPECT_EQ(rig.handlers_run(), 1u);
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(seen[c], (std::vector<uint16_t>{0, 1, 2, 3})) << c;
}

TEST(SimHandover, WhatArrivesWhileTheLoopHandsOverComesInTheNextHandler) {
    SharedLoop rig(1);
    std::vector<uint16_t> seen;
    rig.start_eeg([&](size_t, std::span<const uint8_t> bytes) {
        seen.push_back(eeg_index(bytes));
        // The first notification moves time on from inside the hand-over: the next package
        // is due while the loop is still busy with this one.
        if (seen.size() == 1) rig.clock->advance(kEegPeriod);
    });
    rig.clock->advance(kEegPeriod);
    EXPECT_EQ(rig.handlers_run(), 2u);
    EXPECT_EQ(seen, (std::vector<uint16_t>{0, 1}));
}

}  // namespace
}  // namespace ble::sim
