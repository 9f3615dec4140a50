// Settings: directories, the switches and their effect on the common log file,
// default file names and the data-log environment variable.
#include "trace_log_fixture.h"

#include <unistd.h>

namespace sensor {
namespace {

using testing::count_lines;
using testing::fake_now;
using testing::files_in;
using testing::local_time;
using testing::read_lines;
using testing::read_text;
using testing::ScopedEnv;
namespace fs = std::filesystem;

// The tests change the static TraceLog settings and then look at the paths it reports and the
// files it leaves below root. File names carry a timestamp from a clock the tests hold still at
// 2025-03-04 05:06:07 and move through fake_now(), so a name shows in which second a file was
// opened. Lines pass through a queue to a writer, so a test calls TraceLog::stop() before it reads
// a log file.
class LogSettingsTest : public testing::TraceLogTest {};

TEST_F(LogSettingsTest, DefaultsAndDefaultDirectoryCreatedOnlyWhenTheCommonLogOpens) {
    EXPECT_EQ(TraceLog::get_log_dir(), default_dir().string());
    EXPECT_TRUE(TraceLog::is_file_output_enabled());
    EXPECT_TRUE(TraceLog::is_debug_enabled());
    EXPECT_FALSE(TraceLog::is_data_log_enabled());
    EXPECT_EQ(TraceLog::get_controller_log_path(), std::nullopt);

    TraceLog::assign_debug_enabled(false);  // the directory alone is chosen, nothing opens
    // An empty string stands for the default directory and is not resolved as a relative path,
    // which would give the current directory.
    TraceLog::set_log_dir(std::string());
    EXPECT_EQ(TraceLog::get_log_dir(), default_dir().string());
    EXPECT_FALSE(fs::exists(default_dir()));

    // Unlike assign_debug_enabled, this call acts on the new value at once: it opens the common
    // log, and the default directory comes into being with it.
    TraceLog::set_debug_enabled(true);
    const auto path = TraceLog::get_controller_log_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (default_dir() / "device_hub_log_20250304_050607.txt").string());
    EXPECT_TRUE(fs::exists(*path));
}

TEST_F(LogSettingsTest, RelativePathBecomesAbsoluteAndNormal) {
    const fs::path cwd = fs::current_path();
    fs::current_path(root);
    // The path is resolved against the current directory at the time of the call. "sub/.." folds
    // away and the trailing slash goes, so below root this becomes root/logs/here.
    TraceLog::set_log_dir(std::string("./logs/sub/../here/"));
    const std::string dir = TraceLog::get_log_dir();
    // The current directory belongs to the whole process, so it is put back before the checks and
    // later tests do not run inside root.
    fs::current_path(cwd);
    EXPECT_EQ(dir, (root / "logs" / "here").string());
    EXPECT_TRUE(fs::is_directory(root / "logs" / "here"));
}

// A regular file, and a directory that cannot be made (here below that file; it used to be
// taken silently, and no log was then written anywhere).
TEST_F(LogSettingsTest, PathOfARegularFileOrOfNoPossibleDirectoryIsRejectedAndChangesNothing) {
    const std::string opened = open_common_in(root / "logs");
    const std::string file = (root / "plain.txt").string();
    { std::ofstream(file) << "x"; }
    const std::string below_file = file + "/logs";

    // Both calls have to fail before any setting changes. The log opened above stays the current
    // one, and it is also where the two rejections are written.
    TraceLog::set_log_dir(file);
    TraceLog::set_log_dir(below_file);
    EXPECT_EQ(TraceLog::get_log_dir(), (root / "logs").string());
    EXPECT_EQ(TraceLog::get_controller_log_path(), opened);
    EXPECT_TRUE(TraceLog::is_file_output_enabled());

    TraceLog::stop();
    const auto lines = read_lines(opened);
    EXPECT_EQ(count_lines(lines, "[ERROR] [kelvana] [TraceLog] set_log_dir rejected, not a directory: " + file), 1u);
    // The reason in brackets is the system's own error text: a directory cannot be made below
    // plain.txt because that parent is a regular file.
    EXPECT_EQ(count_lines(lines, "[ERROR] [kelvana] [TraceLog] set_log_dir rejected, cannot create the directory: " +
                                     below_file + " (Not a directory)"),
              1u);
    // Each opening of the common log writes one version line, so counting these lines counts the
    // openings.
    EXPECT_EQ(count_lines(lines, "kelvana version: "), 1u);  // not reopened
}

TEST_F(LogSettingsTest, FileOutputOffClosesTheCommonLogAndIgnoresThePath) {
    open_common_in(root / "logs");
    // With file output off the directory argument is neither stored nor created, so get_log_dir
    // still gives the earlier one.
    TraceLog::set_log_dir((root / "other").string(), false);
    EXPECT_FALSE(TraceLog::is_file_output_enabled());
    EXPECT_EQ(TraceLog::get_controller_log_path(), std::nullopt);
    EXPECT_EQ(TraceLog::get_log_dir(), (root / "logs").string());
    EXPECT_FALSE(fs::exists(root / "other"));

    // The common log needs both switches on. Turning on debug alone must not bring it back.
    TraceLog::set_debug_enabled(true);  // debug on, file output off: nothing opens
    EXPECT_EQ(TraceLog::get_controller_log_path(), std::nullopt);
    EXPECT_EQ(detail::live_writer_count(), 0);
}

TEST_F(LogSettingsTest, DebugOffClosesTheCommonLogAndDebugOnReopensIt) {
    const std::string first = open_common_in(root / "logs");
    TraceLog::set_debug_enabled(false);
    EXPECT_EQ(TraceLog::get_controller_log_path(), std::nullopt);
    // A cleared path would not prove that the writer has ended, so the live writers are counted as
    // well.
    EXPECT_EQ(detail::live_writer_count(), 0);
    TraceLog::set_debug_enabled(false);  // nothing open: nothing else happens
    EXPECT_EQ(TraceLog::get_controller_log_path(), std::nullopt);

    // The clock moves on by one second so that the reopened log gets a name of its own. In the
    // same second it would be given the first name again.
    fake_now() = local_time(5, 6, 8);
    TraceLog::set_debug_enabled(true);
    EXPECT_EQ(TraceLog::get_controller_log_path(), (root / "logs" / "device_hub_log_20250304_050608.txt").string());
    EXPECT_NE(TraceLog::get_controller_log_path(), first);
}

TEST_F(LogSettingsTest, TwoOpensInOneSecondAppendToOneFileAndInTwoSecondsMakeTwo) {
    const std::string first = open_common_in(root / "logs");
    // Debug is already on, yet the call opens the log again. The second has not changed, so the
    // name is the same and the file is appended to, which leaves two version lines in it.
    TraceLog::set_debug_enabled(true);
    EXPECT_EQ(TraceLog::get_controller_log_path(), first);
    TraceLog::stop();
    EXPECT_EQ(count_lines(read_lines(first), "kelvana version: "), 2u);

    fake_now() = local_time(5, 6, 9);
    TraceLog::set_log_dir((root / "logs").string());  // same directory, new second: new file
    TraceLog::stop();
    EXPECT_EQ(files_in(root / "logs"),
              (std::vector<std::string>{"device_hub_log_20250304_050607.txt", "device_hub_log_20250304_050609.txt"}));
}

TEST_F(LogSettingsTest, GivenCommonLogPathIsAppendedToWithItsDirectoryCreated) {
    const std::string shared = (root / "app" / "nested" / "common.txt").string();
    { 
        fs::create_directories(root / "app" / "nested");
        std::ofstream(shared) << "app line\n";
    }
    // The third argument names the common log file itself and replaces the dated name in the log
    // directory. The line already in the file must survive as its first.
    TraceLog::set_log_dir((root / "logs").string(), true, shared);
    EXPECT_EQ(TraceLog::get_controller_log_path(), shared);
    TraceLog::stop();
    const auto lines = read_lines(shared);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "app line");

    const std::string missing_dir = (root / "new" / "deep" / "c.txt").string();
    // set_debug_enabled takes such a path too, and here both missing directory levels are created.
    TraceLog::set_debug_enabled(true, missing_dir);
    EXPECT_EQ(TraceLog::get_controller_log_path(), missing_dir);
    EXPECT_TRUE(fs::exists(missing_dir));
}

TEST_F(LogSettingsTest, DataLogSwitchIsWrittenToTheEnvironment) {
    EXPECT_FALSE(TraceLog::data_log_enabled_by_environment());
    TraceLog::set_data_log_enabled(true);
    EXPECT_TRUE(TraceLog::is_data_log_enabled());
    EXPECT_STREQ(std::getenv("KELVANA_DATA_LOG_ENABLED"), "1");
    EXPECT_TRUE(TraceLog::data_log_enabled_by_environment());
    TraceLog::set_data_log_enabled(false);
    // Switching off writes "0" and does not remove the variable.
    EXPECT_STREQ(std::getenv("KELVANA_DATA_LOG_ENABLED"), "0");
    EXPECT_FALSE(TraceLog::data_log_enabled_by_environment());

    ScopedEnv other("KELVANA_DATA_LOG_ENABLED", "true");  // only exactly "1" counts
    EXPECT_FALSE(TraceLog::data_log_enabled_by_environment());
}

TEST_F(LogSettingsTest, DefaultFileNames) {
    TraceLog::set_log_dir((root / "logs").string(), true);
    const std::string dir = (root / "logs").string() + "/";
    // A given name is joined with an underscore, and without one the file name has no leading
    // underscore. In "../../x" the two dot pairs and two slashes give the six underscores before
    // the x.
    const std::pair<std::string, std::string> cases[] = {
        {TraceLog::get_default_bin_path(), "data_20250304_050607.bin"},
        {TraceLog::get_default_bin_path("Dev"), "Dev_data_20250304_050607.bin"},
        {TraceLog::get_default_profile_log_path(), "log_20250304_050607.txt"},
        {TraceLog::get_default_profile_log_path("Dev"), "Dev_log_20250304_050607.txt"},
        {TraceLog::get_default_controller_log_path(), "device_hub_log_20250304_050607.txt"},
        // A radio-supplied name cannot leave the log directory.
        {TraceLog::get_default_bin_path("../../x"), "______x_data_20250304_050607.bin"},
        {TraceLog::get_default_profile_log_path("a/b"), "a_b_log_20250304_050607.txt"},
    };
    for (const auto& [got, name] : cases) EXPECT_EQ(got, dir + name);
    EXPECT_EQ(TraceLog::_timestamp(), "20250304_050607");
}

// Two recordings asking for the default capture path in one second (the clock here stands
// still) get two files: the name alone would have the second append to the first.
TEST_F(LogSettingsTest, ReservedDefaultCapturePathsAreMadeAndNeverShared) {
    const fs::path dir = root / "not yet made";
    TraceLog::set_log_dir(dir.string(), true);
    const std::string first = TraceLog::reserve_default_bin_path("Dev");
    // The file exists by now, and get_default_bin_path still returns its name: it only builds the
    // name from the clock and does not look for a free one.
    EXPECT_EQ(first, TraceLog::get_default_bin_path("Dev")) << "the first keeps the kit's name";
    EXPECT_TRUE(fs::exists(first));
    // The file is there, empty, as soon as the path is returned, before the caller has written
    // anything.
    EXPECT_EQ(fs::file_size(first), 0u);
    { std::ofstream(first) << "first recording"; }
    // Further requests in the same second get a number before the extension, counting from 2. The
    // text written to the first file shows that they leave it alone.
    EXPECT_EQ(TraceLog::reserve_default_bin_path("Dev"), (dir / "Dev_data_20250304_050607-2.bin").string());
    EXPECT_EQ(TraceLog::reserve_default_bin_path("Dev"), (dir / "Dev_data_20250304_050607-3.bin").string());
    EXPECT_EQ(read_text(first), "first recording");

    fs::remove_all(dir);
    { std::ofstream(dir) << "x"; }  // the log directory is now a file
    // Nothing can be created below a regular file. The caller gets an exception here, whereas
    // set_log_dir only logs its rejection.
    EXPECT_THROW(TraceLog::reserve_default_bin_path(), fs::filesystem_error);
}

TEST_F(LogSettingsTest, VersionLineCarriesTheVersionOrUnknown) {
    const std::string first = open_common_in(root / "a");
    // The version is asked for at each opening, so the source is swapped between the two. A null
    // version must be written as "unknown", and the first file keeps the real one.
    detail::set_version_source([]() -> const char* { return nullptr; });
    const std::string second = open_common_in(root / "b");
    TraceLog::stop();
    EXPECT_EQ(count_lines(read_lines(first), "[INFO] [kelvana] kelvana version: " + std::string(kSdkVersion)), 1u);
    EXPECT_EQ(count_lines(read_lines(second), "[INFO] [kelvana] kelvana version: unknown"), 1u);
}

}  // namespace
}  // namespace sensor
