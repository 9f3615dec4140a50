// The host's and the dongle scanner's own records reach the kit's logs through the bridge the
// user-space backend installs: a real scan round's lines on the controller channel, a real
// connection's lines in that device's log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sensor/dongle/bumble_client/rudiz_client_bumble.h"
#include "sensor/dongle/rudiz_bumble/rudiz_scanner_bumble.h"
#include "sensor/dongle/rudiz_bumble/transport_cache.h"
#include "sensor/dongle/usb_radio_pool/stack_log_bridge.h"
#include "tests/dongle/bumble_client/client_rig.h"

using namespace bctest;
namespace rb = sensor::rudiz_bumble;

namespace {

asio::awaitable<void> start(std::shared_ptr<rb::RudizScannerBumble> s) { co_await s->start(); }
asio::awaitable<void> stop(std::shared_ptr<rb::RudizScannerBumble> s) { co_await s->stop(); }

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(StackLogRouting, AScanRoundGoesToTheControllerChannelAndAConnectionToTheDevicesLog) {
    LogLines log;
    sensor::usb_radio_pool::_patch_bumble_logging();
    Dongle dongle;
    auto sensor = dongle.add_sensor(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    const std::string mac = sensor->address();
    const auto device_log = std::filesystem::temp_directory_path() / ("routing_" + std::to_string(::getpid()) + ".txt");
    sensor::TraceLog::register_profile(mac);
    ASSERT_TRUE(sensor::TraceLog::enable_profile_log(mac, device_log.string()));

    // A scan round on the dongle.
    rb::transports().put(dongle.spec, dongle.transport);
    rb::ScannerOptions scan_options;
    scan_options.cfg = rb::BumbleTransportCfg::from_spec(dongle.spec);
    scan_options.host_mode = true;
    std::atomic<int> heard{0};
    auto scanner = std::make_shared<rb::RudizScannerBumble>(
        [&](const ble::BLEDevice&, const ble::AdvertisementData&) { ++heard; }, std::nullopt, "active", scan_options);
    dongle.host.run(start(scanner));
    ASSERT_TRUE(eventually([&] {
        dongle.controller().advertising_tick();
        return heard > 0;
    }));
    dongle.host.run(stop(scanner));
    rb::transports().take(dongle.spec);

    // A connection to the device heard, then its end.
    LoopThread client_loop{"client loop"};
    auto options = dongle.options();
    options.discovery_pause = 0ms;
    auto client = std::make_unique<rb::RudizClientBumble>(address_of(*sensor), client_loop.loop->context(), options);
    client_loop.run(client->connect());
    client_loop.run(client->disconnect());
    client_loop.on_loop([&] { client.reset(); });

    // Scan records name the device too, yet they go to the controller channel.
    for (const std::string& line : std::vector<std::string>{"[bumble.device] LE scanning started (active)",
                                                            "[sensor.rudiz_bumble.scanner] advertisement: " + address_of(*sensor),
                                                            "[bumble.device] LE scanning stopped"}) {
        ASSERT_TRUE(log.wait_for(line)) << line;
        const auto records = log.with(line);
        EXPECT_EQ(records[0].logger, "kelvana_controller") << line;
        EXPECT_EQ(records[0].level, sensor::LEVEL_INFO) << line;
    }
    // The connection's records name the registered device: its own log, not the common one.
    sensor::TraceLog::disable_profile_log(mac);
    const std::string text = file_text(device_log);
    std::filesystem::remove(device_log);
    EXPECT_NE(text.find("[DEBUG] [kelvana.profile." + mac + "] [bumble.host] connection complete: " + address_of(*sensor) +
                        ", handle=0x0040"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[bumble.host] disconnection complete: " + address_of(*sensor) + ", handle=0x0040, reason=0x16"),
              std::string::npos)
        << text;
    EXPECT_TRUE(log.with("connection complete").empty());
}
