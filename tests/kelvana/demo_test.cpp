// The command-line tool's demo, run as a user runs it, on the simulated sensors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "sensor/capture_writer/bin_config.h"
#include "sensor/capture_writer/bin_record.h"
#include "sensor/capture_writer/bin_record_reader.h"

namespace {

namespace fs = std::filesystem;
namespace cw = sensor::capture_writer;

struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs the tool with `args` (and `env` assignments in front), stdout and stderr
// together; `wrapper` goes in front of the tool (e.g. a timeout).
ToolRun run_tool(const std::string& args, const std::string& env = "", const std::string& wrapper = "") {
    const std::string cmd =
        "env -u KELVANA_SIM_FAULTS " + env + " " + wrapper + " " + KELVANA_TOOL_PATH + " " + args + " 2>&1";
    ToolRun r;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    const int raw = ::pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

struct TempDir {
    TempDir() : path(fs::temp_directory_path() / ("kelvana_demo_test_" + std::to_string(::getpid()))) {
        fs::remove_all(path);
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

TEST(KelvanaDemo, StreamsTheHeadbandAndItsTotalsAreTheSumOfItsLines) {
    TempDir dir;
    const ToolRun r = run_tool("demo --seconds 2 --capture-dir " + dir.path.string(), "-u KELVANA_SIM_SCENARIO");
    ASSERT_EQ(r.status, 0) << r.out;

    // Each summary second shows EEG samples arriving, none lost on a clean radio, and
    // the total adds up the seconds printed.
    const std::regex eeg(R"(\[( *\d+s|total)\] Kelvana-H1 .*EEG delivered (\d+) lost (\d+) pkg rate ([0-9.]+)/s)");
    uint64_t per_second = 0, total = 0;
    int seconds = 0, totals = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), eeg); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        EXPECT_GT(std::stoull(m[2]), 0u) << r.out;
        EXPECT_EQ(m[3], "0") << r.out;
        EXPECT_GT(std::stod(m[4]), 0.0) << r.out;
        if (m[1] == "total") {
            total += std::stoull(m[2]);
            ++totals;
        } else {
            per_second += std::stoull(m[2]);
            ++seconds;
        }
    }
    EXPECT_EQ(seconds, 2) << r.out;
    EXPECT_EQ(totals, 1) << r.out;
    EXPECT_EQ(total, per_second) << r.out;
    EXPECT_NE(r.out.find("stopped and disconnected 1 device(s)"), std::string::npos) << r.out;

    // Its capture holds the configuration and the notifications that crossed.
    std::vector<fs::path> captures;
    for (const auto& e : fs::directory_iterator(dir.path)) captures.push_back(e.path());
    ASSERT_EQ(captures.size(), 1u) << r.out;
    EXPECT_EQ(captures[0].filename().string().rfind("Kelvana-H1_", 0), 0u) << captures[0];
    size_t data = 0, events = 0;
    for (const auto& rec : cw::iter_bin_records(captures[0].string())) {
        data += rec.record_type == cw::BIN_RECORD_DATA;
        events += rec.record_type == cw::BIN_RECORD_EVENT;
    }
    EXPECT_GT(data, 20u);
    EXPECT_EQ(events, 2u);  // stream_start, stream_stop
    const auto config = cw::read_bin_config(captures[0].string());
    ASSERT_TRUE(config.has_value());
}

// Ctrl-C while streaming: the devices are still stopped and closed, the capture kept.
TEST(KelvanaDemo, InterruptStopsEarlyAndStillLeavesTheCapture) {
    TempDir dir;
    const ToolRun r = run_tool("demo --seconds 60 --capture-dir " + dir.path.string(), "-u KELVANA_SIM_SCENARIO",
                               "timeout --preserve-status -s INT 4");
    EXPECT_EQ(r.status, 130) << r.out;
    EXPECT_NE(r.out.find("interrupted: stopping"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stopped and disconnected 1 device(s)"), std::string::npos) << r.out;
    size_t data = 0;
    for (const auto& e : fs::directory_iterator(dir.path))
        for (const auto& rec : cw::iter_bin_records(e.path().string())) data += rec.record_type == cw::BIN_RECORD_DATA;
    EXPECT_GT(data, 0u);
}

// What log-settings reports is what the kit does: file output on writes no file until
// debug is on, and the demo given a log directory writes its log there.
TEST(KelvanaDemo, LogSettingsAndTheDemosLogFileAgree) {
    const ToolRun settings = run_tool("log-settings");
    EXPECT_EQ(settings.status, 0) << settings.out;
    EXPECT_NE(settings.out.find("file output: on\ncommon log file: none (written only while debug is on)\n"),
              std::string::npos)
        << settings.out;

    TempDir dir;
    const fs::path logs = dir.path / "logs";
    const ToolRun r = run_tool("demo --seconds 1 --capture-dir " + (dir.path / "captures").string() + " --log-dir " +
                                   logs.string(),
                               "-u KELVANA_SIM_SCENARIO");
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(fs::is_directory(logs)) << r.out;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(logs)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u) << r.out;
    EXPECT_NE(r.out.find("log file: " + files[0].string()), std::string::npos) << r.out;
    EXPECT_GT(fs::file_size(files[0]), 0u);
}

// A device that streams but whose every package is lost delivers nothing: the demo
// says so and fails, after stopping and closing it all the same.
TEST(KelvanaDemo, ADeviceThatDeliversNothingFailsTheDemo) {
    TempDir dir;
    const ToolRun r = run_tool("demo --seconds 1 --capture-dir " + dir.path.string(),
                               "-u KELVANA_SIM_SCENARIO KELVANA_SIM_FAULTS=loss=1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("simulated faults: loss=1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[  1s] Kelvana-H1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Kelvana-H1: nothing was delivered"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stopped and disconnected 1 device(s)"), std::string::npos) << r.out;
}

// The scenario comes from the option, else from KELVANA_SIM_SCENARIO; a name that is
// no scenario, a malformed fault setting or a capture directory that cannot be written
// is refused before anything runs.
TEST(KelvanaDemo, ScenarioOptionOverridesTheEnvironmentAndUnknownNamesAreRefused) {
    struct Case {
        const char* env;
        const char* args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"KELVANA_SIM_SCENARIO=nowhere", "demo", 2, "unknown scenario"},
        {"-u KELVANA_SIM_SCENARIO", "demo --scenario nowhere", 2, "unknown scenario"},
        {"-u KELVANA_SIM_SCENARIO", "demo --seconds 0", 2, "--seconds must be at least 1"},
        {"KELVANA_SIM_SCENARIO=nowhere", "demo --scenario empty", 1, "scenario empty"},
        // Refused before anything connects, naming what is wrong.
        {"KELVANA_SIM_FAULTS=los=0.5", "demo", 2, "KELVANA_SIM_FAULTS: bad entry \"los=0.5\": unknown key"},
        {"KELVANA_SIM_FAULTS=loss=5", "demo", 2, "bad entry \"loss=5\""},
        {"KELVANA_SIM_FAULTS=garbage", "demo", 2, "bad entry \"garbage\""},
        {"-u KELVANA_SIM_SCENARIO", "demo --capture-dir /proc/1", 2, "capture directory is not writable"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run_tool(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.env << " " << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

}  // namespace
