#include "sensor/capture/capture_formats/kind_channels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor::capture_formats {

namespace {

// What a kind's channels are called and measured in. `declared` is the range of a kind
// whose values are not a scaled sample code (orientation, impedance), used when the
// code has no full scale.
struct KindNaming {
    SignalKind kind;
    const char* short_name;
    const char* unit;
    std::array<const char*, 4> axes;  // channel names after the short name; empty: numbered
    std::optional<PhysicalRange> declared;
};

constexpr PhysicalRange kDegrees{-180.0, 180.0};
constexpr PhysicalRange kUnit{-1.0, 1.0};
constexpr PhysicalRange kImpedance{0.0, 10000.0};

const KindNaming kNamings[] = {
    {SignalKind::NTF_EEG, "EEG", "uV", {}, std::nullopt},
    {SignalKind::NTF_ECG, "ECG", "uV", {}, std::nullopt},
    {SignalKind::NTF_EMG, "EMG", "uV", {}, std::nullopt},
    {SignalKind::NTF_ADS, "ADS", "uV", {}, std::nullopt},
    {SignalKind::NTF_BRTH, "Resp", "uV", {}, std::nullopt},
    {SignalKind::NTF_ACC, "ACC", "g", {"X", "Y", "Z"}, std::nullopt},
    {SignalKind::NTF_GYRO, "GYRO", "deg/s", {"X", "Y", "Z"}, std::nullopt},
    {SignalKind::NTF_EULER_DATA, "EUL", "deg", {"Pitch", "Roll", "Yaw"}, kDegrees},
    {SignalKind::NTF_QUATERNION, "QUAT", "", {"W", "X", "Y", "Z"}, kUnit},
    {SignalKind::NTF_MAG_ANGLE_DATA, "MAG", "deg", {}, PhysicalRange{0.0, 360.0}},
    {SignalKind::NTF_IMPEDANCE, "Imp", "kOhm", {}, kImpedance},
    {SignalKind::NTF_IMPEDANCE_EXT, "ImpX", "kOhm", {}, kImpedance},
    {SignalKind::NTF_GEST, "GEST", "", {}, std::nullopt},
    {SignalKind::NTF_PPG, "PPG", "", {}, std::nullopt},
    {SignalKind::NTF_SPO2, "SpO2", "%", {}, PhysicalRange{0.0, 100.0}},
    {SignalKind::NTF_IMU, "IMU", "", {}, std::nullopt},
};

// A range for values nothing else bounds: wide enough for any reading the kit makes.
constexpr PhysicalRange kFallback{-1.0e6, 1.0e6};

const KindNaming& naming_of(SignalKind kind) {
    for (const auto& n : kNamings)
        if (n.kind == kind) return n;
    static const KindNaming unknown{SignalKind::NTF_EEG, "SIG", "", {}, std::nullopt};
    return unknown;
}

std::string channel_label(const KindNaming& naming, int channel, int channel_count) {
    std::string label = naming.short_name;
    if (channel < 4 && naming.axes[static_cast<std::size_t>(channel)] && channel_count <= 4)
        label += std::string(" ") + naming.axes[static_cast<std::size_t>(channel)];
    else if (channel_count > 1)
        label += " " + std::to_string(channel + 1);
    if (label.size() > MAX_LABEL_LENGTH) label.resize(MAX_LABEL_LENGTH);
    return label;
}

PhysicalRange range_of(const SignalBatch* source, const KindNaming& naming) {
    if (source) {
        if (auto scale = full_scale(source->_resolutionBits, source->_resolutionSigned != 0, source->K_)) return *scale;
    }
    return naming.declared.value_or(kFallback);
}

// `count` channels of `kind` measured by the slot `source`, appended to `out`.
void add_channels(std::vector<ChannelLayout>& out, SignalKind kind, const SignalBatch* source, int count) {
    const KindNaming& naming = naming_of(kind);
    const PhysicalRange range = range_of(source, naming);
    const bool scaled_code = source && full_scale(source->_resolutionBits, source->_resolutionSigned != 0, source->K_);
    const double resolution = scaled_code ? std::abs(source->K_) : 0.0;
    for (int c = 0; c < count; ++c)
        out.push_back({channel_label(naming, c, count), naming.unit, range.min, range.max, resolution});
}

// The slot a kind's batches are decoded by.
int slot_of(SignalKind kind) {
    switch (kind) {
        case SignalKind::NTF_EEG: return SIGNAL_KIND_EEG;
        case SignalKind::NTF_ECG: return SIGNAL_KIND_ECG;
        case SignalKind::NTF_ACC: return SIGNAL_KIND_ACC;
        case SignalKind::NTF_GYRO: return SIGNAL_KIND_GYRO;
        case SignalKind::NTF_BRTH: return SIGNAL_KIND_BRTH;
        case SignalKind::NTF_EMG: return SIGNAL_KIND_EMG;
        case SignalKind::NTF_MAG_ANGLE_DATA: return SIGNAL_KIND_MAG_ANGLE;
        case SignalKind::NTF_QUATERNION: return SIGNAL_KIND_QUATERNION;
        case SignalKind::NTF_PPG: return SIGNAL_KIND_PPG;
        case SignalKind::NTF_EULER_DATA: return SIGNAL_KIND_EULER;
        case SignalKind::NTF_IMPEDANCE: return SIGNAL_KIND_IMPEDANCE;
        case SignalKind::NTF_GEST: return SIGNAL_KIND_GEST;
        default: return -1;
    }
}

const SignalBatch* slot_at(const std::vector<std::shared_ptr<SignalBatch>>& slots, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= slots.size()) return nullptr;
    return slots[static_cast<std::size_t>(index)].get();
}

}  // namespace

std::string kind_short_name(SignalKind kind) { return naming_of(kind).short_name; }

std::optional<PhysicalRange> full_scale(int resolution_bits, bool is_signed, double k) {
    double lo = 0.0, hi = 0.0;
    switch (resolution_bits) {
        case 0: lo = -2048.0 * 32768.0; hi = 2047.0 * 32768.0; break;  // the compressed 16-bit form
        case 7: lo = -119.0; hi = 136.0; break;
        case 8: lo = 0.0; hi = 255.0; break;
        case 12: lo = -32768.0 - 2000.0; hi = 32767.0 - 2000.0; break;
        case 16: lo = is_signed ? -32768.0 : 0.0; hi = is_signed ? 32767.0 : 65535.0; break;
        case 17: lo = -32768.0; hi = 32767.0; break;
        case 24: lo = is_signed ? -8388608.0 : 0.0; hi = is_signed ? 8388607.0 : 16777215.0; break;
        case 31:
        case 33: lo = is_signed ? -2147483648.0 : 0.0; hi = is_signed ? 2147483647.0 : 4294967295.0; break;
        default: return std::nullopt;  // 32 carries floats; anything else nothing
    }
    if (!(k != 0.0) || lo * k == hi * k) return std::nullopt;
    return PhysicalRange{std::min(lo * k, hi * k), std::max(lo * k, hi * k)};
}

KindLayout kind_layout(const SignalBatch& batch, const std::vector<std::shared_ptr<SignalBatch>>& slots) {
    KindLayout layout{batch._signalKind, batch._sampleRate, {}};
    const int channels = std::max(0, batch._channelCount);
    if (batch._signalKind == SignalKind::NTF_IMU) {
        // Accelerometer, gyroscope, then (13 channels) Euler angles and the quaternion.
        add_channels(layout.channels, SignalKind::NTF_ACC, slot_at(slots, SIGNAL_KIND_ACC), std::min(channels, 3));
        add_channels(layout.channels, SignalKind::NTF_GYRO, slot_at(slots, SIGNAL_KIND_GYRO), std::clamp(channels - 3, 0, 3));
        add_channels(layout.channels, SignalKind::NTF_EULER_DATA, nullptr, std::clamp(channels - 6, 0, 3));
        add_channels(layout.channels, SignalKind::NTF_QUATERNION, nullptr, std::clamp(channels - 9, 0, 4));
        return layout;
    }
    const SignalBatch* source = slot_at(slots, slot_of(batch._signalKind));
    // A kind whose values are no scaled code (orientation, impedance) keeps its declared range.
    const KindNaming& naming = naming_of(batch._signalKind);
    if (naming.declared) source = nullptr;
    add_channels(layout.channels, batch._signalKind, source ? source : &batch, channels);
    return layout;
}

}  // namespace sensor::capture_formats
