// The raw-queue consumers end to end over hand-made notifications: plain,
// concatenated and universal framing, with noise, corruption, splits at every
// point, response frames, failing handlers and the reassembly limit.
#include <gtest/gtest.h>

#include <random>

#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/vorlix/protocol.h"
#include "tests/data_path/stream_decoder/decoding/datapath_fixture.h"

namespace sensor::test {
namespace {

Bytes eeg_package(int index) { return package(SignalKind::NTF_EEG, index, 2, {static_cast<uint8_t>(index)}); }

class RawConsumerTest : public DataPathTest {
protected:
    explicit RawConsumerTest(bool with_client = false) : DataPathTest(with_client) {
        configure(SIGNAL_KIND_EEG, SlotSpec{.index_length = 2});
    }
    void concat_on() { ctx.notifyDataFlag.store(vorlix::DNF_CONCAT_BLE); }
    // Feeds `stream` cut into pieces of the given sizes (the rest as one piece), each
    // piece a notification consumed before the next arrives.
    void consume_in_pieces(const Bytes& stream, const std::vector<size_t>& sizes, bool universal) {
        size_t at = 0;
        for (size_t n : sizes) {
            n = std::min(n, stream.size() - at);
            push_raw(Bytes(stream.begin() + at, stream.begin() + at + n));
            run_consumer(universal, 1);
            at += n;
        }
        push_raw(Bytes(stream.begin() + at, stream.end()));
        run_consumer(universal, 1);
    }
    // An aggregate IMU batch made for 6 channels while packages carry a quaternion:
    // copying the orientation into it fails inside the dispatch of this package.
    Bytes failing_imu_package() {
        ctx.featureMap.store(static_cast<uint64_t>(FeatureMaps::QRD_FEAT_IMU));
        ctx.isNewEMG.store(true);
        for (auto type : {SIGNAL_KIND_ACC, SIGNAL_KIND_GYRO})
            configure(type, SlotSpec{.kind = SignalKind::NTF_ACC, .bits = 16, .is_signed = true, .channels = 3, .mask = 7, .index_length = 2});
        configure(SIGNAL_KIND_QUATERNION, SlotSpec{.kind = SignalKind::NTF_QUATERNION, .bits = 31, .is_signed = true, .channels = 4, .mask = 14, .index_length = 2});
        configure(SIGNAL_KIND_EULER, SlotSpec{.kind = SignalKind::NTF_EULER_DATA, .bits = 0, .channels = 3, .mask = 7, .index_length = 0});
        EXPECT_NE(ctx._get_imu_aggregate(), nullptr);
        ctx.isContainQAT6.store(true);
        Bytes imu = package(SignalKind::NTF_IMU, 1, 2);
        imu.resize(3 + 24, 0x00);
        return imu;
    }
    void restart_eeg() {
        delivered.clear();
        configure(SIGNAL_KIND_EEG, SlotSpec{.index_length = 2});
        ctx._concatDataBuffer.clear();
    }
};

class UniversalConsumerTest : public RawConsumerTest {
protected:
    UniversalConsumerTest() : RawConsumerTest(true) {}
    int responses() { return h.client->count("async_on_cmd_response"); }
};

TEST_F(RawConsumerTest, PlainFramingHandsEachNotificationWholeInOrder) {
    for (int i : {1, 2, 3}) push_raw(eeg_package(i));
    Bytes two_in_one = eeg_package(4);
    append(two_in_one, eeg_package(5));
    push_raw(two_in_one);    // not split: the wrong length is refused
    push_raw(Bytes{0x00});   // unknown kind
    push_raw(eeg_package(4));
    run_consumer(false);
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "1 2 3 4");
}

TEST_F(RawConsumerTest, ConcatFramesAmongNoiseCorruptionAndShortLengths) {
    concat_on();
    Bytes stream;
    std::string expected;
    for (int i = 1; i <= 12; ++i) {
        Bytes f = concat_frame(eeg_package(i));
        if (i % 4 == 0) {
            f.back() ^= 0xFF;  // checksum failure: dropped
        } else {
            expected += (expected.empty() ? "" : " ") + std::to_string(i);
        }
        append(stream, f);
        append(stream, i % 3 ? Bytes{0x55, 0x01, 0x00} : Bytes{0x55, 0x00, 0x13, 0x55});
    }
    // Split points all along the stream, and a shredding into small notifications.
    for (size_t split = 0; split <= stream.size(); split += 5) {
        restart_eeg();
        consume_in_pieces(stream, {split}, false);
        EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), expected) << "split at " << split;
    }
    restart_eeg();
    std::mt19937 rng(7);
    std::vector<size_t> pieces;
    for (size_t total = 0; total < stream.size(); total += pieces.back()) pieces.push_back(1 + rng() % 9);
    consume_in_pieces(stream, pieces, false);
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), expected);
}

TEST_F(RawConsumerTest, ConcatFramesWaitWhileTheStreamIsStopped) {
    concat_on();
    ctx._is_data_transfering.store(false);
    push_raw(concat_frame(eeg_package(1)));
    run_consumer(false);
    EXPECT_EQ(ctx._concatDataBuffer.size(), 7u);
    ctx._is_data_transfering.store(true);
    push_raw(concat_frame(eeg_package(2)));
    run_consumer(false);
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "1 2");
    EXPECT_TRUE(ctx._concatDataBuffer.empty());
}

TEST_F(RawConsumerTest, ReassemblyLimitIsExactAndEndsTheIntake) {
    concat_on();
    push_raw(Bytes(MAX_CONCAT_BUFFER_SIZE, 0x00));
    run_consumer(false);
    EXPECT_EQ(ctx._concatDataBuffer.size(), MAX_CONCAT_BUFFER_SIZE);  // at the limit: kept

    push_raw(Bytes{0x00});
    push_raw(concat_frame(eeg_package(1)));
    ctx._intake(parsed, {}, false, "Unexpected error");
    EXPECT_EQ(ctx._rawDataBuffer->size(), 1u);  // the notification that passed the limit ended the intake
    ctx._scan_concat_pass(parsed, {});
    EXPECT_TRUE(ctx._concatDataBuffer.empty());
    run_consumer(false);
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "1");
    EXPECT_TRUE(ctx._concatDataBuffer.empty());
    EXPECT_EQ(h.log->matching("WARNING [DeviceSessionDataCtx] Concat buffer exceeded 65536 without valid frame, clearing").size(), 1u);
}

TEST_F(RawConsumerTest, AFrameWhoseHandlingThrowsIsConsumedOnce) {
    concat_on();
    const Bytes imu = failing_imu_package();
    Bytes stream = concat_frame(eeg_package(0));
    append(stream, concat_frame(eeg_package(1)));
    append(stream, concat_frame(imu));  // last in the pass: nothing after it moves the cut
    push_raw(stream);
    run_consumer(false);
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "0 1");
    EXPECT_TRUE(ctx._concatDataBuffer.empty());
    push_raw(concat_frame(eeg_package(2)));
    run_consumer(false);
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "0 1 2");
    EXPECT_EQ(h.log->matching("Unexpected error in concat data processing").size(), 1u);
}

// Plain framing: the failing notification is lost and ends the intake; the ones
// queued behind it wait for the next cycle.
TEST_F(RawConsumerTest, APlainNotificationWhoseHandlingThrowsEndsTheIntake) {
    push_raw(eeg_package(0));
    push_raw(failing_imu_package());
    push_raw(eeg_package(1));
    ctx._intake(parsed, {}, false, "Unexpected error");
    EXPECT_EQ(h.log->matching("ERROR [DeviceSessionDataCtx] Unexpected error").size(), 1u);
    EXPECT_EQ(ctx._rawDataBuffer->size(), 1u);
    run_consumer(false);
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "0 1");
}

TEST_F(RawConsumerTest, BufferEmptiedByTheDataCallbackEndsThePassSafely) {
    // A full parse-result queue makes the pass deliver on this thread; the data
    // callback then clears the context, which empties the buffer under the pass.
    concat_on();
    ParsedQueue small(1);
    ctx._parsed_put_timeout = 0.0;
    ASSERT_TRUE(ctx._processDataPackage(eeg_package(1), small, {}));
    int calls = 0;
    ctx._on_data_callback = [&](std::vector<SignalBatchPtr>) {
        ++calls;
        ctx.clear();
    };
    Bytes stream;
    for (int i : {2, 3, 4}) append(stream, concat_frame(eeg_package(i)));
    std::lock_guard lock(ctx._decode_mutex);
    ctx._append_to_reassembly(stream);
    ctx._scan_concat_pass(small, {});
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ctx._concatDataBuffer.empty());
    EXPECT_EQ(ctx.signalBatchs[SIGNAL_KIND_EEG]->_lastPackageCounter, -1);  // 3 and 4 went with the buffer
}

TEST_F(RawConsumerTest, GarbageWithValidChecksumsNeverHurtsTheConsumer) {
    // Every kind configured and every feature on; packages of random kinds, lengths
    // and contents, correctly framed so that they all reach the readers.
    ctx.featureMap.store(~uint64_t{0});
    ctx.isNewEMG.store(true);
    ctx.isContainQAT6.store(true);
    auto info = std::make_shared<DeviceInfo>();
    info->EegChannelCount = 4;
    ctx._device_info.store(info);
    const SlotSpec motion{.kind = SignalKind::NTF_ACC, .bits = 16, .is_signed = true, .channels = 3, .mask = 255,
                          .package_samples = 2, .min_samples = 2, .index_length = 2};
    configure(SIGNAL_KIND_ACC, motion);
    configure(SIGNAL_KIND_GYRO, motion);
    configure(SIGNAL_KIND_QUATERNION, SlotSpec{.bits = 31, .is_signed = true, .channels = 4, .mask = 14, .package_samples = 2, .min_samples = 2, .index_length = 2});
    configure(SIGNAL_KIND_EULER, SlotSpec{.bits = 0, .channels = 3, .mask = 7, .package_samples = 2, .min_samples = 2, .index_length = 0});
    configure(SIGNAL_KIND_EMG, SlotSpec{.kind = SignalKind::NTF_EMG, .bits = 0, .channels = 8, .mask = 0xFF, .package_samples = 3, .index_length = 1});
    configure(SIGNAL_KIND_IMPEDANCE, SlotSpec{.kind = SignalKind::NTF_IMPEDANCE, .channels = 4, .mask = 0xF, .index_length = 2});
    configure(SIGNAL_KIND_GEST, SlotSpec{.kind = SignalKind::NTF_GEST, .index_length = 1});
    const uint8_t kinds[] = {1, 2, 4, 5, 7, 8, 13, 16, 17, 18, 19, 21, 22, 23, 24, 0x90, 0};
    std::mt19937 rng(99);
    for (const bool universal : {false, true}) {
        concat_on();
        Bytes stream;
        for (int i = 0; i < 3000; ++i) {
            Bytes p(2 + rng() % 60);
            for (auto& b : p) b = static_cast<uint8_t>(rng());
            p[0] = kinds[rng() % std::size(kinds)];
            append(stream, universal ? universal_frame(rng() % 8 ? 0x55 : 0xAA, p) : concat_frame(p));
            if (rng() % 4 == 0) stream.push_back(static_cast<uint8_t>(rng()));
        }
        for (size_t at = 0; at < stream.size(); at += 97)
            push_raw(Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 97)));
        run_consumer(universal);
    }
    EXPECT_FALSE(delivered.empty()) << "some garbage is well-formed enough to be delivered";
    // The stream is still alive afterwards.
    delivered.clear();
    configure(SIGNAL_KIND_EEG, SlotSpec{.index_length = 2});
    push_raw(concat_frame(eeg_package(1)));
    run_consumer(false);
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "1");
}

TEST_F(RawConsumerTest, IdleConsumerDrainsParsedResultsOnlyWhileStreaming) {
    for (int i : {1, 2, 3}) ASSERT_TRUE(ctx._processDataPackage(eeg_package(i), parsed, {}));
    ctx._is_data_transfering.store(false);
    run_consumer(false, 1);
    EXPECT_EQ(parsed.size(), 3u);
    ctx._is_data_transfering.store(true);
    const auto sleeps_before = h.client->count("sleep");
    run_consumer(false, 1);
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "1 2 3");
    EXPECT_EQ(h.client->count("sleep") - sleeps_before, 1);  // drained back to back, then one idle pause
}

TEST_F(RawConsumerTest, NotificationStorageGoesBackToTheProducerWithoutTouchingParkedPackages) {
    // A producer that refills the storage the consumer gave back, across a gap whose
    // later packages wait parked while their notifications' storage is refilled.
    size_t refilled = 0;
    auto put = [&](const Bytes& n) {
        ASSERT_TRUE(ctx._rawDataBuffer->try_put_reusing([&](Bytes& into) {
            refilled += into.capacity() != 0;
            into.assign(n.begin(), n.end());
        }));
    };
    for (int i : {0, 2, 3}) {
        put(eeg_package(i));
        run_consumer(false, 1);
    }
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "0");
    for (int i : {1, 4, 5}) {
        put(eeg_package(i));
        run_consumer(false, 1);
    }
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "0 1 2 3 4 5");
    EXPECT_GE(refilled, 4u);
}

TEST_F(UniversalConsumerTest, ResponsesAndDataShareTheStream) {
    const Bytes response{0x02, 0x00, 0x01};
    ctx._is_data_transfering.store(false);
    Bytes stream = universal_frame(0x55, eeg_package(1));  // waits: not streaming
    append(stream, universal_frame(0xAA, response));       // handed over anyway, and cuts the data frame
    push_raw(stream);
    run_consumer(true);
    EXPECT_EQ(responses(), 1);
    EXPECT_TRUE(ctx._concatDataBuffer.empty());

    ctx._is_data_transfering.store(true);
    stream = universal_frame(0x55, eeg_package(2));
    append(stream, Bytes{0xAA, 0x01, 0x55});              // too-short length, noise
    Bytes swapped = universal_frame(0xAA, response);
    std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
    append(stream, swapped);                              // check bytes in the wrong order
    append(stream, universal_frame(0xAA, response));
    append(stream, universal_frame(0x55, eeg_package(3)));
    consume_in_pieces(stream, {5, 3, 11, 4}, true);
    EXPECT_EQ(responses(), 2);
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "2 3");
}

TEST_F(UniversalConsumerTest, AFailingResponseHandlerIsNotCalledAgain) {
    h.client->failures["async_on_cmd_response"] = 1;
    Bytes stream = universal_frame(0xAA, Bytes{0x07, 0x00});
    append(stream, universal_frame(0x55, eeg_package(1)));
    push_raw(stream);
    run_consumer(true);
    push_raw(universal_frame(0x55, eeg_package(2)));
    run_consumer(true);
    EXPECT_EQ(responses(), 1);
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "1 2");
    EXPECT_EQ(h.log->matching("Unexpected error in universal concat data processing").size(), 1u);
}

TEST_F(RawConsumerTest, UniversalResponseWithoutDeviceClientIsCutSilently) {
    Bytes stream = universal_frame(0xAA, Bytes{0x07, 0x00});
    append(stream, universal_frame(0x55, eeg_package(1)));
    push_raw(stream);
    run_consumer(true);
    EXPECT_EQ(delivered_text(SignalKind::NTF_EEG), "1");
    EXPECT_TRUE(ctx._concatDataBuffer.empty());
}

}  // namespace
}  // namespace sensor::test
