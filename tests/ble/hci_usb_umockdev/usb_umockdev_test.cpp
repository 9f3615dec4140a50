#include <gtest/gtest.h>
#include <umockdev.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "ble/hci/host/device.h"
#include "ble/hci/host/hci_error.h"
#include "ble/hci/host/host.h"
#include "ble/hci/usb/open_usb_transport.h"
#include "ble/sim_controller/controller_link.h"
#include "sensor/dongle/rudiz_bumble/transport_cache.h"
#include "sensor/dongle/usb_radio_pool/backend_selection.h"
#include "tests/ble/hci/hci_rig.h"
#include "tests/ble/hci_usb_umockdev/usbfs_bridge.h"
#include "tests/worker/radio_worker/log_capture.h"

#include <libusb.h>

using namespace ble::hci;
using namespace hcitest;

namespace {
// Device, configuration, interface and endpoint descriptors of a USB Bluetooth controller
// (class E0/01/01) with vendor 0x10d7, product 0xb012: interrupt IN 0x81, bulk IN 0x82,
// bulk OUT 0x02, as sysfs's "descriptors" file holds them.
const std::vector<uint8_t> BT_DESCRIPTORS{
    0x12, 0x01, 0x00, 0x02, 0xE0, 0x01, 0x01, 0x40, 0xD7, 0x10, 0x12, 0xB0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
    0x09, 0x02, 0x27, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x03, 0xE0, 0x01, 0x01, 0x00,
    0x07, 0x05, 0x81, 0x03, 0x10, 0x00, 0x01,
    0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,
};

// A hub (class 09) with one interface and no endpoints, enough for libusb to place the
// devices behind it.
const std::vector<uint8_t> HUB_DESCRIPTORS{
    0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0xE3, 0x05, 0x10, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
    0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x32,
    0x09, 0x04, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,
};

struct Testbed {
    UMockdevTestbed* tb = umockdev_testbed_new();
    ~Testbed() { g_object_unref(tb); }
    std::string add_usb_device(const char* name, const char* parent, int dev, const std::vector<uint8_t>& descriptors) {
        const std::string devnum = std::to_string(dev);
        char devname[64];
        std::snprintf(devname, sizeof devname, "/dev/bus/usb/001/%03d", dev);
        gchar* path = umockdev_testbed_add_device(tb, "usb", name, parent, "busnum", "1", "devnum", devnum.c_str(),
                                                  "speed", "12", "bConfigurationValue", "1", "bNumConfigurations", "1", "dev", "189:1",
                                                  nullptr, "DEVNAME", devname, "DEVTYPE", "usb_device", nullptr);
        std::string out = path ? path : "";
        umockdev_testbed_set_attribute_binary(tb, path, "descriptors", const_cast<uint8_t*>(descriptors.data()),
                                              static_cast<int>(descriptors.size()));
        g_free(path);
        // The node itself, which the preload library routes to the attached ioctl handler.
        gchar* root = umockdev_testbed_get_root_dir(tb);
        const std::string node = std::string(root) + devname;
        g_free(root);
        g_mkdir_with_parents(node.substr(0, node.rfind('/')).c_str(), 0755);
        g_file_set_contents(node.c_str(), "", 0, nullptr);
        return out;
    }
};

// The same controller announcing itself with vendor-specific class codes (FF/01/01).
std::vector<uint8_t> vendor_class(std::vector<uint8_t> d) {
    d[4] = 0xFF;
    d[18 + 9 + 5] = 0xFF;
    return d;
}

asio::awaitable<std::shared_ptr<Transport>> open(std::string spec) { co_return open_usb_transport(spec); }
asio::awaitable<void> scan(std::shared_ptr<Device> d) {
    co_await d->power_on();
    co_await d->start_scanning(true);
}
asio::awaitable<void> power_off(std::shared_ptr<Device> d) { co_await d->power_off(); }
}  // namespace

TEST(UsbUmockdev, HostScansThroughTheLibusbTransport) {

    usbtest::UsbfsBridge bridge({}, ble::sim::scenario_advertisers("mixed"));
    Testbed bed;
    bed.add_usb_device("1-2", nullptr, 2, BT_DESCRIPTORS);
    ASSERT_TRUE(bridge.attach(bed.tb, "/dev/bus/usb/001/002"));

    LoopThread dongle("dongle_event_usb");
    auto transport = dongle.run(open("1-2"));
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->metadata().vendor_id, 0x10d7);
    EXPECT_EQ(bridge.claimed_interfaces(), 1);

    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> names;
    auto device = dongle.on_loop([&] {
        auto d = Device::from_config_with_hci({}, transport);
        d->on_advertisement([&](const Advertisement& adv) {
            std::lock_guard lock(mu);
            const auto name = adv.data.get(AdvertisingData::COMPLETE_LOCAL_NAME);
            if (auto* n = std::get_if<std::string>(&name)) names[adv.address] = *n;
            cv.notify_all();
        });
        return d;
    });
    dongle.run(scan(device));
    // The vendor of this device claims LE Extended Create Connection and refuses it.
    EXPECT_FALSE(device->host()->supports_command(op::LE_EXTENDED_CREATE_CONNECTION));
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(cv.wait_for(lock, EVENT_LIMIT, [&] { return names.size() >= 3; }));
    }
    dongle.run(power_off(device));
    dongle.run(close(transport));
    EXPECT_EQ(bridge.claimed_interfaces(), 0);
}

TEST(UsbUmockdev, ADeviceWithoutBluetoothClassCodesOpensOnlyWhenForced) {
    usbtest::UsbfsBridge bridge({}, {});
    Testbed bed;
    bed.add_usb_device("1-3", nullptr, 3, vendor_class(BT_DESCRIPTORS));
    ASSERT_TRUE(bridge.attach(bed.tb, "/dev/bus/usb/001/003"));
    LoopThread dongle("dongle_event_usb");
    try {
        dongle.run(open("1-3"));
        FAIL() << "opened without the forced mark";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "USB device is not a Bluetooth controller (append ! to force)");
    }
    EXPECT_EQ(bridge.claimed_interfaces(), 0);
    auto transport = dongle.run(open("1-3!"));
    EXPECT_EQ(bridge.claimed_interfaces(), 1);
    dongle.run(close(transport));
    EXPECT_EQ(bridge.claimed_interfaces(), 0);
}

namespace {
// Port paths of the 10d7:b012 devices in the order libusb lists them.
std::vector<std::string> raw_order_of_model() {
    std::vector<std::string> out;
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return out;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != 0x10d7 || d.idProduct != 0xb012) continue;
        uint8_t ports[8];
        const int count = libusb_get_port_numbers(list[i], ports, sizeof ports);
        std::string path = std::to_string(libusb_get_bus_number(list[i])) + "-";
        for (int p = 0; p < count; ++p) path += (p ? "." : "") + std::to_string(ports[p]);
        out.push_back(path);
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return out;
}

asio::awaitable<std::shared_ptr<Transport>> start(std::string spec) {
    co_return co_await sensor::rudiz_bumble::start_transport(sensor::rudiz_bumble::BumbleTransportCfg::from_spec(spec), true);
}
}  // namespace

// The backend's set-up puts the kit's slot order behind every open: a legacy spec names
// the dongle the kit numbers so, not the one libusb happens to list at that index.
TEST(UsbUmockdev, ALegacySpecOpensTheDongleInSlotOrder) {
    usbtest::UsbfsBridge at_3({}, {}), at_1_2({}, {});
    Testbed bed;
    const std::string slot3 = bed.add_usb_device("1-3", nullptr, 2, BT_DESCRIPTORS);
    const std::string hub = bed.add_usb_device("1-1", nullptr, 3, HUB_DESCRIPTORS);
    bed.add_usb_device("1-1.2", hub.c_str(), 4, BT_DESCRIPTORS);
    ASSERT_TRUE(at_3.attach(bed.tb, "/dev/bus/usb/001/002"));
    ASSERT_TRUE(at_1_2.attach(bed.tb, "/dev/bus/usb/001/004"));
    const auto raw = raw_order_of_model();
    ASSERT_EQ(raw, (std::vector<std::string>{"1-3", "1-1.2"})) << "counting in raw order must pick another dongle";

    sensor::testing::LogCapture log;
    sensor::usb_radio_pool::BackendEnvironment env;
    env.getenv = [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == sensor::usb_radio_pool::TRANSPORT_ENV) return "usb:10d7:b012#0";
        return std::nullopt;
    };
    env.stack_unavailable = [] { return std::optional<std::string>(); };
    auto pool = sensor::usb_radio_pool::resolve_bumble_backend(env);
    ASSERT_TRUE(pool);

    LoopThread dongle("dongle_event_usb_10d7_b012#0");
    auto transport = dongle.run(start("usb:10d7:b012#0"));
    EXPECT_EQ(at_1_2.claimed_interfaces(), 1) << "slot order: 1-1.2 comes before 1-3";
    EXPECT_EQ(at_3.claimed_interfaces(), 0);
    dongle.run(close(sensor::rudiz_bumble::transports().take("usb:10d7:b012#0")));
    EXPECT_EQ(log.count("[UsbRadioPool] open USB transport: usb:10d7:b012#0 -> usb:1-1.2"), 1);
}

namespace {
asio::awaitable<CommandComplete> command(std::shared_ptr<Host> host, uint16_t opcode) {
    co_return co_await host->send_sync_command(Command{opcode, {}});
}

// A controller on the test's descriptors, opened through libusb, with its host.
struct UsbHostRig {
    // Every bridge is made before its testbed, so it outlives the testbed's worker thread,
    // which runs the bridge's handler (and joins as the testbed goes).
    usbtest::UsbfsBridge bridge{{}, {}};
    Testbed bed;
    LoopThread dongle{"dongle_event_usb"};
    std::shared_ptr<Transport> transport;
    std::shared_ptr<Host> host;
    UsbHostRig() {
        bed.add_usb_device("1-2", nullptr, 2, BT_DESCRIPTORS);
        if (!bridge.attach(bed.tb, "/dev/bus/usb/001/002")) return;
        transport = dongle.run(open("1-2"));
        host = dongle.on_loop([&] { return Host::create(transport); });
    }
    ~UsbHostRig() {
        if (transport) dongle.run(close(transport));
    }
};
}  // namespace

// An IN pipe that ends (device gone, stall, transfer error) takes every later answer with
// it: the transport is lost at once, so waiting commands fail now, not at their time-out
// (links end the same way, with Hardware Failure).
TEST(UsbUmockdev, AFailedInTransferLosesTheTransport) {
    using Pipe = usbtest::UsbfsBridge::Pipe;
    for (const auto& [pipe, error] : {std::pair{Pipe::event_in, ENODEV}, std::pair{Pipe::acl_in, EPIPE},
                                      std::pair{Pipe::event_in, EPROTO}}) {
        SCOPED_TRACE(std::string(pipe == Pipe::event_in ? "event IN, " : "ACL IN, ") + std::strerror(error));
        UsbHostRig rig;
        ASSERT_TRUE(rig.host);
        EXPECT_EQ(rig.dongle.run(command(rig.host, op::RESET)).status(), HCI_SUCCESS);
        rig.host->set_command_timeout(std::chrono::hours(1));  // only the loss can end the wait
        rig.bridge.controller().hold_answers(true);
        auto answer = rig.dongle.loop->spawn(command(rig.host, op::READ_BD_ADDR));
        ASSERT_TRUE(eventually([&] { return rig.bridge.controller().received_opcodes().back() == op::READ_BD_ADDR; }));
        rig.bridge.fail_next_in_transfer(pipe, error);
        ASSERT_TRUE(answer.wait_for(EVENT_LIMIT));
        EXPECT_THROW(answer.get(EVENT_LIMIT), HciTransportLost);
    }
}

// A dongle whose pipe failed keeps its transport in the process's cache: the next open must
// not hand out the dead transport, and must release its interface before claiming the
// device again (the dead one would otherwise keep it claimed).
TEST(UsbUmockdev, ALostCachedTransportIsClosedAndTheDongleOpenedAfresh) {
    usbtest::UsbfsBridge bridge({}, {});
    Testbed bed;
    bed.add_usb_device("1-2", nullptr, 2, BT_DESCRIPTORS);
    ASSERT_TRUE(bridge.attach(bed.tb, "/dev/bus/usb/001/002"));
    LoopThread dongle("dongle_event_usb");
    const std::string spec = "usb:1-2";
    auto dead = dongle.run(start(spec));
    ASSERT_EQ(bridge.claimed_interfaces(), 1);
    bridge.fail_next_in_transfer(usbtest::UsbfsBridge::Pipe::event_in, EPIPE);
    ASSERT_TRUE(eventually([&] { return dead->lost(); }));

    auto fresh = dongle.run(start(spec));
    EXPECT_NE(fresh, dead);
    EXPECT_TRUE(dead->closed());
    EXPECT_EQ(bridge.claimed_interfaces(), 1);
    auto host = dongle.on_loop([&] { return Host::create(fresh); });
    EXPECT_EQ(dongle.run(command(host, op::RESET)).status(), HCI_SUCCESS);
    dongle.run(close(sensor::rudiz_bumble::transports().take(spec)));
    EXPECT_EQ(bridge.claimed_interfaces(), 0);
}

// ACL packets a whole number of maximum-size pieces long run on in one transfer (the
// device sends no zero-length packet). A buffer that is not a whole number of pieces
// overflows where the next piece does not fit, losing data and the pipe.
TEST(UsbUmockdev, AclPacketsOfWholePiecesRunOnWithoutOverflow) {
    UsbHostRig rig;
    ASSERT_TRUE(rig.host);
    std::mutex mu;
    std::vector<Bytes> received;
    rig.dongle.on_loop([&] {
        rig.host->set_acl_handler([&](Packet p) {
            std::lock_guard lock(mu);
            received.push_back(std::move(p.bytes));
        });
    });
    // 40 packets of 64 octets (handle 0x0040, 60 octets of an L2CAP frame each), told apart
    // by their last octet.
    std::vector<std::vector<uint8_t>> packets;
    for (uint8_t i = 0; i < 40; ++i) {
        std::vector<uint8_t> acl{0x40, 0x20, 60, 0x00, 56, 0x00, 0x04, 0x00};
        acl.resize(64, 0xA5);
        acl.back() = i;
        packets.push_back(std::move(acl));
    }
    rig.bridge.send_acl(packets);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return received.size() >= packets.size();
    }));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(received, std::vector<Bytes>(packets.begin(), packets.end()));
    }
    EXPECT_EQ(rig.dongle.run(command(rig.host, op::RESET)).status(), HCI_SUCCESS);
}
