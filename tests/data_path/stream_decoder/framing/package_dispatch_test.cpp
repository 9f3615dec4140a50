// Package dispatch: which slot each kind lands in, from which byte its samples are
// read, and which feature test or switch guards it.
#include <gtest/gtest.h>

#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "tests/data_path/stream_decoder/decoding/datapath_fixture.h"

namespace sensor::test {
namespace {

constexpr uint64_t kAllFeatures = ~uint64_t{0};

class PackageDispatchTest : public DataPathTest {
protected:
    // A true answer means the package was consumed, which includes repeats; batches cut on the way
    // are collected in `parsed`.
    bool dispatch(const Bytes& p) { return ctx._processDataPackage(p, parsed, {}); }
};

TEST_F(PackageDispatchTest, RouteTableSlotsAndOffsets) {
    ctx.featureMap.store(kAllFeatures);
    struct Case {
        SignalKind kind;
        SignalBatchType slot;
        int index_length;
        // The offset is mostly the kind byte plus the index length, as for NTF_EMG with 2 and 3.
        // The table also pins two exceptions: NTF_MAG_ANGLE_DATA reads from 4 with either index
        // length, and NTF_EEG reads from 3 with a one-byte index.
        size_t offset;  // where the one sample byte must sit
    } cases[] = {
        {SignalKind::NTF_MAG_ANGLE_DATA, SIGNAL_KIND_MAG_ANGLE, 1, 4},
        {SignalKind::NTF_MAG_ANGLE_DATA, SIGNAL_KIND_MAG_ANGLE, 2, 4},
        {SignalKind::NTF_EMG, SIGNAL_KIND_EMG, 1, 2},
        {SignalKind::NTF_EMG, SIGNAL_KIND_EMG, 2, 3},
        {SignalKind::NTF_EEG, SIGNAL_KIND_EEG, 1, 3},
        {SignalKind::NTF_ECG, SIGNAL_KIND_ECG, 2, 3},
        {SignalKind::NTF_BRTH, SIGNAL_KIND_BRTH, 2, 3},
        {SignalKind::NTF_PPG, SIGNAL_KIND_PPG, 2, 3},
        {SignalKind::NTF_SPO2, SIGNAL_KIND_SPO2, 2, 3},
        {SignalKind::NTF_EULER_DATA, SIGNAL_KIND_EULER, 1, 2},
        {SignalKind::NTF_QUATERNION, SIGNAL_KIND_VORLIX_QUAT, 1, 2},
        {SignalKind::NTF_ACC, SIGNAL_KIND_ACC, 2, 3},
        {SignalKind::NTF_GYRO, SIGNAL_KIND_GYRO, 0, 1},
    };
    for (const auto& c : cases) {
        SignalBatch& slot = configure(c.slot, SlotSpec{.kind = c.kind, .index_length = c.index_length});
        Bytes p(c.offset + 1, 0x00);
        p[0] = static_cast<uint8_t>(c.kind) | 0x80;  // bit 7 is ignored
        // 0x5A is 90 and the bytes between the kind and this one are zero, so the text "90" below
        // shows that the sample was read from exactly this offset.
        p[c.offset] = 0x5A;
        EXPECT_TRUE(dispatch(p)) << signal_kind_name(c.kind) << " L=" << c.index_length;
        EXPECT_EQ(channel_text(slot), "") << "cut and queued, not left in the slot";
        ASSERT_EQ(parsed.size(), 1u) << signal_kind_name(c.kind);
        drain();
        ASSERT_FALSE(delivered.empty());
        EXPECT_EQ(delivered.back()->_signalKind, c.kind);
        EXPECT_EQ(channel_text(*delivered.back()), "90") << signal_kind_name(c.kind);
        // One byte longer breaks the exact length: the offset was the right one.
        p.push_back(0);
        // Byte 1 changes as well, so that an indexed package does not pass for a repeat, which
        // would be answered true.
        p[1] ^= 0x01;
        EXPECT_FALSE(dispatch(p)) << signal_kind_name(c.kind);
    }
    // Quaternion packages never touch the IMU's quaternion slot.
    EXPECT_EQ(ctx.signalBatchs[SIGNAL_KIND_QUATERNION]->_lastPackageCounter, 0);
}

TEST_F(PackageDispatchTest, FeatureTestsAndSwitchesGuardTheirKinds) {
    struct Case {
        SignalKind kind;
        SignalBatchType slot;
        FeatureMaps feature;
    } cases[] = {
        {SignalKind::NTF_EULER_DATA, SIGNAL_KIND_EULER, FeatureMaps::QRD_FEAT_EULER},
        {SignalKind::NTF_QUATERNION, SIGNAL_KIND_VORLIX_QUAT, FeatureMaps::QRD_FEAT_QUAT},
        {SignalKind::NTF_ACC, SIGNAL_KIND_ACC, FeatureMaps::QRD_FEAT_ACC},
        {SignalKind::NTF_GYRO, SIGNAL_KIND_GYRO, FeatureMaps::QRD_FEAT_GYRO},
        {SignalKind::NTF_PPG, SIGNAL_KIND_PPG, FeatureMaps::QRD_FEAT_PPG},
    };
    for (const auto& c : cases) {
        configure(c.slot, SlotSpec{.kind = c.kind, .index_length = 2});
        const Bytes p = package(c.kind, 1, 2, {0x01});
        ctx.featureMap.store(kAllFeatures & ~static_cast<uint64_t>(c.feature));
        EXPECT_FALSE(dispatch(p)) << signal_kind_name(c.kind);
        // A counter still at -1 shows that the refusal came before the package was recorded. That
        // is also why the same `p` can be accepted below instead of counting as a repeat.
        EXPECT_EQ(ctx.signalBatchs[c.slot]->_lastPackageCounter, -1) << "gate not consulted";
        // Only this one bit is set, so the kind must not depend on any other feature.
        ctx.featureMap.store(static_cast<uint64_t>(c.feature));
        EXPECT_TRUE(dispatch(p)) << signal_kind_name(c.kind);
    }
    // IMU without the feature is not read at all.
    ctx.featureMap.store(0);
    EXPECT_FALSE(dispatch(package(SignalKind::NTF_IMU, 1, 2, {})));

    // PPG and SpO2 each follow their own switch; a missing key is off.
    ctx.featureMap.store(static_cast<uint64_t>(FeatureMaps::QRD_FEAT_PPG));
    // The loop above already gave this slot index 1, so it is set up afresh before that index is
    // sent again.
    configure(SIGNAL_KIND_PPG, SlotSpec{.kind = SignalKind::NTF_PPG, .index_length = 2});
    configure(SIGNAL_KIND_SPO2, SlotSpec{.kind = SignalKind::NTF_SPO2, .index_length = 2});
    ctx.notify_map.set("NTF_PPG", "OFF");
    EXPECT_FALSE(dispatch(package(SignalKind::NTF_PPG, 1, 2, {0x01})));
    // The feature map holds only the PPG bit, so SpO2 passes on that same feature and differs from
    // PPG only in its switch.
    EXPECT_TRUE(dispatch(package(SignalKind::NTF_SPO2, 1, 2, {0x01})));
    ctx.notify_map.assign({});
    // Index 2 is the next one after the package just taken, so the index gives no reason for the
    // refusal.
    EXPECT_FALSE(dispatch(package(SignalKind::NTF_SPO2, 2, 2, {0x01})));
}

TEST_F(PackageDispatchTest, UnroutedPackagesAnswerFalse) {
    ctx.featureMap.store(kAllFeatures);
    // Bit 7 of the kind byte is ignored, so 0xFF is looked up as 127.
    for (uint8_t kind : {uint8_t{0}, uint8_t{20}, uint8_t{127}, uint8_t{0xFF}, uint8_t{3}})
        EXPECT_FALSE(dispatch(Bytes{kind, 1, 0, 0})) << int(kind);
    EXPECT_FALSE(dispatch(Bytes{}));
}

TEST_F(PackageDispatchTest, RepeatIsConsumedWithoutDelivery) {
    configure(SIGNAL_KIND_EEG, SlotSpec{.index_length = 2});
    const Bytes p = package(SignalKind::NTF_EEG, 9, 2, {0x07});
    EXPECT_TRUE(dispatch(p));
    EXPECT_TRUE(dispatch(p));
    // The second dispatch was answered true but added no batch, so the sample is not delivered
    // twice.
    EXPECT_EQ(parsed.size(), 1u);
    ctx._is_data_transfering.store(false);
    // Index 10 is the next in order after 9, which leaves the stopped transfer as the reason to
    // refuse.
    EXPECT_FALSE(dispatch(package(SignalKind::NTF_EEG, 10, 2, {0x07})));
}

}  // namespace
}  // namespace sensor::test
