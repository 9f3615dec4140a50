// The common log file: startup buffer replay, writer threads, stop, and a failed open.
#include "trace_log_fixture.h"

#include "sensor/base/trace_log/trace_log_state.h"

namespace sensor {
namespace {

using testing::count_lines;
using testing::fake_now;
using testing::local_time;
using testing::read_lines;
namespace fs = std::filesystem;

class CommonLogTest : public testing::TraceLogTest {};

// Searched for as a part of the line, since each line starts with its time.
const char* const kOverflow = "[WARNING] [kelvana] SDK startup log buffer overflowed, earliest logs were dropped";

TEST_F(CommonLogTest, NothingIsWrittenUntilASettingOpensTheLog) {
    TraceLog::i("T", "early");
    TraceLog::stop();
    EXPECT_FALSE(fs::exists(default_dir()));
    // Stopping a log that was never opened must not discard the record waiting for the first open.
    EXPECT_EQ(detail::startup_buffer_size(), 1u);
}

TEST_F(CommonLogTest, EarlyRecordsOpenTheFirstFileInOrderWithTheirOwnTimes) {
    const std::string existing = (root / "shared.txt").string();
    { std::ofstream(existing) << "from the application process\n"; }
    for (int n = 0; n < 10; ++n) {
        // Each record gets its own second and millisecond: for n = 3 the fourth argument is 3000
        // microseconds, which gives 04:00:03.003 in the file.
        fake_now() = local_time(4, 0, n, 1000 * n);
        if (n == 3) TraceLog::controller("Hub", "ctl");
        else if (n == 4) TraceLog::d("Dec", "dbg");
        else TraceLog::i("T", "early " + std::to_string(n));
    }
    // Moves the clock on before the open, so a replay that stamped records with the opening time
    // would show 05:06:07 on all of them.
    fake_now() = local_time(5, 6, 7);
    TraceLog::set_debug_enabled(true, existing);
    TraceLog::stop();

    const auto lines = read_lines(existing);
    // One line that was already in the file, ten held records and the version line. The old line
    // coming first shows that the file is appended to, not truncated.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "from the application process");
    EXPECT_EQ(lines[1], "2025-03-04 04:00:00.000 [INFO] [kelvana] [T] early 0");
    EXPECT_EQ(lines[4], "2025-03-04 04:00:03.003 [INFO] [kelvana_controller] [Hub] ctl");
    EXPECT_EQ(lines[5], "2025-03-04 04:00:04.004 [DEBUG] [kelvana] [Dec] dbg");
    EXPECT_EQ(lines[10], "2025-03-04 04:00:09.009 [INFO] [kelvana] [T] early 9");
    EXPECT_EQ(lines[11], "2025-03-04 05:06:07.000 [INFO] [kelvana] kelvana version: " + std::string(kSdkVersion));
    EXPECT_EQ(count_lines(lines, "overflowed"), 0u);
}

TEST_F(CommonLogTest, StartupBufferOverflowWarning) {
    struct Case {
        int records;
        bool warned;
        const char* first_kept;
    };
    const Case cases[] = {
        {10001, true, "[T] n=1;"},  // the first record was dropped
        {10000, true, "[T] n=0;"},  // exactly full counts as overflowed
        {9999, false, "[T] n=0;"},
    };
    for (const Case& c : cases) {
        // Only the first open replays the buffer, so each case needs the log back in its initial
        // state.
        detail::reset_trace_log_for_tests();
        for (int n = 0; n < c.records; ++n) TraceLog::i("T", "n=" + std::to_string(n) + ";");
        const std::string path = (root / ("c" + std::to_string(c.records) + ".txt")).string();
        TraceLog::set_debug_enabled(true, path);
        TraceLog::stop();
        const auto lines = read_lines(path);
        // With 10001 records, 10000 are held and the file has 10002 lines, counting the warning
        // and the version. With 9999 there is no warning, so the file has 10000.
        const size_t held = std::min(c.records, 10000);
        ASSERT_EQ(lines.size(), held + (c.warned ? 2 : 1)) << c.records;
        size_t at = 0;
        if (c.warned) {
            // The step past the warning happens only when one is expected, so at then points to
            // the first replayed record in each case.
            EXPECT_NE(lines[at++].find(kOverflow), std::string::npos);
        }
        EXPECT_NE(lines[at].find(c.first_kept), std::string::npos) << lines[at];
        EXPECT_NE(lines.back().find("kelvana version: "), std::string::npos);
    }
}

// Long records fill the buffer's memory long before its count: the newest that fit are kept,
// and the replay warns that earlier ones were dropped.
TEST_F(CommonLogTest, LongStartupRecordsAreHeldWithinTheBuffersMemory) {
    const std::string long_text(64 * 1024, 'x');
    // The texts alone come to 100 times 64 KiB, or 6.25 MiB, while 100 records are far below the
    // 10000 the count allows.
    for (int n = 0; n < 100; ++n) TraceLog::i("T", "n=" + std::to_string(n) + ";" + long_text);
    const size_t held = detail::startup_buffer_size();
    EXPECT_GT(held, 0u);
    // Counts the long texts only, leaving out tags and prefixes, so it is a lower bound of what
    // the buffer really holds.
    EXPECT_LE(held * long_text.size(), trace_log_detail::STARTUP_BUFFER_BYTES);
    const std::string path = (root / "long.txt").string();
    TraceLog::set_debug_enabled(true, path);
    TraceLog::stop();
    const auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), held + 2);
    EXPECT_NE(lines[0].find(kOverflow), std::string::npos);
    // The newest records are the ones kept, so the first replayed number follows from how many
    // were held: if 60 were, it would be n=40.
    EXPECT_NE(lines[1].find("[T] n=" + std::to_string(100 - held) + ";"), std::string::npos);
    EXPECT_NE(lines[held].find("[T] n=99;"), std::string::npos);
}

TEST_F(CommonLogTest, OnlyTheFirstOpenReplaysAndLaterClosedPeriodsAreNotHeld) {
    TraceLog::i("T", "held");
    const std::string first = open_common_in(root / "a");
    TraceLog::set_debug_enabled(false);
    TraceLog::i("T", "while closed");
    // Once the log has been opened, a record logged while it is closed is dropped instead of
    // buffered.
    EXPECT_EQ(detail::startup_buffer_size(), 0u);
    fake_now() = local_time(5, 6, 8);
    TraceLog::set_debug_enabled(true);
    const std::string second = *TraceLog::get_controller_log_path();
    TraceLog::stop();
    EXPECT_EQ(count_lines(read_lines(first), "[T] held"), 1u);
    const auto later = read_lines(second);
    // Matches any record with this tag, so it rules out both a second replay of "held" and a late
    // arrival of "while closed".
    EXPECT_EQ(count_lines(later, "[T] "), 0u);
    EXPECT_EQ(count_lines(later, "overflowed"), 0u);
}

TEST_F(CommonLogTest, AFailedOpenLeavesTheLogClosedAndItsWarningHeldForTheNextOpen) {
    TraceLog::i("T", "before");
    const std::string bad = root.string();  // a directory cannot be opened as the file
    TraceLog::set_debug_enabled(true, bad);
    EXPECT_EQ(TraceLog::get_controller_log_path(), std::nullopt);
    // A failed open must not leave a writer thread running.
    EXPECT_EQ(detail::live_writer_count(), 0);

    TraceLog::set_log_dir((root / "file_output_off").string(), false);  // no open at all: still held
    TraceLog::i("T", "after");
    // The record before the failure, the warning about the failed open and the record after it.
    EXPECT_EQ(detail::startup_buffer_size(), 3u);

    TraceLog::set_log_dir((root / "logs").string(), true);
    const auto path = TraceLog::get_controller_log_path();
    ASSERT_TRUE(path);
    TraceLog::stop();
    const auto lines = read_lines(*path);
    // The three held records in the order they were made, then the version line of the open that
    // succeeded.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("[T] before"), std::string::npos);
    EXPECT_NE(lines[1].find("[WARNING] [kelvana] Failed to create controller log file " + bad + ": "), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find("Is a directory"), std::string::npos);
    EXPECT_NE(lines[2].find("[T] after"), std::string::npos);
}

TEST_F(CommonLogTest, AWriterThatCannotStartLeavesNoPathBehind) {
    const std::string path = (root / "c.txt").string();
    // The failure is switched on around a single open, so the later open of the same path can
    // succeed.
    detail::fail_writer_start_for_tests(true);
    TraceLog::set_debug_enabled(true, path);
    detail::fail_writer_start_for_tests(false);
    EXPECT_EQ(TraceLog::get_controller_log_path(), std::nullopt);  // callers would hand this path on
    EXPECT_EQ(detail::live_writer_count(), 0);
    TraceLog::i("T", "after the failure");

    TraceLog::set_debug_enabled(true, path);
    TraceLog::stop();
    const auto lines = read_lines(path);
    // The warning was held like any other record and reached the file through the next open, once.
    EXPECT_EQ(count_lines(lines, "Failed to create controller log file " + path + ": "), 1u);
    EXPECT_EQ(count_lines(lines, "[T] after the failure"), 1u);
}

TEST_F(CommonLogTest, OneWriterThreadPerOpenFileAndStopWritesEverythingQueued) {
    open_common_in(root / "logs");
    EXPECT_EQ(detail::live_writer_count(), 1);
    ASSERT_TRUE(TraceLog::enable_profile_log("M1", (root / "m1.txt").string()));
    ASSERT_TRUE(TraceLog::enable_profile_log("M2", (root / "m2.txt").string()));
    EXPECT_EQ(detail::live_writer_count(), 3);
    // Neither this reopen nor enabling M1 again may add a thread, so the count stays at one for
    // the common file and one for each of the two profiles.
    TraceLog::set_debug_enabled(true);  // a reopen replaces the writer
    ASSERT_TRUE(TraceLog::enable_profile_log("M1", (root / "m1.txt").string()));
    EXPECT_EQ(detail::live_writer_count(), 3);

    // Has to be read before stop(), after which no path is reported.
    const std::string common = *TraceLog::get_controller_log_path();
    for (int n = 0; n < 3000; ++n) {
        TraceLog::i("T", "c" + std::to_string(n));
        TraceLog::i("T", "m" + std::to_string(n), "M2");
    }
    // The files are read right after this returns, so finding all 3000 lines in each shows that
    // stop() waits until the queues are written out.
    TraceLog::stop();
    EXPECT_EQ(detail::live_writer_count(), 0);
    EXPECT_EQ(count_lines(read_lines(common), "[T] c"), 3000u);
    EXPECT_EQ(count_lines(read_lines((root / "m2.txt").string()), "[T] m"), 3000u);

    TraceLog::stop();  // a second stop changes nothing
    EXPECT_EQ(TraceLog::get_controller_log_path(), std::nullopt);
    // Stopping closes the files but keeps the settings: debug stays enabled and both profiles stay
    // registered, with M1 counted once although it was enabled twice.
    EXPECT_TRUE(TraceLog::is_debug_enabled());
    EXPECT_EQ(TraceLog::registered_profiles().size(), 2u);
}

}  // namespace
}  // namespace sensor
