#pragma once
// Reads MessagePack values one at a time from a byte span, every length checked against what is
// left: for the data path, which reads a message of a known shape without decoding it into a
// tree. Each read returns nothing when the next value is not of the kind asked for or runs past
// the end; the position is then unspecified, so a reader gives up on the bytes at the first miss.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sensor {

class MsgpackReader {
public:
    explicit MsgpackReader(std::span<const std::uint8_t> bytes) : _bytes(bytes) {}

    // The entry count of a map (keys and values follow) or the item count of an array.
    std::optional<std::size_t> map();
    std::optional<std::size_t> array();
    std::optional<std::string_view> string();
    // Binary only (bin 8/16/32), not the extension types.
    std::optional<std::span<const std::uint8_t>> binary();
    // Any integer form, read as a QueueMessage's get<int64_t>() reads it: an unsigned value
    // above the int64 range wraps.
    std::optional<std::int64_t> integer();
    // Any integer or float form, read as get<double>() reads it.
    std::optional<double> number();

    // True when the next value is the string `key` (a map key of a known shape).
    bool key(std::string_view key) { return string() == key; }

    std::size_t offset() const { return _at; }
    bool at_end() const { return _at == _bytes.size(); }

private:
    // The next `n` bytes, or nothing when fewer are left.
    std::optional<std::span<const std::uint8_t>> take(std::size_t n);
    // A big-endian number `width` bytes wide.
    std::optional<std::uint64_t> big_endian(std::size_t width);
    std::optional<std::uint8_t> marker();
    // The length after a marker of a sized form: 1, 2 or 4 bytes for `code8`, `code16`, `code32`
    // (0 for a form there is not).
    std::optional<std::size_t> sized(std::uint8_t code, std::uint8_t code8, std::uint8_t code16, std::uint8_t code32);

    std::span<const std::uint8_t> _bytes;
    std::size_t _at = 0;
};

}  // namespace sensor
