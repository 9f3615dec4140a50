// Device records and enums: declaration order, defaults, name access, JSON with
// integers and floats kept apart, enum text forms and failed conversions.
#include "kelvana/device_enums.h"
#include "kelvana/device_info.h"
#include "kelvana/device_info_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sensor {
namespace {

using nlohmann::ordered_json;

// The expected names in declaration order. Both the enumeration and the JSON keys are compared
// with this list, so adding, removing or moving an attribute means changing it here and adjusting
// the counts in the first test.
const std::vector<std::string> kDeclared = {
    "DeviceName", "ModelName", "HardwareVersion", "FirmwareVersion", "PpgChannelCount", "PpgSampleRate",
    "Spo2ChannelCount", "Spo2SampleRate", "ImpeChannelCount", "ImpeSampleRate", "EmgChannelCount", "EmgSampleRate",
    "EegChannelCount", "EegSampleRate", "EcgChannelCount", "EcgSampleRate", "EmgMaxSampleRate", "EegMaxSampleRate",
    "EcgMaxSampleRate", "AccChannelCount", "AccSampleRate", "GyroChannelCount", "GyroSampleRate", "BrthChannelCount",
    "BrthSampleRate", "MagAngleChannelCount", "MagAngleSampleRate", "EulerChannelCount", "EulerSampleRate",
    "QuatChannelCount", "QuatSampleRate", "ImuChannelCount", "ImuSampleRate", "MTUSize", "ConnectionIntervalMs",
    "PeripheralLatency", "SupervisionTimeoutMs"};

TEST(DeviceInfo, NewRecordEnumeratesAllAttributesInOrderWithTheirDefaults) {
    const DeviceInfo info;
    const auto items = info.items();
    ASSERT_EQ(items.size(), 37u);
    // Four empty texts and 31 integer zeros make 35 of the 37 attributes. The other two, a
    // floating-point interval and a latency of -1, are checked by name after the loop.
    int texts = 0, zeros = 0;
    for (size_t k = 0; k < items.size(); ++k) {
        EXPECT_EQ(items[k].first, kDeclared[k]);
        const DeviceInfoValue& v = items[k].second;
        if (auto s = std::get_if<std::string>(&v)) texts += s->empty();
        if (auto n = std::get_if<std::int64_t>(&v)) zeros += *n == 0;
    }
    EXPECT_EQ(texts, 4);
    EXPECT_EQ(zeros, 31);
    // Variants are equal only when they hold the same alternative, so an integer 0 would fail here
    // although the number is the same.
    EXPECT_EQ(info.get("ConnectionIntervalMs"), DeviceInfoValue{0.0});
    EXPECT_EQ(info.get("PeripheralLatency"), DeviceInfoValue{std::int64_t{-1}});
    EXPECT_EQ(std::vector<std::string>(DeviceInfo::attribute_names().begin(), DeviceInfo::attribute_names().end()),
              kDeclared);
}

TEST(DeviceInfo, NameAccessIsCaseSensitiveAndKeepsKindsApart) {
    DeviceInfo info;
    EXPECT_TRUE(DeviceInfo::has_attribute("MTUSize"));
    // Wrong case, a partial name, an empty name and an undeclared name must all be refused the
    // same way, by the lookup, the write and the read.
    for (const char* bad : {"mtusize", "MTUSIZE", "Mtu", "", "_mac"}) {
        EXPECT_FALSE(DeviceInfo::has_attribute(bad)) << bad;
        EXPECT_FALSE(info.set(bad, std::int64_t{1})) << bad;
        EXPECT_EQ(info.get(bad), std::nullopt) << bad;
    }

    struct Case {
        const char* name;
        DeviceInfoValue value;
        bool stored;
    };
    // The cases run in order on one record, and refused writes follow accepted ones to the same
    // attribute. The checks after the loop thus show that a refusal left the earlier value alone.
    // For example, 1 << 40 cut to 32 bits would be 0, and MTUSize would no longer read 247.
    const Case cases[] = {
        {"DeviceName", std::string("ZAQ-01"), true},
        {"DeviceName", std::int64_t{5}, false},
        {"MTUSize", std::int64_t{247}, true},
        {"MTUSize", 247.0, false},                          // no float into an integer
        {"MTUSize", std::int64_t{1} << 40, false},          // refused, not narrowed
        {"ConnectionIntervalMs", 7.5, true},
        {"ConnectionIntervalMs", std::string("7.5"), false},
        {"PeripheralLatency", std::int64_t{0}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(info.set(c.name, c.value), c.stored) << c.name;
    EXPECT_EQ(info.DeviceName, "ZAQ-01");
    EXPECT_EQ(info.MTUSize, 247);
    EXPECT_EQ(info.ConnectionIntervalMs, 7.5);
    EXPECT_EQ(info.PeripheralLatency, 0);

    // Widening goes one way only: an integer is taken for the floating-point attribute and reads
    // back as 30.0, while 247.0 was refused for an integer one above.
    EXPECT_TRUE(info.set("ConnectionIntervalMs", std::int64_t{30}));  // an integer is a valid interval
    EXPECT_EQ(info.get("ConnectionIntervalMs"), DeviceInfoValue{30.0});
}

TEST(DeviceInfoJson, RoundTripKeepsOrderAndNumberKinds) {
    DeviceInfo info;
    info.DeviceName = "Band";
    info.EegChannelCount = 8;
    info.EegSampleRate = 500;
    info.ConnectionIntervalMs = 7.5;
    info.SupervisionTimeoutMs = 4000;

    // ordered_json keeps insertion order, so the keys can be compared with the declaration order;
    // the plain json type would sort them by name.
    const ordered_json j = device_info_to_json(info);
    ASSERT_TRUE(j.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, _] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, kDeclared);
    EXPECT_TRUE(j["EegSampleRate"].is_number_integer());
    EXPECT_TRUE(j["PeripheralLatency"].is_number_integer());
    EXPECT_TRUE(j["ConnectionIntervalMs"].is_number_float());
    EXPECT_TRUE(device_info_to_json(DeviceInfo{})["ConnectionIntervalMs"].is_number_float());  // 0.0 stays a float
    EXPECT_TRUE(j["DeviceName"].is_string());

    // Through the wire form between the processes.
    const ordered_json back = ordered_json::from_msgpack(ordered_json::to_msgpack(j));
    // MessagePack has separate types for integers and floats, so the kind must survive the trip as
    // well as the value.
    EXPECT_TRUE(back["ConnectionIntervalMs"].is_number_float());
    EXPECT_EQ(device_info_from_json(back), info);
    // The library's own conversions, here and on the next line, must agree with the named
    // functions.
    EXPECT_EQ(back.get<DeviceInfo>(), info);
    EXPECT_EQ(ordered_json(info), j);
}

TEST(DeviceInfoJson, FieldUpdatesSkipUnknownNamesAndWrongKinds) {
    DeviceInfo info;
    // Each entry is a pair that starts with a string, so the library builds an object from this
    // list and not an array of arrays.
    const ordered_json fields = {
        {"MTUSize", 185},         {"ConnectionIntervalMs", 15}, {"mtusize", 1},
        {"EegSampleRate", 250.5}, {"DeviceName", nullptr},      {"PeripheralLatency", true},
        {"Bogus", "x"},           {"FirmwareVersion", "1.2"},
    };
    // Three of the eight fields are stored: MTUSize, ConnectionIntervalMs, whose 15 is widened to
    // 15.0, and FirmwareVersion. Two names are unknown, and 250.5 for an integer, null for a text
    // and true for an integer are the wrong kind. One bad field does not stop the others.
    EXPECT_EQ(apply_device_info_fields(info, fields), 3u);
    EXPECT_EQ(info.MTUSize, 185);
    EXPECT_EQ(info.ConnectionIntervalMs, 15.0);
    EXPECT_EQ(info.FirmwareVersion, "1.2");
    EXPECT_EQ(info.EegSampleRate, 0);
    EXPECT_EQ(info.PeripheralLatency, -1);

    // Input that is not an object updates nothing and does not throw; converting it as a whole
    // below gives a record with all defaults.
    EXPECT_EQ(apply_device_info_fields(info, ordered_json::array({1, 2})), 0u);
    EXPECT_EQ(apply_device_info_fields(info, ordered_json::object({{"only", 1}, {"unknown", 2}})), 0u);
    EXPECT_EQ(device_info_from_json(ordered_json("not an object")), DeviceInfo{});
}

TEST(DeviceEnums, TextFormsAndConversions) {
    // to_string puts the type name in front, whereas name() gives the bare enumerator.
    EXPECT_EQ(to_string(DeviceStateEx::Ready), "DeviceStateEx.Ready");
    EXPECT_EQ(to_string(BLEChipType::RFSTAR), "BLEChipType.RFSTAR");
    EXPECT_EQ(name(BLEChipType::ZAQ), "ZAQ");
    EXPECT_EQ(value(DeviceStateEx::Invalid), 5);

    for (const char* n : {"Connected", "Ready", "Disconnecting", "Disconnected", "Connecting", "Invalid"}) {
        const auto s = device_state_from_name(n);
        // Stops the test here on a failed conversion, since the next lines dereference the result.
        ASSERT_TRUE(s) << n;
        EXPECT_EQ(name(*s), n);
        EXPECT_EQ(device_state_from_value(value(*s)), s);
    }
    // -1 is a valid chip type but not a valid device state, so the accepted range is probed on
    // both sides for each enum.
    const std::pair<int, std::optional<BLEChipType>> chips[] = {
        {-1, BLEChipType::Unknown}, {0, BLEChipType::ZAQ}, {1, BLEChipType::RFSTAR}, {2, std::nullopt}, {-2, std::nullopt}};
    for (const auto& [v, expected] : chips) EXPECT_EQ(chip_type_from_value(v), expected) << v;

    EXPECT_EQ(device_state_from_value(6), std::nullopt);
    EXPECT_EQ(device_state_from_value(-1), std::nullopt);
    EXPECT_EQ(device_state_from_name("ready"), std::nullopt);
    // Only the bare name converts back, so the output of to_string is not accepted as input.
    EXPECT_EQ(device_state_from_name("DeviceStateEx.Ready"), std::nullopt);
    EXPECT_EQ(chip_type_from_name("ZAQ"), BLEChipType::ZAQ);
    EXPECT_EQ(chip_type_from_name("zaq"), std::nullopt);
}

}  // namespace
}  // namespace sensor
