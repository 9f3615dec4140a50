/*
 * Computes two checksums over bytes, each through a 256-entry table built at compile time, so a
 * data byte costs one lookup instead of eight shift steps.
 */
#include "sensor/base/common_tools/crc.h"

#include <array>
#include <stdexcept>

namespace sensor {
namespace {

constexpr std::array<uint8_t, 256> make_crc8_table() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint8_t crc = static_cast<uint8_t>(i);
        // High bit first: 0x01 reaches 0x80 after seven shifts, and the eighth gives 0x07.
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        table[i] = crc;
    }
    return table;
}

// T[i] of CRC-16/MODBUS; the Modbus reference code splits it into a "Hi" table of
// low bytes and a "Lo" table of high bytes.
constexpr std::array<uint16_t, 256> make_modbus_table() {
    std::array<uint16_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr auto crc8Table = make_crc8_table();
constexpr auto modbusTable = make_modbus_table();

}  // namespace

uint8_t calc_crc8(std::span<const uint8_t> data) {
    uint8_t crc8 = 0;
    for (uint8_t b : data) crc8 = crc8Table[crc8 ^ b];
    return crc8;
}

// uchCRCHi holds the CRC's low byte, hence the swapped result: a single 0x00 looks up entry 0xFF,
// 0x4040, and returns 0xBF40. An iLen of zero or less returns 0xFFFF.
uint16_t crc16_cal(std::span<const uint8_t> data, long iLen) {
    uint8_t uchCRCHi = 0xFF;
    uint8_t uchCRCLo = 0xFF;
    for (long k = 0; k < iLen; ++k) {
        if (static_cast<size_t>(k) >= data.size())
            throw std::out_of_range("crc16_cal: length beyond the data");
        const uint8_t index = uchCRCHi ^ data[static_cast<size_t>(k)];
        const uint16_t t = modbusTable[index];
        // Needs the old uchCRCLo, so it must run before the next line overwrites it.
        uchCRCHi = static_cast<uint8_t>(uchCRCLo ^ (t & 0xFF));
        uchCRCLo = static_cast<uint8_t>(t >> 8);
    }
    return static_cast<uint16_t>((uchCRCHi << 8) | uchCRCLo);
}

}  // namespace sensor
