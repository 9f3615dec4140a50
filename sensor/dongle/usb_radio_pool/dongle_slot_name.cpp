/*
 * Builds the text forms of a dongle's slot and defines the order in which slots are listed.
 */
#include "sensor/dongle/usb_radio_pool/dongle_slot_name.h"

#include <algorithm>
#include <cstdio>

namespace sensor::usb_radio_pool {

std::string port_path(const std::vector<int>& ports) {
    std::string out;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(ports[i]);
    }
    return out;
}

std::string usb_id_text(uint16_t vid, uint16_t pid) {
    // Four hex digits, a colon, four more and the terminating null make exactly 10; a 16-bit id
    // cannot need more digits.
    char text[10];
    std::snprintf(text, sizeof text, "%04x:%04x", vid, pid);
    return text;
}

std::string dongle_spec(const FoundDongle& d) {
    return "usb:" + std::to_string(d.bus) + "-" + port_path(d.ports) + (d.is_hci ? "" : "!");
}

std::string dongle_topology(const FoundDongle& d) {
    return "usb:" + usb_id_text(d.vid, d.pid) + "@" + std::to_string(d.bus) + ":" + port_path(d.ports);
}

bool slot_before(int bus_a, const std::vector<int>& ports_a, int bus_b, const std::vector<int>& ports_b) {
    if (bus_a != bus_b) return bus_a < bus_b;
    // Compares numbers, not text, so port 2 comes before port 10, and 1 before 1.4.
    return std::lexicographical_compare(ports_a.begin(), ports_a.end(), ports_b.begin(), ports_b.end());
}

}  // namespace sensor::usb_radio_pool
