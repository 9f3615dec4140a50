// Grouped replay in a worker without any radio: the answer's maps, refusals, and one
// member stopped while the others run on.
#include "tests/worker/worker_replay/replay_rig.h"

namespace sensor::testing {
namespace {

constexpr const char* kA = "AA:00:00:00:00:01";
constexpr const char* kB = "AA:00:00:00:00:02";
constexpr const char* kC = "AA:00:00:00:00:03";

Json member(const std::string& mac, const std::string& path) { return Json{{"device_mac", mac}, {"path", path}}; }
Json group_cmd(const std::string& id, Json members, bool realtime) {
    return Json{{"type", "multi_replay_bin"}, {"cmd_id", id}, {"members", std::move(members)}, {"realtime", realtime}};
}

std::string small_capture(const CaptureFolder& folder, const std::string& name, const std::string& mac,
                          uint64_t first_data, int records, uint64_t step_ms) {
    CaptureBuilder c;
    c.config(first_data - 5, replay_config(mac));
    for (int i = 0; i < records; ++i) c.data(first_data + step_ms * uint64_t(i), package(uint16_t(i)));
    return folder.write(name, c);
}

TEST(GroupReplay, AnswersPerMemberWithoutDeviceMacAndLeavesOutEmptyAndRepeatedMacs) {
    CaptureFolder folder;
    ReplayRig rig;
    const std::string a = small_capture(folder, "a.bin", kA, T0, 4, 1);
    const std::string missing = folder.path("missing.bin");
    const Json answer = rig.request(group_cmd(
        "g1", Json::array({member(kA, a), member(kA, missing), member("", a), member(kB, missing), Json{{"path", a}}}),
        false));
    EXPECT_FALSE(answer.contains("device_mac"));
    EXPECT_EQ(answer["success"], false);
    // Refusals are made while screening, before any member has run.
    EXPECT_EQ(answer["result"], (Json{{kB, "Error: cannot read bin file: " + missing},
                                      {kA, "OK: replayed 4 packets (skipped 0)"}}));
    ASSERT_EQ(answer["published_data_msgs"].size(), 1u);  // refused members have no count
    EXPECT_GE(answer["published_data_msgs"][kA].get<int64_t>(), 1);
    EXPECT_FALSE(rig.has_context(kA));

    // No members at all: nothing starts and nothing succeeds.
    for (const Json& members : {Json(nullptr), Json::array()}) {
        Json cmd = group_cmd("g2", members, true);
        if (members.is_null()) cmd.erase("members");
        const Json empty = rig.request(cmd);
        EXPECT_EQ(empty["success"], false);
        EXPECT_EQ(empty["result"], Json::object());
        EXPECT_EQ(empty["published_data_msgs"], Json::object());
    }
}

TEST(GroupReplay, AStopEndsOneMemberWhileTheOthersRunToTheirEnd) {
    CaptureFolder folder;
    ReplayRig rig;
    // A records every 5 s and would run for minutes; B's few records are due within a second.
    const std::string a = small_capture(folder, "a.bin", kA, T0, 40, 5000);
    const std::string b = small_capture(folder, "b.bin", kB, T0 + 200, 3, 100);
    rig.rig->send(group_cmd("g1", Json::array({member(kA, a), member(kB, b)}), true));

    // A single replay of a member's MAC is refused while the group runs.
    const Json single = rig.request(replay_cmd("r1", kA, a, false));
    EXPECT_EQ(single["result"], "Error: replay already running");

    const Json stop = rig.request(control_cmd("stop_replay_bin", "s1", kA));
    EXPECT_EQ(stop["result"], "OK");
    auto answer = rig.rig->answer("g1", kEventLimit);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["success"], true);
    const std::string a_result = (*answer)["result"][kA];
    EXPECT_EQ(a_result.rfind("OK: replay stopped after ", 0), 0u) << a_result;
    EXPECT_EQ((*answer)["result"][kB], "OK: replayed 3 packets (skipped 0)");
    EXPECT_EQ(rig.request(control_cmd("stop_replay_bin", "s2", kB))["result"], "Error: no replay running");
}

TEST(GroupReplay, AMemberWhoseMacIsAlreadyReplayingIsRefusedAndTheRunningReplayGoesOn) {
    CaptureFolder folder;
    ReplayRig rig;
    const std::string slow = small_capture(folder, "slow.bin", kA, T0, 40, 5000);
    const std::string c = small_capture(folder, "c.bin", kC, T0, 2, 1);
    rig.rig->send(replay_cmd("r1", kA, slow, true));
    // Pause and resume through the running single replay still answer for it afterwards.
    EXPECT_EQ(rig.request(pause_cmd("p0", kA, true))["result"], "OK");

    const Json answer = rig.request(group_cmd("g1", Json::array({member(kA, c), member(kC, c)}), false));
    EXPECT_EQ(answer["result"], (Json{{kA, "Error: replay already running"}, {kC, "OK: replayed 2 packets (skipped 0)"}}));
    EXPECT_EQ(answer["success"], false);

    EXPECT_EQ(rig.request(control_cmd("stop_replay_bin", "s1", kA))["result"], "OK");
    auto single = rig.rig->answer("r1", kEventLimit);
    ASSERT_TRUE(single);
    EXPECT_EQ((*single)["success"], true);
}

// A capture whose first data record is stamped 0 (the rest in this century), beside one
// recorded at the same time, used to hold the whole group for decades; a capture with one
// record stamped 2^64-1 held its member until the others had ended, then forever. Both play
// to their end in real time, the idle stretch cut to the gap cap.
TEST(GroupReplay, ACaptureWhoseClockJumpsDoesNotStallTheGroup) {
    CaptureFolder folder;
    ReplayTiming timing;
    timing.max_gap_seconds = 0.2;
    ReplayRig rig(timing);
    const std::string normal = small_capture(folder, "normal.bin", kB, T0, 4, 100);
    struct Case {
        const char* what;
        std::vector<uint64_t> stamps;
    };
    const Case cases[] = {
        {"first data record stamped 0", {0, T0 + 100, T0 + 200, T0 + 300}},
        {"one record stamped 2^64-1", {T0, T0 + 100, UINT64_MAX, T0 + 300}},
    };
    int id = 0;
    for (const auto& c : cases) {
        CaptureBuilder jumping;
        jumping.config(T0 - 5, replay_config(kA));
        for (std::size_t i = 0; i < c.stamps.size(); ++i) jumping.data(c.stamps[i], package(uint16_t(i)));
        const std::string path = folder.write("jumping.bin", jumping);
        const std::string cmd_id = "g" + std::to_string(++id);
        rig.rig->send(group_cmd(cmd_id, Json::array({member(kA, path), member(kB, normal)}), true));
        const auto answer = rig.rig->answer(cmd_id, kEventLimit);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ((*answer)["result"], (Json{{kA, "OK: replayed 4 packets (skipped 0)"},
                                             {kB, "OK: replayed 4 packets (skipped 0)"}}))
            << c.what;
    }
}

}  // namespace
}  // namespace sensor::testing
