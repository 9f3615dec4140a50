#pragma once
// The configuration record's 1024-byte payload (`BinReplayConfig`): magic and layout
// version in its first 8 bytes, then head, device-information block and 14 per-kind
// slots. Version 3 is written; versions 2 and 3 are read. The replay configuration is
// carried as nlohmann::ordered_json, key order kept.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace sensor::capture_writer {

inline constexpr std::size_t BIN_CONFIG_STRUCT_SIZE = 1024;
inline constexpr std::uint32_t BIN_CONFIG_MAGIC = 0x47464342;  // "BCFG" in file order
inline constexpr std::uint32_t BIN_CONFIG_VERSION = 3;
inline constexpr std::size_t CONFIG_MAX_SIGNAL_BATCHS = 14;

// Payload offsets and sizes.
inline constexpr std::size_t CONFIG_MAGIC_VERSION_SIZE = 8;
inline constexpr std::size_t CONFIG_HEADER_SIZE = 88;
inline constexpr std::size_t CONFIG_DEVICE_INFO_OFFSET = 88;
inline constexpr std::size_t CONFIG_DEVICE_INFO_SIZE = 200;
inline constexpr std::size_t CONFIG_SIGNAL_BATCHS_OFFSET = 288;
inline constexpr std::size_t CONFIG_SIGNAL_BATCH_SIZE = 48;
inline constexpr std::size_t CONFIG_TAIL_RESERVED_OFFSET = 960;

inline constexpr std::array<std::string_view, 12> CONFIG_DEVICE_INFO_PREFIXES = {
    "Ppg", "Spo2", "Impe", "Emg", "Eeg", "Ecg", "Acc", "Gyro", "Brth", "MagAngle", "Euler", "Quat"};
inline constexpr std::array<std::string_view, 13> CONFIG_DEVICE_INFO_PREFIXES_V3 = {
    "Ppg", "Spo2", "Impe", "Emg", "Eeg", "Ecg", "Acc", "Gyro", "Brth", "MagAngle", "Euler", "Quat", "Imu"};

// Encodes a replay-configuration map into the version-3 payload (always 1024 bytes).
// Integers are coerced and clamped into their fields, texts cut by bytes; throws
// std::invalid_argument when `config` is not a map, when a placed slot's
// `sample_rate` or `k` is null or not a number, or when a text is not valid UTF-8.
std::array<std::uint8_t, BIN_CONFIG_STRUCT_SIZE> encode_bin_config(const nlohmann::ordered_json& config);

// Six upper-case hex pairs joined by `sep` when `address` holds exactly 12 hex digits
// (whatever separators it used); anything else, such as a platform's peripheral UUID,
// is returned unchanged. The encoder passes a non-text address as its text form.
std::string format_mac(std::string_view address, std::string_view sep = ":");

// Decodes a configuration payload; absent when shorter than 1024 bytes, when the magic
// is wrong, or (with one warning) when no decoder is registered for its version.
std::optional<nlohmann::ordered_json> decode_bin_config(std::span<const std::uint8_t> payload);

// The layout versions that decode_bin_config reads, ascending.
std::span<const std::uint32_t> supported_bin_config_versions();

// Decodes the first configuration record of a capture file; absent when there is none,
// when it does not decode, or when the file cannot be read. Never throws.
std::optional<nlohmann::ordered_json> read_bin_config(const std::string& path);

}  // namespace sensor::capture_writer
