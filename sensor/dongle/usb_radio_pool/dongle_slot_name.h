#pragma once
// The texts that name a dongle by its physical USB slot.
//   dongle spec:    "usb:<bus>-<p1>.<p2>...", with "!" when the transport must force-open
//                   a device whose class codes do not announce Bluetooth (usb:3-1.4!)
//   topology form:  "usb:<vid>:<pid>@<bus>:<p1>.<p2>..." (usb:10d7:b012@3:1.4), never "!"
// Known dongle models share serial numbers and reject Read BD_ADDR, so the slot is the
// only identity a dongle has.
#include <cstdint>
#include <string>
#include <vector>

namespace sensor::usb_radio_pool {

struct FoundDongle {
    uint16_t vid = 0;
    uint16_t pid = 0;
    bool is_hci = false;   // false: accepted only as a known model
    int bus = 0;           // 0 when unreadable
    std::vector<int> ports;  // root hub downwards; empty when unreadable
};

// "2.10.4": decimal, joined by ".".
std::string port_path(const std::vector<int>& ports);
std::string dongle_spec(const FoundDongle& dongle);
std::string dongle_topology(const FoundDongle& dongle);
// "%04x:%04x".
std::string usb_id_text(uint16_t vid, uint16_t pid);

// Slot order: bus, then ports number by number, a chain before its own extensions.
bool slot_before(int bus_a, const std::vector<int>& ports_a, int bus_b, const std::vector<int>& ports_b);

}  // namespace sensor::usb_radio_pool
