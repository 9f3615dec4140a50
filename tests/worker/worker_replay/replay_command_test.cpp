// Single-file replay in a worker without any radio: answers, counts, pause, resume, stop.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "sensor/base/common_tools/await_future.h"

#include "tests/worker/radio_worker/log_capture.h"
#include "tests/worker/worker_replay/replay_rig.h"

namespace sensor::testing {
namespace {

constexpr const char* kMac = "C4:64:E3:D8:E3:2B";

// Channel 0's samples of the published batches, in order.
std::vector<Sample> channel_zero(ReplayRig& rig, const Json& answer) {
    FramePool pool;
    std::vector<Sample> samples;
    for (const auto& b : read_batches(*rig.rig, pool, kMac, answer["published_data_msgs"].get<int64_t>()))
        for (const Sample& s : b->_channelSamples.at(0)) samples.push_back(s);
    return samples;
}

// The packages a device sent before its configuration was recorded (a capture opened at the
// stream's start) wait for it; those after the stop record are passed over, as live.
TEST(ReplayCommand, DecodesTheRecordsOfTheStreamAndAnswersWithCounts) {
    CaptureFolder folder;
    CaptureBuilder c;
    c.header(T0).event(T0 + 1, "stream_start").data(T0 + 2, package(0)).data(T0 + 3, package(1, 1))
        .config(T0 + 4, replay_config(kMac));
    for (std::uint16_t i = 2; i < 6; ++i) c.data(T0 + 10 + i, package(i, std::uint8_t(i)));
    c.event(T0 + 20, "stream_stop").data(T0 + 21, package(6, 6));
    c.record(0x09, T0 + 22, {1, 2, 3});  // an unknown record type counts nowhere
    ReplayRig rig;

    const Json answer = rig.request(replay_cmd("r1", kMac, folder.write("a.bin", c), false));
    EXPECT_EQ(answer["device_mac"], kMac);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["result"], "OK: replayed 6 packets (skipped 1)");
    ASSERT_GE(answer["published_data_msgs"].get<int64_t>(), 1);

    // Exactly the announced messages: every package's 5 samples once, numbered from the start.
    const auto samples = channel_zero(rig, answer);
    ASSERT_EQ(samples.size(), 30u);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i]._sampleIndex, int64_t(i));
        EXPECT_EQ(samples[i]._rawData, int64_t(i % 5 + 1 + i / 5)) << i;
    }
    EXPECT_FALSE(rig.rig->data->get(std::chrono::milliseconds(0)));

    // The offline context is gone, and nothing is running any more.
    EXPECT_FALSE(rig.has_context(kMac));
    EXPECT_EQ(rig.request(pause_cmd("p1", kMac, true))["result"], "Error: no replay running");
    const Json stop = rig.request(control_cmd("stop_replay_bin", "s1", kMac));
    EXPECT_EQ(stop["result"], "Error: no replay running");
    EXPECT_EQ(stop["success"], false);
}

// A stream stopped and started again, or restored after a lost link, numbers its packages
// anew: the replay restarts its decoding there, as live, and delivers both streams whole,
// each timed from its own start.
TEST(ReplayCommand, AStreamStartedAgainIsDecodedAsAStreamOfItsOwn) {
    CaptureFolder folder;
    CaptureBuilder c;
    c.header(T0).config(T0, replay_config(kMac));
    const std::pair<const char*, uint64_t> ends[] = {{"stream_stop", 0}, {"disconnect", 1000}, {"stream_stop", 2000}};
    for (const auto& [end, start] : ends) {
        c.event(T0 + start + 1, "stream_start");
        for (std::uint16_t i = 0; i < 4; ++i) c.data(T0 + start + 10 + 20 * i, package(i));  // a package each 20 ms
        c.event(T0 + start + 500, end);
    }
    for (const bool realtime : {false, true}) {
        SCOPED_TRACE(realtime);
        ReplayRig rig;
        const Json answer = rig.request(replay_cmd("r1", kMac, folder.write("restarts.bin", c), realtime));
        EXPECT_EQ(answer["result"], "OK: replayed 12 packets (skipped 0)");
        const auto samples = channel_zero(rig, answer);
        ASSERT_EQ(samples.size(), 60u);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(samples[i]._sampleIndex, int64_t(i % 20)) << i;
            const double start = double(T0 + ends[i / 20].second + 1) / 1000.0;
            EXPECT_NEAR(samples[i]._absTimeStampInSec - start, 0.009 + double(i % 20) / 250.0, 1e-6) << i;
        }
    }
}

// At full speed a restart waits no fixed time (it settled 50 ms at each, so a capture of a few
// thousand short streams did not end within minutes): what the run's own context was given is
// decoded once the queue is empty, on the run's loop. Counted in the waits the run asks of its
// clock, which no restart may add to; every stream is still delivered whole from index 0.
TEST(ReplayCommand, AFullSpeedReplayWaitsNoFixedTimeAtAStreamRestart) {
    constexpr int kStreams = 50;
    CaptureFolder folder;
    CaptureBuilder c;
    c.header(T0).config(T0, replay_config(kMac));
    for (uint64_t s = 0; s < kStreams; ++s) {
        c.event(T0 + 1000 * s + 1, "stream_start");
        for (std::uint16_t i = 0; i < 4; ++i) c.data(T0 + 1000 * s + 10 + i, package(i));
        c.event(T0 + 1000 * s + 500, "stream_stop");
    }
    auto waits = std::make_shared<std::atomic<int>>(0);
    ReplayTiming timing;
    timing.sleep = [waits](double seconds) -> asio::awaitable<void> {
        ++*waits;
        co_await async_sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    };
    ReplayRig rig(timing);
    const Json answer = rig.request(replay_cmd("r1", kMac, folder.write("restarts.bin", c), false));
    EXPECT_EQ(answer["result"], "OK: replayed " + std::to_string(4 * kStreams) + " packets (skipped 0)");
    const auto samples = channel_zero(rig, answer);
    ASSERT_EQ(samples.size(), std::size_t(20 * kStreams));
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i]._sampleIndex, int64_t(i % 20)) << i;
    // Only the end's drain and settle are left, not one wait per restart.
    EXPECT_LT(waits->load(), kStreams / 2);
}

// A demo capture whose second configuration record (written once the stream's start was
// answered) came after the first package of several kinds: each kind's samples reach the
// application once each, numbered on and timed from the one stream start.
TEST(ReplayCommand, AConfigurationWithinTheStreamLeavesEveryKindGoingOn) {
    const std::string capture = std::string(KELVANA_DECODING_FIXTURES) + "/configuration_after_first_packages.bin";
    const std::string mac = "C0:4B:10:00:00:01";
    ReplayRig rig;
    const Json answer = rig.request(replay_cmd("r1", mac, capture, false));
    ASSERT_EQ(answer["success"], true) << answer.dump();
    FramePool pool;
    std::map<SignalKind, std::vector<Sample>> first_channel;
    std::map<SignalKind, double> rates;
    for (const auto& b : read_batches(*rig.rig, pool, mac, answer["published_data_msgs"].get<int64_t>())) {
        for (const Sample& s : b->_channelSamples.at(0)) first_channel[b->_signalKind].push_back(s);
        rates[b->_signalKind] = b->_sampleRate;
    }
    ASSERT_GE(first_channel.size(), 4u);
    for (const auto& [kind, samples] : first_channel) {
        SCOPED_TRACE(static_cast<int>(kind));
        for (std::size_t i = 1; i < samples.size(); ++i) {
            ASSERT_EQ(samples[i]._sampleIndex, samples[i - 1]._sampleIndex + 1);
            ASSERT_NEAR(samples[i]._absTimeStampInSec - samples[0]._absTimeStampInSec, double(i) / rates[kind], 1e-4);
        }
    }
}

TEST(ReplayCommand, FailuresAnswerWithTheirTextAndLeaveNoContext) {
    CaptureFolder folder;
    std::vector<uint8_t> bad_magic(1024, 0);
    const std::string no_config = folder.write("noconf.bin", CaptureBuilder().header(T0).data(T0 + 1, package(0)).data(T0 + 2, package(1)));
    const std::string bad_then_good =
        folder.write("bad.bin", CaptureBuilder().record(REC_CONFIG, T0, bad_magic).config(T0 + 1, replay_config(kMac)).data(T0 + 2, package(0)));
    // A damaged tail ends the file quietly; a length far over the reader's cap allocates nothing.
    CaptureBuilder damaged;
    damaged.config(T0, replay_config(kMac)).data(T0 + 1, package(0));
    Bytes huge_header{REC_DATA};
    append_le(huge_header, T0 + 2, 8);
    append_le(huge_header, 0xFFFFFFF0u, 4);
    const std::string capped = folder.write("capped.bin", CaptureBuilder(damaged).record(REC_DATA, T0 + 1, package(1)));
    {
        std::ofstream f(capped, std::ios::binary | std::ios::app);
        f.write(reinterpret_cast<const char*>(huge_header.data()), std::streamsize(huge_header.size()));
    }
    const std::string cut = folder.write("cut.bin", CaptureBuilder(damaged).truncated(REC_DATA, T0 + 2, package(2), 20));

    struct Case { std::string path; std::string result; bool success; int64_t published_at_most; };
    const Case cases[] = {
        {no_config, "Error: no config record found in bin file", false, 0},
        {folder.path("missing.bin"), "", false, 0},  // the open failure's own text
        {"", "", false, 0},
        {bad_then_good, "OK: replayed 1 packets (skipped 0)", true, 1},
        {capped, "OK: replayed 2 packets (skipped 0)", true, 2},
        {cut, "OK: replayed 1 packets (skipped 0)", true, 1},
    };
    LogCapture logs;
    ReplayRig rig;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Json answer = rig.request(replay_cmd("f" + std::to_string(n++), kMac, c.path, false));
        EXPECT_EQ(answer["success"], c.success);
        const std::string result = answer["result"];
        if (c.result.empty()) {
            EXPECT_EQ(result.rfind("Error: ", 0), 0u) << result;
            EXPECT_GT(result.size(), 7u);
        } else {
            EXPECT_EQ(result, c.result);
        }
        EXPECT_LE(answer["published_data_msgs"].get<int64_t>(), c.published_at_most);
        EXPECT_FALSE(rig.has_context(kMac));
        while (rig.rig->data->get(std::chrono::milliseconds(0))) {
        }
    }
    rig.rig.reset();
    EXPECT_EQ(logs.count("Replay config record failed: " + std::string(kMac)), 1);
    EXPECT_EQ(logs.count("Replay failed: " + std::string(kMac) + " Error: no config record found in bin file"), 1);
}

// A paced capture with 5 s between its records: the replay is still running while the
// test steers it.
std::string slow_capture(const CaptureFolder& folder, const std::string& name, const std::string& mac, int records) {
    CaptureBuilder c;
    c.config(T0, replay_config(mac));
    for (int i = 0; i < records; ++i) c.data(T0 + 10 + 5000 * uint64_t(i), package(uint16_t(i)));
    return folder.write(name, c);
}

TEST(ReplayCommand, StopWhilePausedEndsAtOnceAndASecondReplayOfTheMacIsRefused) {
    CaptureFolder folder;
    ReplayRig rig;
    const std::string path = slow_capture(folder, "slow.bin", kMac, 50);
    rig.rig->send(replay_cmd("r1", kMac, path, true));
    EXPECT_EQ(rig.request(pause_cmd("p1", kMac, true))["result"], "OK");

    const Json second = rig.request(replay_cmd("r2", kMac, path, false));
    EXPECT_EQ(second["success"], false);
    EXPECT_EQ(second["result"], "Error: replay already running");
    EXPECT_EQ(second["published_data_msgs"], 0);

    const Json stop = rig.request(control_cmd("stop_replay_bin", "s1", kMac));
    EXPECT_EQ(stop["success"], true);
    EXPECT_EQ(stop["result"], "OK");
    auto answer = rig.rig->answer("r1", kEventLimit);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["success"], true);
    const std::string result = (*answer)["result"];
    EXPECT_EQ(result.rfind("OK: replay stopped after ", 0), 0u) << result;
    EXPECT_NE(result.find(" packets (skipped 0)"), std::string::npos) << result;
    EXPECT_EQ(rig.request(pause_cmd("p2", kMac, false))["result"], "Error: no replay running");
    EXPECT_FALSE(rig.has_context(kMac));
}

TEST(ReplayCommand, PauseAndResumeHoldTheReplayWhichThenRunsToItsEnd) {
    CaptureFolder folder;
    ReplayRig rig;
    CaptureBuilder c;
    c.config(T0, replay_config(kMac));
    for (uint16_t i = 0; i < 3; ++i) c.data(T0 + 10 + 1000 * i, package(i));  // still running when paused
    rig.rig->send(replay_cmd("r1", kMac, folder.write("short.bin", c), true));
    EXPECT_EQ(rig.request(pause_cmd("p1", kMac, true)), (Json{{"type", "command_result"}, {"cmd_id", "p1"},
                                                              {"device_mac", kMac}, {"success", true}, {"result", "OK"}}));
    EXPECT_EQ(rig.request(pause_cmd("p2", kMac, false))["result"], "OK");
    auto answer = rig.rig->answer("r1", kEventLimit);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"], "OK: replayed 3 packets (skipped 0)");
}

}  // namespace
}  // namespace sensor::testing
