// "signal_batch" messages read straight from their bytes, against the full decode of the same
// bytes: whatever a body is, the two must agree (the same batches, or the same refusal).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "sensor/channel/worker_queues/batch_frame.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/channel/worker_queues/channel_message.h"
#include "sensor/channel/worker_queues/frame_buffers.h"
#include "sensor/channel/worker_queues/frame_codec.h"
#include "sensor/channel/worker_queues/msgpack_reader.h"
#include "sensor/channel/worker_queues/msgpack_writer.h"
#include "sensor/channel/worker_queues/socket_queue.h"
#include "tests/channel/worker_queues/socket_pair.h"
#include "tests/support/batch_fixtures.h"

namespace sensor {
namespace {
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

SignalBatchPtr batch_of(std::size_t samples, std::int64_t start = 4294967295, std::int64_t delay = 12,
                        double start_sec = 1700000000.5) {
    auto b = std::make_shared<SignalBatch>(batch_fixtures::configured_batch({samples, 0, 2}));
    b->_startTimeStamp = start;
    b->_delay = delay;
    b->_startTimeSec = start_sec;
    return b;
}

// The body the worker writes for `batches`.
Bytes body_of(std::string_view mac, const std::vector<SignalBatchPtr>& batches) {
    Bytes frame;
    append_batches_frame(frame, "signal_batch", mac, batches);
    return Bytes(frame.begin() + kFrameHeaderBytes, frame.end());
}

// What one path made of a body: each batch's schema bytes and anchors (bit for bit, so NaN
// compares), or the error it threw.
struct Outcome {
    std::vector<Bytes> batches;
    std::string error;
    bool operator==(const Outcome&) const = default;
};

void add_batch(Outcome& out, const SignalBatch& b) {
    Bytes bytes = b.to_flatbuffers();
    for (const std::uint64_t anchor : {std::uint64_t(b._startTimeStamp), std::uint64_t(b._delay),
                                       std::bit_cast<std::uint64_t>(b._startTimeSec)})
        for (int i = 0; i < 8; ++i) bytes.push_back(std::uint8_t(anchor >> (8 * i)));
    out.batches.push_back(std::move(bytes));
}

template <typename Read>
Outcome outcome_of(Read read) {
    Outcome out;
    try {
        for (const auto& b : read()) add_batch(out, *b);
    } catch (const std::exception& e) {
        out.error = std::string(typeid(e).name()) + ": " + e.what();
    }
    return out;
}

Outcome full_path(std::span<const std::uint8_t> body, FramePool& pool) {
    const auto msg = decode_frame_body(body);
    if (!msg || !msg->contains("data")) return {{}, "undecodable"};
    return outcome_of([&] { return batches_from_wire((*msg)["data"], pool); });
}

Outcome fast_path(std::span<const std::uint8_t> body, FramePool& pool) {
    return outcome_of([&] {
        std::vector<SignalBatchPtr> out;
        batches_from_frame(body, pool, out);
        return out;
    });
}

// A body written piece by piece, for forms the worker's writer never picks.
struct BodyWriter {
    Bytes out;
    MsgpackWriter w{out};
    BodyWriter& raw(std::initializer_list<std::uint8_t> bytes) {
        out.insert(out.end(), bytes);
        return *this;
    }
    BodyWriter& head(std::size_t entries) {
        w.map(3), w.string("type"), w.string("signal_batch"), w.string("device_mac"), w.string("AA:BB");
        w.string("data"), w.array(entries);
        return *this;
    }
    // An entry's map and its first key and value.
    BodyWriter& fb() {
        w.map(4), w.string("fb"), w.binary(batch_of(1)->to_flatbuffers());
        return *this;
    }
};

TEST(BatchFrame, ValidBodiesReadTheSameBatchesAsTheFullDecode) {
    std::vector<SignalBatchPtr> many;
    for (int i = 0; i < 17; ++i) many.push_back(batch_of(i % 4, -i, i * 1000, i * 0.1));
    const std::vector<Bytes> bodies = {
        body_of("AA:BB:CC:DD:EE:FF", {batch_of(3)}),
        body_of("", {}),
        body_of(std::string(300, 'm'), many),  // a 16-bit list count, a 16-bit string length
        body_of("M", {batch_of(5000)}),        // FlatBuffers bytes past 65535: bin 32
        body_of("M", {batch_of(1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<double>::quiet_NaN())}),
        // Forms the writer never picks: an int64 for a small value, an unsigned 64-bit value
        // above int64 (wraps, as the tree's get<int64_t> does), integers where a float goes.
        BodyWriter{}.head(1).fb()
            .raw({0xaf}).raw({'s','t','a','r','t','_','t','i','m','e','s','t','a','m','p'})
            .raw({0xd3, 0, 0, 0, 0, 0, 0, 0, 5}).raw({0xa5, 'd', 'e', 'l', 'a', 'y'})
            .raw({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})
            .raw({0xae}).raw({'s','t','a','r','t','_','t','i','m','e','_','s','e','c'}).raw({0x07}).out,
        BodyWriter{}.head(1).fb()
            .raw({0xaf}).raw({'s','t','a','r','t','_','t','i','m','e','s','t','a','m','p'}).raw({0xd0, 0x80})
            .raw({0xa5, 'd', 'e', 'l', 'a', 'y'}).raw({0xcc, 0xff})
            .raw({0xae}).raw({'s','t','a','r','t','_','t','i','m','e','_','s','e','c'})
            .raw({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}).out,
    };
    FramePool pool;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE("body " + std::to_string(i));
        const auto layout = recognise_batch_frame(bodies[i]);
        ASSERT_TRUE(layout);
        const Outcome full = full_path(bodies[i], pool);
        ASSERT_EQ(full.error, "");
        EXPECT_EQ(fast_path(bodies[i], pool), full);
        const BatchFrame kept(bodies[i], *layout, nullptr);
        EXPECT_EQ(kept.device_mac(), (*decode_frame_body(bodies[i]))["device_mac"].get<std::string>());
    }
}

// Any other shape is left to the full decode, which then does what it always did.
TEST(BatchFrame, BodiesOfAnyOtherShapeAreNotKept) {
    const Json entry = batch_to_wire(*batch_of(1));
    const auto message = [&](Json data) { return Json{{"type", "signal_batch"}, {"device_mac", "M"}, {"data", data}}; };
    Json reordered_entry = Json::object();
    for (const char* key : {"start_timestamp", "fb", "delay", "start_time_sec"}) reordered_entry[key] = entry[key];
    Json extra_entry = entry;
    extra_entry["more"] = 1;
    Json float_start = entry;
    float_start["start_timestamp"] = 1.5;
    const std::vector<Json> messages = {
        Json{{"device_mac", "M"}, {"type", "signal_batch"}, {"data", Json::array({entry})}},
        Json{{"type", "signal_batch"}, {"device_mac", "M"}, {"data", Json::array({entry})}, {"more", 1}},
        Json{{"type", "signal_batch"}, {"device_mac", nullptr}, {"data", Json::array({entry})}},
        Json{{"type", "signal_batch"}, {"device_mac", 7}, {"data", Json::array({entry})}},
        Json{{"type", "state_changed"}, {"device_mac", "M"}, {"data", Json::array({entry})}},
        Json{{"type", "signal_batch"}, {"device_mac", "M"}},
        message(entry),
        message(Json::array({reordered_entry})),
        message(Json::array({extra_entry})),
        message(Json::array({float_start})),
        message(Json::array({entry, 5})),
    };
    for (const auto& msg : messages) {
        const auto body = Json::to_msgpack(msg);
        EXPECT_FALSE(recognise_batch_frame(body)) << msg.dump();
        const auto taken = take_channel_message(body, std::make_shared<FrameBuffers>());
        ASSERT_TRUE(taken);
        EXPECT_FALSE(taken->frame);
        EXPECT_EQ(taken->json, msg);
    }
    Bytes trailing = body_of("M", {batch_of(1)});
    trailing.push_back(0xc0);
    EXPECT_FALSE(recognise_batch_frame(trailing));
    Bytes ext = body_of("M", {batch_of(1)});  // the batch bytes as an extension of the same length
    const Bytes fb_key{0xa2, 'f', 'b'};
    const auto fb_at = std::search(ext.begin(), ext.end(), fb_key.begin(), fb_key.end()) + 3;
    ASSERT_TRUE(*fb_at == 0xc4 || *fb_at == 0xc5);
    const std::ptrdiff_t length_bytes = *fb_at == 0xc4 ? 1 : 2;
    *fb_at += 3;  // bin 8 / 16 to ext 8 / 16
    ext.insert(fb_at + 1 + length_bytes, 0x01);  // the extension's type
    ASSERT_TRUE(decode_frame_body(ext));
    EXPECT_FALSE(recognise_batch_frame(ext));
}

// Bytes that fail verification are refused the same way by both, and the batches taken for the
// message's earlier entries go back to the pool.
TEST(BatchFrame, DamagedBatchBytesAreRefusedAsTheFullDecodeRefusesThem) {
    Bytes body = body_of("M", {batch_of(2), batch_of(2)});
    const Bytes fb = batch_of(2)->to_flatbuffers();
    const auto first = std::search(body.begin(), body.end(), fb.begin(), fb.end());
    const auto second = std::search(first + 1, body.end(), fb.begin(), fb.end());
    ASSERT_NE(second, body.end());
    std::memset(&*second, 0xee, 8);  // the root offset and more: verification fails
    ASSERT_TRUE(recognise_batch_frame(body));
    FramePool pool;
    const auto idle = pool.idle_signal_batches();
    const Outcome fast = fast_path(body, pool);
    EXPECT_EQ(pool.idle_signal_batches(), idle);
    EXPECT_NE(fast.error, "");
    EXPECT_EQ(fast, full_path(body, pool));

    std::vector<SignalBatchPtr> out{batch_of(1)};  // what the caller holds stays
    EXPECT_THROW(batches_from_frame(body, pool, out), std::runtime_error);
    EXPECT_EQ(out.size(), 1u);
}

// Cut short anywhere, a body is neither kept nor decoded, and reading it anyway is refused
// without a read past its end (each prefix in storage of exactly its size, under ASan).
TEST(BatchFrame, ABodyCutShortAtAnyByteIsRefusedByBoth) {
    const Bytes body = body_of("AA:BB:CC:DD:EE:FF", {batch_of(2), batch_of(0)});
    FramePool pool;
    for (std::size_t n = 0; n < body.size(); ++n) {
        const Bytes prefix(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(recognise_batch_frame(prefix)) << n;
        EXPECT_FALSE(decode_frame_body(prefix)) << n;
        std::vector<SignalBatchPtr> out;
        EXPECT_THROW(batches_from_frame(prefix, pool, out), std::invalid_argument) << n;
        EXPECT_TRUE(out.empty());
    }
}

// Every byte changed in turn: whenever the fast reader keeps the body, the full decode reads
// the same message from it, with the same batches or the same error.
TEST(BatchFrame, ABodyDamagedAtAnyByteIsReadAlikeByBothOrLeftToTheFullDecode) {
    const Bytes body = body_of("AA:BB:CC:DD:EE:FF", {batch_of(1, 200, -3, 0.5), batch_of(0, 70000, 1, 2.0)});
    FramePool pool;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < body.size(); ++at) {
        for (const std::uint8_t mask : {0x01, 0x10, 0x80, 0xff}) {
            Bytes damaged = body;
            damaged[at] ^= mask;
            if (!recognise_batch_frame(damaged)) continue;
            ++kept;
            ASSERT_TRUE(decode_frame_body(damaged)) << at;
            ASSERT_EQ(fast_path(damaged, pool), full_path(damaged, pool)) << "byte " << at << " ^ " << int(mask);
        }
    }
    EXPECT_GT(kept, body.size());  // most damage inside the batch bytes keeps the shape
}

// Integers and floats read as the tree reads them, in every form.
TEST(BatchFrame, NumbersReadAsTheTreeReadsThem) {
    const std::vector<Json> values = {0, 127, 128, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL,
                                      std::numeric_limits<std::uint64_t>::max(), -1, -32, -33, -128, -129, -32768,
                                      -32769, -2147483648LL, -2147483649LL, std::numeric_limits<std::int64_t>::min(),
                                      0.5, -1e300, 1.5f};
    for (const auto& value : values) {
        const auto bytes = Json::to_msgpack(value);
        const Json back = Json::from_msgpack(bytes);
        MsgpackReader as_number(bytes);
        EXPECT_EQ(as_number.number(), back.get<double>()) << value.dump();
        EXPECT_TRUE(as_number.at_end());
        MsgpackReader as_integer(bytes);
        if (back.is_number_integer()) {
            EXPECT_EQ(as_integer.integer(), back.get<std::int64_t>()) << value.dump();
        } else {
            EXPECT_FALSE(as_integer.integer()) << value.dump();
        }
    }
    const auto seven = Json::to_msgpack("7");
    MsgpackReader text(seven);
    EXPECT_FALSE(text.number());
}

// A reader told to keep batch messages hands them over as bytes, everything else decoded, in
// the order sent; its other reads decode a kept message to what was sent.
TEST(BatchFrame, AReaderKeepsBatchMessagesAsBytesAndDecodesTheRest) {
    auto pair = testing::socket_pair();
    SocketQueueWriter writer(pair.a, 16);
    SocketQueueReader reader(pair.b, 16, kDefaultMaxFrameBytes, "reader", kDefaultMaxBufferedBytes,
                             ReaderDrive::by_owner);
    const auto storage = std::make_shared<FrameBuffers>();
    reader.keep_batch_frames(storage);

    const std::vector<SignalBatchPtr> batches{batch_of(2)};
    const Json state{{"type", "state_changed"}, {"device_mac", "B"}, {"state", "Ready"}};
    const Json kept_as_sent{{"type", "signal_batch"}, {"device_mac", "A"}, {"data", batches_to_wire(batches)}};
    std::vector<EncodedFrame> frames(4);
    for (auto* frame : {&frames[0], &frames[2]}) append_batches_frame(frame->bytes, "signal_batch", "A", batches);
    encode_message(state, frames[1]);
    encode_message({{"device_mac", "C"}, {"type", "signal_batch"}, {"data", Json::array()}}, frames[3]);
    ASSERT_EQ(writer.try_put_frames(frames), frames.size());

    std::vector<ChannelMessage> taken;
    // A socketpair holds them all already; a TCP connection may bring them in pieces.
    while (taken.size() < 3 && testing::readable_within(reader.readable_descriptor(), std::chrono::seconds(30)))
        reader.take_many(taken, 3 - taken.size());
    ASSERT_EQ(taken.size(), 3u);
    ASSERT_TRUE(taken[0].frame);
    EXPECT_EQ(taken[0].frame.device_mac(), "A");
    EXPECT_TRUE(taken[0].json.is_null());
    EXPECT_EQ(taken[0].decoded(), kept_as_sent);
    EXPECT_FALSE(taken[1].frame);
    EXPECT_EQ(taken[1].json, state);
    ASSERT_TRUE(taken[2].frame);
    taken.clear();  // the kept frames' storage goes back
    EXPECT_EQ(storage->spares(), 2u);

    const auto last = reader.get(std::chrono::seconds(30));  // not kept in this shape, decoded as it always was
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["device_mac"], "C");
    ASSERT_TRUE(writer.try_put_frames(std::span(frames).first(1)));
    const auto one = reader.get(std::chrono::seconds(30));
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, kept_as_sent);
}

}  // namespace
}  // namespace sensor
