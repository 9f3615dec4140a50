#pragma once
// Sample value codes of the data packages: how many bytes a value of each
// resolution code takes, and how it unpacks into a raw integer and a scaled value.
#include <bit>
#include <cstdint>
#include <cstring>

namespace sensor {

// Bytes per value as the package-length rule counts them (unknown codes count 2).
constexpr int sample_width_for_length(int resolution_bits) {
    switch (resolution_bits) {
        case 7: case 8: return 1;
        case 24: return 3;
        case 31: case 32: case 33: return 4;
        default: return 2;
    }
}

// Bytes per value as the unpacker consumes them (unknown codes consume nothing).
constexpr int sample_width_for_unpack(int resolution_bits) {
    switch (resolution_bits) {
        case 7: case 8: return 1;
        case 0: case 12: case 16: case 17: return 2;
        case 24: return 3;
        case 31: case 32: case 33: return 4;
        default: return 0;
    }
}

// Whether channel `channel` is present in a package; mask bits stop at 64 channels.
constexpr bool channel_present(uint64_t mask, int64_t channel) {
    return channel >= 0 && channel < 64 && ((mask >> channel) & 1u) != 0;
}

// Present channels among the low `channel_count` bits of the mask.
constexpr int present_channel_count(uint64_t mask, int64_t channel_count) {
    if (channel_count <= 0) return 0;
    if (channel_count < 64) mask &= (uint64_t{1} << channel_count) - 1;
    return std::popcount(mask);
}

// Mantissa/exponent expansion of the compressed 16-bit form: the upper 12 bits are a
// signed mantissa, the low 4 bits an exponent. Arithmetic shift floors, as the
// device intends. Taking 32 bits in and giving 64 out keeps it free of overflow.
constexpr int64_t transTrainData(int32_t value32) {
    const int64_t value = value32;
    const int64_t mantissa = value >= 0 ? value / 16 : -((-value + 15) / 16);
    const int exponent = static_cast<int>(value & 0xF);
    return mantissa * (int64_t{1} << exponent);
}

struct UnpackedValue {
    int64_t raw;
    double converted;
};

// Unpacks one value at `p`; the caller guarantees sample_width_for_unpack bytes.
[[gnu::always_inline]] inline UnpackedValue unpack_sample_value(const uint8_t* p, int resolution_bits, bool is_signed, double k) {
    auto le16 = [&] { return static_cast<uint16_t>(p[0] | (p[1] << 8)); };
    auto le32 = [&] {
        return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    };
    auto be32 = [&] {
        return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
               (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
    };
    int64_t raw = 0;
    switch (resolution_bits) {
        case 0: raw = transTrainData(static_cast<int16_t>(le16())); break;
        case 7: raw = static_cast<int64_t>(p[0]) - 119; break;
        case 8: raw = p[0]; break;
        case 12: raw = static_cast<int64_t>(static_cast<int16_t>(le16())) - 2000; break;
        case 16: raw = is_signed ? static_cast<int64_t>(static_cast<int16_t>(le16())) : le16(); break;
        case 17: raw = static_cast<int16_t>(static_cast<uint16_t>((p[0] << 8) | p[1])); break;
        case 24: {
            const int64_t u = (static_cast<int64_t>(p[0]) << 16) | (p[1] << 8) | p[2];
            raw = is_signed ? u - 8388608 : u;  // offset binary, not two's complement
            break;
        }
        case 31: raw = is_signed ? static_cast<int64_t>(static_cast<int32_t>(le32())) : le32(); break;
        case 32: return {0, static_cast<double>(std::bit_cast<float>(le32()))};
        case 33: raw = is_signed ? static_cast<int64_t>(static_cast<int32_t>(be32())) : be32(); break;
        default: break;
    }
    return {raw, static_cast<double>(raw) * k};
}

// Whether every value of a code, scaled by `k`, is one the batch schema takes (a raw value
// within int32, a scaled one within float): a reader that wants no values may then leave them
// out, since none of them could have refused its batch. Conservative: an unsigned 32-bit raw
// code, or a scale factor that is no finite number, says no.
constexpr bool values_fit_schema(int resolution_bits, bool is_signed, double k) {
    double largest_raw = 0.0;
    switch (resolution_bits) {
        case 0: largest_raw = 2048.0 * 32768.0; break;  // mantissa times 2^15
        case 7: largest_raw = 136.0; break;  // a byte less 119
        case 8: largest_raw = 255.0; break;
        case 12: largest_raw = 34768.0; break;
        case 16: largest_raw = 65535.0; break;
        case 17: largest_raw = 32768.0; break;
        case 24: largest_raw = 16777216.0; break;
        case 31: case 33:
            if (!is_signed) return false;
            largest_raw = 2147483648.0;
            break;
        case 32: return true;  // a float itself, no raw value
        default: return true;  // reads nothing: raw 0
    }
    const double scale = k < 0 ? -k : k;
    return scale <= 1e300 && largest_raw * scale < 1e38;  // false for NaN too
}

}  // namespace sensor
