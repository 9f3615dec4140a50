/*
 * Extracts the name, manufacturer data, service data and service UUIDs of a received advertisement
 * as standard library types. The functions check which variant alternative a field holds, so an
 * absent field gives an empty result, not an error.
 */
#include "sensor/dongle/rudiz_bumble/advertisement_conversion.h"

#include "sensor/dongle/rudiz_bumble/utils.h"

namespace sensor::rudiz_bumble {

std::string get_local_name(const ble::hci::Advertisement& adv) {
    auto name = adv.data.get(AD::COMPLETE_LOCAL_NAME);
    const auto* text = std::get_if<std::string>(&name);
    // The shortened name is tried only when the complete one is absent or empty.
    if (std::holds_alternative<std::monostate>(name) || (text && text->empty())) {
        name = adv.data.get(AD::SHORTENED_LOCAL_NAME);
        // The assignment replaced the value text pointed into, so the pointer must be taken again.
        text = std::get_if<std::string>(&name);
    }
    return text ? *text : std::string();
}

std::vector<std::pair<uint16_t, std::vector<uint8_t>>> get_manuf_data(const ble::hci::Advertisement& adv) {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
    const auto value = adv.data.get(AD::MANUFACTURER_SPECIFIC_DATA);
    if (const auto* pair = std::get_if<AD::ManufacturerData>(&value)) out.emplace_back(pair->first, pair->second);
    return out;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> get_service_data(const ble::hci::Advertisement& adv) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    const auto value = adv.data.get(AD::SERVICE_DATA);
    if (const auto* pair = std::get_if<AD::ServiceData>(&value)) out.emplace_back(bumble_uuid_to_str(pair->first), pair->second);
    return out;
}

std::vector<std::string> get_service_uuids(const ble::hci::Advertisement& adv) {
    std::vector<std::string> out;
    // Results follow the order of SERVICE_UUID_TYPES; a UUID listed under two types appears twice.
    for (uint8_t type : SERVICE_UUID_TYPES) {
        const auto value = adv.data.get(type);
        if (const auto* list = std::get_if<std::vector<ble::hci::Uuid>>(&value))
            for (const auto& uuid : *list) out.push_back(bumble_uuid_to_str(uuid));
    }
    return out;
}

}  // namespace sensor::rudiz_bumble
