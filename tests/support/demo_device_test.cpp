// One in-process device on a paced simulated radio, on the paths that do not go to plan: a
// device that fails its initialisation and a link the sensor ends mid-stream both
// close cleanly, and the capture of the lost link says that the link went down.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ble/sim/scenario.h"
#include "ble/sim/sim_clock.h"
#include "ble/sim/sim_radio.h"
#include "ble/sim/sim_sensor.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"
#include "tests/capture/capture_recording/recording_test_support.h"
#include "tests/support/demo_device.h"

namespace {

using namespace std::chrono_literals;
using namespace recording_test;
namespace cw = sensor::capture_writer;
namespace v = sensor::vorlix;

constexpr auto kWaitLimit = 10s;

// Polls `done` until it holds or the limit passes; true when it held.
template <typename F>
bool eventually(F done) {
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The headband scenario paced in real time, its one sensor found, and a demo device for it.
struct PacedHeadband {
    PacedHeadband()
        : dir("demo_device"),
          clock(std::make_shared<ble::sim::SimClock>(
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count())),
          radio(ble::sim::make_scenario("headband", clock)),
          client_loop(sensor::EventLoop::create("vorlix_event")),
          client_thread(sensor::start_loop_thread(client_loop, "vorlix_event")) {
        clock->start_realtime();
        auto found = client_loop->spawn(radio->make_scanner()->discover(0.1)).get(kWaitLimit);
        if (found.size() != 1 || !kelvana::family_of(found[0].adv)) throw std::runtime_error("headband not found");
        kelvana::DemoLimits limits;
        limits.operation = 10s;
        limits.data_ctx.limits.init_retry_delay = 0.01;
        device = std::make_unique<kelvana::DemoDevice>(found[0], *kelvana::family_of(found[0].adv), client_loop, limits);
    }
    ~PacedHeadband() {
        device.reset();
        clock->stop_realtime();
        client_loop->stop();
        client_thread.join_for(3s);
    }
    void connect() {
        device->connect(capture, [this](const std::vector<sensor::SignalBatchPtr>& b) { batches += b.size(); });
    }
    std::shared_ptr<ble::sim::SimSensor> sensor() const { return radio->sensors().front(); }

    TempDir dir;
    const std::string capture = dir / "capture.bin";
    std::shared_ptr<ble::sim::SimClock> clock;
    std::shared_ptr<ble::sim::SimRadio> radio;
    std::shared_ptr<sensor::EventLoop> client_loop;
    sensor::DaemonThread client_thread;
    std::unique_ptr<kelvana::DemoDevice> device;
    std::atomic<size_t> batches{0};
};

TEST(DemoDevice, InitialisationThatFailsStillClosesAndDisconnects) {
    PacedHeadband h;
    h.sensor()->set_command_fault(v::Command::GET_FEATURE_MAP, {.code = v::ResponseCode::FAILED});
    h.connect();
    EXPECT_ANY_THROW(h.device->init(25));
    EXPECT_EQ(h.device->close(), std::nullopt);
    EXPECT_FALSE(h.sensor()->connected());
}

TEST(DemoDevice, LinkLostMidStreamEndsWithADisconnectEventInTheCapture) {
    PacedHeadband h;
    h.connect();
    h.device->init(25);
    h.device->start();
    ASSERT_TRUE(eventually([&] { return h.batches.load() > 0; }));

    h.sensor()->drop_link();
    ASSERT_TRUE(eventually([&] { return h.device->link_lost(); }));
    EXPECT_ANY_THROW(h.device->stop());
    h.device->close();

    const auto records = read_records(h.capture);
    size_t data = 0, configs = 0;
    for (const auto& r : records) {
        data += r.record_type == cw::BIN_RECORD_DATA;
        configs += r.record_type == cw::BIN_RECORD_CONFIG;
    }
    EXPECT_GT(data, 0u);
    EXPECT_GE(configs, 1u);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().record_type, cw::BIN_RECORD_EVENT);
    EXPECT_EQ(records.back().payload, text_bytes("disconnect"));
}

}  // namespace
