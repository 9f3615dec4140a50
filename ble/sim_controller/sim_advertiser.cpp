/*
 * Builds the advertising and scan response bytes for one sensor from its profile, choosing the
 * layout by sensor family.
 */
#include "ble/sim_controller/sim_advertiser.h"

#include <algorithm>

namespace ble::sim {

namespace {
constexpr size_t MAX_DATA = 31;
}

SimAdvertiser advertiser_for(const SensorProfile& profile) {
    SimAdvertiser a;
    std::reverse_copy(profile.mac.begin(), profile.mac.end(), a.address_le.begin());
    a.rssi = static_cast<int8_t>(profile.rssi);
    auto& ad = a.adv_data;
    // Flags: LE General Discoverable, BR/EDR not supported.
    ad.insert(ad.end(), {0x02, 0x01, 0x06});
    // Each block opens with a length that counts the type octet and the data but not itself: 0x09
    // is 1 type + 2 UUID + 6 MAC.
    if (profile.family == Family::ZAQ) {
        ad.insert(ad.end(), {0x03, 0x03, 0xD0, 0xFF});
        ad.insert(ad.end(), {0x09, 0x16, 0xD0, 0xFF});
        ad.insert(ad.end(), profile.mac.begin(), profile.mac.end());
    } else {
        ad.insert(ad.end(), {0x05, 0x03, 0xD0, 0xFF, 0x12, 0x18});
        ad.insert(ad.end(), {0x09, 0x16, 0x12, 0x18});
        ad.insert(ad.end(), profile.mac.rbegin(), profile.mac.rend());
    }
    // Length and type take 2 of the 31 octets. A 40-octet name is cut to 29, with length 30 and
    // the shortened-name type 0x08.
    const size_t room = MAX_DATA - 2;
    const bool shortened = profile.name.size() > room;
    const size_t n = std::min(profile.name.size(), room);
    a.scan_response.push_back(static_cast<uint8_t>(n + 1));
    a.scan_response.push_back(shortened ? 0x08 : 0x09);
    a.scan_response.insert(a.scan_response.end(), profile.name.begin(), profile.name.begin() + static_cast<ptrdiff_t>(n));
    return a;
}

}  // namespace ble::sim
