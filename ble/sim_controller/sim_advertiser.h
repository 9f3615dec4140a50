#pragma once
// What a simulated sensor puts on the air: its address and the advertising and scan
// response data a real one sends. Both families list the device service 0xFFD0 and carry
// their MAC in 16-bit service data; RFSTAR lists 0x1812 as well and puts the MAC under
// 0x1812, least significant octet first. The name goes in the scan response.
#include <array>
#include <cstdint>
#include <vector>

#include "ble/sim/sensor_profile.h"

namespace ble::sim {

struct SimAdvertiser {
    std::array<uint8_t, 6> address_le{};  // on-air order
    uint8_t address_type = 0;              // public
    std::vector<uint8_t> adv_data;
    std::vector<uint8_t> scan_response;
    int8_t rssi = -60;
};

SimAdvertiser advertiser_for(const SensorProfile& profile);

}  // namespace ble::sim
