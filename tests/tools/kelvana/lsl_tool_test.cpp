// `--lsl` of the tool, run as a user runs it: against the stand-in liblsl (which writes what
// it was sent to LSL_STUB_JOURNAL when the tool exits), and without a usable liblsl.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/capture_builder.h"
#include "tests/tools/kelvana/tool_process.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using sensor::testing::run_command;

struct Scratch {
    Scratch() : path(fs::temp_directory_path() / ("kelvana_lsl_tool_test_" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path / "captures");
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

std::string tool(const std::string& env, const std::string& args) {
    return "env -u KELVANA_SIM_FAULTS KELVANA_SIM_SCENARIO=headband " + env + " " + KELVANA_TOOL_PATH + " " + args;
}

// What the tool sent: outlets by id and in the order created, pushes of each, markers and the
// outlets they went to.
struct Sent {
    explicit Sent(const fs::path& journal) {
        std::ifstream in(journal);
        const Json calls = Json::parse(in);
        for (const auto& call : calls) {
            if (call["call"] == "lsl_create_outlet") {
                outlets[call["outlet"]] = call["info"];
                created.push_back(call["outlet"]);
            }
            if (call["call"] == "lsl_push_chunk_dtnp") {
                chunks[call["outlet"]].push_back(call["timestamps"].get<std::vector<double>>());
                for (double t : call["timestamps"]) times[call["outlet"]].push_back(t);
            }
            if (call["call"] == "lsl_push_sample_strt") {
                markers.push_back(call["data"]);
                marker_times.push_back(call["timestamp"]);
                marker_outlets.push_back(call["outlet"]);
            }
        }
    }
    int64_t outlet_of(const std::string& type) const {
        for (const auto& [id, info] : outlets)
            if (info["type"] == type) return id;
        return -1;
    }
    std::map<int64_t, Json> outlets;
    std::vector<int64_t> created;
    std::map<int64_t, std::vector<std::vector<double>>> chunks;  // each push's stamps
    std::map<int64_t, std::vector<double>> times;
    std::vector<std::string> markers;
    std::vector<double> marker_times;
    std::vector<int64_t> marker_outlets;
};

bool non_decreasing(const std::vector<double>& times) {
    for (size_t i = 1; i < times.size(); ++i)
        if (times[i] < times[i - 1]) return false;
    return true;
}

TEST(KelvanaLsl, DemoAndReplayPublishEveryDeviceOnLsl) {
    Scratch dir;
    const std::string stub = "KELVANA_LSL_LIBRARY=" LSL_STUB_PATH " LSL_STUB_JOURNAL=";
    const auto demo = run_command(tool(stub + (dir.path / "demo.json").string(),
                                       "demo --seconds 2 --lsl --capture-dir " + (dir.path / "captures").string()));
    ASSERT_EQ(demo.status, 0) << demo.out;
    EXPECT_NE(demo.out.find(": on LSL (source ids "), std::string::npos) << demo.out;

    const Sent live(dir.path / "demo.json");
    const int64_t eeg = live.outlet_of("EEG");
    ASSERT_GT(eeg, 0) << "no EEG outlet";
    const std::string mac = live.outlets.at(eeg)["source_id"].get<std::string>().substr(0, 17);
    EXPECT_EQ(live.outlets.at(eeg)["source_id"], mac + "/NTF_EEG");
    EXPECT_EQ(live.outlets.at(live.outlet_of("Markers"))["source_id"], mac + "/Markers");
    ASSERT_FALSE(live.times.at(eeg).empty());
    EXPECT_TRUE(non_decreasing(live.times.at(eeg)));
    // The stub's clock stands at 1000 s: live samples are stamped around it, each sample of a
    // chunk 1/rate after the one before (lost ones leave a gap of whole steps).
    EXPECT_NEAR(live.times.at(eeg).front(), 1000.0, 30.0);
    const double step = 1.0 / live.outlets.at(eeg)["nominal_srate"].get<double>();
    for (const auto& chunk : live.chunks.at(eeg))
        for (size_t i = 1; i < chunk.size(); ++i) {
            const double steps = (chunk[i] - chunk[i - 1]) / step;
            EXPECT_GE(steps, 0.999);
            EXPECT_NEAR(steps, std::round(steps), 1e-3) << chunk[i] - chunk[i - 1];
        }
    // The marker stream is up from the connection on, before the device is initialised and
    // before any data outlet: a receiver that finds it then gets the first "stream started".
    EXPECT_LT(demo.out.find(": on LSL (source ids "), demo.out.find(": connected, initialised")) << demo.out;
    const int64_t markers = live.outlet_of("Markers");
    ASSERT_FALSE(live.created.empty());
    EXPECT_EQ(live.created.front(), markers);
    ASSERT_FALSE(live.markers.empty());
    EXPECT_EQ(live.markers.front(), "stream started");
    EXPECT_EQ(live.marker_outlets.front(), markers);

    // The capture played back as a stand-in sensor: its recorded times moved to now.
    std::vector<fs::path> captures;
    for (const auto& entry : fs::directory_iterator(dir.path / "captures")) captures.push_back(entry.path());
    ASSERT_EQ(captures.size(), 1u);
    const auto replay = run_command(tool(stub + (dir.path / "replay.json").string(),
                                         "replay --lsl " + captures[0].string()));
    ASSERT_EQ(replay.status, 0) << replay.out;
    const Sent played(dir.path / "replay.json");
    const int64_t replayed_eeg = played.outlet_of("EEG");
    ASSERT_GT(replayed_eeg, 0);
    EXPECT_EQ(played.outlets.at(replayed_eeg)["source_id"], mac + "/NTF_EEG");
    ASSERT_FALSE(played.times.at(replayed_eeg).empty());
    EXPECT_TRUE(non_decreasing(played.times.at(replayed_eeg)));
    EXPECT_NEAR(played.times.at(replayed_eeg).front(), 1000.0, 1.0);
}

// A replay plays the capture's link loss and its restored stream as the live kit told them
// (in real time: each stream is decoded before the next one starts). A recording the worker's
// end cut off went on in "<name>-cont1.bin": replayed with it, the continuation's events are
// markers too, after the capture's (it used to send none), the cut told as a lost link at the
// capture's last data, as `export` reads it, and each stamped on its stream's replayed clock.
TEST(KelvanaLsl, AReplayTellsTheCapturesLinkAndStreamEventsAsMarkers) {
    Scratch dir;
    constexpr std::uint64_t t = 1700000000000;
    auto config = capture_fixture::replay_config("C0:4B:10:00:00:01");
    config["is_new_emg"] = true;
    // A stream started at `start` whose 20 packages come 20 ms apart from 20 ms after it.
    const auto stream = [](capture_fixture::CaptureBuilder& c, std::uint64_t start) {
        c.event(start, "stream_start");
        for (int p = 0; p < 20; ++p)
            c.data(start + 20 + std::uint64_t(p) * 20,
                   capture_fixture::eeg_package_8bit(std::uint16_t(p), {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}}));
    };
    const std::string capture = (dir.path / "rec.bin").string();
    const std::string continuation = (dir.path / "rec-cont1.bin").string();
    struct Case {
        const char* what;
        std::string files;
        std::vector<double> stamps;  // none: not looked at
    };
    const Case cases[] = {
        {"one capture", capture, {}},
        // The stub's clock stands at 1000 s: each stream's first sample is sent at it.
        {"a capture and its continuation", capture + " " + continuation,
         {1000 - 0.020, 1000 + 0.380, 1000 + 0.380, 1000 - 0.020, 1000 - 0.020, 1000 + 0.475}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        capture_fixture::CaptureBuilder first, second;
        first.header(t - 5).config(t - 4, config);
        stream(first, t);
        auto& rest = c.stamps.empty() ? first : second;
        if (c.stamps.empty()) first.event(t + 500, "disconnect").event(t + 2000, "connect");
        else second.header(t + 2000).config(t + 2001, config);
        stream(rest, t + 2005);
        rest.event(t + 2500, "stream_stop");
        first.write(capture);
        if (!c.stamps.empty()) second.write(continuation);

        const std::string stub = "KELVANA_LSL_LIBRARY=" LSL_STUB_PATH " LSL_STUB_JOURNAL=";
        const auto replay = run_command(tool(stub + (dir.path / "replay.json").string(), "replay --lsl " + c.files));
        ASSERT_EQ(replay.status, 0) << replay.out;
        const Sent sent(dir.path / "replay.json");
        EXPECT_EQ(sent.markers, (std::vector<std::string>{"stream started", "stream stopped", "link lost",
                                                          "link restored", "stream started", "stream stopped"}));
        if (c.stamps.empty() || sent.marker_times.size() != c.stamps.size()) continue;
        for (std::size_t i = 0; i < c.stamps.size(); ++i) EXPECT_NEAR(sent.marker_times[i], c.stamps[i], 1e-6) << i;
    }
}

TEST(KelvanaLsl, WithoutUsableLiblslTheCommandsRefuseBeforeStarting) {
    for (const std::string args : {"demo --lsl --seconds 1", "stream --lsl C0:4B:10:00:00:01", "replay --lsl x.bin"}) {
        const auto run = run_command(tool("KELVANA_LSL_LIBRARY=/nonexistent/liblsl.so", args));
        EXPECT_EQ(run.status, 2) << args << "\n" << run.out;
        const std::string command = args.substr(0, args.find(' '));
        EXPECT_NE(run.out.find("kelvana " + command +
                               ": --lsl: LSL output unavailable: liblsl could not be loaded from /nonexistent/liblsl.so"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("Install liblsl 1.14 or newer"), std::string::npos) << run.out;
    }
}

}  // namespace
