/*
 * These tests cover how a device context reports, lists and changes the sample rate shared by its
 * EEG and ECG streams. Feature bits decide which of the two kinds counts as present, and both
 * getters and the setter follow them. A rate change runs through the fake client first and then
 * reaches the slots, the device information and the change notice. The fake client records its
 * calls, so the tests can check both what was sent and in which order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "tests/data_path/stream_decoder/support/ctx_harness.h"

namespace sensor::test {
namespace {

constexpr uint64_t kEeg = 0x400000, kEcg = 0x800000;

TEST(DeviceConfigRates, OptionsByKindsPresent) {
    struct Case {
        uint64_t features;
        std::vector<int> eeg, ecg, options;
    };
    // With both kinds present the options are the rates found in both lists, sorted and without
    // duplicates: {500, 250, 250, 1000} and {1000, 250, 500, 2000} give {250, 500, 1000}. An empty
    // list on either side leaves nothing in common. With one kind present its list is returned
    // untouched, and the other kind's list is ignored.
    const Case cases[] = {
        {kEeg | kEcg, {500, 250, 250, 1000}, {1000, 250, 500, 2000}, {250, 500, 1000}},
        {kEeg | kEcg, {250, 500}, {1000}, {}},
        {kEeg | kEcg, {250, 500}, {}, {}},
        {kEeg, {500, 250, 250}, {125}, {500, 250, 250}},  // as stored
        {kEcg, {250}, {1000, 500}, {1000, 500}},
        {0, {250}, {250}, {}},
    };
    for (const auto& c : cases) {
        CtxHarness h;
        h.ctx->featureMap.store(c.features);
        h.ctx->_eeg_supported_sample_rates = c.eeg;
        h.ctx->_ecg_supported_sample_rates = c.ecg;
        EXPECT_EQ(h.ctx->get_eeg_sample_rate_options(), c.options);
    }
}

TEST(DeviceConfigRates, CurrentRatePrefersEeg) {
    CtxHarness h;
    EXPECT_EQ(h.ctx->get_eeg_sample_rate(), 0);
    h.ctx->slot(SIGNAL_KIND_EEG)->_sampleRate = 250.0;
    // The slot holds a double but the getter answers a whole number, so 500.7 is cut to 500, not
    // rounded to 501.
    h.ctx->slot(SIGNAL_KIND_ECG)->_sampleRate = 500.7;
    h.ctx->featureMap.store(kEcg);
    EXPECT_EQ(h.ctx->get_eeg_sample_rate(), 500);
    h.ctx->featureMap.store(kEeg | kEcg);
    EXPECT_EQ(h.ctx->get_eeg_sample_rate(), 250);
}

struct RateCtx : CtxHarness {
    std::vector<nlohmann::ordered_json> notices;
    explicit RateCtx(uint64_t features, bool with_info = true, CtxOptions o = {}) : CtxHarness(o) {
        ctx->featureMap.store(features);
        if (with_info) ctx->_device_info.store(std::make_shared<DeviceInfo>());
        auto eeg = ctx->slot(SIGNAL_KIND_EEG);
        eeg->_sampleRate = 250;
        eeg->_channelMask = 0xFF;
        eeg->_packageSampleCount = 10;
        eeg->_resolutionBits = 24;
        eeg->K_ = 0.5;
        ctx->slot(SIGNAL_KIND_ECG)->_sampleRate = 250;
        // The callback captures this, so a RateCtx must stay at its address while its context can
        // still send notices.
        ctx->on_device_info_changed = [this](const nlohmann::ordered_json& j) { notices.push_back(j); };
    }
};

TEST(DeviceConfigRates, ChangeGoesToBothKindsEegFirst) {
    RateCtx h(kEeg | kEcg);
    EXPECT_EQ(h.run(h.ctx->set_eeg_sample_rate(500)), "OK");
    EXPECT_EQ(h.client->calls,
              (std::vector<std::string>{"set_eeg_raw_data_config(500)", "set_ecg_raw_data_config(500)"}));
    const auto& sent = h.client->written_eeg.at(0);
    EXPECT_EQ(sent.channel_mask, 0xFFu);
    EXPECT_EQ(sent.batch_len, 10);
    EXPECT_EQ(sent.resolution, 24);
    EXPECT_DOUBLE_EQ(sent.K, 0.5);
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_EEG)->_sampleRate, 500);
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_ECG)->_sampleRate, 500);
    EXPECT_EQ(h.ctx->device_info()->EegSampleRate, 500);
    EXPECT_EQ(h.ctx->device_info()->EcgSampleRate, 500);
    // Both kinds are reported in one notice, sent once for the whole change.
    ASSERT_EQ(h.notices.size(), 1u);
    EXPECT_EQ(h.notices[0].dump(), R"({"EegSampleRate":500,"EcgSampleRate":500})");
}

TEST(DeviceConfigRates, OnlyEcgPresent) {
    RateCtx h(kEcg, /*with_info=*/false);
    EXPECT_EQ(h.run(h.ctx->set_eeg_sample_rate(1000)), "OK");
    EXPECT_EQ(h.client->calls, (std::vector<std::string>{"set_ecg_raw_data_config(1000)"}));
    // The absent kind's slot keeps its rate although the call succeeded.
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_EEG)->_sampleRate, 250);
    ASSERT_EQ(h.notices.size(), 1u);  // sent without device information too
    EXPECT_EQ(h.notices[0].dump(), R"({"EcgSampleRate":1000})");
}

// The EEG write goes through before the ECG write fails, yet slot, device information and notices
// show no trace of it. Local state may therefore change only after both writes have succeeded.
TEST(DeviceConfigRates, FailedSecondWriteChangesNothingHere) {
    RateCtx h(kEeg | kEcg);
    h.client->failures["set_ecg_raw_data_config"] = 1;
    EXPECT_EQ(h.run(h.ctx->set_eeg_sample_rate(500)), "ERROR: set_ecg_raw_data_config refused");
    EXPECT_EQ(h.ctx->slot(SIGNAL_KIND_EEG)->_sampleRate, 250);
    EXPECT_EQ(h.ctx->device_info()->EegSampleRate, 0);
    EXPECT_TRUE(h.notices.empty());
    EXPECT_EQ(h.log->matching("ERROR [DeviceSessionDataCtx] set_eeg_sample_rate failed: set_ecg_raw_data_config "
                              "refused")
                  .size(),
              1u);
}

TEST(DeviceConfigRates, NeitherKindOrNoClient) {
    // With no kind to configure, the setter answers OK without sending or announcing anything. A
    // missing client is reported as an error once there is a kind to write.
    RateCtx none(0);
    EXPECT_EQ(none.run(none.ctx->set_eeg_sample_rate(500)), "OK");
    EXPECT_TRUE(none.client->calls.empty());
    EXPECT_TRUE(none.notices.empty());

    RateCtx offline(kEeg, true, {.with_client = false});
    EXPECT_EQ(offline.run(offline.ctx->set_eeg_sample_rate(500)), "ERROR: no device client");
}

}  // namespace
}  // namespace sensor::test
