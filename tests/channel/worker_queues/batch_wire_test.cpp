// Batches as "signal_batch" entries: what the schema carries plus the stream anchors.
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/channel/worker_queues/frame_codec.h"

namespace sensor {
namespace {
using Json = nlohmann::ordered_json;

// Two channels of two samples, the second of each marked lost, with varied values so that a
// swapped or dropped field shows up in a comparison. For i = 1, `_rawData` is -14 and `_data` is
// -7.0.
SignalBatch sample_batch() {
    SignalBatch b;
    b._deviceMac = "AA:BB:CC:DD:EE:01";
    b._deviceName = "ZAQ-01";
    b._signalKind = SignalKind::NTF_ECG;
    b._sampleRate = 250.0;
    b._channelCount = 2;
    b._packageSampleCount = 2;
    b.K_ = 0.5;
    b._channelSamples.resize(2);
    for (int ch = 0; ch < 2; ++ch) {
        for (int i = 0; i < 2; ++i) {
            Sample s;
            s._channelIndex = ch;
            s._sampleIndex = 100 + i;
            s._rawData = -7 * (i + 1);
            s._data = -3.5 * (i + 1);
            s._absTimeStampInSec = 1700000000.25 + i * 0.004;
            s._isLost = i == 1;
            b._channelSamples[ch].push_back(s);
        }
    }
    // These three travel as keys of the entry itself, beside the FlatBuffers bytes under "fb".
    b._startTimeStamp = 123456789;
    b._delay = 37;
    b._startTimeSec = 1700000000.125;
    return b;
}

TEST(BatchWire, BatchAndAnchorsSurviveTheFrameRoundTrip) {
    const SignalBatch original = sample_batch();
    const Json msg{{"type", "signal_batch"}, {"device_mac", original._deviceMac},
                   {"data", batches_to_wire(std::vector<SignalBatchPtr>{std::make_shared<SignalBatch>(original)})}};
    // The frame starts with a header of kFrameHeaderBytes; the decoder takes the body alone, so
    // the header is cut off first.
    const auto frame = encode_frame(msg);
    const auto back = decode_frame_body(std::span(frame).subspan(kFrameHeaderBytes));
    ASSERT_TRUE(back);
    SignalBatch read;
    batch_from_wire((*back)["data"][0], read);
    EXPECT_EQ(read, original);
}

// Two kinds of refusal are told apart: an entry of the wrong shape throws invalid_argument, one
// whose "fb" is binary but holds no valid batch throws runtime_error.
TEST(BatchWire, MalformedEntriesAreRefused) {
    const Json good = batch_to_wire(sample_batch());
    // Both helpers alter a fresh copy of `good`, so each case made with them has exactly one thing
    // wrong.
    auto without = [&](const char* key) {
        Json e = good;
        e.erase(key);
        return e;
    };
    auto with = [&](const char* key, Json value) {
        Json e = good;
        e[key] = std::move(value);
        return e;
    };
    const std::vector<Json> shape_errors = {
        Json::array(),           without("fb"),           without("delay"),
        with("fb", "text"),      with("start_timestamp", 1.5), with("start_time_sec", "x"),
    };
    for (const auto& e : shape_errors) {
        SignalBatch into;
        EXPECT_THROW(batch_from_wire(e, into), std::invalid_argument) << e.dump();
    }
    SignalBatch into;
    EXPECT_THROW(batch_from_wire(with("fb", Json::binary({1, 2, 3, 4, 5, 6, 7, 8})), into), std::runtime_error);
    // The writing side refuses too: a null batch in the list throws instead of being skipped.
    EXPECT_THROW(batches_to_wire(std::vector<SignalBatchPtr>{nullptr}), std::invalid_argument);
}

// The application reads a message's list into batches from its pool: a recycled batch that
// held more channels and other anchors comes back holding exactly what was sent.
TEST(BatchWire, ListReadsBackIntoPooledBatchesInOrder) {
    FramePool pool(1);  // one idle batch: the recycled one is handed out first
    // With three channels against the two that are sent, a read that only overwrote channels 0 and
    // 1 would leave the third behind, and 999 would show an anchor not written.
    SignalBatch stale = sample_batch();
    stale._signalKind = SignalKind::NTF_EEG;
    stale._channelCount = 3;
    stale._channelSamples.resize(3, stale._channelSamples[0]);
    stale._startTimeStamp = 999;
    auto recycled = pool.acquire_signal_batch();
    *recycled = stale;
    // Noted before the release moves the pointer away. The address check below proves that the
    // first entry was read into the used batch; a fresh one could pass the equality check without
    // testing reuse.
    const SignalBatch* recycled_address = recycled.get();
    pool.release_signal_batch(std::move(recycled));

    SignalBatch first = sample_batch();
    SignalBatch second = sample_batch();
    second._signalKind = SignalKind::NTF_IMU;
    second._delay = 0;
    second._startTimeSec = 0.0;
    const Json data = batches_to_wire(
        std::vector<SignalBatchPtr>{std::make_shared<SignalBatch>(first), std::make_shared<SignalBatch>(second)});

    const auto batches = batches_from_wire(data, pool);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].get(), recycled_address);
    EXPECT_EQ(*batches[0], first);
    EXPECT_EQ(*batches[1], second);
}

TEST(BatchWire, AMalformedEntryGivesTheListsBatchesBackToThePool) {
    FramePool pool;
    const auto idle_before = pool.idle_signal_batches();  // a full stock: one taken, one back
    // The good entry comes first, so a batch is already taken when the second entry is refused.
    Json data = Json::array({batch_to_wire(sample_batch()), Json{{"fb", "not bytes"}}});
    EXPECT_THROW(batches_from_wire(data, pool), std::invalid_argument);
    EXPECT_EQ(pool.idle_signal_batches(), idle_before);  // the first entry's batch came back
    // A map in place of the list is refused, while an empty list is valid and gives no batches.
    EXPECT_THROW(batches_from_wire(Json{{"fb", 1}}, pool), std::invalid_argument);
    EXPECT_TRUE(batches_from_wire(Json::array(), pool).empty());
}

// The data path writes a "signal_batch" frame straight from its batches; it must be the bytes
// the message would have encoded, across every form of length, integer and float.
TEST(BatchWire, AFrameWrittenFromTheBatchesIsTheEncodedMessageByteForByte) {
    const auto batch_with = [](std::int64_t start, std::int64_t delay, double start_sec, std::size_t samples) {
        auto b = std::make_shared<SignalBatch>(sample_batch());
        b->_startTimeStamp = start;
        b->_delay = delay;
        b->_startTimeSec = start_sec;
        b->_channelSamples[0].resize(samples, b->_channelSamples[0][0]);  // FlatBuffers bytes past 255 and 65535
        return b;
    };
    // Values on both sides of each point where MessagePack changes the integer's width, such as
    // 127 and 128 or -32 and -33: a wrong limit in the direct writer picks another form and the
    // bytes differ.
    const std::vector<std::int64_t> integers = {0,      127,    128,         255,         256,          65535,
                                                65536,  -1,     -32,         -33,         -128,         -129,
                                                -32768, -32769, 4294967295LL, 4294967296LL, -2147483648LL, -2147483649LL,
                                                std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    // nlohmann stores a double in four bytes when no precision is lost: 1.5 fits, 0.1 and 1e40 do
    // not. The direct writer has to make the same choice, also for -0.0, infinity and NaN.
    const std::vector<double> numbers = {0.0, -0.0, 1.5, 0.1, 1700000000.125, 1e40, -3.4028234663852886e38,
                                         std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    std::vector<SignalBatchPtr> batches;
    // Runs `integers` forwards for the start and backwards for the delay, while `numbers` wraps
    // round after 9: i = 0 pairs 0 with the int64 maximum, i = 9 uses 0.0 again.
    for (std::size_t i = 0; i < integers.size(); ++i)
        batches.push_back(batch_with(integers[i], integers[integers.size() - 1 - i], numbers[i % numbers.size()], 2));
    // Together 23 batches; `last(3)` below picks these three.
    for (std::size_t samples : {0, 20, 4000}) batches.push_back(batch_with(1, 2, 3.0, samples));

    struct Case {
        std::string mac;
        std::span<const SignalBatchPtr> list;
    };
    // The address lengths 31, 32, 256 and 70000 each need a different string form, and list counts
    // 15 and 16 lie on either side of the short array form's limit.
    const std::vector<Case> cases = {
        {"AA:BB:CC:DD:EE:01", batches},  // more than 15 entries: a 16-bit array count
        {"", std::span(batches).first(0)},
        {std::string(31, 'm'), std::span(batches).first(1)},
        {std::string(32, 'm'), std::span(batches).last(3)},
        {std::string(256, 'm'), std::span(batches).first(15)},
        {std::string(70000, 'm'), std::span(batches).first(16)},
    };
    for (const auto& c : cases) {
        const Json msg{{"type", "signal_batch"}, {"device_mac", c.mac}, {"data", batches_to_wire(c.list)}};
        std::vector<std::uint8_t> written{9, 9};  // appended after what is there
        append_batches_frame(written, "signal_batch", c.mac, c.list);
        std::vector<std::uint8_t> expected{9, 9};
        append_frame(expected, msg);
        EXPECT_EQ(written, expected) << "mac of " << c.mac.size() << ", " << c.list.size() << " batches";
    }

    // A batch the schema refuses leaves the buffer as it was.
    auto refused = batch_with(0, 0, 0.0, 2);
    refused->_deviceMac = "\xff";  // not UTF-8
    std::vector<std::uint8_t> out{1, 2, 3};
    // The good batch comes first, so the refusal can strike partway through the list; the three
    // bytes already in `out` must still be all it holds.
    const std::vector<SignalBatchPtr> with_refused{batches[0], refused};
    EXPECT_THROW(append_batches_frame(out, "signal_batch", "M", with_refused), std::invalid_argument);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace sensor
