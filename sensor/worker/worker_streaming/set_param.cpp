// "set_param": changes one setting of an initialised device and brings the device in line,
// restarting a running stream where the change needs it.
#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>

#include "sensor/base/platform_os/utf8_path.h"

#include "kelvana/device_enums.h"
#include "kelvana/device_info.h"
#include "sensor/base/trace_log/file_naming.h"
#include "sensor/worker/worker_streaming/streaming_internal.h"

namespace sensor {
namespace {
using namespace streaming_detail;
namespace cf = command_fields;

constexpr const char* kNotSupported = "Error: Not supported";
constexpr std::array<std::string_view, 15> kNotifyKeys = {
    "NTF_GEST",     "NTF_EMG",     "NTF_EEG",        "NTF_ECG",         "NTF_IMU",
    "NTF_BRTH",     "NTF_IMPEDANCE", "NTF_MAG_ANGLE", "NTF_PPG",         "NTF_PPG_RAW",
    "NTF_SPO2",     "NTF_VORLIX_EULER", "NTF_VORLIX_QUAT", "NTF_VORLIX_ACC", "NTF_VORLIX_GYRO"};
// The parts that "NTF_IMU" stands for: setting it writes all four, and changing one of them
// recomputes it in set_notification.
constexpr std::array<const char*, 4> kImuSubKeys = {"NTF_VORLIX_ACC", "NTF_VORLIX_GYRO", "NTF_VORLIX_QUAT",
                                                    "NTF_VORLIX_EULER"};
constexpr std::array<std::string_view, 4> kFilterKeys = {"FILTER_50HZ", "FILTER_60HZ", "FILTER_HPF", "FILTER_LPF"};

bool one_of(std::string_view key, auto const& keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}
bool on_or_off(const std::string& value) { return value == "ON" || value == "OFF"; }
bool is_imu_sub_key(const std::string& key) {
    for (const char* k : kImuSubKeys)
        if (key == k) return true;
    return false;
}

// The value as text: absent counts as empty, booleans as "True"/"False", numbers in decimal.
std::string value_text(const QueueMessage& cmd) {
    const auto& v = cf::raw(cmd, "value");
    return v.is_null() ? std::string() : cf::log_text(v);
}

std::string error_text() { return failure_text(std::current_exception()); }

// One command's working state.
struct SetParam {
    // The first six members are filled by position in do_set_param, so their order must match that
    // initialiser; the ones after them start from their defaults.
    std::shared_ptr<StreamingCore> core;
    RadioWorker& worker;
    std::shared_ptr<DeviceSessionDataCtx> ctx;
    std::string mac;
    std::string key;
    std::string value;
    // Stays in place when no branch of do_set_param matches, so an unknown key, or a known one
    // with a value outside its set such as "NTF_EMG" with "on", is answered as not supported.
    std::string result = kNotSupported;
    bool was_streaming = false;
    // The two flags below are requests to resync_stream: a branch sets them instead of touching
    // the stream itself, and do_set_param acts on them once after the branch is done.
    bool needs_restart = false;
    bool zaq_needs_subscribe = false;

    bool zaq() const { return ctx->getChipType() == BLEChipType::ZAQ; }
    std::shared_ptr<vorlix::Vorlix> client() const { return client_of(*core, mac); }
    // For steps inside a try block: a missing client becomes an exception, so it takes the same
    // path into `result` as a failed request.
    std::shared_ptr<vorlix::Vorlix> required_client() const {
        auto c = client();
        if (!c) throw std::runtime_error("no device client for " + mac);
        return c;
    }
    asio::awaitable<void> send_subscription() {
        co_await ctx->vorlix->set_subscription(ctx->notifyDataFlag.load(), nullptr, false);
    }
};

// EMG and gesture go together: the new EMG family streams gesture only with EMG, older
// devices stream one of the two.
void couple_emg_and_gesture(DeviceSessionDataCtx& ctx, const std::string& map_key, const std::string& value) {
    auto& notify = ctx.notify_map;
    if (ctx.isNewEMG.load()) {
        if (map_key == "NTF_EMG" && value == "OFF") notify.set("NTF_GEST", "OFF");
        if (map_key == "NTF_GEST" && value == "ON" && !notify.is_on("NTF_EMG")) notify.set("NTF_EMG", "ON");
    } else {
        if (map_key == "NTF_GEST" && value == "ON" && notify.is_on("NTF_EMG")) notify.set("NTF_EMG", "OFF");
        if (map_key == "NTF_EMG" && value == "ON" && notify.is_on("NTF_GEST")) notify.set("NTF_GEST", "OFF");
    }
}

// Updates the notification map first, then brings the device in line in one of three ways: a
// function switch for EMG and gesture on the new EMG, a deferred restart while streaming, or an
// immediate subscription on an idle ZAQ chip. For another idle device only the map and what is
// built from it change.
asio::awaitable<void> set_notification(SetParam& run) {
    auto& ctx = *run.ctx;
    // Both PPG keys share one map entry, so the last command for either of them decides it.
    const std::string map_key = run.key == "NTF_PPG_RAW" ? "NTF_PPG" : run.key;
    if (map_key == "NTF_IMU")
        for (const char* sub : kImuSubKeys) ctx.notify_map.set(sub, run.value);
    couple_emg_and_gesture(ctx, map_key, run.value);
    ctx.notify_map.set(map_key, run.value);
    run.result = "OK";
    // "NTF_IMU" is on only while all four parts are. From all ON, "NTF_VORLIX_ACC" OFF turns
    // "NTF_IMU" OFF and leaves the other three ON; switching it back ON restores "NTF_IMU" too.
    if (is_imu_sub_key(map_key)) {
        bool all_on = true;
        for (const char* sub : kImuSubKeys) all_on = all_on && ctx.notify_map.is_on(sub);
        ctx.notify_map.set("NTF_IMU", all_on ? "ON" : "OFF");
    }
    // Has to follow the last map change above, and precede the subscription, which sends
    // `notifyDataFlag`.
    ctx._buildNotifyDataFlag();

    if (ctx.isNewEMG.load() && (map_key == "NTF_EMG" || map_key == "NTF_GEST")) {
        const int emg_bit = ctx.notify_map.is_on("NTF_EMG") ? 1 : 0;
        // Gesture counts only together with EMG, so the switch value is 0 for both off, 2 for EMG
        // alone and 3 for both; 1 cannot occur.
        const int gest_bit = emg_bit == 1 && ctx.notify_map.is_on("NTF_GEST") ? 1 : 0;
        bool sent = false;
        try {
            co_await ctx.vorlix->set_function_switch(emg_bit * 2 + gest_bit);
            sent = true;
        } catch (...) {
            rethrow_cancellation();
            TraceLog::exception(kTag, "_do_set_param set_function_switch failed: " + run.mac, run.mac);
            run.result = "ERROR: set_function_switch fail: " + error_text();
        }
        // The device needs a moment to apply the switch before anything else reaches it.
        if (sent) co_await ctx._clock.sleep(ctx._clock.limits.emg_switch_pause);
        // Set even when the switch failed, and also for an idle device. resync_stream then sends
        // the subscription, and stops and restarts the stream around it if one was running.
        if (run.zaq()) run.zaq_needs_subscribe = true;
    } else if (run.was_streaming) {
        // The subscription is left to resync_stream here, so that it goes out between the stop and
        // the new start and not into a running stream.
        run.needs_restart = true;
        if (run.zaq()) run.zaq_needs_subscribe = true;
    } else if (run.zaq()) {
        try {
            co_await run.send_subscription();
        } catch (...) {
            rethrow_cancellation();
            TraceLog::exception(kTag, "_do_set_param set_subscription failed: " + run.mac, run.mac);
            run.result = "ERROR: set_subscription fail: " + error_text();
        }
    }
}

asio::awaitable<void> set_filter(SetParam& run) {
    try {
        run.result = co_await run.ctx->setFilter(run.key, run.value);
    } catch (...) {
        rethrow_cancellation();
        TraceLog::exception(kTag, "_do_set_param setFilter failed: " + run.mac + " " + run.key + "=" + run.value, run.mac);
        run.result = "ERROR: " + error_text();
    }
}

// Base-10 with an optional sign, blanks around it allowed.
std::optional<int> parse_rate(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    std::string_view digits(text.data() + first, last - first + 1);
    // std::from_chars does not accept a leading plus, so one is removed by hand; the check below
    // refuses a second.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    int rate = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rate);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return rate;
}

// Refuses before anything is sent to the device: first text that is no number, then a device whose
// options are not known, then a rate outside those options.
asio::awaitable<void> set_sample_rate(SetParam& run) {
    const auto rate = parse_rate(run.value);
    if (!rate) {
        run.result = "Error: invalid sample rate: " + run.value;
        co_return;
    }
    const auto allowed = run.ctx->get_eeg_sample_rate_options();
    if (allowed.empty()) {
        run.result = "Error: sample rate capability unknown";
        co_return;
    }
    if (std::find(allowed.begin(), allowed.end(), *rate) == allowed.end()) {
        std::string valid;
        // Joins the options with bars for the answer, for example "250|500" for a device that
        // offers these two.
        for (int r : allowed) valid += (valid.empty() ? "" : "|") + std::to_string(r);
        run.result = "Error: unsupported sample rate " + std::to_string(*rate) + ", valid: " + valid;
        co_return;
    }
    run.result = co_await run.ctx->set_eeg_sample_rate(*rate);
    // A refused rate leaves the running stream untouched; only an accepted one asks for the
    // restart.
    if (run.result == "OK" && run.ctx->hasInit() && run.ctx->isDataTransfering()) run.needs_restart = true;
}

// Stops, subscribes and starts again, in that order. The stop and start depend on `was_streaming`,
// so an idle device gets the subscription alone. `result` is written only on failure, which keeps
// the text the branch before it has set.
asio::awaitable<void> resync_stream(SetParam& run) {
    auto& ctx = *run.ctx;
    if (run.was_streaming) {
        try {
            co_await ctx.stop_streaming();
        } catch (...) {
            rethrow_cancellation();
            // The context has marked itself stopped already, so the start below still runs.
            TraceLog::w(kTag, "_do_set_param stop stream failed, resyncing: " + run.mac + ": " + error_text(), run.mac);
        }
    }
    try {
        // Shares the try block with the start: if the subscription fails, the start is skipped and
        // the answer carries that error.
        if (run.zaq_needs_subscribe && run.zaq()) co_await run.send_subscription();
        if (run.was_streaming) co_await ctx.start_streaming();
    } catch (...) {
        rethrow_cancellation();
        TraceLog::exception(kTag, "_do_set_param restart stream failed: " + run.mac, run.mac);
        run.result = "ERROR: restart stream fail: " + error_text();
    }
}

// "False" or an empty value turns the profile log off, "True" turns it on without naming a path,
// and any other text is taken as the path itself.
void set_log_file(SetParam& run) {
    try {
        if (run.value == "False" || run.value.empty()) {
            TraceLog::disable_profile_log(run.mac);
            run.result = "OK";
            return;
        }
        const std::optional<std::string> path =
            run.value == "True" ? std::nullopt : std::optional<std::string>(run.value);
        run.result = TraceLog::enable_profile_log(run.mac, path) ? "OK" : "Error: cannot create profile log file";
    } catch (...) {
        rethrow_cancellation();
        TraceLog::exception(kTag, "_do_set_param DEBUG_LOG_PATH failed: " + error_text(), run.mac);
        run.result = "ERROR: " + error_text();
    }
}

std::string device_name_or_mac(const SetParam& run) {
    if (auto info = run.ctx->device_info(); info && !info->DeviceName.empty()) return info->DeviceName;
    return run.mac;
}

// The capture is copied to its path at the disconnect: a path that can never take a file
// (a directory, or one below a file) is refused now, not found out then in the log alone.
std::optional<std::string> capture_path_problem(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The command's text is UTF-8, while a path built straight from a narrow string would use the
    // system code page on Windows.
    const fs::path file = path_from_utf8(path);
    // The error-code overloads here and below keep a missing or unreadable path from throwing.
    if (fs::is_directory(file, ec)) return "Error: " + path + " is a directory";
    // The nearest part of the path that exists must be a directory; the rest is made.
    for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        const auto type = fs::status(dir, ec).type();
        if (type == fs::file_type::directory) break;
        if (type != fs::file_type::not_found) return "Error: " + utf8_from_path(dir) + " is not a directory";
        // A root is its own parent, so without this check a root that does not exist would loop
        // forever.
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

void set_capture_export(SetParam& run) {
    // Declared outside the try block so the handler can log it; it changes to the generated path
    // once "True" has been resolved.
    std::string shown_path = run.value;
    try {
        // Only "True", which asks for a generated path, depends on file output being enabled; an
        // explicit path is accepted without it. Both refusals return early, so the context and the
        // client keep their earlier export setting.
        if (run.value == "False" || run.value.empty()) {
            run.ctx->set_data_log_export(false, std::nullopt);
            run.result = "OK";
        } else if (run.value == "True" && !TraceLog::is_file_output_enabled()) {
            run.result = "Error: SDK file output disabled";
            return;
        } else {
            std::string path = run.value;
            if (run.value == "True") {
                path = reserved_or_default_bin_path(capture_file_prefix(device_name_or_mac(run)));
                shown_path = path;
            }
            if (auto problem = capture_path_problem(path)) {
                run.result = std::move(*problem);
                return;
            }
            run.ctx->set_data_log_export(true, path);
            run.result = "OK";
        }
        // Runs after the context was updated, because the client is given the path read back from
        // there. Without a client the setting stays in the context alone.
        if (auto client = run.client()) client->switch_bin_export(run.ctx->data_log_export_path());
    } catch (...) {
        rethrow_cancellation();
        TraceLog::exception(kTag, "_do_set_param DEBUG_BLE_DATA_PATH failed: " + run.mac + " path=" + shown_path,
                            run.mac);
        run.result = "ERROR: " + error_text();
    }
}

asio::awaitable<void> set_pelmox_mode(SetParam& run) {
    try {
        auto client = run.required_client();
        // The mode is fixed because do_set_param lets only "APP_REMOTE" through for this key;
        // do_set_pelmox_mode takes its number from the command instead.
        run.result = co_await client->set_pelmox_mode(1) ? "OK" : "Error: Unknown error";
    } catch (...) {
        rethrow_cancellation();
        TraceLog::exception(kTag, "_do_set_param PELMOX_SET_MODE failed: " + run.mac, run.mac);
        run.result = "ERROR: " + error_text();
    }
}

asio::awaitable<void> set_pelmox_app_control(SetParam& run) {
    try {
        auto client = run.required_client();
        // do_set_param admits only these three values, so exactly one flag is true: "CLOSE" gives
        // false, true, false.
        const bool accepted =
            co_await client->set_pelmox_app_control(run.value == "OPEN", run.value == "CLOSE", run.value == "STOP");
        run.result = accepted ? "OK" : "Error: Unknown error";
    } catch (...) {
        rethrow_cancellation();
        TraceLog::exception(kTag, "_do_set_param PELMOX_APP_CONTROL failed: " + run.mac + " " + run.value, run.mac);
        run.result = "ERROR: " + error_text();
    }
}
}  // namespace

// Runs at most one setting branch per command, with the stream resync between the stream settings
// and the rest. The debug and pelmox keys never set the resync flags, so they leave a running
// stream alone. The answer is published last, after the resync had its chance to replace the
// result.
asio::awaitable<void> do_set_param(std::shared_ptr<StreamingCore> core, RadioWorker& worker, QueueMessage cmd) {
    const std::string mac = device_mac_of(cmd);
    auto ctx = initialised_ctx_or_refuse(*core, worker, cmd, mac);
    if (!ctx) co_return;
    SetParam run{core, worker, ctx, mac, cf::text(cmd, "key").value_or(""), value_text(cmd)};
    // Read before any branch waits on the device, so the resync restores the state the command
    // found.
    run.was_streaming = ctx->isDataTransfering();
    const std::string& key = run.key;
    const std::string& value = run.value;

    if (one_of(key, kNotifyKeys) && on_or_off(value)) co_await set_notification(run);
    else if (one_of(key, kFilterKeys) && on_or_off(value)) co_await set_filter(run);
    else if (key == "EEG_SAMPLE_RATE") co_await set_sample_rate(run);
    if (run.needs_restart || run.zaq_needs_subscribe) co_await resync_stream(run);

    if (key == "DEBUG_LOG_PATH") set_log_file(run);
    else if (key == "DEBUG_BLE_DATA_PATH") set_capture_export(run);
    else if (key == "PELMOX_SET_MODE" && value == "APP_REMOTE") co_await set_pelmox_mode(run);
    else if (key == "PELMOX_APP_CONTROL" && (value == "OPEN" || value == "CLOSE" || value == "STOP"))
        co_await set_pelmox_app_control(run);

    worker.publish_command_result(cmd, !begins_with_error(run.result), run.result);
}

}  // namespace sensor
