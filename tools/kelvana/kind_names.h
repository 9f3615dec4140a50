#pragma once
// How the tool names a data kind, the same in every command: the kit's name without its
// "NTF_" ("EEG"), and motion as the one kind "IMU" (the CSV export's NTF_IMU) with the
// part a device reports on its own in brackets, named as the exported channels are
// ("IMU (ACC)", "IMU (EUL)"; the kit's own names mix forms: NTF_ACC, NTF_EULER_DATA).
#include <string>
#include <string_view>

#include <kelvana/signal_kind.h>

#include "sensor/data_path/kind_naming/kind_naming.h"

namespace kelvana {

inline std::string kind_label(sensor::SignalKind kind) {
    using sensor::SignalKind;
    std::string_view name = sensor::signal_kind_name(kind);
    if (name.empty()) return "KIND_" + std::to_string(static_cast<int>(kind));
    if (name.starts_with("NTF_")) name.remove_prefix(4);
    switch (kind) {
    case SignalKind::NTF_ACC:
    case SignalKind::NTF_GYRO:
    case SignalKind::NTF_EULER_DATA:
    case SignalKind::NTF_QUATERNION: return "IMU (" + std::string(sensor::kind_naming::naming_of(kind).short_name) + ")";
    default: return std::string(name);
    }
}

// A kind as a capture recorded its number: "KIND_99" for a number that is no kind.
inline std::string kind_label(int recorded) {
    const auto kind = sensor::signal_kind_from_int(recorded);
    return kind ? kind_label(*kind) : "KIND_" + std::to_string(recorded);
}

// Room for the widest label ("MAG_ANGLE_DATA"), for table columns.
inline constexpr size_t kKindLabelWidth = 16;

}  // namespace kelvana
