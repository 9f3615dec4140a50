// "get_param": one setting of an initialised device as a line of text. Reads only.
#include <algorithm>

#include "sensor/worker/worker_streaming/streaming_internal.h"

namespace sensor {
namespace {
using namespace streaming_detail;
namespace cf = command_fields;

constexpr char kSeparator = '|';
constexpr const char* kNotSupported = "Error: Not supported";

// "KEY|VALUE|KEY|VALUE..." in ascending key order.
std::string joined_switches(SwitchMap::Items items) {
    // The list is a by-value copy, so sorting it leaves the map alone. Switches B=OFF and A=ON
    // give "A|ON|B|OFF".
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [key, value] : items) {
        if (!out.empty()) out += kSeparator;
        out += key + kSeparator + value;
    }
    return out;
}

// Keeps the given order: 250 and 500 give "250|500". An empty list would give an empty text, so
// param_text handles that case before calling this.
std::string joined_rates(const std::vector<int>& rates) {
    std::string out;
    for (int rate : rates) {
        if (!out.empty()) out += kSeparator;
        out += std::to_string(rate);
    }
    return out;
}

bool imu_all_on(const SwitchMap& notify) {
    for (const char* key : {"NTF_VORLIX_ACC", "NTF_VORLIX_GYRO", "NTF_VORLIX_QUAT", "NTF_VORLIX_EULER"})
        if (!notify.is_on(key)) return false;
    return true;
}

// The order of the checks matters: the group names FILTER, NTF and NTF_IMU come first, then any
// single switch stored in the notify map, then the computed values. A stored switch therefore wins
// over a later key of the same name. Filter switches are reported only as a group.
std::string param_text(DeviceSessionDataCtx& ctx, const std::string& mac, const std::string& key) {
    if (key == "FILTER") return joined_switches(ctx.filter_map.items());
    if (key == "NTF") return joined_switches(ctx.notify_map.items());
    if (key == "NTF_IMU") return imu_all_on(ctx.notify_map) ? "ON" : "OFF";
    if (auto stored = ctx.notify_map.get(key)) return *stored;
    if (key == "DEBUG_LOG_PATH") return TraceLog::get_profile_log_path(mac).value_or("");
    if (key == "DEBUG_BLE_DATA_PATH") return ctx.data_log_export_path().value_or("");
    if (key == "EEG_SAMPLE_RATE") return std::to_string(ctx.get_eeg_sample_rate());
    if (key == "EEG_SAMPLE_RATE_LIST") {
        const auto rates = ctx.get_eeg_sample_rate_options();
        return rates.empty() ? kNotSupported : joined_rates(rates);
    }
    return kNotSupported;
}
}  // namespace

asio::awaitable<void> do_get_param(std::shared_ptr<StreamingCore> core, RadioWorker& worker, QueueMessage cmd) {
    const std::string mac = device_mac_of(cmd);
    const std::string key = cf::text(cmd, "key").value_or("");
    // On null nothing is published here: refusing the command is left to the helper.
    auto ctx = initialised_ctx_or_refuse(*core, worker, cmd, mac);
    if (!ctx) co_return;
    const std::string result = param_text(*ctx, mac, key);
    // Success is judged from the text itself, so a new key that has to report failure must return
    // a text that begins_with_error recognises. An unset log path is an empty text, not
    // kNotSupported.
    worker.publish_command_result(cmd, !begins_with_error(result), result);
}

}  // namespace sensor
