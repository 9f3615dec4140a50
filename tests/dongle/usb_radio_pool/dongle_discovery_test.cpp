/*
 * Runs detect_dongles against a FakeUsb and checks which devices become specs, in what order, and
 * what is logged. A device passes through the exclusion list, the class test, the platform's
 * reading of a trial open and the need for a bus and port path before it is listed. The open
 * counters on the fake devices show at which stage a device was dropped, since a rejected class
 * must not cost an open. Other cases cover failures, which empty the whole result, and the
 * ownership of the USB context.
 */
#include "sensor/dongle/usb_radio_pool/dongle_discovery.h"

#include "tests/dongle/usb_radio_pool/fake_usb.h"
#include "tests/dongle/usb_radio_pool/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sensor::usb_radio_pool {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Order goes by bus, then by the port path compared number by number. Sorting the specs as text
// would put 1-10 before 1-9. A hub port such as 1-1 comes before its child 1-1.4, and both come
// before 1-2.
TEST(DongleDiscovery, SpecsFollowSlotOrderWhateverTheEnumerationOrder) {
    LogCapture log;
    FakeUsb usb;
    usb.add(bt_controller(0x1234, 0x0001, 2, {1}));
    usb.add(bt_controller(0x1234, 0x0002, 1, {10}));
    usb.add(vendor_class_device(0x10d7, 0xb012, 1, {1, 4}));  // known model: forced
    usb.add(bt_controller(0x10d7, 0xb012, 1, {2}));           // known model announcing the class: not forced
    usb.add(bt_controller(0x1234, 0x0003, 1, {1}));
    usb.add(bt_controller(0x1234, 0x0004, 1, {9}));

    const auto result = detect_dongles(usb, "linux");
    EXPECT_THAT(result.specs, ElementsAre("usb:1-1", "usb:1-1.4!", "usb:1-2", "usb:1-9", "usb:1-10", "usb:2-1"));
    // The map is keyed by the full spec, including the forcing mark, while its value joins the ids
    // with the bus and ports and carries no mark.
    EXPECT_THAT(result.topo_map,
                UnorderedElementsAre(Pair("usb:1-1", "usb:1234:0003@1:1"), Pair("usb:1-1.4!", "usb:10d7:b012@1:1.4"),
                                     Pair("usb:1-2", "usb:10d7:b012@1:2"), Pair("usb:1-9", "usb:1234:0004@1:9"),
                                     Pair("usb:1-10", "usb:1234:0002@1:10"), Pair("usb:2-1", "usb:1234:0001@2:1")));
    EXPECT_THAT(log.lines(), IsEmpty());  // no record per device
    // Detection was given no context, so it opened one itself and must have closed it by now.
    EXPECT_EQ(usb.contexts_open, 0);
}

// An expected open count of 0 says the device was turned down before the trial open; 1 says it got
// that far.
struct ClassCase {
    const char* name;
    FakeDevice device;
    std::vector<std::string> specs;
    int opens;
};

// Takes the device by value, so the change is made to a copy. The lambdas passed in capture
// nothing, which lets them convert to a plain function pointer.
FakeDevice with(FakeDevice d, void (*change)(FakeDevice&)) {
    change(d);
    return d;
}

TEST(DongleDiscovery, ExclusionAndClassTestDecideWhatIsOpenedAndListed) {
    const std::vector<ClassCase> cases = {
        {"realtek vendor with the triple", bt_controller(0x0bda, 0x8771, 1, {2}), {}, 0},
        {"excluded model 2b89:6268", bt_controller(0x2b89, 0x6268, 1, {2}), {}, 0},
        {"excluded model 0b05:190e", bt_controller(0x0b05, 0x190e, 1, {2}), {}, 0},
        {"class 0, BT triple on a later alternate setting",
         with(vendor_class_device(0x1234, 0x5678, 1, {2}),
              [](FakeDevice& d) {
                  // Device class 0 means that the interfaces define the class, so the decision
                  // falls to the configurations set next.
                  d.device_class = {0, 0, 0};
                  // The Bluetooth triple is the second entry of the second configuration, so a
                  // search that stops at the first configuration or the first entry would miss it.
                  d.configs = {{{0xFF, 0, 0}}, {{0x03, 0, 0}, {0xE0, 0x01, 0x01}}};
              }),
         {"usb:1-2"},
         1},
        {"class 0xFF with a BT interface, unknown model",
         with(vendor_class_device(0x1234, 0x5678, 1, {2}), [](FakeDevice& d) { d.configs = {{{0xE0, 0x01, 0x01}}}; }),
         {},
         0},
        {"class 0xFF with a BT interface, known model",
         with(vendor_class_device(0x33fa, 0x0010, 1, {2}), [](FakeDevice& d) { d.configs = {{{0xE0, 0x01, 0x01}}}; }),
         {"usb:1-2!"},
         1},
        {"class 0, interfaces not Bluetooth",
         with(vendor_class_device(0x1234, 0x5678, 1, {2}),
              [](FakeDevice& d) {
                  d.device_class = {0, 0, 0};
                  // Each entry differs from the Bluetooth triple in one place, the protocol in the
                  // first and the subclass in the second, so all three numbers have to match.
                  d.configs = {{{0xE0, 0x01, 0x02}, {0xE0, 0x02, 0x01}}};
              }),
         {},
         0},
        {"unreadable classes, known model",
         with(bt_controller(0x10d7, 0xb008, 1, {2}), [](FakeDevice& d) { d.class_fail = true; }),
         {"usb:1-2!"},
         1},
        {"unreadable classes, unknown model",
         with(bt_controller(0x1234, 0x5678, 1, {2}), [](FakeDevice& d) { d.class_fail = true; }),
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsb usb;
        // The fake keeps the same shared object that is returned here, so the open counter can be
        // read after detection has finished.
        auto device = usb.add(c.device);
        EXPECT_EQ(detect_dongles(usb, "linux").specs, c.specs);
        EXPECT_EQ(device->opens, c.opens);
    }
}

// A refused open still counts as a dongle on win32, but not on linux or freebsd. On darwin the
// device is listed with no trial open, so even a scripted error does not matter.
TEST(DongleDiscovery, TrialOpenIsReadByThePlatformsRules) {
    struct Row {
        const char* platform;
        UsbOpenResult open;
        bool listed;
        int opens;
    };
    const std::vector<Row> rows = {
        {"linux", UsbOpenResult::Opened, true, 1},       {"linux", UsbOpenResult::AccessDenied, false, 1},
        {"linux", UsbOpenResult::OtherError, false, 1},  {"win32", UsbOpenResult::Opened, true, 1},
        {"win32", UsbOpenResult::AccessDenied, true, 1}, {"win32", UsbOpenResult::OtherError, false, 1},
        {"darwin", UsbOpenResult::OtherError, true, 0},  {"freebsd", UsbOpenResult::AccessDenied, false, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.platform) + " " + std::to_string(static_cast<int>(row.open)));
        FakeUsb usb;
        auto device = usb.add(bt_controller(0x1234, 0x5678, 1, {3}));
        // Set after adding the device, which works because the fake USB library reads this same
        // object at each call.
        device->open_result = row.open;
        EXPECT_EQ(detect_dongles(usb, row.platform).specs.size(), row.listed ? 1u : 0u);
        EXPECT_EQ(device->opens, row.opens);
    }
}

TEST(DongleDiscovery, CandidateWithoutTopologyIsLeftOutWithAWarning) {
    LogCapture log;
    FakeUsb usb;
    auto no_ports = usb.add(bt_controller(0x10d7, 0xb012, 1, {}));
    // Passing an empty port list is not the same as having none: the reset turns the list into
    // nullopt, the value for ports that cannot be read.
    no_ports->ports.reset();
    // Bus 0 is treated like a missing bus number, although the port path is present.
    usb.add(bt_controller(0x33fa, 0x0001, 0, {3}));  // bus 0
    usb.add(bt_controller(0x1234, 0x5678, 2, {3}));
    const auto result = detect_dongles(usb, "linux");
    // The device with a full path is still listed, so a missing topology drops one device and does
    // not fail the detection.
    EXPECT_THAT(result.specs, ElementsAre("usb:2-3"));
    EXPECT_THAT(result.topo_map, ElementsAre(Pair("usb:2-3", "usb:1234:5678@2:3")));
    EXPECT_THAT(log.warnings(), ElementsAre("USB dongle 10d7:b012 topology unavailable, skipped",
                                            "USB dongle 33fa:0001 topology unavailable, skipped"));
}

TEST(DongleDiscovery, AnyFailureGivesTheEmptyResultAndClosesTheOwnContext) {
    {
        LogCapture log;
        FakeUsb usb;
        usb.add(bt_controller(0x1234, 0x5678, 1, {2}));
        // The healthy device at 1-2 is lost as well: one read error discards the whole result, so
        // a caller cannot mistake a partial list for the full set.
        usb.add(bt_controller(0x1234, 0x5679, 1, {3}))->ids_fail = true;
        const auto result = detect_dongles(usb, "linux");
        EXPECT_THAT(result.specs, IsEmpty());
        EXPECT_THAT(result.topo_map, IsEmpty());
        EXPECT_TRUE(result.failed);  // unknown, not "no dongle"
        EXPECT_THAT(log.warnings(), ElementsAre("USB dongle detection failed: LIBUSB_ERROR_IO"));
        EXPECT_EQ(usb.contexts_made, 1);
        // One context made and none left open shows that it is closed on the failure path too.
        EXPECT_EQ(usb.contexts_open, 0);
    }
    {
        LogCapture log;
        FakeUsb usb;
        // Here the error comes from opening the context, before there is a device to look at, and
        // it is reported in the same form.
        usb.context_fails = true;
        const auto result = detect_dongles(usb, "linux");
        EXPECT_THAT(result.specs, IsEmpty());
        EXPECT_TRUE(result.failed);
        EXPECT_THAT(log.warnings(), ElementsAre("USB dongle detection failed: LIBUSB_ERROR_NO_MEM"));
    }
    {
        LogCapture log;
        FakeUsb usb;
        // With the library absent, the plugged-in device must not be touched: no context is made
        // and no open is tried.
        usb.available_flag = false;
        auto device = usb.add(bt_controller(0x1234, 0x5678, 1, {2}));
        const auto result = detect_dongles(usb, "linux");
        EXPECT_THAT(result.specs, IsEmpty());
        EXPECT_FALSE(result.failed);  // no binding is no dongle, not a failed enumeration
        EXPECT_THAT(log.lines(), ElementsAre(Pair(LEVEL_INFO, "libusb-1.0 not installed, skip USB dongle detection")));
        EXPECT_EQ(device->opens, 0);
        EXPECT_EQ(usb.contexts_made, 0);
    }
}

TEST(DongleDiscovery, AGivenContextIsUsedAndLeftOpen) {
    FakeUsb usb;
    usb.add(bt_controller(0x1234, 0x5678, 1, {2}));
    // A borrowed context is left out of the made and open counters, so a count of 0 below means
    // detection made none of its own.
    auto context = usb.borrowed_context();
    EXPECT_THAT(detect_dongles(usb, "linux", context.get()).specs, ElementsAre("usb:1-2"));
    EXPECT_EQ(usb.contexts_made, 0);
    EXPECT_THAT(detect_dongles(usb, "linux", context.get()).specs, ElementsAre("usb:1-2"));  // still usable
    // Both calls enumerated through the borrowed context, so the second did not reuse the first
    // result.
    EXPECT_EQ(usb.enumerations, 2);
}

TEST(DongleDiscovery, NoDevicesGivesEmptyListAndMap) {
    FakeUsb usb;
    const auto result = detect_dongles(usb, "linux");
    EXPECT_THAT(result.specs, IsEmpty());
    EXPECT_THAT(result.topo_map, IsEmpty());
}

}  // namespace
}  // namespace sensor::usb_radio_pool
