// A replay and an export (the conversions' decoding pass) give every sample of a capture the
// same time, the one docs/time_base.md defines, whatever shape the capture's streams take.
#include <utility>
#include <vector>

#include "sensor/capture/capture_decoding/capture_pass.h"
#include "tests/worker/worker_replay/replay_rig.h"

namespace sensor::testing {
namespace {

constexpr const char* kDevice = "C4:64:E3:D8:E3:2B";
constexpr double kEegRate = 250.0;  // the fixture's EEG

using Timeline = std::vector<std::pair<int64_t, double>>;  // channel 0: (index, time) per sample

Timeline replayed(const std::string& path) {
    ReplayRig rig;
    const Json answer = rig.request(replay_cmd("r1", kDevice, path, false));
    EXPECT_EQ(answer["success"], true) << answer.dump();
    FramePool pool;
    Timeline out;
    for (const auto& b : read_batches(*rig.rig, pool, kDevice, answer.value("published_data_msgs", int64_t(0))))
        for (const Sample& s : b->_channelSamples.at(0)) out.emplace_back(s._sampleIndex, s._absTimeStampInSec);
    return out;
}

Timeline exported(const std::string& path) {
    Timeline out;
    capture_decoding::CapturePassCallbacks callbacks;
    callbacks.on_batches = [&](const std::vector<SignalBatchPtr>& batches) {
        for (const auto& b : batches)
            for (const Sample& s : b->_channelSamples.at(0)) out.emplace_back(s._sampleIndex, s._absTimeStampInSec);
    };
    capture_decoding::decode_capture(path, callbacks);
    return out;
}

// Four packages (20 samples) numbered from 0, the first recorded at `at`, one a millisecond.
void stream_data(CaptureBuilder& c, uint64_t at) {
    for (std::uint16_t i = 0; i < 4; ++i) c.data(at + i, package(i));
}

const Bytes kNotificationsOn{0x10, 0x27, 0x00, 0x00, 0x00};  // the notification switch, a mask set

TEST(ReplayTimes, ReplayAndExportStampEverySampleAlike) {
    struct Shape {
        const char* name;
        CaptureBuilder capture;
        std::vector<uint64_t> stream_origins;  // each stream's sample 0, ms: its start plus its first arrival
    };
    std::vector<Shape> shapes;
    {
        CaptureBuilder c;
        c.config(T0, replay_config(kDevice)).event(T0 + 1, "stream_start");
        stream_data(c, T0 + 10);
        c.event(T0 + 500, "stream_stop").data(T0 + 501, package(4)).event(T0 + 1001, "stream_start");
        stream_data(c, T0 + 1020);
        shapes.push_back({"a stop, then a start", c, {T0 + 10, T0 + 1020}});
    }
    {
        CaptureBuilder c;
        c.config(T0, replay_config(kDevice)).event(T0 + 1, "stream_start");
        stream_data(c, T0 + 10);
        c.event(T0 + 2001, "stream_start");
        stream_data(c, T0 + 2010);
        shapes.push_back({"a start without a stop before it", c, {T0 + 10, T0 + 2010}});
    }
    {
        // An older capture: the start command's own record, and notifications before it.
        CaptureBuilder c;
        c.config(T0, replay_config(kDevice));
        stream_data(c, T0 + 5);
        c.cmd_send(T0 + 100, kNotificationsOn);
        stream_data(c, T0 + 239);
        shapes.push_back({"no start record, the notification switch", c, {T0 + 5, T0 + 239}});
    }
    {
        CaptureBuilder c;
        c.config(T0, replay_config(kDevice));
        stream_data(c, T0 + 50);
        shapes.push_back({"no start at all", c, {T0 + 50}});
    }
    {
        CaptureBuilder c;
        c.data(T0 + 5, package(0)).config(T0 + 10, replay_config(kDevice));
        for (std::uint16_t i = 1; i < 4; ++i) c.data(T0 + 20 + i, package(i));
        shapes.push_back({"held before any start", c, {T0 + 5}});
    }
    {
        CaptureBuilder c;
        c.event(T0 + 1, "stream_start").data(T0 + 3, package(0)).config(T0 + 10, replay_config(kDevice));
        for (std::uint16_t i = 1; i < 4; ++i) c.data(T0 + 20 + i, package(i));
        shapes.push_back({"held after the start", c, {T0 + 3}});
    }
    {
        // The wall clock stepped back between the start and its first notification: that arrival
        // is dropped, as live, and the times count from the start.
        CaptureBuilder c;
        c.config(T0, replay_config(kDevice)).event(T0 + 10, "stream_start");
        stream_data(c, T0 + 9);
        shapes.push_back({"first notification before the start", c, {T0 + 10}});
    }

    CaptureFolder folder;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string path = folder.write("shape.bin", shape.capture);
        const Timeline exports = exported(path);
        const Timeline replays = replayed(path);
        EXPECT_EQ(exports.size(), 20 * shape.stream_origins.size());
        EXPECT_EQ(replays.size(), exports.size());
        if (exports.size() != 20 * shape.stream_origins.size() || replays.size() != exports.size()) continue;
        for (std::size_t i = 0; i < exports.size(); ++i) {
            const double origin = double(shape.stream_origins[i / 20]) / 1000.0;
            EXPECT_EQ(exports[i].first, int64_t(i % 20)) << i;
            EXPECT_NEAR(exports[i].second, origin + double(i % 20) / kEegRate, 1e-6) << i;
            EXPECT_EQ(replays[i], exports[i]) << i;
        }
    }
}

}  // namespace
}  // namespace sensor::testing
