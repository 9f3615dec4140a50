/*
 * Plays back a scripted device on loops that the test runs by hand. Each asynchronous call goes
 * through one shared step that records it, then hangs, cancels or fails it if its name is
 * scripted, and otherwise lets it finish. Only after that do setters store what was written and
 * getters hand out their field. The capture writer calls are synchronous and take a shorter path
 * without hangs.
 */
#include "tests/data_path/stream_decoder/support/fake_device_client.h"

#include "sensor/base/common_tools/future.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>

namespace sensor::test {

// A refused post throws before it is counted, so `posted` holds accepted tasks only, whether or
// not they have run yet. An exception that escapes the task is dropped by `detached`.
void ManualLoop::post(std::function<asio::awaitable<void>()> op) {
    if (refuse_posts) throw std::runtime_error("loop refused the task");
    ++posted;
    asio::co_spawn(io, std::move(op), asio::detached);
}

// The restart is needed because an io_context that ran out of work stays stopped. Polling does not
// wait for timers that are not due, so a hung call cannot block the test here.
void ManualLoop::drain() {
    io.restart();
    io.poll();
}

// Matches only at the start of an entry, so "set_function_switch" counts "set_function_switch(3)"
// whatever its argument. The list also holds the clock's "sleep(...)" entries when it serves as
// the journal.
int FakeDeviceClient::count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : calls)
        if (c.rfind(prefix, 0) == 0) ++n;
    return n;
}

// The flag is set before the timers are cancelled, so a stubborn call that wakes up finds it and
// leaves its loop. Cancelling only queues the wake-ups: the loop that runs the calls must turn
// once more before they end.
void FakeDeviceClient::release_hung() {
    _released = true;
    for (auto& t : _hung) t->cancel();
    _hung.clear();
}

// A count of 2 fails two calls and then stays at 0, which lets later calls pass. A negative count
// is not decremented, so it fails every time.
void FakeDeviceClient::fail_if_scripted(const std::string& key) {
    auto it = failures.find(key);
    if (it == failures.end() || it->second == 0) return;
    if (it->second > 0) --it->second;
    throw std::runtime_error(key + " refused");
}

// The call is noted first, so calls that hang or fail still appear in the record. `call` is the
// text with arguments, `key` the bare name used in the script. Both references stay valid across
// suspension because callers await this in the same expression that builds the strings.
asio::awaitable<void> FakeDeviceClient::step(const std::string& call, const std::string& key) {
    note(call);
    if (hanging.count(key)) {
        auto forever = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::hours(24));
        _hung.push_back(forever);
        // Cancelling the wait throws out of this line, so the remaining checks and the caller's
        // own bookkeeping are skipped.
        co_await forever->async_wait(asio::use_awaitable);
    }
    if (stubborn.count(key)) {
        // Without this, the next co_await after a cancellation would throw and end the call. The
        // loop instead swallows the aborted wait and starts a new one until release_hung() sets
        // the flag, after which the call carries on and can still succeed late.
        co_await asio::this_coro::throw_if_cancelled(false);
        while (!_released) {
            auto forever =
                std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::hours(24));
            _hung.push_back(forever);
            std::error_code ignored;
            co_await forever->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
    if (cancelled.count(key)) throw CancelledError();
    fail_if_scripted(key);
}

// The method's name serves as both record text and script key. The field is read after the step,
// so a call released late answers with the value of that moment.
#define FAKE_GET(method, value)                          \
    co_await step(#method, #method);                     \
    co_return value;

asio::awaitable<uint64_t> FakeDeviceClient::get_feature_map() { FAKE_GET(get_feature_map, feature_map) }
asio::awaitable<std::string> FakeDeviceClient::get_device_name() { FAKE_GET(get_device_name, name) }
asio::awaitable<std::string> FakeDeviceClient::get_model_number() { FAKE_GET(get_model_number, model) }
asio::awaitable<std::string> FakeDeviceClient::get_hardware_revision() { FAKE_GET(get_hardware_revision, hw) }
asio::awaitable<std::string> FakeDeviceClient::get_firmware_revision() { FAKE_GET(get_firmware_revision, fw) }
asio::awaitable<RawDataConfig> FakeDeviceClient::get_eeg_raw_data_config() { FAKE_GET(get_eeg_raw_data_config, eeg) }
asio::awaitable<RawDataConfig> FakeDeviceClient::get_ecg_raw_data_config() { FAKE_GET(get_ecg_raw_data_config, ecg) }
asio::awaitable<RawDataConfig> FakeDeviceClient::get_emg_raw_data_config() { FAKE_GET(get_emg_raw_data_config, emg) }
asio::awaitable<RawDataConfig> FakeDeviceClient::get_brth_raw_data_config() {
    FAKE_GET(get_brth_raw_data_config, brth)
}
asio::awaitable<PpgRawDataConfig> FakeDeviceClient::get_ppg_raw_data_config() {
    FAKE_GET(get_ppg_raw_data_config, ppg)
}
asio::awaitable<std::optional<ImuRawDataConfig>> FakeDeviceClient::get_imu_raw_data_config() {
    FAKE_GET(get_imu_raw_data_config, imu_readback)
}
asio::awaitable<RawDataCap> FakeDeviceClient::get_eeg_raw_data_cap() { FAKE_GET(get_eeg_raw_data_cap, eeg_cap) }
asio::awaitable<RawDataCap> FakeDeviceClient::get_ecg_raw_data_cap() { FAKE_GET(get_ecg_raw_data_cap, ecg_cap) }
asio::awaitable<RawDataCap> FakeDeviceClient::get_emg_raw_data_cap() { FAKE_GET(get_emg_raw_data_cap, emg_cap) }
asio::awaitable<ImuCapability> FakeDeviceClient::get_imu_cap_data_config() {
    FAKE_GET(get_imu_cap_data_config, imu_cap)
}
#undef FAKE_GET

// `written_eeg` gets successful writes only, while `calls` lists each attempt with its rate. The
// other config setters keep the same split.
asio::awaitable<void> FakeDeviceClient::set_eeg_raw_data_config(RawDataConfig cfg) {
    co_await step("set_eeg_raw_data_config(" + std::to_string(static_cast<int>(cfg.fs)) + ")",
                  "set_eeg_raw_data_config");
    written_eeg.push_back(cfg);
}
asio::awaitable<void> FakeDeviceClient::set_ecg_raw_data_config(RawDataConfig cfg) {
    co_await step("set_ecg_raw_data_config(" + std::to_string(static_cast<int>(cfg.fs)) + ")",
                  "set_ecg_raw_data_config");
    written_ecg.push_back(cfg);
}
asio::awaitable<void> FakeDeviceClient::set_emg_raw_data_config(RawDataConfig cfg) {
    co_await step("set_emg_raw_data_config", "set_emg_raw_data_config");
    written_emg.push_back(cfg);
}
asio::awaitable<void> FakeDeviceClient::set_ppg_raw_data_config(PpgRawDataConfig& cfg) {
    co_await step("set_ppg_raw_data_config", "set_ppg_raw_data_config");
    written_ppg.push_back(cfg);
}
asio::awaitable<void> FakeDeviceClient::set_imu_raw_data_config(ImuRawDataConfig cfg) {
    co_await step("set_imu_raw_data_config", "set_imu_raw_data_config");
    written_imu.push_back(cfg);
}
asio::awaitable<void> FakeDeviceClient::set_function_switch(int bits) {
    co_await step("set_function_switch(" + std::to_string(bits) + ")", "set_function_switch");
}
asio::awaitable<void> FakeDeviceClient::set_package_id(bool on) {
    co_await step(std::string("set_package_id(") + (on ? "true" : "false") + ")", "set_package_id");
}
asio::awaitable<std::optional<int>> FakeDeviceClient::set_firmware_filter_switch(int bits) {
    co_await step("set_firmware_filter_switch(" + std::to_string(bits) + ")", "set_firmware_filter_switch");
    co_return filter_answer;
}
asio::awaitable<void> FakeDeviceClient::set_subscription(uint64_t flags, WriteGatePtr sync_gate,
                                                        bool marks_stream) {
    // Flags 5 give "set_subscription(5, start)" when the call marks the stream and
    // "set_subscription(5)" when it does not; flags 0 with the mark give "set_subscription(0,
    // stop)".
    co_await step("set_subscription(" + std::to_string(flags) + (!marks_stream ? "" : flags ? ", start" : ", stop") + ")",
                  "set_subscription");
    subscriptions.push_back(flags);
    gates.push_back(std::move(sync_gate));
}
// The gate is stored before the step, here and in stop_streaming, so a test can reach it even
// while the call hangs or after it fails. set_subscription stores its gate only on success.
asio::awaitable<void> FakeDeviceClient::start_streaming(std::shared_ptr<RawQueue>, WriteGatePtr sync_gate) {
    gates.push_back(sync_gate);
    co_await step("start_streaming", "start_streaming");
}
asio::awaitable<void> FakeDeviceClient::stop_streaming(WriteGatePtr sync_gate) {
    gates.push_back(sync_gate);
    co_await step("stop_streaming", "stop_streaming");
}
asio::awaitable<std::optional<int>> FakeDeviceClient::request_battery_level() {
    co_await step("request_battery_level", "request_battery_level");
    co_return battery;
}
// A disconnect that fails or is cancelled leaves `connected` as it was.
asio::awaitable<void> FakeDeviceClient::disconnect() {
    co_await step("disconnect", "disconnect");
    connected = false;
}
asio::awaitable<void> FakeDeviceClient::async_on_cmd_response(std::vector<uint8_t>) {
    co_await step("async_on_cmd_response", "async_on_cmd_response");
}
void FakeDeviceClient::open_capture_writer() {
    note("open_capture_writer");
    bin_writer_open = true;
}
// Only `failures` applies to the synchronous writer calls; a refused config is noted but not
// stored.
void FakeDeviceClient::write_bin_config(const nlohmann::ordered_json& config) {
    note("write_bin_config");
    fail_if_scripted("write_bin_config");
    bin_configs.push_back(config);
}
// The hook runs first, even when the call is scripted to fail, and sees `calls` without this
// entry.
void FakeDeviceClient::finalize_capture_writer(std::optional<std::string> path) {
    if (on_finalize) on_finalize();
    note("finalize_capture_writer");
    fail_if_scripted("finalize_capture_writer");
    finalized.push_back(std::move(path));
}

}  // namespace sensor::test
