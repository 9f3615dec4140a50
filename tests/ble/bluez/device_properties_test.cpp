// Device1 properties into scan fields: BlueZ's types taken, anything else left out.
#include <gtest/gtest.h>

#include "ble/bluez/device_properties.h"

namespace {

using ble::bluez::Properties;
using Bytes = std::vector<uint8_t>;

// Each property carries the D-Bus type BlueZ uses, so every one must come through. UUIDs go in
// partly in upper case and are expected back in lower case.
TEST(DeviceProperties, TypedAdvertisingDataBecomesScanFields) {
    Properties props;
    props["Name"] = sdbus::Variant(std::string("Headband-01"));
    props["UUIDs"] = sdbus::Variant(std::vector<std::string>{"0000FFD0-0000-1000-8000-00805F9B34FB"});
    props["RSSI"] = sdbus::Variant(int16_t{-61});
    props["TxPower"] = sdbus::Variant(int16_t{4});
    // A map from UUID to a variant that holds the bytes, so there are two layers to unwrap, and
    // each can have the wrong type.
    props["ServiceData"] = sdbus::Variant(std::map<std::string, sdbus::Variant>{
        {"0000FFD0-0000-1000-8000-00805F9B34FB", sdbus::Variant(Bytes{1, 2, 0x0a, 0x0b, 0x0c, 0x0d})},
        {"00001812-0000-1000-8000-00805f9b34fb", sdbus::Variant(Bytes{})}});
    props["ManufacturerData"] = sdbus::Variant(std::map<uint16_t, sdbus::Variant>{{0x004c, sdbus::Variant(Bytes{9})}});

    const auto adv = ble::bluez::advertisement_from(props);
    EXPECT_EQ(adv.local_name, "Headband-01");
    EXPECT_EQ(adv.service_uuids, std::vector<std::string>{"0000ffd0-0000-1000-8000-00805f9b34fb"});
    EXPECT_EQ(adv.rssi, -61);
    EXPECT_EQ(adv.tx_power, 4);
    // Looked up in lower case though the property spelled it in upper case: the keys of service
    // data are normalised just as the UUID list is.
    ASSERT_NE(adv.find_service_data("0000ffd0-0000-1000-8000-00805f9b34fb"), nullptr);
    EXPECT_EQ(*adv.find_service_data("0000ffd0-0000-1000-8000-00805f9b34fb"), (Bytes{1, 2, 0x0a, 0x0b, 0x0c, 0x0d}));
    // An empty entry is still an entry.
    ASSERT_NE(adv.find_service_data("00001812-0000-1000-8000-00805f9b34fb"), nullptr);
    EXPECT_TRUE(adv.find_service_data("00001812-0000-1000-8000-00805f9b34fb")->empty());
    ASSERT_EQ(adv.manufacturer_data.size(), 1u);
    EXPECT_EQ(adv.manufacturer_data[0], (std::pair<uint16_t, Bytes>{0x004c, {9}}));
}

// A value of the wrong type must neither throw nor spoil the other fields; the field reads as if
// the property were absent.
TEST(DeviceProperties, ValuesOfOtherTypesAreLeftOut) {
    Properties props;
    props["Name"] = sdbus::Variant(int32_t{7});
    props["UUIDs"] = sdbus::Variant(std::string("not a list"));
    props["RSSI"] = sdbus::Variant(std::string("-40"));
    // The a{aa{sv}}-like shapes some stand-ins use, and a string where bytes belong.
    props["ServiceData"] = sdbus::Variant(std::map<std::string, sdbus::Variant>{
        {"0000ffd0-0000-1000-8000-00805f9b34fb", sdbus::Variant(std::string("010203"))},
        {"00001812-0000-1000-8000-00805f9b34fb", sdbus::Variant(Bytes{7, 8})}});
    // Empty, yet still the wrong container type, so it must be passed over without an error.
    props["ManufacturerData"] = sdbus::Variant(std::vector<std::map<std::string, sdbus::Variant>>{});

    const auto adv = ble::bluez::advertisement_from(props);
    EXPECT_FALSE(adv.local_name.has_value());
    EXPECT_TRUE(adv.service_uuids.empty());
    // An RSSI that cannot be used reads as -127, not as 0 or as the number in the string.
    EXPECT_EQ(adv.rssi, -127);
    EXPECT_FALSE(adv.tx_power.has_value());
    // Filtering is per entry: the one holding a string is dropped, while its neighbour with real
    // bytes is kept.
    ASSERT_EQ(adv.service_data.size(), 1u);
    EXPECT_EQ(adv.service_data[0].first, "00001812-0000-1000-8000-00805f9b34fb");
    EXPECT_TRUE(adv.manufacturer_data.empty());
}

// The Address property wins even where the path names another device. Without it the address is
// rebuilt from the last path element, dev_AA_BB_CC_DD_EE_FF giving AA:BB:CC:DD:EE:FF. Too few
// groups, another kind of object or an empty path give no address.
TEST(DeviceProperties, AddressFromPropertyElseFromObjectPath) {
    Properties with_address;
    with_address["Address"] = sdbus::Variant(std::string("C0:FF:EE:00:00:01"));
    EXPECT_EQ(ble::bluez::address_from("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", with_address), "C0:FF:EE:00:00:01");
    const struct {
        const char* path;
        std::optional<std::string> address;
    } cases[] = {
        {"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF", "AA:BB:CC:DD:EE:FF"},
        {"/org/bluez/hci0/dev_AA_BB", std::nullopt},
        {"/org/bluez/hci0/service000a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ble::bluez::address_from(c.path, {}), c.address) << c.path;
}

}  // namespace
