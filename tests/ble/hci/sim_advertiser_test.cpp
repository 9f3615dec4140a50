/*
 * Checks, byte for byte, the packets advertiser_for builds from one simulated sensor profile,
 * first as one family and then as the other.
 */
#include <gtest/gtest.h>

#include "ble/sim_controller/sim_advertiser.h"

using namespace ble::sim;

TEST(SimAdvertiser, BothFamiliesPutTheirMacInServiceDataAndTheNameInTheScanResponse) {
    auto zaq = SensorProfile::eeg_headband(Family::ZAQ);
    zaq.mac = {0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D};
    zaq.name = "HB";
    auto a = advertiser_for(zaq);
    EXPECT_EQ(a.address_le, (std::array<uint8_t, 6>{0x0D, 0x0C, 0x0B, 0x0A, 0x02, 0x01}));
    // The service data has length 9: one type octet, two UUID octets and the six MAC octets, here
    // in written order.
    EXPECT_EQ(a.adv_data, (std::vector<uint8_t>{0x02, 0x01, 0x06, 0x03, 0x03, 0xD0, 0xFF, 0x09, 0x16, 0xD0, 0xFF,
                                                0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(a.scan_response, (std::vector<uint8_t>{0x03, 0x09, 'H', 'B'}));

    auto rfstar = zaq;
    rfstar.family = Family::RFSTAR;
    rfstar.name = std::string(40, 'n');
    auto b = advertiser_for(rfstar);
    // Here the MAC sits under the second listed UUID, 0x1812, with its octets reversed.
    EXPECT_EQ(b.adv_data, (std::vector<uint8_t>{0x02, 0x01, 0x06, 0x05, 0x03, 0xD0, 0xFF, 0x12, 0x18, 0x09, 0x16, 0x12,
                                                0x18, 0x0D, 0x0C, 0x0B, 0x0A, 0x02, 0x01}));
    // A name longer than a scan response holds is cut and marked shortened.
    ASSERT_EQ(b.scan_response.size(), 31u);
    // 30 counts the type octet and 29 characters of the name, so 11 of the 40 are cut.
    EXPECT_EQ(b.scan_response[0], 30);
    EXPECT_EQ(b.scan_response[1], 0x08);
}
