#pragma once
// Checksums of the stream framing: CRC-8/SMBUS for concatenated frames and the
// table-driven CRC-16/MODBUS (bytes swapped) for universal frames.
#include <cstddef>
#include <cstdint>
#include <span>

namespace sensor {

uint8_t calc_crc8(std::span<const uint8_t> data);
// Covers the first `iLen` bytes; throws std::out_of_range when iLen > data.size().
uint16_t crc16_cal(std::span<const uint8_t> data, long iLen);

}  // namespace sensor
