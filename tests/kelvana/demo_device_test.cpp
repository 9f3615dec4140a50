// One demo device on a paced simulated radio: a link the sensor ends mid-stream still
// leaves a finished capture that says the link went down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ble/sim/scenario.h"
#include "ble/sim/sim_clock.h"
#include "ble/sim/sim_radio.h"
#include "ble/sim/sim_sensor.h"
#include "sensor/capture_writer/bin_record.h"
#include "sensor/capture_writer/bin_record_reader.h"
#include "tests/capture_recording/recording_test_support.h"
#include "tools/kelvana/demo_device.h"

namespace {

using namespace std::chrono_literals;
using namespace recording_test;
namespace cw = sensor::capture_writer;

constexpr auto kWaitLimit = 10s;

// Polls `done` until it holds or the limit passes; true when it held.
template <typename F>
bool eventually(F done) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(DemoDevice, LinkLostMidStreamEndsWithADisconnectEventInTheCapture) {
    TempDir dir("demo_link_lost");
    // Simulated time starts at the current Unix time in milliseconds.
    auto clock = std::make_shared<ble::sim::SimClock>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    auto radio = ble::sim::make_scenario("headband", clock);
    clock->start_realtime();
    // The loop gets its own thread because the test thread blocks on results that the loop has to
    // produce.
    auto client_loop = sensor::EventLoop::create("vorlix_event");
    auto client_thread = sensor::start_loop_thread(client_loop, "vorlix_event");
    const std::string capture = dir / "capture.bin";
    {
        // The enclosing block destroys the device while its loop is still running; the loop is
        // stopped only afterwards.
        auto found = client_loop->spawn(radio->make_scanner()->discover(0.1)).get(kWaitLimit);
        ASSERT_EQ(found.size(), 1u);
        const auto family = kelvana::family_of(found[0].adv);
        ASSERT_TRUE(family.has_value());
        kelvana::DemoDevice device(found[0], *family, client_loop, {std::chrono::seconds(10), std::chrono::seconds(3)});
        // Atomic, so the callback may count on another thread while the test polls.
        std::atomic<size_t> batches{0};
        device.connect(capture, [&](const std::vector<sensor::SignalBatchPtr>& b) { batches += b.size(); });
        device.init(25);
        device.start();
        // Waiting for a first batch puts the loss in mid-stream and is why data records can be
        // expected below.
        ASSERT_TRUE(eventually([&] { return batches.load() > 0; }));

        radio->sensors().front()->drop_link();
        // Stopping before the device has noticed the loss could take a different path, so the test
        // waits for the flag.
        ASSERT_TRUE(eventually([&] { return device.link_lost(); }));
        // With the link gone stop() has to throw, yet close() must still work, and the capture is
        // read only after it.
        EXPECT_ANY_THROW(device.stop());
        device.close();
    }
    clock->stop_realtime();
    client_loop->stop();
    client_thread.join_for(3s);

    const auto records = read_records(capture);
    size_t data = 0, configs = 0;
    for (const auto& r : records) {
        data += r.record_type == cw::BIN_RECORD_DATA;
        configs += r.record_type == cw::BIN_RECORD_CONFIG;
    }
    EXPECT_GT(data, 0u);
    EXPECT_GE(configs, 1u);
    ASSERT_FALSE(records.empty());
    // The disconnect must be the last record, so neither the failed stop nor the close may append
    // anything after it.
    EXPECT_EQ(records.back().record_type, cw::BIN_RECORD_EVENT);
    EXPECT_EQ(records.back().payload, text_bytes("disconnect"));
}

}  // namespace
