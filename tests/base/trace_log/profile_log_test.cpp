// Per-device log files: registration, the ring of newest records, opening and
// closing, default names, and concurrent use.
#include "trace_log_fixture.h"

#include "sensor/base/trace_log/profile_log_state.h"

#include <atomic>
#include <set>
#include <thread>

namespace sensor {
namespace {

using testing::count_lines;
using testing::fake_now;
using testing::local_time;
using testing::read_lines;
namespace fs = std::filesystem;

// While a device has no file open, its records go to the common log and are also kept in a ring
// for that device. Opening the device's file writes the ring out first, then a version line, and
// from then on the device's records go to that file and not to the common log. Closing it starts
// the buffering again. The tests follow records along this path, by the ring's size while running
// and by the files' lines after TraceLog::stop().
class ProfileLogTest : public testing::TraceLogTest {};

TEST_F(ProfileLogTest, RegistrationIsIdempotentAndIgnoresTheEmptyMac) {
    TraceLog::register_profile("M1");
    TraceLog::i("T", "kept", "M1");
    // Registering again must not replace the ring: the record logged in between is still counted
    // below.
    TraceLog::register_profile("M1");
    TraceLog::register_profile("");
    EXPECT_EQ(TraceLog::enable_profile_log(""), std::nullopt);
    EXPECT_EQ(TraceLog::registered_profiles(), std::vector<std::string>{"M1"});
    EXPECT_EQ(detail::profile_buffer_size("M1"), 1u);

    // Closing or asking about an unknown device must not register it as a side effect, so the
    // number of profiles stays at one.
    TraceLog::disable_profile_log("never-seen");
    EXPECT_EQ(TraceLog::get_profile_log_path("never-seen"), std::nullopt);
    EXPECT_EQ(TraceLog::registered_profiles().size(), 1u);
}

TEST_F(ProfileLogTest, TheNewest2000RecordsOpenTheFileOldestFirstThenTheVersionLine) {
    const std::string common = open_common_in(root / "logs");
    TraceLog::register_profile("M1");
    for (int n = 0; n < 2001; ++n) {
        // Record n is stamped n milliseconds after 03:00:00, so r1 carries .001 and r2000 carries
        // 03:00:02.000. Replayed lines must show these times and not 05:06:07, when the file is
        // opened.
        fake_now() = local_time(3, 0, 0, 1000L * n);
        TraceLog::i("T", "r" + std::to_string(n) + ";", "M1");
    }
    EXPECT_EQ(detail::profile_buffer_size("M1"), 2000u);
    fake_now() = local_time(5, 6, 7);
    const auto path = TraceLog::enable_profile_log("M1", (root / "m1.txt").string());
    ASSERT_TRUE(path);
    // The ring is emptied by the replay, or the next opening would write the same records again.
    EXPECT_EQ(detail::profile_buffer_size("M1"), 0u);
    TraceLog::i("T", "live", "M1");
    TraceLog::stop();

    const auto lines = read_lines(*path);
    // 2000 replayed records, the version line and the live record make 2002.
    ASSERT_EQ(lines.size(), 2002u);
    EXPECT_EQ(lines[0], "2025-03-04 03:00:00.001 [INFO] [kelvana.profile.M1] [T] r1;");  // r0 pushed out
    EXPECT_EQ(lines[1999], "2025-03-04 03:00:02.000 [INFO] [kelvana.profile.M1] [T] r2000;");
    EXPECT_EQ(lines[2000], "2025-03-04 05:06:07.000 [INFO] [kelvana.profile.M1] kelvana version: " + std::string(kSdkVersion));
    EXPECT_EQ(lines[2001], "2025-03-04 05:06:07.000 [INFO] [kelvana.profile.M1] [T] live");
    const auto common_lines = read_lines(common);
    EXPECT_EQ(count_lines(common_lines, "[T] r"), 2001u);  // the common log has every one of them
    // With the device file open the record goes there alone. The buffered ones, r0 included, had
    // reached the common log when they were logged.
    EXPECT_EQ(count_lines(common_lines, "[T] live"), 0u);
}

// Long records fill the buffer's memory long before its count: it keeps the newest that fit.
TEST_F(ProfileLogTest, LongRecordsAreHeldWithinTheBuffersMemory) {
    TraceLog::register_profile("M1");
    const std::string long_text(64 * 1024, 'x');
    for (int n = 0; n < 100; ++n) TraceLog::i("T", "r" + std::to_string(n) + ";" + long_text, "M1");
    // An unregistered device has no size at all. It counts as 0 here and fails the next check.
    const size_t held = detail::profile_buffer_size("M1").value_or(0);
    EXPECT_GT(held, 0u);
    EXPECT_LE(held * long_text.size(), PROFILE_BUFFER_BYTES);
    const auto path = TraceLog::enable_profile_log("M1", (root / "m1.txt").string());
    ASSERT_TRUE(path);
    TraceLog::stop();
    const auto lines = read_lines(*path);
    ASSERT_EQ(lines.size(), held + 1);  // then the version line
    // The records kept must be the last ones without a gap: if 60 were held, the file would start
    // with r40 and end with r99. The semicolon keeps r4 from matching r40.
    EXPECT_NE(lines[0].find("[T] r" + std::to_string(100 - held) + ";"), std::string::npos);
    EXPECT_NE(lines[held - 1].find("[T] r99;"), std::string::npos);
}

TEST_F(ProfileLogTest, DefaultNameUsesTheNormalisedMacAndLinesKeepTheMacAsGiven) {
    TraceLog::set_log_dir((root / "logs").string());
    const auto path = TraceLog::enable_profile_log("aa:bb:cc:dd:ee:ff");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (root / "logs" / "AABBCCDDEEFF_log_20250304_050607.txt").string());
    EXPECT_EQ(TraceLog::get_profile_log_path("aa:bb:cc:dd:ee:ff"), path);
    // The lookup compares the MAC as it was given. Only the default file name is normalised, so
    // the upper-case form counts as another device.
    EXPECT_EQ(TraceLog::get_profile_log_path("AA:BB:CC:DD:EE:FF"), std::nullopt);
    TraceLog::i("T", "x", "aa:bb:cc:dd:ee:ff");
    TraceLog::stop();
    for (const auto& line : read_lines(*path)) EXPECT_NE(line.find("[kelvana.profile.aa:bb:cc:dd:ee:ff] "), std::string::npos);

    // Only colons and hyphens are removed and letters are put in upper case. Spaces, dots,
    // underscores and slashes stay as they are.
    const std::pair<const char*, const char*> norm[] = {
        {"aa:bb:cc:dd:ee:ff", "AABBCCDDEEFF"}, {"AA-BB-CC-DD-EE-FF", "AABBCCDDEEFF"},
        {"aabbccddeeff", "AABBCCDDEEFF"},     {"aa bb.cc_dd/1", "AA BB.CC_DD/1"},
    };
    for (const auto& [in, out] : norm) EXPECT_EQ(TraceLog::_norm_mac(in), out);
}

TEST_F(ProfileLogTest, FileOutputOffRefusesTheDefaultNameButNotAGivenPath) {
    const auto first = TraceLog::enable_profile_log("M1", (root / "first.txt").string());
    ASSERT_TRUE(first);
    TraceLog::set_log_dir(std::nullopt, false);  // leaves device files open
    EXPECT_EQ(TraceLog::get_profile_log_path("M1"), first);

    EXPECT_EQ(TraceLog::enable_profile_log("M1"), std::nullopt);
    EXPECT_EQ(TraceLog::get_profile_log_path("M1"), std::nullopt);  // the open file was closed

    const std::string given = (root / "new" / "dir" / "given.txt").string();
    // The file output switch governs default names only. A path given by the caller is opened all
    // the same, and its missing directories are made.
    EXPECT_EQ(TraceLog::enable_profile_log("M1", given), given);
    EXPECT_TRUE(fs::exists(given));
}

TEST_F(ProfileLogTest, RefusalWarningReachesTheCommonChannel) {
    TraceLog::set_log_dir(std::nullopt, false);
    EXPECT_EQ(TraceLog::enable_profile_log("M1"), std::nullopt);
    // The warning was raised while no common log was open. It has to be held until this call opens
    // one, and is then written there.
    TraceLog::set_log_dir((root / "logs").string(), true);
    const std::string common = *TraceLog::get_controller_log_path();
    TraceLog::stop();
    EXPECT_EQ(count_lines(read_lines(common), "[WARNING] [kelvana] [TraceLog] default profile log disabled (file output off): M1"), 1u);
}

TEST_F(ProfileLogTest, ReopeningAppendsOrMovesToTheNewFileAfterWritingTheOld) {
    const std::string a = (root / "a.txt").string();
    const std::string b = (root / "b.txt").string();
    ASSERT_TRUE(TraceLog::enable_profile_log("M1", a));
    TraceLog::i("T", "one", "M1");
    ASSERT_TRUE(TraceLog::enable_profile_log("M1", a));
    for (int n = 0; n < 1000; ++n) TraceLog::i("T", "burst", "M1");
    // Moving to another file must first write out what is still queued for the old one. The burst
    // just before makes it likely that records are waiting at this moment.
    ASSERT_TRUE(TraceLog::enable_profile_log("M1", b));
    TraceLog::i("T", "two", "M1");
    TraceLog::stop();

    const auto in_a = read_lines(a);
    // One version line for each of the two openings of this path, the second added below the
    // first.
    EXPECT_EQ(count_lines(in_a, "kelvana version: "), 2u);
    EXPECT_EQ(count_lines(in_a, "[T] one"), 1u);
    EXPECT_EQ(count_lines(in_a, "[T] burst"), 1000u);
    EXPECT_EQ(count_lines(read_lines(b), "[T] two"), 1u);
}

TEST_F(ProfileLogTest, AnUnwritablePathFailsAndKeepsTheBuffer) {
    const std::string common = open_common_in(root / "logs");
    TraceLog::register_profile("M1");
    TraceLog::i("T", "buffered", "M1");
    // A directory cannot be opened for writing by any user, so this fails even where file
    // permissions would not stop the test.
    const std::string bad = (root / "logs").string();  // a directory
    EXPECT_EQ(TraceLog::enable_profile_log("M1", bad), std::nullopt);
    EXPECT_EQ(TraceLog::get_profile_log_path("M1"), std::nullopt);
    // The ring may be emptied only once the file is open. Emptied earlier, the record would be
    // missing from the good file below.
    EXPECT_EQ(detail::profile_buffer_size("M1"), 1u);
    EXPECT_EQ(detail::live_writer_count(), 1);  // the common log's only

    const auto good = TraceLog::enable_profile_log("M1", (root / "m1.txt").string());
    TraceLog::stop();
    EXPECT_EQ(count_lines(read_lines(common), "[WARNING] [kelvana] Failed to create profile log file " + bad + ": "), 1u);
    EXPECT_EQ(count_lines(read_lines(*good), "[T] buffered"), 1u);
}

TEST_F(ProfileLogTest, AfterDisableRecordsAreBufferedAgainAndReplayedNextTime) {
    const std::string path = (root / "m1.txt").string();
    ASSERT_TRUE(TraceLog::enable_profile_log("M1", path));
    TraceLog::disable_profile_log("M1");
    EXPECT_EQ(TraceLog::get_profile_log_path("M1"), std::nullopt);
    TraceLog::i("T", "between", "M1");
    EXPECT_EQ(detail::profile_buffer_size("M1"), 1u);
    ASSERT_TRUE(TraceLog::enable_profile_log("M1", path));
    TraceLog::stop();
    const auto lines = read_lines(path);
    // The version line of the first opening, the replayed record, then the version line of the
    // second opening.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("[T] between"), std::string::npos);
    EXPECT_NE(lines[2].find("kelvana version: "), std::string::npos);
}

// Devices log from many threads while their files open and close; every record must
// land in a device file or the common log, and nothing may crash or race.
TEST_F(ProfileLogTest, ConcurrentLoggingWhileFilesOpenAndCloseLosesNothing) {
    const std::string common = open_common_in(root / "logs");
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1500;
    std::atomic<bool> go{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([t, &go] {
            // Four threads share two devices, so each device is logged to by two threads at once.
            const auto log = TraceLog::bind("DEV" + std::to_string(t % 2));
            while (!go.load()) std::this_thread::yield();
            // Thread and record number make each text unique, such as "t3n17;", so a missing
            // record shows up in the count at the end.
            for (int n = 0; n < kPerThread; ++n) log.i("C", "t" + std::to_string(t) + "n" + std::to_string(n) + ";");
        });
    }
    go = true;
    // Each round opens and closes one device's file in turn, ten times per device, and adds a new
    // profile while the loggers are using theirs.
    for (int round = 0; round < 20; ++round) {
        const std::string dev = "DEV" + std::to_string(round % 2);
        TraceLog::enable_profile_log(dev, (root / (dev + ".txt")).string());
        TraceLog::register_profile("EXTRA" + std::to_string(round));
        TraceLog::route_external("ext", "dev0 " + std::to_string(round));
        TraceLog::disable_profile_log(dev);
    }
    // The loggers have to finish before the stop, because only records queued before it are sure
    // to be written.
    for (auto& th : loggers) th.join();
    TraceLog::stop();

    // A replayed record stands in both the common log and the device file. A set counts it once,
    // so the total must be exactly 4 * 1500 = 6000.
    std::set<std::string> seen;
    for (const std::string& file : {common, (root / "DEV0.txt").string(), (root / "DEV1.txt").string()}) {
        for (const auto& line : read_lines(file)) {
            const auto at = line.find("[C] ");
            if (at != std::string::npos) seen.insert(line.substr(at + 4));
        }
    }
    // Records buffered for a device after its last close are in the common log too.
    EXPECT_EQ(seen.size(), size_t(kThreads * kPerThread));
}

}  // namespace
}  // namespace sensor
