#include <gtest/gtest.h>

#include "ble/sim/packages.h"
#include "sensor/dongle/bumble_client/bumble_device_handle.h"
#include "sensor/data_path/sync_write_gate/sync_write_gate.h"
#include "sensor/data_path/vorlix/vorlix.h"
#include "tests/dongle/bumble_client/client_rig.h"
#include "tests/data_path/vorlix/vorlix_test_support.h"

using namespace bctest;
namespace v = sensor::vorlix;
namespace rb = sensor::rudiz_bumble;
using vtest::Bytes;

namespace {

// The device client over the kit's host: a command loop, a client loop and the dongle's
// loop, each on its own thread, as in the worker.
struct HostBench {
    explicit HostBench(sim::SensorProfile profile) {
        sensor = dongle.add_sensor(std::move(profile));
        const bool zaq = sensor->profile().family == sim::Family::ZAQ;
        const auto chip = zaq ? v::BLEChipType::ZAQ : v::BLEChipType::RFSTAR;
        ble::BLEDevice device{address_of(*sensor), sensor->profile().name,
                              std::make_shared<rb::BumbleDeviceHandle>(address_of(*sensor), dongle.options())};
        // No client arguments, as a dongle lends none but its own: the ATT MTU target comes
        // from the device client.
        client = std::make_unique<v::Vorlix>(device, sensor->cmd_char(), sensor->data_char(), !zaq,
                                             &commands.loop->context(), &links.loop->context(), chip,
                                             ble::ClientKwargs{}, sensor->address());
        client->set_wall_clock([c = dongle.clock] { return c->wall_ms(); });
        run(client->connect([this](ble::GattClient*) { ++disconnects; }, queue));
    }
    ~HostBench() {
        run(client->disconnect());
        commands.on_loop([&] { client.reset(); });
    }
    template <typename T>
    T run(asio::awaitable<T> op) {
        return commands.run(std::move(op));
    }
    // Moves the sensor's time on and waits until the raw queue holds `total` entries.
    void stream_until(std::vector<Bytes>& got, size_t total, sim::SimClock::Duration step, int steps) {
        for (int i = 0; i < steps; ++i) {
            dongle.clock->advance(step);
            while (auto e = queue->try_get()) got.push_back(std::move(*e));
        }
        ASSERT_TRUE(eventually([&] {
            while (auto e = queue->try_get()) got.push_back(std::move(*e));
            return got.size() >= total;
        })) << got.size() << " of " << total;
    }

    LogLines log;
    Dongle dongle;
    LoopThread commands{"command loop"};
    LoopThread links{"client loop"};
    std::shared_ptr<sim::SimSensor> sensor;
    std::shared_ptr<v::Vorlix::RawQueue> queue = std::make_shared<v::Vorlix::RawQueue>(100000);
    std::unique_ptr<v::Vorlix> client;
    std::atomic<int> disconnects{0};
};

}  // namespace

TEST(VorlixOverHost, ZaqCommandProtocolThenAFullRateStreamWithEveryPackageAccountedFor) {
    auto profile = sim::SensorProfile::eeg_headband(sim::Family::ZAQ);
    profile.initial_index = 65000;  // crosses the index wrap
    HostBench b(profile);
    auto& c = *b.client;
    ASSERT_NE(c.client(), nullptr);
    EXPECT_EQ(c.client()->mtu_size(), 247);
    EXPECT_EQ(b.log.with("target=247").size(), 1u);
    EXPECT_EQ(b.run(c.get_device_name()), profile.name);
    EXPECT_EQ(b.run(c.get_model_number()), profile.model);
    EXPECT_EQ(b.run(c.get_hardware_revision()), "H1.0.0");
    EXPECT_EQ(b.run(c.get_firmware_revision()), "F1.0.0");
    EXPECT_EQ(b.run(c.get_feature_map()), profile.features);
    EXPECT_EQ(b.run(c.get_battery_level()), 87);
    auto eeg = b.run(c.get_eeg_raw_data_config());
    EXPECT_EQ(eeg.fs, 250);
    EXPECT_EQ(eeg.channel_mask, 0xFFu);
    EXPECT_EQ(v::decode_cap_fs_bitmask(b.run(c.get_eeg_raw_data_cap()).fs), (std::vector<int>{250, 500, 1000}));
    EXPECT_EQ(b.run(c.get_imu_cap_data_config()).channel_mask, 3u);
    eeg.fs = v::SamplingRate::HZ_1000;
    b.run(c.set_eeg_raw_data_config(eeg));
    EXPECT_EQ(b.sensor->config_of(v::Command::GET_EEG_CONFIG).fs, 1000u);
    auto ecg = b.run(c.get_ecg_raw_data_config());
    b.run(c.set_ecg_raw_data_config(ecg));
    b.run(c.set_function_switch(1));
    EXPECT_EQ(b.sensor->function_switch(), 1);

    b.run(c.set_subscription(v::DNF_EEG | v::DNF_ECG));
    b.run(c.start_streaming(b.queue));
    EXPECT_TRUE(b.sensor->streaming());
    // Ten seconds: EEG at 1000 Hz in packages of 10 rows, ECG at 250 Hz likewise.
    std::vector<Bytes> got;
    b.stream_until(got, 1000 + 250, 100ms, 100);
    b.run(c.stop_streaming());
    EXPECT_FALSE(b.sensor->streaming());

    std::map<uint8_t, std::vector<uint32_t>> indexes;
    for (auto& n : got) {
        ASSERT_GE(n.size(), 3u);
        indexes[n[0]].push_back(n[1] | (n[2] << 8));
    }
    ASSERT_EQ(indexes[sim::kind::EEG].size(), 1000u);
    ASSERT_EQ(indexes[sim::kind::ECG].size(), 250u);
    for (auto& [kind, seq] : indexes)
        for (size_t i = 0; i < seq.size(); ++i) ASSERT_EQ(seq[i], (65000u + i) & 0xFFFF) << int(kind) << " at " << i;
    // Every notification the sensor sent on the data characteristic reached the raw queue.
    EXPECT_EQ(b.dongle.server.notifications_sent(sim::SimGattServer::DATA_VALUE_HANDLE), got.size());
    EXPECT_EQ(c.dropped_notifications(), 0u);
    EXPECT_EQ(b.disconnects.load(), 0);
}

TEST(VorlixOverHost, RfstarUniversalStreamCarriesResponsesAndDataAtTheLargerMtu) {
    HostBench b(sim::SensorProfile::eeg_headband(sim::Family::RFSTAR));
    auto& c = *b.client;
    EXPECT_TRUE(c.is_universal_stream());
    // The device client's family sets the target: 511 asked, the sensor agrees on 247.
    EXPECT_EQ(c.client()->mtu_size(), 247);
    EXPECT_EQ(b.log.with("ATT MTU exchange start: " + address_of(*b.sensor) + " via usb:1-1, current=23, target=511").size(),
              1u);
    // Responses travel in the data stream: the pump hands them back as the data context does.
    std::shared_ptr<vtest::UniversalPump> pump =
        b.commands.on_loop([&] { return std::make_shared<vtest::UniversalPump>(b.commands.loop->context(), c, b.queue); });
    EXPECT_EQ(b.run(c.get_device_name()), b.sensor->profile().name);
    EXPECT_EQ(b.run(c.get_feature_map()), b.sensor->profile().features);
    b.run(c.set_subscription(v::DNF_EEG, nullptr, true));
    EXPECT_TRUE(b.sensor->streaming());
    // Two seconds and the flush of the last package's buffer.
    for (int i = 0; i < 201; ++i) b.dongle.clock->advance(10ms);
    const auto pumped = [&] { return b.commands.on_loop([&] { return pump->data.size(); }); };
    // Every package the sensor sent reached the client: 25 a second.
    const size_t sent = b.sensor->packages_sent();
    EXPECT_EQ(sent, 50u);
    ASSERT_TRUE(eventually([&] { return pumped() == sent; })) << pumped() << " of " << sent;
    b.run(c.set_subscription(0));
    EXPECT_FALSE(b.sensor->streaming());
    b.commands.on_loop([&] {
        for (size_t i = 0; i < pump->data.size(); ++i) EXPECT_EQ(pump->data[i].at(1), i & 0xFF);
        EXPECT_GE(pump->responses, 3);
        pump.reset();
    });
    EXPECT_EQ(c.dropped_notifications(), 0u);
}

// A simultaneous start of two devices behind one gate: each stream switch waits at the gate
// on its own dongle's loop, not on the device client's loop, and leaves from there once both
// have arrived; the stream start is marked there, right before the write.
TEST(VorlixOverHost, GatedStartsWaitAndLeaveOnTheirOwnDongleLoops) {
    HostBench a(sim::SensorProfile::eeg_headband(sim::Family::ZAQ, 1));
    HostBench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ, 2));
    std::shared_ptr<sensor::EventLoop> marked_on[2];
    HostBench* benches[2] = {&a, &b};
    for (int i = 0; i < 2; ++i)
        benches[i]->client->on_stream_start_ts = [&marked_on, i](int64_t, int64_t) { marked_on[i] = sensor::EventLoop::current(); };
    auto gate = sensor::SyncWriteGate::create(2, 60s);

    auto first = a.commands.loop->spawn(a.client->start_streaming(a.queue, gate));
    ASSERT_TRUE(eventually([&] { return gate->ready() == 1; }));
    a.commands.on_loop([] {});  // the device client's loop is free while its write waits
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(a.sensor->streaming());
    b.run(b.client->start_streaming(b.queue, gate));
    first.get(EVENT_LIMIT);

    EXPECT_TRUE(gate->released());
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(benches[i]->sensor->streaming()) << i;
        EXPECT_EQ(marked_on[i], benches[i]->dongle.host.loop) << i;
        benches[i]->run(benches[i]->client->stop_streaming());
    }
}
