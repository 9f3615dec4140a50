// Whole device flows against the simulated sensors: information, configuration,
// streaming and stopping, on one loop and on the worker's threads.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "ble/sim/packages.h"
#include "sensor/data_path/vorlix/vorlix.h"
#include "tests/data_path/vorlix/vorlix_test_support.h"

using namespace vtest;
using namespace std::chrono_literals;
namespace v = sensor::vorlix;
namespace sim = ble::sim;
using v::Vorlix;

TEST(VorlixZaq, ReadsInformationAndConfigurationThenStreamsAndStops) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    // Found by a scan, as the worker finds it.
    auto scanner = b.radio->make_scanner();
    auto found = run(b.io, scanner->discover(1.0));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].device.address, b.sensor->address());
    b.client = std::make_unique<Vorlix>(found[0].device, b.sensor->cmd_char(), b.sensor->data_char(), false, &b.io,
                                        &b.io, v::BLEChipType::ZAQ, ble::ClientKwargs{}, found[0].device.address);
    b.client->set_wall_clock([c = b.clock] { return c->wall_ms(); });
    b.connect();

    auto& c = *b.client;
    ASSERT_NE(c.client(), nullptr);
    EXPECT_TRUE(c.client()->is_connected());
    EXPECT_EQ(c.client()->mtu_size(), 247);
    EXPECT_EQ(c.get_chip_type(), v::BLEChipType::ZAQ);
    EXPECT_FALSE(c.is_universal_stream());
    EXPECT_EQ(run(b.io, c.get_device_name()), "Kelvana-H1");
    EXPECT_EQ(run(b.io, c.get_model_number()), "KH-8");
    EXPECT_EQ(run(b.io, c.get_hardware_revision()), "H1.0.0");
    EXPECT_EQ(run(b.io, c.get_firmware_revision()), "F1.0.0");
    EXPECT_EQ(run(b.io, c.get_feature_map()), b.sensor->profile().features);
    EXPECT_EQ(run(b.io, c.get_battery_level()), 87);

    auto eeg = run(b.io, c.get_eeg_raw_data_config());
    EXPECT_EQ(eeg.fs, 250);
    EXPECT_EQ(eeg.resolution, 24);
    EXPECT_EQ(eeg.channel_mask, 0xFFu);
    EXPECT_EQ(eeg.batch_len, 10);
    EXPECT_DOUBLE_EQ(eeg.K, b.sensor->profile().eeg.K);
    auto cap = run(b.io, c.get_eeg_raw_data_cap());
    EXPECT_EQ(v::decode_cap_fs_bitmask(cap.fs), (std::vector<int>{250, 500, 1000}));
    EXPECT_EQ(cap.channel_count, 8);
    EXPECT_EQ(v::decode_cap_fs_bitmask(run(b.io, c.get_ecg_raw_data_cap()).fs), (std::vector<int>{250, 500, 1000}));
    auto imu_cap = run(b.io, c.get_imu_cap_data_config());
    EXPECT_EQ(imu_cap.channel_mask, 3u);
    EXPECT_EQ(imu_cap.fs, 50);

    eeg.fs = 300;  // not among the offered rates
    EXPECT_THROW(run(b.io, c.set_eeg_raw_data_config(eeg)), v::VorlixError);
    eeg.fs = v::SamplingRate::HZ_500;
    run(b.io, c.set_eeg_raw_data_config(eeg));
    EXPECT_EQ(b.sensor->config_of(v::Command::GET_EEG_CONFIG).fs, 500u);

    int64_t start_ts = -1, start_wall = -1, first_delay = -1;
    c.on_stream_start_ts = [&](int64_t ts, int64_t wall) { start_ts = ts, start_wall = wall; };
    c.on_first_packet_delay = [&](int64_t d) { first_delay = d; };
    run(b.io, c.set_subscription(v::DNF_EEG | v::DNF_ECG));
    EXPECT_EQ(start_ts, -1) << "a subscription alone starts nothing on a ZAQ device";
    run(b.io, c.start_streaming(b.queue));
    EXPECT_EQ(start_wall, b.clock->wall_ms());
    EXPECT_EQ(start_ts, start_wall & 0xFFFFFFFF);
    b.advance(20ms);
    EXPECT_EQ(first_delay, 20);  // the first EEG package is due after 10 rows at 500 Hz
    b.advance(980ms);
    b.advance(20ms);  // one more EEG package, left on the queue for the stop
    auto notes = b.drain();
    ASSERT_EQ(notes.size(), 50u + 25u + 1u);  // EEG now at 500 Hz, ECG at 250 Hz, 10 rows each
    const Bytes last = notes.back();
    notes.pop_back();
    b.queue->try_put(last);
    run(b.io, c.stop_streaming());
    EXPECT_FALSE(b.sensor->streaming());
    b.advance(1s);
    // The stop's mark, an empty entry, follows what came before it; nothing follows the mark.
    EXPECT_EQ(b.drain(), (std::vector<Bytes>{last, Bytes{}}));
}

TEST(VorlixRfstar, SubscriptionIsTheStreamStartAndResponsesComeThroughTheDataPath) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::RFSTAR));
    b.connect();
    UniversalPump pump(b.io, *b.client, b.queue);
    auto& c = *b.client;
    EXPECT_TRUE(c.is_universal_stream());
    EXPECT_EQ(run(b.io, c.get_device_name()), "Kelvana-HR1");
    EXPECT_EQ(run(b.io, c.get_feature_map()), b.sensor->profile().features);

    int64_t start_wall = -1, first_delay = -1;
    c.on_stream_start_ts = [&](int64_t, int64_t wall) { start_wall = wall; };
    c.on_first_packet_delay = [&](int64_t d) { first_delay = d; };
    b.sensor->set_first_packet_delay(100ms);
    run(b.io, c.set_subscription(v::DNF_EEG, nullptr, true));
    EXPECT_TRUE(b.sensor->streaming());
    EXPECT_EQ(start_wall, b.clock->wall_ms());
    for (int i = 0; i < 100; ++i) b.advance(10ms);
    run(b.io, c.set_subscription(0));
    EXPECT_FALSE(b.sensor->streaming());
    EXPECT_EQ(first_delay, 140);
    // 25 packages per second, the first after 140 ms: 22 within the second.
    EXPECT_EQ(pump.data.size(), 22u);
    for (size_t i = 0; i < pump.data.size(); ++i) EXPECT_EQ(pump.data[i][1], i);
    EXPECT_GE(pump.responses, 4);
}

TEST(VorlixArmband, ConfiguresEmgAndStreamsConcatenatedFrames) {
    Bench b(sim::SensorProfile::emg_armband());
    b.connect();
    auto& c = *b.client;
    auto emg = run(b.io, c.get_emg_raw_data_config());
    EXPECT_EQ(emg.channel_mask, 0xFFu);
    EXPECT_EQ(run(b.io, c.get_emg_raw_data_cap()).fs, 1000u);
    EXPECT_THROW(run(b.io, c.get_ecg_raw_data_cap()), v::VorlixError);
    run(b.io, c.set_function_switch(3));
    emg.resolution = 8;
    emg.fs = v::SamplingRate::HZ_500;
    emg.channel_mask = 255;
    emg.batch_len = 128;
    run(b.io, c.set_emg_raw_data_config(emg));
    run(b.io, c.set_package_id(true));
    EXPECT_EQ(b.sensor->function_switch(), 3);
    EXPECT_TRUE(b.sensor->package_id_on());
    EXPECT_EQ(run(b.io, c.set_firmware_filter_switch(11)), std::optional<int>(11));

    v::ImuRawDataConfig imu;
    imu.channel_count = 7;
    imu.fs = 50;
    imu.batch_len = 2;
    run(b.io, c.set_imu_raw_data_config(imu));
    auto back = run(b.io, c.get_imu_raw_data_config());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->batch_len, 2);
    EXPECT_DOUBLE_EQ(back->accK, b.sensor->profile().acc_k);

    run(b.io, c.set_subscription(v::EMG_RAW | v::DNF_CONCAT_BLE | v::DNF_IMU));
    run(b.io, c.start_streaming(b.queue));
    b.advance(310ms);  // 300 ms of packages and the flush of the last
    Bytes stream;
    for (auto& n : b.drain()) stream.insert(stream.end(), n.begin(), n.end());
    int emg_frames = 0, imu_frames = 0;
    for (size_t i = 0; i + 1 < stream.size();) {
        ASSERT_EQ(stream[i], 0x55);
        size_t n = stream[i + 1];
        if (i + n + 3 > stream.size()) break;
        (stream[i + 2] == sim::kind::EMG ? emg_frames : imu_frames)++;
        i += n + 3;
    }
    EXPECT_EQ(emg_frames, 10);  // 15 rows at 500 Hz: every 30 ms
    EXPECT_EQ(imu_frames, 7);   // 2 frames at 50 Hz: every 40 ms
}

TEST(VorlixThreads, CommandLoopAndClientLoopOnTheirOwnThreads) {
    // As in the worker: commands run on the device's command loop, link callbacks on
    // the client loop, the simulation clock moves on a third thread.
    asio::io_context command_loop, client_loop;
    auto guard1 = asio::make_work_guard(command_loop);
    auto guard2 = asio::make_work_guard(client_loop);
    std::thread t1([&] { command_loop.run(); });
    std::thread t2([&] { client_loop.run(); });

    auto clock = std::make_shared<sim::SimClock>();
    sim::SimRadio radio(clock);
    auto sensor = radio.add_sensor(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    auto client = std::make_unique<Vorlix>(sim::SimRadio::device_for(sensor), sensor->cmd_char(), sensor->data_char(),
                                           false, &command_loop, &client_loop, v::BLEChipType::ZAQ);
    auto queue = std::make_shared<Vorlix::RawQueue>(0);
    std::atomic<int> disconnects{0};
    auto on_cmd = [&](auto op) { return asio::co_spawn(command_loop, std::move(op), asio::use_future).get(); };

    on_cmd(client->connect([&](ble::GattClient*) { ++disconnects; }, queue));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(on_cmd(client->get_device_name()), "Kelvana-H1");
    on_cmd(client->set_subscription(v::DNF_EEG));
    std::promise<void> first_data;
    queue->set_put_listener([&, said = std::make_shared<std::once_flag>()] {
        std::call_once(*said, [&] { first_data.set_value(); });
    });
    on_cmd(client->start_streaming(queue));
    // The ticker moves the clock while commands are in flight, one step (one EEG package) per
    // command: a clock racing ahead would bury the command responses under a flood of data
    // packages. Each side waits for the other's step, so every command meets one.
    constexpr int kCommands = 50;
    std::atomic<int> steps_done{0}, commands_done{0};
    std::thread ticker([&] {
        for (int i = 0; i < kCommands; ++i) {
            clock->advance(40ms);
            steps_done.store(i + 1);
            steps_done.notify_all();
            commands_done.wait(i);
        }
    });
    for (int i = 0; i < kCommands; ++i) {
        EXPECT_EQ(on_cmd(client->get_battery_level()), 87);
        commands_done.store(i + 1);
        commands_done.notify_all();
        steps_done.wait(i);
    }
    ticker.join();
    // The packages reach the queue on the client loop: the link goes down only after.
    EXPECT_EQ(first_data.get_future().wait_for(60s), std::future_status::ready) << "no data while streaming";
    on_cmd(client->stop_streaming());
    sensor->drop_link();
    while (disconnects == 0) std::this_thread::yield();

    guard1.reset();
    guard2.reset();
    t1.join();
    t2.join();
    EXPECT_EQ(disconnects, 1);
    EXPECT_GT(queue->size(), 0u);
}
