#pragma once
// DeviceInfo as an ordered JSON object: all 37 attributes in declaration order, texts,
// integers and the one floating-point attribute kept apart (what crosses between the
// processes and what the replay configuration stores).
#include "kelvana/device_info.h"
#include "kelvana/export.h"

#include <nlohmann/json_fwd.hpp>

namespace sensor {

KELVANA_API nlohmann::ordered_json device_info_to_json(const DeviceInfo& info);

// Sets each entry of `fields` whose name the record has and whose value is of the
// attribute's kind; skips every other entry. Returns how many were set.
KELVANA_API size_t apply_device_info_fields(DeviceInfo& info, const nlohmann::ordered_json& fields);

// A default record with `object`'s entries applied (a non-object applies nothing).
KELVANA_API DeviceInfo device_info_from_json(const nlohmann::ordered_json& object);

// So that `ordered_json j = info;` and `j.get<DeviceInfo>()` work.
KELVANA_API void to_json(nlohmann::ordered_json& j, const DeviceInfo& info);
KELVANA_API void from_json(const nlohmann::ordered_json& j, DeviceInfo& info);

}  // namespace sensor
