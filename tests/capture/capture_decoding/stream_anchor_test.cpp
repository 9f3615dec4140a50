// Where a stream's times count from, decoded from crafted captures: the earliest its first
// packages' arrivals allow (docs/time_base.md). A first package lost, a kind that begins late and
// a stream started again at once keep their times; the universal stream's frames, cut across
// notifications, are timed from the notification that completes them.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvana/signal_batch.h"
#include "sensor/base/common_tools/crc.h"
#include "sensor/capture/capture_decoding/capture_pass.h"
#include "sensor/capture/capture_decoding/offline_decoder.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"
#include "tests/support/stall_capture.h"

namespace sensor::capture_decoding::stream_anchor {
namespace {

using namespace capture_fixture;
using Bytes = capture_fixture::Bytes;  // (the unity build's other tests have names of their own)

// Channel 0's real samples of each kind, stream by stream (a stream starts again at a lower index).
struct Streams {
    std::map<std::string, std::vector<std::map<int64_t, double>>> kinds;
    std::vector<std::string> order;  // the kind of each batch, in delivery order
};

std::string name_of(SignalKind kind) { return kind == SignalKind::NTF_EEG ? "EEG" : "ACC"; }

Streams decode_streams(const CaptureBuilder& capture, const std::string& name) {
    // Named after the test too: ctest runs this file's tests side by side in one temporary folder.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string path = (std::filesystem::path(::testing::TempDir()) / ("stream_anchor_" + test + "_" + name + ".bin")).string();
    capture.write(path);
    Streams out;
    CapturePassCallbacks callbacks;
    callbacks.on_batches = [&](const std::vector<SignalBatchPtr>& batches) {
        for (const auto& b : batches) {
            auto& streams = out.kinds[name_of(b->_signalKind)];
            out.order.push_back(name_of(b->_signalKind));
            for (const Sample& s : b->_channelSamples.at(0)) {
                if (streams.empty() || (!streams.back().empty() && s._sampleIndex < streams.back().rbegin()->first))
                    streams.emplace_back();
                if (!s._isLost) streams.back()[s._sampleIndex] = s._absTimeStampInSec;
            }
        }
    };
    decode_capture(path, callbacks);
    std::filesystem::remove(path);
    return out;
}

// Where `got` differs from `want` for the samples both hold; every sample of `got` must be in `want`.
std::string difference(const std::map<int64_t, double>& got, const std::map<int64_t, double>& want) {
    for (const auto& [index, time] : got) {
        const auto w = want.find(index);
        if (w == want.end()) return fmt::format("sample {} not in the reference", index);
        if (std::abs(w->second - time) > 1e-9) return fmt::format("sample {} at {:.6f}, not {:.6f}", index, time, w->second);
    }
    return "";
}

TEST(StreamAnchor, FirstPackagesLostOrLateKeepTheStreamsTimes) {
    const StallCaptureSetup whole;
    const Streams reference = decode_streams(stall_capture(whole).capture, "whole");
    ASSERT_EQ(reference.kinds.size(), 2u);
    struct Case {
        const char* name;
        StallCaptureSetup setup;
        size_t eeg_missing;  // EEG samples the reference has and this stream does not
    } cases[] = {
        {"the device's first package lost", {.dropped_eeg = {0}}, 10},
        {"the first two EEG packages lost, a stall after them", {.stalls = {{0.05, 0.5}}, .dropped_eeg = {0, 1}}, 20},
        {"the accelerometer begins 5 s in", {.acc_from_s = 5.0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Streams got = decode_streams(stall_capture(c.setup).capture, "case");
        for (const auto& [kind, streams] : got.kinds) {
            SCOPED_TRACE(kind);
            ASSERT_EQ(streams.size(), 1u);
            EXPECT_EQ(difference(streams[0], reference.kinds.at(kind)[0]), "");
        }
        EXPECT_EQ(got.kinds.at("EEG")[0].size() + c.eeg_missing, reference.kinds.at("EEG")[0].size());
    }
}

TEST(StreamAnchor, AStreamStartedAgainAtOnceHasItsOwnAnchorAndLosesNothingItHeld) {
    // Half a second of a first stream, all of it still held for its anchor when the second starts
    // (no stop between), the second stalled for a second at its start.
    const std::uint64_t first_ms = 1700000000000, second_ms = first_ms + 500;
    StallCaptureSetup first{.start_ms = first_ms, .seconds = 0.5, .stop_at_end = false};
    StallCaptureSetup second{.start_ms = second_ms, .seconds = 4.0, .stalls = {{0.0, 1.0}}, .preamble = false};
    const StallCapture both = stall_capture(second, "C0:4B:10:00:00:01", stall_capture(first).capture);
    const Streams got = decode_streams(both.capture, "restart");

    const Streams whole = decode_streams(stall_capture(StallCaptureSetup{.start_ms = first_ms, .seconds = 4.0}).capture, "whole");
    const Streams whole_second = decode_streams(stall_capture(StallCaptureSetup{.start_ms = second_ms, .seconds = 4.0}).capture, "whole2");
    for (const char* kind : {"EEG", "ACC"}) {
        SCOPED_TRACE(kind);
        const auto& streams = got.kinds.at(kind);
        ASSERT_EQ(streams.size(), 2u);
        const auto& want_first = whole.kinds.at(kind)[0];
        EXPECT_EQ(difference(streams[0], want_first), "");
        // Every package of the first stream made before its end, delivered.
        const int rows = std::string(kind) == "EEG" ? kStallEeg.rows : kStallAcc.rows;
        const double package_s = std::string(kind) == "EEG" ? kStallEeg.package_s() : kStallAcc.package_s();
        const auto sent = static_cast<size_t>((0.5 - kStallSensorStartS) / package_s) * static_cast<size_t>(rows);
        EXPECT_EQ(streams[0].size(), sent);
        // (A batch of the first stream after the second's would have made a third.)
        EXPECT_EQ(difference(streams[1], whole_second.kinds.at(kind)[0]), "");
        EXPECT_EQ(streams[1].size(), whole_second.kinds.at(kind)[0].size());
    }
}

// A universal stream's frame: 0x55 (data) or 0xAA (an answer), length, payload, CRC-16 low byte first.
Bytes frame(std::uint8_t header, const Bytes& payload) {
    Bytes f{header, static_cast<std::uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    const std::uint16_t crc = sensor::crc16_cal(payload, static_cast<long>(payload.size()));
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

// The records before a universal stream's data: header, the EEG and accelerometer of the stall
// captures, the stream's start.
CaptureBuilder universal_capture(const StallCaptureSetup& setup, const std::string& mac) {
    SlotConfig eeg;
    eeg.package_sample_count = kStallEeg.rows;
    eeg.min_package_sample_count = kStallEeg.rows;
    SlotConfig acc{2, 1, kStallAcc.rate, 3, kStallAcc.rows, kStallAcc.rows, 2, 16, 1, 0x7, 0.001};
    auto config = replay_config(mac, {eeg, acc});
    config["feature_map"] = 0x400000 | 0x40;
    config["is_new_emg"] = true;
    config["is_universal_stream"] = true;
    CaptureBuilder capture;
    capture.header(setup.start_ms - 5).config(setup.start_ms - 4, config).event(setup.start_ms, "stream_start");
    return capture;
}

// The universal stream: each package in a frame (0x55, length, package, CRC-16 low byte first),
// the frames' bytes sent 20 a notification as they fill one, the start's answer (an 0xAA frame)
// at the head of the first, or alone in a notification of its own before the data (with the stall).
// A package is stamped no later than the notification that completed its frame and no earlier than
// its sensor made it, a stall at the start or not.
TEST(StreamAnchor, UniversalFramesAreTimedFromTheNotificationThatCompletesThem) {
    for (const double stall_s : {0.0, 1.0}) {
        SCOPED_TRACE(fmt::format("a stall of {} s at the start", stall_s));
        StallCaptureSetup setup{.seconds = 4.0, .stop_at_end = false, .preamble = false};
        if (stall_s > 0) setup.stalls = {{0.0, stall_s}};
        const StallCapture plain = stall_capture(setup);
        CaptureBuilder capture = universal_capture(setup, "C0:4B:20:00:00:01");

        Bytes pending = frame(0xAA, {0x0B, 0x00});  // the start's answer goes first
        if (stall_s > 0) {
            capture.data(setup.start_ms + 2, pending);
            pending.clear();
        }
        std::map<std::pair<std::string, int>, std::uint64_t> completed;  // a package's frame: when its last byte came
        std::vector<std::pair<std::string, int>> waiting;
        std::uint64_t last = setup.start_ms;
        for (const StalledPackage& p : plain.packages) {
            if (p.lost) continue;
            const Bytes f = frame(0x55, p.bytes);
            pending.insert(pending.end(), f.begin(), f.end());
            waiting.emplace_back(p.kind->name, p.index);
            while (pending.size() >= 20) {
                capture.data(p.arrival_ms, Bytes(pending.begin(), pending.begin() + 20));
                pending.erase(pending.begin(), pending.begin() + 20);
                // Frames wholly sent by now: all but the one the rest of `pending` belongs to.
                const size_t done = pending.empty() ? waiting.size() : waiting.size() - 1;
                for (size_t i = 0; i < done; ++i) completed.emplace(waiting[i], p.arrival_ms);
                waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(done));
            }
            last = p.arrival_ms;
        }
        capture.event(last + 1, "stream_stop");
        const Streams got = decode_streams(capture, "universal");

        const double start_s = static_cast<double>(setup.start_ms) / 1000.0;
        int checked = 0;
        for (const StalledPackage& p : plain.packages) {
            const auto done = completed.find({p.kind->name, p.index});
            if (p.lost || done == completed.end()) continue;
            SCOPED_TRACE(fmt::format("{} package {}", p.kind->name, p.index));
            const auto& samples = got.kinds.at(p.kind->name).at(0);
            const auto at = samples.find(static_cast<int64_t>(p.index) * p.kind->rows);
            ASSERT_NE(at, samples.end());
            EXPECT_LE(at->second, static_cast<double>(done->second) / 1000.0 + 1e-9);
            EXPECT_GE(at->second, start_s + p.made_s - 1e-9);
            ++checked;
        }
        EXPECT_GT(checked, 100);
    }
}

// The universal stream whose first data notifications were lost on the link, so that the first
// to come begins inside a frame (as does the next: the frames are longer than a notification).
// Nothing then says by its first byte that the stream's data has begun, while frames after the
// tail complete and are decoded, in live delivery each at once as it comes. Fed so, notification
// by notification, each decoded before the next is taken, every sample is where the capture's
// decoding puts it, each package no earlier than its sensor made it and no later than the
// notification that completed it.
TEST(StreamAnchor, AFramedStreamWhoseFirstNotificationBeginsInsideAFrameIsPlacedAsTheCapturePlacesIt) {
    for (const int lost : {1, 2, 3}) {
        SCOPED_TRACE(fmt::format("the first {} data notifications lost", lost));
        const StallCaptureSetup setup{.seconds = 3.0, .stop_at_end = false, .preamble = false};
        const StallCapture plain = stall_capture(setup);
        CaptureBuilder capture = universal_capture(setup, "C0:4B:20:00:00:02");
        capture.data(setup.start_ms + 2, frame(0xAA, {0x0B, 0x00}));  // the start's answer
        Bytes pending;
        std::vector<std::pair<std::string, int>> waiting;
        std::map<std::pair<std::string, int>, std::uint64_t> completed;
        int sent = 0;
        size_t bytes = 0;  // of frames so far
        std::set<std::pair<std::string, int>> cut;  // frames whose beginning was lost
        std::uint64_t last = setup.start_ms;
        for (const StalledPackage& p : plain.packages) {
            const Bytes f = frame(0x55, p.bytes);
            if (static_cast<int>(bytes / 20) < lost) cut.emplace(p.kind->name, p.index);
            bytes += f.size();
            pending.insert(pending.end(), f.begin(), f.end());
            waiting.emplace_back(p.kind->name, p.index);
            while (pending.size() >= 20) {
                if (sent++ >= lost) capture.data(p.arrival_ms, Bytes(pending.begin(), pending.begin() + 20));
                pending.erase(pending.begin(), pending.begin() + 20);
                const size_t done = pending.empty() ? waiting.size() : waiting.size() - 1;
                for (size_t k = 0; k < done; ++k)
                    if (!cut.count(waiting[k])) completed.emplace(waiting[k], p.arrival_ms);
                waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(done));
            }
            last = p.arrival_ms;
        }
        capture.event(last + 1, "stream_stop");
        const Streams whole = decode_streams(capture, "tail");

        // As live: each notification decoded as it comes, before the next.
        Streams live;
        OfflineDecoderSetup decoder_setup;
        decoder_setup.on_batches = [&](const std::vector<SignalBatchPtr>& batches) {
            for (const auto& b : batches) {
                auto& streams = live.kinds[name_of(b->_signalKind)];
                if (streams.empty()) streams.emplace_back();
                for (const Sample& smp : b->_channelSamples.at(0))
                    if (!smp._isLost) streams.back()[smp._sampleIndex] = smp._absTimeStampInSec;
            }
        };
        {
            OfflineDecoder decoder(decoder_setup);
            const std::string path = (std::filesystem::path(::testing::TempDir()) / "stream_anchor_tail_live.bin").string();
            capture.write(path);
            for (const auto& r : capture_writer::iter_bin_records(path)) {
                if (r.record_type == REC_CONFIG) decoder.add_config(r.payload);
                if (r.record_type == REC_EVENT) decoder.add_stream_record(r);
                if (r.record_type == REC_DATA) {
                    decoder.add_data(r.ts_ms, r.payload);
                    decoder.decode_queued();
                }
            }
            decoder.end_stream();
            std::filesystem::remove(path);
        }
        const double start_s = static_cast<double>(setup.start_ms) / 1000.0;
        for (const char* kind : {"EEG", "ACC"}) {
            SCOPED_TRACE(kind);
            ASSERT_EQ(whole.kinds.at(kind).size(), 1u);
            EXPECT_EQ(live.kinds.at(kind).at(0), whole.kinds.at(kind).at(0));
        }
        // After the window a frame may complete sooner after its sensor made it than the window's
        // best did (the notifications fill at their own pace): by less than a package.
        std::uint64_t first_ms = UINT64_MAX;
        for (const auto& [package, at_ms] : completed) first_ms = std::min(first_ms, at_ms);
        int checked = 0;
        for (const StalledPackage& p : plain.packages) {
            const auto done = completed.find({p.kind->name, p.index});
            if (done == completed.end()) continue;
            SCOPED_TRACE(fmt::format("{} package {}", p.kind->name, p.index));
            const auto& samples = live.kinds.at(p.kind->name).at(0);
            const auto at = samples.find(static_cast<int64_t>(p.index) * p.kind->rows);
            ASSERT_NE(at, samples.end());
            const double after_s = done->second < first_ms + 1000 ? 0.0 : p.kind->package_s();
            EXPECT_LE(at->second, static_cast<double>(done->second) / 1000.0 + after_s + 1e-9);
            EXPECT_GE(at->second, start_s + p.made_s - 1e-9);
            ++checked;
        }
        EXPECT_GT(checked, 60);
    }
}

// A link that stalls again and again, each stall's backlog kept.
std::vector<Stall> pausing_link(double every_s, double stall_s, double until_s) {
    std::vector<Stall> stalls;
    for (double at = 0.0; at < until_s; at += every_s) stalls.push_back({at, stall_s});
    return stalls;
}

// The window's end, fed as live delivery takes the notifications (each decoded before the next):
// nothing is delivered while it is open, and it closes once the arrivals have kept the stream's
// pace for a second after its last burst (by the package that shows it), or at a notification that
// came before the one before it.
TEST(StreamAnchor, TheWindowEndsOnceTheArrivalsKeptThePaceForASecond) {
    struct Case {
        const char* name;
        StallCaptureSetup setup;
        double from_s, to_s;  // when (after the start, by the notification's record) the first batch goes
        double seconds = 5.0;
        bool unsettled = false;  // ended before the arrivals kept the pace: said as may be late
    } cases[] = {
        {"no stall", {}, 0.075 + 1.0, 0.075 + 1.0 + 0.04},
        {"1 s at the start", {.stalls = {{0.0, 1.0}}}, 1.001 + 1.0, 1.001 + 1.0 + 0.04},
        {"two stalls 0.02 s apart, 0.5 ms drain", {.stalls = {{0.0, 1.0}, {1.02, 1.0}}, .drain_s = 0.0005},
         2.02 + 1.0, 2.02 + 1.0 + 0.1},
        {"the clock 60 ms back at 0.5 s", {.clock_steps = {{0.5, 0.06}}}, 0.5 - 0.06, 0.5, 5.0, true},
        // Never a second on pace: the window ends at the first arrival 10 s after its first (the
        // first stall's end; a stall may hold it back), and the anchor may be late, which is said.
        {"a 0.3 s stall every 0.6 s", {.stalls = pausing_link(0.6, 0.3, 14.0)}, 0.3 + 10.0, 0.3 + 10.0 + 0.31, 14.0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StallCaptureSetup setup = c.setup;
        setup.seconds = c.seconds;
        const StallCapture capture = stall_capture(setup);
        std::optional<std::uint64_t> feeding, first_batch;
        OfflineDecoderSetup decoder_setup;
        decoder_setup.on_batches = [&](const std::vector<SignalBatchPtr>& batches) {
            if (!batches.empty() && !first_batch) first_batch = feeding;
        };
        OfflineDecoder decoder(decoder_setup);
        const std::string path = (std::filesystem::path(::testing::TempDir()) / "stream_anchor_window_end.bin").string();
        capture.capture.write(path);
        for (const auto& r : capture_writer::iter_bin_records(path)) {
            if (r.record_type == REC_CONFIG) decoder.add_config(r.payload);
            if (r.record_type == REC_EVENT) decoder.add_stream_record(r);
            if (r.record_type == REC_DATA) {
                feeding = r.ts_ms;
                decoder.add_data(r.ts_ms, r.payload);
                decoder.decode_queued();
            }
        }
        std::filesystem::remove(path);
        ASSERT_TRUE(first_batch.has_value());
        const double at_s = static_cast<double>(*first_batch - setup.start_ms) / 1000.0;
        EXPECT_GE(at_s, c.from_s - 1e-9);
        EXPECT_LE(at_s, c.to_s + 1e-9);
        EXPECT_EQ(decoder.unsettled_anchors(), c.unsettled ? 1u : 0u);
        decoder.end_stream();
    }
}

// Arrival times that never pass the window's end (a damaged capture: a minute of packages recorded
// in one millisecond): the window closes at its bound, nothing is lost, and no index moves the
// anchor before the stream's start.
TEST(StreamAnchor, ArrivalsThatNeverPassTheWindowHoldNoMoreThanItsBound) {
    constexpr std::uint64_t kStart = 1700000000000;
    constexpr int kPackages = 1500;  // past the window's 1024
    SlotConfig eeg;
    eeg.package_sample_count = kStallEeg.rows;
    eeg.min_package_sample_count = kStallEeg.rows;
    auto config = replay_config("C0:4B:10:00:00:01", {eeg});
    config["is_new_emg"] = true;
    CaptureBuilder capture;
    capture.header(kStart - 5).config(kStart - 4, config).event(kStart, "stream_start");
    for (int i = 0; i < kPackages; ++i)
        capture.data(kStart + 100, eeg_package_8bit(std::uint16_t(i), std::vector<std::vector<std::uint8_t>>(10, {1, 2})));
    capture.event(kStart + 101, "stream_stop");
    const Streams got = decode_streams(capture, "bunched");
    const auto& streams = got.kinds.at("EEG");
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_EQ(streams[0].size(), size_t(kPackages) * 10);
    for (const auto& [index, time] : streams[0])
        ASSERT_NEAR(time, static_cast<double>(kStart) / 1000.0 + static_cast<double>(index) / 250.0, 1e-6) << index;
}

}  // namespace
}  // namespace sensor::capture_decoding::stream_anchor
