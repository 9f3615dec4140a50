// `kelvana replay` and `kelvana info`: the progress line, and both commands run as the
// tool against the worker executable on a machine without any radio.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/capture_builder.h"
#include "tools/kelvana/replay_command.h"

namespace {

namespace fs = std::filesystem;
using namespace capture_fixture;

constexpr std::uint64_t kT0 = 1'700'000'000'000;

std::string render(bool terminal) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    {
        kelvana::ReplayProgressLine line(out, terminal);
        line.update(1.0, 2.5, 3, 30);
        line.update(2.0, 0.0, 5, 50);  // full speed: no length to compare with
        line.finish();
    }
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

TEST(ReplayProgressLine, RedrawnInPlaceOnATerminalAndOneLinePerUpdateOtherwise) {
    EXPECT_EQ(render(false), "replaying 1.0 s / 2.5 s  3 batches  30 samples\nreplaying 2.0 s  5 batches  50 samples\n");
    EXPECT_EQ(render(true), "\rreplaying 1.0 s / 2.5 s  3 batches  30 samples\rreplaying 2.0 s  5 batches  50 samples\n");
}

struct ToolRun {
    int status = -1;
    std::string out;
};

// No simulated sensors and no system bus: the worker runs with no radio at all.
ToolRun run_tool(const std::string& args) {
    ToolRun r;
    const std::string command = "KELVANA_SIM_SCENARIO= DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kelvana-no-bus " +
                                std::string(KELVANA_TOOL_PATH) + " " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.out.append(buf, n);
    const int raw = ::pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// `packages` packages of five rows, `spacing_ms` apart.
std::string write_capture(const fs::path& path, const std::string& mac, int packages, std::uint64_t spacing_ms) {
    CaptureBuilder c;
    c.header(kT0).config(kT0, replay_config(mac));
    for (int p = 0; p < packages; ++p)
        c.data(kT0 + 10 + std::uint64_t(p) * spacing_ms,
               eeg_package_8bit(std::uint16_t(p), {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}));
    c.write(path.string());
    return path.string();
}

class KelvanaReplay : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kelvana_replay_cmd_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(KelvanaReplay, InfoSaysWhatTheCaptureRecorded) {
    const auto a = write_capture(dir / "a.bin", "C4:64:E3:D8:E3:2A", 4, 500);
    const auto info = run_tool("info " + a);
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_EQ(info.out, "file: " + a +
                            "\ndevice: C4:64:E3:D8:E3:2A (Headband-01)\nduration: 1.500 s\n"
                            "configuration: version 3, chip type 1, plain stream\nsignal: NTF_EEG 250 Hz, 2 channels\n");

    const auto missing = run_tool("info " + (dir / "none.bin").string());
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("not a capture file with a device configuration: " + (dir / "none.bin").string()),
              std::string::npos)
        << missing.out;
}

TEST_F(KelvanaReplay, OneFileAloneOrSeveralOnOneClockWithProgressWhileTheyPlay) {
    // 1.5 s of recording in real time: long enough for a progress line.
    const auto a = write_capture(dir / "a.bin", "C4:64:E3:D8:E3:2A", 4, 500);
    const auto b = write_capture(dir / "b.bin", "C4:64:E3:D8:E3:2B", 2, 1);

    const auto alone = run_tool("replay " + a);
    EXPECT_EQ(alone.status, 0) << alone.out;
    EXPECT_NE(alone.out.find("replaying 1."), std::string::npos) << alone.out;
    EXPECT_NE(alone.out.find("C4:64:E3:D8:E3:2A: 2 batches, 20 samples\n"), std::string::npos) << alone.out;

    const auto group = run_tool("replay --full-speed " + a + " " + b);
    EXPECT_EQ(group.status, 0) << group.out;
    EXPECT_NE(group.out.find("C4:64:E3:D8:E3:2A: 2 batches, 20 samples\n"), std::string::npos) << group.out;
    EXPECT_NE(group.out.find("C4:64:E3:D8:E3:2B: 1 batches, 10 samples\n"), std::string::npos) << group.out;

    // The same device twice is refused for the second file; the tool says so and fails.
    const auto twice = run_tool("replay --full-speed " + a + " " + a);
    EXPECT_EQ(twice.status, 1) << twice.out;
    EXPECT_NE(twice.out.find("C4:64:E3:D8:E3:2A: not replayed\n"), std::string::npos) << twice.out;
}

}  // namespace
