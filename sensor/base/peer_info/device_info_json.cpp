/*
 * Converts a DeviceInfo to an ordered JSON object and back. Writing walks items(); reading passes
 * each known key through to_value() and lets DeviceInfo::set() judge type and range. Unknown keys
 * and unsuitable values are skipped, so those fields keep what they had.
 */
#include "kelvana/device_info_json.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace sensor {
namespace {

std::optional<DeviceInfoValue> to_value(const nlohmann::ordered_json& j) {
    if (j.is_string()) return DeviceInfoValue{j.get<std::string>()};
    // Tested before is_number_integer(), which is also true for unsigned numbers; a value above
    // the int64 maximum would otherwise turn negative.
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return DeviceInfoValue{static_cast<std::int64_t>(u)};
    }
    if (j.is_number_integer()) return DeviceInfoValue{j.get<std::int64_t>()};
    if (j.is_number_float()) return DeviceInfoValue{j.get<double>()};
    return std::nullopt;
}

}  // namespace

nlohmann::ordered_json device_info_to_json(const DeviceInfo& info) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, value] : info.items()) {
        std::visit([&, key = std::string(name)](const auto& v) { out[key] = v; }, value);
    }
    return out;
}

size_t apply_device_info_fields(DeviceInfo& info, const nlohmann::ordered_json& fields) {
    if (!fields.is_object()) return 0;
    size_t applied = 0;
    for (const auto& [name, j] : fields.items()) {
        if (!DeviceInfo::has_attribute(name)) continue;
        if (auto value = to_value(j); value && info.set(name, *value)) ++applied;
    }
    return applied;
}

DeviceInfo device_info_from_json(const nlohmann::ordered_json& object) {
    DeviceInfo info;
    apply_device_info_fields(info, object);
    return info;
}

void to_json(nlohmann::ordered_json& j, const DeviceInfo& info) { j = device_info_to_json(info); }
// Replaces the whole object: fields missing from j return to their defaults, whereas
// apply_device_info_fields() leaves them alone.
void from_json(const nlohmann::ordered_json& j, DeviceInfo& info) { info = device_info_from_json(j); }

}  // namespace sensor
