/*
 * Checks how HCI octets become events, advertising reports and error names. Input passes
 * Event::parse first, which compares the length octet with the octets present, then a parser for
 * the event's kind, which yields nothing when the parameters don't fit.
 */
#include <gtest/gtest.h>

#include "ble/hci/defs/hci_errors.h"
#include "ble/hci/defs/hci_packets.h"

using namespace ble::hci;

TEST(HciPackets, CommandCompleteAndStatusReadFromTheirOctets) {
    auto complete = parse_command_complete(*Event::parse(Bytes{0x0E, 0x05, 0x02, 0x09, 0x10, 0x00, 0x7F}));
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->num_hci_command_packets, 2);
    // Op codes are little-endian: 0x09, 0x10 reads as 0x1009.
    EXPECT_EQ(complete->opcode, 0x1009);
    EXPECT_EQ(complete->return_parameters, (Bytes{0x00, 0x7F}));

    auto status = parse_command_status(*Event::parse(Bytes{0x0F, 0x04, 0x0C, 0x01, 0x0C, 0x20}));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 0x0C);
    EXPECT_EQ(status->num_hci_command_packets, 1);
    EXPECT_EQ(status->opcode, 0x200C);

    // The length octets of both events are right, so Event::parse succeeds and the dereference is
    // valid. The parameters are one octet short: 3 of 4 for the status, 2 of 3 for the complete.
    EXPECT_FALSE(parse_command_status(*Event::parse(Bytes{0x0F, 0x03, 0x0C, 0x01, 0x0C})));
    EXPECT_FALSE(parse_command_complete(*Event::parse(Bytes{0x0E, 0x02, 0x01, 0x03})));
}

TEST(HciPackets, AnEventWhoseLengthFieldDisagreesIsRefused) {
    // In turn: 4 octets announced with 3 present, 2 announced with 3 present, and no length octet.
    EXPECT_FALSE(Event::parse(Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C}));
    EXPECT_FALSE(Event::parse(Bytes{0x0E, 0x02, 0x01, 0x03, 0x0C}));
    EXPECT_FALSE(Event::parse(Bytes{0x0E}));
    EXPECT_EQ((Command{0x0C03, {}}.to_packet().bytes), (Bytes{0x03, 0x0C, 0x00}));
}

TEST(HciPackets, AdvertisingReportsAreBoundsChecked) {
    // LE Meta, Advertising Report, 1 report: ADV_IND, public, 06:05:04:03:02:01, 3 data octets, RSSI -60.
    const Bytes good{0x3E, 0x0F, 0x02, 0x01, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                     0x03, 0x02, 0x01, 0x06, 0xC4};
    auto reports = parse_le_advertising_reports(*Event::parse(good));
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_EQ((*reports)[0].data, (Bytes{0x02, 0x01, 0x06}));
    // RSSI is a signed octet: 0xC4 is 196, less 256 gives -60.
    EXPECT_EQ((*reports)[0].rssi, -60);
    // The address arrives lowest octet first and prints in reverse; type 0 adds the "/P".
    EXPECT_EQ(address_text((*reports)[0].address, (*reports)[0].address_type), "06:05:04:03:02:01/P");
    EXPECT_EQ(address_text((*reports)[0].address, 1), "06:05:04:03:02:01");

    struct Case {
        const char* what;
        Bytes event;
    };
    // The outer length octet is correct in these cases, so a refusal comes from the report parser.
    // It is all or nothing: a complete first report is not returned when octets follow it or a
    // second one is absent.
    const Case broken[] = {
        {"data length past the end", {0x3E, 0x0F, 0x02, 0x01, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 0x09, 0x02, 0x01, 0x06, 0xC4}},
        {"two reports announced, one present",
         {0x3E, 0x0F, 0x02, 0x02, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 0x03, 0x02, 0x01, 0x06, 0xC4}},
        {"no RSSI", {0x3E, 0x0E, 0x02, 0x01, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 0x03, 0x02, 0x01, 0x06}},
        {"octets after the last report",
         {0x3E, 0x10, 0x02, 0x01, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 0x03, 0x02, 0x01, 0x06, 0xC4, 0x00}},
    };
    for (const auto& c : broken) {
        auto event = Event::parse(c.event);
        ASSERT_TRUE(event) << c.what;
        EXPECT_FALSE(parse_le_advertising_reports(*event)) << c.what;
    }
}

TEST(HciErrors, NamesComeFromTheCoreList) {
    EXPECT_EQ(error_name(0x00), "HCI_SUCCESS");
    EXPECT_EQ(error_name(0x08), "HCI_CONNECTION_TIMEOUT_ERROR");
    EXPECT_EQ(error_name(0x13), "HCI_REMOTE_USER_TERMINATED_CONNECTION_ERROR");
    EXPECT_EQ(error_name(0x3E), "HCI_CONNECTION_FAILED_TO_BE_ESTABLISHED_ERROR");
    // A code without a name keeps its number in the text.
    EXPECT_EQ(error_name(0x2B), "HCI_UNKNOWN_ERROR_0x2B");
    EXPECT_EQ(error_name(0xFE), "HCI_UNKNOWN_ERROR_0xFE");
}
