/*
 * Builds a request identifier by drawing 128 random bits from the calling thread's generator,
 * fixing the version and variant bits, and writing the bytes as hexadecimal text.
 */
#include "sensor/app/worker_proxy/cmd_id.h"

#include <array>
#include <cstdint>
#include <random>

namespace sensor {
namespace {

std::mt19937_64& generator() {
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return engine;
}

}  // namespace

std::string new_cmd_id() {
    std::array<std::uint8_t, 16> bytes{};
    auto& engine = generator();
    const std::uint64_t high = engine();
    const std::uint64_t low = engine();
    for (int i = 0; i < 8; ++i) {
        // The shift falls from 56 to 0, so the most significant byte comes first whatever the
        // machine's byte order.
        bytes[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    }
    // Only the upper four bits change: 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Only the top two bits change: 0xFF becomes 0xBF, so this digit is 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before these bytes, two digits per byte: 32 digits and 4 hyphens fill the 36
        // reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace sensor
