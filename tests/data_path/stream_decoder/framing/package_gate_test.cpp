// The package index gate, parking, drain and in-order commit, on a one-channel slot
// whose samples carry their package's index, so the decoded order is visible.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "tests/data_path/stream_decoder/decoding/datapath_fixture.h"

namespace sensor::test {
namespace {

class PackageGateTest : public DataPathTest {
protected:
    SignalBatch& eeg(int index_length = 1, int package_samples = 1) {
        return configure(SIGNAL_KIND_EEG, SlotSpec{.package_samples = package_samples, .index_length = index_length});
    }
    // One package of a one-channel 8-bit slot; its sample values are the index's low byte.
    static Bytes pkg(const SignalBatch& slot, int index) {
        Bytes p = package(slot._signalKind, index, slot._packageIndexLength);
        for (int i = 0; i < slot._packageSampleCount; ++i) p.push_back(static_cast<uint8_t>(index & 0xFF));
        return p;
    }
    // The slots here run mid-stream: the first package a case feeds follows the last one the
    // slot took (where a kind's first package after a start goes is first_package_test's).
    ReadSamplesResult feed(SignalBatch& slot, int index, int gap = 0) {
        if (slot._lastPackageCounter < 0) {
            slot._lastPackageCounter = 0;
            slot._lastPackageIndex = index > 0 ? index - 1 : (slot._packageIndexLength == 1 ? 255 : 65535);
        }
        return ctx.checkReadSamples(pkg(slot, index), slot, 1 + slot._packageIndexLength, gap);
    }
    std::string feed_all(SignalBatch& slot, std::initializer_list<int> indexes, int gap = 0) {
        std::string out;
        for (int i : indexes) {
            const auto r = feed(slot, i, gap);
            out += r == ReadSamplesResult::OK ? 'O' : r == ReadSamplesResult::Repeated ? 'R' : 'E';
        }
        return out;
    }
    std::vector<PendingPackage> parked(const SignalBatch& slot, std::initializer_list<int> indexes) {
        std::vector<PendingPackage> list;
        for (int i : indexes) list.push_back({i, pkg(slot, i)});
        return list;
    }
    static std::vector<int> idx_of(const std::vector<PendingPackage>& list) {
        std::vector<int> out;
        for (const auto& p : list) out.push_back(p.idx);
        return out;
    }
};

TEST_F(PackageGateTest, AnswersByDistanceClass) {
    struct Case {
        const char* name;
        bool new_emg;
        int index_length;
        std::initializer_list<int> indexes;
        int gap;
        const char* answers;
        const char* samples;
        int lost;
    } cases[] = {
        {"next, then repeat", true, 1, {5, 6, 6}, 0, "OOR", "5 6", 0},
        {"one-byte wrap is consecutive", true, 1, {254, 255, 0}, 0, "OOO", "254 255 0", 0},
        {"254 then 0 is distance 2: parked", true, 1, {254, 0}, 0, "OR", "254", 0},
        {"late package releases the parked one", true, 1, {10, 12, 11}, 0, "ORO", "10 11 12", 0},
        {"a gap of two waits for the packages after it", true, 1, {10, 13, 14}, 0, "ORR", "10", 0},
        {"a run after the gap confirms it", true, 1, {10, 13, 14, 15}, 0, "ORRO", "10 L L 13 14 15", 2},
        {"a run in any order", true, 1, {10, 15, 14, 16}, 0, "ORRO", "10 L L L 14 15 16", 3},
        {"a late package joins the run", true, 1, {10, 13, 15, 14}, 0, "ORRO", "10 L L 13 14 15", 2},
        {"backward index is a jump: parked", true, 1, {10, 9}, 0, "OR", "10", 0},
        {"jump above 100 parks", true, 1, {10, 111}, 0, "OR", "10", 0},
        {"two-byte index wraps only at 65535", true, 2, {65534, 65535, 0}, 0, "OOO", "254 255 0", 0},
        {"sequence-only: gap of 1 taken at once", true, 1, {10, 12}, -1, "OO", "L", 1},
        {"sequence-only: distance 5 filled at once", true, 1, {10, 15}, -1, "OO", "L L L L", 4},
        {"sequence-only: jump above 100 refused", true, 1, {10, 111}, -1, "OE", "", 0},
        {"two-byte backward index parks", true, 2, {500, 499}, 0, "OR", "244", 0},
        {"old family: gap neither counted nor filled", false, 1, {10, 15, 16, 17}, 0, "ORRO", "10 15 16 17", 0},
        {"a jump the next packages contradict costs itself", true, 1, {10, 60, 11, 12, 13, 14}, 0, "OROOOO",
         "10 11 12 13 14", 0},
        {"an early package the count reaches is taken; its later copy is a repeat", true, 1,
         {10, 14, 11, 12, 13, 14}, 0, "OROOOR", "10 11 12 13 14", 0},
        {"a wrong index ahead in place of a package", true, 1, {10, 60, 12, 13, 14}, 0, "ORRRO", "10 L 12 13 14", 1},
    };
    for (const auto& c : cases) {
        ctx.isNewEMG.store(c.new_emg);
        SignalBatch& slot = eeg(c.index_length);
        EXPECT_EQ(feed_all(slot, c.indexes, c.gap), c.answers) << c.name;
        EXPECT_EQ(channel_text(slot), c.samples) << c.name;
        EXPECT_EQ(slot._lostPackageCount, c.lost) << c.name;
    }
}

// Late copies in a burst, none of the stream's packages between them, lie further behind the count
// than a loss reaches (so the count reads them far ahead), and real losses beyond that reach: the
// copies cost only themselves, and every real package, before and after a real far loss, is taken
// at its place (its sample number is its index's distance from the first).
TEST_F(PackageGateTest, ABurstOfLateCopiesCostsOnlyItselfAndARealFarLossIsTaken) {
    struct Case {
        const char* name;
        int index_length;
        int copies;  // consecutive copies of the packages this far behind, after the first 20
        int behind;
        int lost;    // then this many real packages lost, then 40 in order
    } cases[] = {
        {"3 copies 123 behind", 2, 3, 123, 0},
        {"5 copies 123 behind", 2, 5, 123, 0},
        {"15 copies 123 behind", 2, 15, 123, 0},
        {"15 copies 30000 behind", 2, 15, 30000, 0},
        {"one-byte count: 5 copies 133 behind", 1, 5, 133, 0},
        {"one-byte count: 15 copies 133 behind", 1, 15, 133, 0},
        {"150 lost", 2, 0, 0, 150},
        {"1000 lost", 2, 0, 0, 1000},
        {"one-byte count: 139 lost, the most whose run comes before it reads as repeats", 1, 0, 0, 139},
        {"a copy, then 150 lost", 2, 1, 123, 150},
        {"5 copies, then 1000 lost", 2, 5, 123, 1000},
        {"15 copies, then 150 lost", 2, 15, 123, 150},
    };
    ctx.isNewEMG.store(true);
    const int start = 65500;  // the two-byte count wraps on the way
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignalBatch& slot = eeg(c.index_length);
        const int span = c.index_length == 1 ? 256 : 65536;
        std::vector<int> numbers;  // the real packages' places, from the stream's start
        std::string answers;
        const auto send = [&](int number) {
            const auto r = feed(slot, (start + number) % span);
            answers += r == ReadSamplesResult::Error ? 'E' : '.';
        };
        for (int n = 0; n < 20; ++n) send(n), numbers.push_back(n);
        for (int k = 0; k < c.copies; ++k) send(20 - c.behind + k + span);
        for (int n = 20 + c.lost; n < 60 + c.lost; ++n) send(n), numbers.push_back(n);
        EXPECT_EQ(answers.find('E'), std::string::npos);
        // Samples not of the real package whose place they hold (a copy's, or a real one moved).
        const auto& samples = slot._channelSamples[0];
        long misplaced = 0;
        for (size_t i = 0; i < samples.size(); ++i)
            misplaced += i >= numbers.size() || samples[i]._sampleIndex != numbers[i] ||
                         samples[i]._rawData != (start + numbers[i]) % span % 256;
        EXPECT_EQ(fmt::format("{} samples, {} misplaced, {} lost", samples.size(), misplaced, slot._lostPackageCount),
                  fmt::format("{} samples, 0 misplaced, {} lost", numbers.size(), c.lost));
        EXPECT_TRUE(ctx._pending_packages[&slot].empty());
    }
}

// A first package at index 0, or at one its stream cannot have reached (five seconds of packages
// at its first arrival), is the next one: its samples are numbered from 0.
TEST_F(PackageGateTest, FirstPackageAtZeroOrOfAnIndexThatCannotTellCountsAsNext) {
    ctx.isNewEMG.store(true);
    for (int first : {0, 500}) {
        SignalBatch& slot = eeg(2);
        EXPECT_EQ(ctx.checkReadSamples(pkg(slot, first), slot, 3, 0), ReadSamplesResult::OK);
        EXPECT_EQ(slot._lastPackageIndex, first);
        EXPECT_EQ(slot._lastPackageCounter, 1);
        EXPECT_EQ(slot._lostPackageCount, 0);
    }
}

TEST_F(PackageGateTest, LossAtTheLimitFillsAndBeyondItParks) {
    ctx.isNewEMG.store(true);
    SignalBatch& slot = eeg();
    EXPECT_EQ(feed_all(slot, {10, 110, 111, 112}), "ORRO");
    ASSERT_EQ(slot._channelSamples[0].size(), 103u);  // 10, 99 placeholders, 110 to 112
    EXPECT_EQ(slot._lostPackageCount, 99);
    EXPECT_EQ(slot._lastPackageCounter, 103);
    // The samples after the gap are numbered as if the lost ones had arrived.
    EXPECT_EQ(slot._channelSamples[0][100]._sampleIndex, 100);
    EXPECT_EQ(slot._channelSamples[0][100]._rawData, 110);

    SignalBatch& other = eeg();
    EXPECT_EQ(feed_all(other, {10, 111}), "OR");
    EXPECT_TRUE(ctx._illegal_jump_start_time.has_value());
    EXPECT_EQ(other._lastPackageIndex, 10);
    EXPECT_EQ(feed(other, 10), ReadSamplesResult::Repeated);  // a repeat stops the clock
    EXPECT_FALSE(ctx._illegal_jump_start_time.has_value());
}

TEST_F(PackageGateTest, SequenceOnlyJumpStartsTheClockOnceAndChangesNothing) {
    SignalBatch& slot = eeg();
    feed(slot, 10, -1);
    const double t0 = h.clock.wall.load();
    EXPECT_EQ(feed(slot, 200, -1), ReadSamplesResult::Error);
    h.clock.advance(2.0);
    EXPECT_EQ(feed(slot, 201, -1), ReadSamplesResult::Error);
    EXPECT_EQ(ctx._illegal_jump_start_time.load(), t0);
    EXPECT_EQ(slot._lastPackageIndex, 10);
    EXPECT_TRUE(ctx._pending_packages[&slot].empty());
}

TEST_F(PackageGateTest, LengthRule) {
    struct Case {
        const char* name;
        int bits, channels;
        uint64_t mask;
        int samples, offset, gap, length;
        ReadSamplesResult expected;
    } cases[] = {
        {"8 x 24-bit x 10 exact", 24, 8, 0xFF, 10, 3, 0, 243, ReadSamplesResult::OK},
        {"one byte short", 24, 8, 0xFF, 10, 3, 0, 242, ReadSamplesResult::Error},
        {"one byte long", 24, 8, 0xFF, 10, 3, 0, 244, ReadSamplesResult::Error},
        {"positive gap: longer passes", 16, 3, 0x7, 2, 3, 6, 3 + 12 + 6 + 5, ReadSamplesResult::OK},
        {"positive gap: shorter fails", 16, 3, 0x7, 2, 3, 6, 3 + 12 + 6 - 1, ReadSamplesResult::Error},
        {"mask bits beyond the channel count do not count", 8, 2, 0xF0, 4, 3, 0, 3, ReadSamplesResult::OK},
        {"unknown code counts 2 bytes", 20, 1, 0x1, 1, 3, 0, 5, ReadSamplesResult::OK},
    };
    for (const auto& c : cases) {
        SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.bits = c.bits, .channels = c.channels, .mask = c.mask,
                                                                .package_samples = c.samples, .index_length = 2});
        Bytes p = package(SignalKind::NTF_EEG, 7, 2);
        p.resize(static_cast<size_t>(c.length), 0x00);
        EXPECT_EQ(ctx.checkReadSamples(p, slot, c.offset, c.gap), c.expected) << c.name;
        if (c.expected == ReadSamplesResult::Error) {
            EXPECT_EQ(slot._lastPackageCounter, -1) << c.name;
        }
    }
}

// Packages cut short on the way (an MTU too small for them) all fail the length check:
// after a streak the kit says so at warning level, at most once per interval.
TEST_F(PackageGateTest, KindThatKeepsFailingItsLengthCheckIsReportedAsAWarning) {
    SignalBatch& slot = eeg(1, 4);
    const Bytes whole = pkg(slot, 1);
    const Bytes cut(whole.begin(), whole.end() - 1);
    const auto warnings = [&] { return h.log->matching("WARNING [DeviceSessionDataCtx] NTF_EEG packages keep failing"); };
    for (int i = 0; i < 9; ++i) ctx.checkReadSamples(cut, slot, 2, 0);
    EXPECT_TRUE(warnings().empty()) << "a few damaged packages are not worth a warning";
    ctx.checkReadSamples(cut, slot, 2, 0);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find("received 5 bytes, expected 6 (10 refused)"), std::string::npos) << warnings()[0];
    for (int i = 0; i < 50; ++i) ctx.checkReadSamples(cut, slot, 2, 0);
    EXPECT_EQ(warnings().size(), 1u);
    h.clock.advance(ctx.LENGTH_FAILURE_WARN_INTERVAL);
    ctx.checkReadSamples(cut, slot, 2, 0);
    EXPECT_EQ(warnings().size(), 2u);
    // A package that fits ends the streak.
    h.clock.advance(ctx.LENGTH_FAILURE_WARN_INTERVAL);
    EXPECT_EQ(feed(slot, 1), ReadSamplesResult::OK);
    for (int i = 0; i < 9; ++i) ctx.checkReadSamples(cut, slot, 2, 0);
    EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(PackageGateTest, RefusalsThatReadNothing) {
    // Straight to the gate: the slots take their first package here.
    const auto first = [&](SignalBatch& slot, int index) {
        return ctx.checkReadSamples(pkg(slot, index), slot, 1 + slot._packageIndexLength, 0);
    };
    SignalBatch& slot = eeg();
    ctx._is_data_transfering.store(false);
    EXPECT_EQ(first(slot, 1), ReadSamplesResult::Error);
    ctx._is_data_transfering.store(true);
    slot.K_ = 0.0;
    EXPECT_EQ(first(slot, 1), ReadSamplesResult::Error);
    EXPECT_EQ(slot._lastPackageCounter, -1);

    // Index width 3 is not supported: every package, the first included, is a repeat.
    SignalBatch& wide = eeg(3);
    EXPECT_EQ(first(wide, 1), ReadSamplesResult::Repeated);
    EXPECT_EQ(first(wide, 2), ReadSamplesResult::Repeated);
    EXPECT_TRUE(wide._channelSamples.empty());

    // Without index every package is taken, identical ones included.
    SignalBatch& plain = eeg(0);
    EXPECT_EQ(feed_all(plain, {4, 4, 4}), "OOO");
    EXPECT_EQ(plain._lastPackageCounter, 3);
    EXPECT_EQ(channel_text(plain), "4 4 4");
}

TEST_F(PackageGateTest, PackageTooShortForItsIndexIsAnError) {
    SignalBatch& slot = eeg(2);
    const Bytes p{static_cast<uint8_t>(SignalKind::NTF_EEG), 0x01};
    EXPECT_EQ(ctx.checkReadSamples(p, slot, 0, -1), ReadSamplesResult::Error);
    EXPECT_EQ(h.log->matching("Unexpected error").size(), 1u);
}

TEST_F(PackageGateTest, LogLinesOfLossParkingAndLength) {
    TraceLog::set_data_log_enabled(true);
    ctx.isNewEMG.store(true);
    SignalBatch& slot = eeg(1, 10);
    feed_all(slot, {10, 12, 20, 30, 40});  // four waiting within a loss's reach: the nearest is taken
    const Bytes short_pkg(5, static_cast<uint8_t>(SignalKind::NTF_EEG));
    ctx.checkReadSamples(short_pkg, slot, 2, 0);
    TraceLog::set_data_log_enabled(false);
    EXPECT_EQ(h.log->matching("Pending package|MAC|" + h.mac + "|TYPE|SignalKind.NTF_EEG|LAST_IDX|10|CURR_IDX|12").size(), 1u);
    EXPECT_EQ(h.log->matching("Commit pending package idx=12 last=10").size(), 1u);
    EXPECT_EQ(h.log->matching("MSG|LOST SAMPLE|MAC|" + h.mac + "|TYPE|SignalKind.NTF_EEG|COUNT|10").size(), 1u);
    EXPECT_EQ(h.log->matching("Invalid dataLength:5 (expected 12) for data type NTF_EEG").size(), 1u);
}

// The pending-list lines are written at DATA level, whole, with the context's tag.
TEST_F(PackageGateTest, PendingListLogLinesAndTheirLevels) {
    TraceLog::set_data_log_enabled(true);
    ctx.isNewEMG.store(true);
    SignalBatch& slot = eeg(1);
    slot._lastPackageCounter = 0;
    slot._lastPackageIndex = 3;
    auto list = parked(slot, {2, 10, 5, 6, 7});
    ctx._drain_pending(slot, list, 2, 0, 255);
    std::vector<PendingPackage> full;
    for (int i = 0; i < 17; ++i) ctx._pending_push(full, 20 + i, 255, pkg(slot, 20 + i));
    TraceLog::set_data_log_enabled(false);
    const std::string data = "DATA [DeviceSessionDataCtx] ";
    for (const std::string line : {"Drop stale pending package idx=2 last=3", "Accept pending run: 5,6,7 last=3",
                                   "Pending queue full, drop pending package idx=20"})
        EXPECT_EQ(h.log->matching(data + line).size(), 1u) << line;
    EXPECT_EQ(h.log->matching("INFO [DeviceSessionDataCtx] MSG|LOST SAMPLE|MAC|" + h.mac +
                              "|TYPE|SignalKind.NTF_EEG|COUNT|1")
                  .size(),
              1u);
}

TEST_F(PackageGateTest, OneLossFillIsCapped) {
    ctx.isNewEMG.store(true);
    // A corrupt configuration: 11000 samples per package, 91 packages lost.
    SignalBatch& slot = eeg(1, 11000);
    feed_all(slot, {1, 93, 94, 95});
    ASSERT_EQ(slot._channelSamples.size(), 1u);
    EXPECT_EQ(slot._channelSamples[0].size(), 11000u + 1'000'000u + 3 * 11000u);
    EXPECT_EQ(slot._lostPackageCount, 91);
    EXPECT_EQ(slot._lastPackageCounter, 95);
    EXPECT_EQ(h.log->matching("capped").size(), 1u);
}

// The cap counts every channel's placeholders together: four channels share it.
TEST_F(PackageGateTest, OneLossFillIsCappedAcrossAllChannels) {
    ctx.isNewEMG.store(true);
    SignalBatch& slot = configure(SIGNAL_KIND_EEG, SlotSpec{.channels = 4, .mask = 0xF, .package_samples = 3000});
    const auto four_channel_pkg = [&](int index) {
        Bytes p = package(slot._signalKind, index, 1);
        p.resize(p.size() + 4 * 3000, static_cast<uint8_t>(index));
        return p;
    };
    ASSERT_EQ(ctx.checkReadSamples(four_channel_pkg(0), slot, 2, 0), ReadSamplesResult::OK);
    // 99 packages lost: 297000 placeholders per channel, 1188000 in all; the two after confirm it.
    ASSERT_EQ(ctx.checkReadSamples(four_channel_pkg(100), slot, 2, 0), ReadSamplesResult::Repeated);
    ASSERT_EQ(ctx.checkReadSamples(four_channel_pkg(101), slot, 2, 0), ReadSamplesResult::Repeated);
    ASSERT_EQ(ctx.checkReadSamples(four_channel_pkg(102), slot, 2, 0), ReadSamplesResult::OK);
    ASSERT_EQ(slot._channelSamples.size(), 4u);
    size_t total = 0;
    for (const auto& channel : slot._channelSamples) {
        EXPECT_EQ(channel.size(), slot._channelSamples[0].size());
        total += channel.size();
    }
    EXPECT_EQ(total, 4u * (3000u + 250'000u + 3 * 3000u));
    EXPECT_EQ(slot._lostPackageCount, 99);
    EXPECT_EQ(h.log->matching("capped").size(), 1u);
}

TEST_F(PackageGateTest, DrainRules) {
    ctx.isNewEMG.store(true);
    struct Case {
        const char* name;
        int last, max;
        std::initializer_list<int> parked_idx;
        bool decoded;
        const char* samples;
        std::vector<int> left;
        int lost;
    } cases[] = {
        {"rule 1 connects in turn", 4, 255, {7, 5, 6}, true, "5 6 7", {}, 0},
        {"rule 1 across the one-byte wrap", 255, 255, {0}, true, "0", {}, 0},
        {"no one-byte wrap on a two-byte index", 255, 65535, {0}, false, "", {0}, 0},
        {"a run is taken; what lies past it waits", 3, 255, {10, 5, 6, 7}, true, "L 5 6 7", {10}, 1},
        {"four within a loss's reach: the nearest is taken", 3, 255, {9, 5, 13, 7}, true, "L 5", {9, 13, 7}, 1},
        {"a run beyond a loss's reach waits", 3, 255, {150, 151, 152}, false, "", {150, 151, 152}, 0},
        {"no rule applies", 3, 255, {5, 7, 9}, false, "", {5, 7, 9}, 0},
        {"two records never form a run", 3, 255, {5, 6}, false, "", {5, 6}, 0},
        {"all stale", 50, 255, {40, 45, 50}, false, "", {}, 0},
    };
    for (const auto& c : cases) {
        SignalBatch& slot = eeg(c.max == 255 ? 1 : 2);
        slot._lastPackageCounter = 0;
        slot._lastPackageIndex = c.last;
        auto list = parked(slot, c.parked_idx);
        const int offset = 1 + slot._packageIndexLength;
        EXPECT_EQ(ctx._drain_pending(slot, list, offset, 0, c.max), c.decoded) << c.name;
        EXPECT_EQ(channel_text(slot), c.samples) << c.name;
        EXPECT_EQ(idx_of(list), c.left) << c.name;
        EXPECT_EQ(slot._lostPackageCount, c.lost) << c.name;
    }
}

TEST_F(PackageGateTest, CommitInIndexOrder) {
    ctx.isNewEMG.store(true);
    struct Case {
        const char* name;
        int last;
        std::initializer_list<int> parked_idx;
        bool decoded;
        const char* samples;
        std::vector<int> left;
    } cases[] = {
        {"nearest first, gaps filled", 10, {14, 12, 13}, true, "L 12 13 14", {}},
        {"same index twice: earlier wins, other stays", 10, {12, 12}, true, "L 12", {12}},
        {"nearest repeats the last index", 10, {10, 12}, false, "", {10, 12}},
        {"distance 101 is beyond the limit", 10, {111}, false, "", {111}},
    };
    for (const auto& c : cases) {
        SignalBatch& slot = eeg();
        slot._lastPackageCounter = 0;
        slot._lastPackageIndex = c.last;
        auto list = parked(slot, c.parked_idx);
        EXPECT_EQ(ctx._commit_pending_in_order(slot, list, 2, 0, 255), c.decoded) << c.name;
        EXPECT_EQ(channel_text(slot), c.samples) << c.name;
        EXPECT_EQ(idx_of(list), c.left) << c.name;
    }
    SignalBatch& slot = eeg();
    slot._lastPackageCounter = 0;
    slot._lastPackageIndex = 10;
    auto list = parked(slot, {110});
    EXPECT_TRUE(ctx._commit_pending_in_order(slot, list, 2, 0, 255));
    EXPECT_EQ(slot._lostPackageCount, 99);
    EXPECT_EQ(slot._channelSamples[0].size(), 100u);
}

TEST_F(PackageGateTest, PurgeWindowBehindTheLastIndex) {
    struct Case {
        int last, max;
        std::initializer_list<int> parked_idx;
        std::vector<int> left;
    } cases[] = {
        {3, 255, {3, 2, 1, 0, 255, 159, 158, 4}, {158, 4}},
        {0, 255, {255, 156, 155}, {155}},
        {5, 65535, {65535, 6}, {6}},
    };
    for (const auto& c : cases) {
        SignalBatch& slot = eeg();
        slot._lastPackageIndex = c.last;
        auto list = parked(slot, c.parked_idx);
        ctx._purge_stale_pending(slot, list, c.max);
        EXPECT_EQ(idx_of(list), c.left) << "last " << c.last;
    }
}

TEST_F(PackageGateTest, ParkingIsBoundedAndKeepsTheEarliestClock) {
    SignalBatch& slot = eeg();
    std::vector<PendingPackage> list;
    const double t0 = h.clock.wall.load();
    for (int i = 0; i < 16; ++i) ctx._park_pending(slot, list, 20 + i, pkg(slot, 20 + i));
    h.clock.advance(3.0);
    ctx._park_pending(slot, list, 20, pkg(slot, 20));
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list.front().idx, 21);
    EXPECT_EQ(list.back().idx, 20);  // duplicates are kept
    EXPECT_EQ(list.back().data, pkg(slot, 20));
    EXPECT_EQ(ctx._illegal_jump_start_time.load(), t0);
}

// A full list (16) takes one more package and lets one go: never one of the run the stream's own
// packages are building to confirm a far jump, so the run can always grow to fill the list.
TEST_F(PackageGateTest, AFullParkedListLetsGoWhatNoRunNeeds) {
    const auto from = [](int first, int count) {
        std::vector<int> out;
        for (int i = 0; i < count; ++i) out.push_back(first + i);
        return out;
    };
    const auto join = [](std::vector<int> a, const std::vector<int>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        std::vector<int> pushed;
        std::vector<int> left;
    } cases[] = {
        {"one parked before the run", join({900}, from(500, 16)), from(500, 16)},
        {"one parked among the run", join(join(from(500, 8), {900}), from(508, 8)), from(500, 16)},
        {"a duplicate among the run", join(join(from(500, 6), {505}), from(506, 10)), from(500, 16)},
        {"a longer run is kept, the new package's too: the oldest goes", join(from(900, 15), from(500, 2)),
         join(from(901, 14), from(500, 2))},
        {"a run across the two-byte wrap", join({900}, from(65530, 16)),
         join(from(65530, 6), from(0, 10))},
    };
    SignalBatch& slot = eeg(2);
    for (const auto& c : cases) {
        std::vector<PendingPackage> list;
        for (int i : c.pushed) ctx._pending_push(list, i % 65536, 65535, pkg(slot, i % 65536));
        EXPECT_EQ(idx_of(list), c.left) << c.name;
    }
}

TEST_F(PackageGateTest, DecodeStepAccounting) {
    // Sequence-only decode: loss filled and counted, no samples of its own.
    ctx.isNewEMG.store(true);
    SignalBatch& slot = eeg();
    slot._lastPackageCounter = 4;
    slot._lastPackageIndex = 10;
    ctx._decode_one_package(slot, pkg(slot, 13), 2, -1, 13, 255);
    EXPECT_EQ(channel_text(slot), "L L");
    EXPECT_EQ(slot._channelSamples[0][0]._sampleIndex, 4);
    EXPECT_EQ(slot._lastPackageCounter, 7);
    EXPECT_EQ(slot._lastPackageIndex, 13);
    // A repeat decodes its samples but leaves the last index.
    ctx._decode_one_package(slot, pkg(slot, 13), 2, 0, 13, 255);
    EXPECT_EQ(channel_text(slot), "L L 13");
    EXPECT_EQ(slot._lastPackageCounter, 8);
    // Counters near their limit stop there rather than overflow.
    slot._lastPackageCounter = INT32_MAX - 10;
    slot._lostPackageCount = INT32_MAX - 10;
    ctx._decode_one_package(slot, pkg(slot, 63), 2, 0, 63, 255);
    EXPECT_EQ(slot._lastPackageCounter, INT32_MAX);
    EXPECT_EQ(slot._lostPackageCount, INT32_MAX);
    EXPECT_EQ(slot._channelSamples[0].back()._sampleIndex, int64_t{INT32_MAX});
}

// The stream's end (a stop, a lost link, the context's or the capture's end): what waits behind a
// small loss will never be joined by the lost package, so it is decoded in index order and the
// loss is counted and filled; what waits behind a jump the gate does not trust stays out. Two
// kinds at once, the stream already marked stopped as it is when a stop hands on its tail.
TEST_F(PackageGateTest, TheStreamsEndDecodesWhatWaitsBehindASmallLoss) {
    struct Case {
        const char* name;
        int index_length;
        std::initializer_list<int> indexes;
        const char* samples;
        int lost;
    } cases[] = {
        {"one lost, two waiting", 1, {10, 12, 13}, "10 L 12 13", 1},
        {"waiting out of order", 1, {10, 13, 12}, "10 L 12 13", 1},
        {"two lost across the wrap", 1, {253, 0, 1}, "253 L L 0 1", 2},
        {"two-byte index", 2, {700, 702}, "188 L 190", 1},
        {"behind an untrusted jump: left out", 1, {10, 150}, "10", 0},
        {"a small loss, then a jump", 1, {10, 12, 150}, "10 L 12", 1},
    };
    ctx.isNewEMG.store(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        SignalBatch& eeg_slot = eeg(c.index_length);
        SignalBatch& ecg_slot = configure(SIGNAL_KIND_ECG, SlotSpec{.kind = SignalKind::NTF_ECG, .package_samples = 2,
                                                                    .min_samples = 5, .index_length = c.index_length});
        feed_all(eeg_slot, c.indexes);
        feed_all(ecg_slot, c.indexes);
        ctx._is_data_transfering.store(false);
        ctx._deliver_stream_tail(parsed);
        ctx._is_data_transfering.store(true);
        EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), c.samples);
        std::string twice;  // the ECG slot's two samples a package
        for (const char* p = c.samples; *p; ++p) {
            if (*p == ' ') continue;
            std::string word;
            for (; *p && *p != ' '; ++p) word += *p;
            twice += (twice.empty() ? "" : " ") + word + " " + word;
            if (!*p) break;
        }
        EXPECT_EQ(delivered_text(SignalKind::NTF_ECG), twice);
        ASSERT_FALSE(delivered.empty());
        EXPECT_EQ(delivered.back()->_lostPackageCount, c.lost);
        EXPECT_TRUE(ctx._pending_packages[&eeg_slot].empty());
        EXPECT_TRUE(ctx._pending_packages[&ecg_slot].empty());
    }
}

// A package with a wrong index parks; the real package of that index comes in its order, with the
// packages after it. The one the stream's own order overtook gives way: the real one's samples are
// taken, once, and the dispatch hands them on.
TEST_F(PackageGateTest, ACopyThatCameOutOfOrderGivesWayToThePackageOfItsIndex) {
    ctx.isNewEMG.store(true);
    SignalBatch& slot = eeg(2);
    slot._lastPackageCounter = 0;  // mid-stream, after package 9
    slot._lastPackageIndex = 9;
    auto dispatch = [&](const Bytes& p) { return ctx._processDataPackage(p, parsed, {}); };
    Bytes wrong = pkg(slot, 111);
    wrong.back() = 0xEE;
    EXPECT_TRUE(dispatch(pkg(slot, 10)));
    EXPECT_TRUE(dispatch(wrong));  // 101 ahead: parked
    EXPECT_TRUE(dispatch(pkg(slot, 11)));
    drain();
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "10 11");
    for (int index : {111, 112, 113}) EXPECT_TRUE(dispatch(pkg(slot, index)));  // a loss the run confirms
    drain();
    std::string lost;
    for (int i = 0; i < 99; ++i) lost += "L ";
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "10 11 " + lost + "111 112 113");
    EXPECT_EQ(slot._lostPackageCount, 99);
    EXPECT_TRUE(ctx._pending_packages[&slot].empty());
}

// Packages parked far from the count, which the stream's own packages go past: each is dropped
// once three that came after it are taken, counted and said, and never taken when the count
// comes round to its index (a one-byte count, round every 256 packages).
TEST_F(PackageGateTest, AParkedPackageTheStreamOvertakesIsDroppedNotReleasedLater) {
    ctx.isNewEMG.store(true);
    SignalBatch& slot = eeg();
    Bytes wrong = pkg(slot, 130);
    wrong.back() = 0xEE;
    feed(slot, 10);
    EXPECT_EQ(ctx.checkReadSamples(wrong, slot, 2, 0), ReadSamplesResult::Repeated);
    EXPECT_EQ(ctx.checkReadSamples(wrong, slot, 2, 0), ReadSamplesResult::Repeated);  // and a copy of it
    EXPECT_EQ(ctx._pending_packages[&slot].size(), 2u);
    EXPECT_EQ(feed_all(slot, {11, 12}), "OO");
    EXPECT_EQ(ctx._pending_packages[&slot].size(), 2u);
    EXPECT_EQ(feed(slot, 13), ReadSamplesResult::OK);
    EXPECT_TRUE(ctx._pending_packages[&slot].empty());
    EXPECT_EQ(h.log->matching("Dropped NTF_EEG package with index 130: 3 package(s) that came after it were taken "
                              "before it, at index 13 (2 dropped so far)")
                  .size(),
              1u);
    for (int i = 14; i < 10 + 256; ++i) feed(slot, i % 256);
    EXPECT_EQ(slot._lostPackageCount, 0);
    ASSERT_EQ(slot._channelSamples[0].size(), 256u);
    for (size_t i = 0; i < 256; ++i) EXPECT_EQ(slot._channelSamples[0][i]._rawData, int64_t((10 + i) % 256)) << i;
}

// A package that came four ahead of the count and whose followers then arrived in order: once
// they reach it, it is the next package and nothing contradicts it, so its samples are taken at
// their place rather than counted lost and filled.
TEST_F(PackageGateTest, AnEarlyPackageTheCountReachesIsTakenNotFilledAsLost) {
    struct Case {
        const char* name;
        int index_length;
        std::initializer_list<int> indexes;
        const char* samples;
    } cases[] = {
        {"four ahead", 1, {10, 14, 11, 12, 13, 15, 16, 17}, "10 11 12 13 14 15 16 17"},
        {"across the one-byte wrap", 1, {254, 2, 255, 0, 1, 3, 4}, "254 255 0 1 2 3 4"},
        {"across the two-byte wrap", 2, {65534, 2, 65535, 0, 1, 3, 4}, "254 255 0 1 2 3 4"},
        {"it and a copy of it, both early: taken once", 1, {10, 14, 14, 11, 12, 13, 15, 16}, "10 11 12 13 14 15 16"},
    };
    ctx.isNewEMG.store(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignalBatch& slot = eeg(c.index_length);
        feed_all(slot, c.indexes);
        EXPECT_EQ(channel_text(slot), c.samples);
        EXPECT_EQ(slot._lostPackageCount, 0);
        EXPECT_TRUE(ctx._pending_packages[&slot].empty());
    }
}

// The stream's end: a jump that packages after it overtook is not taken across its gap; one
// nothing contradicts is, after what lies before it.
TEST_F(PackageGateTest, TheStreamsEndLeavesOutAJumpItsFollowersOvertook) {
    struct Case {
        const char* name;
        std::initializer_list<int> indexes;
        const char* samples;
        int lost;
    } cases[] = {
        {"a wrong index, then one package in order", {10, 60, 12}, "10 L 12", 1},
        {"a wrong index, then two in order", {10, 60, 11, 12}, "10 11 12", 0},
        {"a package three came after and the stream's last package reaches", {10, 14, 11, 12, 13},
         "10 11 12 13 14", 0},
        {"a package three came after and the end's take across a gap reaches", {10, 15, 11, 12, 14},
         "10 11 12 L 14 15", 1},
        {"one four came after, overtaken thrice before the count reaches it: a wrong index",
         {10, 15, 11, 12, 13, 14}, "10 11 12 13 14", 0},
        {"a jump nothing contradicts", {10, 60}, "10 L L L L L L L L L L L L L L L L L L L L L L L L L L L L L L L L L L L L L "
                                                 "L L L L L L L L L L L L 60", 49},
    };
    ctx.isNewEMG.store(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        SignalBatch& slot = eeg();
        feed_all(slot, c.indexes);
        ctx._is_data_transfering.store(false);
        ctx._deliver_stream_tail(parsed);
        ctx._is_data_transfering.store(true);
        EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), c.samples);
        ASSERT_FALSE(delivered.empty());
        EXPECT_EQ(delivered.back()->_lostPackageCount, c.lost);
        EXPECT_TRUE(ctx._pending_packages[&slot].empty());
    }
}

}  // namespace
}  // namespace sensor::test
