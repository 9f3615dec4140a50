/*
 * Describes ready-made simulated devices and derives two values from such a description: its
 * printable address and its electrode channel count. The factories start from the struct's
 * defaults and overwrite what differs, so a field they leave alone keeps its header value. They
 * leave start_timing unset, and link_start_timing() supplies a value for it.
 */
#include "ble/sim/sensor_profile.h"

#include <bit>
#include <cstdio>

namespace ble::sim {

namespace f = sensor::vorlix::feature;

std::string SensorProfile::address() const {
    // Six hex pairs and five colons are 17 characters, plus the terminating null.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

int SensorProfile::impedance_channels() const {
    int n = 0;
    // The headband gives 8 + 1 = 9 channels, the armband 8.
    if (features & f::EEG) n += eeg_cap_channels;
    if (features & f::ECG) n += 1;
    if (features & f::EMG) n += 8;
    return n;
}

SensorProfile SensorProfile::eeg_headband(Family family, uint8_t id) {
    SensorProfile p;
    p.family = family;
    p.name = family == Family::ZAQ ? "Kelvana-H" + std::to_string(id) : "Kelvana-HR" + std::to_string(id);
    p.model = "KH-8";
    // The third byte keeps the device kinds apart, so equal ids clash only within one kind.
    p.mac = {0xC0, 0x4B, family == Family::ZAQ ? uint8_t{0x10} : uint8_t{0x20}, 0x00, 0x00, id};
    p.features = f::EEG | f::ECG | f::BRTH | f::IMPEDANCE | f::IMU;
    // 8 channels x 24 bit x 10 rows: a 243-byte package, one per notification.
    constexpr double kMicroVolt = 4.5 / 8388607.0 / 24.0 * 1e6;
    // kMicroVolt is about 0.02235: the largest 24-bit sample, 8388607, scales to 187500.
    p.eeg = {250, 24, 8, 0xFF, 10, kMicroVolt};
    p.ecg = {250, 24, 1, 0x01, 10, kMicroVolt};
    p.brth = {25, 24, 1, 0x01, 5, kMicroVolt};
    p.eeg_cap_rates = 0b1110;  // 250, 500, 1000 Hz
    p.eeg_cap_channels = 8;
    p.ecg_cap_rates = 0b1110;
    p.imu_cap = {sensor::vorlix::IMU_TYPE_ACC | sensor::vorlix::IMU_TYPE_GYRO, 50, 2};
    return p;
}

SensorProfile SensorProfile::emg_armband(uint8_t id) {
    SensorProfile p;
    p.family = Family::ZAQ;
    p.name = "Kelvana-A" + std::to_string(id);
    p.model = "KA-8";
    p.mac = {0xC0, 0x4B, 0x30, 0x00, 0x00, id};
    p.features = f::EMG | f::GEST | f::IMU | f::IMPEDANCE | f::CONCAT_BLE;
    p.emg = {1000, 8, 8, 0xFF, 128, 1.0};
    p.emg_top_rate = 1000;
    p.imu_cap = {sensor::vorlix::IMU_TYPE_ACC | sensor::vorlix::IMU_TYPE_GYRO | sensor::vorlix::IMU_TYPE_QAT6, 50, 2};
    return p;
}

StartTiming SensorProfile::link_start_timing(Family family) {
    using std::chrono::microseconds;
    // A ZAQ device starts on the CCCD write in its radio's own stack; an RFSTAR device's
    // subscription command crosses its radio bridge to the controller first.
    const microseconds processing = family == Family::ZAQ ? microseconds(2000) : microseconds(4000);
    // The first package thus leaves 2 to 9.5 ms after the write on ZAQ, 4 to 11.5 ms on RFSTAR.
    return {processing, kConnectionInterval};
}

}  // namespace ble::sim
