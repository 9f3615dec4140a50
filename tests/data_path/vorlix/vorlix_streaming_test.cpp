// Streaming: write gates around start and stop, the raw queue, long runs on the simulation clock.
#include <gtest/gtest.h>

#include "ble/sim/packages.h"
#include "sensor/data_path/vorlix/vorlix.h"
#include "tests/data_path/vorlix/vorlix_test_support.h"

using namespace vtest;
using namespace std::chrono_literals;
namespace v = sensor::vorlix;
namespace sim = ble::sim;
using v::Vorlix;

namespace {
// A gate that notes how many writes the sensor had seen when the client reached it.
class CountingGate : public v::WriteGate {
public:
    explicit CountingGate(std::shared_ptr<sim::SimSensor> s) : sensor(std::move(s)) {}
    asio::awaitable<void> wait_release() override {
        writes_at_release.push_back(sensor->writes().size());
        co_return;
    }
    std::shared_ptr<sim::SimSensor> sensor;
    std::vector<size_t> writes_at_release;
};
}  // namespace

TEST(VorlixStreaming, WriteGateIsPassedRightBeforeTheStartAndStopWrites) {
    for (auto family : {sim::Family::ZAQ, sim::Family::RFSTAR}) {
        Bench b(sim::SensorProfile::eeg_headband(family));
        b.connect();
        std::unique_ptr<UniversalPump> pump;
        if (family == sim::Family::RFSTAR) pump = std::make_unique<UniversalPump>(b.io, *b.client, b.queue);
        auto gate = std::make_shared<CountingGate>(b.sensor);
        if (family == sim::Family::ZAQ) {
            run(b.io, b.client->start_streaming(b.queue, gate));
            run(b.io, b.client->stop_streaming(gate));
        } else {
            run(b.io, b.client->set_subscription(v::DNF_EEG, gate, true));
            run(b.io, b.client->set_subscription(0, gate));
        }
        auto writes = b.sensor->writes();
        ASSERT_EQ(gate->writes_at_release.size(), 2u);
        // Each release is followed at once by the write it guards.
        EXPECT_EQ(writes.size(), gate->writes_at_release[1] + 1);
        EXPECT_EQ(gate->writes_at_release[1], gate->writes_at_release[0] + 1);
    }
}

namespace {
// A gate that holds its party for a stretch of real time, as a multi-device start
// waits for the slowest device.
class HoldingGate : public v::WriteGate {
public:
    explicit HoldingGate(std::chrono::milliseconds hold) : _hold(hold) {}
    asio::awaitable<void> wait_release() override {
        asio::steady_timer t(co_await asio::this_coro::executor, _hold);
        co_await t.async_wait(asio::use_awaitable);
    }

private:
    std::chrono::milliseconds _hold;
};
}  // namespace

// The simulated link stamps its writes and notifications on the simulation clock; the
// client measures the first-packet delay between those stamps, so a client loop that only
// gets to the packet long after it came still reports the sensor's own delay.
TEST(VorlixStreaming, FirstPacketDelayIsTakenFromTheLinkStampsNotFromWhenTheClientRan) {
    for (auto family : {sim::Family::ZAQ, sim::Family::RFSTAR}) {
        Bench b(sim::SensorProfile::eeg_headband(family));
        b.connect();
        int64_t first_delay = -1;
        b.client->on_first_packet_delay = [&](int64_t d) { first_delay = d; };
        b.sensor->set_first_packet_delay(30ms);
        if (family == sim::Family::ZAQ) {
            run(b.io, b.client->set_subscription(v::DNF_EEG));
            run(b.io, b.client->start_streaming(b.queue));
        } else {
            UniversalPump pump(b.io, *b.client, b.queue);
            run(b.io, b.client->set_subscription(v::DNF_EEG, nullptr, true));
        }
        b.advance(1s);  // many packages before the client runs at all
        const auto& eeg = b.sensor->profile().eeg;
        const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(eeg.batch_len / static_cast<double>(eeg.fs)));
        EXPECT_EQ(first_delay, (30ms + period).count()) << (family == sim::Family::ZAQ ? "zaq" : "rfstar");
    }
}

// A packet received before the start write went out (one of the stopped stream, late through a
// busy loop) is not the start's first packet: the delay comes from the first one after the
// write. Taken as the first, its delay came out negative, was reported as 0, and an aligned
// start read that as "no first packet yet".
TEST(VorlixStreaming, APacketReceivedBeforeTheStartWriteIsNotItsFirstPacket) {
    asio::io_context io;
    auto handle = std::make_shared<StampedHandle>();
    Vorlix client(ble::BLEDevice{"00:00:00:00:00:03", "stamped", handle}, "a", "b", false, &io, &io,
                  v::BLEChipType::ZAQ);
    auto queue = std::make_shared<Vorlix::RawQueue>(10);
    run(io, client.connect(nullptr, queue));
    ASSERT_NE(handle->made, nullptr);
    std::vector<int64_t> delays;
    client.on_first_packet_delay = [&](int64_t d) { delays.push_back(d); };
    constexpr int64_t kWrite = 5'000'000'000;
    handle->made->start_write_at = kWrite;
    handle->made->before_the_write = kWrite - 40'000'000;
    run(io, client.start_streaming(queue));
    EXPECT_TRUE(delays.empty()) << delays.front();
    handle->made->deliver(kWrite + 12'000'000);
    handle->made->deliver(kWrite + 16'000'000);
    EXPECT_EQ(delays, std::vector<int64_t>{12});
}

TEST(VorlixStreaming, CommandTimeLimitCountsFromTheWriteNotFromTheGate) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    b.client->set_timings({2000ms, 100ms});
    // The sensor answers 10 ms of simulation time after the write.
    b.sensor->set_command_fault(v::Command::SET_DATA_NOTIF_SWITCH, {10ms, std::nullopt, false});
    auto gate = std::make_shared<HoldingGate>(150ms);  // held past the command time limit
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(b.io, b.client->set_subscription(v::DNF_EEG, gate), [&](std::exception_ptr e) { outcome = e; });
    const size_t before = b.sensor->writes().size();
    b.io.restart();
    while (b.sensor->writes().size() == before) b.io.run_one();
    b.io.run_for(20ms);
    EXPECT_FALSE(outcome) << "the request still waits for its answer after the gate";
    b.advance(10ms);
    while (!outcome) b.io.run_one();
    EXPECT_EQ(*outcome, nullptr);
    EXPECT_EQ(b.sensor->subscription(), v::DNF_EEG);
    EXPECT_FALSE(b.client->last_command_failure_time());
}

TEST(VorlixStreaming, ClientDroppedWhileAStartWaitsAtTheGateIsNotTouchedAfterwards) {
    // A clean-up may drop the client while a multi-device start holds its write.
    for (auto family : {sim::Family::ZAQ, sim::Family::RFSTAR}) {
        Bench b(sim::SensorProfile::eeg_headband(family));
        b.connect();
        int starts = 0;
        b.client->on_stream_start_ts = [&](int64_t, int64_t) { ++starts; };
        auto gate = std::make_shared<HoldingGate>(30ms);
        std::optional<std::exception_ptr> outcome;
        auto done = [&](std::exception_ptr e) { outcome = e; };
        if (family == sim::Family::ZAQ)
            asio::co_spawn(b.io, b.client->start_streaming(b.queue, gate), done);
        else
            asio::co_spawn(b.io, b.client->set_subscription(v::DNF_EEG, gate, true), done);
        settle(b.io);
        ASSERT_FALSE(outcome);
        const size_t writes = b.sensor->writes().size();
        b.client.reset();
        while (!outcome) b.io.run_one();
        EXPECT_NE(*outcome, nullptr) << "the start of a closed client fails";
        EXPECT_EQ(starts, 0);
        EXPECT_EQ(b.sensor->writes().size(), writes) << "nothing is written for a closed client";
    }
}

TEST(VorlixStreaming, FullRawQueueDropsAndCounts) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.queue = std::make_shared<Vorlix::RawQueue>(3);
    b.connect();
    run(b.io, b.client->set_subscription(v::DNF_EEG));
    run(b.io, b.client->start_streaming(b.queue));
    b.advance(200ms);  // five packages
    EXPECT_EQ(b.queue->size(), 3u);
    EXPECT_EQ(b.client->dropped_notifications(), 2u);
}

TEST(VorlixStreaming, MinutesOfFullRateStreamingRunOnTheSimulationClock) {
    auto profile = sim::SensorProfile::eeg_headband(sim::Family::ZAQ);
    profile.eeg.fs = 1000;
    profile.initial_index = 60000;  // crosses the index wrap on the way
    Bench b(profile);
    b.connect();
    run(b.io, b.client->set_subscription(v::DNF_EEG | v::DNF_ECG | v::DNF_IMPEDANCE));
    run(b.io, b.client->start_streaming(b.queue));
    size_t eeg = 0;
    uint32_t last = 0;
    bool ordered = true;
    for (int second = 0; second < 180; ++second) {
        b.advance(1s);
        for (auto& n : b.drain()) {
            if (n[0] != sim::kind::EEG) continue;
            uint32_t idx = n[1] | (n[2] << 8);
            if (eeg && idx != ((last + 1) & 0xFFFF)) ordered = false;
            last = idx;
            ++eeg;
        }
    }
    EXPECT_EQ(eeg, 18000u);  // 100 packages a second for three minutes
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, (60000u + 18000u - 1) & 0xFFFF);
}
