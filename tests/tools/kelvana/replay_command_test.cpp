// `kelvana replay` and `kelvana info`: the progress line, and both commands run as the
// tool against the worker executable on a machine without any radio.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <fmt/core.h>

#include "tests/tools/kelvana/tool_process.h"
#include "tests/support/capture_builder.h"
#include "tools/kelvana/replay_command.h"

namespace {

namespace fs = std::filesystem;
using sensor::testing::ToolRun;
using sensor::testing::run_command;
using sensor::testing::read_to_end_and_reap;
using namespace capture_fixture;

constexpr std::uint64_t kT0 = 1'700'000'000'000;

std::string render(bool terminal) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    {
        kelvana::ReplayProgressLine line(out, terminal);
        line.update(1.0, 2.5, 3);
        line.update(2.7, 2.5, 4);  // the last data comes a little after the recording's length
        line.update(2.0, 0.0, 5);  // full speed: no length to compare with
        line.finish();
    }
    std::fclose(out);
    std::string s(text, size);
    std::free(text);
    return s;
}

TEST(ReplayProgressLine, RedrawnInPlaceOnATerminalAndOneLinePerUpdateOtherwise) {
    EXPECT_EQ(render(false),
              "replaying 1.0 s / 2.5 s  3 batches\n"
              "replaying 2.5 s / 2.5 s  4 batches\n"
              "replaying 2.0 s  5 batches\n");
    EXPECT_EQ(render(true),
              "\rreplaying 1.0 s / 2.5 s  3 batches"
              "\rreplaying 2.5 s / 2.5 s  4 batches"
              "\rreplaying 2.0 s  5 batches\n");
}

// No simulated sensors and no system bus: the worker runs with no radio at all.
ToolRun run_tool(const std::string& args) {
    return run_command("KELVANA_SIM_SCENARIO= DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kelvana-no-bus " +
                       std::string(KELVANA_TOOL_PATH) + " " + args);
}

// `packages` packages of five rows, `spacing_ms` apart.
std::string write_capture(const fs::path& path, const std::string& mac, int packages, std::uint64_t spacing_ms,
                          const std::string& name = "Headband-01", bool universal = false,
                          std::pair<std::uint64_t, std::uint64_t> header_span = {0, 0}, std::uint64_t start_ms = kT0) {
    auto config = replay_config(mac);
    config["device_name"] = name;
    config["is_universal_stream"] = universal;
    CaptureBuilder c;
    c.header(start_ms, header_span.first, header_span.second).config(start_ms, config);
    for (int p = 0; p < packages; ++p)
        c.data(start_ms + 10 + std::uint64_t(p) * spacing_ms,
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
                            "start: 2023-11-14 22:13:20.010 UTC\ngaps: none\n"
                            "configuration: version 3, chip type 1, plain stream\nsignal: EEG 250 Hz, 2 channels\n");
}

// A device configures every kind it has; a stream started with motion off records none of
// it. `info` lists only the kinds whose data the capture holds.
TEST_F(KelvanaReplay, InfoListsOnlyTheKindsTheCaptureRecorded) {
    SlotConfig acc{.type_index = 2, .signal_kind = 1, .sample_rate = 50.0, .channel_count = 3, .package_sample_count = 1,
                   .min_package_sample_count = 1, .package_index_length = 1, .resolution_bits = 16,
                   .resolution_signed = 1, .channel_mask = 0x7, .k = 1.0 / 4096};
    SlotConfig gyro = acc;
    gyro.type_index = 3;
    gyro.signal_kind = 2;
    CaptureBuilder c;
    c.header(kT0).config(kT0, replay_config("C4:64:E3:D8:E3:2A", {SlotConfig{}, acc, gyro}));
    for (std::uint16_t p = 0; p < 4; ++p)
        c.data(kT0 + 10 + p * 20u, eeg_package_8bit(p, {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}));
    const auto path = (dir / "no_motion.bin").string();
    c.write(path);
    const auto info = run_tool("info " + path);
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("\nsignal: EEG 250 Hz, 2 channels\n"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("IMU"), std::string::npos) << info.out;
}

// A capture cut off inside a record: `info` describes what came before and says where it
// stops, and fails as `kelvana export` does on it; `replay` plays what came before, says where
// and fails alike (it used to exit 0 without a word), and plays no continuation after it, as
// `export` reads none.
TEST_F(KelvanaReplay, ACaptureCutOffMidRecordIsSaidToBeDamagedAndFailsInEachCommand) {
    CaptureBuilder c;
    c.header(kT0).config(kT0, replay_config("C4:64:E3:D8:E3:2A"));
    for (std::uint16_t p = 0; p < 4; ++p)
        c.data(kT0 + 10 + p * 20u, eeg_package_8bit(p, {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}));
    c.truncated(REC_DATA, kT0 + 90, eeg_package_8bit(4, {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}), 9);
    const auto path = (dir / "cut.bin").string();
    c.write(path);
    const std::uint64_t size = fs::file_size(path), at = size - 9;
    const std::string where = "at byte " + std::to_string(at) + " of " + std::to_string(size);

    const auto info = run_tool("info " + path);
    EXPECT_EQ(info.status, 1) << info.out;
    EXPECT_NE(info.out.find("\nsignal: EEG 250 Hz, 2 channels\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("damaged: record 6 " + where + " is cut short"), std::string::npos) << info.out;

    const auto exported = run_tool("export --format records --out " + (dir / "cut.csv").string() + " " + path);
    EXPECT_EQ(exported.status, info.status) << exported.out;
    EXPECT_NE(exported.out.find(where), std::string::npos) << exported.out;

    const auto continuation =
        write_capture(dir / "cut-cont1.bin", "C4:64:E3:D8:E3:2A", 2, 1, "Headband-01", false, {0, 0}, kT0 + 1000);
    struct Case {
        std::string files;
        std::string after;
    };
    for (const auto& c : {Case{path, ""}, Case{path + " " + continuation, ", and not the files after it"}}) {
        const auto replayed = run_tool("replay --full-speed " + c.files);
        EXPECT_EQ(replayed.status, info.status) << replayed.out;
        EXPECT_NE(replayed.out.find(path + ": damaged: record 6 " + where +
                                    " is cut short; only the records before it are replayed" + c.after + "\n"),
                  std::string::npos)
            << replayed.out;
        EXPECT_NE(replayed.out.find("C4:64:E3:D8:E3:2A: 2 batches, samples per channel: EEG 20 (0 lost)\n"), std::string::npos)
            << replayed.out;
    }
}

// A stream restored after a lost link starts again in the same capture: `info` says where the
// data stopped and for how long.
TEST_F(KelvanaReplay, InfoShowsEachGapBeforeAStreamThatStartedAgain) {
    capture_fixture::CaptureBuilder c;
    const auto package = [](std::uint16_t i) { return eeg_package_8bit(i, {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}); };
    c.header(kT0).config(kT0, replay_config("C4:64:E3:D8:E3:2A")).event(kT0 + 1, "stream_start");
    c.data(kT0 + 10, package(0)).data(kT0 + 30, package(1));
    c.event(kT0 + 2500, "stream_start").data(kT0 + 2530, package(0)).data(kT0 + 2550, package(1));
    const auto path = (dir / "gap.bin").string();
    c.write(path);
    const auto info = run_tool("info " + path);
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("\nstart: 2023-11-14 22:13:20.010 UTC\ngap: 2.500 s without data, 0.020 s after the start\n"),
              std::string::npos)
        << info.out;
}

// The span the writer stored in the header when it closed the file counts when it fits the
// data records; a damaged one used to be printed as it stood (18446744073709552 s).
TEST_F(KelvanaReplay, InfoTakesTheDurationFromTheDataRecordsWhenTheHeaderDoesNotFitThem) {
    struct Case {
        std::pair<std::uint64_t, std::uint64_t> header;
        std::string duration;
    };
    const std::uint64_t first = kT0 + 10, last = kT0 + 10 + 3 * 500;
    const std::string from_data = "duration: 1.500 s (from the data records: the span in the file's header does not fit them)\n";
    const Case cases[] = {
        {{first, last}, "duration: 1.500 s\n"},
        {{first, ~std::uint64_t{0}}, from_data},
        {{0, last}, from_data},
        {{first, last + 60'000}, from_data},
    };
    for (const auto& c : cases) {
        const auto path = write_capture(dir / "h.bin", "C4:64:E3:D8:E3:2A", 4, 500, "Headband-01", false, c.header);
        const auto info = run_tool("info " + path);
        EXPECT_EQ(info.status, 0) << info.out;
        EXPECT_NE(info.out.find("\n" + c.duration), std::string::npos) << c.header.second << "\n" << info.out;
    }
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
        {"replay --full-speed " + hostile, "C4?[31m:2A: 1 batches, samples per channel: EEG 10 (0 lost)\n"},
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
    EXPECT_NE(alone.out.find("C4:64:E3:D8:E3:2A: 2 batches, samples per channel: EEG 20 (0 lost)\n"), std::string::npos) << alone.out;

    // A limit shorter than the recording always cuts it short: said, and a failure.
    const auto cut = run_tool("replay --timeout 0.5 " + a);
    EXPECT_EQ(cut.status, 1) << cut.out;
    EXPECT_NE(cut.out.find("cut short: the replay had not ended after --timeout 0.5 s"), std::string::npos) << cut.out;

    const auto group = run_tool("replay --full-speed " + a + " " + b);
    EXPECT_EQ(group.status, 0) << group.out;
    EXPECT_NE(group.out.find("C4:64:E3:D8:E3:2A: 2 batches, samples per channel: EEG 20 (0 lost)\n"), std::string::npos) << group.out;
    EXPECT_NE(group.out.find("C4:64:E3:D8:E3:2B: 1 batches, samples per channel: EEG 10 (0 lost)\n"), std::string::npos) << group.out;
}

// A recording the worker's end cut off went on in "<name>-cont1.bin": listed with it, in any
// order, they replay as one recording of its device (as `export` converts them into one file),
// alone or beside another device's capture.
TEST_F(KelvanaReplay, ACaptureAndItsContinuationReplayAsOneRecording) {
    const auto a = write_capture(dir / "a.bin", "C4:64:E3:D8:E3:2A", 4, 1);
    const auto a_cont = write_capture(dir / "a-cont1.bin", "C4:64:E3:D8:E3:2A", 2, 1, "Headband-01", false, {0, 0}, kT0 + 1000);
    const auto b = write_capture(dir / "b.bin", "C4:64:E3:D8:E3:2B", 2, 1);
    const std::string b_said = "C4:64:E3:D8:E3:2B: 1 batches, samples per channel: EEG 10 (0 lost)\n";
    struct Case {
        std::string files;
        bool with_b;
    };
    for (const auto& c : {Case{a + " " + a_cont, false}, Case{a_cont + " " + a + " " + b, true}}) {
        const auto r = run_tool("replay --full-speed " + c.files);
        EXPECT_EQ(r.status, 0) << c.files << "\n" << r.out;
        EXPECT_NE(r.out.find("C4:64:E3:D8:E3:2A: 3 batches, samples per channel: EEG 30 (0 lost)\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(b_said) != std::string::npos, c.with_b) << r.out;
    }
}

// Another device's capture named as a capture's continuation is no part of its recording:
// `replay` and `export` refuse it alike, naming it and why (exit 1, as for any capture they
// refuse), and play or write nothing.
TEST_F(KelvanaReplay, AnotherDevicesCaptureNamedAsAContinuationIsRefused) {
    const auto a = write_capture(dir / "a.bin", "C4:64:E3:D8:E3:2A", 4, 1);
    const auto other = write_capture(dir / "a-cont1.bin", "C4:64:E3:D8:E3:2B", 2, 1, "Headband-01", false, {0, 0}, kT0 + 1000);
    const std::string said = other + ": record 1 at byte 29: a capture of C4:64:E3:D8:E3:2B, while " + a +
                             " is of C4:64:E3:D8:E3:2A: another device's capture is no continuation of it\n";
    const auto replay = run_tool("replay --full-speed " + a + " " + other);
    EXPECT_EQ(replay.status, 1) << replay.out;
    EXPECT_NE(replay.out.find(said), std::string::npos) << replay.out;
    EXPECT_NE(replay.out.find("nothing replayed\n"), std::string::npos) << replay.out;
    EXPECT_EQ(replay.out.find("batches"), std::string::npos) << replay.out;
    for (const char* format : {"bdf", "samples"}) {
        const auto exported = run_tool("export " + a + " " + other + " --format " + format);
        EXPECT_EQ(exported.status, 1) << format << "\n" << exported.out;
        EXPECT_NE(exported.out.find("export failed: " + said), std::string::npos) << format << "\n" << exported.out;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << format;
    }
}

// A replay that ran to its end and delivered nothing is a failure (it used to exit 0): data
// framed otherwise than the configuration says (plain packages in a capture marked as a
// universal stream), or no data at all.
TEST_F(KelvanaReplay, AReplayThatDeliversNothingFails) {
    const auto mismatched = write_capture(dir / "u.bin", "C4:64:E3:D8:E3:2A", 4, 1, "Headband-01", true);
    const auto empty = write_capture(dir / "e.bin", "C4:64:E3:D8:E3:2B", 0, 1);
    const auto good = write_capture(dir / "g.bin", "C4:64:E3:D8:E3:2C", 2, 1);
    for (const auto& files : {mismatched, empty, mismatched + " " + good}) {
        const auto r = run_tool("replay --full-speed " + files);
        EXPECT_EQ(r.status, 1) << files << "\n" << r.out;
        EXPECT_NE(r.out.find(": 0 batches, no samples\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(": nothing was delivered\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("C4:64:E3:D8:E3:2C: nothing"), std::string::npos) << r.out;
    }
}

// Notifications recorded before a capture's configuration wait for it, up to 4 MiB of them;
// those past it are decoded by no reader, and `info`, `export` and `replay` say how many (they
// used to go without a word, the exit 0).
TEST_F(KelvanaReplay, NotificationsDroppedBeforeTheConfigurationAreSaidByInfoExportAndReplay) {
    const std::string mac = "C4:64:E3:D8:E3:2A";
    CaptureBuilder c;
    c.header(kT0).event(kT0, "stream_start");
    // Packages of no kind the decoder knows that fill what may wait (each counted with 64
    // bytes more), then three EEG packages that find no room.
    for (int i = 0; i < 128; ++i) c.data(kT0 + 1, Bytes(32768 - 64, 0x7F));
    const std::vector<std::vector<std::uint8_t>> rows{{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
    for (int p = 0; p < 3; ++p) c.data(kT0 + 2, eeg_package_8bit(std::uint16_t(p), rows));
    c.config(kT0 + 3, replay_config(mac));
    for (int p = 0; p < 4; ++p) c.data(kT0 + 4 + std::uint64_t(p), eeg_package_8bit(std::uint16_t(p), rows));
    const std::string path = (dir / "late.bin").string();
    c.write(path);
    const std::string said =
        "3 notifications recorded before the capture's configuration were not decoded: no more than 4 MiB of them "
        "wait for it\n";

    const auto info = run_tool("info " + path);
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("\ndropped: " + said), std::string::npos) << info.out;

    const auto exported = run_tool("export --format samples --out " + (dir / "late.csv").string() + " " + path);
    EXPECT_EQ(exported.status, 0) << exported.out;
    EXPECT_NE(exported.out.find("note: " + path + ": " + said), std::string::npos) << exported.out;

    const auto replayed = run_tool("replay --full-speed " + path);
    EXPECT_EQ(replayed.status, 0) << replayed.out;
    EXPECT_NE(replayed.out.find(mac + ": 2 batches, samples per channel: EEG 20 (0 lost)\n" + mac + ": " + said),
              std::string::npos)
        << replayed.out;
}

// A gap in a stream's package indices is filled with placeholders for the lost samples: `replay`
// counts them apart from the real ones (it used to count them as samples), the figures the
// samples table gives in its `lost` column.
TEST_F(KelvanaReplay, LostSamplesAreCountedApartFromTheRealOnes) {
    const std::string mac = "C4:64:E3:D8:E3:2A";
    auto config = replay_config(mac);
    config["is_new_emg"] = true;  // a gap in the package indices is filled with lost samples
    CaptureBuilder c;
    c.header(kT0).config(kT0, config).event(kT0 + 1, "stream_start");
    for (std::uint16_t p = 0, index = 0; p < 12; ++p, ++index) {
        if (p == 6) index += 3;  // three packages lost
        c.data(kT0 + 10 + p * 20u, eeg_package_8bit(index, {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}));
    }
    c.event(kT0 + 300, "stream_stop");
    const std::string path = (dir / "gap.bin").string();
    c.write(path);

    const std::string table = (dir / "gap.csv").string();
    const auto exported = run_tool("export --format samples --out " + table + " " + path);
    ASSERT_EQ(exported.status, 0) << exported.out;
    std::ifstream in(table);
    std::string row;
    std::getline(in, row);  // the header
    int rows[2] = {0, 0};   // by the lost column, the fourth: 0 or 1
    while (std::getline(in, row)) {
        std::size_t at = 0;
        for (int field = 0; field < 3; ++field) at = row.find(',', at) + 1;
        ++rows[row.at(at) == '1' ? 1 : 0];
    }
    ASSERT_EQ(rows[0], 60) << exported.out;
    ASSERT_GT(rows[1], 0) << exported.out;

    const auto replayed = run_tool("replay --full-speed " + path);
    EXPECT_EQ(replayed.status, 0) << replayed.out;
    EXPECT_NE(replayed.out.find(fmt::format("samples per channel: EEG {} ({} lost)\n", rows[0], rows[1])),
              std::string::npos)
        << replayed.out;
}

// A kind whose scale factor gives values no batch can carry (1e36 for an accelerometer's 16-bit
// codes) was left out of a replay without a word, the exit 0, while `export` refuses the capture
// naming the factor and its record: `replay` plays the other kinds, says which it left out with
// export's words, and fails. A factor the decoder refuses (negative) is a note in both.
TEST_F(KelvanaReplay, AKindLeftOutForItsScaleFactorIsSaidAsExportSaysIt) {
    const std::string mac = "C0:4B:10:00:00:01";
    struct Case {
        double k;
        int status;
        std::string replay_says, export_says;
    };
    const std::string unscalable = "ACC: the capture's configuration gives it a scale factor of 1e+36, so its values "
                                   "leave the single-precision range the kit carries samples in";
    const std::string refused = "ACC: the capture's configuration gives it a scale factor of -1, so none of its "
                                "samples decode";
    const Case cases[] = {
        {1e36, 1, "not replayed: record 1 at byte 29: " + unscalable,
         "export failed: {}: record 1 at byte 29: " + unscalable},
        {-1.0, 0, refused, "note: {}: " + refused},
    };
    for (const auto& t : cases) {
        SlotConfig eeg;
        SlotConfig acc{2, 1, 50.0, 3, 1, 1, 2, 16, 1, 0x7, t.k};
        auto config = replay_config(mac, {eeg, acc});
        config["feature_map"] = 0x400000 | 0x40;  // EEG and the accelerometer
        CaptureBuilder c;
        c.header(kT0).config(kT0 + 1, config).event(kT0 + 2, "stream_start");
        for (int p = 0; p < 20; ++p) {
            const std::uint64_t at = kT0 + 2 + std::uint64_t(p) * 20;
            c.data(at, eeg_package_8bit(std::uint16_t(p), std::vector<std::vector<std::uint8_t>>(5, {10, 20})));
            c.data(at + 1, acc_package_16bit(std::uint16_t(p), {{100, -200, 16384}}));
        }
        const std::string path = (dir / "scale.bin").string();
        c.write(path);

        const auto replayed = run_tool("replay --full-speed " + path);
        EXPECT_EQ(replayed.status, t.status) << t.k << "\n" << replayed.out;
        EXPECT_NE(replayed.out.find("samples per channel: EEG 100 (0 lost)\n"), std::string::npos) << replayed.out;
        EXPECT_NE(replayed.out.find(mac + ": " + t.replay_says + "\n"), std::string::npos) << replayed.out;
        EXPECT_EQ(replayed.out.find("nothing was delivered"), std::string::npos) << replayed.out;

        const auto exported = run_tool("export --format samples --replace --out " + dir.string() + " " + path);
        EXPECT_EQ(exported.status, t.status) << t.k << "\n" << exported.out;
        EXPECT_NE(exported.out.find(fmt::format(fmt::runtime(t.export_says), path)), std::string::npos) << exported.out;
    }
}

// Ctrl-C at a terminal reaches the tool's whole process group, the worker too: what arrived
// until then is said (the worker used to end at once and the device was "not replayed"), and
// the tool exits 130.
TEST_F(KelvanaReplay, CtrlCSaysWhatArrivedUntilThen) {
    const auto a = write_capture(dir / "a.bin", "C4:64:E3:D8:E3:2A", 40, 500);
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setpgid(0, 0);  // a group of its own, as a shell gives a foreground job
        ::dup2(output[1], 1);
        ::dup2(output[1], 2);
        ::close(output[0]);
        ::setenv("KELVANA_SIM_SCENARIO", "", 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvana-no-bus", 1);
        ::execl(KELVANA_TOOL_PATH, KELVANA_TOOL_PATH, "replay", a.c_str(), nullptr);
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(output[1]);
    std::string said;
    char buf[4096];
    // Interrupted once a progress line counts a batch: data have arrived.
    const std::regex counted(R"(replaying [^\n]*  [1-9]\d* batches)");
    for (ssize_t n; !std::regex_search(said, counted) && (n = ::read(output[0], buf, sizeof buf)) > 0;)
        said.append(buf, std::size_t(n));
    ASSERT_TRUE(std::regex_search(said, counted)) << said;
    ::kill(-pid, SIGINT);
    EXPECT_EQ(read_to_end_and_reap(output[0], pid, said), 130) << said;
    EXPECT_NE(said.find("interrupted: what arrived until then:\n"), std::string::npos) << said;
    EXPECT_TRUE(std::regex_search(said, std::regex(R"(C4:64:E3:D8:E3:2A: [1-9]\d* batches, samples per channel: EEG \d+ \(\d+ lost\)\n)")))
        << said;
    EXPECT_EQ(said.find("not replayed"), std::string::npos) << said;
}

}  // namespace
