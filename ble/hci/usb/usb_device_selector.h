#pragma once
// What a USB transport spec names (the text after "usb:"):
//   "1-2.3"       the device on bus 1 at port path 2.3 (the kit's own dongle specs)
//   "0"           the first Bluetooth controller found (by index)
//   "10d7:b012"   the first device with these ids; "10d7:b012#1" the second
// A trailing "!" opens the device even when its class codes do not announce a Bluetooth
// controller.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ble::hci {

struct UsbSpec {
    bool forced = false;
    // Exactly one of the three forms.
    std::optional<std::pair<uint8_t, std::vector<uint8_t>>> port;  // bus, port path
    std::optional<int> index;
    std::optional<std::pair<uint16_t, uint16_t>> ids;
    int ids_index = 0;

    // Throws std::invalid_argument for a text of none of the forms.
    static UsbSpec parse(const std::string& text);
};

}  // namespace ble::hci
