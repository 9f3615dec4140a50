/*
 * Turns a configuration payload back into an ordered JSON map. decode_bin_config checks size,
 * magic and version in that order, picks the decoder entry for the version, and decode_impl then
 * reads head, device information and slots at fixed offsets. The versions share one code path, and
 * only the prefix list handed to decode_device_info changes. read_bin_config feeds it from a
 * capture file. The offsets mirror those of the encoder, so a change to the layout has to be made
 * on both sides.
 */
#include <bit>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"
#include "sensor/capture/capture_writer/capture_log.h"
#include "sensor/base/utf8_text/utf8_text.h"

namespace sensor::capture_writer {
namespace {

using Json = nlohmann::ordered_json;

// The device-information block is the only part that differs between versions: the
// number of kinds (channel counts, then sample rates) after the four texts and MTU.
struct DecoderEntry {
    std::uint32_t version;
    // Views the constexpr arrays of bin_config.h, which have static storage, so the span stays
    // valid.
    std::span<const std::string_view> prefixes;
};

constexpr std::array<DecoderEntry, 2> CONFIG_DECODERS = {{
    {2, CONFIG_DEVICE_INFO_PREFIXES},
    {3, CONFIG_DEVICE_INFO_PREFIXES_V3},
}};
// Kept by hand beside CONFIG_DECODERS: a version added there must be added here too, or the
// warning text and supported_bin_config_versions() leave it out.
constexpr std::array<std::uint32_t, 2> SUPPORTED_VERSIONS = {2, 3};

// char[N]: text up to the first zero byte (or all N bytes), ill-formed UTF-8 replaced.
std::string unpack_cstr(const std::uint8_t* p, std::size_t size) {
    // The search is bounded by the field size, since a text that fills its field has no
    // terminator.
    const void* zero = std::memchr(p, 0, size);
    const std::size_t n = zero ? std::size_t(static_cast<const std::uint8_t*>(zero) - p) : size;
    return utf8_replacing_invalid(std::string_view(reinterpret_cast<const char*>(p), n));
}

// The sample rates start right after the channel counts, so their offset depends on the number of
// prefixes. For "Acc" (j = 6) the count is at 136 in both versions, while the rate is at 130 + 12
// + 12 = 154 in version 2 and at 130 + 13 + 12 = 155 in version 3. Decoding with the wrong list
// would therefore shift each rate.
Json decode_device_info(const std::uint8_t* p, std::span<const std::string_view> prefixes) {
    Json info = Json::object();
    info["DeviceName"] = unpack_cstr(p + 0, 32);
    info["ModelName"] = unpack_cstr(p + 32, 32);
    info["HardwareVersion"] = unpack_cstr(p + 64, 32);
    info["FirmwareVersion"] = unpack_cstr(p + 96, 32);
    info["MTUSize"] = le::get<std::uint16_t>(p + 128);
    const std::size_t n = prefixes.size();
    for (std::size_t j = 0; j < n; ++j) {
        const std::string prefix(prefixes[j]);
        info[prefix + "ChannelCount"] = p[130 + j];
        info[prefix + "SampleRate"] = le::get<std::uint16_t>(p + 130 + n + 2 * j);
    }
    return info;
}

// A slot without samples or channels counts as unused. The encoder leaves unfilled slots all zero,
// so they are dropped here, and so is an entry that was encoded with either count at 0.
std::optional<Json> decode_slot(const std::uint8_t* p) {
    const auto package_sample_count = le::get<std::uint16_t>(p + 36);
    const std::uint8_t channel_count = p[29];
    if (package_sample_count == 0 || channel_count == 0) return std::nullopt;
    Json e = Json::object();
    e["type_index"] = p[28];
    e["signal_kind"] = le::get<std::int32_t>(p + 24);
    // Doubles are stored as their 64-bit patterns in little-endian order and cast back bit for
    // bit, so no precision is lost.
    e["sample_rate"] = std::bit_cast<double>(le::get<std::uint64_t>(p + 0));
    e["channel_count"] = channel_count;
    e["package_sample_count"] = package_sample_count;
    e["min_package_sample_count"] = le::get<std::uint16_t>(p + 38);
    e["package_index_length"] = p[30];
    e["resolution_bits"] = p[31];
    e["resolution_signed"] = p[32];
    e["channel_mask"] = le::get<std::uint64_t>(p + 16);
    e["k"] = std::bit_cast<double>(le::get<std::uint64_t>(p + 8));
    return e;
}

Json decode_impl(std::span<const std::uint8_t> payload, const DecoderEntry& decoder) {
    const std::uint8_t* p = payload.data();
    Json out = Json::object();
    out["version"] = decoder.version;
    out["device_mac"] = unpack_cstr(p + 8, 18);
    out["device_name"] = unpack_cstr(p + 56, 32);
    out["chip_type"] = le::get<std::int32_t>(p + 32);
    out["is_universal_stream"] = p[26] != 0;
    out["feature_map"] = le::get<std::int64_t>(p + 40);
    out["notify_data_flag"] = le::get<std::int64_t>(p + 48);
    out["is_new_emg"] = p[27] != 0;
    out["is_contain_qat6"] = p[28] != 0;
    out["ppg_model"] = p[29];
    out["device_info"] = decode_device_info(p + CONFIG_DEVICE_INFO_OFFSET, decoder.prefixes);
    Json batches = Json::array();
    // The last slot starts at 288 + 48 * 13 = 912 and ends at 960, where the reserved tail begins.
    // Unused slots leave no gap in the array, so an entry is identified by its `type_index`, not
    // by its position.
    for (std::size_t i = 0; i < CONFIG_MAX_SIGNAL_BATCHS; ++i)
        if (auto e = decode_slot(p + CONFIG_SIGNAL_BATCHS_OFFSET + CONFIG_SIGNAL_BATCH_SIZE * i))
            batches.push_back(std::move(*e));
    out["signal_batchs"] = std::move(batches);
    return out;
}

// For version 4 the bracketed list reads "2, 3".
std::string unsupported_version_text(std::uint32_t version) {
    std::string text = "不支持的 bin 配置版本: " + std::to_string(version) + "（当前支持: [";
    for (std::size_t i = 0; i < SUPPORTED_VERSIONS.size(); ++i) {
        if (i) text += ", ";
        text += std::to_string(SUPPORTED_VERSIONS[i]);
    }
    return text + "]）";
}

}  // namespace

std::span<const std::uint32_t> supported_bin_config_versions() { return SUPPORTED_VERSIONS; }

std::optional<Json> decode_bin_config(std::span<const std::uint8_t> payload) {
    // The size test comes first because everything after it reads at fixed offsets without further
    // checks. Bytes beyond 1024 are ignored.
    if (payload.size() < BIN_CONFIG_STRUCT_SIZE) return std::nullopt;
    if (le::get<std::uint32_t>(payload.data()) != BIN_CONFIG_MAGIC) return std::nullopt;
    const auto version = le::get<std::uint32_t>(payload.data() + 4);
    for (const DecoderEntry& d : CONFIG_DECODERS)
        if (d.version == version) return decode_impl(payload, d);
    capture_log::warn(unsupported_version_text(version));
    return std::nullopt;
}

std::optional<Json> read_bin_config(const std::string& path) {
    try {
        BinRecordReader records(path);
        // The first configuration record settles the result: if it does not decode, later ones are
        // not tried.
        while (auto rec = records.next())
            if (rec->record_type == BIN_RECORD_CONFIG) return decode_bin_config(rec->payload);
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace sensor::capture_writer
