// What a capture's notifications held reaches the application alike live, replayed and exported
// (the conversions' decoding pass): every sample, with the same time, the one docs/time_base.md
// defines, whatever shape the capture's streams take.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sensor/capture/capture_decoding/capture_pass.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"
#include "tests/worker/worker_replay/replay_rig.h"
#include "tests/worker/worker_replay/sim_stream.h"

namespace sensor::testing {
namespace {

constexpr const char* kDevice = "C4:64:E3:D8:E3:2B";
constexpr double kEegRate = 250.0;  // the fixture's EEG

using Timeline = std::vector<std::pair<int64_t, double>>;  // channel 0: (index, time) per sample

// Where `got` first parts from `want`, kind by kind ("" when they agree sample for sample).
std::string first_difference(const Delivered& got, const Delivered& want) {
    std::string out;
    for (const auto kind : kAllSignalKinds) {
        const auto empty = std::vector<std::pair<int64_t, double>>{};
        const auto g = got.kinds.count(kind) ? got.kinds.at(kind) : empty;
        const auto w = want.kinds.count(kind) ? want.kinds.at(kind) : empty;
        const auto [gi, wi] = std::mismatch(g.begin(), g.end(), w.begin(), w.end());
        if (gi == g.end() && wi == w.end()) continue;
        const size_t at = static_cast<size_t>(gi - g.begin());
        out += std::string(signal_kind_name(kind)) + ": " + std::to_string(g.size()) + " samples, " +
               std::to_string(w.size()) + " wanted, first apart at " + std::to_string(at) + "; ";
    }
    return out;
}

Delivered replayed(const std::string& path, const std::string& mac = kDevice) {
    ReplayRig rig;
    const Json answer = rig.request(replay_cmd("r1", mac, path, false));
    EXPECT_EQ(answer["success"], true) << answer.dump();
    FramePool pool;
    Delivered out;
    out.take(read_batches(*rig.rig, pool, mac, answer.value("published_data_msgs", int64_t(0))));
    return out;
}

Delivered exported(const std::string& path) {
    Delivered out;
    capture_decoding::CapturePassCallbacks callbacks;
    callbacks.on_batches = [&](const std::vector<SignalBatchPtr>& batches) { out.take(batches); };
    capture_decoding::decode_capture(path, callbacks);
    return out;
}

// Four packages (20 samples) numbered from 0, the first recorded at `at`, one each 20 ms (a
// package's length), so that each stream's anchor is its first arrival.
void stream_data(CaptureBuilder& c, uint64_t at) {
    for (std::uint16_t i = 0; i < 4; ++i) c.data(at + 20 * i, package(i));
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
        for (std::uint16_t i = 1; i < 4; ++i) c.data(T0 + 5 + 20 * i, package(i));
        shapes.push_back({"held before any start", c, {T0 + 5}});
    }
    {
        CaptureBuilder c;
        c.event(T0 + 1, "stream_start").data(T0 + 3, package(0)).config(T0 + 10, replay_config(kDevice));
        for (std::uint16_t i = 1; i < 4; ++i) c.data(T0 + 3 + 20 * i, package(i));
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
        const Timeline exports = exported(path).kinds[SignalKind::NTF_EEG];
        const Timeline replays = replayed(path).kinds[SignalKind::NTF_EEG];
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

// A configuration record outside a stream (a capture without start records, its device set up
// again) replaces the kinds' slots: the stream decoded before it goes out first, the samples
// short of a batch of ten too, in a replay as in an export.
TEST(ReplayTimes, AConfigurationOutsideAStreamHandsOnTheStreamBeforeItWhole) {
    CaptureBuilder c;
    c.config(T0, replay_config(kDevice));
    for (std::uint16_t i = 0; i < 3; ++i) c.data(T0 + 10 + i, package(i));  // 15 samples
    c.config(T0 + 20, replay_config(kDevice)).data(T0 + 30, package(3));
    CaptureFolder folder;
    const std::string path = folder.write("configured_again.bin", c);
    const Delivered exports = exported(path);
    EXPECT_EQ(exports.count(SignalKind::NTF_EEG), 20u);
    EXPECT_EQ(first_difference(replayed(path), exports), "");
}

// Live, replayed and exported, a stream delivers every sample its notifications held, those short
// of a whole batch at its end included (they waited in their slot for more, to be cleared by the
// next start or never delivered), however often it is stopped and started. Each stream's sample 0
// is stamped with its first data package's arrival: the RFSTAR headband's start is answered on
// the data characteristic first, and that answer's arrival was taken for it.
TEST(ReplayTimes, LiveReplayAndExportDeliverEverySampleTheNotificationsHeld) {
    struct Pattern {
        const char* name;
        int notifications;  // EEG packages per stream, of 10 samples (a batch takes 25)
        int streams;
    };
    const Pattern patterns[] = {
        {"one stream", 63, 1},
        {"a stop and a start every 7 notifications", 7, 5},
        {"a stop and a start before every notification", 1, 6},
    };
    for (const auto family : {ble::sim::Family::ZAQ, ble::sim::Family::RFSTAR}) {
        for (const auto& pattern : patterns) {
            SCOPED_TRACE(std::string(family == ble::sim::Family::ZAQ ? "ZAQ, " : "RFSTAR, ") + pattern.name);
            CaptureFolder folder;
            SimStream sim(family, folder.path(""));
            ASSERT_TRUE(sim.init(25));
            // Each stream's capture, and all of them one after the other in one file: a
            // capture of a stream stopped and started again.
            CaptureBuilder joined;
            std::vector<uint64_t> first_data;  // each stream's first data package, as recorded
            for (int i = 0; i < pattern.streams; ++i) {
                const std::string path = folder.path("stream" + std::to_string(i) + ".bin");
                ASSERT_TRUE(sim.stream(pattern.notifications, path));
                bool started = false;
                const size_t streams_before = first_data.size();
                for (const auto& r : capture_writer::iter_bin_records(path)) {
                    if (r.record_type == REC_HEADER) continue;
                    joined.record(r.record_type, r.ts_ms, r.payload);
                    started = started || (r.record_type == REC_EVENT &&
                                          std::string(r.payload.begin(), r.payload.end()) == "stream_start");
                    // The universal stream's data comes in 0x55 frames, the answers in 0xAA ones.
                    const bool data = r.record_type == REC_DATA &&
                                      (family == ble::sim::Family::ZAQ || (!r.payload.empty() && r.payload[0] == 0x55));
                    if (started && data && first_data.size() == streams_before) first_data.push_back(r.ts_ms);
                }
            }
            const std::string path = folder.write("joined.bin", joined);
            const Delivered replays = replayed(path, sim.sensor->address());
            const Delivered exports = exported(path);

            for (const auto kind : {SignalKind::NTF_EEG, SignalKind::NTF_ECG}) {
                const uint64_t made = sim.made(static_cast<uint8_t>(kind));
                EXPECT_EQ(made, uint64_t(pattern.notifications * pattern.streams * 10)) << signal_kind_name(kind);
                EXPECT_EQ(sim.live.count(kind), made) << signal_kind_name(kind);
            }
            EXPECT_EQ(first_difference(replays, sim.live), "");
            EXPECT_EQ(first_difference(exports, sim.live), "");

            // Sample 0 of each stream (a stream's indices start again at 0).
            std::vector<double> firsts;
            for (const auto& [index, time] : sim.live.kinds[SignalKind::NTF_EEG])
                if (index == 0) firsts.push_back(time);
            ASSERT_EQ(first_data.size(), size_t(pattern.streams));
            ASSERT_EQ(firsts.size(), first_data.size());
            for (size_t i = 0; i < firsts.size(); ++i) EXPECT_NEAR(firsts[i], double(first_data[i]) / 1000.0, 1e-6) << i;
        }
    }
}

// A stream whose last packages wait behind a lost one (package 7 of 10) ends with them: decoded,
// the lost package filled, at its stop, its link's loss, a next start and the capture's end, in a
// replay as in an export.
TEST(ReplayTimes, TheLastPackagesBehindALostOneEndTheStreamWithIt) {
    struct Ending {
        const char* name;
        const char* event;  // nullptr: the capture ends
        bool next_stream;
    };
    const Ending endings[] = {
        {"a stop", "stream_stop", false},
        {"the link's loss", "disconnect", false},
        {"a next start", "stream_start", true},
        {"the capture's end", nullptr, false},
    };
    auto config = replay_config(kDevice);
    config["is_new_emg"] = true;  // the family whose losses are filled
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        CaptureBuilder c;
        c.config(T0, config).event(T0 + 1, "stream_start");
        for (std::uint16_t i = 0; i < 10; ++i)
            if (i != 7) c.data(T0 + 10 + 20 * i, package(i));  // a package each 20 ms
        if (ending.event) c.event(T0 + 300, ending.event);
        if (ending.next_stream) stream_data(c, T0 + 310);
        CaptureFolder folder;
        const std::string path = folder.write("parked.bin", c);
        const Delivered exports = exported(path);
        const Timeline eeg = exports.kinds.count(SignalKind::NTF_EEG) ? exports.kinds.at(SignalKind::NTF_EEG) : Timeline{};
        ASSERT_EQ(eeg.size(), ending.next_stream ? 70u : 50u);
        for (std::size_t i = 0; i < 50; ++i) {
            EXPECT_EQ(eeg[i].first, int64_t(i)) << i;
            EXPECT_NEAR(eeg[i].second, double(T0 + 10) / 1000.0 + double(i) / kEegRate, 1e-6) << i;
        }
        EXPECT_EQ(first_difference(replayed(path), exports), "");
    }
}

// Live, the stream's stop delivers the packages that wait behind a lost one (EEG and ECG package
// 17 of 20 lost), the loss filled, as its replay and export do.
TEST(ReplayTimes, LiveTheLastPackagesBehindALostOneComeWithTheStop) {
    constexpr int kNotifications = 20;
    for (const auto family : {ble::sim::Family::ZAQ, ble::sim::Family::RFSTAR}) {
        SCOPED_TRACE(family == ble::sim::Family::ZAQ ? "ZAQ" : "RFSTAR");
        CaptureFolder folder;
        SimStream sim(family, folder.path(""));
        ASSERT_TRUE(sim.init(25));
        std::set<SignalKind> dropping{SignalKind::NTF_EEG, SignalKind::NTF_ECG};
        const auto drop_third_last = [&] {
            for (auto it = dropping.begin(); it != dropping.end();) {
                if (sim.made(static_cast<uint8_t>(*it)) < uint64_t(kNotifications - 3) * 10) {
                    ++it;
                    continue;
                }
                sim.sensor->inject({ble::sim::PackageAction::Drop, static_cast<uint8_t>(*it)});
                it = dropping.erase(it);
            }
        };
        const std::string path = folder.path("stream.bin");
        ASSERT_TRUE(sim.stream(kNotifications, path, drop_third_last));
        EXPECT_TRUE(dropping.empty());
        const Delivered replays = replayed(path, sim.sensor->address());
        const Delivered exports = exported(path);
        for (const auto kind : {SignalKind::NTF_EEG, SignalKind::NTF_ECG}) {
            SCOPED_TRACE(signal_kind_name(kind));
            EXPECT_EQ(sim.made(static_cast<uint8_t>(kind)), uint64_t(kNotifications * 10));
            ASSERT_EQ(sim.live.count(kind), size_t(kNotifications * 10));
            const auto& live = sim.live.kinds.at(kind);
            for (size_t i = 0; i < live.size(); ++i) EXPECT_EQ(live[i].first, int64_t(i));
        }
        EXPECT_EQ(first_difference(replays, sim.live), "");
        EXPECT_EQ(first_difference(exports, sim.live), "");
    }
}

// The notifications that come while a stop waits at a gate (an aligned stop waiting for the other
// devices) came before it went out, and the capture holds them before its stop: live delivery takes
// them too, and nothing the sensor sends after the stop went out.
TEST(ReplayTimes, LiveTheNotificationsBeforeAHeldStopGoesOutAreDelivered) {
    constexpr int kNotifications = 20;
    for (const auto family : {ble::sim::Family::ZAQ, ble::sim::Family::RFSTAR}) {
        SCOPED_TRACE(family == ble::sim::Family::ZAQ ? "ZAQ" : "RFSTAR");
        CaptureFolder folder;
        SimStream sim(family, folder.path(""));
        ASSERT_TRUE(sim.init(25));
        sim.held_stop = std::chrono::milliseconds(120);  // three notifications more
        const std::string path = folder.path("stream.bin");
        ASSERT_TRUE(sim.stream(kNotifications, path));
        const Delivered exports = exported(path);
        for (const auto kind : {SignalKind::NTF_EEG, SignalKind::NTF_ECG}) {
            SCOPED_TRACE(signal_kind_name(kind));
            EXPECT_EQ(exports.count(kind), size_t((kNotifications + 3) * 10));
            EXPECT_EQ(sim.live.count(kind), exports.count(kind));
        }
        EXPECT_EQ(first_difference(sim.live, exports), "");
        EXPECT_EQ(first_difference(replayed(path, sim.sensor->address()), exports), "");
    }
}

}  // namespace
}  // namespace sensor::testing
