#pragma once
// What is known of a connected device once initialised. Besides plain member access,
// attributes can be read and written by name, and enumerated in declaration order;
// the worker protocol and the replay configuration rely on those names and that order.
#include "kelvana/export.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sensor {

// Impedance packages carry one sample per electrode channel and arrive once a second:
// the rate of every impedance batch and the device information's ImpeSampleRate.
inline constexpr int IMPEDANCE_SAMPLE_RATE = 1;  // Hz

// Texts stay texts, integers stay integers, the one floating-point attribute stays floating point.
using DeviceInfoValue = std::variant<std::string, std::int64_t, double>;

struct KELVANA_API DeviceInfo {
    std::string DeviceName;
    std::string ModelName;
    std::string HardwareVersion;
    std::string FirmwareVersion;
    int PpgChannelCount = 0;
    int PpgSampleRate = 0;
    int Spo2ChannelCount = 0;
    int Spo2SampleRate = 0;
    int ImpeChannelCount = 0;
    int ImpeSampleRate = 0;
    int EmgChannelCount = 0;
    int EmgSampleRate = 0;
    int EegChannelCount = 0;
    int EegSampleRate = 0;
    int EcgChannelCount = 0;
    int EcgSampleRate = 0;
    int EmgMaxSampleRate = 0;
    int EegMaxSampleRate = 0;
    int EcgMaxSampleRate = 0;
    int AccChannelCount = 0;
    int AccSampleRate = 0;
    int GyroChannelCount = 0;
    int GyroSampleRate = 0;
    int BrthChannelCount = 0;
    int BrthSampleRate = 0;
    int MagAngleChannelCount = 0;
    int MagAngleSampleRate = 0;
    int EulerChannelCount = 0;
    int EulerSampleRate = 0;
    int QuatChannelCount = 0;
    int QuatSampleRate = 0;
    int ImuChannelCount = 0;
    int ImuSampleRate = 0;
    int MTUSize = 0;
    double ConnectionIntervalMs = 0.0;
    int PeripheralLatency = -1;  // -1 until the link's value has been read
    int SupervisionTimeoutMs = 0;

    // The 37 attribute names in declaration order.
    static std::span<const std::string_view> attribute_names();
    // True for exactly those names, compared case-sensitively.
    static bool has_attribute(std::string_view name);

    std::optional<DeviceInfoValue> get(std::string_view name) const;
    // Stores `value` under `name`. False, changing nothing, for an unknown name or a value
    // of another kind (an integer is accepted for the floating-point attribute; an
    // integer outside the attribute's range is refused rather than narrowed).
    bool set(std::string_view name, const DeviceInfoValue& value);
    // (name, value) pairs in declaration order.
    std::vector<std::pair<std::string_view, DeviceInfoValue>> items() const;

    bool operator==(const DeviceInfo&) const = default;
};

}  // namespace sensor
