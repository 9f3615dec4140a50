// The advertisement filter and the records it builds, over hand-written advertisements.
#include <gtest/gtest.h>

#include "sensor/worker/worker_scanning/scanned_device.h"
#include "tests/worker/worker_scanning/scan_fakes.h"

namespace sensor::testing {
namespace {

using worker_scanning::process_ble_devices;

// The last four bytes contain hex letters, so upper and lower case can be told apart, and the
// sequence differs from its own reverse, so a swapped byte order shows.
const std::vector<uint8_t> kMacBytes{0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D};

TEST(ScannedDeviceRecord, KeysInOrderMacUpperCaseServiceDataLowerCaseHex) {
    auto round = process_ble_devices({advertiser("AA:BB:CC:DD:EE:FF", "Kelvana-H1", {kService}, {{kService, kMacBytes}}, -48)});
    ASSERT_EQ(round.records.size(), 1u);
    // Comparing the dumped text rather than parsed values also pins the key order and the letter
    // case: the same six bytes read 01:02:0A:0B:0C:0D in mac but 01020a0b0c0d in service_data.
    EXPECT_EQ(round.records[0].dump(),
              R"({"address":"AA:BB:CC:DD:EE:FF","name":"Kelvana-H1","rssi":-48,"mac":"01:02:0A:0B:0C:0D",)"
              R"("service_uuids":["0000ffd0-0000-1000-8000-00805f9b34fb"],)"
              R"("service_data":{"0000ffd0-0000-1000-8000-00805f9b34fb":"01020a0b0c0d"}})");
    // The table side is keyed by the MAC from the service data, not by the advertised address,
    // which here is a different value.
    ASSERT_EQ(round.by_mac.size(), 1u);
    EXPECT_EQ(round.by_mac[0].first, "01:02:0A:0B:0C:0D");
    EXPECT_EQ(round.by_mac[0].second.address, "AA:BB:CC:DD:EE:FF");
}

// Which advertisements become records, and the MAC each record carries.
TEST(AdvertisementFilter, AcceptsOnlyNamedDeviceServiceAdvertisersWithMacData) {
    // The mac field has three states: no value means the advertisement is rejected, an empty
    // string means a record but no table entry, and any other text means both.
    struct Case {
        const char* what;
        ble::DiscoveredDevice adv;
        std::optional<std::string> mac;  // none: no record
    };
    // Nothing cuts or rejects data that is not six bytes long: each byte simply becomes one pair.
    const std::vector<uint8_t> eight{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFF};
    // In the case with both entries the RFSTAR data is listed first, so the expected MAC shows
    // that the choice goes by service and not by position. Its two EE bytes would give EE:EE if
    // the wrong entry were read.
    const Case cases[] = {
        {"ZAQ: MAC in received order", advertiser("a", "n", {kService}, {{kService, kMacBytes}}), "01:02:0A:0B:0C:0D"},
        {"RFSTAR: MAC reversed", advertiser("a", "n", {kService, kRfstar}, {{kRfstar, kMacBytes}}), "0D:0C:0B:0A:02:01"},
        {"both entries: the device service's wins",
         advertiser("a", "n", {kService, kRfstar}, {{kRfstar, {0xEE, 0xEE}}, {kService, kMacBytes}}), "01:02:0A:0B:0C:0D"},
        {"empty name accepted", advertiser("a", "", {kService}, {{kService, kMacBytes}}), "01:02:0A:0B:0C:0D"},
        {"zero bytes: empty MAC, still listed", advertiser("a", "n", {kService}, {{kService, {}}}), ""},
        {"eight bytes: eight pairs", advertiser("a", "n", {kService}, {{kService, eight}}), "01:02:03:04:05:06:07:FF"},
        {"no name", advertiser("a", std::nullopt, {kService}, {{kService, kMacBytes}}), std::nullopt},
        {"only the RFSTAR service listed", advertiser("a", "n", {kRfstar}, {{kRfstar, kMacBytes}}), std::nullopt},
        {"no MAC service data", advertiser("a", "n", {kService}, {{"0000180f-0000-1000-8000-00805f9b34fb", kMacBytes}}),
         std::nullopt},
        {"upper-case service text is another service", advertiser("a", "n", {"0000FFD0-0000-1000-8000-00805F9B34FB"},
                                                                 {{kService, kMacBytes}}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto round = process_ble_devices({c.adv});
        // Stops the test at the first wrong count, since the checks below index records[0]; the
        // trace above names the case that failed.
        ASSERT_EQ(round.records.size(), c.mac ? 1u : 0u);
        if (!c.mac) {
            EXPECT_TRUE(round.by_mac.empty());
            continue;
        }
        EXPECT_EQ(round.records[0]["mac"], *c.mac);
        EXPECT_EQ(round.by_mac.size(), c.mac->empty() ? 0u : 1u);  // an empty MAC never enters the table
    }
}

// The RFSTAR bytes 0D 0C 0B 0A 02 01 are read backwards and give 01:02:0A:0B:0C:0D, the MAC the
// first device sends in plain order, so two different addresses share one MAC.
TEST(AdvertisementFilter, KeepsDiscoveryOrderAndDuplicateMacsTheLaterOneWinningTheTable) {
    auto round = process_ble_devices({
        advertiser("first", "n1", {kService}, {{kService, kMacBytes}}),
        advertiser("stranger", "phone", {"0000180d-0000-1000-8000-00805f9b34fb"}, {}),
        advertiser("second", "n2", {kService, kRfstar}, {{kRfstar, {0x0D, 0x0C, 0x0B, 0x0A, 0x02, 0x01}}}),
    });
    ASSERT_EQ(round.records.size(), 2u);
    // The stranger between the two leaves no gap: accepted devices keep their relative order.
    EXPECT_EQ(round.records[0]["address"], "first");
    EXPECT_EQ(round.records[1]["address"], "second");
    // The list does not merge equal MACs. Both pairs stay, in discovery order, so storing them one
    // after another leaves the second device in place.
    ASSERT_EQ(round.by_mac.size(), 2u);
    EXPECT_EQ(round.by_mac[1].first, round.by_mac[0].first);
    EXPECT_EQ(round.by_mac[1].second.address, "second");
    EXPECT_TRUE(process_ble_devices({}).records.empty());
}

// A name is whatever a nearby radio sent: invalid UTF-8 is replaced where it enters, in the
// record and in the device the table keeps, so nothing downstream meets invalid text.
TEST(AdvertisementFilter, ReplacesInvalidUtf8InNames) {
    // FF can never occur in UTF-8, and C3 opens a two-byte sequence that the letter v cannot
    // continue, so there are two separate errors in a row.
    const std::string raw = std::string("Kel\xFF") + "\xC3" + "v";
    auto round = process_ble_devices({advertiser("a", raw, {kService}, {{kService, kMacBytes}})});
    ASSERT_EQ(round.records.size(), 1u);
    // Each bad byte becomes its own U+FFFD, encoded as EF BF BD, and the v after the broken
    // sequence is kept.
    const std::string expected = "Kel\xEF\xBF\xBD\xEF\xBF\xBDv";
    EXPECT_EQ(round.records[0]["name"], expected);
    EXPECT_NO_THROW((void)round.records[0].dump());  // a JSON dump refuses invalid UTF-8
    ASSERT_EQ(round.by_mac.size(), 1u);
    EXPECT_EQ(round.by_mac[0].second.name, expected);
    // Valid text, including non-ASCII, passes unchanged.
    auto valid = process_ble_devices({advertiser("a", "Kelvana-\xC3\xA9", {kService}, {{kService, kMacBytes}})});
    // The same lead byte C3 is valid here because A9 continues it. The at() call throws if the
    // record is absent, which fails the test instead of reading past the end.
    EXPECT_EQ(valid.records.at(0)["name"], "Kelvana-\xC3\xA9");
}

}  // namespace
}  // namespace sensor::testing
