/*
 * Splits received advertising octets into typed structures and decodes them on request. Parsing
 * copies the type and raw data of each accepted structure into _structures in arrival order, and
 * appending puts another set behind them. Decoding waits for a lookup by type, so a structure with
 * an odd shape does not keep the others from being read.
 */
#include "ble/hci/defs/advertising_data.h"

#include <string_view>

#include "ble/hci/defs/byte_reader.h"
#include "sensor/base/utf8_text/utf8_text.h"

namespace ble::hci {

namespace {
// The width must be 2, 4 or 16, sizes that from_le_bytes accepts, or the dereference below has no
// value to give. Five octets at width 2 give two UUIDs.
AdvertisingData::Value uuid_list(const Bytes& raw, size_t width) {
    std::vector<Uuid> uuids;
    // A trailing partial UUID is ignored.
    for (size_t at = 0; at + width <= raw.size(); at += width)
        uuids.push_back(*Uuid::from_le_bytes(std::span<const uint8_t>(raw).subspan(at, width)));
    return uuids;
}
}  // namespace

AdvertisingData AdvertisingData::parse(std::span<const uint8_t> bytes) {
    AdvertisingData out;
    ByteReader r(bytes);
    while (r.remaining() > 0) {
        const uint8_t length = *r.u8();
        if (length == 0) break;
        auto body = r.take(length);
        if (!body) break;
        // A zero length has already left the loop, so the type octet exists. The octets 02 01 06
        // give type 0x01 with data 06.
        out._structures.emplace_back((*body)[0], Bytes(body->begin() + 1, body->end()));
    }
    return out;
}

void AdvertisingData::append(const AdvertisingData& other) {
    _structures.insert(_structures.end(), other._structures.begin(), other._structures.end());
}

AdvertisingData::Value AdvertisingData::get(uint8_t type) const {
    for (const auto& [t, raw] : _structures) {
        // The first match wins, so an earlier structure hides an appended one of the same type.
        if (t != type) continue;
        switch (type) {
        case COMPLETE_LOCAL_NAME:
        case SHORTENED_LOCAL_NAME:
            return sensor::utf8_replacing_invalid(
                std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
        case MANUFACTURER_SPECIFIC_DATA:
            if (raw.size() < 2) return raw;
            return ManufacturerData{static_cast<uint16_t>(raw[0] | (raw[1] << 8)), Bytes(raw.begin() + 2, raw.end())};
        case SERVICE_DATA:
            if (raw.size() < 2) return raw;
            return ServiceData{*Uuid::from_le_bytes(std::span<const uint8_t>(raw).first(2)),
                               Bytes(raw.begin() + 2, raw.end())};
        case INCOMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS:
        case COMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS:
            return uuid_list(raw, 2);
        case INCOMPLETE_LIST_OF_32_BIT_SERVICE_CLASS_UUIDS:
        case COMPLETE_LIST_OF_32_BIT_SERVICE_CLASS_UUIDS:
            return uuid_list(raw, 4);
        case INCOMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS:
        case COMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS:
            return uuid_list(raw, 16);
        default:
            return raw;
        }
    }
    return std::monostate{};
}

}  // namespace ble::hci
