/*
 * Tests how log records of the Bluetooth libraries are carried into the trace log. A test installs
 * the bridge handlers, logs through ExternalLogging, then reads what reached the application sink
 * through BridgeLogs::settled() and counts what a device's buffer holds through ring_of(). Both
 * logging facilities are process-wide, so BridgeLogs resets them before and after a test and has
 * to be created before handlers are installed or profiles registered.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kelvana/trace_log.h"
#include "sensor/dongle/usb_radio_pool/stack_log_bridge.h"

namespace sensor::usb_radio_pool {
namespace {

using namespace std::chrono_literals;

// Every record the kit's logging hands on, with its logger; waits on a sentinel so a
// record that was dropped is known to be absent.
class BridgeLogs {
public:
    BridgeLogs() {
        detail::reset_trace_log_for_tests();
        ExternalLogging::instance().clear_for_tests();
        TraceLog::set_log_dir(std::nullopt, false);
        TraceLog::set_application_sink([this](const LogRecord& r) {
            std::lock_guard lock(_mu);
            _records.push_back(r);
        });
    }
    ~BridgeLogs() {
        // The sink captures this object, so it is removed before the record list and its mutex are
        // destroyed.
        TraceLog::set_application_sink({});
        ExternalLogging::instance().clear_for_tests();
        detail::reset_trace_log_for_tests();
    }
    // The records up to a sentinel written now (all earlier records have passed by then).
    std::vector<LogRecord> settled() {
        // The counter makes the text unique, so a later call cannot stop at an earlier call's
        // sentinel.
        const std::string sentinel = "sentinel " + std::to_string(++_sentinels);
        TraceLog::i("Test", sentinel);
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < give_up) {
            {
                std::lock_guard lock(_mu);
                for (size_t i = 0; i < _records.size(); ++i)
                    if (_records[i].message == "[Test] " + sentinel) {
                        std::vector<LogRecord> out(_records.begin(), _records.begin() + static_cast<long>(i));
                        // Removes the sentinel along with the records before it; records behind it
                        // stay for the next call.
                        _records.erase(_records.begin(), _records.begin() + static_cast<long>(i) + 1);
                        return out;
                    }
            }
            std::this_thread::sleep_for(2ms);
        }
        // The failure is recorded without stopping the test, so the empty list returned next
        // cannot pass for a quiet log.
        ADD_FAILURE() << "logging never caught up";
        return {};
    }

private:
    std::mutex _mu;
    std::vector<LogRecord> _records;
    int _sentinels = 0;
};

ExternalLogRecord record(std::string logger, int level, std::string message) {
    // The lambda owns a copy of the text, so the record can be formatted after this function has
    // returned.
    return {std::move(logger), level, [message] { return message; }, std::nullopt};
}

// An unregistered address and an empty buffer both give 0, so only a non-zero count proves that a
// record arrived.
size_t ring_of(const std::string& mac) { return detail::profile_buffer_size(mac).value_or(0); }

TEST(StackLogBridge, InstallingTwiceAttachesOneHandlerBesideOthers) {
    BridgeLogs logs;
    struct Console : ExternalLogHandler {
        int seen = 0;
        void emit(const ExternalLogRecord&) override { ++seen; }
    };
    auto console = std::make_shared<Console>();
    ExternalLogging::instance().add_handler("rudiz", console);
    patch_rudiz_scan_logging();
    patch_rudiz_scan_logging();
    _patch_bumble_logging();
    _patch_bumble_logging();
    // Two handlers are the console and one bridge; a second bridge would deliver records twice.
    EXPECT_EQ(ExternalLogging::instance().handlers("rudiz").size(), 2u);
    EXPECT_EQ(ExternalLogging::instance().handlers("bumble").size(), 1u);
    EXPECT_EQ(ExternalLogging::instance().handlers("sensor.rudiz_bumble").size(), 1u);
    ExternalLogging::instance().log(record("rudiz.backends", LEVEL_INFO, "x"));
    EXPECT_EQ(console->seen, 1);  // the library's own output stays
}

TEST(StackLogBridge, NativeRecordsGoToControllerOrNamedDeviceElseNowhere) {
    BridgeLogs logs;
    TraceLog::register_profile("AA:BB:CC:DD:EE:FF");
    patch_rudiz_scan_logging();
    auto& facility = ExternalLogging::instance();

    facility.log(record("rudiz.scanner", LEVEL_ERROR, "found AA:BB:CC:DD:EE:FF"));    // scan logger: controller
    facility.log(record("rudiz.client", 35, "write to aa-bb-cc-dd-ee-ff failed"));   // device, level kept
    facility.log(record("rudiz.client", LEVEL_WARNING, "adapter reset"));            // names nobody: dropped
    auto seen = logs.settled();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].logger, "kelvana_controller");
    EXPECT_EQ(seen[0].message, "[rudiz.scanner] found AA:BB:CC:DD:EE:FF");
    // The scan record was logged as ERROR and comes out as INFO, while the client record below
    // keeps its 35.
    EXPECT_EQ(seen[0].level, LEVEL_INFO);
    EXPECT_EQ(seen[1].message, "[rudiz.client] write to aa-bb-cc-dd-ee-ff failed");
    EXPECT_EQ(seen[1].level, 35);
    // Both delivered records name this address, but only the client's is buffered for the device;
    // the scan record went to the controller instead.
    EXPECT_EQ(ring_of("AA:BB:CC:DD:EE:FF"), 1u);
}

TEST(StackLogBridge, HostRecordsAreMappedAndRoutedByAddress) {
    BridgeLogs logs;
    // Registration order matters here: the record naming both addresses has AA:BB first in its
    // text, yet goes to 11:22 because that profile was registered first.
    TraceLog::register_profile("11:22:33:44:55:66");
    TraceLog::register_profile("AA:BB:CC:DD:EE:FF");
    _patch_bumble_logging();
    auto& facility = ExternalLogging::instance();

    // In-between levels take the kit level below them, so 35 becomes WARNING and not ERROR, and
    // even 5 still comes out as DEBUG.
    const std::pair<int, int> levels[] = {{50, LEVEL_ERROR}, {35, LEVEL_WARNING}, {25, LEVEL_INFO}, {15, LEVEL_DEBUG},
                                          {5, LEVEL_DEBUG}};
    for (const auto& [in, out] : levels) EXPECT_EQ(bumble_level_to_kit(in), out) << in;

    facility.log(record("bumble.host", 35, "HCI command failed"));                       // common log, WARNING
    facility.log(record("bumble.gatt_client", LEVEL_INFO, "link AABBCCDDEEFF/P up"));     // device, no separators
    facility.log(record("bumble.gatt_client", LEVEL_INFO, "AA.BB.CC.DD.EE.FF unknown"));  // dots: not found
    facility.log(record("sensor.rudiz_bumble.client", LEVEL_INFO,
                        "aa:bb:cc:dd:ee:ff and 11:22:33:44:55:66"));                        // first registered wins
    facility.log(record("bumble.gatt_client", LEVEL_INFO, "discovering services of AA:BB:CC:DD:EE:FF"));
    auto seen = logs.settled();
    // All five arrive: unlike the native client's records, host records that match no device are
    // kept in the common log.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].message, "[bumble.host] HCI command failed");
    EXPECT_EQ(seen[0].level, LEVEL_WARNING);
    EXPECT_EQ(seen[4].logger, "kelvana_controller");  // scan-related wins over the address
    // Only the address without separators counts here; the dotted, the two-address and the service
    // discovery records went elsewhere.
    EXPECT_EQ(ring_of("AA:BB:CC:DD:EE:FF"), 1u);
    EXPECT_EQ(ring_of("11:22:33:44:55:66"), 1u);
}

TEST(StackLogBridge, RecordThatFailsToFormatIsLostQuietly) {
    BridgeLogs logs;
    _patch_bumble_logging();
    // The message is built only when a handler asks for it, so the exception arises inside the
    // bridge.
    ExternalLogRecord broken{"bumble.host", LEVEL_ERROR, [] () -> std::string { throw std::runtime_error("bad args"); },
                             std::nullopt};
    // The scan check needs the message text too and answers false when it cannot be built.
    EXPECT_FALSE(_record_scan_related(broken));
    EXPECT_NO_THROW(ExternalLogging::instance().log(broken));
    EXPECT_TRUE(logs.settled().empty());
}

}  // namespace
}  // namespace sensor::usb_radio_pool
