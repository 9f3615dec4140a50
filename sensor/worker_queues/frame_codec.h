#pragma once
// Wire form of one channel entry: a 4-byte little-endian length, then that many bytes of
// MessagePack. The length is checked against a maximum before anything is allocated.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sensor {

inline constexpr std::size_t kFrameHeaderBytes = 4;
// Large enough for any message the kit sends (a batch list is a few kilobytes); a length
// above it means a broken or hostile peer.
inline constexpr std::uint32_t kDefaultMaxFrameBytes = 16u * 1024u * 1024u;

// Header plus MessagePack body of `msg`.
std::vector<std::uint8_t> encode_frame(const nlohmann::ordered_json& msg);

// Body length announced by a header; nullopt when it is zero or above `max_body`.
std::optional<std::uint32_t> frame_body_length(std::span<const std::uint8_t, kFrameHeaderBytes> header,
                                               std::uint32_t max_body);

// Decodes one body; nullopt when it is not valid MessagePack.
std::optional<nlohmann::ordered_json> decode_frame_body(std::span<const std::uint8_t> body);

}  // namespace sensor
