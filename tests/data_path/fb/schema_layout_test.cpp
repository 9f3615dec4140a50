// Wire layout of the batch schema, checked against bytes written out by hand.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "sensor/data_path/fb/signal_batch_reader.h"
#include "kelvana/signal_batch.h"

// put copies values in the host's own byte order, so a big-endian host would write every
// multi-byte field of the hand-made tables reversed.
static_assert(std::endian::native == std::endian::little, "fixtures are written little-endian");

namespace {

using sensor::SignalBatch;
using sensor::SignalKind;
using Bytes = std::vector<uint8_t>;

// Writes value at a byte offset, first growing the buffer with zero bytes if it ends too early.
// Call sites spell out T because it fixes the width written: put<uint16_t> at 8 touches bytes 8
// and 9 only, whatever the type of the argument.
template <typename T>
void put(Bytes& b, size_t at, T value) {
    if (b.size() < at + sizeof value) b.resize(at + sizeof value);
    std::memcpy(&b[at], &value, sizeof value);
}

TEST(SchemaLayout, SampleStructBytes) {
    SignalBatch batch;
    sensor::Sample a;
    a._absTimeStampInSec = 1.5;
    a._channelIndex = 2;
    // Four different bytes expose the byte order: the expected dump holds them as 04 03 02 01.
    a._sampleIndex = 0x01020304;
    a._rawData = -1;
    a._data = 0.1;
    a._impedance = 1.0;
    a._saturation = -2.0;
    a._isLost = true;
    sensor::Sample b;
    b._channelIndex = 2;
    b._sampleIndex = 7;
    b._rawData = 0x7FFFFFFF;
    batch._channelSamples = {{a, b}};
    const Bytes buf = batch.to_flatbuffers();

    const auto& root = sensor::fb::verified_root(buf);
    ASSERT_NE(root.samples(), nullptr);
    ASSERT_EQ(root.samples()->size(), 2u);
    const uint8_t* first = root.samples()->Data();
    EXPECT_EQ((first - buf.data()) % 8, 0) << "structs start on an 8-byte boundary";

    const Bytes expected_a = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F,  // absTimeStampInSec 1.5
        0x02, 0x00, 0x00, 0x00,                          // channelIndex 2
        0x04, 0x03, 0x02, 0x01,                          // sampleIndex 0x01020304
        0xFF, 0xFF, 0xFF, 0xFF,                          // rawData -1
        0xCD, 0xCC, 0xCC, 0x3D,                          // data 0.1 as float32
        0x00, 0x00, 0x80, 0x3F,                          // impedance 1.0
        0x00, 0x00, 0x00, 0xC0,                          // saturation -2.0
        0x01,                                            // isLost
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // padding
    };
    const Bytes expected_b = {
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x02, 0x00, 0x00, 0x00,                          //
        0x07, 0x00, 0x00, 0x00,                          //
        0xFF, 0xFF, 0xFF, 0x7F,                          // rawData INT32_MAX
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00,                                            // isLost false
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(Bytes(first, first + 40), expected_a);
    EXPECT_EQ(Bytes(first + 40, first + 80), expected_b) << "second sample follows 40 bytes later";

    // Any nonzero isLost byte reads as true.
    Bytes patched = buf;
    // isLost sits at offset 32 of the struct: 8 bytes of time stamp plus six 4-byte fields. first
    // points into buf, so its distance from buf.data() locates the same byte in the copy.
    patched[static_cast<size_t>(first - buf.data()) + 32] = 0x02;
    const SignalBatch back = SignalBatch::from_flatbuffers(patched);
    EXPECT_TRUE(back._channelSamples[0][0]._isLost);
    EXPECT_FALSE(back._channelSamples[0][1]._isLost);
}

// A table written by hand: root offset, a vtable with `slots` entries, then the
// table with lastPackageCounter (slot 3), K (slot 14), channelMask (slot 10) and
// signalKind (slot 2). With fewer than 15 slots the vtable ends before K's entry.
Bytes hand_table(int slots) {
    Bytes b;
    // The largest vtable used, 17 slots, takes 4 + 34 = 38 bytes and ends at 46, so a table at 48
    // clears it and is 8-byte aligned. That also aligns the 8-byte fields at 56 and 64.
    const uint16_t vtable = 8, table = 48;
    put<uint32_t>(b, 0, table);
    // A vtable starts with its own size and the table's size, two bytes each, followed by a
    // two-byte entry per slot: 17 slots give 38 bytes, 4 slots give 12.
    put<uint16_t>(b, vtable, static_cast<uint16_t>(4 + 2 * slots));
    // The last field is one byte at offset 24, hence 25.
    put<uint16_t>(b, vtable + 2, 25);  // table size
    // An entry of 0 marks the field as absent; the entry calls below fill in only the four fields
    // that are stored.
    for (int s = 0; s < slots; ++s) put<uint16_t>(b, vtable + 4 + 2 * s, 0);
    // Skips slots the vtable does not have. With 4 slots, the entry for slot 10 would land at 8 +
    // 4 + 20 = 32, past the vtable's declared end at 20.
    auto entry = [&](int slot, uint16_t offset) {
        if (slot < slots) put<uint16_t>(b, vtable + 4 + 2 * slot, offset);
    };
    entry(2, 24);
    entry(3, 4);
    entry(10, 16);
    entry(14, 8);
    // A table begins with the signed distance back to its vtable, here 48 - 8 = 40, which a reader
    // subtracts from the table's position.
    put<int32_t>(b, table, table - vtable);
    put<int32_t>(b, table + 4, -1);
    put<double>(b, table + 8, 2.5);
    put<uint64_t>(b, table + 16, std::numeric_limits<uint64_t>::max());
    put<uint8_t>(b, table + 24, 24);
    b.resize(80);
    return b;
}

TEST(SchemaLayout, FieldSlotsOfHandWrittenTable) {
    const SignalBatch full = SignalBatch::from_flatbuffers(hand_table(17));
    EXPECT_EQ(full._signalKind, SignalKind::NTF_PPG);
    EXPECT_EQ(full._lastPackageCounter, -1);
    EXPECT_EQ(full._channelMask, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(full.K_, 2.5);
    EXPECT_EQ(full._deviceMac, "");
    EXPECT_EQ(full._packageIndexLength, 0) << "an absent field reads as the schema default, not the batch's";
    EXPECT_TRUE(full._channelSamples.empty());

    // vtable shorter than the entries of slots 10 and 14: those fields are absent.
    const SignalBatch short_vt = SignalBatch::from_flatbuffers(hand_table(4));
    // Slots 2 and 3 are the last entries of a 4-slot vtable, so these two fields are still found.
    // The bytes of K and channelMask are in the table as before, but no entry leads to them.
    EXPECT_EQ(short_vt._lastPackageCounter, -1);
    EXPECT_EQ(short_vt._signalKind, SignalKind::NTF_PPG);
    EXPECT_EQ(short_vt._channelMask, 0u);
    EXPECT_EQ(short_vt.K_, 0.0);
}

// The builder drops a scalar equal to its schema default, so setting every scalar to zero must
// give the same bytes as setting nothing.
TEST(SchemaLayout, DefaultsAreNeverStored) {
    flatbuffers::FlatBufferBuilder none;
    none.Finish(sensor::fb::SignalBatchBuilder(none).Finish());

    flatbuffers::FlatBufferBuilder zeros;
    sensor::fb::SignalBatchBuilder t(zeros);
    t.add_signalKind(sensor::fb::SignalKind::NONE);
    t.add_lastPackageCounter(0);
    t.add_lastPackageIndex(0);
    t.add_lostPackageCount(0);
    t.add_resolutionBits(0);
    t.add_resolutionSigned(0);
    t.add_sampleRate(0.0f);
    t.add_channelCount(0);
    t.add_channelMask(0);
    t.add_minPackageSampleCount(0);
    t.add_packageSampleCount(0);
    t.add_packageIndexLength(0);
    t.add_K(0.0);
    zeros.Finish(t.Finish());

    const Bytes a(none.GetBufferPointer(), none.GetBufferPointer() + none.GetSize());
    const Bytes b(zeros.GetBufferPointer(), zeros.GetBufferPointer() + zeros.GetSize());
    EXPECT_EQ(a, b);
    const auto& root = sensor::fb::verified_root(a);
    const auto* table = flatbuffers::GetRoot<flatbuffers::Table>(a.data());
    // Slot n has its entry at 4 + 2n, so 4 to 36 covers slots 0 to 16, the whole table.
    for (uint16_t vt = 4; vt <= 36; vt += 2) EXPECT_FALSE(table->CheckField(vt)) << "vtable entry " << vt;
    EXPECT_EQ(root.deviceMac(), nullptr);
    EXPECT_EQ(root.samples(), nullptr);
    EXPECT_EQ(root.samplesPerChannel(), nullptr);
}

TEST(SchemaLayout, KindByteIsCarriedRaw) {
    // The schema carries any byte; only the batch reader insists on a SignalKind member.
    for (uint8_t raw : {uint8_t{24}, uint8_t{255}}) {
        flatbuffers::FlatBufferBuilder fbb;
        sensor::fb::SignalBatchBuilder t(fbb);
        t.add_signalKind(static_cast<sensor::fb::SignalKind>(raw));
        fbb.Finish(t.Finish());
        const Bytes buf(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
        // Verification checks structure, not enum membership, so both bytes must pass it and come
        // back unchanged.
        EXPECT_EQ(static_cast<uint8_t>(sensor::fb::verified_root(buf).signalKind()), raw);
    }
}

}  // namespace
