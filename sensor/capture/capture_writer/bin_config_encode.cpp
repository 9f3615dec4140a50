/*
 * Writes a replay-configuration map into the fixed 1024-byte payload. encode_bin_config starts
 * from a zeroed array and lets encode_head, encode_device_info and encode_slot fill their regions,
 * so whatever is missing or skipped reads back as zero unless a field has its own default. Values
 * are looked up with field() and pass through the coercions of config_values before they are
 * stored. Errors leave by exception, so a caller gets a full payload or none.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/capture/capture_writer/config_values.h"

namespace sensor::capture_writer {
namespace {

using Json = nlohmann::ordered_json;
using namespace config_values;

constexpr std::int64_t I32_MIN = INT32_MIN, I32_MAX = INT32_MAX;
constexpr std::int64_t I64_MIN = INT64_MIN;
// Upper bounds are unsigned so that one type serves both the signed 64-bit fields and the full
// range of `channel_mask`.
constexpr std::uint64_t I64_MAX = INT64_MAX, U64_MAX = UINT64_MAX;

// A null pointer means the key is absent or `map` is no object; a key present with a null value
// gives a pointer to that null. chip_type, sample_rate and k depend on this difference. The
// pointer is valid only as long as `map` is.
const Json* field(const Json& map, std::string_view key) {
    if (!map.is_object()) return nullptr;
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// Copies at most size - 1 bytes, so a 32-byte field takes 31 and keeps a terminating zero. It
// relies on `out` being zeroed already and on `size` being at least 1.
void put_text(std::uint8_t* out, std::size_t size, const std::string& text) {
    std::memcpy(out, text.data(), std::min(text.size(), size - 1));  // rest stays zero
}

void put_cstr(std::uint8_t* out, std::size_t size, const Json* v) { put_text(out, size, pack_cstr(v, size)); }

void put_u8(std::uint8_t* out, const Json* v) { *out = std::uint8_t(clamp_int(v, 0, 255)); }
void put_u16(std::uint8_t* out, const Json* v) { le::put<std::uint16_t>(out, std::uint16_t(clamp_int(v, 0, 65535))); }

void encode_head(std::uint8_t* p, const Json& config) {
    le::put<std::uint32_t>(p + 0, BIN_CONFIG_MAGIC);
    le::put<std::uint32_t>(p + 4, BIN_CONFIG_VERSION);
    const Json* mac = field(config, "device_mac");
    // Six pairs with five separators make 17 characters, which with the terminator fill the
    // 18-byte field exactly. An address that format_mac leaves unchanged may be longer and is then
    // cut.
    const Json formatted = format_mac(truthy(mac) ? text_form(*mac) : std::string());
    put_cstr(p + 8, 18, &formatted);
    p[26] = truthy(field(config, "is_universal_stream")) ? 1 : 0;
    p[27] = truthy(field(config, "is_new_emg")) ? 1 : 0;
    p[28] = truthy(field(config, "is_contain_qat6")) ? 1 : 0;
    put_u8(p + 29, field(config, "ppg_model"));
    // A missing chip type means "none" (-1); a null one fails its conversion and gives 0.
    const Json* chip = field(config, "chip_type");
    const Json none = -1;
    // The cast keeps the bit pattern: -1 is stored as 0xFFFFFFFF, and the decoder's signed read
    // gives -1 again.
    le::put<std::uint32_t>(p + 32, std::uint32_t(clamp_int(chip ? chip : &none, I32_MIN, I32_MAX)));
    le::put<std::uint64_t>(p + 40, clamp_int(field(config, "feature_map"), I64_MIN, I64_MAX));
    le::put<std::uint64_t>(p + 48, clamp_int(field(config, "notify_data_flag"), I64_MIN, I64_MAX));
    put_cstr(p + 56, 32, field(config, "device_name"));
}

void encode_device_info(std::uint8_t* p, const Json& info) {
    put_cstr(p + 0, 32, field(info, "DeviceName"));
    put_cstr(p + 32, 32, field(info, "ModelName"));
    put_cstr(p + 64, 32, field(info, "HardwareVersion"));
    put_cstr(p + 96, 32, field(info, "FirmwareVersion"));
    put_u16(p + 128, field(info, "MTUSize"));
    // Uses the version-3 list, in keeping with the version number put in the head: counts fill
    // bytes 130 to 142 and rates 143 to 168. Another list would move the rates.
    constexpr std::size_t n = CONFIG_DEVICE_INFO_PREFIXES_V3.size();
    for (std::size_t j = 0; j < n; ++j) {
        const std::string prefix(CONFIG_DEVICE_INFO_PREFIXES_V3[j]);
        put_u8(p + 130 + j, field(info, prefix + "ChannelCount"));
        put_u16(p + 130 + n + 2 * j, field(info, prefix + "SampleRate"));
    }
}

// `p` must point to 48 zeroed bytes, as the gaps at 33 to 35 and from 40 on are not written.
void encode_slot(std::uint8_t* p, std::uint8_t type_index, const Json& entry) {
    const Json* rate = field(entry, "sample_rate");
    const Json* k = field(entry, "k");
    // Missing means 0.0; a present null is a malformed entry and fails the encoding.
    const double rate_value = rate ? to_double(rate, "sample_rate") : 0.0;
    const double k_value = k ? to_double(k, "k") : 0.0;
    le::put<std::uint64_t>(p + 0, std::bit_cast<std::uint64_t>(rate_value));
    le::put<std::uint64_t>(p + 8, std::bit_cast<std::uint64_t>(k_value));
    le::put<std::uint64_t>(p + 16, clamp_int(field(entry, "channel_mask"), 0, U64_MAX));
    le::put<std::uint32_t>(p + 24, std::uint32_t(clamp_int(field(entry, "signal_kind"), I32_MIN, I32_MAX)));
    p[28] = type_index;
    put_u8(p + 29, field(entry, "channel_count"));
    put_u8(p + 30, field(entry, "package_index_length"));
    put_u8(p + 31, field(entry, "resolution_bits"));
    put_u8(p + 32, field(entry, "resolution_signed"));
    put_u16(p + 36, field(entry, "package_sample_count"));
    put_u16(p + 38, field(entry, "min_package_sample_count"));
}

// The entry's slot index, or absent when the entry cannot be placed.
std::optional<std::uint8_t> slot_of(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto idx = to_int(field(entry, "type_index"));
    if (!idx || idx->beyond_64_bits) return std::nullopt;
    // A negative sign with magnitude 0 still means slot 0; other negative values are refused.
    if (idx->negative && idx->magnitude != 0) return std::nullopt;
    // Slots run from 0 to 13, so an index of 14 is refused here before it could write past the
    // slot area.
    if (idx->magnitude >= CONFIG_MAX_SIGNAL_BATCHS) return std::nullopt;
    return std::uint8_t(idx->magnitude);
}

}  // namespace

std::array<std::uint8_t, BIN_CONFIG_STRUCT_SIZE> encode_bin_config(const Json& config) {
    if (!config.is_object()) throw std::invalid_argument("replay configuration must be a map");
    std::array<std::uint8_t, BIN_CONFIG_STRUCT_SIZE> out{};

    encode_head(out.data(), config);

    const Json* info = field(config, "device_info");
    static const Json EMPTY = Json::object();
    // A missing or non-object block is encoded as an empty map, which gives zeroed device
    // information instead of an error.
    encode_device_info(out.data() + CONFIG_DEVICE_INFO_OFFSET,
                       truthy(info) && info->is_object() ? *info : EMPTY);

    const Json* batches = field(config, "signal_batchs");
    if (truthy(batches) && batches->is_array()) {
        for (const Json& entry : *batches) {
            const auto idx = slot_of(entry);
            // An entry that cannot be placed is passed over without failing the rest.
            if (!idx) continue;
            // Each entry is built in its own zeroed buffer and copied whole. If two entries share
            // a `type_index`, the later one replaces the earlier completely, with no bytes of the
            // first left. Index 6 lands at 288 + 48 * 6 = 576.
            std::array<std::uint8_t, CONFIG_SIGNAL_BATCH_SIZE> slot{};
            encode_slot(slot.data(), *idx, entry);  // may throw: nothing is returned then
            std::memcpy(out.data() + CONFIG_SIGNAL_BATCHS_OFFSET + CONFIG_SIGNAL_BATCH_SIZE * *idx,
                        slot.data(), slot.size());
        }
    }
    return out;
}

// Only hex digits are collected, so existing separators of any kind drop out. With more or fewer
// than 12 digits the input goes back as it came, case included.
std::string format_mac(std::string_view text, std::string_view sep) {
    std::string raw;
    for (const char c : text)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) raw.push_back(c);
    if (raw.size() != 12) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < 12; i += 2) {
        if (i) out.append(sep);
        out.append(raw, i, 2);
    }
    // Runs over the joined text, so lower-case letters in `sep` would be raised as well.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

}  // namespace sensor::capture_writer
