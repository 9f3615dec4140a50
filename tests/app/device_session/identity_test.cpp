// Who a session's device is, and the state of a new session.
#include "session_test_support.h"

namespace sensor::testing {
namespace {

using device_session::Advertisement;
using device_session::DiscoveredDevice;
using device_session::IdentitySources;
using device_session::resolve_identity;
using Bytes = std::vector<std::uint8_t>;

const std::string kZaqUuid(SERVICE_GUID);

// A complete, valid record that the tests copy and then change in one place. Its service data is
// hex text in mixed case, "0a1B", which stands for the bytes 0A 1B.
Json scan_record() {
    return {{"address", "AA:BB:CC:DD:EE:01"}, {"name", "Dev"},          {"rssi", -60},
            {"mac", "AA:BB:CC:DD:EE:01"},     {"service_uuids", Json::array()}, {"service_data", {{kZaqUuid, "0a1B"}}}};
}

// One set of sources and the identity expected from it. The sources are built by a function
// because IdentitySources refers to the scan record by pointer, so that record must still exist
// when the identity is resolved.
struct IdentityCase {
    const char* what;
    std::function<IdentitySources(const Json& record)> sources;
    std::string name, mac, address;
    int rssi;
    Json service_data;
};

TEST(SessionIdentity, FromEachSourceInOrderOfPrecedence) {
    const Json record = scan_record();
    // Holds a value that is already binary and one that is a number; neither is hex text, so both
    // must come through unchanged.
    Json with_bytes = record;
    with_bytes["service_data"] = {{kZaqUuid, Json::binary({1, 2})}, {"x", 7}};
    Json empty_data = record;
    empty_data["service_data"] = Json::object();
    const Json adv_data = {{kZaqUuid, Json::binary({9})}};

    // A scan record comes before a device, and the separate MAC is what remains when there is
    // neither.
    const std::vector<IdentityCase> cases = {
        {"scan record: hex text becomes bytes",
         [](const Json& r) { return IdentitySources{.serialized = &r}; }, "Dev", kMac, kMac, -60,
         {{kZaqUuid, Json::binary({0x0A, 0x1B})}}},
        {"scan record wins over a device record",
         [](const Json& r) {
             // Each field differs from the scan record's, so a value taken from the wrong source
             // would show.
             return IdentitySources{.device = BLEDevice("Other", "11:22:33:44:55:66", -1), .serialized = &r};
         },
         "Dev", kMac, kMac, -60, {{kZaqUuid, Json::binary({0x0A, 0x1B})}}},
        {"bytes and other values stay as they are",
         [&](const Json&) { return IdentitySources{.serialized = &with_bytes}; }, "Dev", kMac, kMac, -60,
         with_bytes["service_data"]},
        {"empty service data", [&](const Json&) { return IdentitySources{.serialized = &empty_data}; }, "Dev", kMac,
         kMac, -60, Json::object()},
        {"device record: the MAC is also the platform address",
         [](const Json&) { return IdentitySources{.device = BLEDevice("Dev", "AA:BB:CC:DD:EE:02", -70)}; }, "Dev",
         "AA:BB:CC:DD:EE:02", "AA:BB:CC:DD:EE:02", -70, Json::object()},
        {"discovered device with its advertisement",
         [&](const Json&) {
             // The platform's identifier need not be a MAC, so the MAC is given separately and the
             // two stay apart in the result. RSSI and service data come from the advertisement.
             return IdentitySources{.device = DiscoveredDevice{"Dev", "platform-id-7"},
                                    .adv = Advertisement{-55, adv_data},
                                    .mac = kMac};
         },
         "Dev", kMac, "platform-id-7", -55, adv_data},
        {"discovered device without advertisement",
         [](const Json&) {
             // With no platform address the MAC takes its place; with no advertisement the RSSI is
             // 0 and the service data is an empty object.
             return IdentitySources{.device = DiscoveredDevice{"Dev", std::nullopt}, .mac = kMac};
         },
         "Dev", kMac, kMac, 0, Json::object()},
        {"MAC alone", [](const Json&) { return IdentitySources{.mac = "AA:BB:CC:DD:EE:03"}; }, "",
         "AA:BB:CC:DD:EE:03", "AA:BB:CC:DD:EE:03", 0, Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto id = resolve_identity(c.sources(record));
        EXPECT_EQ(id.name, c.name);
        EXPECT_EQ(id.mac, c.mac);
        EXPECT_EQ(id.address, c.address);
        EXPECT_EQ(id.rssi, c.rssi);
        EXPECT_EQ(id.service_data, c.service_data);
    }
}

// Every input here is wrong in one respect and must end in std::invalid_argument, not in an
// identity with made-up values.
TEST(SessionIdentity, RefusesSourcesThatMakeNoIdentity) {
    std::vector<std::pair<std::string, Json>> broken_records;
    // "service_uuids" is left out of this list, so the test makes no demand about a record without
    // it.
    for (const char* key : {"address", "name", "mac", "rssi", "service_data"}) {
        Json r = scan_record();
        r.erase(key);
        broken_records.emplace_back(std::string("without ") + key, r);
    }
    // In turn: null service data, a character that is no hex digit, an odd digit count that leaves
    // half a byte, a null MAC, and an RSSI given as text.
    const std::vector<std::pair<std::string, Json>> bad_values = {
        {"service_data", nullptr}, {"service_data", {{kZaqUuid, "0g"}}}, {"service_data", {{kZaqUuid, "0a1"}}},
        {"mac", nullptr},          {"rssi", "-60"}};
    for (const auto& [key, value] : bad_values) {
        Json r = scan_record();
        r[key] = value;
        broken_records.emplace_back(key + "=" + value.dump(), r);
    }
    for (const auto& [what, record] : broken_records) {
        SCOPED_TRACE(what);
        EXPECT_THROW(resolve_identity(IdentitySources{.serialized = &record}), std::invalid_argument);
    }
    // A discovered device must have a name, even when its MAC is known.
    EXPECT_THROW(resolve_identity(IdentitySources{.device = DiscoveredDevice{std::nullopt, "x"}, .mac = kMac}),
                 std::invalid_argument);
    // Having no advertisement is accepted in the test above, but one that is present with both
    // fields empty is refused.
    EXPECT_THROW(resolve_identity(IdentitySources{.device = DiscoveredDevice{"Dev", "x"},
                                                  .adv = Advertisement{std::nullopt, std::nullopt},
                                                  .mac = kMac}),
                 std::invalid_argument);
    // The platform address "x" is not taken as the MAC, so a discovered device without a separate
    // MAC has no identity.
    EXPECT_THROW(resolve_identity(IdentitySources{.device = DiscoveredDevice{"Dev", "x"}}), std::invalid_argument);
    EXPECT_THROW(resolve_identity(IdentitySources{}), std::invalid_argument);
}

TEST(SessionIdentity, HexTextAllowsEitherCaseAndSpacesBetweenBytes) {
    // Leading and trailing spaces and a tab are skipped as well: the text gives the three bytes
    // 0A, 1B and FF.
    EXPECT_EQ(device_session::bytes_from_hex(" 0a 1B\tff "), (Bytes{0x0A, 0x1B, 0xFF}));
    EXPECT_EQ(device_session::bytes_from_hex(""), Bytes{});
    EXPECT_THROW(device_session::bytes_from_hex("0 a"), std::invalid_argument);  // a byte is two adjacent digits
}

TEST(SessionState, NewSessionAndTheIdentityRecord) {
    SessionFixture f;
    EXPECT_EQ(f.session->deviceState(), DeviceStateEx::Disconnected);
    EXPECT_FALSE(f.session->isReady());
    EXPECT_FALSE(f.session->hasInited());
    EXPECT_FALSE(f.session->isDataTransfering());
    // The level reads -1 as long as the device has reported none.
    EXPECT_EQ(f.session->getBatteryLevel(), -1);
    EXPECT_FALSE(f.session->getDeviceInfo());
    EXPECT_TRUE(f.session->autoReconnect());
    EXPECT_EQ(f.worker->count(), 0u);  // creating a session sends nothing

    const auto record = f.session->BLEDevice();
    EXPECT_EQ(record.Name, "Dev");
    EXPECT_EQ(record.Address, kMac);
    EXPECT_EQ(record.RSSI, -60);
    f.core().set_rssi(-42);  // the entry object's scan refresh
    // Asks the session again, because the record above is a copy taken before the change and still
    // holds -60.
    EXPECT_EQ(f.session->BLEDevice().RSSI, -42);
    // A second read gives the same value: reading does not use up the refreshed RSSI or bring back
    // the old one.
    EXPECT_EQ(f.session->BLEDevice().RSSI, -42);
}

// One session goes through all the states in turn, so isReady() must become true at "Ready" and
// false again at "Disconnecting".
TEST(SessionState, ReadyOnlyInTheReadyState) {
    SessionFixture f;
    const std::vector<std::pair<std::string, bool>> steps = {
        {"Connecting", false}, {"Connected", false}, {"Ready", true}, {"Disconnecting", false}, {"Disconnected", false}};
    for (const auto& [state, ready] : steps) {
        f.deliver(state_msg(state));
        // The text form carries the type's name in front: "Ready" is expected as
        // "DeviceStateEx.Ready".
        EXPECT_EQ(to_string(f.session->deviceState()), "DeviceStateEx." + state);
        EXPECT_EQ(f.session->isReady(), ready) << state;
    }
}

}  // namespace
}  // namespace sensor::testing
