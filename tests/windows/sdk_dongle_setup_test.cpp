// The dongle setup as an application calls it, through the kit's DLL: the DLL looks for its
// scripts in "tools" beside itself. Wine runs no PowerShell script (its powershell.exe does
// nothing and exits 0), so scripts that are found answer with no usable data, while missing
// ones would be named as missing. installed_dll_test.sh runs this beside the installed DLL too.
#include "kelvana/device_hub.h"
#include "kelvana/trace_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The records the application's sink receives, on the kit's logging thread.
class ApplicationLog {
public:
    ApplicationLog() {
        sensor::TraceLog::set_application_sink([this](const sensor::LogRecord& r) {
            std::lock_guard lock(_mutex);
            _messages.push_back(r.message);
            _arrived.notify_all();
        });
    }
    ~ApplicationLog() { sensor::TraceLog::set_application_sink({}); }

    // Every record up to the first that holds `text` (records arrive in the order they were made).
    std::vector<std::string> until(const std::string& text) {
        std::unique_lock lock(_mutex);
        const auto seen = [&] {
            for (const auto& m : _messages)
                if (m.find(text) != std::string::npos) return true;
            return false;
        };
        // Only a record that never comes waits this long.
        _arrived.wait_for(lock, std::chrono::minutes(2), seen);
        return _messages;
    }

private:
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<std::string> _messages;
};

TEST(SdkDongleSetup, TheDllFindsItsScriptsBesideItself) {
    ApplicationLog log;
    const std::string still_not_accessible =
        "driver installed but the dongle is still not accessible; replug the dongle and check again";
    const std::string result = sensor::DeviceHub::instance().checkSetupDongle();
    // The rebind script ran (and did nothing); a missing one answers "dongle setup script not found: ...".
    EXPECT_EQ(result, "Error: " + still_not_accessible);
    // The status script ran too, and printed nothing. The answer's reason is the last record logged.
    const auto messages = log.until(result.starts_with("Error: ") ? result.substr(7) : result);
    EXPECT_THAT(messages, Contains(StartsWith("[UsbRadioPool] PnP dongle status check returned no usable data (exit 0): ")));
    EXPECT_THAT(messages, Not(Contains(HasSubstr("script not found"))));
}

}  // namespace
