#pragma once
// One discovered or known device as the application sees it.
#include <string>
#include <utility>

namespace sensor {

struct BLEDevice {
    BLEDevice(std::string name, std::string address, int rssi)
        : Name(std::move(name)), Address(std::move(address)), RSSI(rssi) {}

    std::string Name;     // advertised name; "" for a replay device whose capture holds none
    std::string Address;  // MAC text, the key of the device's session
    int RSSI;             // signal strength of the last scan that saw it; 0 for a replay device
};

}  // namespace sensor
