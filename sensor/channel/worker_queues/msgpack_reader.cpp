/*
 * Decodes MessagePack values in order from a span it does not own, moving one shared position
 * forward. Each typed read takes a marker byte, gets a value or length from the marker or from the
 * big-endian bytes after it, and strings and binaries then take their payload. Map and array reads
 * consume only the header, so the caller must read the entries next. The marker is consumed even
 * when its kind does not match, so a failed read cannot be retried as another type.
 */
#include "sensor/channel/worker_queues/msgpack_reader.h"

#include <bit>

namespace sensor {

std::optional<std::span<const std::uint8_t>> MsgpackReader::take(std::size_t n) {
    // Compared with the bytes left rather than as _at + n, which could overflow for a huge n. The
    // position never passes the end, so the subtraction cannot wrap.
    if (n > _bytes.size() - _at) return std::nullopt;
    const auto out = _bytes.subspan(_at, n);
    _at += n;
    return out;
}

std::optional<std::uint64_t> MsgpackReader::big_endian(std::size_t width) {
    const auto bytes = take(width);
    if (!bytes) return std::nullopt;
    std::uint64_t value = 0;
    for (const std::uint8_t b : *bytes) value = (value << 8) | b;
    return value;
}

std::optional<std::uint8_t> MsgpackReader::marker() {
    if (at_end()) return std::nullopt;
    return _bytes[_at++];
}

std::optional<std::size_t> MsgpackReader::sized(std::uint8_t code, std::uint8_t code8, std::uint8_t code16,
                                                std::uint8_t code32) {
    std::optional<std::uint64_t> n;
    // Without the zero check, a map or array read meeting marker 0x00, the integer 0, would match
    // the absent 8-bit form and take the next byte as a count.
    if (code8 != 0 && code == code8) n = big_endian(1);
    else if (code == code16) n = big_endian(2);
    else if (code == code32) n = big_endian(4);
    if (!n) return std::nullopt;
    return static_cast<std::size_t>(*n);
}

std::optional<std::size_t> MsgpackReader::map() {
    const auto code = marker();
    if (!code) return std::nullopt;
    // Small counts sit in the marker's low four bits: 0x83 is a map of 3 entries with no length
    // bytes.
    if ((*code & 0xf0) == 0x80) return *code & 0x0f;
    return sized(*code, 0, 0xde, 0xdf);
}

std::optional<std::size_t> MsgpackReader::array() {
    const auto code = marker();
    if (!code) return std::nullopt;
    if ((*code & 0xf0) == 0x90) return *code & 0x0f;
    return sized(*code, 0, 0xdc, 0xdd);
}

std::optional<std::string_view> MsgpackReader::string() {
    const auto code = marker();
    if (!code) return std::nullopt;
    // Up to 31 bytes the length is in the low five bits, so 0xa5 means 5; longer strings carry it
    // separately, as in 0xd9 0x20 for 32.
    const auto length = (*code & 0xe0) == 0xa0 ? std::optional<std::size_t>(*code & 0x1f) : sized(*code, 0xd9, 0xda, 0xdb);
    if (!length) return std::nullopt;
    const auto bytes = take(*length);
    if (!bytes) return std::nullopt;
    // The view points into the input bytes, so it is valid only as long as they are.
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::optional<std::span<const std::uint8_t>> MsgpackReader::binary() {
    const auto code = marker();
    if (!code) return std::nullopt;
    const auto length = sized(*code, 0xc4, 0xc5, 0xc6);
    if (!length) return std::nullopt;
    return take(*length);
}

std::optional<std::int64_t> MsgpackReader::integer() {
    const auto code = marker();
    if (!code) return std::nullopt;
    if (*code <= 0x7f) return *code;
    // The marker is itself the negative value: 0xff gives -1 and 0xe0 gives -32.
    if (*code >= 0xe0) return static_cast<std::int8_t>(*code);
    const auto widen = [](std::optional<std::uint64_t> bits, int width) -> std::optional<std::int64_t> {
        if (!bits) return std::nullopt;
        // Sign-extends a `width`-byte two's complement number.
        const int shift = 64 - 8 * width;
        // For the single byte 0xfe the shift is 56: its sign bit moves to bit 63, and the
        // arithmetic shift back yields -2.
        return static_cast<std::int64_t>(*bits << shift) >> shift;
    };
    switch (*code) {
        case 0xcc: return big_endian(1);
        case 0xcd: return big_endian(2);
        case 0xce: return big_endian(4);
        case 0xcf: {
            const auto u = big_endian(8);
            if (!u) return std::nullopt;
            return static_cast<std::int64_t>(*u);
        }
        case 0xd0: return widen(big_endian(1), 1);
        case 0xd1: return widen(big_endian(2), 2);
        case 0xd2: return widen(big_endian(4), 4);
        case 0xd3: return widen(big_endian(8), 8);
        default: return std::nullopt;
    }
}

std::optional<double> MsgpackReader::number() {
    if (at_end()) return std::nullopt;
    // Peeked, not consumed, because integer() below must still find the marker when this is no
    // float or 64-bit unsigned value.
    const std::uint8_t code = _bytes[_at];
    if (code == 0xca) {
        ++_at;
        const auto bits = big_endian(4);
        if (!bits) return std::nullopt;
        return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*bits)));
    }
    if (code == 0xcb) {
        ++_at;
        const auto bits = big_endian(8);
        if (!bits) return std::nullopt;
        return std::bit_cast<double>(*bits);
    }
    if (code == 0xcf) {  // unsigned: held as such, so a value above the int64 range stays positive
        ++_at;
        const auto u = big_endian(8);
        if (!u) return std::nullopt;
        return static_cast<double>(*u);
    }
    const auto i = integer();
    if (!i) return std::nullopt;
    return static_cast<double>(*i);
}

}  // namespace sensor
