#include <gtest/gtest.h>

#include "ble/hci/acl/acl_flow_control.h"
#include "ble/hci/acl/acl_packet.h"

using namespace ble::hci;

TEST(AclPacket, ParsesHandleBoundaryAndDataAndRefusesWrongLengths) {
    // Handle 0x0040, first automatically flushable (0b10), 3 data bytes.
    const Bytes good{0x40, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC};
    auto acl = parse_acl(good);
    ASSERT_TRUE(acl);
    EXPECT_EQ(acl->handle, 0x0040);
    EXPECT_EQ(acl->packet_boundary, PB_FIRST_FLUSHABLE);
    EXPECT_EQ(Bytes(acl->data.begin(), acl->data.end()), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_FALSE(parse_acl(Bytes{0x40, 0x20, 0x04, 0x00, 0xAA}));        // shorter than claimed
    EXPECT_FALSE(parse_acl(Bytes{0x40, 0x20, 0x01, 0x00, 0xAA, 0xBB}));  // longer than claimed
    EXPECT_FALSE(parse_acl(Bytes{0x40, 0x20, 0x01}));
}

TEST(AclPacket, FragmentsOfEverySizePutBackTheSamePdu) {
    // L2CAP frame: length 7, channel 0x0004, ATT notification of handle 0x002A.
    const Bytes pdu{0x07, 0x00, 0x04, 0x00, 0x1B, 0x2A, 0x00, 0x01, 0x02, 0x03, 0x04};
    for (size_t size = 1; size <= pdu.size() + 1; ++size) {
        SCOPED_TRACE(size);
        auto packets = fragment_acl(0x0041, pdu, size);
        ASSERT_EQ(packets.size(), (pdu.size() + size - 1) / size);
        AclReassembler reassembler;
        std::optional<Bytes> out;
        for (size_t i = 0; i < packets.size(); ++i) {
            auto acl = parse_acl(packets[i].bytes);
            ASSERT_TRUE(acl);
            EXPECT_EQ(acl->handle, 0x0041);
            EXPECT_EQ(acl->packet_boundary, i == 0 ? PB_FIRST_NON_FLUSHABLE : PB_CONTINUING);
            out = reassembler.feed(acl->packet_boundary, acl->data);
            EXPECT_EQ(out.has_value(), i + 1 == packets.size());
        }
        EXPECT_EQ(out, pdu);
        EXPECT_EQ(reassembler.dropped(), 0);
    }
}

TEST(AclPacket, ReassemblyDropsOrphansInterruptedAndOverlongPdus) {
    AclReassembler r;
    const Bytes start{0x04, 0x00, 0x04, 0x00, 0x01};  // announces 4 payload bytes, carries 1
    EXPECT_FALSE(r.feed(PB_CONTINUING, Bytes{0x01, 0x02}));  // no start
    EXPECT_EQ(r.dropped(), 1);
    EXPECT_FALSE(r.feed(PB_FIRST_FLUSHABLE, start));
    // A new start while one is open drops the open one and begins again.
    EXPECT_FALSE(r.feed(PB_FIRST_FLUSHABLE, start));
    EXPECT_EQ(r.dropped(), 2);
    EXPECT_EQ(r.feed(PB_CONTINUING, Bytes{0x02, 0x03, 0x04}), (Bytes{0x04, 0x00, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04}));
    // More bytes than announced: dropped, and the next continuation is an orphan.
    EXPECT_FALSE(r.feed(PB_FIRST_FLUSHABLE, start));
    EXPECT_FALSE(r.feed(PB_CONTINUING, Bytes{0x02, 0x03, 0x04, 0x05}));
    EXPECT_EQ(r.dropped(), 3);
    EXPECT_FALSE(r.feed(PB_CONTINUING, Bytes{0x06}));
    EXPECT_EQ(r.dropped(), 4);
}

TEST(AclFlowControl, SendsOnlyOnCreditsAndTakesBackADroppedLinksPackets) {
    std::vector<uint16_t> sent;  // handles in send order
    AclFlowControl flow([&](const Packet& p) { sent.push_back(static_cast<uint16_t>(p.bytes[0] | (p.bytes[1] << 8))); });
    flow.set_capacity(2);
    auto packet = [](uint16_t handle) { return Packet{PacketType::Acl, {static_cast<uint8_t>(handle), 0, 0, 0}}; };
    for (int i = 0; i < 3; ++i) flow.send(0x40, packet(0x40));
    flow.send(0x41, packet(0x41));
    EXPECT_EQ(sent, (std::vector<uint16_t>{0x40, 0x40}));
    flow.on_completed(0x41, 5);  // nothing of 0x41 in flight: no credit appears
    EXPECT_EQ(sent.size(), 2u);
    flow.on_completed(0x40, 1);
    EXPECT_EQ(sent, (std::vector<uint16_t>{0x40, 0x40, 0x40}));
    // 0x40 goes down with two packets in the controller: both credits come back, 0x41 goes.
    flow.on_disconnected(0x40);
    EXPECT_EQ(sent.back(), 0x41);
    EXPECT_EQ(flow.credits(), 1);
    EXPECT_EQ(flow.queued(), 0u);
}
