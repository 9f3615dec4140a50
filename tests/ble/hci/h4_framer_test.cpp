/*
 * Checks that the H4 framer cuts a stream into the same packets however the reads split it, and
 * that an unknown indicator ends its use. The framer keeps an unfinished packet between feeds, so
 * one instance must get the pieces in stream order.
 */
#include <gtest/gtest.h>

#include "ble/hci/transport/h4_framer.h"

using namespace ble::hci;

namespace {
// The last piece may be shorter: the 280 octets of the test's stream in threes leave one over.
std::vector<Packet> feed_in_pieces(H4Framer& framer, const Bytes& stream, size_t piece) {
    std::vector<Packet> out;
    for (size_t at = 0; at < stream.size(); at += piece) {
        const size_t n = std::min(piece, stream.size() - at);
        EXPECT_TRUE(framer.feed(std::span<const uint8_t>(stream).subspan(at, n), [&](Packet p) { out.push_back(p); }));
    }
    return out;
}
}  // namespace

TEST(H4Framer, CutsPacketsOfEveryKindWhateverTheReadSizes) {
    Bytes stream{
        0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00,  // Command Complete for Reset
        0x04, 0x10, 0x00,                          // an event without parameters
        0x01, 0x03, 0x0C, 0x00,                    // Reset command
    };
    // ACL: handle 0x0040, length 0x0105 (two length octets).
    Bytes acl{0x02, 0x40, 0x20, 0x05, 0x01};
    // 0x0105 is 261 octets; a framer reading just the low length octet would stop after 5.
    acl.resize(acl.size() + 0x0105, 0xAB);
    stream.insert(stream.end(), acl.begin(), acl.end());

    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
        H4Framer framer;
        auto packets = feed_in_pieces(framer, stream, piece);
        ASSERT_EQ(packets.size(), 4u) << "piece " << piece;
        EXPECT_EQ(packets[0].type, PacketType::Event);
        EXPECT_EQ(packets[0].bytes, (Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
        EXPECT_EQ(packets[1].bytes, (Bytes{0x10, 0x00}));
        EXPECT_EQ(packets[2].type, PacketType::Command);
        EXPECT_EQ(packets[2].bytes, (Bytes{0x03, 0x0C, 0x00}));
        EXPECT_EQ(packets[3].type, PacketType::Acl);
        // The 4 are handle and length; the indicator octet is reported as the type and left out of
        // the bytes.
        EXPECT_EQ(packets[3].bytes.size(), 4u + 0x0105);
    }
}

TEST(H4Framer, AnUnknownIndicatorBreaksTheStreamForGood) {
    H4Framer framer;
    int packets = 0;
    auto count = [&](Packet) { ++packets; };
    const Bytes good{0x04, 0x10, 0x00};
    // What follows the bad octet is a well-formed event, yet it must not be delivered: the count
    // stays at 1.
    const Bytes bad{0x00, 0x04, 0x10, 0x00};
    EXPECT_TRUE(framer.feed(good, count));
    EXPECT_FALSE(framer.feed(bad, count));
    EXPECT_EQ(framer.error(), "unknown H4 packet indicator 0x00");
    EXPECT_FALSE(framer.feed(good, count));
    EXPECT_EQ(packets, 1);
}
