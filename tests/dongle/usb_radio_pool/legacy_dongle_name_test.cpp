/*
 * Checks the translation of an old-style "vid:pid#index" spec into a "bus-ports" position, using a
 * fake USB bus. The index picks one device among those of the same model after sorting by slot,
 * and a trailing "!" is carried over. A spec that is malformed or cannot be resolved comes back
 * exactly as given.
 */
#include "sensor/dongle/usb_radio_pool/legacy_dongle_name.h"

#include "tests/dongle/usb_radio_pool/fake_usb.h"

#include <gtest/gtest.h>

namespace sensor::usb_radio_pool {
namespace {

using namespace testing;

TEST(LegacySpec, IndexCountsInSlotOrderNotEnumerationOrder) {
    FakeUsb usb;
    // Added out of order on purpose: sorted by bus, then ports, this model sits at 1-1, 1-1.2, 1-3
    // and 2-1, so #2 is 1-3 and #4 is past the end.
    usb.add(bt_controller(0x10d7, 0xb012, 2, {1}));
    usb.add(bt_controller(0x10d7, 0xb012, 1, {3}));
    usb.add(bt_controller(0x33fa, 0x0001, 1, {1}));  // another model takes no index
    auto excluded_like = usb.add(vendor_class_device(0x10d7, 0xb012, 1, {1, 2}));
    excluded_like->open_result = UsbOpenResult::AccessDenied;  // discovery would reject it; it still counts
    usb.add(bt_controller(0x10d7, 0xb012, 1, {1}));

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10d7:b012#0", "1-1"},  {"10d7:b012#1", "1-1.2"}, {"10d7:b012#2", "1-3"},
        {"10d7:b012#3", "2-1"},  {"10D7:B012#1", "1-1.2"}, {"10d7:b012#2!", "1-3!"},
        {"10d7:b012#4", "10d7:b012#4"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(translate_usb_spec(usb, input), expected) << input;
    // Counting must not open a device, so one that denies access keeps its index.
    EXPECT_EQ(usb.total_opens(), 0);
}

TEST(LegacySpec, OtherFormsComeBackUnchangedWithoutEnumerating) {
    FakeUsb usb;
    usb.add(bt_controller(0x10d7, 0xb012, 1, {2}));
    for (const char* spec : {"10d7:b012", "10d7:b012#", "10d7:b012#x", "10d7:b012#-1", "zz:b012#0", "usb:10d7:b012#0",
                             "0", "1-2.3", "1-2.3!", "10d7:b012#0+sco=1", "+sco=10d7:b012#0", "", "!"}) {
        EXPECT_EQ(translate_usb_spec(usb, spec), spec);
    }
    // The form is checked before a USB context is made.
    EXPECT_EQ(usb.contexts_made, 0);
}

TEST(LegacySpec, UnresolvableSpecsComeBackUnchanged) {
    FakeUsb none;
    EXPECT_EQ(translate_usb_spec(none, "10d7:b012#0"), "10d7:b012#0");

    FakeUsb failing;
    failing.add(bt_controller(0x10d7, 0xb012, 1, {2}));
    failing.context_fails = true;
    EXPECT_EQ(translate_usb_spec(failing, "10d7:b012#0"), "10d7:b012#0");
    failing.context_fails = false;
    failing.enumeration_fails = true;
    EXPECT_EQ(translate_usb_spec(failing, "10d7:b012#0"), "10d7:b012#0");
    // The context made before the failed enumeration has to be released too.
    EXPECT_EQ(failing.contexts_open, 0);

    FakeUsb missing_library;
    missing_library.available_flag = false;
    missing_library.add(bt_controller(0x10d7, 0xb012, 1, {2}));
    EXPECT_EQ(translate_usb_spec(missing_library, "10d7:b012#0"), "10d7:b012#0");
}

TEST(LegacySpec, UnreadablePositionCountsFirstAsBusZero) {
    FakeUsb usb;
    usb.add(bt_controller(0x10d7, 0xb012, 1, {1}));
    // Without ports the real bus 3 is ignored: the device becomes "0-" and sorts ahead of 1-1.
    usb.add(bt_controller(0x10d7, 0xb012, 3, {2}))->ports.reset();
    EXPECT_EQ(translate_usb_spec(usb, "10d7:b012#0"), "0-");
    EXPECT_EQ(translate_usb_spec(usb, "10d7:b012#0!"), "0-!");
    EXPECT_EQ(translate_usb_spec(usb, "10d7:b012#1"), "1-1");
}

}  // namespace
}  // namespace sensor::usb_radio_pool
