// A reader fed by a broken or hostile peer: bad lengths, bad bodies, more entries than the
// peer has credit for.
#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/frame_codec.h"
#include "sensor/channel/worker_queues/socket_queue.h"
#include "tests/channel/worker_queues/socket_pair.h"

namespace sensor {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

std::array<std::uint8_t, 4> header(std::uint32_t len) {
    return {std::uint8_t(len), std::uint8_t(len >> 8), std::uint8_t(len >> 16), std::uint8_t(len >> 24)};
}

TEST(FrameLength, CheckedBeforeAnythingIsRead) {
    struct Case {
        std::uint32_t announced;
        bool accepted;
    };
    const std::uint32_t max = 1000;
    for (const Case c : {Case{0, false}, Case{1, true}, Case{max, true}, Case{max + 1, false},
                         Case{0xffffffffu, false}}) {
        const auto h = header(c.announced);
        EXPECT_EQ(frame_body_length(h, max).has_value(), c.accepted) << c.announced;
    }
}

TEST(FrameBody, EncodedFrameRoundTripsAndGarbageIsRefused) {
    const Json msg = {{"type", "x"}, {"b", 1}, {"a", 2}};
    const auto frame = encode_frame(msg);
    const std::array<std::uint8_t, 4> h{frame[0], frame[1], frame[2], frame[3]};
    ASSERT_EQ(frame_body_length(h, kDefaultMaxFrameBytes), frame.size() - 4);
    const auto back = decode_frame_body(std::span(frame).subspan(4));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->dump(), msg.dump());

    const std::vector<std::uint8_t> truncated(frame.begin() + 4, frame.end() - 1);
    EXPECT_FALSE(decode_frame_body(truncated));
    const std::vector<std::uint8_t> reserved_marker{0xc1};
    EXPECT_FALSE(decode_frame_body(reserved_marker));
}

// `depth` one-entry arrays around a nil.
std::vector<std::uint8_t> nested_arrays(std::size_t depth) {
    std::vector<std::uint8_t> body(depth, 0x91);
    body.push_back(0xc0);
    return body;
}

TEST(FrameBody, NestingIsBoundedBeforeDecoding) {
    EXPECT_TRUE(decode_frame_body(nested_arrays(kMaxFrameNesting)));
    EXPECT_FALSE(decode_frame_body(nested_arrays(kMaxFrameNesting + 1)));
    // Far below the length limit, deep enough to exhaust a thread's stack if decoded.
    EXPECT_FALSE(decode_frame_body(nested_arrays(50'000)));
    // Maps count too, and so do the wide container forms.
    std::vector<std::uint8_t> maps;
    for (std::size_t i = 0; i <= kMaxFrameNesting; ++i) maps.insert(maps.end(), {0xde, 0x00, 0x01, 0xa1, 'k'});
    maps.push_back(0xc0);
    EXPECT_FALSE(decode_frame_body(maps));
}

TEST(FrameBody, StructureWalkAgreesWithTheDecoderOnMalformedBodies) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> body;
        bool well_formed;
    };
    const Case cases[] = {
        {"scalars of every width", {0x94, 0xcf, 0, 0, 0, 0, 0, 0, 0, 1, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0, 0xc3, 0xe0}, true},
        {"bin and ext", {0x92, 0xc4, 0x02, 1, 2, 0xd5, 0x01, 9, 9}, true},
        {"str8 longer than the body", {0xd9, 0x05, 'a'}, false},
        {"array32 count beyond the body", {0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0}, false},
        {"map missing its value", {0x81, 0xa1, 'k'}, false},
        {"length cut short", {0xc5, 0x01}, false},
        {"reserved marker inside", {0x91, 0xc1}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(msgpack_nesting_within(c.body, kMaxFrameNesting), c.well_formed) << c.name;
        EXPECT_EQ(decode_frame_body(c.body).has_value(), c.well_formed) << c.name;
    }
}

// The same rules whether the reader has a thread of its own or is read by its owner.
class RawPeer : public ::testing::TestWithParam<ReaderDrive> {
protected:
    void SetUp() override {
        auto p = testing::socket_pair();
        peer = p.a;
        reader = std::make_unique<SocketQueueReader>(p.b, kBound, kMaxFrame, "queue_reader", kDefaultMaxBufferedBytes,
                                                     GetParam());
    }
    void TearDown() override {
        reader.reset();
        peer.reset();
    }
    void send_bytes(const void* data, std::size_t len) { ASSERT_TRUE(testing::send_all(*peer, data, len)); }
    void send_frame(const Json& msg) {
        const auto f = encode_frame(msg);
        send_bytes(f.data(), f.size());
    }
    // Credit bytes the reader has sent back so far.
    int credits_returned() {
        std::uint8_t buf[64];
        int total = 0;
        for (;;) {
            const auto got = peer->receive(buf, false);
            if (got.status != ChannelSocket::IoStatus::ok) return total;
            total += static_cast<int>(got.bytes);
        }
    }
    // Waits for the end of the reader's side, taking in the credit bytes before it.
    bool peer_sees_end() {
        std::uint8_t buf[8];
        ChannelSocket::Io got;
        while ((got = peer->receive(buf, true)).status == ChannelSocket::IoStatus::ok) {
        }
        return got.status == ChannelSocket::IoStatus::ended;
    }
    static constexpr std::size_t kBound = 2;
    static constexpr std::uint32_t kMaxFrame = 64;
    std::shared_ptr<ChannelSocket> peer;
    std::unique_ptr<SocketQueueReader> reader;
};

TEST_P(RawPeer, OversizedLengthCutsThePeerOffAfterEarlierEntries) {
    send_frame({{"type", "ok"}});
    const auto h = header(0x7fffffff);
    send_bytes(h.data(), h.size());

    auto first = reader->get(1s);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["type"], "ok");
    EXPECT_FALSE(reader->get(1s));
    EXPECT_TRUE(reader->at_end());
    // The peer sees its channel end: reading gives end of file after the credit byte.
    EXPECT_TRUE(peer_sees_end());
}

TEST_P(RawPeer, UndecodableBodyIsDroppedAndItsCreditReturned) {
    const std::uint8_t bad[] = {1, 0, 0, 0, 0xc1};
    send_bytes(bad, sizeof bad);
    send_frame({{"type", "after"}});
    auto got = reader->get(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["type"], "after");
    EXPECT_FALSE(reader->at_end());
    // One for the dropped body, one for the take; the reading thread may still be sending the first.
    int credits = 0;
    for (int i = 0; i < 60000 && credits < 2; ++i) {
        credits += credits_returned();
        if (credits < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(credits + credits_returned(), 2);
}

TEST_P(RawPeer, PeerIgnoringItsCreditIsCutOff) {
    for (int i = 0; i < 3; ++i) send_frame({{"n", i}});
    // Nothing is taken yet, so the third entry is one too many: the reader shuts the socket
    // (read by its owner, when the owner next looks at the channel: as often as the frames'
    // bytes come, which over a TCP connection may be in several pieces).
    if (GetParam() == ReaderDrive::by_owner) {
        std::uint8_t b[1];
        while (peer->receive(b, false).status == ChannelSocket::IoStatus::would_block) {
            ASSERT_TRUE(testing::readable_within(reader->readable_descriptor(), 30s));  // a bound for failures only
            EXPECT_TRUE(reader->try_get_many(0).empty());
        }
    }
    EXPECT_TRUE(peer_sees_end());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(reader->get(1s));
    EXPECT_FALSE(reader->get(1s));
    EXPECT_TRUE(reader->at_end());
}

INSTANTIATE_TEST_SUITE_P(Drives, RawPeer, ::testing::Values(ReaderDrive::own_thread, ReaderDrive::by_owner),
                         [](const auto& info) { return info.param == ReaderDrive::own_thread ? "OwnThread" : "ByOwner"; });

}  // namespace
}  // namespace sensor
