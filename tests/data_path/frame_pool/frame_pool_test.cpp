/*
 * Checks that a FramePool recycles batches, sample storage and byte buffers in the order they were
 * returned, keeps each kind within its cap and hands objects out clean. Most tests stock one kind
 * and set the others to 0, then follow the idle counts and compare addresses to tell recycled
 * objects from new ones. A cycle test then runs all kinds together through serialising and reading
 * back, and the last test covers the ring on its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "sensor/base/common_tools/fifo_ring.h"
#include "sensor/data_path/frame_pool/frame_pool.h"

namespace {

using sensor::FramePool;
using sensor::Sample;
using sensor::SignalBatch;
using sensor::SignalBatchPtr;

// Capacity and size are set separately because the pool counts idle storage by capacity, while
// size shows whether a vector was emptied. The totals expected below rely on reserve giving
// exactly the capacity asked for.
std::vector<Sample> channel_with_capacity(size_t capacity, size_t filled) {
    std::vector<Sample> ch;
    ch.reserve(capacity);
    for (size_t i = 0; i < filled; ++i) {
        Sample s;
        s._rawData = static_cast<int64_t>(i) + 1;
        ch.push_back(s);
    }
    return ch;
}

TEST(FramePoolStock, BuiltUpFront) {
    struct Case {
        FramePool pool;
        size_t batches, samples, buffers;
    };
    // The arguments are batch slots, total sample capacity, buffer slots and bytes per buffer.
    // Negative counts stock nothing, just as 0 does.
    Case cases[] = {
        {FramePool(), 32, 256, 32},
        {FramePool(32, 1024, 32, 8192), 32, 1024, 32},  // 1024 samples in all, not per batch
        {FramePool(0, 0, 0, 0), 0, 0, 0},
        {FramePool(-1, -5, -2, 16), 0, 0, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.pool.idle_signal_batches(), c.batches);
        EXPECT_EQ(c.pool.idle_sample_capacity(), c.samples);
        EXPECT_EQ(c.pool.idle_flatbuffers(), c.buffers);
    }
}

TEST(FramePoolBatches, OldestFirstAndCapped) {
    FramePool pool;  // 32 batch slots
    std::vector<SignalBatchPtr> out;
    for (int i = 0; i < 33; ++i) out.push_back(pool.acquire_signal_batch());
    EXPECT_EQ(pool.idle_signal_batches(), 0u);
    for (const auto& b : out) ASSERT_NE(b, nullptr);
    // out still owns all 33 batches, so no address can be reused and a repeated pointer would mean
    // one batch was handed out twice.
    std::vector<SignalBatch*> distinct;
    for (const auto& b : out) distinct.push_back(b.get());
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end()) << "the 33rd is a new batch";

    for (auto& b : out) pool.release_signal_batch(b);
    EXPECT_EQ(pool.idle_signal_batches(), 32u) << "the 33rd is let go";
    // out keeps its own references after the release, which keeps the addresses comparable. Taking
    // all 32 also leaves the pool empty for the next step.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(pool.acquire_signal_batch(), out[static_cast<size_t>(i)]) << i;

    // Released A then B into an empty pool: A comes out first.
    pool.release_signal_batch(out[5]);
    pool.release_signal_batch(out[2]);
    EXPECT_EQ(pool.acquire_signal_batch(), out[5]);
    EXPECT_EQ(pool.acquire_signal_batch(), out[2]);
    pool.release_signal_batch(nullptr);
    EXPECT_EQ(pool.idle_signal_batches(), 0u);
}

TEST(FramePoolBatches, HandedOutInConstructedState) {
    FramePool pool(2, 0, 0, 0);
    SignalBatchPtr a = pool.acquire_signal_batch();
    pool.release_signal_batch(a);
    a->_deviceMac = "changed while idle";  // a holder that broke the rules
    a->_channelSamples = {{Sample{}}};
    a->_lastPackageCounter = -1;
    // The queue holds the untouched batch first, then a. Removing the first makes the next acquire
    // return the altered one, so the comparison shows that the reset happens on hand-out and not
    // only on release.
    pool.acquire_signal_batch();  // the other idle batch
    EXPECT_EQ(*pool.acquire_signal_batch(), SignalBatch{});
}

TEST(FramePoolBatches, ReleasingALargerBatchThanTheFreeRoom) {
    FramePool pool(1, 100, 0, 0);
    while (pool.idle_sample_capacity() > 0) pool.acquire_channel();  // empty the sample storage

    SignalBatchPtr kept_batch = pool.acquire_signal_batch();
    pool.release_signal_batch(kept_batch);  // batch pool now full (1 slot)
    auto batch = std::make_shared<SignalBatch>();
    batch->_deviceMac = "AA";
    batch->_channelSamples.push_back(channel_with_capacity(60, 60));
    batch->_channelSamples.push_back(channel_with_capacity(50, 10));  // would overflow: dropped
    batch->_channelSamples.push_back(channel_with_capacity(30, 30));
    const Sample* first_storage = batch->_channelSamples[0].data();
    pool.release_signal_batch(batch);

    // Traced against the cap of 100: 60 fits and leaves 40, 50 does not fit and is skipped, 30
    // still fits, giving 90. A channel that is too large does not stop later ones from being kept.
    EXPECT_EQ(pool.idle_sample_capacity(), 90u) << "channels kept in order while they fit";
    EXPECT_EQ(*batch, SignalBatch{}) << "emptied and reset although the full batch pool lets it go";
    EXPECT_EQ(pool.idle_signal_batches(), 1u);
    EXPECT_NE(pool.acquire_signal_batch(), batch);

    std::vector<Sample> reused = pool.acquire_channel();
    EXPECT_EQ(reused.data(), first_storage) << "oldest storage first";
    EXPECT_TRUE(reused.empty());
    EXPECT_EQ(pool.idle_sample_capacity(), 30u);
}

TEST(FramePoolSamples, AcquireAndReleaseStorage) {
    FramePool pool(0, 8, 0, 0);
    EXPECT_EQ(pool.acquire_sample(), Sample{});
    EXPECT_TRUE(pool.acquire_samples(0).empty());
    EXPECT_TRUE(pool.acquire_samples(-3).empty());
    EXPECT_EQ(pool.idle_sample_capacity(), 8u) << "an empty request takes no storage";

    std::vector<Sample> five = pool.acquire_samples(5);
    EXPECT_EQ(five, std::vector<Sample>(5)) << "constructed samples";
    EXPECT_EQ(pool.idle_sample_capacity(), 0u) << "built in the idle storage";

    // Marks a sample so that leftover contents would show up when this storage is reused below.
    five[0]._rawData = 3;
    pool.release_samples(std::move(five));
    EXPECT_EQ(pool.idle_sample_capacity(), 8u);
    EXPECT_EQ(pool.acquire_samples(2), std::vector<Sample>(2)) << "reused storage holds reset samples";

    std::vector<Sample> big = channel_with_capacity(20, 20);
    pool.release_samples(std::move(big));
    // std::move only offers the vector; the pool takes its contents only when it keeps the
    // storage, so a refused vector can still be read.
    EXPECT_EQ(big.size(), 20u) << "storage that does not fit is left with its owner";
    // The acquire of 2 samples took the whole storage of 8 with it, and the vector of 20 exceeds
    // the cap of 8, so nothing is idle.
    EXPECT_EQ(pool.idle_sample_capacity(), 0u);

    FramePool none(0, 0, 0, 0);
    std::vector<Sample> small = channel_with_capacity(4, 4);
    none.release_samples(std::move(small));
    EXPECT_EQ(small.size(), 4u) << "a cap of 0 takes nothing back";
}

TEST(FramePoolBuffers, IdleThenNewAndCapped) {
    FramePool pool(0, 0, 2, 16);
    std::vector<uint8_t> a = pool.acquire_flatbuffer();
    std::vector<uint8_t> b = pool.acquire_flatbuffer();
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(b.empty());
    // Idle buffers come out empty but a new one comes out with 16 zero bytes, so a caller cannot
    // rely on the size it receives.
    EXPECT_EQ(pool.acquire_flatbuffer(), std::vector<uint8_t>(16, 0)) << "new once the idle ones are gone";

    a.assign({1, 2, 3});
    // Read after assign, which may itself move the storage.
    const uint8_t* storage = a.data();
    pool.release_flatbuffer(std::move(a));
    std::vector<uint8_t> c = {9, 9};
    pool.release_flatbuffer(std::move(c));
    std::vector<uint8_t> d = {7, 7, 7};
    pool.release_flatbuffer(std::move(d));
    EXPECT_EQ(d, (std::vector<uint8_t>{7, 7, 7})) << "a full pool leaves the buffer untouched";
    EXPECT_EQ(pool.idle_flatbuffers(), 2u);
    std::vector<uint8_t> again = pool.acquire_flatbuffer();
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.data(), storage) << "emptied, storage kept";
}

TEST(FramePoolBuffers, NegativeSizeFailsWhereABufferIsMade) {
    // With one slot the constructor has to build a buffer and throws at once. With no slots
    // construction succeeds, and the failure waits until acquire has to make one.
    EXPECT_THROW(FramePool(0, 0, 1, -1), std::length_error);
    FramePool no_slots(0, 0, 0, -1);
    EXPECT_THROW(no_slots.acquire_flatbuffer(), std::length_error);
}

// The data path's cycle: cut batch serialised into a pooled buffer and released,
// bytes read back into a pooled batch, which is released in turn. Once stocked,
// the cycle runs on recycled batches, channel storage and buffers.
TEST(FramePoolCycle, SteadyStateReusesEverything) {
    FramePool pool(4, 1024, 2, 256);
    std::vector<const Sample*> storage_seen;
    std::vector<const SignalBatch*> batches_seen;
    for (int round = 0; round < 6; ++round) {
        SignalBatchPtr cut = pool.acquire_signal_batch();
        for (int c = 0; c < 4; ++c) {
            // The reference is valid only until the next emplace_back, which may move the
            // channels, so each pass takes a new one.
            auto& ch = cut->_channelSamples.emplace_back(pool.acquire_channel());
            for (int i = 0; i < 25; ++i) {
                Sample s = pool.acquire_sample();
                s._channelIndex = c;
                // Indexes differ between rounds, 50 to 74 in round 2 for example, so samples left
                // over from an earlier round would fail the comparison.
                s._sampleIndex = round * 25 + i;
                ch.push_back(s);
            }
        }
        std::vector<uint8_t> bytes = pool.acquire_flatbuffer();
        cut->to_flatbuffers(bytes);
        // The copy must be taken before the release, which resets the batch.
        const SignalBatch expected = *cut;
        pool.release_signal_batch(cut);

        SignalBatchPtr back = pool.acquire_signal_batch();
        SignalBatch::from_flatbuffers_pooled(bytes, *back, &pool);
        pool.release_flatbuffer(std::move(bytes));
        ASSERT_EQ(*back, expected);
        // Each round takes two of the four batches, oldest first, and only the one read into is
        // recorded. Rounds 0 and 1 record the second and the fourth; round 2 gets the second
        // again, so repeats can be expected only from there on.
        if (round >= 2) {
            EXPECT_NE(std::find(batches_seen.begin(), batches_seen.end(), back.get()), batches_seen.end());
            for (const auto& ch : back->_channelSamples) {
                EXPECT_NE(std::find(storage_seen.begin(), storage_seen.end(), ch.data()), storage_seen.end())
                    << "round " << round;
            }
        }
        batches_seen.push_back(back.get());
        for (const auto& ch : back->_channelSamples) storage_seen.push_back(ch.data());
        pool.release_signal_batch(back);
    }
}

}  // namespace

namespace {

// The pool's queues: order must survive growing while the ring has wrapped.
TEST(FramePoolRing, GrowsWhileWrappedKeepingOrder) {
    sensor::FifoRing<int> ring;
    // Consecutive integers make next_out the expected value at every pop. After five pops only 5
    // is left; 6 to 35 then join it, making 31 entries that must drain in order.
    int next_in = 0, next_out = 0;
    for (int i = 0; i < 6; ++i) ring.push_back(next_in++);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ring.pop_front(), next_out++);
    for (int i = 0; i < 30; ++i) ring.push_back(next_in++);  // wraps, then grows twice
    EXPECT_EQ(ring.size(), 31u);
    while (!ring.empty()) EXPECT_EQ(ring.pop_front(), next_out++);
    EXPECT_EQ(next_out, next_in);
}

}  // namespace
