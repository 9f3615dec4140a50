// The pull buffer behind DeviceSession::readSamples(): order across the ring's wrap, channel
// names and units, overflow counted (never silent), a changed layout, off, and the reads that
// reuse a block's memory.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "sensor/app/device_session/sample_buffer.h"
#include "tests/support/batch_fixtures.h"

namespace sensor::device_session {
namespace {

// A 2-channel EEG batch at 10 Hz with stream indexes first .. first + n - 1.
SignalBatchPtr eeg(int64_t first, size_t n, double rate = 10.0, size_t channels = 2) {
    auto b = std::make_shared<SignalBatch>();
    b->_signalKind = SignalKind::NTF_EEG;
    b->_sampleRate = rate;
    for (size_t c = 0; c < channels; ++c) {
        auto& list = b->_channelSamples.emplace_back();
        for (size_t i = 0; i < n; ++i) list.push_back(batch_fixtures::sample(int(c), first + int64_t(i)));
    }
    return b;
}

const BoundTraceLog kLog("AA:BB:CC:DD:EE:FF");

// The stream indexes a block holds, read back from channel 1's values (sample() derives them).
std::vector<int64_t> indexes(const SampleBlock& block) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < block.sampleCount; ++i) {
        const double raw = block.value(1, i) / 0.5;  // channel 1: +-(2000 + index)
        out.push_back(static_cast<int64_t>(raw < 0 ? -raw : raw) - 2000);
    }
    return out;
}

TEST(SampleBuffer, HoldsSamplesByChannelsInArrivalOrderFromReadToRead) {
    SampleBuffer buffer(kLog);
    buffer.set_seconds(1.0);  // 10 samples at 10 Hz
    buffer.on_batches({eeg(0, 6)});
    ASSERT_EQ(buffer.drain().at(SignalKind::NTF_EEG).sampleCount, 6u);
    buffer.on_batches({eeg(6, 4), eeg(10, 4)});  // wraps: positions 6..9, then 0..3
    const SampleBlocks blocks = buffer.drain();
    const SampleBlock& block = blocks.at(SignalKind::NTF_EEG);
    EXPECT_EQ(indexes(block), (std::vector<int64_t>{6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(block.droppedSamples, 0u);
    EXPECT_EQ(block.values[0], batch_fixtures::sample(0, 6)._data);  // samples by channels
    EXPECT_EQ(block.values[1], batch_fixtures::sample(1, 6)._data);
    EXPECT_EQ(block.timestamps[1], batch_fixtures::sample(0, 7)._absTimeStampInSec);
    EXPECT_EQ(block.lost, (std::vector<uint8_t>{0, 0, 1, 0, 0, 1, 0, 0}));  // index % 3 == 2
    EXPECT_EQ(block.channelNames, (std::vector<std::string>{"EEG 1", "EEG 2"}));
    EXPECT_EQ(block.units, (std::vector<std::string>{"uV", "uV"}));
    EXPECT_EQ(block.sampleRate, 10.0);
    EXPECT_TRUE(buffer.drain().empty());  // drained
}

TEST(SampleBuffer, DrainingOneKindLeavesTheOthersHeld) {
    SampleBuffer buffer(kLog);
    buffer.set_seconds(1.0);
    auto imu = eeg(0, 3);
    imu->_signalKind = SignalKind::NTF_IMU;
    buffer.on_batches({eeg(0, 4), imu});
    const auto block = buffer.drain(SignalKind::NTF_EEG);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->kind, SignalKind::NTF_EEG);
    EXPECT_EQ(indexes(*block), (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_FALSE(buffer.drain(SignalKind::NTF_EEG));  // nothing new
    EXPECT_FALSE(buffer.drain(SignalKind::NTF_ECG));  // never held
    buffer.on_batches({eeg(4, 2)});
    const SampleBlocks rest = buffer.drain();
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(indexes(rest.at(SignalKind::NTF_EEG)), (std::vector<int64_t>{4, 5}));
    EXPECT_EQ(rest.at(SignalKind::NTF_IMU).sampleCount, 3u);
}

TEST(SampleBuffer, NamesEachChannelAndItsUnitAsTheExportedFilesDo) {
    SampleBuffer buffer(kLog);
    buffer.set_seconds(1.0);
    auto imu = eeg(0, 2, 10.0, 13);
    imu->_signalKind = SignalKind::NTF_IMU;
    buffer.on_batches({imu});
    const SampleBlock block = buffer.drain().at(SignalKind::NTF_IMU);
    ASSERT_EQ(block.channelNames.size(), 13u);
    ASSERT_EQ(block.units.size(), 13u);
    // One unit per channel: the combined motion kind's blocks are measured in units of their own.
    EXPECT_EQ(block.channelNames[0], "ACC X");
    EXPECT_EQ(block.units[0], "g");
    EXPECT_EQ(block.channelNames[4], "GYRO Y");
    EXPECT_EQ(block.units[4], "deg/s");
    EXPECT_EQ(block.channelNames[6], "EUL Roll");
    EXPECT_EQ(block.units[6], "deg");
    EXPECT_EQ(block.channelNames[12], "QUAT Z");
    EXPECT_EQ(block.units[12], "");
}

TEST(SampleBuffer, AFullRingKeepsTheNewestAndCountsWhatItDropped) {
    SampleBuffer buffer(kLog);
    buffer.set_seconds(1.0);
    buffer.on_batches({eeg(0, 7), eeg(7, 7)});
    const SampleBlock block = buffer.drain().at(SignalKind::NTF_EEG);
    EXPECT_EQ(indexes(block), (std::vector<int64_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(block.droppedSamples, 4u);
    buffer.on_batches({eeg(14, 1)});
    EXPECT_EQ(buffer.drain().at(SignalKind::NTF_EEG).droppedSamples, 0u);  // counted per read
}

// However long a full buffer goes on taking samples, and whatever the batches' sizes against
// its capacity, a read gets the newest in order and the count of all the others.
TEST(SampleBuffer, ALongOverflowKeepsTheNewestInOrderAndCountsEveryOtherSample) {
    struct Case {
        size_t batch, batches;
    };
    for (const Case c : {Case{3, 40}, Case{1, 35}, Case{9, 7}, Case{25, 3}, Case{10, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.batches << " batches of " << c.batch);
        SampleBuffer buffer(kLog);
        buffer.set_seconds(1.0);  // 10 samples
        for (size_t b = 0; b < c.batches; ++b) buffer.on_batches({eeg(int64_t(b * c.batch), c.batch)});
        const SampleBlock block = buffer.drain().at(SignalKind::NTF_EEG);
        const size_t total = c.batch * c.batches;
        std::vector<int64_t> newest(std::min<size_t>(10, total));
        std::iota(newest.begin(), newest.end(), int64_t(total - newest.size()));
        EXPECT_EQ(indexes(block), newest);
        EXPECT_EQ(block.droppedSamples, total - newest.size());
        EXPECT_EQ(block.values.size(), 2 * newest.size());
        EXPECT_EQ(block.timestamps.size(), newest.size());
        EXPECT_EQ(block.lost.size(), newest.size());
    }
}

// The data thread appends while another thread reads: every sample arrives once, in order,
// and a block handed out keeps its values while the buffer goes on filling.
TEST(SampleBuffer, ReadsBesideTheDataThreadGetEverySampleOnceAndKeepTheirOwn) {
    constexpr int64_t kBatches = 2000, kBatch = 5;
    SampleBuffer buffer(kLog);
    buffer.set_seconds(kBatches * kBatch / 10.0);  // room for all: nothing may be dropped
    std::thread data_thread([&] {
        for (int64_t b = 0; b < kBatches; ++b) buffer.on_batches({eeg(b * kBatch, kBatch)});
    });
    std::vector<SampleBlock> blocks;
    uint64_t dropped = 0;
    for (size_t held = 0; held < size_t(kBatches * kBatch);) {
        for (auto& [kind, block] : buffer.drain()) {
            held += block.sampleCount;
            dropped += block.droppedSamples;
            blocks.push_back(std::move(block));
        }
        std::this_thread::yield();
    }
    data_thread.join();
    std::vector<int64_t> all;
    for (const auto& block : blocks) {
        const auto part = indexes(block);  // from channel 1; channel 0 and the times must match
        for (size_t i = 0; i < part.size(); ++i) {
            ASSERT_EQ(block.value(0, i), batch_fixtures::sample(0, part[i])._data);
            ASSERT_EQ(block.timestamps[i], batch_fixtures::sample(0, part[i])._absTimeStampInSec);
        }
        all.insert(all.end(), part.begin(), part.end());
    }
    std::vector<int64_t> expected(kBatches * kBatch);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
    EXPECT_EQ(dropped, 0u);
}

TEST(SampleBuffer, ALayoutChangeDropsTheUnreadSamplesOfTheOldOneAndCountsThem) {
    SampleBuffer buffer(kLog);
    buffer.set_seconds(1.0);
    buffer.on_batches({eeg(0, 3)});
    buffer.on_batches({eeg(0, 2, 20.0, 3)});  // re-initialised: another rate and channel count
    const SampleBlock block = buffer.drain().at(SignalKind::NTF_EEG);
    EXPECT_EQ(block.channelNames.size(), 3u);
    EXPECT_EQ(block.sampleCount, 2u);
    EXPECT_EQ(block.sampleRate, 20.0);
    EXPECT_EQ(block.droppedSamples, 3u);
}

void expect_same(const SampleBlock& reused, const SampleBlock& fresh) {
    EXPECT_EQ(reused.kind, fresh.kind);
    EXPECT_EQ(reused.sampleRate, fresh.sampleRate);
    EXPECT_EQ(reused.channelNames, fresh.channelNames);
    EXPECT_EQ(reused.units, fresh.units);
    EXPECT_EQ(reused.sampleCount, fresh.sampleCount);
    EXPECT_EQ(reused.values, fresh.values);
    EXPECT_EQ(reused.timestamps, fresh.timestamps);
    EXPECT_EQ(reused.lost, fresh.lost);
    EXPECT_EQ(reused.droppedSamples, fresh.droppedSamples);
}

SignalBatchPtr imu(int64_t first, size_t n) {
    auto b = eeg(first, n, 10.0, 3);
    b->_signalKind = SignalKind::NTF_IMU;
    return b;
}

// What arrives between reads, for two buffers fed alike: plain reads, nothing new, an overflow
// (10 samples held at most), a layout change with unread samples, and a kind that comes and goes.
const std::vector<std::vector<SignalBatchPtr>> kBetweenReads = {
    {eeg(0, 4), imu(0, 2)}, {eeg(4, 3)}, {}, {eeg(7, 9), eeg(16, 9), imu(2, 1)}, {eeg(25, 2)},
    {eeg(27, 3), eeg(0, 2, 20.0, 3)}, {eeg(2, 30, 20.0, 3)}, {eeg(32, 1, 20.0, 3), imu(3, 12)}, {}};

// A block passed to each read gets exactly what the plain read gives, and keeps its contents when
// there is nothing new.
TEST(SampleBuffer, AReusedBlockGetsWhatThePlainReadGives) {
    SampleBuffer plain(kLog), reusing(kLog);
    plain.set_seconds(1.0);
    reusing.set_seconds(1.0);
    SampleBlock block;
    for (size_t step = 0; step < kBetweenReads.size(); ++step) {
        SCOPED_TRACE(::testing::Message() << "read " << step);
        plain.on_batches(kBetweenReads[step]);
        reusing.on_batches(kBetweenReads[step]);
        const auto fresh = plain.drain(SignalKind::NTF_EEG);
        const SampleBlock before = block;
        ASSERT_EQ(reusing.drain(SignalKind::NTF_EEG, block), fresh.has_value());
        if (fresh) expect_same(block, *fresh);
        else expect_same(block, before);  // unchanged
    }
    // The other kind was left held in both.
    expect_same(reusing.drain().at(SignalKind::NTF_IMU), plain.drain().at(SignalKind::NTF_IMU));
}

// Every kind's form: the same blocks as drain(), each kind filled in its own entry's memory, and
// the entries of kinds with nothing new removed.
TEST(SampleBuffer, ReusedBlocksOfEveryKindGetWhatThePlainReadGives) {
    SampleBuffer plain(kLog), reusing(kLog);
    plain.set_seconds(1.0);
    reusing.set_seconds(1.0);
    SampleBlocks blocks;
    blocks[SignalKind::NTF_ECG].values.reserve(8);  // a kind never held
    for (size_t step = 0; step < kBetweenReads.size(); ++step) {
        SCOPED_TRACE(::testing::Message() << "read " << step);
        plain.on_batches(kBetweenReads[step]);
        reusing.on_batches(kBetweenReads[step]);
        const SampleBlocks fresh = plain.drain();
        std::map<SignalKind, const double*> handed_in;
        for (const auto& [kind, block] : blocks) handed_in[kind] = block.values.data();
        reusing.drain(blocks);
        ASSERT_EQ(blocks.size(), fresh.size());
        for (const auto& [kind, block] : fresh) {
            ASSERT_TRUE(blocks.count(kind));
            expect_same(blocks.at(kind), block);
        }
        // What a kind got is the memory it filled, never another entry's.
        for (const auto& [kind, block] : blocks)
            for (const auto& [other, memory] : handed_in) {
                if (other != kind && memory) {
                    EXPECT_NE(block.values.data(), memory);
                }
            }
    }
}

// A poller passing the same block: once the room suffices, the memory it hands in on one read
// comes back filled on the next (nothing is allocated).
TEST(SampleBuffer, APollerPassingTheSameBlockIsFilledInTheMemoryItHandedIn) {
    SampleBuffer buffer(kLog);
    buffer.set_seconds(1.0);
    SampleBlock block;
    struct Memory {
        const double* values;
        const double* times;
        const uint8_t* lost;
    };
    std::vector<Memory> handed_in;
    for (int64_t read = 0; read < 6; ++read) {
        SCOPED_TRACE(::testing::Message() << "read " << read);
        buffer.on_batches({eeg(read * 5, 5)});
        handed_in.push_back({block.values.data(), block.timestamps.data(), block.lost.data()});
        ASSERT_TRUE(buffer.drain(SignalKind::NTF_EEG, block));
        EXPECT_EQ(indexes(block), (std::vector<int64_t>{read * 5, read * 5 + 1, read * 5 + 2, read * 5 + 3, read * 5 + 4}));
        EXPECT_EQ(block.values.size(), 10u);
        if (read < 2) continue;  // the first two reads' memory is new
        const Memory& previous = handed_in[size_t(read) - 1];
        EXPECT_EQ(block.values.data(), previous.values);
        EXPECT_EQ(block.timestamps.data(), previous.times);
        EXPECT_EQ(block.lost.data(), previous.lost);
    }
}

// More memory than the buffer ever holds (twice its capacity) is let go of, not kept, whatever
// a reader hands in; memory of another layout is filled in its new one.
TEST(SampleBuffer, HandedInMemoryBeyondWhatTheBufferHoldsIsLetGo) {
    SampleBuffer buffer(kLog);
    buffer.set_seconds(1.0);  // 10 samples x 2 channels
    buffer.on_batches({eeg(0, 3)});
    SampleBlock block;
    block.values.reserve(100000);
    block.timestamps.reserve(100000);
    block.lost.assign(100000, 1);
    ASSERT_TRUE(buffer.drain(SignalKind::NTF_EEG, block));
    buffer.on_batches({eeg(3, 3)});
    ASSERT_TRUE(buffer.drain(SignalKind::NTF_EEG, block));  // what the buffer went on in
    EXPECT_EQ(indexes(block), (std::vector<int64_t>{3, 4, 5}));
    EXPECT_EQ(block.lost, (std::vector<uint8_t>{0, 0, 1}));
    EXPECT_LE(block.values.capacity(), 40u);
    EXPECT_LE(block.timestamps.capacity(), 20u);
    EXPECT_LE(block.lost.capacity(), 20u);
    // Memory of another layout (room for 20 values, 3 channels wanted) is filled in the kind's.
    SampleBlock narrow;
    narrow.values.reserve(20);
    narrow.timestamps.reserve(20);
    narrow.lost.reserve(20);
    buffer.on_batches({eeg(0, 4, 10.0, 3)});
    ASSERT_TRUE(buffer.drain(SignalKind::NTF_EEG, narrow));
    buffer.on_batches({eeg(4, 9, 10.0, 3)});
    ASSERT_TRUE(buffer.drain(SignalKind::NTF_EEG, block));
    EXPECT_EQ(indexes(block), (std::vector<int64_t>{4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(block.values.size(), 27u);
    EXPECT_EQ(block.value(2, 8), batch_fixtures::sample(2, 12)._data);
}

TEST(SampleBuffer, OffTakesNothingAndSwitchingOffDropsWhatItHeld) {
    SampleBuffer buffer(kLog);
    EXPECT_FALSE(buffer.enabled());
    buffer.on_batches({eeg(0, 3)});
    EXPECT_TRUE(buffer.drain().empty());
    buffer.set_seconds(1.0);
    buffer.on_batches({eeg(0, 3)});
    buffer.set_seconds(0);
    EXPECT_FALSE(buffer.enabled());
    EXPECT_TRUE(buffer.drain().empty());
}

TEST(SampleBuffer, ALengthBeyondTheBoundIsBoundedAndNaNSwitchesItOff) {
    SampleBuffer buffer(kLog);
    for (const double seconds : {1e18, std::numeric_limits<double>::infinity()}) {
        buffer.set_seconds(seconds);
        EXPECT_EQ(buffer.seconds(), SampleBuffer::kMaxSeconds);
        buffer.on_batches({eeg(0, 5)});  // sized from the bounded length: all kept
        EXPECT_EQ(buffer.drain().at(SignalKind::NTF_EEG).sampleCount, 5u);
    }
    buffer.on_batches({eeg(0, 3, std::numeric_limits<double>::infinity())});  // a rate no size holds
    EXPECT_EQ(buffer.drain().at(SignalKind::NTF_EEG).sampleCount, 3u);
    buffer.set_seconds(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(buffer.enabled());
    EXPECT_EQ(buffer.seconds(), 0.0);
}

}  // namespace
}  // namespace sensor::device_session
