/*
 * These tests check how the init calls of a device context turn device records, capabilities and
 * fixed family values into signal slots. A typical call reads or writes configuration through the
 * fake client, fills a new batch and puts it in the slot, then returns a channel count. Chip type,
 * feature bits, the new_emg flag and the notify switches choose between layouts, so the tests set
 * these before calling init. Failures are checked by comparing slot pointers: a slot that still
 * holds the same batch was not replaced.
 */
#include <gtest/gtest.h>

#include "kelvana/device_enums.h"
#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/vorlix/protocol.h"
#include "tests/data_path/stream_decoder/support/ctx_harness.h"
#include "tests/data_path/stream_decoder/support/device_profiles.h"

namespace sensor::test {
namespace {

// Expected values of one slot. The tables below fill it by position, so inserting or reordering a
// field shifts the numbers of each row, often without a compile error because the neighbours are
// integers too.
struct Layout {
    SignalKind kind;
    double rate;
    int resolution_bits, resolution_signed, channel_count;
    uint64_t channel_mask;
    int index_length, min_count, package_count;
    double k;
};

// Compares one batch with its expected layout, using non-fatal checks so that one run shows all
// the fields that differ.
void expect_layout(const SignalBatch& b, const Layout& l, const std::string& mac) {
    EXPECT_EQ(b._signalKind, l.kind);
    EXPECT_DOUBLE_EQ(b._sampleRate, l.rate);
    EXPECT_EQ(b._resolutionBits, l.resolution_bits);
    EXPECT_EQ(b._resolutionSigned, l.resolution_signed);
    EXPECT_EQ(b._channelCount, l.channel_count);
    EXPECT_EQ(b._channelMask, l.channel_mask);
    EXPECT_EQ(b._packageIndexLength, l.index_length);
    EXPECT_EQ(b._minPackageSampleCount, l.min_count);
    EXPECT_EQ(b._packageSampleCount, l.package_count);
    EXPECT_DOUBLE_EQ(b.K_, l.k);
    EXPECT_EQ(b._deviceMac, mac);
    EXPECT_EQ(b._lastPackageCounter, -1);  // fresh sequencing state
}

TEST(DeviceConfigSlots, EegEcgAndBreathingFromTheDeviceRecords) {
    CtxHarness h;
    headband(*h.client);
    h.client->eeg.channel_mask = 0x3;  // the channel count comes from the capability, not the mask
    EXPECT_EQ(h.run(h.ctx->initEEG(50)), 8);
    EXPECT_EQ(h.run(h.ctx->initECG(50)), 1);
    EXPECT_EQ(h.run(h.ctx->initBrth(50)), 1);
    // The minimum package count is the argument of the init call for EEG and ECG, here 50.
    // Breathing was given 50 as well but keeps 1.
    expect_layout(*h.ctx->slot(SIGNAL_KIND_EEG), {SignalKind::NTF_EEG, 250, 24, 1, 8, 0x3, 2, 50, 10, 0.5}, h.mac);
    expect_layout(*h.ctx->slot(SIGNAL_KIND_ECG), {SignalKind::NTF_ECG, 250, 24, 1, 1, 0x1, 2, 50, 10, 0.25}, h.mac);
    expect_layout(*h.ctx->slot(SIGNAL_KIND_BRTH), {SignalKind::NTF_BRTH, 25, 24, 1, 1, 0x1, 2, 1, 5, 0.125}, h.mac);
    EXPECT_EQ(h.ctx->_eeg_supported_sample_rates, (std::vector<int>{250, 500}));
    EXPECT_EQ(h.ctx->_eeg_max_sample_rate.load(), 500);
    EXPECT_EQ(h.ctx->_ecg_supported_sample_rates, (std::vector<int>{250, 500, 1000}));
    EXPECT_EQ(h.ctx->_ecg_max_sample_rate.load(), 1000);
    EXPECT_TRUE(h.client->written_eeg.empty());  // reads only
}

TEST(DeviceConfigSlots, MissingCapabilitiesLeaveEmptyRateLists) {
    CtxHarness h;
    headband(*h.client);
    // A capability with no rates still supplies the 8 channels, so initEEG returns 8 while the
    // rate list stays empty and the maximum 0.
    h.client->eeg_cap = {0, 8};
    h.client->failures["get_ecg_raw_data_cap"] = -1;
    EXPECT_EQ(h.run(h.ctx->initEEG(4)), 8);
    EXPECT_EQ(h.run(h.ctx->initECG(4)), 1);
    EXPECT_TRUE(h.ctx->_eeg_supported_sample_rates.empty());
    EXPECT_EQ(h.ctx->_eeg_max_sample_rate.load(), 0);
    EXPECT_TRUE(h.ctx->_ecg_supported_sample_rates.empty());
    EXPECT_EQ(h.ctx->_ecg_max_sample_rate.load(), 0);
    // The current rate comes from the configuration record, so losing the capability read costs
    // the list of options but not the slot.
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_ECG)->_sampleRate, 250);
    EXPECT_EQ(h.log->matching("DEBUG [DeviceSessionDataCtx] get_ecg_raw_data_cap not supported").size(), 1u);
}

// The read has to succeed before the slot is touched. Replacing the batch earlier would lose the
// sequencing state of a stream that may still be running, here the package index 200.
TEST(DeviceConfigSlots, FailedReadLeavesTheSlotAndItsSequencingAsTheyWere) {
    CtxHarness h;
    auto before = h.ctx->slot(SIGNAL_KIND_EEG);
    before->_lastPackageIndex = 200;
    h.client->failures["get_eeg_raw_data_config"] = 1;
    EXPECT_THROW(h.run(h.ctx->initEEG(4)), std::runtime_error);
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_EEG), before);
    EXPECT_EQ(before->_lastPackageIndex, 200);
}

TEST(DeviceConfigSlots, ReplacedSlotTakesItsParkedPackagesAlong) {
    CtxHarness h;
    h.run(h.ctx->initEEG(16));
    const auto old = h.ctx->slot(SIGNAL_KIND_EEG);
    // Parked packages are keyed by the raw address of their batch. An entry left behind after the
    // swap could later be matched with another batch allocated at the same address. Holding old
    // here keeps that address taken during the test.
    h.ctx->_pending_packages[old.get()].push_back({5, {1}});
    h.run(h.ctx->initEEG(16));
    EXPECT_TRUE(h.ctx->_pending_packages.empty());
}

TEST(DeviceConfigSlots, EmgForBothFamilies) {
    struct Case {
        bool new_emg;
        bool concat;
        Layout layout;
    };
    // The samples per package depend on family and feature bit: the new family has 15 with bit
    // 0x80000000 and 8 without it, while the older one uses the 16 of the device record. The index
    // is 2 bytes long for the new family and 1 for the older.
    const Case cases[] = {
        {true, true, {SignalKind::NTF_EMG, 500, 0, 1, 8, 0xF0, 2, 20, 15, 0.0794728691744251}},
        {true, false, {SignalKind::NTF_EMG, 500, 0, 1, 8, 0xF0, 2, 20, 8, 0.0794728691744251}},
        {false, false, {SignalKind::NTF_EMG, 500, 7, 1, 8, 0xF0, 1, 20, 16, 9.02230971128609}},
    };
    for (const auto& c : cases) {
        CtxHarness h;
        h.client->emg = {500, 8, 8, 0xF0, 16, 1.0};
        h.ctx->isNewEMG.store(c.new_emg);
        h.ctx->featureMap.store(c.concat ? 0x80000000 : 0);
        EXPECT_EQ(h.run(h.ctx->initEMG(20)), 8);
        expect_layout(*h.ctx->slot(SIGNAL_KIND_EMG), c.layout, h.mac);
        ASSERT_EQ(h.client->written_emg.size(), 1u);
        const auto& written = h.client->written_emg[0];
        // What is written differs from what the slot keeps. The device gets mask 255 and a batch
        // length of 128, while the slot holds the mask 0xF0 that was read before the write.
        EXPECT_EQ(written.resolution, 8);
        EXPECT_EQ(written.fs, 500);
        EXPECT_EQ(written.channel_mask, 255u);
        EXPECT_EQ(written.batch_len, 128);
        if (c.new_emg) {
            // The order is part of the check. The new family reads its capability and sets the
            // function switch, then pauses half a second before the configuration is written. The
            // older family skips those steps, which is why its maximum rate stays 0.
            EXPECT_EQ(h.client->calls,
                      (std::vector<std::string>{"get_emg_raw_data_config", "get_emg_raw_data_cap",
                                                "set_function_switch(3)", "sleep(0.5)", "set_emg_raw_data_config",
                                                "set_package_id(true)"}));
            EXPECT_EQ(h.ctx->_emg_max_sample_rate.load(), 1000);
        } else {
            EXPECT_EQ(h.client->calls, (std::vector<std::string>{"get_emg_raw_data_config", "set_emg_raw_data_config",
                                                                 "set_package_id(true)"}));
            EXPECT_EQ(h.ctx->_emg_max_sample_rate.load(), 0);
        }
    }
}

TEST(DeviceConfigSlots, EmgFunctionSwitchWordFollowsTheSwitches) {
    struct Case {
        const char* emg;
        const char* gest;
        int word;
    };
    // EMG contributes 2 and gesture 1, but gesture counts only while EMG is on: ON and ON give 3,
    // ON and OFF give 2, and OFF with gesture ON gives 0, not 1.
    for (const Case& c : {Case{"ON", "ON", 3}, Case{"ON", "OFF", 2}, Case{"OFF", "ON", 0}}) {
        CtxHarness h;
        h.ctx->isNewEMG.store(true);
        h.ctx->notify_map.set("NTF_EMG", c.emg);
        h.ctx->notify_map.set("NTF_GEST", c.gest);
        h.run(h.ctx->initEMG(8));
        EXPECT_EQ(h.client->count("set_function_switch(" + std::to_string(c.word) + ")"), 1);
    }
}

TEST(DeviceConfigSlots, EmgSwitchesOffStreamsOnNewZaqArmbands) {
    const std::vector<std::string> motion = {"NTF_IMU", "NTF_VORLIX_ACC", "NTF_VORLIX_GYRO", "NTF_VORLIX_QUAT",
                                             "NTF_VORLIX_EULER"};
    struct Case {
        BLEChipType chip;
        bool ppg;
        bool gest_off;
        bool motion_off;
    };
    // On a new-family ZAQ device gesture goes off with or without PPG, while the motion streams go
    // off only when the PPG bit is missing. The RFSTAR row shows that the family flag alone
    // switches nothing off.
    for (const Case& c : {Case{BLEChipType::ZAQ, false, true, true}, Case{BLEChipType::ZAQ, true, true, false},
                          Case{BLEChipType::RFSTAR, false, false, false}}) {
        CtxHarness h;
        h.ctx->_chip_type.store(c.chip);
        h.ctx->isNewEMG.store(true);
        h.ctx->featureMap.store(c.ppg ? 0x10000000 : 0);
        h.run(h.ctx->initEMG(8));
        EXPECT_EQ(h.ctx->notify_map.is_on("NTF_GEST"), !c.gest_off);
        for (const auto& key : motion) EXPECT_EQ(h.ctx->notify_map.is_on(key), !c.motion_off) << key;
    }
}

// The capability only feeds the maximum rate, so its failure is logged at debug level and initEMG
// still returns 8. A failed write means the device is not configured, so that exception reaches
// the caller.
TEST(DeviceConfigSlots, EmgCapabilityFailureIsAbsorbedButAWriteFailureIsNot) {
    CtxHarness h;
    h.ctx->isNewEMG.store(true);
    h.client->failures["get_emg_raw_data_cap"] = 1;
    EXPECT_EQ(h.run(h.ctx->initEMG(8)), 8);
    EXPECT_EQ(h.ctx->_emg_max_sample_rate.load(), 0);
    EXPECT_EQ(h.log->matching("DEBUG [DeviceSessionDataCtx] get_emg_raw_data_cap not supported").size(), 1u);

    auto before = h.ctx->slot(SIGNAL_KIND_EMG);
    // The first initEMG switched gesture off, because the context starts with a ZAQ chip and no
    // PPG bit. It is turned on again so the last check can show that a failing call leaves the
    // switches alone.
    h.ctx->notify_map.set("NTF_GEST", "ON");
    h.client->failures["set_package_id"] = 1;
    EXPECT_THROW(h.run(h.ctx->initEMG(8)), std::runtime_error);
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_EMG), before);
    EXPECT_TRUE(h.ctx->notify_map.is_on("NTF_GEST"));
}

TEST(DeviceConfigSlots, GestureRateAndIndexByFamily) {
    struct Case {
        bool new_emg;
        int emg_rate;
        std::string model;
        int result;
        double rate;
        int index_length;
    };
    // For the new family the gesture rate is the EMG rate divided by 32, so 500 gives 15.625, and
    // an EMG rate of 0 means there is nothing to set up. The older family ignores the EMG rate, as
    // the last row shows, and picks 31.25 or 40 by model name.
    const Case cases[] = {
        {true, 500, "", 1, 15.625, 2},
        {true, 0, "", 0, 0, 0},                     // skipped
        {false, 0, "Vorlix Pro", 1, 31.25, 1},       // spaces removed, letters lowered
        {false, 0, "Armband", 1, 40.0, 1},
        {false, 500, "", 1, 40.0, 1},
    };
    for (const auto& c : cases) {
        CtxHarness h;
        auto info = std::make_shared<DeviceInfo>();
        info->EmgSampleRate = c.emg_rate;
        info->ModelName = c.model;
        h.ctx->_device_info.store(info);
        h.ctx->isNewEMG.store(c.new_emg);
        auto before = h.ctx->slot(SIGNAL_KIND_GEST);
        EXPECT_EQ(h.run(h.ctx->initGesture(8)), c.result);
        // A skipped gesture leaves the old batch in place and sends nothing, so the layout and
        // package id checks below do not apply.
        if (c.result == 0) {
            EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_GEST), before);
            EXPECT_TRUE(h.client->calls.empty());
            continue;
        }
        expect_layout(*h.ctx->slot(SIGNAL_KIND_GEST),
                      {SignalKind::NTF_GEST, c.rate, 0, 0, 1, 1, c.index_length, 1, 1, 1.0}, h.mac);
        // Only the older family asks for package ids here. In the new family's case the gesture
        // call sends no such request.
        EXPECT_EQ(h.client->count("set_package_id(true)"), c.new_emg ? 0 : 1);
    }
}

TEST(DeviceConfigSlots, OlderEmgDeviceDropsGestureWhileEmgIsOn) {
    CtxHarness h;
    h.ctx->_device_info.store(std::make_shared<DeviceInfo>());
    // The bit 0x2000 together with the NTF_EMG switch, which is ON in a fresh context, makes the
    // gesture switch go off. The cases above ran without this bit.
    h.ctx->featureMap.store(0x2000);
    h.run(h.ctx->initGesture(8));
    EXPECT_EQ(h.ctx->notify_map.get("NTF_GEST"), "OFF");
}

// The slot counts the electrode channels of every kind, at the rate impedance packages
// arrive at (once a second), whatever the electrodes' own rate.
TEST(DeviceConfigSlots, ImpedanceCoversTheElectrodeKinds) {
    CtxHarness h;
    auto eeg = h.ctx->slot(SIGNAL_KIND_EEG);
    eeg->_channelCount = 8;
    eeg->_sampleRate = 250;
    // Only the channel counts of the electrode slots are summed, 8 + 1 = 9. The EEG rate of 250 is
    // set to show that it does not leak into the impedance slot, which stays at 1.
    h.ctx->slot(SIGNAL_KIND_ECG)->_channelCount = 1;
    EXPECT_EQ(h.run(h.ctx->initImpedance(8)), 9);
    expect_layout(*h.ctx->slot(SIGNAL_KIND_IMPEDANCE), {SignalKind::NTF_IMPEDANCE, 1, 0, 0, 9, 256, 2, 1, 1, 1.0},
                  h.mac);

    // Without electrode channels the sum is 0, and the call returns that 0 and keeps the existing
    // batch. The impedance slot therefore has to be set up after EEG and ECG.
    CtxHarness empty;
    auto before = empty.ctx->slot(SIGNAL_KIND_IMPEDANCE);
    EXPECT_EQ(empty.run(empty.ctx->initImpedance(8)), 0);
    EXPECT_EQ(empty.ctx->slot(SIGNAL_KIND_IMPEDANCE), before);
}

TEST(DeviceConfigSlots, ImuLayoutByCapabilityChipAndFamily) {
    struct Case {
        uint64_t mask;
        BLEChipType chip;
        bool new_emg;
        bool qat6;
        int batch;
        double rate;
    };
    // Quaternion support follows mask bit 0x4: 0x7 and 0xC have it, 0x3 and 0x8 do not. The batch
    // is 2 on ZAQ and 1 on the other chips, including an unknown one.
    const Case cases[] = {
        {0x7, BLEChipType::ZAQ, true, true, 2, 100},
        {0xC, BLEChipType::RFSTAR, false, true, 1, 50},
        {0x3, BLEChipType::Unknown, true, false, 1, 100},
        {0x8, BLEChipType::ZAQ, false, false, 2, 50},
    };
    for (const auto& c : cases) {
        CtxHarness h;
        h.client->imu_cap = {c.mask, 100, 1};
        // The readback supplies the return value 7, the package sample count 3 and the scales
        // 0.001 for acceleration and 0.002 for gyro. Its rate of 100 is not what the slots take:
        // two of the rows expect 50.
        h.client->imu_readback = ImuRawDataConfig{7, 100, 3, 0.001, 0.002};
        h.ctx->_chip_type.store(c.chip);
        h.ctx->isNewEMG.store(c.new_emg);
        h.ctx->featureMap.store(0x2000000);
        h.ctx->_device_info.store(std::make_shared<DeviceInfo>());
        auto quat_before = h.ctx->slot(SIGNAL_KIND_QUATERNION);

        EXPECT_EQ(h.run(h.ctx->initIMU(0)), 7);
        EXPECT_EQ(h.ctx->isContainQAT6.load(), c.qat6);
        ASSERT_EQ(h.client->written_imu.size(), 1u);
        // The channel_count field of the written record carries the capability mask itself, not a
        // number of channels, so mask 0xC is sent as 12.
        EXPECT_EQ(h.client->written_imu[0].channel_count, static_cast<int>(c.mask));
        EXPECT_EQ(h.client->written_imu[0].batch_len, c.batch);
        expect_layout(*h.ctx->slot(SIGNAL_KIND_ACC), {SignalKind::NTF_ACC, c.rate, 16, 1, 3, 255, 2, c.batch, 3, 0.001},
                      h.mac);
        expect_layout(*h.ctx->slot(SIGNAL_KIND_GYRO),
                      {SignalKind::NTF_GYRO, c.rate, 16, 1, 3, 255, 2, c.batch, 3, 0.002}, h.mac);
        auto info = h.ctx->device_info();
        EXPECT_EQ(info->AccChannelCount, 3);
        EXPECT_EQ(info->AccSampleRate, static_cast<int>(c.rate));
        if (c.qat6) {
            expect_layout(*h.ctx->slot(SIGNAL_KIND_QUATERNION),
                          {SignalKind::NTF_QUATERNION, c.rate, 31, 1, 4, 14, 2, c.batch, 3, QUAT_SCALE}, h.mac);
            expect_layout(*h.ctx->slot(SIGNAL_KIND_EULER),
                          {SignalKind::NTF_EULER_DATA, c.rate, 0, 1, 3, 7, 0, c.batch, 3, 1.0}, h.mac);
            EXPECT_EQ(info->QuatChannelCount, 4);
        } else {
            // Without quaternion support the slot must keep its earlier batch, and the device
            // information must not announce channels that will not arrive.
            EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_QUATERNION), quat_before);
            EXPECT_EQ(info->QuatChannelCount, 0);
        }
        // The combined batch exists for the new family only. Its channels add up to 3 + 3 = 6 for
        // acceleration and gyro, or 3 + 3 + 4 + 3 = 13 when quaternion and Euler angles are
        // included. For the older family it stays null, so users have to check the pointer.
        if (c.new_emg) {
            ASSERT_NE(h.ctx->_signal_batch_imu, nullptr);
            expect_layout(*h.ctx->_signal_batch_imu,
                          {SignalKind::NTF_IMU, c.rate, 0, 1, c.qat6 ? 13 : 6, 255, 2, c.batch, 3, 1.0}, h.mac);
            EXPECT_EQ(info->ImuChannelCount, c.qat6 ? 13 : 6);
        } else {
            EXPECT_EQ(h.ctx->_signal_batch_imu, nullptr);
        }
    }
}

// The subscription bit is withheld for just one combination, a ZAQ chip with EEG and without PPG.
// Each further row changes one of these conditions and gets the bit back.
TEST(DeviceConfigSlots, ImuSubscriptionBitRule) {
    struct Case {
        BLEChipType chip;
        uint64_t features;
        bool bit;
    };
    const Case cases[] = {
        {BLEChipType::ZAQ, 0x2000000 | 0x400000, false},               // ZAQ with EEG, no PPG
        {BLEChipType::ZAQ, 0x2000000 | 0x400000 | 0x10000000, true},   // with PPG
        {BLEChipType::ZAQ, 0x2000000, true},                           // without EEG
        {BLEChipType::RFSTAR, 0x2000000 | 0x400000, true},
        {BLEChipType::Unknown, 0x2000000 | 0x400000, true},
    };
    for (const auto& c : cases) {
        CtxHarness h;
        h.ctx->_chip_type.store(c.chip);
        h.ctx->featureMap.store(c.features);
        h.run(h.ctx->initIMU(0));
        EXPECT_EQ((h.ctx->notifyDataFlag.load() & vorlix::DNF_IMU) != 0, c.bit);
    }
}

TEST(DeviceConfigSlots, ImuWithoutFeatureOrReadbackLeavesTheSlots) {
    CtxHarness h;
    // Starts from a stale true, so the check below proves that the call clears the flag even when
    // it gives up at once.
    h.ctx->isContainQAT6.store(true);
    auto acc = h.ctx->slot(SIGNAL_KIND_ACC);
    EXPECT_EQ(h.run(h.ctx->initIMU(0)), -1);  // no IMU feature
    EXPECT_FALSE(h.ctx->isContainQAT6.load());
    EXPECT_TRUE(h.client->calls.empty());
    EXPECT_EQ(h.log->matching("WARNING [DeviceSessionDataCtx] IMU not supported").size(), 1u);

    h.ctx->featureMap.store(0x2000000);
    // The write comes before the readback, so a missing answer is found only after the device has
    // been configured. The slots and the subscription flags still stay as they were.
    h.client->imu_readback = std::nullopt;
    EXPECT_EQ(h.run(h.ctx->initIMU(0)), -1);
    EXPECT_EQ(h.client->written_imu.size(), 1u);  // the configuration did reach the device
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_ACC), acc);
    EXPECT_EQ(h.ctx->notifyDataFlag.load(), 0u);
}

TEST(DeviceConfigSlots, ArmbandMotionAndMagneticAngleAreFixed) {
    for (bool new_emg : {true, false}) {
        CtxHarness h;
        h.ctx->isNewEMG.store(new_emg);
        // The motion streams run at 40 for the new family and 50 for the older one, while the
        // magnetic angle stays at 40 for both.
        const double r = new_emg ? 40 : 50;
        // The arguments vary from 0 to 100 on purpose. Each layout below still expects a minimum
        // package count of 1, so the argument has no effect on it.
        EXPECT_EQ(h.run(h.ctx->initVorlixAcc(100)), 3);
        EXPECT_EQ(h.run(h.ctx->initVorlixGyro(0)), 3);
        EXPECT_EQ(h.run(h.ctx->initVorlixQuat(1)), 4);
        EXPECT_EQ(h.run(h.ctx->initEuler(1)), 3);
        EXPECT_EQ(h.run(h.ctx->initMagAngle(1)), 1);
        // The scale is 1 / 65536, which turns a fixed-point value with 16 fraction bits into a
        // real number: a raw 65536 becomes 1.0.
        const double k16 = 1.52587890625e-05;
        expect_layout(*h.ctx->slot(SIGNAL_KIND_ACC), {SignalKind::NTF_ACC, r, 31, 1, 3, 7, 1, 1, 1, k16}, h.mac);
        expect_layout(*h.ctx->slot(SIGNAL_KIND_GYRO), {SignalKind::NTF_GYRO, r, 31, 1, 3, 7, 1, 1, 1, k16}, h.mac);
        // This slot has the same signal kind as the SIGNAL_KIND_QUATERNION slot that initIMU
        // fills, so the kind stored in a batch is not enough to find its slot.
        expect_layout(*h.ctx->slot(SIGNAL_KIND_VORLIX_QUAT),
                      {SignalKind::NTF_QUATERNION, r, 32, 0, 4, 15, 1, 1, 1, 1.0}, h.mac);
        expect_layout(*h.ctx->slot(SIGNAL_KIND_EULER), {SignalKind::NTF_EULER_DATA, r, 32, 0, 3, 7, 1, 1, 1, 1.0},
                      h.mac);
        expect_layout(*h.ctx->slot(SIGNAL_KIND_MAG_ANGLE),
                      {SignalKind::NTF_MAG_ANGLE_DATA, 40, 8, 0, 1, 1, 2, 1, 1, 1.0}, h.mac);
        EXPECT_TRUE(h.client->calls.empty());
    }
}

TEST(DeviceConfigSlots, PpgWritesTheModeAndFillsBothSlots) {
    for (PPGDataMode mode : {PPGDataMode::PPG_RAW, PPGDataMode::SPO2_AND_HR, PPGDataMode::PPG_AND_SPO2}) {
        CtxHarness h;
        h.ctx->ppgModel.store(mode);
        // The record read from the device holds neither 50 nor 1, so the rate and period checked
        // below must come from the context. Only the package sample count of 4 is taken over into
        // the PPG slot.
        h.client->ppg = {0, 9, 200, 4};
        EXPECT_EQ(h.run(h.ctx->initPPG(10)), 2);
        ASSERT_EQ(h.client->written_ppg.size(), 1u);
        EXPECT_EQ(h.client->written_ppg[0].mode, static_cast<int>(mode));
        EXPECT_EQ(h.client->written_ppg[0].fs, 50);
        EXPECT_EQ(h.client->written_ppg[0].period, 1);
        expect_layout(*h.ctx->slot(SIGNAL_KIND_PPG), {SignalKind::NTF_PPG, 50, 24, 0, 2, 255, 2, 10, 4, 1.0}, h.mac);
        // One call fills both slots, but the argument 10 reaches only PPG. SpO2 keeps a rate of 1
        // and a minimum of 1.
        expect_layout(*h.ctx->slot(SIGNAL_KIND_SPO2), {SignalKind::NTF_SPO2, 1, 17, 1, 2, 255, 2, 1, 1, 1.0}, h.mac);
    }
    CtxHarness h;
    auto ppg = h.ctx->slot(SIGNAL_KIND_PPG);
    // The mode must be accepted by the device before the slots change, so a refused write throws
    // and keeps the old batch.
    h.client->failures["set_ppg_raw_data_config"] = 1;
    EXPECT_THROW(h.run(h.ctx->initPPG(10)), std::runtime_error);
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_PPG), ppg);
}

}  // namespace
}  // namespace sensor::test
