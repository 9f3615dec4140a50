/*
 * Brackets each trace log test with a reset of the logging state and gives it helpers that read
 * log files back. SetUp redirects the environment and the clock before the reset, so logging
 * starts over with both in place; TearDown resets again before it puts them back. The installed
 * clock reads fake_now() at each call, so a test moves time by assigning to it. The readers treat
 * a missing file or directory as empty, so a test that needs it to exist must check for content.
 */
#pragma once
// Shared fixture: every test starts from freshly reset logging, a temporary HOME (so
// the default directory never touches the real one), and a fixed, steppable clock.
#include "sensor/base/trace_log/file_naming.h"
#include "sensor/base/trace_log/log_file_writer.h"
#include "kelvana/log_record.h"
#include "kelvana/trace_log.h"
#include "kelvana/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace sensor::testing {

namespace fs = std::filesystem;

// Local 2025-03-04 05:06:07 plus `micros`.
inline LogClock::time_point local_time(int hour, int min, int sec, long micros = 0) {
    // Months count from 0 and years from 1900, so 2 is March.
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // Lets mktime work out whether daylight saving applies in the local zone.
    tm.tm_isdst = -1;
    return LogClock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

// One static value shared by the whole test program; assign to it only while no other thread is
// logging.
inline LogClock::time_point& fake_now() {
    static LogClock::time_point now;
    return now;
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    // With an error code a missing directory yields an empty list instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
}

// Count of lines containing `needle`.
inline size_t count_lines(const std::vector<std::string>& lines, const std::string& needle) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

class ScopedEnv {
public:
    // A nullopt value removes the variable. The old text is copied because setenv may invalidate
    // the pointer that getenv returned.
    ScopedEnv(const char* name, std::optional<std::string> value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (_old) ::setenv(_name.c_str(), _old->c_str(), 1);
        else ::unsetenv(_name.c_str());
    }

private:
    std::string _name;
    std::optional<std::string> _old;
};

class TraceLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite, test name and process id keep tests that run in parallel out of each other's
        // directories.
        root = fs::temp_directory_path() /
               (std::string("kelvana_log_") + info->test_suite_name() + "_" + info->name() + "_" +
                std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "home");
        home.emplace("HOME", (root / "home").string());
        // Keeps a value from the developer's shell from switching data records on.
        data_env.emplace("KELVANA_DATA_LOG_ENABLED", std::nullopt);
        fake_now() = local_time(5, 6, 7, 89900);
        detail::set_log_clock([] { return fake_now(); });
        detail::reset_trace_log_for_tests();
    }

    void TearDown() override {
        detail::reset_trace_log_for_tests();
        detail::set_log_clock(nullptr);
        detail::set_version_source(nullptr);
        detail::fail_writer_start_for_tests(false);
        data_env.reset();
        home.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    fs::path default_dir() const { return root / "home" / "Documents" / "kelvanalog"; }

    // Opens the common log in `dir` (debug is on after a reset) and returns its path.
    std::string open_common_in(const fs::path& dir) {
        TraceLog::set_log_dir(dir.string());
        auto path = TraceLog::get_controller_log_path();
        // A non-fatal check, since ASSERT needs a function returning void; on failure the caller
        // gets an empty path.
        EXPECT_TRUE(path.has_value());
        return path.value_or("");
    }

    fs::path root;
    std::optional<ScopedEnv> home;
    std::optional<ScopedEnv> data_env;
};

}  // namespace sensor::testing
