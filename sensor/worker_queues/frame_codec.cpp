/*
 * Builds and parses length-prefixed MessagePack frames. Encoding yields header and body in one
 * buffer; decoding takes two steps, since the caller needs the checked length before it can read
 * the body.
 */
#include "sensor/worker_queues/frame_codec.h"

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace sensor {

std::vector<std::uint8_t> encode_frame(const nlohmann::ordered_json& msg) {
    // The header's bytes are set aside first, so the body is appended behind them and the length
    // filled in once known.
    std::vector<std::uint8_t> out(kFrameHeaderBytes);
    nlohmann::ordered_json::to_msgpack(msg, nlohmann::detail::output_adapter<std::uint8_t>(out));
    const std::size_t body = out.size() - kFrameHeaderBytes;
    if (body > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("message too large for one frame");
    // Lowest byte first: a body of 300 bytes gives 2C 01 00 00.
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) out[i] = static_cast<std::uint8_t>(body >> (8 * i));
    return out;
}

std::optional<std::uint32_t> frame_body_length(std::span<const std::uint8_t, kFrameHeaderBytes> header,
                                               std::uint32_t max_body) {
    std::uint32_t len = 0;
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) len |= std::uint32_t(header[i]) << (8 * i);
    if (len == 0 || len > max_body) return std::nullopt;
    return len;
}

std::optional<nlohmann::ordered_json> decode_frame_body(std::span<const std::uint8_t> body) {
    // Strict parsing also rejects bytes left over after the first value.
    auto msg = nlohmann::ordered_json::from_msgpack(body.begin(), body.end(), /*strict=*/true,
                                                    /*allow_exceptions=*/false);
    if (msg.is_discarded()) return std::nullopt;
    return msg;
}

}  // namespace sensor
