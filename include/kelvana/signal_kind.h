#pragma once
// Notification kinds of a sample batch. The numbers are the device protocol's
// notification-type codes and are what the batch schema stores, so they never change.
#include "kelvana/export.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sensor {

enum class SignalKind : uint8_t {
    NTF_ACC = 1,
    NTF_GYRO = 2,
    NTF_EULER_DATA = 4,
    NTF_QUATERNION = 5,
    NTF_GEST = 7,
    NTF_EMG = 8,
    NTF_MAG_ANGLE_DATA = 13,
    NTF_EEG = 16,
    NTF_ECG = 17,
    NTF_IMPEDANCE = 18,
    NTF_IMU = 19,
    NTF_ADS = 20,
    NTF_BRTH = 21,
    NTF_IMPEDANCE_EXT = 22,
    NTF_SPO2 = 23,
    NTF_PPG = 24,
};

namespace signal_kind_detail {
struct Entry {
    SignalKind kind;
    std::string_view name;
};
inline constexpr std::array<Entry, 16> kEntries{{
    {SignalKind::NTF_ACC, "NTF_ACC"},
    {SignalKind::NTF_GYRO, "NTF_GYRO"},
    {SignalKind::NTF_EULER_DATA, "NTF_EULER_DATA"},
    {SignalKind::NTF_QUATERNION, "NTF_QUATERNION"},
    {SignalKind::NTF_GEST, "NTF_GEST"},
    {SignalKind::NTF_EMG, "NTF_EMG"},
    {SignalKind::NTF_MAG_ANGLE_DATA, "NTF_MAG_ANGLE_DATA"},
    {SignalKind::NTF_EEG, "NTF_EEG"},
    {SignalKind::NTF_ECG, "NTF_ECG"},
    {SignalKind::NTF_IMPEDANCE, "NTF_IMPEDANCE"},
    {SignalKind::NTF_IMU, "NTF_IMU"},
    {SignalKind::NTF_ADS, "NTF_ADS"},
    {SignalKind::NTF_BRTH, "NTF_BRTH"},
    {SignalKind::NTF_IMPEDANCE_EXT, "NTF_IMPEDANCE_EXT"},
    {SignalKind::NTF_SPO2, "NTF_SPO2"},
    {SignalKind::NTF_PPG, "NTF_PPG"},
}};
}  // namespace signal_kind_detail

// All members in declaration order.
inline constexpr std::array<SignalKind, 16> kAllSignalKinds = [] {
    std::array<SignalKind, 16> all{};
    for (size_t i = 0; i < all.size(); ++i) all[i] = signal_kind_detail::kEntries[i].kind;
    return all;
}();

constexpr int to_int(SignalKind kind) { return static_cast<int>(kind); }

// The member with that number, or nothing when no member has it.
constexpr std::optional<SignalKind> signal_kind_from_int(long long value) {
    for (const auto& e : signal_kind_detail::kEntries) {
        if (static_cast<long long>(e.kind) == value) return e.kind;
    }
    return std::nullopt;
}

// Like signal_kind_from_int, but throws std::invalid_argument ("3 is not a valid
// SignalKind") for a number that is no member's.
KELVANA_API SignalKind to_signal_kind(long long value);

// The member's name ("NTF_EEG"); empty for a value that is no member.
constexpr std::string_view signal_kind_name(SignalKind kind) {
    for (const auto& e : signal_kind_detail::kEntries) {
        if (e.kind == kind) return e.name;
    }
    return {};
}

// Log form: "SignalKind.NTF_EEG" (a non-member prints as its number).
KELVANA_API std::string to_string(SignalKind kind);

}  // namespace sensor
