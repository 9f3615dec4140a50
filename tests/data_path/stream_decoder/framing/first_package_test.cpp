// Where a kind's samples begin when its first packages are lost or it begins late: by what its
// packages' indices say came before them, checked against the stream's progress, for each kind of
// index and device family (docs/time_base.md, "Where a kind's samples begin").
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "tests/data_path/stream_decoder/decoding/datapath_fixture.h"

namespace sensor::test {
namespace {

constexpr double kStartSec = 1'700'000'000.0;
constexpr int64_t kFirstArrivalMs = 120;  // three packages of 40 ms would fit before it

// The kinds of a device as their slots lay them out: samples of one channel, one byte each.
struct KindLayout {
    SignalBatchType type;
    SignalKind kind;
    int index_length;
    int package_samples;
    double rate;
};
constexpr KindLayout kHeadbandEeg{SIGNAL_KIND_EEG, SignalKind::NTF_EEG, 2, 10, 250.0};  // 40 ms a package
constexpr KindLayout kHeadbandEcg{SIGNAL_KIND_ECG, SignalKind::NTF_ECG, 2, 10, 250.0};
constexpr KindLayout kArmbandEmg{SIGNAL_KIND_EMG, SignalKind::NTF_EMG, 2, 15, 500.0};  // 30 ms a package
constexpr KindLayout kArmbandAcc{SIGNAL_KIND_ACC, SignalKind::NTF_ACC, 1, 1, 40.0};    // one-byte index, 25 ms
constexpr KindLayout kOldFamilyEmg{SIGNAL_KIND_EMG, SignalKind::NTF_EMG, 1, 16, 500.0};

class FirstPackageTest : public DataPathTest {
protected:
    FirstPackageTest() {
        ctx._note_stream_start_ts(static_cast<int64_t>(kStartSec * 1000), static_cast<int64_t>(kStartSec * 1000));
        ctx._note_first_packet_arrival(kFirstArrivalMs);
    }
    SignalBatch& configure_kind(const KindLayout& k) {
        return configure(k.type, SlotSpec{.kind = k.kind,
                                          .package_samples = k.package_samples,
                                          .index_length = k.index_length,
                                          .rate = k.rate});
    }
    // One package of `slot`: its samples hold the index's low byte.
    ReadSamplesResult feed(SignalBatch& slot, int index) {
        Bytes p = package(slot._signalKind, index, slot._packageIndexLength);
        p.resize(p.size() + static_cast<size_t>(slot._packageSampleCount), static_cast<uint8_t>(index & 0xFF));
        return ctx.checkReadSamples(p, slot, 1 + slot._packageIndexLength, 0);
    }
    // Packages `from` .. `to` - 1 of `slot`.
    void feed_run(SignalBatch& slot, int from, int to) {
        for (int i = from; i < to; ++i) feed(slot, i);
    }
    static double time_of(const SignalBatch& slot, int64_t sample_index) {
        return kStartSec + static_cast<double>(kFirstArrivalMs) / 1000.0 +
               static_cast<double>(sample_index) / slot._sampleRate;
    }
};

// What a kind's samples came to: placeholders in front, then its first real sample.
struct Placement {
    size_t placeholders = 0;
    int64_t first_index = -1;  // of the first real sample
    double first_time = 0.0;
    int first_value = -1;
    int lost = 0;
};

Placement placement_of(const SignalBatch& slot) {
    Placement p;
    p.lost = slot._lostPackageCount;
    if (slot._channelSamples.empty()) return p;
    for (const Sample& s : slot._channelSamples[0]) {
        if (s._isLost) {
            ++p.placeholders;
            continue;
        }
        p.first_index = s._sampleIndex;
        p.first_time = s._absTimeStampInSec;
        p.first_value = static_cast<int>(s._rawData);
        break;
    }
    return p;
}

// One table over the families: a reference kind that streams from its index 0 (none when the
// kind under test is the device's only one), the packages the reference kind has delivered when
// the kind under test sends its first, and that first index. What the sensor sent gives the
// answer: the first real sample is the one at `index` × samples per package, timed there, after
// `lost` packages counted lost and as many placeholders as the fill takes.
TEST_F(FirstPackageTest, AKindIsPlacedByWhatItsIndexSaysCameBeforeIt) {
    struct Case {
        const char* name;
        bool new_family;
        const KindLayout* reference;
        int reference_packages;  // delivered before the kind's first package
        const KindLayout* kind;
        int first_index;
        int64_t want_first_package;  // where its first package goes, in packages of its own
        int want_lost;
        size_t want_placeholders;
    } cases[] = {
        // Headband (EEG and ECG, two-byte indices, 40 ms packages).
        {"headband: ECG's first package lost", true, &kHeadbandEeg, 1, &kHeadbandEcg, 1, 1, 1, 10},
        {"headband: ECG's first three lost", true, &kHeadbandEeg, 3, &kHeadbandEcg, 3, 3, 3, 30},
        {"headband: ECG switched on 12 s in, counting from the start", true, &kHeadbandEeg, 300, &kHeadbandEcg, 300,
         300, 300, 0},
        {"headband: the device's first package lost (EEG alone)", true, nullptr, 0, &kHeadbandEeg, 1, 1, 1, 10},
        {"headband: the device's first two packages lost", true, nullptr, 0, &kHeadbandEeg, 2, 2, 2, 20},
        {"headband: a huge index on the device's first package", true, nullptr, 0, &kHeadbandEeg, 65535, 0, 0, 0},
        {"headband: more before the device's first package than its arrival holds", true, nullptr, 0, &kHeadbandEeg,
         4, 0, 0, 0},
        {"headband: a huge index on a kind 1 s in", true, &kHeadbandEeg, 25, &kHeadbandEcg, 60000, 24, 0, 0},
        {"headband: ECG 0.6 s ahead of EEG at its first", true, &kHeadbandEeg, 10, &kHeadbandEcg, 24, 9, 0, 0},
        {"headband: ECG begins 12 s in with a count of its own", true, &kHeadbandEeg, 300, &kHeadbandEcg, 0, 299, 0,
         0},
        {"headband: ECG a second late with a count of its own is still taken as counted", true, &kHeadbandEeg, 25,
         &kHeadbandEcg, 0, 0, 0, 0},
        // Armband (EMG with a two-byte index, motion with a one-byte index that wraps every 6.4 s).
        {"armband: EMG's first package lost", true, &kArmbandAcc, 2, &kArmbandEmg, 1, 1, 1, 15},
        {"armband: accelerometer's first package lost", true, &kArmbandEmg, 1, &kArmbandAcc, 1, 1, 1, 1},
        {"armband: accelerometer switched on 12 s in, its index wrapped", true, &kArmbandEmg, 400, &kArmbandAcc,
         480 % 256, 480, 480, 0},
        // The old EMG family counts no loss: its numbering runs on from its first package.
        {"old family: EMG's first package lost", false, nullptr, 0, &kOldFamilyEmg, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.clear();
        ctx.isNewEMG.store(c.new_family);
        if (c.reference) {
            SignalBatch& reference = configure_kind(*c.reference);
            feed_run(reference, 0, c.reference_packages);
        }
        SignalBatch& slot = configure_kind(*c.kind);
        // Its first package and the next two: a gap the gate waits on resolves by the third.
        for (int i = 0; i < 3; ++i) feed(slot, (c.first_index + i) % (c.kind->index_length == 1 ? 256 : 65536));
        const Placement got = placement_of(slot);
        const int64_t want_index = c.want_first_package * c.kind->package_samples;
        EXPECT_EQ(got.first_index, want_index);
        EXPECT_DOUBLE_EQ(got.first_time, time_of(slot, want_index));
        EXPECT_EQ(got.first_value, c.first_index & 0xFF);  // the first package's own samples
        EXPECT_EQ(got.lost, c.want_lost);
        EXPECT_EQ(got.placeholders, c.want_placeholders);
        // The placeholders stand for the indices before it, one each.
        if (!slot._channelSamples.empty() && got.placeholders > 0) {
            EXPECT_EQ(slot._channelSamples[0].front()._sampleIndex, want_index - int64_t(got.placeholders));
            EXPECT_DOUBLE_EQ(slot._channelSamples[0].front()._absTimeStampInSec,
                             time_of(slot, want_index - int64_t(got.placeholders)));
        }
        EXPECT_EQ(slot._lastPackageCounter, c.want_first_package + 3);
    }
}

// The readers that decode their packages themselves (gestures, impedance values) go through the
// same placement: a gesture whose first package was lost is numbered, and stamped, as the one
// after it, a period after its own package, and the loss is counted.
TEST_F(FirstPackageTest, AGestureWhoseFirstPackageIsLostIsNumberedAfterIt) {
    ctx.isNewEMG.store(true);
    SignalBatch& emg = configure_kind(kArmbandEmg);
    feed_run(emg, 0, 2);
    SignalBatch& gesture = configure(SIGNAL_KIND_GEST, SlotSpec{.kind = SignalKind::NTF_GEST, .bits = 0,
                                                                .index_length = 2, .rate = 500.0 / 32});
    ASSERT_TRUE(ctx._process_gesture_samples(7, Bytes{7, 1, 0, 3, 3, 90, 10}, parsed, {}));
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    const SignalBatch& got = *delivered[0];
    EXPECT_EQ(got._signalKind, SignalKind::NTF_GEST);
    EXPECT_EQ(got._lostPackageCount, 1);
    ASSERT_EQ(got._channelSamples.at(0).size(), 1u);
    EXPECT_EQ(got._channelSamples[0][0]._sampleIndex, 2);
    EXPECT_DOUBLE_EQ(got._channelSamples[0][0]._absTimeStampInSec, time_of(gesture, 2));
}

// A first package swapped with the second: the gate waits for the one its index says is missing,
// and nothing is lost.
TEST_F(FirstPackageTest, AFirstPackageThatComesSecondIsWaitedFor) {
    ctx.isNewEMG.store(true);
    SignalBatch& slot = configure_kind(kHeadbandEeg);
    EXPECT_EQ(feed(slot, 1), ReadSamplesResult::Repeated);
    EXPECT_EQ(feed(slot, 0), ReadSamplesResult::OK);
    EXPECT_EQ(feed(slot, 2), ReadSamplesResult::OK);
    EXPECT_EQ(slot._lostPackageCount, 0);
    ASSERT_EQ(slot._channelSamples.size(), 1u);
    ASSERT_EQ(slot._channelSamples[0].size(), 30u);
    for (size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(slot._channelSamples[0][i]._sampleIndex, int64_t(i));
        EXPECT_EQ(slot._channelSamples[0][i]._rawData, int64_t(i / 10));
        EXPECT_FALSE(slot._channelSamples[0][i]._isLost);
    }
}

// An index read from the peer sizes nothing by itself: a first package that claims a whole index
// space before it, or a layout that makes 99 packages a moment, gets no more fill than one gap's
// cap, and a count far past the stream's progress is not taken at all.
TEST_F(FirstPackageTest, AFirstIndexFromThePeerSizesNoFillByItself) {
    ctx.isNewEMG.store(true);
    {
        // 99 packages of 20000 samples on four channels "fit" a second at a billion Hz: the fill
        // is one gap's, within its cap of every channel's placeholders together.
        ctx.clear();
        SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.channels = 4, .mask = 0xF, .package_samples = 20000,
                                                                .index_length = 2, .rate = 1e9});
        // It and the next two: the packages after the gap confirm it.
        for (int index : {99, 100, 101}) {
            Bytes p = package(slot._signalKind, index, 2);
            p.resize(p.size() + 4 * 20000, 7);
            ctx.checkReadSamples(p, slot, 3, 0);
        }
        size_t total = 0;
        for (const auto& channel : slot._channelSamples) total += channel.size();
        EXPECT_EQ(total, 3 * 4u * 20000u + 1'000'000u);
        EXPECT_EQ(slot._lostPackageCount, 99);
        EXPECT_EQ(slot._channelSamples[0].back()._sampleIndex, 101 * 20000 + 19999);
    }
    {
        // A stream that has run an hour by one kind's claim (a rate of 1/3600 Hz): a one-byte
        // kind's count is taken with its rounds, bounded, and fills nothing past the gap's limit.
        ctx.clear();
        SignalBatch& slow = configure(SIGNAL_KIND_EEG, SlotSpec{.index_length = 2, .rate = 1.0 / 3600});
        feed(slow, 0);
        feed(slow, 1);  // the stream's progress: an hour
        SignalBatch& slot = configure(SIGNAL_KIND_ACC, SlotSpec{.kind = SignalKind::NTF_ACC, .index_length = 1,
                                                                .rate = 40.0});
        ASSERT_EQ(feed(slot, 128), ReadSamplesResult::OK);
        EXPECT_EQ(slot._channelSamples[0].size(), 1u);
        EXPECT_EQ(slot._channelSamples[0][0]._sampleIndex, 3600 * 40);  // 562 rounds of 256 and 128
        EXPECT_EQ(slot._lostPackageCount, 3600 * 40);
    }
}

// Each placement is said in the log: what was counted lost, or that the index cannot tell.
TEST_F(FirstPackageTest, ThePlacementIsSaid) {
    ctx.isNewEMG.store(true);
    SignalBatch& eeg = configure_kind(kHeadbandEeg);
    feed_run(eeg, 0, 25);
    SignalBatch& ecg = configure_kind(kHeadbandEcg);
    feed(ecg, 2);
    SignalBatch& emg = configure_kind(kArmbandEmg);
    feed(emg, 60000);
    EXPECT_EQ(h.log->matching("First NTF_ECG package of the stream has index 2: the 2 packages of it before it are "
                              "lost")
                  .size(),
              1u);
    EXPECT_EQ(h.log->matching("First NTF_EMG package of the stream has index 60000, which does not fit where the "
                              "stream is (0.960 s): its index does not count from the stream's start; its samples "
                              "are placed from 0.960 s, none counted lost")
                  .size(),
              1u);
}

// A new stream starts its count again: a kind's first package of the next stream is judged
// against that stream alone.
TEST_F(FirstPackageTest, EachStreamIsJudgedOnItsOwn) {
    ctx.isNewEMG.store(true);
    SignalBatch& eeg = configure_kind(kHeadbandEeg);
    feed_run(eeg, 0, 300);
    ctx.clear();  // as every stream start does
    SignalBatch& ecg = configure_kind(kHeadbandEcg);
    feed(ecg, 300);
    EXPECT_EQ(placement_of(ecg).first_index, 0);  // 12 s does not fit the new stream's first arrival
    EXPECT_EQ(ecg._lostPackageCount, 0);
}

}  // namespace
}  // namespace sensor::test
