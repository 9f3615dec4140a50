// The shared EEG/ECG sample rate: options, current value and change.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/data_ctx_internal.h"
#include "sensor/data_path/stream_decoder/device_client.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor {

namespace {

// Treats the sample rate of EEG and ECG as one setting. A change travels in a fixed order: to the
// device, kind by kind, then into the slots under the decode mutex, then into the published device
// information, and last to the change callback. Each configuration sent repeats the slot's mask,
// batch length, resolution and K, so only the rate differs. A refused request comes back as an
// "ERROR: " text before the slots or the information are touched.
RawDataConfig config_with_rate(const SignalBatch& slot_record, int rate) {
    RawDataConfig cfg;
    cfg.fs = rate;
    cfg.channel_mask = slot_record._channelMask;
    cfg.batch_len = slot_record._packageSampleCount;
    cfg.resolution = slot_record._resolutionBits;
    cfg.K = slot_record.K_;
    return cfg;
}

}  // namespace

std::vector<int> DeviceSessionDataCtx::get_eeg_sample_rate_options() const {
    const bool eeg = hasEEG();
    const bool ecg = hasECG();
    std::lock_guard lock(_decode_mutex);
    // One rate must suit both kinds, so only shared ones are offered: {1000, 250, 500} and {500,
    // 250} give {250, 500}, sorted by the set. A single kind's list keeps its own order.
    if (eeg && ecg) {
        const std::set<int> ecg_rates(_ecg_supported_sample_rates.begin(), _ecg_supported_sample_rates.end());
        std::set<int> common;
        for (int r : _eeg_supported_sample_rates)
            if (ecg_rates.count(r)) common.insert(r);
        return {common.begin(), common.end()};
    }
    if (eeg) return _eeg_supported_sample_rates;
    if (ecg) return _ecg_supported_sample_rates;
    return {};
}

int DeviceSessionDataCtx::get_eeg_sample_rate() const {
    // With both kinds present the EEG rate answers for the pair; 0 means neither exists.
    if (hasEEG()) return detail::saturating_int(slot(SIGNAL_KIND_EEG)->_sampleRate);
    if (hasECG()) return detail::saturating_int(slot(SIGNAL_KIND_ECG)->_sampleRate);
    return 0;
}

asio::awaitable<std::string> DeviceSessionDataCtx::set_eeg_sample_rate(int rate) {
    const bool eeg = hasEEG();
    const bool ecg = hasECG();
    try {
        if ((eeg || ecg) && !vorlix) throw std::runtime_error("no device client");
        if (eeg) co_await vorlix->set_eeg_raw_data_config(config_with_rate(*slot(SIGNAL_KIND_EEG), rate));
        if (ecg) co_await vorlix->set_ecg_raw_data_config(config_with_rate(*slot(SIGNAL_KIND_ECG), rate));
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        _log.exception(TAG, std::string("set_eeg_sample_rate failed: ") + e.what());
        co_return std::string("ERROR: ") + e.what();
    }
    nlohmann::ordered_json changes = nlohmann::ordered_json::object();
    {
        std::lock_guard lock(_decode_mutex);
        if (eeg) {
            signalBatchs[SIGNAL_KIND_EEG]->_sampleRate = rate;
            changes["EegSampleRate"] = rate;
        }
        if (ecg) {
            signalBatchs[SIGNAL_KIND_ECG]->_sampleRate = rate;
            changes["EcgSampleRate"] = rate;
        }
    }
    detail::update_device_info(*this, [&](DeviceInfo& info) {
        if (eeg) info.EegSampleRate = rate;
        if (ecg) info.EcgSampleRate = rate;
    });
    // Called with the mutex released and the new values in place, so the callback may use the
    // getters above. What it throws is dropped, because the change has already taken effect.
    if (on_device_info_changed && !changes.empty()) {
        try {
            on_device_info_changed(changes);
        } catch (...) {
        }
    }
    co_return "OK";
}

}  // namespace sensor
