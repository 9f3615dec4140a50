// The facade's level operations and where each record lands.
#include "trace_log_fixture.h"

#include "sensor/base/trace_log/trace_log_state.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace sensor {
namespace {

using testing::count_lines;
using testing::read_lines;
namespace fs = std::filesystem;

// The common log is already open when a test body starts. Tests log through the facade, then read
// the files back after stopping it.
class RoutingTest : public testing::TraceLogTest {
protected:
    // Common log open in root/logs; returns its lines after closing everything.
    std::vector<std::string> common_lines() {
        // Logging stops before the file is read, so a test calls this only after its last record
        // for the common log.
        TraceLog::stop();
        return read_lines(common);
    }
    void SetUp() override {
        // The base set-up must come first: it creates root and resets the logging state, which
        // would undo a log opened before it.
        TraceLogTest::SetUp();
        common = open_common_in(root / "logs");
    }
    std::string common;
};

TEST_F(RoutingTest, LevelOperationsWriteTheirLevelNameAndTaggedMessage) {
    // The fixture leaves data records off, so without this call the [DATA] line would be missing.
    TraceLog::set_data_log_enabled(true);
    TraceLog::d("T", "debug");
    TraceLog::data("T", "data");
    TraceLog::i("T", "info");
    TraceLog::w("T", "warn");
    TraceLog::e("T", "err");
    TraceLog::controller("Ctl", "ctl");
    const auto lines = common_lines();
    // The fake clock stands at 05:06:07 plus 89900 microseconds. The expected fraction is .089, so
    // the milliseconds are cut off, not rounded to .090.
    const char* expected[] = {
        "2025-03-04 05:06:07.089 [DEBUG] [kelvana] [T] debug",
        "2025-03-04 05:06:07.089 [DATA] [kelvana] [T] data",
        "2025-03-04 05:06:07.089 [INFO] [kelvana] [T] info",
        "2025-03-04 05:06:07.089 [WARNING] [kelvana] [T] warn",
        "2025-03-04 05:06:07.089 [ERROR] [kelvana] [T] err",
        "2025-03-04 05:06:07.089 [INFO] [kelvana_controller] [Ctl] ctl",
    };
    // Guards the subtraction below: with fewer than six lines the unsigned index would wrap round.
    ASSERT_GE(lines.size(), 6u);
    // Only the last six lines are compared, so lines written earlier, such as when the log opens,
    // do not matter, while the order of the six does.
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(lines[lines.size() - 6 + k], expected[k]);
}

TEST_F(RoutingTest, SwitchedOffDebugAndDataAreFilteredBeforeAnyFormatting) {
    // M1 is registered without a file, so a record that slipped past the filter would show up in
    // its buffer.
    TraceLog::register_profile("M1");
    TraceLog::assign_debug_enabled(false);
    int built = 0;
    // The message is passed as a callable that counts its calls. A count of 0 shows that a
    // filtered record never has its text built.
    const auto make = [&] { ++built; return std::string("lazy"); };
    TraceLog::d("T", make);
    TraceLog::data("T", make, "M1");
    TraceLog::bind("M1").d("T", make);
    TraceLog::d("T", "plain-debug", "M1");
    TraceLog::data("T", "plain-data");
    EXPECT_EQ(built, 0);
    // Zero means registered with nothing buffered; an unregistered device would give nullopt
    // instead.
    EXPECT_EQ(detail::profile_buffer_size("M1"), 0u);

    TraceLog::assign_debug_enabled(true);
    TraceLog::d("T", make);
    EXPECT_EQ(built, 1);
    const auto lines = common_lines();
    EXPECT_EQ(count_lines(lines, "plain-"), 0u);
    EXPECT_EQ(count_lines(lines, "[DEBUG] [kelvana] [T] lazy"), 1u);
}

TEST_F(RoutingTest, LevelLetterTable) {
    // Case and surrounding spaces do not matter. "DATA" comes out as DEBUG, not as the level that
    // TraceLog::data writes, and empty or unknown text falls back to INFO.
    const std::pair<const char*, const char*> cases[] = {
        {"Error", "ERROR"}, {"warn", "WARNING"}, {"  d ", "DEBUG"}, {"INFO", "INFO"},
        {"", "INFO"},       {"DATA", "DEBUG"},   {"x", "INFO"},     {"debug", "DEBUG"},
    };
    // The semicolon keeps the needles apart: without it the one for the empty letter, "level=",
    // would also match the lines of "INFO" and "x", which are written at INFO too.
    for (const auto& [letter, _] : cases) TraceLog::log(letter, "App", std::string("level=") + letter + ";");
    TraceLog::assign_debug_enabled(false);
    // The debug switch must also hold for records whose level comes from a letter.
    TraceLog::log("d", "App", "gated;");
    const auto lines = common_lines();
    for (const auto& [letter, name] : cases) {
        EXPECT_EQ(count_lines(lines, std::string("[") + name + "] [kelvana] [App] level=" + letter + ";"), 1u)
            << '"' << letter << '"';
    }
    EXPECT_EQ(count_lines(lines, "gated;"), 0u);
}

TEST_F(RoutingTest, ExceptionWithTagOnlyRendersTheHandledException) {
    try {
        throw std::out_of_range("index 7");
    } catch (...) {
        // The call is given no exception, so it has to be made inside the handler, where the
        // current exception can still be looked up.
        TraceLog::exception("Dec");
    }
    // The comma operator stops logging first and then yields the path. The text is read whole
    // because this record spans several lines.
    const std::string text = testing::read_text((TraceLog::stop(), common));
    // With no message the first line ends in the space after the tag, and the exception's type and
    // text start on a line of their own.
    EXPECT_NE(text.find("[ERROR] [kelvana] [Dec] \nstd::out_of_range: index 7\n"), std::string::npos) << text;
}

TEST_F(RoutingTest, WhereARecordLands) {
    const std::string open_mac = "AA:BB:CC:DD:EE:01";
    const std::string closed_mac = "AA:BB:CC:DD:EE:02";
    const auto device_file = TraceLog::enable_profile_log(open_mac, (root / "dev.txt").string());
    ASSERT_TRUE(device_file);
    // Registered but given no file yet, so its records have to wait in a buffer.
    TraceLog::register_profile(closed_mac);

    struct Case {
        std::string mac;
        const char* msg;
        bool in_device_file, in_buffer, in_common;
    };
    // An open device file takes the record away from the common log. A registered device without a
    // file gets it buffered and written to the common log as well. Whatever matches no device goes
    // to the common log alone.
    const Case cases[] = {
        {"", "no-mac", false, false, true},
        {"11:22:33:44:55:66", "unregistered", false, false, true},
        {"aa:bb:cc:dd:ee:01", "other-spelling", false, false, true},  // lookups are by exact text
        {open_mac, "open-device", true, false, false},
        {closed_mac, "closed-device", false, true, true},
    };
    for (const Case& c : cases) TraceLog::i("R", c.msg, c.mac);
    EXPECT_EQ(detail::profile_buffer_size(closed_mac), 1u);
    EXPECT_EQ(detail::profile_buffer_size("aa:bb:cc:dd:ee:01"), std::nullopt);  // not registered by a lookup

    const auto common_log = common_lines();
    const auto device_log = read_lines(*device_file);
    for (const Case& c : cases) {
        const std::string needle = std::string("[R] ") + c.msg;
        // Comparing exact counts catches a record written twice as well as one in the wrong file.
        EXPECT_EQ(count_lines(device_log, needle), c.in_device_file ? 1u : 0u) << c.msg;
        EXPECT_EQ(count_lines(common_log, needle), c.in_common ? 1u : 0u) << c.msg;
    }
    EXPECT_EQ(count_lines(device_log, "[INFO] [kelvana.profile." + open_mac + "] [R] open-device"), 1u);

    // The closed device's buffered record is written, under its device logger, when its file opens.
    const auto later = TraceLog::enable_profile_log(closed_mac, (root / "dev2.txt").string());
    TraceLog::stop();
    // The record has to be the first line of the new file. In the common log the same record
    // stands under the logger name kelvana; here it carries the device's.
    EXPECT_EQ(read_lines(*later).front(), "2025-03-04 05:06:07.089 [INFO] [kelvana.profile." + closed_mac + "] [R] closed-device");
}

TEST_F(RoutingTest, BoundForwarderCarriesItsMacAndRegistersIt) {
    const auto log = TraceLog::bind("dev-1");
    // Binding alone registers the device, before any record is sent through the forwarder.
    EXPECT_EQ(TraceLog::registered_profiles(), std::vector<std::string>{"dev-1"});
    const auto path = TraceLog::enable_profile_log("dev-1", (root / "bound.txt").string());
    TraceLog::set_data_log_enabled(true);
    log.d("B", "d");
    log.data("B", "data");
    log.i("B", "i");
    log.w("B", "w");
    log.e("B", "e");
    try {
        throw std::runtime_error("bad");
    } catch (...) {
        log.exception("B");
    }
    // An empty name binds without registering anything, and its records go to the common channel.
    const auto empty = TraceLog::bind("");
    empty.i("B", "unbound");
    EXPECT_EQ(TraceLog::registered_profiles(), std::vector<std::string>{"dev-1"});

    const auto common_log = common_lines();
    const auto device_log = read_lines(*path);
    for (const char* level : {"[DEBUG]", "[DATA]", "[INFO]", "[WARNING]", "[ERROR]"}) {
        // ERROR is expected twice because both e() and exception() write at that level; the
        // exception's first line ends in "[B] " and so matches too. Wrapping one side in
        // std::string makes the comparison one of text, not of pointers.
        EXPECT_EQ(count_lines(device_log, std::string(level) + " [kelvana.profile.dev-1] [B] "), level == std::string("[ERROR]") ? 2u : 1u) << level;
    }
    EXPECT_EQ(count_lines(device_log, "std::runtime_error: bad"), 1u);
    EXPECT_EQ(count_lines(common_log, "[B] unbound"), 1u);
    EXPECT_EQ(count_lines(common_log, "[B] i"), 0u);
}

TEST_F(RoutingTest, RouteExternalMatchesAMacWithAnySeparatorsOrCase) {
    TraceLog::register_profile("-:-");  // normalises to nothing: must never match, though registered first
    TraceLog::register_profile("AA:BB:CC:DD:EE:FF");
    TraceLog::register_profile("11:22:33:44:55:66");
    // Both files are opened before routing, so matched records go to a file and not to a buffer.
    const auto first = TraceLog::enable_profile_log("AA:BB:CC:DD:EE:FF", (root / "first.txt").string());
    const auto second = TraceLog::enable_profile_log("11:22:33:44:55:66", (root / "second.txt").string());

    struct Case {
        const char* text;
        int where;  // 1 first device, 2 second device, 0 common channel
    };
    // Colons, dashes or no separators at all match, and text may follow the address directly, as
    // in "/P". Spaces and dots between the bytes do not match.
    const Case cases[] = {
        {"conn aa-bb-cc-dd-ee-ff up", 1},
        {"conn AA:BB:CC:DD:EE:FF/P", 1},
        {"conn aabbccddeeff", 1},
        {"both 11:22:33:44:55:66 and AA:BB:CC:DD:EE:FF", 1},  // the device registered first wins
        {"peer 11-22-33-44-55-66", 2},
        {"spaces AA BB CC DD EE FF", 0},
        {"dots AA.BB.CC.DD.EE.FF", 0},
        {"no mac here", 0},
    };
    for (const Case& c : cases) TraceLog::route_external("bumble.host", c.text, LEVEL_WARNING);
    // Text that normalises to nothing is contained in every line, so without a special rule this
    // device, being first, would take all of them.
    EXPECT_EQ(detail::profile_buffer_size("-:-"), 0u);

    const auto common_log = common_lines();
    // The order has to agree with the codes in Case::where, which index this array.
    const std::vector<std::string> files[] = {common_log, read_lines(*first), read_lines(*second)};
    for (const Case& c : cases) {
        // Each of the 8 texts is looked for in all 3 files, so a record that also reached a second
        // file fails the test.
        for (int where = 0; where < 3; ++where) {
            EXPECT_EQ(count_lines(files[where], std::string("[WARNING] ") + "[" +
                                  (where == 0 ? "kelvana" : "kelvana.profile." + std::string(where == 1 ? "AA:BB:CC:DD:EE:FF" : "11:22:33:44:55:66")) +
                                  "] [bumble.host] " + c.text),
                      c.where == where ? 1u : 0u)
                << c.text << " in " << where;
        }
    }
}

TEST_F(RoutingTest, RouteExternalToAClosedDeviceBuffersAndReachesTheCommonLog) {
    TraceLog::register_profile("aa:bb:cc:dd:ee:ff");
    // No level is passed, and the record is expected at INFO.
    TraceLog::route_external("gatt", "notify from AA-BB-CC-DD-EE-FF");
    EXPECT_EQ(detail::profile_buffer_size("aa:bb:cc:dd:ee:ff"), 1u);
    EXPECT_EQ(count_lines(common_lines(), "[INFO] [kelvana] [gatt] notify from AA-BB-CC-DD-EE-FF"), 1u);
}

TEST_F(RoutingTest, ApplicationSinkSeesTheCommonChannelButNoDeviceFileRecord) {
    std::vector<std::string> seen;
    TraceLog::set_application_sink([&](const LogRecord& r) { seen.push_back(r.logger + " " + r.message); });
    // M1 has an open file, so its record below bypasses the common channel and with it the sink.
    ASSERT_TRUE(TraceLog::enable_profile_log("M1", (root / "m1.txt").string()));
    TraceLog::i("T", "common");
    TraceLog::controller("Hub", "ctl");
    TraceLog::i("T", "to device file", "M1");
    TraceLog::set_debug_enabled(false);  // no common log file: the application still hears it
    TraceLog::w("T", "closed");
    // A null sink removes the current one. It also has to go before `seen`, which it refers to, is
    // destroyed.
    TraceLog::set_application_sink(nullptr);
    TraceLog::i("T", "after removal");
    EXPECT_EQ(seen, (std::vector<std::string>{"kelvana [T] common", "kelvana_controller [Hub] ctl", "kelvana [T] closed"}));
}

// An application that forwards the kit's lines into its own logging, which hands its lines
// to the kit again, made the sink call itself until the stack ran out.
TEST_F(RoutingTest, ALineTheSinkLogsThroughTheKitReachesTheFileButNotTheSinkAgain) {
    std::vector<std::string> seen;
    TraceLog::set_application_sink([&](const LogRecord& r) {
        seen.push_back(r.message);
        TraceLog::i("App", "seen: " + r.message);
    });
    TraceLog::i("T", "hello");
    // The second record comes from a new thread and must still reach the sink, so holding back
    // nested lines may not outlast the call that caused them. The join makes `seen` complete
    // before it is compared.
    std::thread([] { TraceLog::i("T", "from another thread"); }).join();
    TraceLog::set_application_sink(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"[T] hello", "[T] from another thread"}));
    const auto lines = common_lines();
    EXPECT_EQ(count_lines(lines, "[App] seen: [T] hello"), 1u);
    EXPECT_EQ(count_lines(lines, "[App] seen: [T] from another thread"), 1u);
}

// What the threads of the sink test below have got to.
struct SinkSteps {
    // Guards every flag below; the sink also holds it while it writes its record.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, go = false, removal_waits = false, removed = false, written_after_removal = false;
    // Takes a pointer to member so that one function can raise any flag. All waiters are woken
    // because they wait for different flags.
    void set(bool SinkSteps::*flag) {
        std::lock_guard lock(mutex);
        this->*flag = true;
        changed.notify_all();
    }
    // The predicate runs with the mutex held and must not call set() or wait(). A flag raised
    // before the wait began is seen at once, so no wake-up is lost.
    template <typename Pred>
    void wait(Pred pred) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return pred(*this); });
    }
};

// An application removes its sink and then lets go of what the sink writes into. A call that
// another thread had begun went on after the removal returned and wrote into freed memory.
TEST_F(RoutingTest, ASinkReplacedWhileAnotherThreadRunsItIsDoneWhenTheReplacementReturns) {
    using Steps = SinkSteps;
    Steps steps;
    // Owned apart from the sink, which holds only a raw pointer, so the test can end its lifetime
    // at a chosen moment.
    auto records = std::make_unique<std::vector<LogRecord>>();
    TraceLog::set_application_sink([&steps, into = records.get()](const LogRecord& r) {
        steps.set(&Steps::entered);
        // Keeps this call in flight until the test has seen what the removal does.
        steps.wait([](const Steps& s) { return s.go; });
        // Taken only after set() and wait(), which lock the same mutex themselves.
        std::lock_guard lock(steps.mutex);
        steps.written_after_removal = steps.removed;
        into->push_back(r);
    });
    // The hook tells the test that the removal has begun to wait, so no sleep is needed to catch
    // that moment.
    trace_log_detail::state().application_sink.set_wait_hook([&] { steps.set(&Steps::removal_waits); });

    std::thread logging([] { TraceLog::i("T", "in flight"); });
    // Without this wait the removal could win the race, and the record would never enter the sink.
    steps.wait([](const Steps& s) { return s.entered; });
    std::thread removing([&] {
        TraceLog::set_application_sink(nullptr);
        steps.set(&Steps::removed);
    });
    // The removal either returned at once (the fault) or waits for the call.
    steps.wait([](const Steps& s) { return s.removed || s.removal_waits; });
    steps.set(&Steps::go);
    removing.join();
    // Done before the logging thread is joined on purpose: joining first would end the sink's call
    // and prove nothing about the order.
    records.reset();  // what an application does once its sink is gone
    logging.join();
    EXPECT_FALSE(steps.written_after_removal) << "the removed sink ran on after the removal returned";
    EXPECT_TRUE(steps.removal_waits);

    // A sink that replaces itself waits for no call of its own; its later records go to the new one.
    std::vector<std::string> seen;
    TraceLog::set_application_sink([&](const LogRecord& r) {
        seen.push_back("first " + r.message);
        // The replacement is made from inside the running sink, where waiting for the call in
        // progress would mean waiting for itself for ever.
        TraceLog::set_application_sink([&](const LogRecord& later) { seen.push_back("second " + later.message); });
    });
    TraceLog::i("T", "one");
    TraceLog::i("T", "two");
    TraceLog::set_application_sink(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"first [T] one", "second [T] two"}));
}

}  // namespace
}  // namespace sensor
