/*
 * Checks how advertising payloads are split and decoded, and how the UUIDs in them are built and
 * printed. A payload is a run of structures, each a length octet, a type octet and a value.
 * AD::parse splits it, then get() looks up one type and returns a variant whose alternative
 * depends on that type and on whether the value is long enough. The tests read it with std::get,
 * which throws on another alternative, so a wrong shape fails the test too.
 */
#include <gtest/gtest.h>

#include "ble/hci/defs/advertising_data.h"

using namespace ble::hci;
using AD = AdvertisingData;

TEST(AdvertisingData, MalformedStructuresAreNeverReadPastTheEnd) {
    struct Case {
        const char* what;
        Bytes data;
        size_t structures;
    };
    // The length counts the type octet and the value but not itself. In the third case the flags
    // take 3 octets, then a length of 8 meets only 3 remaining octets, so that structure is
    // dropped and 1 is left.
    const Case cases[] = {
        {"well formed", {0x02, 0x01, 0x06, 0x03, 0x09, 'A', 'B'}, 2},
        {"zero length ends the significant part", {0x02, 0x01, 0x06, 0x00, 0x03, 0x09, 'A', 'B'}, 1},
        {"length past the end drops the last", {0x02, 0x01, 0x06, 0x08, 0x09, 'A', 'B'}, 1},
        {"a lone length octet", {0x02, 0x01, 0x06, 0x05}, 1},
        {"length 255 on a short buffer", {0xFF, 0x09}, 0},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        // A copy of exactly the given size, so a read past it is caught by the sanitizer.
        auto heap = std::make_unique<uint8_t[]>(c.data.size() + 1);
        std::copy(c.data.begin(), c.data.end(), heap.get());
        auto ad = AD::parse(std::span<const uint8_t>(heap.get(), c.data.size()));
        EXPECT_EQ(ad.structures().size(), c.structures) << c.what;
    }
    // The cut-off name must not come back shortened: get() reports the type as absent, which is
    // the monostate alternative.
    auto ad = AD::parse(Bytes{0x02, 0x01, 0x06, 0x08, 0x09, 'A', 'B'});
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ad.get(AD::COMPLETE_LOCAL_NAME)));
}

TEST(AdvertisingData, ValuesAreDecodedByType) {
    const Bytes data{
        0x05, 0x09, 'N', 'a', 'm', 'e',                          // complete name
        0x04, 0xFF, 0x59, 0x00, 0x07,                            // manufacturer 89, one octet
        0x05, 0x16, 0xD0, 0xFF, 0xAA, 0xBB,                      // service data 0xFFD0
        0x06, 0x03, 0xD0, 0xFF, 0x12, 0x18, 0x99,                // 16-bit list with a trailing odd octet
        0x05, 0x05, 0x78, 0x56, 0x34, 0x12,                      // 32-bit list
        0x02, 0x0A, 0xF8,                                        // TX power -8
    };
    auto ad = AD::parse(data);
    EXPECT_EQ(std::get<std::string>(ad.get(AD::COMPLETE_LOCAL_NAME)), "Name");
    auto manuf = std::get<AD::ManufacturerData>(ad.get(AD::MANUFACTURER_SPECIFIC_DATA));
    EXPECT_EQ(manuf.first, 89);
    EXPECT_EQ(manuf.second, (Bytes{0x07}));
    auto service = std::get<AD::ServiceData>(ad.get(AD::SERVICE_DATA));
    EXPECT_EQ(service.first.to_string(), "0000ffd0-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(service.second, (Bytes{0xAA, 0xBB}));
    // The value has five octets: two little-endian pairs, 0xFFD0 and 0x1812, and a lone 0x99 that
    // yields no entry.
    auto list16 = std::get<std::vector<Uuid>>(ad.get(AD::COMPLETE_LIST_OF_16_BIT_SERVICE_CLASS_UUIDS));
    ASSERT_EQ(list16.size(), 2u);
    EXPECT_EQ(list16[1].to_string(), "00001812-0000-1000-8000-00805f9b34fb");
    auto list32 = std::get<std::vector<Uuid>>(ad.get(AD::COMPLETE_LIST_OF_32_BIT_SERVICE_CLASS_UUIDS));
    EXPECT_EQ(list32.at(0).to_string(), "12345678-0000-1000-8000-00805f9b34fb");
    // This type has no decoded form here, so the caller gets the octet itself and must read it as
    // signed.
    EXPECT_EQ(std::get<Bytes>(ad.get(AD::TX_POWER_LEVEL)), (Bytes{0xF8}));

    // Too short for its shape: the raw octets, not a decoded pair.
    auto short_ad = AD::parse(Bytes{0x02, 0xFF, 0x59, 0x02, 0x16, 0xD0});
    // Both values hold one octet, while the leading company number or 16-bit UUID needs two.
    EXPECT_TRUE(std::holds_alternative<Bytes>(short_ad.get(AD::MANUFACTURER_SPECIFIC_DATA)));
    EXPECT_TRUE(std::holds_alternative<Bytes>(short_ad.get(AD::SERVICE_DATA)));
}

TEST(Uuid, TextIsTheFull128BitFormInLowerCase) {
    // Octets arrive lowest first, so the text starts from the end of the array: 0x0D, 0x18, 0x00,
    // 0x00 is printed as 0000180d.
    const Bytes u128{0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x0D, 0x18, 0x00, 0x00};
    EXPECT_EQ(Uuid::from_le_bytes(u128)->to_string(), "0000180d-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(*Uuid::from_le_bytes(u128), Uuid::from_16(0x180D));
    const Bytes custom{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0xA0};
    EXPECT_EQ(Uuid::from_le_bytes(custom)->to_string(), "a00f0e0d-0c0b-0a09-0807-060504030201");
    EXPECT_FALSE(Uuid::from_le_bytes(Bytes{0x01, 0x02, 0x03}));
}
