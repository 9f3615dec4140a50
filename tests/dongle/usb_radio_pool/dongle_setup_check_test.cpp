/*
 * Drives check_setup_dongle through a fake host and checks its one-line answer, the scripts it ran
 * and the warnings it logged. On Linux the path is detection first, then a presence test for known
 * models, then the udev script, then a second detection that decides the answer. Other platforms
 * stop after the first detection. The fake script can open up the devices, leave them closed or
 * fail, which leads to the different endings of the repair. The presence test is also checked
 * alone.
 */
#include "sensor/dongle/usb_radio_pool/dongle_setup_check.h"

#include "tests/dongle/usb_radio_pool/fake_host.h"
#include "tests/dongle/usb_radio_pool/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sensor::usb_radio_pool {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The answer carries this text behind the prefix "Error: ", while the log gets it bare, so both
// checks share the one constant.
const std::string NO_KNOWN_DONGLE =
    "no known USB BLE dongle plugged in (10d7:b008, 10d7:b012, 33fa:0001, 33fa:0010, 33fa:0012)";

// A Linux host running as root, whose udev script (run through the fake runner)
// gives the unopenable dongles permission, as the real rules would.
struct LinuxHost : FakeHost {
    // The hook below captures this. The TempDir members make the host impossible to copy or move,
    // so the captured pointer stays valid as long as the host lives.
    LinuxHost() : FakeHost("linux") {
        root = true;
        add_script("setup_dongle_udev.sh");
        runner->on_run = [this](const std::vector<std::string>&) {
            // Opening up the devices and the script's result are set apart, so a test can have a
            // script that succeeds and yet changes nothing.
            if (script_fixes_access)
                for (auto& d : usb.devices) d->open_result = UsbOpenResult::Opened;
            return script_result;
        };
    }
    bool script_fixes_access = true;
    ProcessOutput script_result{};
};

TEST(DongleSetupCheck, LinuxWithUsableDonglesAnswersAtOnce) {
    for (int count : {1, 2}) {
        LogCapture log;
        LinuxHost fake;
        // Ports start at 1, so two dongles sit at 1-1 and 1-2 and give two distinct specs.
        for (int i = 0; i < count; ++i) fake.usb.add(bt_controller(0x10d7, 0xb012, 1, {i + 1}));
        EXPECT_EQ(check_setup_dongle(fake.host()), "OK: " + std::to_string(count));
        EXPECT_EQ(fake.usb.contexts_made, 1);  // no presence test
        EXPECT_THAT(fake.runner->runs, IsEmpty());
        EXPECT_THAT(log.lines(), IsEmpty());
    }
}

TEST(DongleSetupCheck, LinuxWithoutAKnownDongleListsTheKnownIdsAndRunsNoScript) {
    LogCapture log;
    LinuxHost fake;
    // A Bluetooth controller of another model that cannot be opened does not count.
    fake.usb.add(bt_controller(0x1234, 0x5678, 1, {2}))->open_result = UsbOpenResult::AccessDenied;
    EXPECT_EQ(check_setup_dongle(fake.host()), "Error: " + NO_KNOWN_DONGLE);
    EXPECT_THAT(fake.runner->runs, IsEmpty());
    // The failed trial open of the other model leaves no warning of its own; the missing known
    // dongle is the one thing reported.
    EXPECT_THAT(log.warnings(), ElementsAre(NO_KNOWN_DONGLE));
}

TEST(DongleSetupCheck, LinuxPresenceTestFailureReadsAsNoKnownDongle) {
    LogCapture log;
    LinuxHost fake;
    fake.usb.context_fails = true;
    EXPECT_EQ(check_setup_dongle(fake.host()), "Error: " + NO_KNOWN_DONGLE);
    // Detection and the presence test each try to open a context and each log their own failure.
    // The check then goes on as if no known dongle were there.
    EXPECT_THAT(log.warnings(), ElementsAre("USB dongle detection failed: LIBUSB_ERROR_NO_MEM",
                                            "USB dongle presence check failed: LIBUSB_ERROR_NO_MEM", NO_KNOWN_DONGLE));
    EXPECT_THAT(fake.runner->runs, IsEmpty());
}

TEST(DongleSetupCheck, LinuxRepairRunsForAnUnopenableKnownDongle) {
    {
        LogCapture log;
        LinuxHost fake;
        // One dongle announces a vendor class and the other the Bluetooth class. Neither can be
        // opened at first, so the count of 2 has to come from the detection after the script.
        fake.usb.add(vendor_class_device(0x10d7, 0xb012, 1, {2}))->open_result = UsbOpenResult::AccessDenied;
        fake.usb.add(bt_controller(0x33fa, 0x0012, 1, {3}))->open_result = UsbOpenResult::AccessDenied;
        EXPECT_EQ(check_setup_dongle(fake.host()), "OK: 2");
        // The script runs once for the host, not once per dongle.
        ASSERT_EQ(fake.runner->runs.size(), 1u);
        EXPECT_EQ(fake.runner->runs[0], (std::vector<std::string>{"sh", (fake.tools.path() / "setup_dongle_udev.sh").string()}));
        EXPECT_THAT(log.warnings(), IsEmpty());
    }
    {
        LogCapture log;
        LinuxHost fake;
        // The script still reports success here, so the error must come from detecting again and
        // not from an exit code.
        fake.script_fixes_access = false;
        fake.usb.add(bt_controller(0x10d7, 0xb012, 1, {2}))->open_result = UsbOpenResult::AccessDenied;
        const std::string still = "udev rules installed but the dongle is still not accessible; replug the dongle and check again";
        EXPECT_EQ(check_setup_dongle(fake.host()), "Error: " + still);
        EXPECT_THAT(log.warnings(), ElementsAre(still));
    }
    {
        LogCapture log;
        LinuxHost fake;
        // The first field is the exit code and the last the error output. Its trailing newline is
        // gone from the message expected below.
        fake.script_result = {4, "", "udevadm: permission denied\n"};
        fake.usb.add(bt_controller(0x10d7, 0xb012, 1, {2}))->open_result = UsbOpenResult::AccessDenied;
        const std::string failed = "dongle setup script failed (exit 4): udevadm: permission denied";
        EXPECT_EQ(check_setup_dongle(fake.host()), "Error: " + failed);
        EXPECT_THAT(log.warnings(), ElementsAre(failed));
    }
}

TEST(DongleSetupCheck, OtherPlatformsDetectOnly) {
    struct Row {
        const char* platform;
        bool dongle;
        std::string result;
    };
    const std::string macos =
        "no usable USB BLE dongle detected (macOS is driverless; check the dongle is plugged in and not claimed by macOS)";
    const std::vector<Row> rows = {
        {"darwin", true, "OK: 1"},
        {"darwin", false, "Error: " + macos},
        {"freebsd", true, "OK: 1"},
        {"freebsd", false, "Error: check_setup_dongle not supported on freebsd"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.platform) + (row.dongle ? " with dongle" : " without"));
        LogCapture log;
        FakeHost fake(row.platform);
        // The script is in place, so an empty run list shows that the platform, not a missing
        // file, kept it from running.
        fake.add_script("setup_dongle_udev.sh");
        auto device = fake.usb.add(bt_controller(0x10d7, 0xb012, 1, {2}));
        // Turns the device into an unknown model with a vendor class. It stays plugged in and can
        // be opened, but detection no longer takes it for a dongle.
        if (!row.dongle) device->ids = {0x1234, 0x5678}, device->device_class = {0xFF, 0, 0};
        EXPECT_EQ(check_setup_dongle(fake.host()), row.result);
        EXPECT_THAT(fake.runner->runs, IsEmpty());
        // The seven characters cut off are the prefix "Error: ", which the log does not carry.
        if (row.dongle) EXPECT_THAT(log.lines(), IsEmpty());
        else EXPECT_THAT(log.warnings(), ElementsAre(row.result.substr(7)));
    }
}

TEST(DongleSetupCheck, KnownDonglePresenceIgnoresClassExclusionAndOpen) {
    LogCapture log;
    FakeUsb usb;
    // Its class is Bluetooth, yet it is no known model, so the presence test must still say no.
    usb.add(bt_controller(0x0bda, 0x8771, 1, {1}));  // an excluded Bluetooth controller
    EXPECT_FALSE(_known_dongle_plugged(usb));
    auto known = usb.add(vendor_class_device(0x33fa, 0x0001, 1, {2}));
    known->open_result = UsbOpenResult::AccessDenied;
    EXPECT_TRUE(_known_dongle_plugged(usb));
    // Presence is decided without a trial open, which is why the refused access set above makes no
    // difference.
    EXPECT_EQ(usb.total_opens(), 0);
    EXPECT_EQ(usb.contexts_open, 0);

    // The known dongle is still plugged in, but without the library the answer is a quiet no.
    usb.available_flag = false;
    EXPECT_FALSE(_known_dongle_plugged(usb));
    EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace
}  // namespace sensor::usb_radio_pool
