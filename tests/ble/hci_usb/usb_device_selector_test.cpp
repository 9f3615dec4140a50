/*
 * Checks how UsbSpec reads a port path, a vendor and product pair in hex, or a plain index, and
 * what it refuses.
 */
#include <gtest/gtest.h>

#include "ble/hci/usb/usb_device_selector.h"

using ble::hci::UsbSpec;

TEST(UsbSpec, TheThreeFormsAndTheForcedMark) {
    auto port = UsbSpec::parse("1-2.3!");
    EXPECT_TRUE(port.forced);
    ASSERT_TRUE(port.port);
    EXPECT_EQ(port.port->first, 1);
    EXPECT_EQ(port.port->second, (std::vector<uint8_t>{2, 3}));

    auto ids = UsbSpec::parse("10d7:b012#1");
    ASSERT_TRUE(ids.ids);
    EXPECT_EQ(ids.ids->first, 0x10d7);
    EXPECT_EQ(ids.ids->second, 0xb012);
    EXPECT_EQ(ids.ids_index, 1);
    EXPECT_FALSE(ids.forced);

    EXPECT_EQ(UsbSpec::parse("0").index, 0);
    // Among these, "256-1" has a bus number above 255 and the long path has eight ports.
    for (const char* bad : {"", "!", "1-", "1-2..3", "x-1", "10d7:", "10d7:zz", "1-2.3.4.5.6.7.8.9", "256-1", "-1"})
        EXPECT_THROW(UsbSpec::parse(bad), std::invalid_argument) << bad;
}
