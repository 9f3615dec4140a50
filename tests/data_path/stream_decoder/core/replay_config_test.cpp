/*
 * Checks the JSON configuration that lets an offline context decode a recorded stream the way the
 * live one did. dump_replay_config writes out a context's flags, device record and configured
 * slots; load_replay_config puts them into another context, empties its buffers and marks it
 * initialised and streaming. load_replay_config_within_stream takes a configuration met in
 * mid-stream and keeps the slots it does not change. Errors are handled at two levels: a bad slot
 * entry is skipped and the load goes on, while a malformed flag, PPG model or device record throws
 * and leaves the load unfinished.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "sensor/capture/capture_writer/bin_config.h"
#include "kelvana/device_enums.h"
#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "tests/data_path/stream_decoder/support/ctx_harness.h"
#include "tests/data_path/stream_decoder/support/device_profiles.h"

namespace sensor::test {
namespace {

using json = nlohmann::ordered_json;

TEST(ReplayConfig, UnconfiguredContextDumpsItsIdentityAndNoSlots) {
    CtxHarness h({.with_client = false});
    h.ctx->slot(SIGNAL_KIND_EEG)->_channelCount = 8;  // no package size: not exported
    h.ctx->slot(SIGNAL_KIND_ECG)->_packageSampleCount = 8;  // no channels: not exported
    const json dump = h.ctx->dump_replay_config();
    // The ordered JSON type keeps insertion order, so this comparison fixes the order in which the
    // fields are written as well as their names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : dump.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "device_mac", "device_name", "chip_type",
                                              "is_universal_stream", "feature_map", "notify_data_flag", "is_new_emg",
                                              "is_contain_qat6", "ppg_model", "device_info", "signal_batchs"}));
    EXPECT_EQ(dump["version"], 1);
    EXPECT_EQ(dump["device_mac"], h.mac);
    EXPECT_EQ(dump["device_name"], "");
    EXPECT_EQ(dump["chip_type"], -1);
    EXPECT_EQ(dump["ppg_model"], 2);
    // Without a device record the key is still present and holds an empty object, not null.
    EXPECT_EQ(dump["device_info"], json::object());
    EXPECT_EQ(dump["signal_batchs"], json::array());
}

TEST(ReplayConfig, RoundTripIntoAnOfflineContext) {
    // The two profiles set up different devices: the EEG rate is checked for the headband, the
    // slot fields for the armband.
    for (bool band : {false, true}) {
        CtxHarness live;
        if (band)
            armband(*live.client);
        else
            headband(*live.client);
        live.run(live.ctx->init(16));
        const json dump = live.ctx->dump_replay_config();
        if (band) {
            const auto& slot = dump["signal_batchs"][0];
            // As with the top level, both the names and the order of a slot's fields are fixed
            // here.
            std::vector<std::string> keys;
            for (const auto& [k, v] : slot.items()) keys.push_back(k);
            EXPECT_EQ(keys, (std::vector<std::string>{"type_index", "signal_kind", "sample_rate", "channel_count",
                                                      "package_sample_count", "min_package_sample_count",
                                                      "package_index_length", "resolution_bits",
                                                      "resolution_signed", "channel_mask", "k"}));
        }

        CtxHarness offline({.with_client = false});
        offline.ctx->load_replay_config(dump);
        auto& a = *live.ctx;
        auto& b = *offline.ctx;
        EXPECT_EQ(b.featureMap.load(), a.featureMap.load());
        EXPECT_EQ(b.notifyDataFlag.load(), a.notifyDataFlag.load());
        EXPECT_EQ(b.isNewEMG.load(), a.isNewEMG.load());
        EXPECT_EQ(b.isContainQAT6.load(), a.isContainQAT6.load());
        EXPECT_EQ(b.getChipType(), a.getChipType());
        // The records are compared by value, since the offline context builds its own from the
        // JSON.
        EXPECT_EQ(*b.device_info(), *a.device_info());
        // The load alone puts the context into the initialised and streaming state; neither init
        // nor start_streaming is called on it.
        EXPECT_TRUE(b.hasInit());
        EXPECT_TRUE(b.isDataTransfering());
        // The IMU aggregate is not restored by the load. It stays null until _get_imu_aggregate is
        // asked for it.
        EXPECT_EQ(b._signal_batch_imu, nullptr);
        for (int i = 0; i < SIGNAL_KIND_COUNT; ++i) {
            const auto& x = *a.slot(i);
            const auto& y = *b.slot(i);
            // The same condition that keeps a slot out of the dump. The offline slot was never
            // given these values, so there is nothing to compare.
            if (x._packageSampleCount <= 0 || x._channelCount <= 0) continue;
            SCOPED_TRACE(i);
            EXPECT_EQ(y._signalKind, x._signalKind);
            EXPECT_EQ(y._sampleRate, x._sampleRate);
            EXPECT_EQ(y._channelCount, x._channelCount);
            EXPECT_EQ(y._packageSampleCount, x._packageSampleCount);
            EXPECT_EQ(y._minPackageSampleCount, x._minPackageSampleCount);
            EXPECT_EQ(y._packageIndexLength, x._packageIndexLength);
            EXPECT_EQ(y._resolutionBits, x._resolutionBits);
            EXPECT_EQ(y._resolutionSigned, x._resolutionSigned);
            EXPECT_EQ(y._channelMask, x._channelMask);
            // Exact equality is fair here because the JSON object is handed over in memory and its
            // numbers never pass through an encoding.
            EXPECT_EQ(y.K_, x.K_);
            EXPECT_EQ(y._deviceMac, offline.mac);  // the loading context's own
            // Decoding state is not carried over: -1 means that no package has been counted yet,
            // so the replay starts its own sequence.
            EXPECT_EQ(y._lastPackageCounter, -1);
        }
        if (!band) {
            // Capability rate lists are not part of the configuration: no options offline,
            // while the current rate reads from the restored slot.
            EXPECT_TRUE(b.get_eeg_sample_rate_options().empty());
            EXPECT_EQ(b.get_eeg_sample_rate(), 250);
        }
        // The capture of the live context received the same configuration at init.
        EXPECT_EQ(live.client->bin_configs.at(0), dump);
    }
}

// The same round trip as above, but through the encoded payload that a capture file holds, so it
// also covers what encoding and decoding do to the values.
TEST(ReplayConfig, SurvivesTheCaptureFilesConfigurationRecord) {
    CtxHarness live;
    armband(*live.client);
    live.run(live.ctx->init(16));
    const auto payload = capture_writer::encode_bin_config(live.ctx->dump_replay_config());
    const auto decoded = capture_writer::decode_bin_config(payload);
    // Has to be an ASSERT: the test must stop here, because dereferencing an empty optional below
    // would be undefined.
    ASSERT_TRUE(decoded.has_value());

    CtxHarness offline({.with_client = false});
    offline.ctx->load_replay_config(*decoded);
    EXPECT_EQ(offline.ctx->featureMap.load(), live.ctx->featureMap.load());
    EXPECT_EQ(offline.ctx->notifyDataFlag.load(), live.ctx->notifyDataFlag.load());
    EXPECT_TRUE(offline.ctx->isNewEMG.load());
    EXPECT_TRUE(offline.ctx->isContainQAT6.load());
    EXPECT_EQ(offline.ctx->getChipType(), live.ctx->getChipType());
    EXPECT_EQ(offline.ctx->device_info()->DeviceName, "Band-7");
    EXPECT_EQ(offline.ctx->device_info()->EmgChannelCount, 8);
    for (int i : {SIGNAL_KIND_EMG, SIGNAL_KIND_GEST, SIGNAL_KIND_ACC, SIGNAL_KIND_QUATERNION, SIGNAL_KIND_EULER}) {
        SCOPED_TRACE(i);
        const auto& x = *live.ctx->slot(i);
        const auto& y = *offline.ctx->slot(i);
        EXPECT_EQ(y._signalKind, x._signalKind);
        // EXPECT_DOUBLE_EQ accepts a difference in the last few bits, unlike the exact comparison
        // in the in-memory round trip.
        EXPECT_DOUBLE_EQ(y._sampleRate, x._sampleRate);
        EXPECT_EQ(y._channelCount, x._channelCount);
        EXPECT_EQ(y._packageSampleCount, x._packageSampleCount);
        EXPECT_EQ(y._packageIndexLength, x._packageIndexLength);
        EXPECT_EQ(y._resolutionBits, x._resolutionBits);
        EXPECT_EQ(y._channelMask, x._channelMask);
        EXPECT_DOUBLE_EQ(y.K_, x.K_);
    }
}

TEST(ReplayConfig, EmptyMapGivesDefaultsAndEmptiesTheBuffers) {
    CtxHarness h({.with_client = false});
    // The members below are given values that differ from their defaults, so a default found after
    // the load cannot be a leftover. The previous record is also what makes a change notice
    // possible.
    auto previous = std::make_shared<DeviceInfo>();
    previous->EegSampleRate = 250;
    previous->ImuChannelCount = 13;
    h.ctx->_device_info.store(previous);
    h.ctx->isUniversalStream.store(true);
    h.ctx->featureMap.store(7);
    h.ctx->ppgModel.store(PPGDataMode::PPG_RAW);
    h.ctx->_concatDataBuffer.append(std::vector<uint8_t>{1, 2});
    // Parked packages are filed under the address of their slot, so the load has to clear this map
    // itself; replacing or keeping a slot would not do it.
    h.ctx->_pending_packages[h.ctx->slot(0).get()].push_back({1, {1}});
    h.ctx->_signal_batch_imu = std::make_shared<SignalBatch>();
    // Kept to show below that a configuration without slot entries leaves the slot object itself
    // in place.
    auto eeg = h.ctx->slot(SIGNAL_KIND_EEG);
    std::vector<json> notices;
    h.ctx->on_device_info_changed = [&](const json& j) { notices.push_back(j); };

    // An empty object is a valid configuration: the missing keys fall back to their defaults and
    // nothing throws.
    h.ctx->load_replay_config(json::object());

    EXPECT_EQ(h.ctx->featureMap.load(), 0u);
    EXPECT_EQ(h.ctx->notifyDataFlag.load(), 0u);
    EXPECT_FALSE(h.ctx->isNewEMG.load());
    EXPECT_EQ(h.ctx->ppgModel.load(), PPGDataMode::PPG_AND_SPO2);
    EXPECT_TRUE(h.ctx->isUniversalStream.load());  // unchanged when the key is missing
    EXPECT_EQ(h.ctx->getChipType(), BLEChipType::Unknown);
    EXPECT_EQ(*h.ctx->device_info(), DeviceInfo{});
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_EEG), eeg);
    EXPECT_TRUE(h.ctx->_concatDataBuffer.empty());
    EXPECT_TRUE(h.ctx->_pending_packages.empty());
    EXPECT_EQ(h.ctx->_signal_batch_imu, nullptr);
    EXPECT_TRUE(h.ctx->hasInit());
    EXPECT_TRUE(h.ctx->isDataTransfering());
    ASSERT_EQ(notices.size(), 1u);
    // The rate falls from 250 to 0 and the channel count from 13 to 0, and the notice carries the
    // new values. Comparing the text also shows that no other key is present.
    EXPECT_EQ(notices[0].dump(), R"({"EegSampleRate":0,"ImuChannelCount":0})");
}

TEST(ReplayConfig, BadSlotEntriesAreSkipped) {
    CtxHarness h({.with_client = false});
    auto gyro = h.ctx->slot(SIGNAL_KIND_GYRO);
    // Ten entries: two are dropped silently, five are dropped with a log line and three are
    // applied, one to EEG and two to ECG. The channel count 4294967299 is 2^32 + 3, which would
    // pass for a plausible 3 if it were cut down to 32 bits.
    const json config = {
        {"signal_batchs",
         json::array({
             {{"type_index", 14}, {"signal_kind", 16}},                 // outside the slots: silent
             {{"type_index", -1}, {"signal_kind", 16}},                 // likewise
             {{"type_index", 3}, {"signal_kind", 99}},                  // no such kind: logged
             {{"signal_kind", 16}},                                     // no index: logged
             {{"type_index", std::nan("")}, {"signal_kind", 16}},       // no integer form: logged
             {{"type_index", 3}, {"signal_kind", 2}, {"channel_count", 4294967299LL}},  // beyond 32 bits: logged
             "not a slot",                                              // logged
             {{"type_index", 0}, {"signal_kind", 16}},                  // only the two required keys
             {{"type_index", 1}, {"signal_kind", 17}, {"sample_rate", 250}},
             {{"type_index", 1}, {"signal_kind", 17}, {"sample_rate", "500"}, {"channel_count", 1.0}},
         })}};
    h.ctx->load_replay_config(config);
    // Same pointer as before the load: a refused entry must not replace a slot, not even with a
    // partly filled one.
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_GYRO), gyro);
    EXPECT_EQ(h.log->matching("ERROR [DeviceSessionDataCtx] Unexpected error loading replay sensor data config").size(),
              5u);
    const auto eeg = h.ctx->slot(SIGNAL_KIND_EEG);
    // Fields missing from an accepted entry become zero; the entry is not refused for lacking
    // them.
    EXPECT_EQ(eeg->_sampleRate, 0.0);
    EXPECT_EQ(eeg->K_, 0.0);
    EXPECT_EQ(eeg->_packageIndexLength, 0);
    EXPECT_EQ(eeg->_channelCount, 0);
    const auto ecg = h.ctx->slot(SIGNAL_KIND_ECG);  // the later entry wins
    // The text "500" is converted to a number, and the channel count 1.0 to an integer.
    EXPECT_EQ(ecg->_sampleRate, 500.0);
    EXPECT_EQ(ecg->_channelCount, 1);
    EXPECT_TRUE(h.ctx->hasInit());
}

// Captures written before stored the electrode kinds' rate in the impedance slot; replayed,
// its samples are timed at the rate impedance packages arrive at.
TEST(ReplayConfig, AnEarlierCapturesImpedanceRateGivesWayToTheRateItsPackagesCameAt) {
    CtxHarness h({.with_client = false});
    h.ctx->load_replay_config({{"signal_batchs",
                                json::array({{{"type_index", SIGNAL_KIND_IMPEDANCE},
                                              {"signal_kind", 18},
                                              {"sample_rate", 500.0},
                                              {"channel_count", 8},
                                              {"package_sample_count", 1}},
                                             {{"type_index", SIGNAL_KIND_EMG},
                                              {"signal_kind", 8},
                                              {"sample_rate", 500.0},
                                              {"channel_count", 8}}})}});
    // The stored 500.0 is overridden while the channel count from the same entry is kept. EMG
    // keeps its own 500.0 below, so the replacement depends on the slot's kind and not on the
    // value found.
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_IMPEDANCE)->_sampleRate, IMPEDANCE_SAMPLE_RATE);
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_IMPEDANCE)->_channelCount, 8);
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_EMG)->_sampleRate, 500.0);
}

// Values no device record could carry are refused like unconvertible ones, before they
// size anything; values at the edge of what a device reports are taken.
TEST(ReplayConfig, SlotValuesBeyondWhatADeviceReportsAreRefused) {
    struct Case {
        const char* key;
        json value;
        // Whether the entry is applied; a refused one must leave the slot alone and log one error.
        bool taken;
    };
    // The accepted values sit right on the limits: 765 channels pass and 766 do not, 65535 samples
    // pass and 65536 do not. Negative counts and a rate that is not a number are refused too.
    const Case cases[] = {
        {"channel_count", 100'000'000, false},
        {"channel_count", 766, false},
        {"channel_count", -1, false},
        {"channel_count", 765, true},
        {"package_sample_count", 65536, false},
        {"package_sample_count", 65535, true},
        {"min_package_sample_count", 1'000'000, false},
        {"sample_rate", 1e12, false},
        {"sample_rate", std::nan(""), false},
        {"sample_rate", 4294967295.0, true},
    };
    for (const auto& c : cases) {
        CtxHarness h({.with_client = false});
        const auto before = h.ctx->slot(SIGNAL_KIND_EEG);
        // These two keys make a valid entry by themselves, so the one value added from the case
        // decides the outcome.
        json entry = {{"type_index", 0}, {"signal_kind", 16}};
        entry[c.key] = c.value;
        h.ctx->load_replay_config(json{{"signal_batchs", json::array({entry})}});
        // An accepted entry installs a new slot object, so comparing pointers is enough to tell
        // accepted from refused.
        EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_EEG) != before, c.taken) << c.key << " " << c.value.dump();
        EXPECT_EQ(h.log->matching("Unexpected error loading replay sensor data config").size(), c.taken ? 0u : 1u)
            << c.key << " " << c.value.dump();
    }
}

TEST(ReplayConfig, MalformedTopLevelValuesStopTheLoad) {
    CtxHarness h({.with_client = false});
    // The configuration itself must be a JSON object. An array or null is refused, whereas an
    // empty object loads with defaults.
    EXPECT_THROW(h.ctx->load_replay_config(json::array()), std::invalid_argument);
    EXPECT_THROW(h.ctx->load_replay_config(json(nullptr)), std::invalid_argument);
    EXPECT_FALSE(h.ctx->hasInit());

    // The feature map is stored before the PPG model is found to be invalid. There is no rollback,
    // so a caller that catches the exception holds a partly loaded context, which hasInit reports
    // as not initialised.
    EXPECT_THROW(h.ctx->load_replay_config({{"feature_map", 5}, {"ppg_model", 7}}), std::invalid_argument);
    EXPECT_EQ(h.ctx->featureMap.load(), 5u);  // earlier steps keep their values
    EXPECT_FALSE(h.ctx->hasInit());
    EXPECT_THROW(h.ctx->load_replay_config({{"feature_map", "abc"}}), std::invalid_argument);
    EXPECT_THROW(h.ctx->load_replay_config({{"feature_map", std::nan("")}}), std::invalid_argument);
    // A finite number, but far outside what an integer flag can hold, so it is refused like text
    // or NaN.
    EXPECT_THROW(h.ctx->load_replay_config({{"notify_data_flag", 1e300}}), std::invalid_argument);
    EXPECT_THROW(h.ctx->load_replay_config({{"device_info", json::array({1})}}), std::invalid_argument);
    // None of the failed loads above got as far as storing a device record.
    EXPECT_EQ(h.ctx->device_info(), nullptr);

    // A chip type that is no member, or no number, gives Unknown without failing.
    h.ctx->load_replay_config({{"chip_type", 5}});
    EXPECT_EQ(h.ctx->getChipType(), BLEChipType::Unknown);
    h.ctx->load_replay_config({{"chip_type", "ZAQ"}});
    EXPECT_EQ(h.ctx->getChipType(), BLEChipType::Unknown);
    h.ctx->load_replay_config({{"chip_type", 4294967296LL}});  // not ZAQ's 0 cut down from 64 bits
    EXPECT_EQ(h.ctx->getChipType(), BLEChipType::Unknown);
    // The counterpart to the three cases above: a value that is a member gets through, so Unknown
    // is not simply the answer to everything.
    h.ctx->load_replay_config({{"chip_type", 1}});
    EXPECT_EQ(h.ctx->getChipType(), BLEChipType::RFSTAR);
}

TEST(ReplayConfig, ChangeNoticeNamesOnlyChangedRatesInOrder) {
    CtxHarness h({.with_client = false});
    std::vector<json> notices;
    h.ctx->on_device_info_changed = [&](const json& j) { notices.push_back(j); };
    // Holds a rate that will stay the same, a rate that will change and a name, to tell apart what
    // a notice reports.
    const json config = {{"device_info", {{"ImuSampleRate", 50}, {"EegSampleRate", 500}, {"DeviceName", "X"}}}};
    h.ctx->load_replay_config(config);  // no previous record: no notice
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(h.ctx->device_info()->DeviceName, "X");

    const json changed = {{"device_info", {{"ImuSampleRate", 50}, {"EegSampleRate", 250}, {"AccSampleRate", 25}}}};
    h.ctx->load_replay_config(changed);
    ASSERT_EQ(notices.size(), 1u);
    // EegSampleRate went from 500 to 250 and AccSampleRate is new with 25, so both are named.
    // ImuSampleRate stayed at 50 and is left out, and so is DeviceName, although it is gone from
    // the second configuration.
    EXPECT_EQ(notices[0].dump(), R"({"EegSampleRate":250,"AccSampleRate":25})");

    // Going back to the first configuration changes the rates once more, so the callback does run,
    // and its exception must not reach whoever loads the configuration.
    h.ctx->on_device_info_changed = [](const json&) { throw std::runtime_error("app"); };
    EXPECT_NO_THROW(h.ctx->load_replay_config(config));
}

// A configuration met within a stream: a kind it leaves as it was keeps its slot (package
// sequence and parked packages) and the IMU aggregate goes on; a kind it changes starts
// afresh, and so does every kind at a load outside a stream.
TEST(ReplayConfig, WithinAStreamAKindTheConfigurationLeavesAsItWasGoesOn) {
    CtxHarness live;
    armband(*live.client);
    live.run(live.ctx->init(16));
    const json config = live.ctx->dump_replay_config();
    // Returns a copy of the configuration with one field replaced in the entry of one slot. The
    // original stays as it was, so each variant differs from it in exactly that field.
    const auto with_slot_field = [&](int type_index, const char* key, const json& value) {
        json changed = config;
        for (auto& entry : changed["signal_batchs"])
            if (entry["type_index"] == type_index) entry[key] = value;
        return changed;
    };

    CtxHarness offline({.with_client = false});
    auto& ctx = *offline.ctx;
    // Brings the context into a state as if in mid-stream: a full load, then a package sequence at
    // 7 and one parked package for both EMG and ACC, then the IMU aggregate. The aggregate is
    // returned so that a later load can be checked for having kept it.
    const auto decoding = [&](const json& loaded) {
        ctx.load_replay_config(loaded);
        for (int kind : {SIGNAL_KIND_EMG, SIGNAL_KIND_ACC}) {
            const auto slot = ctx.slot(kind);
            slot->_lastPackageCounter = slot->_lastPackageIndex = 7;
            ctx._pending_packages[slot.get()].push_back({9, {1}});
        }
        return ctx._get_imu_aggregate();
    };

    auto imu = decoding(config);
    ASSERT_NE(imu, nullptr);
    // Holding the old slots keeps them alive, so a new slot cannot reuse an old address and look
    // unchanged in the comparisons below.
    auto acc = ctx.slot(SIGNAL_KIND_ACC);
    auto emg = ctx.slot(SIGNAL_KIND_EMG);
    // Only the EMG rate differs from what is loaded, so only the EMG slot may be replaced.
    ctx.load_replay_config_within_stream(with_slot_field(SIGNAL_KIND_EMG, "sample_rate", 1000.0));
    EXPECT_EQ(ctx.slot(SIGNAL_KIND_ACC), acc);
    EXPECT_EQ(acc->_lastPackageCounter, 7);
    EXPECT_EQ(ctx._pending_packages.count(acc.get()), 1u);
    // The aggregate survives a change to EMG, which it is not made of.
    EXPECT_EQ(ctx._signal_batch_imu, imu);
    EXPECT_NE(ctx.slot(SIGNAL_KIND_EMG), emg);
    EXPECT_EQ(ctx.slot(SIGNAL_KIND_EMG)->_lastPackageCounter, -1);
    EXPECT_EQ(ctx.slot(SIGNAL_KIND_EMG)->_sampleRate, 1000.0);
    // The packages parked for the replaced slot go with it. Left behind, they would stay filed
    // under the address of a slot that is no longer in use.
    EXPECT_EQ(ctx._pending_packages.count(emg.get()), 0u);

    // What the aggregate is made of, changed: it starts afresh.
    json without_quaternion = config;
    // This flag is a top-level key and no slot entry changes with it, yet it decides what goes
    // into the aggregate.
    without_quaternion["is_contain_qat6"] = false;
    for (const json& changed : {with_slot_field(SIGNAL_KIND_ACC, "k", 0.5), without_quaternion}) {
        // Loads the original configuration again, so the second variant is compared with that and
        // not with what the first one left behind.
        imu = decoding(config);
        ctx.load_replay_config_within_stream(changed);
        EXPECT_NE(ctx._signal_batch_imu, imu) << changed.dump();
    }

    decoding(config);
    acc = ctx.slot(SIGNAL_KIND_ACC);
    // Loads exactly the configuration that is already in place. Outside a stream nothing is
    // compared: even an unchanged ACC slot is replaced, and the parked packages and the aggregate
    // are dropped.
    ctx.load_replay_config(config);
    EXPECT_NE(ctx.slot(SIGNAL_KIND_ACC), acc);
    EXPECT_TRUE(ctx._pending_packages.empty());
    EXPECT_EQ(ctx._signal_batch_imu, nullptr);
}

}  // namespace
}  // namespace sensor::test
