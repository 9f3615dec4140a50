/*
 * Checks how a device's feature bits and the user's stream switches become the subscription mask.
 * The has tests read featureMap, _buildNotifyDataFlag combines it with notify_map into
 * notifyDataFlag, and initDataTransfer fetches the map when given true and sends the mask when
 * given false. Sending does not rebuild, so a changed map or switch takes effect only after
 * _buildNotifyDataFlag.
 */
#include <gtest/gtest.h>

#include "sensor/data_path/vorlix/protocol.h"
#include "tests/data_path/stream_decoder/support/ctx_harness.h"

namespace sensor::test {
namespace {

using namespace sensor::vorlix;

// The fourteen tests, in the order of their bits' table.
std::vector<bool> all_tests(const DeviceSessionDataCtx& c) {
    return {c.hasGEST(),   c.hasEMG(),    c.hasMagAngle(), c.hasEEG(), c.hasECG(),   c.hasImpedance(), c.hasIMU(),
            c.hasBrth(),   c.hasConcatBLE(), c.hasPPG(),   c.hasEuler(), c.hasQuat(), c.hasAcc(),       c.hasGyro()};
}

TEST(DeviceConfigFeatures, EachTestReadsExactlyItsBit) {
    // Entry i belongs to result i of all_tests, so 0x400000 at index 3 must turn on hasEEG alone;
    // move a bit and its test together.
    const uint64_t bits[] = {0x1000, 0x2000, 0x80000, 0x400000, 0x800000, 0x1000000, 0x2000000,
                             0x8000000, 0x80000000, 0x10000000, 0x200, 0x400, 0x40, 0x80};
    CtxHarness h;
    EXPECT_EQ(all_tests(*h.ctx), std::vector<bool>(14, false));  // before any map
    // Starts with a bit that none of the tests reads, so the last check also shows it does not
    // disturb the others.
    uint64_t all = 0x4000000;
    for (size_t i = 0; i < std::size(bits); ++i) {
        h.ctx->featureMap.store(bits[i]);
        std::vector<bool> expected(14, false);
        expected[i] = true;
        EXPECT_EQ(all_tests(*h.ctx), expected) << std::hex << bits[i];
        all |= bits[i];
    }
    // Bits without a test are still kept in the map as they came; 1 << 40 needs more than 32 bits
    // to survive.
    for (uint64_t unnamed : {uint64_t{0x4000000}, uint64_t{1}, uint64_t{1} << 40}) {
        h.ctx->featureMap.store(unnamed);
        EXPECT_EQ(all_tests(*h.ctx), std::vector<bool>(14, false));
        EXPECT_EQ(h.ctx->featureMap.load(), unnamed);
    }
    h.ctx->featureMap.store(all);
    EXPECT_EQ(all_tests(*h.ctx), std::vector<bool>(14, true));
}

TEST(DeviceConfigFeatures, SubscriptionMaskFromFeaturesAndSwitches) {
    struct Case {
        const char* name;
        uint64_t features;
        std::vector<std::pair<std::string, std::string>> switches;
        uint64_t mask;
    };
    const uint64_t every_feature = 0x80000000 | 0x2000 | 0x1000 | 0x400000 | 0x800000 | 0x1000000 | 0x8000000 |
                                   0x2000000 | 0x200 | 0x400 | 0x40 | 0x80 | 0x10000000 | 0x80000;
    // A stream's bit needs both its feature and a switch that reads exactly "ON"; switches not
    // listed keep the context's defaults, which are on. Concatenation follows its feature alone,
    // and the PPG bit is shared, so either NTF_PPG or NTF_SPO2 sets it.
    const Case cases[] = {
        {"no features", 0, {}, 0},
        {"every feature", every_feature, {},
         DNF_CONCAT_BLE | EMG_RAW | DNF_TYPE_GEST_EXT | DNF_EEG | DNF_ECG | DNF_IMPEDANCE | DNF_BRTH | DNF_IMU |
             EULERANGLE | QUATERNION | ACCELERATE | GYROSCOPE | DNF_PPG | DNF_MAG_ANGLE_EXT},
        {"switches off keep concatenation", 0x80000000 | 0x400000 | 0x2000,
         {{"NTF_EEG", "OFF"}, {"NTF_EMG", "OFF"}}, DNF_CONCAT_BLE},
        {"SpO2 switch alone turns on the PPG bit", 0x10000000, {{"NTF_PPG", "OFF"}, {"NTF_SPO2", "ON"}}, DNF_PPG},
        {"both PPG switches off", 0x10000000, {{"NTF_PPG", "OFF"}, {"NTF_SPO2", "OFF"}}, 0},
        {"lower-case on is off", 0x400000, {{"NTF_EEG", "on"}}, 0},
        {"switch without feature", 0x400000, {{"NTF_ECG", "ON"}}, DNF_EEG},
    };
    for (const auto& c : cases) {
        // A fresh context for each row, or the switches of one row would carry over into the next.
        CtxHarness h;
        h.ctx->featureMap.store(c.features);
        for (const auto& [k, v] : c.switches) h.ctx->notify_map.set(k, v);
        h.ctx->_buildNotifyDataFlag();
        EXPECT_EQ(h.ctx->notifyDataFlag.load(), c.mask) << c.name;
        h.ctx->_buildNotifyDataFlag();
        EXPECT_EQ(h.ctx->notifyDataFlag.load(), c.mask) << c.name << " (rebuilt)";
    }
}

TEST(DeviceConfigFeatures, RebuildReplacesTheWholeMask) {
    CtxHarness h;
    h.ctx->featureMap.store(0x2000000);
    // Neither old bit may survive: IMU has its feature but is switched off, EEG has no feature.
    // Adding to the old mask instead of replacing it would keep both.
    h.ctx->notifyDataFlag.store(DNF_IMU | DNF_EEG);
    h.ctx->notify_map.set("NTF_IMU", "OFF");
    h.ctx->_buildNotifyDataFlag();
    EXPECT_EQ(h.ctx->notifyDataFlag.load(), 0u);

    // A missing switch key counts as off.
    h.ctx->featureMap.store(0x400000);
    // The key is removed by editing a copy of the items and assigning it back; the EEG feature is
    // set, so only the missing key can clear the bit.
    auto items = h.ctx->notify_map.items();
    std::erase_if(items, [](const auto& kv) { return kv.first == "NTF_EEG"; });
    h.ctx->notify_map.assign(items);
    h.ctx->_buildNotifyDataFlag();
    EXPECT_EQ(h.ctx->notifyDataFlag.load(), 0u);
}

TEST(DeviceConfigFeatures, TransfersReadTheMapAndSendTheMask) {
    CtxHarness h;
    h.client->feature_map = 0x80000000;
    EXPECT_EQ(h.run(h.ctx->initDataTransfer(true)), 0x80000000u);
    EXPECT_TRUE(h.ctx->hasConcatBLE());

    // A later map replaces the first whole.
    h.client->feature_map = 0x400000;
    h.run(h.ctx->initDataTransfer(true));
    EXPECT_FALSE(h.ctx->hasConcatBLE());

    // A mask never rebuilt is sent as 0.
    EXPECT_EQ(h.run(h.ctx->initDataTransfer(false)), 0u);
    EXPECT_EQ(h.client->calls.back(), "set_subscription(0)");

    // A refused read must throw and leave the earlier map in place, not a cleared one.
    h.client->failures["get_feature_map"] = 1;
    EXPECT_THROW(h.run(h.ctx->initDataTransfer(true)), std::runtime_error);
    EXPECT_EQ(h.ctx->featureMap.load(), 0x400000u);
}

}  // namespace
}  // namespace sensor::test
