/*
 * Tests the Windows check that counts usable dongles, compares them with what the PnP status
 * script reports, and runs the recovery or driver script when they differ. WindowsHost plays both
 * scripts: it notes the order of calls, returns prepared answers and changes how many fake USB
 * devices can be opened. FlowCases walks whole runs and compares the result text, the calls and
 * the warnings. The later tests cover odd device entries, the messages of the single repair steps
 * and a refused elevation prompt.
 */
#include "sensor/dongle/usb_radio_pool/windows_dongle_setup.h"

#include "tests/dongle/usb_radio_pool/fake_host.h"
#include "tests/dongle/usb_radio_pool/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sensor::usb_radio_pool {
namespace {

using namespace testing;
using ::testing::ElementsAreArray;

// A Windows host run by an administrator, whose scripts act on the fake USB library:
// the usable dongle count is set by what each script "repaired".
struct WindowsHost : FakeHost {
    // Must not be empty when a status query runs, since at() would then throw; cases without
    // answers remove the status script instead.
    std::vector<std::string> pnp_answers;  // one per status query; the last one repeats
    size_t next_answer = 0;
    // -1 is the marker for no change because 0 is a real outcome, a repair that leaves no dongle
    // usable.
    int after_recover = -1;                // usable count after each script (-1: unchanged)
    int after_rebind = -1;
    int rebind_exit = 0;
    std::string rebind_err;
    std::vector<std::string> calls;

    WindowsHost() : FakeHost("win32") {
        admin = true;
        add_script("check_dongle_status.ps1");
        add_script("setup_dongle_winusb.ps1");
        // The lambda captures this, so a copied or moved host would still record into the original
        // object.
        runner->on_run = [this](const std::vector<std::string>& argv) {
            // Position 5 is the script path in the direct "powershell -NoProfile -ExecutionPolicy
            // Bypass -File script" command. The elevated command has only four arguments, so tests
            // without administrator rights must replace this handler.
            const std::string script = fs::path(argv.at(5)).filename().string();
            const std::string arg = argv.size() > 6 ? argv[6] : "";
            if (script == "check_dongle_status.ps1" && arg == "-Json") {
                calls.push_back("status");
                // The index stops at the last answer: with two answers, queries one to four get 0,
                // 1, 1, 1.
                const std::string answer = pnp_answers.at(std::min(next_answer++, pnp_answers.size() - 1));
                return ProcessOutput{0, answer, ""};
            }
            if (arg == "-Recover") {
                calls.push_back("recover");
                if (after_recover >= 0) set_usable(after_recover);
                return ProcessOutput{0, "", ""};
            }
            calls.push_back("rebind");
            if (after_rebind >= 0) set_usable(after_rebind);
            return ProcessOutput{rebind_exit, "", rebind_err};
        };
    }
    // Fills the fake bus to four devices once, then only changes which of them open, so scripts
    // can call it again. A count of 1 opens the first device and makes the other three fail.
    void set_usable(int count) {
        while (usb.devices.size() < 4) usb.add(bt_controller(0x10d7, 0xb012, 1, {static_cast<int>(usb.devices.size()) + 1}));
        for (size_t i = 0; i < usb.devices.size(); ++i)
            usb.devices[i]->open_result = static_cast<int>(i) < count ? UsbOpenResult::Opened : UsbOpenResult::OtherError;
    }
};

const std::string STILL_NOT_ACCESSIBLE =
    "driver installed but the dongle is still not accessible; replug the dongle and check again";
const std::string NOTICE = " USB BLE dongle(s) unusable and could not be recovered: ";

struct FlowCase {
    const char* name;
    int usable;
    std::vector<std::string> pnp;  // empty: no status script
    int after_recover;
    int after_rebind;
    int rebind_exit;
    std::vector<std::string> calls;
    std::string result;
    // True when the result is also written as a warning, without its "Error: " part.
    bool result_logged;
};

// The order under test is status, recovery, status, rebind, status, with steps left out when no
// listed device needs them. Recovery answers a problem code, rebinding answers a driver other than
// WinUSB.
TEST(WindowsDongleSetup, FlowCases) {
    // In these raw strings the double backslash is a JSON escape, so the parsed id has single
    // ones, as do the expected texts below.
    const std::string disabled_winusb = R"({"instance_id":"USB\\VID_10D7&PID_B012\\A","problem":22,"service":"WinUSB"})";
    // The lower-case service name still counts as WinUSB: no case lists this device as unusable or
    // rebinds because of it.
    const std::string healthy_winusb = R"({"instance_id":"USB\\VID_10D7&PID_B012\\B","problem":0,"service":"winusb"})";
    // A null problem code means healthy, so only the driver is at fault and recovery is skipped.
    const std::string healthy_other = R"({"instance_id":"USB\\VID_10D7&PID_B012\\C","problem":null,"service":"BTHUSB"})";
    // The notice counts the total minus the usable dongles: 3 reported with 1 usable gives "2 of
    // 3". A failed rebind is an error only when nothing is usable; with one usable dongle the
    // result stays OK with a notice, after one more status query. In the last case the code is the
    // string "43" and the service is missing, so both repairs run, and the absent id is printed as
    // "None".
    const std::vector<FlowCase> cases = {
        {"no status script, one usable", 1, {}, -1, -1, 0, {}, "OK: 1", false},
        {"no status script, rebind makes one usable", 0, {}, -1, 1, 0, {"rebind"}, "OK: 1", false},
        {"counts equal: nothing runs despite problem codes", 2,
         {R"({"total":2,"devices":[)" + disabled_winusb + "," + disabled_winusb + "]}"}, -1, -1, 0, {"status"}, "OK: 2", false},
        {"total 0 and none usable: rebind fallback", 0, {R"({"total":0,"devices":[]})"}, -1, 1, 0,
         {"status", "rebind", "status"}, "OK: 1", false},
        {"disabled dongle on WinUSB: recovery only", 0, {R"({"total":1,"devices":)" + disabled_winusb + "}",
                                                          R"({"total":1,"devices":[)" + healthy_winusb + "]}"},
         1, -1, 0, {"status", "recover", "status"}, "OK: 1", false},
        {"one stays disabled: notice names it", 1,
         {R"({"total":2,"devices":[)" + healthy_winusb + "," + disabled_winusb + "]}"}, -1, -1, 0,
         {"status", "recover", "status"},
         "OK: 1\n1 of 2" + NOTICE + "USB\\VID_10D7&PID_B012\\A (device error, problem code 22)", true},
        {"rebind fails while one is usable: notice names the driver", 1,
         {R"({"total":2,"devices":[)" + healthy_winusb + "," + healthy_other + "]}"}, -1, -1, 1,
         {"status", "rebind", "status"},
         "OK: 1\n1 of 2" + NOTICE + "USB\\VID_10D7&PID_B012\\C (driver not switched to WinUSB)", true},
        {"two unusable entries joined in order", 1,
         {R"({"total":3,"devices":[)" + disabled_winusb + "," + healthy_winusb + "," + healthy_other + "]}"}, -1, -1, 1,
         {"status", "recover", "status", "rebind", "status"},
         "OK: 1\n2 of 3" + NOTICE +
             "USB\\VID_10D7&PID_B012\\A (device error, problem code 22); USB\\VID_10D7&PID_B012\\C (driver not switched to WinUSB)",
         true},
        {"pnp sees more but lists nothing", 0, {R"({"total":2,"devices":[]})"}, -1, -1, 0, {"status"},
         "Error: " + STILL_NOT_ACCESSIBLE, true},
        {"rebind finds no dongle", 0, {}, -1, -1, 2, {"rebind"},
         "Error: no USB BLE dongle found by the setup script, plug one in and retry", true},
        {"second status query fails: the first view stays", 1,
         {R"({"total":2,"devices":[)" + healthy_winusb + "," + disabled_winusb + "]}", "not json"}, -1, -1, 0,
         {"status", "recover", "status"},
         "OK: 1\n1 of 2" + NOTICE + "USB\\VID_10D7&PID_B012\\A (device error, problem code 22)", true},
        {"healthy entry on another driver, rebind fails, none usable", 0, {R"({"total":1,"devices":[{"service":"usbccgp"}]})"}, -1, -1, 1,
         {"status", "rebind"}, "Error: dongle setup script failed (exit 1)", true},
        {"entry without instance id", 1, {R"({"total":2,"devices":[{"problem":"43"}]})"}, -1, -1, 0,
         {"status", "recover", "status", "rebind", "status"}, "OK: 1\n1 of 2" + NOTICE + "None (device error, problem code 43)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so warnings of one case cannot satisfy the next.
        LogCapture log;
        WindowsHost fake;
        // An empty answer list stands for a missing script, which the module must report without
        // launching anything.
        if (c.pnp.empty()) fs::remove(fake.tools.path() / "check_dongle_status.ps1");
        fake.pnp_answers = c.pnp;
        fake.set_usable(c.usable);
        fake.after_recover = c.after_recover;
        fake.after_rebind = c.after_rebind;
        fake.rebind_exit = c.rebind_exit;
        EXPECT_EQ(_check_setup_dongle_windows(fake.host()), c.result);
        EXPECT_THAT(fake.calls, ElementsAreArray(c.calls));
        // Each status query without a status says why, before the result.
        const std::string no_status_script =
            "dongle check script not found: " + (fake.tools.path() / "check_dongle_status.ps1").string();
        if (c.pnp.empty()) {
            EXPECT_THAT(log.warnings(), ::testing::Contains(no_status_script));
        }
        std::vector<std::string> expected_warnings;
        // Cuts the 7 characters of "Error: ", which belong to the returned text but not to the
        // logged one.
        if (c.result_logged) expected_warnings.push_back(c.result.starts_with("Error: ") ? c.result.substr(7) : c.result);
        // Status warnings are taken over from the log itself and put in front. The comparison
        // below therefore fixes their place before the result and rules out other warnings, but
        // not how many there are.
        for (const auto& w : log.warnings())
            if (w.starts_with("PnP dongle status check returned no usable data") || w == no_status_script)
                expected_warnings.insert(expected_warnings.begin(), w);
        EXPECT_THAT(log.warnings(), ElementsAreArray(expected_warnings));
    }
}

TEST(WindowsDongleSetup, EntriesThatAreNotObjectsAreCountedButNeverJudged) {
    LogCapture log;
    WindowsHost fake;
    fake.set_usable(1);
    // Total 4 with 1 usable gives "3 of 4", although only the one object can be named. The number,
    // the string and the null must not break the reading of its fields.
    fake.pnp_answers = {R"({"total":4,"devices":[7,"USB\\X",null,{"instance_id":"A","problem":22,"service":"WinUSB"}]})"};
    EXPECT_EQ(_check_setup_dongle_windows(fake.host()),
              "OK: 1\n3 of 4" + NOTICE + "A (device error, problem code 22)");
    EXPECT_THAT(fake.calls, ElementsAreArray({"status", "recover", "status"}));

    WindowsHost scalar;  // a "devices" member that is a lone number
    scalar.set_usable(1);
    scalar.pnp_answers = {R"({"total":2,"devices":5})"};
    // Two are reported and one is usable, but with no entry to judge there is neither a repair nor
    // a notice.
    EXPECT_EQ(_check_setup_dongle_windows(scalar.host()), "OK: 1");
    EXPECT_THAT(scalar.calls, ElementsAreArray({"status"}));
}

TEST(WindowsDongleSetup, RepairScriptResults) {
    struct Row {
        const char* script;
        int exit;
        std::string err;
        bool ok;
        std::string message;
    };
    // Exit code 0 succeeds whatever stderr says. Setup's exit code 2 has its own fixed text and
    // drops the script's output; other codes append the trimmed output after a colon, or nothing
    // when it is empty.
    const std::vector<Row> rows = {
        {"setup", 0, "noise", true, ""},
        {"setup", 2, "no device", false, "no USB BLE dongle found by the setup script, plug one in and retry"},
        {"setup", 1, "", false, "dongle setup script failed (exit 1)"},
        {"setup", 5, " pnputil failed \n", false, "dongle setup script failed (exit 5): pnputil failed"},
        {"recover", 0, "", true, ""},
        {"recover", 3, "Enable-PnpDevice failed", false, "dongle status recovery failed (exit 3): Enable-PnpDevice failed"},
        {"recover", 1, "", false, "dongle status recovery failed (exit 1)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.script) + " " + std::to_string(row.exit));
        WindowsHost fake;
        fake.runner->on_run = [&](const auto&) { return ProcessOutput{row.exit, "", row.err}; };
        const auto result = std::string(row.script) == "setup" ? _setup_dongle_windows(fake.host())
                                                               : _recover_dongle_status_windows(fake.host());
        EXPECT_EQ(result, std::make_pair(row.ok, row.message));
    }
    WindowsHost missing;
    fs::remove(missing.tools.path() / "setup_dongle_winusb.ps1");
    fs::remove(missing.tools.path() / "check_dongle_status.ps1");
    EXPECT_EQ(_setup_dongle_windows(missing.host()),
              std::make_pair(false, "dongle setup script not found: " + (missing.tools.path() / "setup_dongle_winusb.ps1").string()));
    EXPECT_EQ(_recover_dongle_status_windows(missing.host()),
              std::make_pair(false, "dongle check script not found: " + (missing.tools.path() / "check_dongle_status.ps1").string()));
    // A missing script has to be noticed before the launch, so no process may have been started.
    EXPECT_TRUE(missing.runner->runs.empty());
}

TEST(WindowsDongleSetup, RefusedElevationReportsThePromptsMessage) {
    LogCapture log;
    WindowsHost fake;
    // Without administrator rights the setup script goes through the elevated command, whose shape
    // the default handler cannot read.
    fake.admin = false;
    fake.set_usable(0);
    fs::remove(fake.tools.path() / "check_dongle_status.ps1");
    // Writes no log file, as when the prompt is declined, so the message has to come from stderr
    // with its line ending trimmed.
    fake.runner->on_run = [](const auto&) {
        return ProcessOutput{1, "", "Start-Process : The operation was canceled by the user.\r\n"};
    };
    const std::string message = "dongle setup script failed (exit 1): Start-Process : The operation was canceled by the user.";
    EXPECT_EQ(_check_setup_dongle_windows(fake.host()), "Error: " + message);
    // The exact list also shows that the status is not queried again after a failed rebind with
    // nothing usable.
    EXPECT_THAT(log.warnings(),
                ::testing::ElementsAre("dongle check script not found: " + (fake.tools.path() / "check_dongle_status.ps1").string(), message));
}

}  // namespace
}  // namespace sensor::usb_radio_pool
