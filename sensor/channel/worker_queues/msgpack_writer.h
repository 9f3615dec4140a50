#pragma once
// Writes MessagePack values straight into a byte buffer, each in the form to_msgpack gives the
// same value held in a QueueMessage (the smallest form of an integer, a float as float32 when
// that keeps it exactly), so that a message written here encodes to the bytes it would have as a
// QueueMessage. For messages on the data path, which are written without building one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sensor {

class MsgpackWriter {
public:
    explicit MsgpackWriter(std::vector<std::uint8_t>& out) : _out(out) {}

    // A map of `entries` keys and values, or an array of `items`: the values follow.
    void map(std::size_t entries);
    void array(std::size_t items);
    void string(std::string_view text);
    void binary(std::span<const std::uint8_t> bytes);
    void integer(std::int64_t value);
    void number(double value);

private:
    void byte(std::uint8_t b) { _out.push_back(b); }
    // `value`'s low `width` bytes, most significant first.
    void big_endian(std::uint64_t value, std::size_t width);
    // A length or count in the smallest of the three forms `codes` offers (8, 16, 32 bits;
    // 0 for a form there is not).
    void sized(std::size_t n, std::uint8_t code8, std::uint8_t code16, std::uint8_t code32);

    std::vector<std::uint8_t>& _out;
};

}  // namespace sensor
