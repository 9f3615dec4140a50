#pragma once
// The four advertisement fields the scanner records, read from one advertising report.
// Absent or malformed structures give empty results; nothing here fails on content.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ble/hci/host/scan_merger.h"

namespace sensor::rudiz_bumble {

using AD = ble::hci::AdvertisingData;

// The AD types read for service UUIDs, in reading order: complete lists before incomplete
// ones, and among the complete lists the 128-bit one first.
inline constexpr std::array<uint8_t, 6> SERVICE_UUID_TYPES{
    AD::COMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS,  AD::COMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS,
    AD::COMPLETE_LIST_OF_32_BIT_SERVICE_CLASS_UUIDS,   AD::INCOMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS,
    AD::INCOMPLETE_LIST_OF_32_BIT_SERVICE_CLASS_UUIDS, AD::INCOMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS,
};

// The complete name, or the shortened one when the complete one is absent or empty; "" without either.
std::string get_local_name(const ble::hci::Advertisement& adv);
// Company identifier -> data: empty or one entry.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> get_manuf_data(const ble::hci::Advertisement& adv);
// Service UUID text -> data, from 16-bit service data only: empty or one entry.
std::vector<std::pair<std::string, std::vector<uint8_t>>> get_service_data(const ble::hci::Advertisement& adv);
// Every listed service UUID in SERVICE_UUID_TYPES order, duplicates kept.
std::vector<std::string> get_service_uuids(const ble::hci::Advertisement& adv);

}  // namespace sensor::rudiz_bumble
