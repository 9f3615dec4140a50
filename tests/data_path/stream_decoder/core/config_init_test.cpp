#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "sensor/base/common_tools/future.h"
#include "kelvana/device_enums.h"
#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/vorlix/protocol.h"
#include "tests/data_path/stream_decoder/support/ctx_harness.h"
#include "tests/data_path/stream_decoder/support/device_profiles.h"

namespace sensor::test {
namespace {

using namespace sensor::vorlix;

TEST(DeviceConfigInit, HeadbandFillsDeviceInfoSlotsAndMask) {
    CtxHarness h;
    headband(*h.client);
    h.client->params = ble::ConnectionParameters{30, 2, 4000};
    EXPECT_TRUE(h.run(h.ctx->init(16)));
    EXPECT_TRUE(h.ctx->hasInit());
    EXPECT_FALSE(h.ctx->_is_initing.load());

    const auto info = h.ctx->device_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->DeviceName, "Headband-01");
    EXPECT_EQ(info->ModelName, "HB 2");
    EXPECT_EQ(info->HardwareVersion, "HW1");
    EXPECT_EQ(info->FirmwareVersion, "FW1");
    EXPECT_EQ(info->MTUSize, 0);  // not trusted on this system
    EXPECT_DOUBLE_EQ(info->ConnectionIntervalMs, 30.0);
    EXPECT_EQ(info->PeripheralLatency, 2);
    EXPECT_EQ(info->SupervisionTimeoutMs, 4000);
    EXPECT_EQ(info->EegChannelCount, 8);
    EXPECT_EQ(info->EegSampleRate, 250);
    EXPECT_EQ(info->EegMaxSampleRate, 500);
    EXPECT_EQ(info->EcgChannelCount, 1);
    EXPECT_EQ(info->EcgMaxSampleRate, 1000);
    EXPECT_EQ(info->ImpeChannelCount, 9);
    EXPECT_EQ(info->ImpeSampleRate, 1);
    EXPECT_EQ(info->BrthChannelCount, 1);
    EXPECT_EQ(info->BrthSampleRate, 25);
    EXPECT_EQ(info->AccChannelCount, 3);
    EXPECT_EQ(info->AccSampleRate, 100);  // no old-family name, so the device's IMU rate counts
    EXPECT_EQ(info->QuatChannelCount, 0);

    // A ZAQ headband without PPG gets its motion streams switched off before the mask is built.
    EXPECT_EQ(h.ctx->notify_map.get("NTF_IMU"), "OFF");
    EXPECT_EQ(h.ctx->notifyDataFlag.load(), uint64_t{DNF_EEG | DNF_ECG | DNF_IMPEDANCE | DNF_BRTH});
    EXPECT_EQ(h.client->subscriptions, (std::vector<uint64_t>{DNF_EEG | DNF_ECG | DNF_IMPEDANCE | DNF_BRTH}));
    EXPECT_FALSE(h.ctx->filter_map.empty());  // no old-family prefix: keeps its filters
    ASSERT_EQ(h.client->bin_configs.size(), 1u);
    EXPECT_EQ(h.client->bin_configs[0]["signal_batchs"].size(), 6u);  // EEG, ECG, ACC, GYRO, BRTH, impedance
}

// Rates are 32-bit on the wire; the device information holds them in an int.
TEST(DeviceConfigInit, RatesBeyondTheIntRangeAreHeldAtItsEdge) {
    CtxHarness h;
    headband(*h.client);
    h.client->eeg.fs = 0x80000000u;
    h.client->ecg.fs = 0xFFFFFFFFu;
    EXPECT_TRUE(h.run(h.ctx->init(16)));
    const auto info = h.ctx->device_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->EegSampleRate, 2147483647);
    EXPECT_EQ(h.ctx->get_eeg_sample_rate(), 2147483647);
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_EEG)->_sampleRate, 2147483648.0);  // the slot keeps the real rate
}

// Plain-stream packages longer than a notification can hold are named at init.
TEST(DeviceConfigInit, MtuTooSmallForTheDevicesPackagesIsAWarning) {
    struct Case {
        int mtu;
        size_t warnings;
    };
    for (const Case c : {Case{100, 1}, Case{517, 0}}) {
        CtxHarness h;
        headband(*h.client);
        h.client->mtu = c.mtu;
        ASSERT_TRUE(h.run(h.ctx->init(16)));
        const auto lines = h.log->matching("WARNING [DeviceSessionDataCtx] MTU " + std::to_string(c.mtu) + " too small");
        ASSERT_EQ(lines.size(), c.warnings) << c.mtu;
        if (c.warnings) {
            EXPECT_NE(lines[0].find("NTF_EEG packages: 243 bytes each, at most 97 fit in a notification"),
                      std::string::npos)
                << lines[0];
        }
    }
}

TEST(DeviceConfigInit, ArmbandTrafficInOrder) {
    CtxHarness h;
    armband(*h.client);
    EXPECT_TRUE(h.run(h.ctx->init(16)));
    const std::vector<std::string> expected = {
        "get_device_name", "get_model_number", "get_hardware_revision", "get_firmware_revision", "get_feature_map",
        // EMG: configuration, capability, function switch and its pause, configuration write, numbering
        "get_emg_raw_data_config", "get_emg_raw_data_cap", "set_function_switch(3)", "sleep(0.5)",
        "set_emg_raw_data_config", "set_package_id(true)",
        // IMU
        "get_imu_cap_data_config", "set_imu_raw_data_config", "get_imu_raw_data_config",
        // the subscription, then the replay configuration into the capture
        "set_subscription(" + std::to_string(DNF_CONCAT_BLE | EMG_RAW) + ")", "write_bin_config"};
    EXPECT_EQ(h.client->calls, expected);
    EXPECT_TRUE(h.ctx->isNewEMG.load());
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_EMG)->_packageSampleCount, 15);
    EXPECT_NE(h.ctx->_signal_batch_imu, nullptr);
    EXPECT_EQ(h.ctx->_signal_batch_imu->_channelCount, 13);
    const auto info = h.ctx->device_info();
    EXPECT_EQ(info->EmgChannelCount, 8);
    EXPECT_EQ(info->EmgSampleRate, 500);
    EXPECT_EQ(info->EmgMaxSampleRate, 1000);
    EXPECT_EQ(info->QuatChannelCount, 4);
    EXPECT_EQ(info->ImuChannelCount, 13);
    EXPECT_EQ(h.ctx->filter_map.size(), 4u);
    // New ZAQ armband without PPG: gesture and motion switched off, so only EMG is subscribed.
    EXPECT_EQ(h.ctx->notify_map.get("NTF_GEST"), "OFF");
}

TEST(DeviceConfigInit, RetriesAfterAFailedAttemptWhileTheLinkIsUp) {
    CtxHarness h;
    headband(*h.client);
    h.client->failures["get_eeg_raw_data_config"] = 1;
    EXPECT_TRUE(h.run(h.ctx->init(16)));
    const auto warnings = h.log->matching("init attempt ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "WARNING [DeviceSessionDataCtx] init attempt 1/3 failed: Init Headband-01 fail: "
              "get_eeg_raw_data_config refused");
    EXPECT_EQ(h.client->count("sleep(0.5)"), 1);
    EXPECT_EQ(h.client->count("get_device_name"), 2);
}

// The name is the device's own answer: a line break or an escape sequence in it must not
// write a record of its own into the device's log.
TEST(DeviceConfigInit, AFailedAttemptLogsTheDevicesNameEscapedOnOneLine) {
    CtxHarness h;
    headband(*h.client);
    h.client->name = "Evil\n2026-01-01 00:00:00.000 [ERROR] [kelvana] [T] forged\x1b[2J";
    h.client->failures["get_eeg_raw_data_config"] = 1;
    EXPECT_TRUE(h.run(h.ctx->init(16)));
    EXPECT_EQ(h.log->matching("\x1b"), std::vector<std::string>{});
    EXPECT_EQ(h.log->matching("forged"),
              std::vector<std::string>{"WARNING [DeviceSessionDataCtx] init attempt 1/3 failed: Init Evil\\x0a2026-01-01 "
                                       "00:00:00.000 [ERROR] [kelvana] [T] forged\\x1b[2J fail: get_eeg_raw_data_config refused"});
}

TEST(DeviceConfigInit, StopsRetryingWhenTheLinkIsDown) {
    for (bool no_client : {false, true}) {
        CtxHarness h({.with_client = !no_client});
        h.client->connected = false;
        h.client->failures["get_feature_map"] = -1;
        try {
            h.run(h.ctx->init(16));
            ADD_FAILURE() << "init did not fail";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      no_client ? "Init Unknown fail: no device client" : "Init Device fail: get_feature_map refused");
        }
        EXPECT_EQ(h.log->matching("init attempt ").size(), 1u);
        EXPECT_EQ(h.log->matching("WARNING [DeviceSessionDataCtx] init aborted: link disconnected, stop retrying").size(),
                  1u);
        EXPECT_FALSE(h.ctx->_is_initing.load());
    }
}

TEST(DeviceConfigInit, ThreeFailedAttemptsRaiseTheLastError) {
    CtxHarness h;
    h.client->failures["get_device_name"] = -1;
    EXPECT_THROW(h.run(h.ctx->init(16)), std::runtime_error);
    const auto warnings = h.log->matching("init attempt ");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("init attempt 1/3 failed: Init Unknown fail: get_device_name refused"),
              std::string::npos);
    EXPECT_NE(warnings[2].find("init attempt 3/3 failed"), std::string::npos);
    EXPECT_EQ(h.client->count("sleep(0.5)"), 2);
    EXPECT_FALSE(h.ctx->_is_initing.load());
    EXPECT_FALSE(h.ctx->hasInit());
}

// A call that awaited a cancelled future ends with the kit's CancelledError: it is a
// cancellation, not a failure to retry or to answer with an error text.
TEST(DeviceConfigInit, CancelledErrorPassesThroughAsACancellation) {
    CtxHarness h;
    h.client->feature_map = 0x400000;  // EEG
    h.run(h.ctx->init(16));
    h.client->cancelled = {"get_device_name", "set_eeg_raw_data_config", "set_firmware_filter_switch"};
    h.client->calls.clear();
    EXPECT_THROW(h.run(h.ctx->init(16)), CancelledError);
    EXPECT_EQ(h.client->count("get_device_name"), 1);
    EXPECT_THROW(h.run(h.ctx->set_eeg_sample_rate(500)), CancelledError);
    EXPECT_THROW(h.run(h.ctx->setFilter("FILTER_HPF", "OFF")), CancelledError);
    EXPECT_TRUE(h.log->matching("init attempt ").empty());
    EXPECT_TRUE(h.log->matching("ERROR [").empty());
    EXPECT_FALSE(h.ctx->_is_initing.load());
}

TEST(DeviceConfigInit, SecondInitWhileRunningIsRefusedAndCancellationIsNotRetried) {
    CtxHarness h;
    h.client->hanging.insert("get_model_number");
    auto first = asio::co_spawn(h.cmd_loop, h.ctx->init(16), asio::use_future);
    h.run_cmd_loop_until([&] { return h.client->count("get_model_number") == 1; });
    EXPECT_TRUE(h.ctx->_is_initing.load());
    EXPECT_FALSE(h.run(h.ctx->init(16)));

    h.client->release_hung();  // the pending call ends as cancelled
    h.run_cmd_loop_until([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_THROW(first.get(), std::system_error);
    EXPECT_EQ(h.client->count("get_device_name"), 1);
    EXPECT_TRUE(h.log->matching("init attempt ").empty());
    EXPECT_FALSE(h.ctx->_is_initing.load());
}

TEST(DeviceConfigInit, OldEmgFamilyIsRecognisedByNameWithoutConcatenation) {
    struct Case {
        std::string name;
        bool concat;
        bool new_emg;
    };
    const Case cases[] = {
        {"TLX-0042", false, false}, {"TLX-0042", true, true}, {"Mostel 3", false, false},
        {"tovra one", false, true},  // case-sensitive prefixes
        {"Headband", false, true},  {"", false, true},
    };
    for (const auto& c : cases) {
        CtxHarness h;
        h.client->name = c.name;
        h.client->feature_map = c.concat ? 0x80000000 : 0;
        h.run(h.ctx->init(16));
        EXPECT_EQ(h.ctx->isNewEMG.load(), c.new_emg) << c.name;
        EXPECT_EQ(h.ctx->filter_map.empty(), !c.new_emg) << c.name;
    }
}

TEST(DeviceConfigInit, MotionSwitchesByChipGestureAndPpg) {
    struct Case {
        BLEChipType chip;
        uint64_t features;
        bool off;
    };
    const Case cases[] = {
        {BLEChipType::ZAQ, 0x2000 | 0x2000000, true},
        {BLEChipType::ZAQ, 0x1000 | 0x2000000, false},               // gestures without EMG
        {BLEChipType::ZAQ, 0x2000 | 0x2000000 | 0x10000000, false},  // with PPG
        {BLEChipType::RFSTAR, 0x2000 | 0x2000000, false},
    };
    for (const auto& c : cases) {
        CtxHarness h;
        h.client->name = "TLX-1";  // older family: initEMG leaves the switches alone
        h.ctx->_chip_type.store(c.chip);
        h.client->feature_map = c.features;
        h.run(h.ctx->init(16));
        EXPECT_EQ(h.ctx->notify_map.get("NTF_VORLIX_ACC"), c.off ? "OFF" : "ON");
    }
}

TEST(DeviceConfigInit, ConcatenationOnlyAndUniversalStream) {
    CtxHarness h;
    h.client->feature_map = 0x80000000;
    h.ctx->isUniversalStream.store(true);
    EXPECT_TRUE(h.run(h.ctx->init(16)));
    EXPECT_EQ(h.ctx->notifyDataFlag.load(), uint64_t{DNF_CONCAT_BLE});
    EXPECT_TRUE(h.client->subscriptions.empty());  // subscribed when streaming starts
    EXPECT_EQ(h.ctx->device_info()->EegChannelCount, 0);
}

// The device information is published as whole records: one that a reader on another
// thread holds does not change under it, whatever later initialisation or rate change does.
TEST(DeviceConfigInit, PublishedDeviceInformationIsNeverWrittenInPlace) {
    CtxHarness h;
    headband(*h.client);
    h.run(h.ctx->init(16));
    const auto held = h.ctx->device_info();
    const DeviceInfo as_handed_out = *held;
    EXPECT_EQ(h.run(h.ctx->set_eeg_sample_rate(500)), "OK");
    h.client->eeg_cap.channel_count = 4;
    h.run(h.ctx->init(16));
    EXPECT_EQ(*held, as_handed_out);
    EXPECT_EQ(h.ctx->device_info()->EegChannelCount, 4);
    EXPECT_EQ(h.ctx->device_info()->ImpeChannelCount, 5);  // read back from the slots the attempt stored
    EXPECT_EQ(h.ctx->device_info()->AccChannelCount, 3);  // written by the IMU setup, kept by the attempt
}

TEST(DeviceConfigInit, ReplayConfigurationFailureDoesNotFailInit) {
    CtxHarness h;
    h.client->failures["write_bin_config"] = 1;
    EXPECT_TRUE(h.run(h.ctx->init(16)));
    EXPECT_TRUE(h.ctx->hasInit());
    EXPECT_EQ(h.log->matching("ERROR [DeviceSessionDataCtx] Write bin replay config failed: write_bin_config refused")
                  .size(),
              1u);
}

TEST(DeviceConfigInit, FailedInitAfterASuccessfulOneLeavesTheContextUninitialised) {
    CtxHarness h;
    h.run(h.ctx->init(16));
    ASSERT_TRUE(h.ctx->hasInit());
    h.client->failures["get_device_name"] = -1;
    EXPECT_THROW(h.run(h.ctx->init(16)), std::runtime_error);
    EXPECT_FALSE(h.ctx->hasInit());
}

TEST(DeviceConfigInit, PpgRatesFollowTheMode) {
    for (PPGDataMode mode : {PPGDataMode::SPO2_AND_HR, PPGDataMode::PPG_AND_SPO2}) {
        CtxHarness h;
        h.client->feature_map = 0x10000000;
        h.ctx->ppgModel.store(mode);
        h.run(h.ctx->init(16));
        const auto info = h.ctx->device_info();
        EXPECT_EQ(info->PpgChannelCount, 2);
        EXPECT_EQ(info->Spo2ChannelCount, 2);
        if (mode == PPGDataMode::SPO2_AND_HR) {
            EXPECT_EQ(info->PpgSampleRate, 1);
            EXPECT_EQ(info->Spo2SampleRate, 0);
        } else {
            EXPECT_EQ(info->PpgSampleRate, 50);
            EXPECT_EQ(info->Spo2SampleRate, 1);
        }
    }
}

TEST(DeviceConfigInit, DeviceInfoFetchRules) {
    CtxHarness h;
    h.client->params = std::nullopt;
    auto info = h.run(h.ctx->fetchDeviceInfo());
    EXPECT_DOUBLE_EQ(info->ConnectionIntervalMs, 0.0);
    EXPECT_EQ(info->PeripheralLatency, -1);
    EXPECT_EQ(info->SupervisionTimeoutMs, 0);
    EXPECT_EQ(h.ctx->device_info(), nullptr);  // the fetch itself stores nothing

    h.client->name = "";
    h.client->failures["get_hardware_revision"] = 1;
    h.client->calls.clear();
    EXPECT_THROW(h.run(h.ctx->fetchDeviceInfo()), std::runtime_error);
    EXPECT_EQ(h.client->count("get_firmware_revision"), 0);

    h.client->params = ble::ConnectionParameters{7.5, 0, 4000};
    info = h.run(h.ctx->fetchDeviceInfo());
    EXPECT_EQ(info->DeviceName, "");
    EXPECT_DOUBLE_EQ(info->ConnectionIntervalMs, 7.5);
    EXPECT_EQ(info->SupervisionTimeoutMs, 4000);
}

// A device may answer its name with bytes that are not UTF-8 (a name cut mid-character at
// a fixed field size, a padded buffer): kept as such, the name failed every batch's serialisation.
TEST(DeviceConfigInit, DeviceTextsThatAreNotUtf8AreRepairedAndBatchesCarryingThemSerialise) {
    CtxHarness h;
    h.client->name = "Kelvana-\xC3";  // a two-byte character cut after its first byte
    h.client->model = "M\xFF\xFF";
    h.client->hw = "H\xED\xA0\x80";  // an encoded surrogate
    h.client->fw = "FW-\xC3\xA9";  // valid: kept as it is
    auto info = h.run(h.ctx->fetchDeviceInfo());
    EXPECT_EQ(info->DeviceName, "Kelvana-\xEF\xBF\xBD");
    EXPECT_EQ(info->ModelName, "M\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(info->HardwareVersion, "H\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(info->FirmwareVersion, "FW-\xC3\xA9");
    SignalBatch batch;
    batch._deviceName = info->DeviceName;
    EXPECT_NO_THROW(batch.to_flatbuffers());
}

}  // namespace
}  // namespace sensor::test
