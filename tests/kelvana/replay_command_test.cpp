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
        line.update(2.7, 2.5, 4, 40);  // the last data comes a little after the recording's length
        line.update(2.0, 0.0, 5, 50);  // full speed: no length to compare with
        line.finish();
    }
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

TEST(ReplayProgressLine, RedrawnInPlaceOnATerminalAndOneLinePerUpdateOtherwise) {
    EXPECT_EQ(render(false),
              "replaying 1.0 s / 2.5 s  3 batches  30 samples per channel\n"
              "replaying 2.5 s / 2.5 s  4 batches  40 samples per channel\n"
              "replaying 2.0 s  5 batches  50 samples per channel\n");
    EXPECT_EQ(render(true),
              "\rreplaying 1.0 s / 2.5 s  3 batches  30 samples per channel"
              "\rreplaying 2.5 s / 2.5 s  4 batches  40 samples per channel"
              "\rreplaying 2.0 s  5 batches  50 samples per channel\n");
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
std::string write_capture(const fs::path& path, const std::string& mac, int packages, std::uint64_t spacing_ms,
                          const std::string& name = "Headband-01") {
    auto config = replay_config(mac);
    config["device_name"] = name;
    CaptureBuilder c;
    c.header(kT0).config(kT0, config);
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
}

// A capture names its device in its own bytes: escape sequences there (clear the screen,
// retitle the window) reach the terminal as '?' in what `info` and `replay` print.
TEST_F(KelvanaReplay, ControlCharactersOfTheCapturesDeviceNeverReachTheTerminal) {
    const std::string mac = "C4\x1b[31m:2A";  // the configuration keeps 18 bytes of it
    const auto hostile = write_capture(dir / "hostile.bin", mac, 2, 1, "\x1b[2J\x1b]0;X\x07" "ab\x7f");
    const auto copy = write_capture(dir / "copy.bin", mac, 2, 1);
    struct Case {
        std::string args;
        std::string says;
    };
    const Case cases[] = {
        {"info " + hostile, "device: C4?[31m:2A (?[2J?]0;X?ab?)\n"},
        {"replay --full-speed " + hostile, "C4?[31m:2A: 1 batches, 10 samples per channel\n"},
        {"replay " + hostile + " " + copy, "device C4?[31m:2A listed twice"},
    };
    for (const auto& c : cases) {
        const auto r = run_tool(c.args);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.args << "\n" << r.out;
    }
}

// `info` and `replay` say what is wrong with a file that is no capture to read, and a
// replay refuses its whole list up front (a file or a device listed twice too), at once.
TEST_F(KelvanaReplay, FilesThatCannotBeReadAreRefusedUpFront) {
    const auto a = write_capture(dir / "a.bin", "C4:64:E3:D8:E3:2A", 4, 500);
    const auto same_device = write_capture(dir / "copy.bin", "C4:64:E3:D8:E3:2A", 2, 1);
    CaptureBuilder no_config;
    no_config.header(kT0).data(kT0 + 1, {0x01});
    no_config.write((dir / "raw.bin").string());
    // A configuration record cut short is no configuration to read either.
    CaptureBuilder cut_config;
    cut_config.header(kT0).truncated(capture_fixture::REC_CONFIG, kT0, Bytes(400, 0x20), 100);
    cut_config.write((dir / "cut.bin").string());
    fs::create_directories(dir / "folder.bin");
    {
        std::FILE* f = std::fopen((dir / "garbage.bin").c_str(), "wb");
        std::fputs("not a recording at all\n", f);
        std::fclose(f);
    }
    const auto at = [&](const char* name) { return (dir / name).string(); };
    struct Case {
        std::string args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"info " + at("none.bin"), 1, "kelvana info: " + at("none.bin") + ": no such file\n"},
        {"info " + at("folder.bin"), 1, "kelvana info: " + at("folder.bin") + ": a directory, not a capture file\n"},
        {"info " + at("garbage.bin"), 1, "kelvana info: " + at("garbage.bin") + ": not a capture file\n"},
        {"info " + at("raw.bin"), 1, ": a capture without a readable device configuration"},
        {"info " + at("cut.bin"), 1, ": a capture without a readable device configuration"},
        {"replay " + a + " " + at("garbage.bin"), 1, at("garbage.bin") + ": not a capture file\nnothing replayed\n"},
        {"replay " + at("raw.bin"), 1, ": a capture without a readable device configuration, which a replay needs"},
        // A time limit that is no time to wait.
        {"replay --timeout nan " + a, 2, "\"nan\" is not a number of seconds"},
        {"replay --timeout 0 " + a, 2, "0 s is out of range: above 0, up to 86400"},
        {"replay " + a + " " + a, 2, a + ": file listed twice; each device replays from one file\nnothing replayed"},
        {"replay " + a + " " + (dir / "." / "a.bin").string(), 2, ": file listed twice"},
        {"replay " + a + " " + same_device, 2, same_device + ": device C4:64:E3:D8:E3:2A listed twice"},
    };
    for (const auto& c : cases) {
        const auto r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(r.out.find("replaying"), std::string::npos) << c.args << "\n" << r.out;
    }
}

TEST_F(KelvanaReplay, OneFileAloneOrSeveralOnOneClockWithProgressWhileTheyPlay) {
    // 1.5 s of recording in real time: long enough for a progress line.
    const auto a = write_capture(dir / "a.bin", "C4:64:E3:D8:E3:2A", 4, 500);
    const auto b = write_capture(dir / "b.bin", "C4:64:E3:D8:E3:2B", 2, 1);

    const auto alone = run_tool("replay " + a);
    EXPECT_EQ(alone.status, 0) << alone.out;
    EXPECT_NE(alone.out.find("replaying 1."), std::string::npos) << alone.out;
    EXPECT_NE(alone.out.find("C4:64:E3:D8:E3:2A: 2 batches, 20 samples per channel\n"), std::string::npos) << alone.out;

    // A limit shorter than the recording always cuts it short: said, and a failure.
    const auto cut = run_tool("replay --timeout 0.5 " + a);
    EXPECT_EQ(cut.status, 1) << cut.out;
    EXPECT_NE(cut.out.find("cut short: the replay had not ended after --timeout 0.5 s"), std::string::npos) << cut.out;

    const auto group = run_tool("replay --full-speed " + a + " " + b);
    EXPECT_EQ(group.status, 0) << group.out;
    EXPECT_NE(group.out.find("C4:64:E3:D8:E3:2A: 2 batches, 20 samples per channel\n"), std::string::npos) << group.out;
    EXPECT_NE(group.out.find("C4:64:E3:D8:E3:2B: 1 batches, 10 samples per channel\n"), std::string::npos) << group.out;
}

}  // namespace
