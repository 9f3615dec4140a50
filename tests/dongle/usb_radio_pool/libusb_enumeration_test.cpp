// The libusb leaf against USB devices described by hand in a umockdev test bed.
#include "sensor/base/common_tools/shared_flags.h"
#include "sensor/dongle/usb_radio_pool/dongle_discovery.h"
#include "sensor/dongle/usb_radio_pool/dongle_setup_check.h"
#include "sensor/dongle/usb_radio_pool/legacy_dongle_name.h"
#include "sensor/dongle/usb_radio_pool/libusb_device_source.h"
#include "tests/support/umockdev_usb.h"
#include "tests/dongle/usb_radio_pool/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libusb.h>

#include <filesystem>

namespace sensor::usb_radio_pool {
namespace {

using sensor::testing::mock_bluetooth_controller;
using sensor::testing::MockUsbDevice;
using sensor::testing::UmockdevUsb;
using sensor::testing::WithoutFileOverride;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(LibusbEnumeration, ClassesForcedModelsAndSlotsThroughLibusb) {
    UmockdevUsb usb;
    usb.add(mock_bluetooth_controller(0x1234, 0x0001, 1, {2}));
    // A known model announcing a vendor class, behind a hub: forced.
    usb.add({1, {1, 4}, 0x10d7, 0xb012, 0xFF, 0xFF, 0xFF, {{0, 0, 0xFF, 0xFF, 0xFF}}});
    // Class given per interface; Bluetooth only on an alternate setting.
    usb.add({2, {3}, 0x1234, 0x0002, 0, 0, 0, {{0, 0, 0x03, 0, 0}, {1, 0, 0xFF, 0, 0}, {1, 1, 0xE0, 0x01, 0x01}}});
    // Vendor class with a Bluetooth interface, unknown model: not matched through interfaces.
    usb.add({1, {3}, 0x1234, 0x0003, 0xFF, 0, 0, {{0, 0, 0xE0, 0x01, 0x01}}});
    usb.add(mock_bluetooth_controller(0x0bda, 0x8771, 1, {5}));  // Realtek
    usb.add({1, {6}, 0x046d, 0xc077, 0, 0, 0, {{0, 0, 0x03, 0x01, 0x02}}});  // a mouse

    const auto result = detect_dongles(system_usb_backend(), "linux");
    EXPECT_THAT(result.specs, ElementsAre("usb:1-1.4!", "usb:1-2", "usb:2-3"));
    EXPECT_THAT(result.topo_map, UnorderedElementsAre(Pair("usb:1-1.4!", "usb:10d7:b012@1:1.4"),
                                                      Pair("usb:1-2", "usb:1234:0001@1:2"), Pair("usb:2-3", "usb:1234:0002@2:3")));
}

TEST(LibusbEnumeration, DevicesThatCannotBeOpenedAreNotDongles) {
    UmockdevUsb usb;
    const std::string denied = usb.add(mock_bluetooth_controller(0x10d7, 0xb012, 1, {2}));
    const std::string gone = usb.add(mock_bluetooth_controller(0x33fa, 0x0010, 1, {3}));
    usb.add(mock_bluetooth_controller(0x1234, 0x0001, 1, {4}));
    std::filesystem::permissions(denied, std::filesystem::perms::none);  // no udev rule yet
    std::filesystem::remove(gone);

    WithoutFileOverride as_a_user;
    EXPECT_THAT(detect_dongles(system_usb_backend(), "linux").specs, ElementsAre("usb:1-4"));
    // Windows reads access denied as "held by someone", so the driver works.
    EXPECT_THAT(detect_dongles(system_usb_backend(), "win32").specs, ElementsAre("usb:1-2", "usb:1-4"));
    // Presence of a known model opens nothing, so the unopenable one still counts.
    EXPECT_TRUE(_known_dongle_plugged(system_usb_backend()));
}

TEST(LibusbEnumeration, AGivenContextStaysOpen) {
    UmockdevUsb usb;
    usb.add(mock_bluetooth_controller(0x1234, 0x0001, 1, {2}));
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), LIBUSB_SUCCESS);
    auto borrowed = borrow_libusb_context(context);
    EXPECT_THAT(detect_usb_dongle_specs(borrowed.get()), ElementsAre("usb:1-2"));
    EXPECT_THAT(detect_usb_dongle_specs_with_topology(borrowed.get()).topo_map,
                ElementsAre(Pair("usb:1-2", "usb:1234:0001@1:2")));
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);  // still usable
    EXPECT_GE(count, 2);
    if (count >= 0) libusb_free_device_list(list, 1);
    borrowed.reset();
    libusb_exit(context);
}

TEST(LibusbEnumeration, LegacySpecsResolveInSlotOrder) {
    UmockdevUsb usb;
    usb.add(mock_bluetooth_controller(0x10d7, 0xb012, 1, {3}));
    usb.add(mock_bluetooth_controller(0x10d7, 0xb012, 1, {1, 2}));
    EXPECT_EQ(_translate_usb_spec_to_topology("10d7:b012#0"), "1-1.2");
    EXPECT_EQ(_translate_usb_spec_to_topology("10d7:b012#1!"), "1-3!");
    EXPECT_EQ(_translate_usb_spec_to_topology("10d7:b012#2"), "10d7:b012#2");
}

// The bridge's checkSetupDongle answers through this module once it is linked in.
TEST(LibusbEnumeration, BridgeAnswersWithTheSetupCheck) {
    testing::LogCapture log;
    UmockdevUsb usb;
    usb.add({1, {6}, 0x046d, 0xc077, 0, 0, 0, {{0, 0, 0x03, 0x01, 0x02}}});
    EXPECT_EQ(common_tools::checkSetupDongle(),
              "Error: no known USB BLE dongle plugged in (10d7:b008, 10d7:b012, 33fa:0001, 33fa:0010, 33fa:0012)");
    usb.add(mock_bluetooth_controller(0x33fa, 0x0012, 1, {2}));
    EXPECT_EQ(common_tools::checkSetupDongle(), "OK: 1");
}

}  // namespace
}  // namespace sensor::usb_radio_pool
