#include "sensor/channel/worker_queues/frame_codec.h"

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace sensor {

std::vector<std::uint8_t> encode_frame(const nlohmann::ordered_json& msg) {
    std::vector<std::uint8_t> out;
    append_frame(out, msg);
    return out;
}

std::size_t open_frame(std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + kFrameHeaderBytes);
    return start;
}

void close_frame(std::vector<std::uint8_t>& out, std::size_t start) {
    const std::size_t body = out.size() - start - kFrameHeaderBytes;
    if (body > std::numeric_limits<std::uint32_t>::max()) {
        out.resize(start);
        throw std::length_error("message too large for one frame");
    }
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) out[start + i] = static_cast<std::uint8_t>(body >> (8 * i));
}

void append_frame(std::vector<std::uint8_t>& out, const nlohmann::ordered_json& msg) {
    const std::size_t start = open_frame(out);
    try {
        nlohmann::ordered_json::to_msgpack(msg, nlohmann::detail::output_adapter<std::uint8_t>(out));
    } catch (...) {
        out.resize(start);  // earlier frames in `out` stay whole
        throw;
    }
    close_frame(out, start);
}

void encode_message(const nlohmann::ordered_json& msg, EncodedFrame& into) {
    into.type.clear();
    if (msg.is_object()) {
        const auto it = msg.find("type");
        if (it != msg.end() && it->is_string()) into.type = it->get_ref<const std::string&>();
    }
    into.bytes.clear();
    append_frame(into.bytes, msg);
}

bool frame_is_whole(std::span<const std::uint8_t> frame) {
    if (frame.size() <= kFrameHeaderBytes) return false;
    const auto len = frame_body_length(frame.first<kFrameHeaderBytes>(), std::numeric_limits<std::uint32_t>::max());
    return len && *len == frame.size() - kFrameHeaderBytes;
}

std::optional<std::uint32_t> frame_body_length(std::span<const std::uint8_t, kFrameHeaderBytes> header,
                                               std::uint32_t max_body) {
    std::uint32_t len = 0;
    for (std::size_t i = 0; i < kFrameHeaderBytes; ++i) len |= std::uint32_t(header[i]) << (8 * i);
    if (len == 0 || len > max_body) return std::nullopt;
    return len;
}

namespace {

// What one MessagePack type byte opens: a value of `skip` further bytes, a value whose
// length is a `length_bytes` big-endian number (plus `extra` bytes), or a container of
// `items` entries (or of an entry count `length_bytes` wide). Maps count keys and values.
struct Marker {
    bool valid = true;
    bool container = false;
    std::uint64_t items = 0;       // fixarray / fixmap entries
    std::size_t length_bytes = 0;  // width of a following length or count
    std::uint64_t per_count = 1;   // entries per counted unit (2 for maps)
    std::size_t skip = 0;          // fixed payload bytes (after any length)
};

Marker classify(std::uint8_t b) {
    Marker m;
    if (b <= 0x7f || b >= 0xe0) return m;                           // fixint
    if (b <= 0x8f) return {true, true, std::uint64_t(b & 0x0f) * 2};   // fixmap
    if (b <= 0x9f) return {true, true, std::uint64_t(b & 0x0f)};       // fixarray
    if (b <= 0xbf) return {true, false, 0, 0, 1, std::size_t(b & 0x1f)};  // fixstr
    switch (b) {
        case 0xc0: case 0xc2: case 0xc3: return m;
        case 0xc4: case 0xd9: return {true, false, 0, 1};
        case 0xc5: case 0xda: return {true, false, 0, 2};
        case 0xc6: case 0xdb: return {true, false, 0, 4};
        case 0xc7: return {true, false, 0, 1, 1, 1};
        case 0xc8: return {true, false, 0, 2, 1, 1};
        case 0xc9: return {true, false, 0, 4, 1, 1};
        case 0xca: return {true, false, 0, 0, 1, 4};
        case 0xcb: return {true, false, 0, 0, 1, 8};
        case 0xcc: case 0xd0: return {true, false, 0, 0, 1, 1};
        case 0xcd: case 0xd1: return {true, false, 0, 0, 1, 2};
        case 0xce: case 0xd2: return {true, false, 0, 0, 1, 4};
        case 0xcf: case 0xd3: return {true, false, 0, 0, 1, 8};
        case 0xd4: return {true, false, 0, 0, 1, 2};
        case 0xd5: return {true, false, 0, 0, 1, 3};
        case 0xd6: return {true, false, 0, 0, 1, 5};
        case 0xd7: return {true, false, 0, 0, 1, 9};
        case 0xd8: return {true, false, 0, 0, 1, 17};
        case 0xdc: return {true, true, 0, 2};
        case 0xdd: return {true, true, 0, 4};
        case 0xde: return {true, true, 0, 2, 2};
        case 0xdf: return {true, true, 0, 4, 2};
        default: return {false};  // 0xc1 is never used
    }
}

}  // namespace

bool msgpack_nesting_within(std::span<const std::uint8_t> body, std::size_t max_depth) {
    // Entries still to read in each open container; the bottom entry is the root value.
    std::vector<std::uint64_t> open{1};
    std::size_t pos = 0;
    const std::size_t size = body.size();
    while (!open.empty()) {
        if (open.back() == 0) {
            open.pop_back();
            continue;
        }
        --open.back();
        if (pos >= size) return false;
        Marker m = classify(body[pos++]);
        if (!m.valid) return false;
        std::uint64_t length = 0;
        if (m.length_bytes > size - pos) return false;
        for (std::size_t i = 0; i < m.length_bytes; ++i) length = (length << 8) | body[pos++];
        if (m.container) {
            const std::uint64_t entries = m.length_bytes > 0 ? length * m.per_count : m.items;
            // Every entry takes at least one byte, so a count beyond the rest is malformed.
            if (entries > size - pos) return false;
            if (open.size() > max_depth) return false;
            open.push_back(entries);
            continue;
        }
        const std::uint64_t payload = length + m.skip;
        if (payload > size - pos) return false;
        pos += static_cast<std::size_t>(payload);
    }
    return true;
}

std::optional<nlohmann::ordered_json> decode_frame_body(std::span<const std::uint8_t> body) {
    if (!msgpack_nesting_within(body, kMaxFrameNesting)) return std::nullopt;
    auto msg = nlohmann::ordered_json::from_msgpack(body.begin(), body.end(), /*strict=*/true,
                                                    /*allow_exceptions=*/false);
    if (msg.is_discarded()) return std::nullopt;
    return msg;
}

}  // namespace sensor
