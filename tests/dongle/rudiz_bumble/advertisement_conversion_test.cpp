/*
 * Feeds raw advertising bytes through the parser and checks the name, manufacturer data, service
 * data and service UUIDs that the conversion functions extract. The inputs are length-type-value
 * structures, where the length byte counts the type byte as well as the payload. Malformed
 * structures are expected to yield nothing, without an error.
 */
#include <gtest/gtest.h>

#include "sensor/dongle/rudiz_bumble/advertisement_conversion.h"

using namespace sensor::rudiz_bumble;
using Bytes = std::vector<uint8_t>;

namespace {
ble::hci::Advertisement adv_of(const Bytes& data) {
    ble::hci::Advertisement adv;
    adv.data = AD::parse(data);
    return adv;
}
const std::string FFD0 = "0000ffd0-0000-1000-8000-00805f9b34fb";
const std::string S1812 = "00001812-0000-1000-8000-00805f9b34fb";
// 128-bit UUID 6e400001-b5a3-f393-e0a9-e50e24dcca9e, on-air order.
const Bytes X_LE{0x9E, 0xCA, 0xDC, 0x24, 0x0E, 0xE5, 0xA9, 0xE0, 0x93, 0xF3, 0xA3, 0xB5, 0x01, 0x00, 0x40, 0x6E};
const std::string X = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";

// Joins structures in the given order, so that X_LE can be placed behind a length and type header.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
}  // namespace

TEST(AdvertisementConversion, LocalName) {
    struct Case {
        const char* what;
        Bytes data;
        std::string name;
    };
    // A length of 0x01 covers the type alone, so that complete name is empty and the shortened one
    // is used. A length of 0x10 promises 16 bytes where two remain, so no name results. A zero
    // length hides the valid name after it.
    const Case cases[] = {
        {"complete wins", {0x03, 0x09, 'N', '1', 0x03, 0x08, 'N', '2'}, "N1"},
        {"empty complete falls back", {0x01, 0x09, 0x03, 0x08, 'N', '2'}, "N2"},
        {"shortened only", {0x03, 0x08, 'N', '2'}, "N2"},
        {"neither", {0x02, 0x01, 0x06}, ""},
        {"overrunning name structure", {0x02, 0x01, 0x06, 0x10, 0x09, 'N'}, ""},
        {"zero length before the name", {0x00, 0x03, 0x09, 'N', '1'}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(get_local_name(adv_of(c.data)), c.name) << c.what;
}

TEST(AdvertisementConversion, ManufacturerAndServiceData) {
    // Length 6 is the type plus five bytes. The first two, 0x59 0x00, are the little-endian
    // identifier 0x0059 = 89; the other three are the payload.
    auto manuf = get_manuf_data(adv_of({0x06, 0xFF, 0x59, 0x00, 0x01, 0x02, 0x03}));
    ASSERT_EQ(manuf.size(), 1u);
    EXPECT_EQ(manuf[0].first, 89);
    EXPECT_EQ(manuf[0].second, (Bytes{0x01, 0x02, 0x03}));
    EXPECT_TRUE(get_manuf_data(adv_of({0x02, 0x01, 0x06})).empty());
    EXPECT_TRUE(get_manuf_data(adv_of({0x02, 0xFF, 0x59})).empty()) << "too short for a company identifier";

    // The UUID is little-endian as well: 0xD0 0xFF becomes ffd0 in the full 128-bit text form.
    auto service = get_service_data(adv_of({0x05, 0x16, 0xD0, 0xFF, 0xAA, 0xBB}));
    ASSERT_EQ(service.size(), 1u);
    EXPECT_EQ(service[0].first, FFD0);
    EXPECT_EQ(service[0].second, (Bytes{0xAA, 0xBB}));
    EXPECT_TRUE(get_service_data(adv_of({0x02, 0x16, 0xD0})).empty());
    // 32- and 128-bit service data are not read.
    EXPECT_TRUE(get_service_data(adv_of({0x07, 0x20, 0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB})).empty());
}

TEST(AdvertisementConversion, ServiceUuidsInTheirFixedOrder) {
    struct Case {
        const char* what;
        Bytes data;
        std::vector<std::string> uuids;
    };
    // Together the cases fix the order as complete 128-bit, complete 16-bit, incomplete 16-bit,
    // incomplete 128-bit, whatever the order on air. Duplicates are kept, and an overrunning list
    // does not discard the one before it.
    const Case cases[] = {
        {"complete 128-bit list before complete 16-bit",
         cat({{0x03, 0x03, 0x12, 0x18}, {0x11, 0x07}, X_LE}), {X, S1812}},
        {"complete lists before incomplete", {0x03, 0x02, 0xD0, 0xFF, 0x03, 0x03, 0x12, 0x18}, {S1812, FFD0}},
        {"a UUID in both lists twice", {0x03, 0x02, 0xD0, 0xFF, 0x03, 0x03, 0xD0, 0xFF}, {FFD0, FFD0}},
        {"incomplete 128-bit list last", cat({{0x11, 0x06}, X_LE, {0x03, 0x02, 0xD0, 0xFF}}), {FFD0, X}},
        {"no lists", {0x02, 0x01, 0x06}, {}},
        {"a list overrunning the data", {0x03, 0x03, 0xD0, 0xFF, 0x09, 0x02, 0x12, 0x18}, {FFD0}},
    };
    for (const auto& c : cases) EXPECT_EQ(get_service_uuids(adv_of(c.data)), c.uuids) << c.what;
}
