#pragma once
// Captures of a headband's stream whose link stalls: an EEG (250 Hz, 10 samples a package, 40 ms)
// and an accelerometer (50 Hz, 3 samples a package, 60 ms) made on the sensor's one clock from
// 30 ms after the start, each package sent once its last sample is made and arriving 5 to 15 ms
// later. While the link stalls, the packages made meanwhile wait in the sensor's few buffers (the
// first `kept` of them, or all), the rest are lost, and the kept ones arrive in a burst when the
// stall ends. Every package's arrival and the time its sensor made its first sample are known, so
// a test can hold what each output stamps to them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/capture_builder.h"

namespace capture_fixture {

struct Stall {
    double at_s = 0.0;  // after the start
    double length_s = 0.0;
    int kept = -1;  // packages the sensor keeps; all when below 0
};

// The host's wall clock set back by `step_s` at `at_s` after the start: every arrival from then on
// is recorded that much earlier than it came.
struct ClockStep {
    double at_s = 0.0;
    double step_s = 0.0;
};

struct StallKind {
    const char* name;  // as the sample table's file ends: EEG, ACC
    double rate;
    int rows;  // samples a package
    double package_s() const { return rows / rate; }
};
inline constexpr StallKind kStallEeg{"EEG", 250.0, 10};
inline constexpr StallKind kStallAcc{"ACC", 50.0, 3};

struct StalledPackage {
    const StallKind* kind;
    int index;
    double made_s;        // its first sample, after the start
    std::uint64_t arrival_ms;  // absolute, as the capture records it
    std::uint64_t came_ms = 0;  // absolute, when it truly came (the recorded time but for a clock step)
    bool stalled;         // it waited for a stall's end
    bool lost;            // dropped while the link stalled
    Bytes bytes;
};

struct StallCaptureSetup {
    std::uint64_t start_ms = 1700000000000;
    double seconds = 12.0;
    std::vector<Stall> stalls;
    std::vector<int> dropped_eeg;       // EEG packages the sensor never sends
    double acc_from_s = 0.0;            // the accelerometer's first package is the first made from here on
    int acc_first_index = 0;            // the accelerometer's count, when its sensor does not start it again
    int eeg_first_index = 0;            // and the EEG's
    // A stall's backlog leaves a notification this often (0: all at its end), and what the sensor
    // makes meanwhile waits behind it; a backlog still waiting when the link stalls again waits on.
    double drain_s = 0.0;
    std::vector<ClockStep> clock_steps;
    bool stop_at_end = true;
    bool preamble = true;  // the header and configuration records first
};

struct StallCapture {
    CaptureBuilder capture;
    std::vector<StalledPackage> packages;  // in arrival order, lost ones last
};

inline constexpr double kStallSensorStartS = 0.030;

// The stream's records, after those `into` holds when given.
inline StallCapture stall_capture(const StallCaptureSetup& setup, const std::string& mac = "C0:4B:10:00:00:01",
                                  const CaptureBuilder& into = {}) {
    SlotConfig eeg;  // two channels of 8-bit samples
    eeg.package_sample_count = kStallEeg.rows;
    eeg.min_package_sample_count = kStallEeg.rows;
    SlotConfig acc{2, 1, kStallAcc.rate, 3, kStallAcc.rows, kStallAcc.rows, 2, 16, 1, 0x7, 0.001};
    auto config = replay_config(mac, {eeg, acc});
    config["feature_map"] = 0x400000 | 0x40;
    config["is_new_emg"] = true;  // the family whose losses are filled

    struct Sent {
        StalledPackage package;
        double sent_s;
        Bytes bytes;
        double arrival_s = 0.0;  // after the start
    };
    std::vector<Sent> sent;
    for (const StallKind* kind : {&kStallEeg, &kStallAcc}) {
        const double length = kind->package_s();
        for (int i = 0;; ++i) {
            const double made = kStallSensorStartS + i * length;
            const double out = made + length;  // once its last sample is made
            if (out > setup.seconds) break;
            if (kind == &kStallEeg && std::count(setup.dropped_eeg.begin(), setup.dropped_eeg.end(), i)) continue;
            if (kind == &kStallAcc && made < setup.acc_from_s) continue;
            const int jitter = (i * 7 + (kind == &kStallAcc ? 3 : 0)) % 11;
            const double arrival = out + 0.005 + jitter / 1000.0;
            Bytes bytes;
            if (kind == &kStallEeg) {
                std::vector<std::vector<std::uint8_t>> rows;
                for (int r = 0; r < kind->rows; ++r) rows.push_back({std::uint8_t(i), std::uint8_t(r)});
                bytes = eeg_package_8bit(std::uint16_t(i + setup.eeg_first_index), rows);
            } else {
                bytes = acc_package_16bit(std::uint16_t(i + setup.acc_first_index), std::vector<std::vector<std::int16_t>>(
                                                                static_cast<std::size_t>(kind->rows), {1, 2, 3}));
            }
            const int index = i + (kind == &kStallAcc ? setup.acc_first_index : setup.eeg_first_index);
            sent.push_back({{kind, index, made, 0, 0, false, false, bytes}, out, bytes});
            sent.back().arrival_s = arrival;
        }
    }
    std::stable_sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) { return a.sent_s < b.sent_s; });
    std::vector<int> kept(setup.stalls.size(), 0);
    double before_s = -1.0;  // the arrival of the package sent before, when it waited
    for (auto& s : sent) {
        for (std::size_t k = 0; k < setup.stalls.size(); ++k) {
            const Stall& stall = setup.stalls[k];
            if (s.sent_s < stall.at_s || s.sent_s >= stall.at_s + stall.length_s) continue;
            if (stall.kept >= 0 && kept[k] >= stall.kept) s.package.lost = true;
            ++kept[k];
            s.package.stalled = true;
        }
        if (s.package.lost) continue;
        // It waits for every stall it meets, and behind a backlog that leaves one notification a drain.
        for (bool moved = true; moved;) {
            moved = false;
            if (before_s >= 0 && s.arrival_s < before_s + setup.drain_s) {
                s.arrival_s = before_s + setup.drain_s;
                s.package.stalled = moved = true;
            }
            for (const Stall& stall : setup.stalls) {
                const double end = stall.at_s + stall.length_s + 0.001;
                if (s.arrival_s >= stall.at_s && s.arrival_s < end) {
                    s.arrival_s = end;
                    s.package.stalled = moved = true;
                }
            }
        }
        before_s = s.package.stalled ? s.arrival_s : -1.0;
    }
    for (auto& s : sent) {
        double recorded = s.arrival_s;
        for (const ClockStep& step : setup.clock_steps)
            if (s.arrival_s >= step.at_s) recorded -= step.step_s;
        const auto at = [&](double after_s) {
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(setup.start_ms) +
                                              static_cast<std::int64_t>(std::floor(after_s * 1000.0 + 0.5)));
        };
        s.package.came_ms = at(s.arrival_s);
        s.package.arrival_ms = at(recorded);
    }
    std::stable_sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) {
        return a.package.lost != b.package.lost ? b.package.lost : a.arrival_s < b.arrival_s;
    });

    StallCapture out{into, {}};
    if (setup.preamble) out.capture.header(setup.start_ms - 5).config(setup.start_ms - 4, config);
    out.capture.event(setup.start_ms, "stream_start");
    std::uint64_t last = setup.start_ms;
    for (const auto& s : sent) {
        out.packages.push_back(s.package);
        if (s.package.lost) continue;
        out.capture.data(s.package.arrival_ms, s.bytes);
        last = std::max(last, s.package.arrival_ms);
    }
    if (setup.stop_at_end) out.capture.event(last + 1, "stream_stop");
    return out;
}

}  // namespace capture_fixture
