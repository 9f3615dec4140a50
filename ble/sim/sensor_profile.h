#pragma once
// What a simulated sensor is: identity, family, features and the raw-data settings it
// reports and streams with.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sensor/data_path/vorlix/protocol.h"

namespace ble::sim {

enum class Family { ZAQ, RFSTAR };

// Device-side raw-data configuration of one data kind: what the device reports on the wire.
using KindConfig = sensor::vorlix::WireRawConfig;

// The connection interval of a simulated link: what it reports, and the spacing of its
// connection events, at which bytes left in a stream's buffer go out.
inline constexpr std::chrono::microseconds kConnectionInterval{7500};

// When a stream's first packages leave after the write that starts it, as on a real link:
// the device takes `processing` to start its stream, then the first notification waits for
// the link's next connection event, a phase drawn for each start from [0, connection_interval).
// The phase is why an aligned start that missed its spread limit can make it on a retry.
struct StartTiming {
    std::chrono::microseconds processing{0};
    std::chrono::microseconds connection_interval{0};
};

struct SensorProfile {
    std::string name;
    std::string model;
    std::string hardware = "H1.0.0";
    std::string firmware = "F1.0.0";
    std::array<uint8_t, 6> mac{};
    Family family = Family::ZAQ;
    int rssi = -55;
    uint32_t features = 0;
    int battery = 87;
    int mtu = 247;

    KindConfig eeg, ecg, brth, emg;
    uint32_t eeg_cap_rates = 0;  // rate bit mask
    uint8_t eeg_cap_channels = 0;
    uint32_t ecg_cap_rates = 0;  // 0: capability not offered
    uint32_t emg_top_rate = 0;   // 0: capability not offered
    sensor::vorlix::WireImuCap imu_cap{};
    double acc_k = 1.0 / 4096;
    double gyro_k = 1.0 / 16.4;

    // 2: the new EMG family (two-byte index, compressed 16-bit samples, 15 rows per package
    // with concatenated notifications, else 8). 1: the old family (one-byte index, one-byte
    // samples, packages of the batch length it reports; a written one is ignored).
    int emg_index_len = 2;
    int emg_rows_concat = 15;
    int emg_rows_plain = 8;
    int gesture_index_len = 2;
    double gesture_rate_hz = 500.0 / 32;
    double impedance_rate_hz = 1.0;
    // Separate accelerometer, gyroscope, Euler and quaternion packages. The decoder stamps
    // them at 40 Hz on devices of the new EMG family, which every simulated device is.
    double motion_rate_hz = 40.0;
    double mag_angle_rate_hz = 40.0;
    // Index of the first package of every stream (start near a wrap to exercise it).
    uint32_t initial_index = 0;
    // Set: every kind's first package leaves as StartTiming says, the next ones a period
    // apart. Unset: each kind's first package leaves one period after the start write, a
    // fixed delay that tests measuring delays exactly rely on.
    std::optional<StartTiming> start_timing;

    // "AA:BB:CC:DD:EE:FF" form of `mac`.
    std::string address() const;
    // Electrode channels an impedance package covers: EEG + ECG + EMG channels.
    int impedance_channels() const;

    // EEG/ECG headband (EEG, ECG, breathing, impedance, IMU); plain framing on ZAQ,
    // universal stream on RFSTAR.
    static SensorProfile eeg_headband(Family family, uint8_t id = 1);
    // EMG/IMU/gesture armband of the ZAQ family with concatenated notifications.
    static SensorProfile emg_armband(uint8_t id = 1);
    // The start timing of a family's devices on a link of the shortest connection interval.
    static StartTiming link_start_timing(Family family);
};

}  // namespace ble::sim
