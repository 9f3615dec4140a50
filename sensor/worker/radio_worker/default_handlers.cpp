#include "sensor/worker/radio_worker/default_handlers.h"

#include <algorithm>
#include <string>

#include "sensor/base/common_tools/await_future.h"
#include "sensor/worker/radio_worker/command_fields.h"
#include "sensor/worker/radio_worker/radio_worker.h"

namespace sensor {
namespace {
using Json = nlohmann::ordered_json;
namespace cf = command_fields;

// Texts the replay answers with when no replay support is present in this worker.
constexpr const char* kReplayUnavailable = "Error: replay not available";

// `type` only views its text, so a row's name must outlive the table, as string literals do.
// `result` is Json because the answers differ in kind: true, -1 or a text.
struct DeviceAnswer {
    std::string_view type;
    bool success;
    Json result;
    bool with_device_info;
};

// What each device-loop command answers for a device without a client or data context.
const std::vector<DeviceAnswer>& device_answers() {
    // Handlers keep pointers to these rows, so the vector must stay static and must not change
    // once built.
    static const std::vector<DeviceAnswer> answers = {
        {"disconnect", true, true, false},  // a device without a link state counts as disconnected
        {"init", false, "Not connected", true},
        {"start_notification", false, "Not initialized", false},
        {"stop_notification", false, "Not initialized", false},
        {"get_battery", false, -1, false},
        {"get_param", false, "Error: Please connect first", false},
        {"set_param", false, "Error: Please connect first", false},
        {"set_pelmox_mode", false, "Not connected", false},
        {"set_pelmox_app_control", false, "Not connected", false},
    };
    return answers;
}

// A missing or null key gives an empty list; any other non-array, or one non-string item, throws,
// so a partial list is never returned.
std::vector<std::string> mac_list(const Json& cmd, const char* key) {
    std::vector<std::string> out;
    const Json& v = cf::raw(cmd, key);
    if (v.is_null()) return out;
    if (!v.is_array()) cf::refuse(key);
    for (const auto& item : v) {
        if (!item.is_string()) cf::refuse(key);
        out.push_back(item.get<std::string>());
    }
    return out;
}

asio::awaitable<void> no_device_known(RadioWorker& worker, Json cmd) {
    worker.publish_command_result(cmd, false, "Device not found in scanned devices");
    // Makes the function a coroutine, as its body awaits nothing.
    co_return;
}

// No data context exists for any device, so every listed device is "Not initialized".
asio::awaitable<void> multi_not_initialized(RadioWorker& worker, Json cmd) {
    Json table = Json::object();
    // Keyed by address, so A, A, B gives two entries.
    for (const auto& mac : mac_list(cmd, "device_macs")) table[mac] = "Not initialized";
    const bool all_true = table.empty();  // success only when every entry is true
    worker.publish_multi_result(cmd, all_true, std::move(table));
    co_return;
}

asio::awaitable<void> replay_unavailable(RadioWorker& worker, Json cmd) {
    // The double braces build an object; single ones would build a two-element array.
    worker.publish_command_result(cmd, false, kReplayUnavailable, Json{{"published_data_msgs", 0}});
    co_return;
}

asio::awaitable<void> multi_replay_unavailable(RadioWorker& worker, Json cmd) {
    Json results = Json::object();
    Json counts = Json::object();
    const Json& members = cf::raw(cmd, "members");
    if (!members.is_null() && !members.is_array()) cf::refuse("members");
    if (members.is_array()) {
        for (const auto& member : members) {
            const auto mac = cf::text(member, "device_mac");
            // Also reached when the member is not an object. The throw comes before publishing, so
            // one bad member refuses the whole command.
            if (!mac) cf::refuse("members");
            results[*mac] = kReplayUnavailable;
            counts[*mac] = 0;
        }
    }
    worker.publish_multi_result(cmd, false, std::move(results), Json{{"published_data_msgs", std::move(counts)}});
    co_return;
}
// Coroutine bodies take everything by value: a handler's closure may be gone before its
// coroutine ends.
asio::awaitable<void> answer_for_absent_device(RadioWorker& worker, Json cmd, const DeviceAnswer* answer) {
    Json extra = answer->with_device_info ? Json{{"device_info", nullptr}} : Json(nullptr);
    worker.publish_command_result(cmd, answer->success, answer->result, std::move(extra));
    co_return;
}

asio::awaitable<void> empty_scan_round(RadioWorker& worker, int period_ms, std::string type) {
    // A negative period counts as zero: -5 waits 0 ms.
    co_await async_sleep(std::chrono::milliseconds(std::max(period_ms, 0)));
    worker.publish(type, Json{{"devices", Json::array()}});
}
}  // namespace

CommandHandler default_main_loop_handler(std::string_view type) {
    if (type == "connect") return no_device_known;
    if (type == "multi_start_notification" || type == "multi_stop_notification") return multi_not_initialized;
    if (type == "replay_bin") return replay_unavailable;
    if (type == "multi_replay_bin") return multi_replay_unavailable;
    return {};
}

CommandHandler default_device_loop_handler(std::string_view type) {
    for (const auto& answer : device_answers()) {
        if (answer.type != type) continue;
        // `answer` is a reference, so this is the address of the table row, which outlives the
        // handler and its coroutine.
        return [a = &answer](RadioWorker& worker, Json cmd) { return answer_for_absent_device(worker, std::move(cmd), a); };
    }
    return {};
}

ScanHandler default_scan_handler(std::string_view message_type) {
    // Owns a copy of the name, since the caller's view may end before a round runs.
    return [type = std::string(message_type)](RadioWorker& worker, int period_ms) {
        return empty_scan_round(worker, period_ms, type);
    };
}

}  // namespace sensor
