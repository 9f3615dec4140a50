#include "sensor/data_path/kind_naming/kind_naming.h"

#include <algorithm>

namespace sensor::kind_naming {

namespace {

// Short names and units are what the written files carry; the stream types are the words LSL
// receivers know the kinds by.
constexpr std::array<KindNaming, 16> kNamings{{
    {SignalKind::NTF_EEG, "EEG", "EEG", "uV", {}},
    {SignalKind::NTF_ECG, "ECG", "ECG", "uV", {}},
    {SignalKind::NTF_EMG, "EMG", "EMG", "uV", {}},
    {SignalKind::NTF_ADS, "ADS", "ADS", "uV", {}},
    {SignalKind::NTF_BRTH, "Resp", "Respiration", "uV", {}},
    {SignalKind::NTF_ACC, "ACC", "Accelerometer", "g", {"X", "Y", "Z"}},
    {SignalKind::NTF_GYRO, "GYRO", "Gyroscope", "deg/s", {"X", "Y", "Z"}},
    // The order the decoder derives them in.
    {SignalKind::NTF_EULER_DATA, "EUL", "Orientation", "deg", {"Roll", "Pitch", "Yaw"}},
    {SignalKind::NTF_QUATERNION, "QUAT", "Quaternion", "", {"W", "X", "Y", "Z"}},
    {SignalKind::NTF_MAG_ANGLE_DATA, "MAG", "MagneticAngle", "deg", {}},
    {SignalKind::NTF_IMPEDANCE, "Imp", "Impedance", "kOhm", {}},
    {SignalKind::NTF_IMPEDANCE_EXT, "ImpX", "Impedance", "kOhm", {}},
    {SignalKind::NTF_GEST, "GEST", "Gesture", "", {}},
    {SignalKind::NTF_PPG, "PPG", "PPG", "", {}},
    {SignalKind::NTF_SPO2, "SpO2", "SpO2", "%", {}},
    {SignalKind::NTF_IMU, "IMU", "IMU", "", {}},
}};

constexpr KindNaming kUnknown{SignalKind::NTF_EEG, "SIG", "Unknown", "", {}};

const ImuBlock* imu_block_of(SignalKind kind, int channel) {
    if (kind != SignalKind::NTF_IMU) return nullptr;
    for (const auto& block : kImuLayout)
        if (channel >= block.first && channel < block.first + block.count) return &block;
    return nullptr;
}

int axis_count(const KindNaming& naming) {
    return static_cast<int>(std::count_if(naming.axes.begin(), naming.axes.end(), [](auto a) { return !a.empty(); }));
}

std::string label_in(const KindNaming& naming, int channel, int channel_count) {
    std::string label(naming.short_name);
    // Axes name a batch only when they name all its channels: never "ACC Z" beside "ACC 4".
    const bool named = channel >= 0 && channel < channel_count && channel_count <= axis_count(naming);
    if (named) label += " " + std::string(naming.axes[static_cast<std::size_t>(channel)]);
    else if (channel_count > 1) label += " " + std::to_string(channel + 1);
    if (label.size() > MAX_LABEL_LENGTH) label.resize(MAX_LABEL_LENGTH);
    return label;
}

}  // namespace

const KindNaming& naming_of(SignalKind kind) {
    for (const auto& n : kNamings)
        if (n.kind == kind) return n;
    return kUnknown;
}

SignalKind channel_kind(SignalKind kind, int channel) {
    const ImuBlock* block = imu_block_of(kind, channel);
    return block ? block->kind : kind;
}

std::string channel_label(SignalKind kind, int channel, int channel_count) {
    if (const ImuBlock* block = imu_block_of(kind, channel)) {
        // A block's channels are named within the block, as many of them as the batch carries.
        const int in_block = std::min(block->count, channel_count - block->first);
        return label_in(naming_of(block->kind), channel - block->first, in_block);
    }
    return label_in(naming_of(kind), channel, channel_count);
}

std::string_view channel_unit(SignalKind kind, int channel) { return naming_of(channel_kind(kind, channel)).unit; }

}  // namespace sensor::kind_naming
