/*
 * Appends MessagePack values to a vector owned by the caller, which must outlive the writer. Each
 * call emits a marker chosen by size or range, then any length or number in big-endian order, then
 * any payload. Nothing tracks nesting: after a map or array header the caller must write exactly
 * the announced number of values, two per map entry.
 */
#include "sensor/channel/worker_queues/msgpack_writer.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace sensor {

void MsgpackWriter::big_endian(std::uint64_t value, std::size_t width) {
    // Counts down to 1, so the unsigned index never wraps: 0x0102 at width 2 shifts by 8, then 0,
    // giving 01 02.
    for (std::size_t i = width; i > 0; --i) byte(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
}

void MsgpackWriter::sized(std::size_t n, std::uint8_t code8, std::uint8_t code16, std::uint8_t code32) {
    if (code8 != 0 && n <= std::numeric_limits<std::uint8_t>::max()) {
        byte(code8);
        big_endian(n, 1);
    } else if (n <= std::numeric_limits<std::uint16_t>::max()) {
        byte(code16);
        big_endian(n, 2);
    } else if (n <= std::numeric_limits<std::uint32_t>::max()) {
        byte(code32);
        big_endian(n, 4);
    } else {
        // Reached before anything of this value is appended, so the buffer still ends at the
        // previous value.
        throw std::length_error("too large for MessagePack");
    }
}

void MsgpackWriter::map(std::size_t entries) {
    if (entries <= 15) byte(static_cast<std::uint8_t>(0x80 | entries));
    else sized(entries, 0, 0xde, 0xdf);
}

void MsgpackWriter::array(std::size_t items) {
    if (items <= 15) byte(static_cast<std::uint8_t>(0x90 | items));
    else sized(items, 0, 0xdc, 0xdd);
}

void MsgpackWriter::string(std::string_view text) {
    // A length of 31 is the largest that fits the marker's five low bits; 32 becomes 0xd9 0x20.
    if (text.size() <= 31) byte(static_cast<std::uint8_t>(0xa0 | text.size()));
    else sized(text.size(), 0xd9, 0xda, 0xdb);
    _out.insert(_out.end(), text.begin(), text.end());
}

void MsgpackWriter::binary(std::span<const std::uint8_t> bytes) {
    // Binary has no form with the length in the marker, so even an empty one takes two bytes, 0xc4
    // 0x00.
    sized(bytes.size(), 0xc4, 0xc5, 0xc6);
    _out.insert(_out.end(), bytes.begin(), bytes.end());
}

void MsgpackWriter::integer(std::int64_t value) {
    if (value >= 0) {
        const auto u = static_cast<std::uint64_t>(value);
        if (u < 128) return byte(static_cast<std::uint8_t>(u));
        if (u <= std::numeric_limits<std::uint8_t>::max()) byte(0xcc), big_endian(u, 1);
        else if (u <= std::numeric_limits<std::uint16_t>::max()) byte(0xcd), big_endian(u, 2);
        else if (u <= std::numeric_limits<std::uint32_t>::max()) byte(0xce), big_endian(u, 4);
        else byte(0xcf), big_endian(u, 8);
        return;
    }
    // Two's complement keeps a negative number intact in its low bytes: -2 is the single byte
    // 0xfe, and -200 becomes 0xd1 0xff 0x38.
    const auto bits = static_cast<std::uint64_t>(value);
    if (value >= -32) return byte(static_cast<std::uint8_t>(bits));
    if (value >= std::numeric_limits<std::int8_t>::min()) byte(0xd0), big_endian(bits, 1);
    else if (value >= std::numeric_limits<std::int16_t>::min()) byte(0xd1), big_endian(bits, 2);
    else if (value >= std::numeric_limits<std::int32_t>::min()) byte(0xd2), big_endian(bits, 4);
    else byte(0xd3), big_endian(bits, 8);
}

void MsgpackWriter::number(double value) {
    // As to_msgpack: float32 when the value is in its range and survives the narrowing.
    const bool fits_float = value >= static_cast<double>(std::numeric_limits<float>::lowest()) &&
                            value <= static_cast<double>(std::numeric_limits<float>::max()) &&
                            static_cast<double>(static_cast<float>(value)) == value;
    // The range tests come first because narrowing an out-of-range double is undefined. 0.5 goes
    // as float32, 0.1 as float64 since narrowing changes it; NaN and the infinities fail the tests
    // and also go as float64.
    if (fits_float) {
        byte(0xca);
        big_endian(std::bit_cast<std::uint32_t>(static_cast<float>(value)), 4);
    } else {
        byte(0xcb);
        big_endian(std::bit_cast<std::uint64_t>(value), 8);
    }
}

}  // namespace sensor
