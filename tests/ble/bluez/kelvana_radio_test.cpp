// `kelvana radio` as a user runs it: the radio the worker will use, or what to do without one.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/ble/bluez/mock_bluez.h"

namespace {

// A status of -1 means that the tool could not be started or did not exit normally, so it matches
// no expected status.
struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs the tool through env, so `env` may hold "-u NAME" to unset a variable or "NAME=value" to
// set one, and this process's environment stays as it was. Standard error is merged into the
// output, so messages can be matched on either stream.
ToolRun run_radio(const std::string& env) {
    const std::string cmd = "env " + env + " " + KELVANA_TOOL_PATH + " radio 2>&1";
    ToolRun r;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    // pclose returns a wait status, not an exit code: it has to be unpacked, and a tool killed by
    // a signal has no exit code.
    const int raw = ::pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

TEST(KelvanaRadio, SaysWhichRadioItUsesOrHowToUseTheSimulatedSensors) {
    // The temporary is gone after this statement, but the adapter stays in the mock process for
    // the cases that expect BlueZ.
    bluez_test::MockBluez().add_own_adapter();
    const struct {
        const char* env;
        int status;
        const char* says;
    } cases[] = {
        {"-u KELVANA_SIM_SCENARIO", 0, "radio: BlueZ on the system bus"},
        {"KELVANA_SIM_SCENARIO=headband", 0, "radio: simulated sensors (scenario headband)"},
        {"-u KELVANA_SIM_SCENARIO DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kelvana-test-bus", 1,
         "set KELVANA_SIM_SCENARIO to one of headband, headband-rfstar, armband, mixed"},
        // The worker scans through USB dongles when it has one, whatever the system bus offers.
        {"-u KELVANA_SIM_SCENARIO KELVANA_BLE_BACKEND=bumble KELVANA_BUMBLE_TRANSPORT=usb:0", 0,
         "radio: USB Bluetooth dongle backend (bumble) over usb:0\n"},
        {"-u KELVANA_SIM_SCENARIO KELVANA_BLE_BACKEND=rudiz KELVANA_BUMBLE_TRANSPORT=usb:0", 0,
         "radio: BlueZ on the system bus"},
        {"KELVANA_SIM_SCENARIO=nosuch", 2, "KELVANA_SIM_SCENARIO=nosuch is no scenario"},
    };
    for (const auto& c : cases) {
        const auto r = run_radio(c.env);
        EXPECT_EQ(r.status, c.status) << c.env << "\n" << r.out;
        // A substring match, so other output may surround the text; the entry that ends in a
        // newline also requires the line to end there.
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.env << "\n" << r.out;
    }
}

}  // namespace
