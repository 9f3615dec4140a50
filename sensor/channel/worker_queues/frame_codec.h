#pragma once
// Wire form of one channel entry: a 4-byte little-endian length, then that many bytes of
// MessagePack. The length is checked against a maximum before anything is allocated.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sensor/channel/worker_queues/message_queue.h"

namespace sensor {

inline constexpr std::size_t kFrameHeaderBytes = 4;
// Large enough for any message the kit sends (a batch list is a few kilobytes); a length
// above it means a broken or hostile peer.
inline constexpr std::uint32_t kDefaultMaxFrameBytes = 16u * 1024u * 1024u;

// Deepest nesting of arrays and maps a body may have. The kit's messages nest a few
// levels; decoding is recursive, so a deeper body is refused before it is decoded.
inline constexpr std::size_t kMaxFrameNesting = 64;

// Header plus MessagePack body of `msg`.
std::vector<std::uint8_t> encode_frame(const nlohmann::ordered_json& msg);
// Appends the frame of `msg` to `out` (several frames in one buffer go out in one send).
void append_frame(std::vector<std::uint8_t>& out, const nlohmann::ordered_json& msg);

// A frame written in place: open_frame appends room for the header and returns where the frame
// starts; close_frame, once the body follows, fills the header in (throws std::length_error,
// leaving `out` as before the open, when the body is too large for one).
std::size_t open_frame(std::vector<std::uint8_t>& out);
void close_frame(std::vector<std::uint8_t>& out, std::size_t start);

// `msg` as a frame in `into` (its storage reused), its "type" beside it. Throws what
// append_frame throws, leaving `into.bytes` empty.
void encode_message(const nlohmann::ordered_json& msg, EncodedFrame& into);

// True when `frame` is one header and exactly the body it announces (a body of at least a byte).
bool frame_is_whole(std::span<const std::uint8_t> frame);

// Body length announced by a header; nullopt when it is zero or above `max_body`.
std::optional<std::uint32_t> frame_body_length(std::span<const std::uint8_t, kFrameHeaderBytes> header,
                                               std::uint32_t max_body);

// True when `body` is one well-formed MessagePack value (trailing bytes aside) whose
// arrays and maps nest at most `max_depth` deep. Walks the bytes without recursion.
bool msgpack_nesting_within(std::span<const std::uint8_t> body, std::size_t max_depth);

// Decodes one body; nullopt when it is not valid MessagePack or nests deeper than
// kMaxFrameNesting.
std::optional<nlohmann::ordered_json> decode_frame_body(std::span<const std::uint8_t> body);

}  // namespace sensor
