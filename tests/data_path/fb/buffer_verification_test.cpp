// Every buffer is verified before it is read: malformed bytes are refused, and no
// input, however damaged, makes the reader touch memory outside the buffer (the
// sanitizer build turns any such read into a failure).
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "sensor/data_path/fb/signal_batch_reader.h"
#include "kelvana/signal_batch.h"
#include "tests/support/batch_fixtures.h"

namespace {

using sensor::SignalBatch;
using Bytes = std::vector<uint8_t>;

// Channels of 1, 2 and 3 samples: six in all.
SignalBatch sample_batch() { return batch_fixtures::configured_batch({1, 2, 3}); }

TEST(BufferVerification, MalformedBuffersAreRefused) {
    const Bytes good = sample_batch().to_flatbuffers();
    struct Case {
        const char* name;
        Bytes bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"shorter than the root offset", {0x04, 0x00, 0x00}},
        {"root offset past the end", {0x40, 0x00, 0x00, 0x00, 0, 0, 0, 0}},
        {"root offset near 4 GiB", {0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
    };
    Bytes bad_vtable = good;  // table's vtable offset pointing far outside
    const uint32_t root = bad_vtable[0] | bad_vtable[1] << 8;
    const int32_t far = 0x7FFFFFF0;
    std::memcpy(&bad_vtable[root], &far, sizeof far);
    cases.push_back({"vtable outside", bad_vtable});

    for (const auto& c : cases) {
        EXPECT_THROW(sensor::fb::verified_root(c.bytes), std::runtime_error) << c.name;
        EXPECT_THROW(SignalBatch::from_flatbuffers(c.bytes), std::runtime_error) << c.name;
    }
    // The samples vector is written first, so it ends the buffer: every cut loses part of it.
    for (size_t len = 0; len < good.size(); ++len) {
        const Bytes cut(good.begin(), good.begin() + static_cast<long>(len));
        EXPECT_THROW(SignalBatch::from_flatbuffers(cut), std::runtime_error) << "length " << len;
    }
}

TEST(BufferVerification, DamagedBytesNeverReadOutside) {
    const Bytes good = sample_batch().to_flatbuffers();
    size_t refused = 0, read = 0;
    for (size_t at = 0; at < good.size(); ++at) {
        for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x80}, uint8_t(good[at] ^ 0x01)}) {
            Bytes damaged = good;
            damaged[at] = value;
            try {
                const SignalBatch b = SignalBatch::from_flatbuffers(damaged);
                size_t samples = 0;
                for (const auto& ch : b._channelSamples) samples += ch.size();
                EXPECT_LE(samples, 6u) << "never more samples than the vector holds";
                ++read;
            } catch (const std::exception&) {
                ++refused;
            }
        }
    }
    // Both outcomes occur: damage to values reads back, damage to structure is refused.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(read, 0u);
}

TEST(BufferVerification, BufferInsideALargerOne) {
    const Bytes good = sample_batch().to_flatbuffers();
    const SignalBatch expected = SignalBatch::from_flatbuffers(good);

    Bytes larger(16, 0xEE);
    larger.insert(larger.end(), good.begin(), good.end());
    const std::span<const uint8_t> at16(larger.data() + 16, good.size());
    EXPECT_EQ(sensor::fb::verified_root(at16).lastPackageCounter(), sample_batch()._lastPackageCounter);
    EXPECT_EQ(SignalBatch::from_flatbuffers(at16), expected);

    // Off the 8-byte grid the accessors cannot read in place; the batch reader copies.
    Bytes odd(3, 0xEE);
    odd.insert(odd.end(), good.begin(), good.end());
    const std::span<const uint8_t> at3(odd.data() + 3, good.size());
    EXPECT_THROW(sensor::fb::verified_root(at3), std::invalid_argument);
    EXPECT_EQ(SignalBatch::from_flatbuffers(at3), expected);
}

}  // namespace
