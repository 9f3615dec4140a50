/*
 * Checks that a batch written to bytes reads back with the values the schema can hold, and that
 * values it cannot hold are refused. Most tests build a batch, often from the shared fixtures,
 * write it with to_flatbuffers and compare what from_flatbuffers returns. Others inspect the
 * verified buffer to tell an absent field from an empty one, or assemble buffers by hand whose
 * parts disagree. fit_to_schema is held to the write and read pair, in values as well as in
 * refusal texts. The anchors are not in the schema, so comparisons level them on both sides first.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sensor/data_path/fb/signal_batch_reader.h"
#include "sensor/data_path/frame_pool/frame_pool.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/signal_batch/schema_fit.h"
#include "tests/support/batch_fixtures.h"

namespace {

using sensor::Sample;
using sensor::SignalBatch;
using sensor::SignalKind;
using Bytes = std::vector<uint8_t>;
using batch_fixtures::channels;
using batch_fixtures::configured_batch;
using batch_fixtures::sample;

// The fixture mixes filled and empty channels, so the lengths have to come back as well as the
// samples; an empty channel in the middle would shift the third one if it were dropped.
TEST(BatchSerialise, RoundTripOfEveryField) {
    SignalBatch source = configured_batch();  // channels of 3, 0 and 5 samples
    source._lastPackageCounter = -1;          // a cleared gate's mark survives too
    const Bytes bytes = source.to_flatbuffers();

    SignalBatch back = SignalBatch::from_flatbuffers(bytes);
    EXPECT_EQ(back, batch_fixtures::without_anchors(source)) << "the anchors are not carried: reset values";
    // An ASSERT, because the lines below index up to channel 2, position 4, and must not run on a
    // shorter list.
    ASSERT_EQ(back._channelSamples.size(), 3u);
    EXPECT_EQ(back._channelSamples[1].size(), 0u);
    EXPECT_EQ(back._channelSamples[2][4]._channelIndex, 2);
    // Numbering starts at 100 in the channel, so position 4 holds 104.
    EXPECT_EQ(back._channelSamples[2][4]._sampleIndex, 104);
}

// The inputs are values a single cannot hold exactly, so each expected number is the rounded one;
// the fields that keep their full width are checked beside them.
TEST(BatchSerialise, Float32FieldsRoundToNearestSingle) {
    SignalBatch b;
    b._sampleRate = 333.3;
    Sample s;
    s._data = 0.1;
    s._impedance = -1e-3;
    // Singles are 2 apart in this range, so the value lies midway between 16777216 and 16777218,
    // and the tie goes to the even significand, 16777216.
    s._saturation = 16777217.0;  // 2^24 + 1 rounds to even
    s._absTimeStampInSec = 1700000000.123456789;
    s._rawData = std::numeric_limits<int32_t>::min();
    s._sampleIndex = std::numeric_limits<int32_t>::max();
    b._channelSamples = {{s}};
    b.K_ = 0.1;
    const SignalBatch back = SignalBatch::from_flatbuffers(b.to_flatbuffers());

    // The single nearest to 333.3, written out as a double. Comparing with 333.3 itself would
    // fail.
    EXPECT_EQ(back._sampleRate, 333.29998779296875);
    const Sample& r = back._channelSamples.at(0).at(0);
    EXPECT_EQ(r._data, 0.100000001490116119384765625);
    EXPECT_EQ(r._impedance, static_cast<double>(-1e-3f));
    EXPECT_EQ(r._saturation, 16777216.0);
    // As a single, a time of this size would move in steps of 128 seconds, so the time stamp has
    // to stay a double.
    EXPECT_EQ(std::memcmp(&r._absTimeStampInSec, &s._absTimeStampInSec, sizeof(double)), 0) << "bit for bit";
    EXPECT_EQ(back.K_, 0.1) << "K travels as a double";
    EXPECT_EQ(r._rawData, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(r._sampleIndex, std::numeric_limits<int32_t>::max());

    // 250 has an exact single, so common rates come back unchanged.
    SignalBatch exact;
    exact._sampleRate = 250.0;
    EXPECT_EQ(SignalBatch::from_flatbuffers(exact.to_flatbuffers())._sampleRate, 250.0);

    // Beyond FLT_MAX but below the midpoint to the next power of two a value still
    // rounds to FLT_MAX and is kept; from the midpoint on it would be an infinity and is
    // refused.
    constexpr double MIDPOINT = 0x1.ffffffp127;
    SignalBatch edge;
    edge._channelSamples = {{Sample{}}};
    // The largest double below the midpoint, the last value that still rounds down to FLT_MAX. The
    // rate takes the same limit on the negative side.
    edge._channelSamples[0][0]._data = std::nextafter(MIDPOINT, 0.0);
    edge._sampleRate = -std::nextafter(MIDPOINT, 0.0);
    const SignalBatch rounded = SignalBatch::from_flatbuffers(edge.to_flatbuffers());
    EXPECT_EQ(rounded._channelSamples[0][0]._data, FLT_MAX);
    EXPECT_EQ(rounded._sampleRate, -FLT_MAX);
    // Only the sample changes. The rate keeps the value accepted above, so the refusal can come
    // only from the sample.
    edge._channelSamples[0][0]._data = MIDPOINT;
    EXPECT_THROW(edge.to_flatbuffers(), std::out_of_range);
}

// A reader that merged absent and empty would turn three empty channels into none, or the reverse.
// The table says which of the two vectors must be in the buffer for each shape.
TEST(BatchSerialise, AbsentAndEmptyAreKeptApart) {
    struct Case {
        const char* name;
        std::vector<std::vector<Sample>> channels;
        bool has_samples, has_counts;
    };
    const Case cases[] = {
        {"no channel lists", {}, false, false},
        {"three empty channel lists", {{}, {}, {}}, false, true},
        {"one sample", channels({1}), true, true},
    };
    // Three empty lists leave no samples to store, yet their counts are stored, which lets the
    // reader rebuild three lists. With no lists, both vectors are absent.
    for (const auto& c : cases) {
        SignalBatch b;
        b._channelSamples = c.channels;
        const Bytes bytes = b.to_flatbuffers();
        const auto& root = sensor::fb::verified_root(bytes);
        EXPECT_EQ(root.samples() != nullptr, c.has_samples) << c.name;
        EXPECT_EQ(root.samplesPerChannel() != nullptr, c.has_counts) << c.name;
        EXPECT_EQ(root.deviceMac(), nullptr) << "empty text is not written";
        EXPECT_EQ(root.deviceName(), nullptr);
        EXPECT_EQ(SignalBatch::from_flatbuffers(bytes), b) << c.name;
    }
}

TEST(BatchSerialise, ZeroScalarsAreAbsent) {
    const Bytes bytes = SignalBatch{}.to_flatbuffers();
    // Called for its check alone, before the table is read without one below.
    sensor::fb::verified_root(bytes);
    // Generated tables inherit flatbuffers::Table privately, so the buffer is viewed as a plain
    // Table to reach CheckField. A getter would not do here, since it returns the default for an
    // absent scalar.
    const auto* root = flatbuffers::GetRoot<flatbuffers::Table>(bytes.data());
    using FB = sensor::fb::SignalBatch;
    // Only the two fields whose constructed value is not 0: kind NTF_EEG and index length 2.
    for (uint16_t vt = 4; vt <= 36; vt += 2) {
        // Entries are two bytes each and start at 4, so 4 to 36 covers 17 fields. A new field
        // needs a higher upper bound, and a place here if its constructed value is not 0.
        const bool stored = vt == FB::VT_SIGNALKIND || vt == FB::VT_PACKAGEINDEXLENGTH;
        EXPECT_EQ(root->CheckField(vt), stored) << "vtable entry " << vt;
    }
    // Absent fields read as the constructed values, so leaving them out loses nothing.
    EXPECT_EQ(SignalBatch::from_flatbuffers(bytes), SignalBatch{});
}

// Each case spoils one otherwise acceptable batch of a single channel with two samples. A refusal
// must name the field and leave both the batch and the output buffer as they were.
TEST(BatchSerialise, ValuesOutsideTheSchemaAreRefused) {
    struct Case {
        const char* refusal;  // start of the error text; nullptr: accepted
        void (*spoil)(SignalBatch&);
    };
    // Only the start of the text is compared, so the shorter entries leave the rest open. Floats
    // appear with up to 17 digits, which is why 1e39 shows as 9.9999999999999994e+38. The bytes C0
    // AF are an overlong form of a one-byte character, which UTF-8 forbids.
    const Case cases[] = {
        {"sampleIndex 2147483648 does not fit int32",
         [](SignalBatch& b) { b._channelSamples[0][0]._sampleIndex = int64_t{1} << 31; }},
        {"rawData 4294967295 does not fit int32", [](SignalBatch& b) { b._channelSamples[0][1]._rawData = 4294967295; }},
        {"rawData -2147483649 does not fit int32",
         [](SignalBatch& b) { b._channelSamples[0][0]._rawData = -2147483649LL; }},
        {"data 9.9999999999999994e+38 does not fit float32",
         [](SignalBatch& b) { b._channelSamples[0][0]._data = 1e39; }},
        {"impedance -1.0000000000000001e+300", [](SignalBatch& b) { b._channelSamples[0][0]._impedance = -1e300; }},
        {"saturation 1.7976931348623157e+308", [](SignalBatch& b) { b._channelSamples[0][0]._saturation = DBL_MAX; }},
        {"sampleRate 1e+40 does not fit float32", [](SignalBatch& b) { b._sampleRate = 1e40; }},
        {"deviceMac is not valid UTF-8", [](SignalBatch& b) { b._deviceMac = "AA\xC0\xAF"; }},
        {"deviceName is not valid UTF-8", [](SignalBatch& b) { b._deviceName = "\xED\xA0\x80"; }},  // surrogate
        {"deviceName is not valid UTF-8", [](SignalBatch& b) { b._deviceName = "B\xC3"; }},  // cut mid-character
        {nullptr, [](SignalBatch& b) {
             // The two ends of int32 are still inside the range; the refused cases above lie just
             // past them.
             b._channelSamples[0][0]._rawData = std::numeric_limits<int32_t>::max();
             b._channelSamples[0][1]._rawData = std::numeric_limits<int32_t>::min();
         }},
        {nullptr, [](SignalBatch& b) {
             // Infinity and NaN exist as singles, so they are kept; only finite values that would
             // become infinite are refused.
             b._channelSamples[0][0]._data = FLT_MAX;
             b._channelSamples[0][1]._data = -INFINITY;
             b._channelSamples[0][1]._impedance = std::nan("");
         }},
        {nullptr, [](SignalBatch& b) { b._deviceName = "\xF0\x9F\x92\x93"; }},  // four-byte character
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SignalBatch b;
        b._channelSamples = channels({2}, 1);
        c.spoil(b);
        const SignalBatch before = b;
        // Recognisable content, so that a refused write that cleared or partly filled the buffer
        // would show.
        Bytes out = {1, 2, 3};
        if (c.refusal) {
            // EXPECT_THROW would not give access to the text, so the exception is caught by hand.
            // Catching the common base lets the table mix exception types.
            try {
                b.to_flatbuffers(out);
                ADD_FAILURE() << c.refusal << ": accepted";
            } catch (const std::exception& e) {
                // rfind with position 0 matches only at the start, so 0 means the text begins with
                // the expected words.
                EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << e.what();
            }
            EXPECT_EQ(out, (Bytes{1, 2, 3})) << c.refusal << ": nothing written";
            EXPECT_EQ(b, before) << c.refusal;
        } else {
            EXPECT_NO_THROW(b.to_flatbuffers(out)) << "case " << i;
            // Also shows that an accepted write replaces the three bytes already in the vector,
            // since they would otherwise spoil the read.
            const SignalBatch back = SignalBatch::from_flatbuffers(out);
            // These three fields cover what the accepted cases check after reading. The NaN
            // impedance is left out because NaN never equals itself.
            EXPECT_EQ(back._deviceName, b._deviceName);
            EXPECT_EQ(back._channelSamples[0][0]._rawData, b._channelSamples[0][0]._rawData);
            EXPECT_EQ(back._channelSamples[0][1]._data, b._channelSamples[0][1]._data);
        }
    }
}

// The writer reuses one builder per thread: what an earlier batch (large, or
// refused mid-vector) left in it must not change the next batch's bytes.
TEST(BatchSerialise, WriterStateDoesNotLeakBetweenBatches) {
    // The reference bytes, compared below with those written after other batches and on another
    // thread.
    const Bytes first = configured_batch().to_flatbuffers();

    SignalBatch large;
    // Four channels of 5000 samples, 20000 in all, far more than the fixture's eight, so leftovers
    // of a large batch would be plain to see.
    large._channelSamples.assign(4, std::vector<Sample>(5000, sample(0, 3)));
    large.to_flatbuffers();
    SignalBatch refused = configured_batch();
    // With channels of 3, 0 and 5 samples this is the seventh of eight, so acceptable samples lie
    // on both sides of the refused one.
    refused._channelSamples[2][3]._rawData = int64_t{1} << 40;
    EXPECT_THROW(refused.to_flatbuffers(), std::out_of_range);
    EXPECT_EQ(configured_batch().to_flatbuffers(), first);

    Bytes on_fresh_thread;
    // A new thread has a builder that has written nothing yet, so equal bytes show that the output
    // does not depend on earlier use. The join comes before the result is read and before the
    // captured reference goes out of scope.
    std::thread([&] { on_fresh_thread = configured_batch().to_flatbuffers(); }).join();
    EXPECT_EQ(on_fresh_thread, first);
}

TEST(BatchSerialise, RefillReplacesAndReturnsTheSameBatch) {
    const Bytes bytes = configured_batch().to_flatbuffers();
    SignalBatch target;
    // One channel more than the buffer holds, so a reader that only overwrote existing channels
    // would leave a fourth behind.
    target._channelSamples = {{sample(0, 9)}, {}, {}, {}};
    target._startTimeSec = 5.0;
    target._delay = 3;
    SignalBatch& result = SignalBatch::from_flatbuffers_pooled(bytes, target);
    EXPECT_EQ(&result, &target);
    EXPECT_EQ(target, batch_fixtures::without_anchors(configured_batch()));
    // The buffer carries no anchor, so 0 here means that the read reset the target and did not
    // keep the old 5.0.
    EXPECT_EQ(target._startTimeSec, 0.0);
}

// Buffers a foreign writer could produce: counts that do not match the samples.
Bytes with_counts(std::vector<int32_t> counts, int samples, uint8_t kind = 16,
                  const std::string& name = "") {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<sensor::fb::Sample> structs;
    // Both index fields take the running number, which lets a test see in what order the samples
    // were handed out.
    for (int i = 0; i < samples; ++i) structs.emplace_back(0.0, 0, i, i, 0.0f, 0.0f, 0.0f, false);
    // Vectors and strings must be finished before the table is started, since FlatBuffers does not
    // allow nesting one inside the other.
    auto sv = fbb.CreateVectorOfStructs(structs);
    auto cv = fbb.CreateVector(counts);
    auto mac = fbb.CreateString("AA:BB");
    // A null offset stands for no name, and the field is then left out of the table altogether.
    auto nm = name.empty() ? flatbuffers::Offset<flatbuffers::String>() : fbb.CreateString(name);
    sensor::fb::SignalBatchBuilder t(fbb);
    t.add_deviceMac(mac);
    if (!nm.IsNull()) t.add_deviceName(nm);
    t.add_signalKind(static_cast<sensor::fb::SignalKind>(kind));
    t.add_samples(sv);
    t.add_samplesPerChannel(cv);
    fbb.Finish(t.Finish());
    // The builder owns its buffer and dies with this function, so the bytes are copied out.
    return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// The counts decide how many channels there are, and the samples are dealt out to them in order
// until they run out.
TEST(BatchSerialise, CountsThatDisagreeWithTheSamples) {
    struct Case {
        std::vector<int32_t> counts;
        int samples;
        std::vector<size_t> lengths;
    };
    // In the first case, 2 of the 4 samples go to channel 0, channel 1 asks for 5 and gets the
    // remaining 2, and channel 2 gets none. In the third, the negative count uses up nothing, so
    // both samples go to channel 1.
    const Case cases[] = {
        {{2, 5, 3}, 4, {2, 2, 0}},           // more claimed than held: short, then empty
        {{1, 1}, 5, {1, 1}},                 // surplus samples ignored
        {{-4, 2}, 2, {0, 2}},                // a negative count is an empty channel
        {{2147483647, 1}, 3, {3, 0}},        // a huge count reserves only what exists
    };
    for (const auto& c : cases) {
        const SignalBatch b = SignalBatch::from_flatbuffers(with_counts(c.counts, c.samples));
        ASSERT_EQ(b._channelSamples.size(), c.lengths.size());
        // Runs on across the channels, so a sample that was skipped or given out twice at a
        // channel boundary breaks the sequence.
        int64_t next = 0;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            EXPECT_EQ(b._channelSamples[i].size(), c.lengths[i]) << "channel " << i;
            for (const auto& s : b._channelSamples[i]) EXPECT_EQ(s._sampleIndex, next++) << "order kept";
        }
    }
}

// Fitting a batch to the schema takes its kind as reading it back would: every member kept,
// every other number refused as the reader refuses it.
TEST(BatchSerialise, FittingKeepsEveryKindTheReaderKeepsAndRefusesTheRest) {
    // Goes through every value of one byte, so a kind added later is covered without changing this
    // test.
    for (int value = 0; value < 256; ++value) {
        SignalBatch batch;
        batch._signalKind = static_cast<SignalKind>(value);
        const auto member = sensor::signal_kind_from_int(value);
        // Both outcomes check the same lookup, so accepting a non-member fails just as refusing a
        // member does.
        try {
            sensor::fit_to_schema(batch);
            EXPECT_TRUE(member.has_value()) << value;
            EXPECT_EQ(sensor::to_int(batch._signalKind), value);
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(member.has_value()) << value;
            EXPECT_EQ(std::string(e.what()), std::to_string(value) + " is not a valid SignalKind");
        }
    }
}

// A failed read is not rolled back: the fields read before the fault stay in the target. A caller
// that catches the exception must not take the target as unchanged.
TEST(BatchSerialise, UnreadableKindOrTextFailsAfterTheEarlierFields) {
    for (uint8_t kind : {uint8_t{0}, uint8_t{3}, uint8_t{255}}) {
        SignalBatch target;
        try {
            SignalBatch::from_flatbuffers_pooled(with_counts({1}, 1, kind, "Band"), target);
            ADD_FAILURE() << int(kind);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::to_string(kind) + " is not a valid SignalKind");
        }
        EXPECT_EQ(target._deviceMac, "AA:BB") << "texts are read before the kind";
        EXPECT_EQ(target._deviceName, "Band");
        // The buffer does hold one sample, so the empty list shows that reading stopped before the
        // samples.
        EXPECT_TRUE(target._channelSamples.empty());
    }
    // The kind is a readable one here, so the failure comes from the name. The address before it
    // is already stored, while the name stays empty.
    SignalBatch target;
    EXPECT_THROW(SignalBatch::from_flatbuffers_pooled(with_counts({1}, 1, 16, "B\xFF"), target),
                 std::invalid_argument);
    EXPECT_EQ(target._deviceMac, "AA:BB");
    EXPECT_EQ(target._deviceName, "");
}

TEST(BatchSerialise, EmptyOrMisplacedBuffersAreRefusedWithoutTouchingMemory) {
    const Bytes good = configured_batch().to_flatbuffers();
    // Aligned to 8 so that one byte further on is certain to be misaligned; a plain byte array
    // could start anywhere.
    alignas(8) uint8_t storage[1024] = {};
    // Must stop the test if the batch outgrows the array, because the memcpy below would write
    // past its end. A larger fixture needs a larger array.
    ASSERT_LE(good.size() + 1, sizeof storage);
    std::memcpy(storage + 1, good.data(), good.size());
    SignalBatch target;
    // An odd address is copied to an aligned place first; an empty one has nothing to copy.
    EXPECT_NO_THROW(SignalBatch::from_flatbuffers_pooled(std::span(storage + 1, good.size()), target));
    // Writing the result again gives the original bytes, so nothing shifted when it was read from
    // the odd address.
    EXPECT_EQ(target.to_flatbuffers(), good);
    // First a valid pointer with length 0, then no pointer at all. The exception type is left
    // open.
    EXPECT_ANY_THROW(SignalBatch::from_flatbuffers_pooled(std::span(storage + 1, 0), target));
    EXPECT_ANY_THROW(SignalBatch::from_flatbuffers_pooled(std::span<const uint8_t>(), target));
}

TEST(BatchSerialise, PooledReadTakesChannelStorageFromThePool) {
    sensor::FramePool pool(4, 64, 0, 0);
    // The starting amount, against which the two later readings show storage leaving the pool and
    // coming back.
    ASSERT_EQ(pool.idle_sample_capacity(), 64u);
    SignalBatch b;
    // One filled and one empty channel, so the read should take storage just once.
    b._channelSamples = channels({2, 0}, 1);
    auto target = pool.acquire_signal_batch();
    SignalBatch::from_flatbuffers_pooled(b.to_flatbuffers(), *target, &pool);
    // No anchors need levelling, because the source never set any.
    EXPECT_EQ(*target, b);
    EXPECT_EQ(pool.idle_sample_capacity(), 0u);
    EXPECT_GE(target->_channelSamples[0].capacity(), 64u) << "the pooled storage holds the samples";
    EXPECT_EQ(target->_channelSamples[1].capacity(), 0u) << "an empty channel takes no storage";

    pool.release_signal_batch(target);
    EXPECT_EQ(pool.idle_sample_capacity(), 64u) << "and goes back with the batch";
}

}  // namespace

namespace {

// Same bits, so NaN equals NaN and a negative zero differs from a positive one.
template <typename T>
bool same_bits(T a, T b) {
    // Meant for plain scalars such as the doubles passed here; a type with padding could differ in
    // bytes that are not part of its value.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Works in two stages: numbers that may be NaN or negative zero are compared by their bits, then
// removed from copies so that operator== can judge the remaining fields. The ASSERTs leave only
// this function, so the caller's loop goes on to its next case.
void expect_same_values(const SignalBatch& fitted, const SignalBatch& read_back, const char* label) {
    EXPECT_TRUE(same_bits(fitted._sampleRate, read_back._sampleRate)) << label << ": sampleRate";
    EXPECT_TRUE(same_bits(fitted.K_, read_back.K_)) << label << ": K";
    EXPECT_EQ(fitted._signalKind, read_back._signalKind) << label;
    EXPECT_EQ(fitted._deviceMac, read_back._deviceMac) << label;
    ASSERT_EQ(fitted._channelSamples.size(), read_back._channelSamples.size()) << label;
    for (size_t c = 0; c < fitted._channelSamples.size(); ++c) {
        ASSERT_EQ(fitted._channelSamples[c].size(), read_back._channelSamples[c].size()) << label;
        for (size_t i = 0; i < fitted._channelSamples[c].size(); ++i) {
            const Sample& a = fitted._channelSamples[c][i];
            const Sample& b = read_back._channelSamples[c][i];
            EXPECT_TRUE(same_bits(a._data, b._data) && same_bits(a._impedance, b._impedance) &&
                        same_bits(a._saturation, b._saturation) && same_bits(a._absTimeStampInSec, b._absTimeStampInSec))
                << label << ": floats of sample " << c << "/" << i;
            EXPECT_TRUE(a._rawData == b._rawData && a._sampleIndex == b._sampleIndex &&
                        a._channelIndex == b._channelIndex && a._isLost == b._isLost)
                << label << ": integers of sample " << c << "/" << i;
        }
    }
    // Every other field as it was; the anchors are not part of the schema.
    SignalBatch rest = fitted, rest_back = read_back;
    // Clears what was compared above; a NaN left in either copy would make equal batches look
    // different.
    for (SignalBatch* b : {&rest, &rest_back}) {
        b->_channelSamples.clear();
        b->_sampleRate = b->K_ = 0.0;
    }
    // Takes the fitted side's anchors over, so this comparison says nothing about them: the
    // read-back batch has reset values, while the fitted one started with a time stamp of 77.
    rest_back._startTimeStamp = rest._startTimeStamp;
    rest_back._startTimeSec = rest._startTimeSec;
    rest_back._delay = rest._delay;
    EXPECT_EQ(rest, rest_back) << label;
}

}  // namespace

// Fitting in place is what the offline conversion uses instead of a round trip through
// the buffer: it must give the same values, and refuse what the writer refuses with
// the same text.
TEST(BatchSerialise, FitToSchemaMatchesTheRoundTrip) {
    struct Case {
        const char* label;
        void (*shape)(SignalBatch&);
    };
    // The label is part of the test: one that begins with "refused" must fail to write, and any
    // other must succeed. Keep to this when adding a case.
    const Case cases[] = {
        {"configured", [](SignalBatch&) {}},
        {"float32 rounding", [](SignalBatch& b) {
             b._sampleRate = 0.1;
             b._channelSamples[0][0]._data = 0.1;
             b._channelSamples[0][1]._impedance = 1e-46;  // below the smallest single: 0
             b._channelSamples[0][2]._saturation = -3.4028235e38;  // rounds to -FLT_MAX
             b._channelSamples[2][0]._data = std::nan("");
             b._channelSamples[2][1]._data = -INFINITY;
             b._channelSamples[2][2]._data = -0.0;
             b._channelSamples[2][3]._absTimeStampInSec = 1700000000.123456789;  // double stays
         }},
        {"negative zero scalars", [](SignalBatch& b) {
             // A negative zero equals the zero that is left out of the buffer, so its sign can be
             // lost there. Fitting has to end with the same bits as the read.
             b._sampleRate = -0.0;
             b.K_ = -0.0;
         }},
        {"NaN rate", [](SignalBatch& b) { b._sampleRate = std::nan(""); }},
        {"int32 limits", [](SignalBatch& b) {
             b._channelSamples[0][0]._rawData = std::numeric_limits<int32_t>::min();
             b._channelSamples[0][1]._sampleIndex = std::numeric_limits<int32_t>::max();
         }},
        {"no channels", [](SignalBatch& b) { b._channelSamples.clear(); }},
        {"refused raw value", [](SignalBatch& b) { b._channelSamples[2][4]._rawData = int64_t{1} << 40; }},
        {"refused index before value", [](SignalBatch& b) {
             // Two faults in one sample: the writer and the fitting must report the same one, so
             // their checks have to run in the same order.
             b._channelSamples[0][0]._data = 1e39;
             b._channelSamples[0][0]._sampleIndex = -(int64_t{1} << 33);
         }},
        {"refused float", [](SignalBatch& b) { b._channelSamples[2][0]._impedance = DBL_MAX; }},
        {"float just below the midpoint", [](SignalBatch& b) { b._channelSamples[0][1]._data = -0x1.fffffefffffffp127; }},
        {"refused float at the midpoint", [](SignalBatch& b) { b._channelSamples[2][1]._saturation = 0x1.ffffffp127; }},
        {"refused index below int32", [](SignalBatch& b) {
             b._channelSamples[2][2]._sampleIndex = int64_t{std::numeric_limits<int32_t>::min()} - 1;
         }},
        {"refused raw value far below int32", [](SignalBatch& b) {
             b._channelSamples[2][3]._rawData = std::numeric_limits<int64_t>::min();
         }},
        {"refused rate", [](SignalBatch& b) { b._sampleRate = 1e40; }},
        {"refused text", [](SignalBatch& b) { b._deviceMac = "AA\xC0\xAF"; }},
    };
    for (const auto& c : cases) {
        SignalBatch source = configured_batch();
        // A non-zero anchor, so that the fitted batch and the read-back one really can differ in a
        // field outside the schema.
        source._startTimeStamp = 77;
        c.shape(source);
        // An empty text stands for accepted on either side.
        std::string written_refusal, fit_refusal;
        Bytes bytes;
        try {
            source.to_flatbuffers(bytes);
        } catch (const std::exception& e) {
            written_refusal = e.what();
        }
        // A copy, because fitting changes the batch in place and the source has to stay as it was
        // written.
        SignalBatch fitted = source;
        try {
            sensor::fit_to_schema(fitted);
        } catch (const std::exception& e) {
            fit_refusal = e.what();
        }
        EXPECT_EQ(fit_refusal, written_refusal) << c.label;
        // Catches what the line above cannot: both sides wrongly agreeing to accept or to refuse.
        EXPECT_EQ(written_refusal.empty(), std::string_view(c.label).rfind("refused", 0) != 0) << c.label;
        if (written_refusal.empty()) expect_same_values(fitted, SignalBatch::from_flatbuffers(bytes), c.label);
    }
}
