#pragma once
// Scripted answers of the two device kinds the configuration tests use.
#include "tests/data_path/stream_decoder/support/fake_device_client.h"

namespace sensor::test {

inline constexpr uint64_t kHeadbandFeatures = 0x400000 | 0x800000 | 0x1000000 | 0x8000000 | 0x2000000;
inline constexpr uint64_t kArmbandFeatures = 0x80000000 | 0x2000 | 0x1000 | 0x2000000;

// EEG/ECG headband: 8 EEG channels offering 250 and 500 Hz, ECG offering 250, 500 and
// 1000 Hz, breathing, impedance and IMU without a quaternion block.
inline void headband(FakeDeviceClient& c) {
    c.name = "Headband-01";
    c.model = "HB 2";
    c.feature_map = kHeadbandFeatures;
    c.eeg = {250, 24, 8, 0xFF, 10, 0.5};
    c.eeg_cap = {0b110, 8};
    c.ecg = {250, 24, 1, 0x1, 10, 0.25};
    c.ecg_cap = {0b1110, 0};
    c.brth = {25, 24, 1, 0x1, 5, 0.125};
    c.imu_cap = {0x3, 100, 1};
    c.imu_readback = ImuRawDataConfig{3, 100, 1, 0.001, 0.002};
}

// New-EMG armband with concatenated notifications: EMG, gesture and IMU with quaternion.
inline void armband(FakeDeviceClient& c) {
    c.name = "Band-7";
    c.model = "Armband X";
    c.feature_map = kArmbandFeatures;
    c.emg = {500, 8, 8, 0xFF, 16, 1.0};
    c.emg_cap = {1000, 8};
    c.imu_cap = {0x7, 100, 1};
    c.imu_readback = ImuRawDataConfig{7, 100, 1, 0.001, 0.002};
}

}  // namespace sensor::test
