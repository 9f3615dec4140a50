#pragma once
// Connection state of a device session and BLE module family of a device. Both are
// scoped enums: a member never compares equal to its integer value. Their text form
// in logs is "<Enum>.<Member>".
#include "kelvana/export.h"

#include <optional>
#include <string>
#include <string_view>

namespace sensor {

enum class DeviceStateEx : int {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
    Ready = 3,
    Disconnecting = 4,
    Invalid = 5,  // never set by the kit
};

enum class BLEChipType : int {
    Unknown = -1,
    ZAQ = 0,
    RFSTAR = 1,
};

constexpr int value(DeviceStateEx s) { return static_cast<int>(s); }
constexpr int value(BLEChipType c) { return static_cast<int>(c); }

KELVANA_API std::string_view name(DeviceStateEx s);
KELVANA_API std::string_view name(BLEChipType c);

// "DeviceStateEx.Ready", "BLEChipType.ZAQ".
KELVANA_API std::string to_string(DeviceStateEx s);
KELVANA_API std::string to_string(BLEChipType c);

// Absent when the value or name belongs to no member (names are case-sensitive).
KELVANA_API std::optional<DeviceStateEx> device_state_from_value(int v);
KELVANA_API std::optional<DeviceStateEx> device_state_from_name(std::string_view n);
KELVANA_API std::optional<BLEChipType> chip_type_from_value(int v);
KELVANA_API std::optional<BLEChipType> chip_type_from_name(std::string_view n);

}  // namespace sensor
