#pragma once
// Captures crafted in the shapes that long recordings take in the field, written record by
// record (never held whole) with the simulated sensors' own package layouts, framings and
// configuration records (ble/sim: the headband's EEG, ECG, IMU, respiration and impedance in
// plain notifications, the armband's EMG, IMU, gestures and impedance in concatenated ones),
// a precise-time record before each notification as the kit records it.
//
// Every sample's value encodes its kind's running sample number (across streams too), each
// channel by another odd step, so that a reader can tell where any sample of the capture went.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crafted {

// A headband recording: one stream, or several (restarts, link gaps), and the faults put on it.
// Times are seconds of the sensor's own clock from the first stream's start; `seconds` counts
// streaming only (a link gap adds its length to the recording's span).
struct HeadbandShape {
    double seconds = 3600;
    std::uint32_t seed = 1;
    // Each notification lost with this probability, rising linearly to `loss_end` by the end
    // (negative `loss_end`: constant).
    double loss = 0;
    double loss_end = -1;
    // A link stall: from `stall_at` s, every `stall_every` s (0: once), lasting `stall_min_s` to
    // `stall_max_s`. The sensor keeps the first `queue` notifications due in it and drops the
    // rest, then sends the kept ones in a burst at its end, 0.2 ms apart, then the live ones.
    double stall_at = -1;
    double stall_every = 0;
    double stall_min_s = 1.5;
    double stall_max_s = 2.0;
    int queue = 20;
    // The IMU stays configured but sends nothing after this many seconds (negative: never).
    double imu_silent_after = -1;
    // Every kind but the IMU loses one package every this many seconds (0: none).
    double lose_every = 0;
    // The host's clock stepped back by `clock_back_ms` every `clock_back_every` s (0: never).
    double clock_back_every = 0;
    double clock_back_ms = 0;
    // The stream stopped and started again at once every `restart_every` s (0: never), the
    // host's clock `restart_back_ms` back at the new start (0: a few ms later).
    double restart_every = 0;
    double restart_back_ms = 0;
    // The link lost for `gap_s` every `gap_every` s of streaming (0: never), the stream started
    // again after it and losing `loss_after_gap` of its notifications for `loss_after_gap_s`.
    double gap_every = 0;
    double gap_s = 0;
    double loss_after_gap = 0;
    double loss_after_gap_s = 0;
};

// The named shapes (`headband_shape_names()`), each at a length set after.
std::vector<std::string> headband_shape_names();
// A named shape at `seconds`, then each "key=value" of `settings` (the fields above by name).
// Throws std::invalid_argument for an unknown name or key.
HeadbandShape headband_shape(std::string_view name, double seconds, const std::vector<std::string>& settings = {});

struct Written {
    std::uint64_t bytes = 0;
    std::uint64_t notifications = 0;  // data records written
    std::uint64_t lost = 0;           // notifications the shape dropped
};

Written write_headband(const std::string& path, const HeadbandShape& shape);

// An armband recording: 30 s, a stop, `pause_s` without streaming, 30 s, a stop, 60 s, then
// 6.5 s with half of its notifications lost and a stop.
Written write_armband(const std::string& path, double pause_s, std::uint32_t seed = 1);

// `streams` tiny headband streams, each a start and two ECG packages (without precise times, about
// 117 bytes a stream), the next one started with
// the host's clock `back_ms` before the last record (or, with `gap_s` > 0, that long after it).
Written write_tiny_streams(const std::string& path, int streams, double back_ms, double gap_s);

}  // namespace crafted
