#pragma once
// Bounds-checked little-endian reads over received bytes: a read past the end fails
// (returns false / nullopt) and leaves the reader where it was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ble::hci {

class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : _bytes(bytes) {}

    size_t remaining() const { return _bytes.size() - _pos; }
    std::optional<uint8_t> u8() {
        if (remaining() < 1) return std::nullopt;
        return _bytes[_pos++];
    }
    std::optional<uint16_t> u16() {
        if (remaining() < 2) return std::nullopt;
        uint16_t v = static_cast<uint16_t>(_bytes[_pos] | (_bytes[_pos + 1] << 8));
        _pos += 2;
        return v;
    }
    std::optional<std::span<const uint8_t>> take(size_t n) {
        if (remaining() < n) return std::nullopt;
        auto part = _bytes.subspan(_pos, n);
        _pos += n;
        return part;
    }
    std::span<const uint8_t> rest() const { return _bytes.subspan(_pos); }

private:
    std::span<const uint8_t> _bytes;
    size_t _pos = 0;
};

inline void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace ble::hci
