// Parameters, the two keys that also act in this process, and the device-mode commands.
#include "sensor/app/device_session/session_core.h"

#include <thread>

#include "sensor/app/device_session/session_answers.h"
#include "sensor/base/trace_log/file_naming.h"

namespace sensor::device_session {

namespace {
// Sets and reads device parameters through worker commands, remembers the values that were
// accepted, and runs the device-mode commands. Sets from the application and from a restore share
// the guard _is_setting_param, so they do not overlap; reads take no guard. Each coroutine checks
// readiness, sends one command and turns the answer into text, so the failures it detects come
// back as "Error: ..." strings. Accepted values go into _saved_params under its mutex, in the
// order their keys were first set.
constexpr const char* kBusy = "Error: Please wait for the previous operation to complete";
constexpr const char* kNotReady = "Error: Please connect first";
constexpr const char* kNotInitialised = "Error: Not initialized";
constexpr const char* kFileOutputOff = "Error: SDK file output disabled";
constexpr const char* kTimeout = "Error: Timeout";
constexpr const char* kUnknown = "Error: Unknown error";
}  // namespace

// A call that finds the guard held gets the busy text instead of waiting. The coroutine is already
// created by then, but an asio awaitable runs nothing until it is awaited, so no path is switched.
std::optional<std::string> SessionCore::setParam(const std::string& key, const std::string& value) {
    _log.d(TAG, [&] { return "setParam called: " + _device_mac + " key=" + key + " value=" + value; });
    return run_guarded(_is_setting_param, std::string(kBusy), "setParam(" + key + ") failed", _setParam(key, value),
                       _options.timing.bridge_limit);
}

// Waits for the guard where setParam would give up, blocking the calling thread. The wait and the
// operation have separate limits, so with the default timing a call can take about 10 s for each.
std::optional<std::string> SessionCore::restore_param(const std::string& key, const std::string& value) {
    // The application's setParam that holds the guard ends within the bridge limit; a guard
    // still held after that is said as busy.
    const auto& clock = _recovery_stuck_timer.clock();
    const auto deadline = clock->now() + _options.timing.bridge_limit;
    _log.d(TAG, [&] { return "setParam called: " + _device_mac + " key=" + key + " value=" + value; });
    // exchange returns the previous value: true means another set still holds the guard, false
    // means this call has just taken it and goes on to run_holding with it held.
    while (_is_setting_param.exchange(true)) {
        if (clock->now() >= deadline) return std::string(kBusy);
        // This sleep is real time while the deadline follows the session's clock, so with a clock
        // moved by hand the loop ends only when that clock passes the deadline or the guard is
        // freed.
        std::this_thread::sleep_for(_options.timing.answer_poll);
    }
    return run_holding(_is_setting_param, "setParam(" + key + ") failed", _setParam(key, value),
                       _options.timing.bridge_limit);
}

std::future<std::optional<std::string>> SessionCore::asyncSetParam(const std::string& key, const std::string& value) {
    _log.d(TAG, [&] { return "asyncSetParam called: " + _device_mac + " key=" + key + " value=" + value; });
    return run_guarded_async(_is_setting_param, std::string(kBusy), "asyncSetParam(" + key + ") failed",
                             _setParam(key, value), _options.timing.bridge_limit);
}

std::optional<std::string> SessionCore::getParam(const std::string& key) {
    _log.d(TAG, [&] { return "getParam called: " + _device_mac + " key=" + key; });
    return run_blocking(_getParam(key), _options.timing.bridge_limit);
}

std::future<std::optional<std::string>> SessionCore::asyncGetParam(const std::string& key) {
    _log.d(TAG, [&] { return "asyncGetParam called: " + _device_mac + " key=" + key; });
    return run_async(_getParam(key), _options.timing.bridge_limit);
}

// Key and value are taken by value because the coroutine can still be running after asyncSetParam
// has returned and the caller's strings are gone.
asio::awaitable<std::string> SessionCore::_setParam(std::string key, std::string value) {
    if (!isReady()) co_return kNotReady;
    // The device's log and capture files are written by both processes: switch this side
    // first and send the resolved path, so both write the same file.
    if (key == "DEBUG_LOG_PATH") {
        if (value == "False" || value.empty()) {
            TraceLog::disable_profile_log(_device_mac);
        } else if (value == "True") {
            if (!TraceLog::is_file_output_enabled()) co_return kFileOutputOff;
            // A path already known for this device is reused, so setting "True" again goes on in
            // the same file. The path replaces "True" in the command and in _saved_params, so a
            // later replay takes the explicit-path branch below.
            auto known = TraceLog::get_profile_log_path(_device_mac);
            value = known && !known->empty() ? *known : TraceLog::get_default_profile_log_path(_device_name);
            TraceLog::enable_profile_log(_device_mac, value);
        } else {
            TraceLog::enable_profile_log(_device_mac, value);
        }
    }
    // Only "True" is resolved to a path here; "False" or an explicit path goes to the worker as
    // given.
    if (key == "DEBUG_BLE_DATA_PATH" && value == "True") {
        if (!TraceLog::is_file_output_enabled()) co_return kFileOutputOff;
        value = reserved_or_default_bin_path(_device_name);
    }

    QueueMessage cmd = QueueMessage::object();
    cmd["type"] = "set_param";
    cmd["key"] = key;
    cmd["value"] = value;
    const QueueMessage answer = co_await _send_cmd_async(std::move(cmd), _options.timing.command_wait);
    if (answer.empty()) co_return kTimeout;
    std::string result = answer_text(answer, kUnknown);
    // Only accepted values are remembered; a refusal or a timeout leaves the earlier value for the
    // key in place.
    if (!is_error_text(result)) {
        std::lock_guard lock(_saved_params_mutex);
        // A vector keeps the order in which keys were first set: A=1, B=2, A=3 leaves A=3 followed
        // by B=2.
        auto it = std::find_if(_saved_params.begin(), _saved_params.end(), [&](const auto& p) { return p.first == key; });
        if (it == _saved_params.end()) _saved_params.emplace_back(key, value);
        else it->second = value;  // keeps its place in the replay order
    }
    co_return result;
}

asio::awaitable<std::string> SessionCore::_getParam(std::string key) {
    if (!isReady()) co_return kNotReady;
    // Answered from this process's own log settings without a command, as an empty string when no
    // path is set; the device must still be ready.
    if (key == "DEBUG_LOG_PATH") co_return TraceLog::get_profile_log_path(_device_mac).value_or("");
    QueueMessage cmd = QueueMessage::object();
    cmd["type"] = "get_param";
    cmd["key"] = key;
    const QueueMessage answer = co_await _send_cmd_async(std::move(cmd), _options.timing.command_wait);
    if (answer.empty()) co_return kTimeout;
    co_return answer_text(answer, kUnknown);
}

namespace {
// An empty answer reads as an unknown error here, not as the timeout text _setParam gives. "OK" is
// the fallback for a success, the unknown error for a failure.
std::string device_mode_result(const QueueMessage& answer) {
    if (answer.empty()) return kUnknown;
    return answer_text(answer, answer_success(answer) ? "OK" : kUnknown);
}
}  // namespace

// Device-mode commands need an initialised session as well as a ready device, while parameters
// need only the latter.
asio::awaitable<std::string> SessionCore::_asyncSet_pelmox_mode(int mode) {
    if (!isReady()) co_return kNotReady;
    if (!_has_inited.load()) co_return kNotInitialised;
    QueueMessage cmd = QueueMessage::object();
    cmd["type"] = "set_pelmox_mode";
    cmd["mode"] = mode;
    const QueueMessage answer = co_await _send_cmd_async(std::move(cmd), _options.timing.command_wait);
    co_return device_mode_result(answer);
}

// The three flags are passed on as given; no combination of them is rejected here.
asio::awaitable<std::string> SessionCore::_asyncSet_pelmox_app_control(bool open, bool close, bool stop) {
    if (!isReady()) co_return kNotReady;
    if (!_has_inited.load()) co_return kNotInitialised;
    QueueMessage cmd = QueueMessage::object();
    cmd["type"] = "set_pelmox_app_control";
    cmd["open"] = open;
    cmd["close"] = close;
    cmd["stop"] = stop;
    const QueueMessage answer = co_await _send_cmd_async(std::move(cmd), _options.timing.command_wait);
    co_return device_mode_result(answer);
}

// No bridge and no time limit of its own beyond the answer's: the operation runs on the
// shared loop and its text is the future's value.
std::future<std::string> SessionCore::run_device_mode(asio::awaitable<std::string> op) {
    // Shared because the done callback holds the promise after this function has returned.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    try {
        bridge().checkRunLoop();
        Future<std::string> task = bridge().runloop()->spawn(detail::kept(std::move(op), shared_from_this()));
        task.add_done_callback([promise](const Future<std::string>& done) {
            try {
                promise->set_value(done.get());
            } catch (...) {
                // If get() throws, the promise is still unset, so the error text can be stored and
                // the future yields a string, not an exception.
                promise->set_value(kUnknown);
            }
        });
    } catch (...) {
        _log.e(TAG, "device-mode command failed: " + failure_text(std::current_exception()));
        promise->set_value(kUnknown);
    }
    return future;
}

// Returns a copy, so the caller can walk it in replay order without the lock while other sets go
// on.
std::vector<std::pair<std::string, std::string>> SessionCore::saved_params() const {
    std::lock_guard lock(_saved_params_mutex);
    return _saved_params;
}

// Takes the mutex itself, which is why continue_capture_in_new_file calls it before locking for
// its own update.
std::optional<std::string> SessionCore::saved_param(const std::string& key) const {
    std::lock_guard lock(_saved_params_mutex);
    for (const auto& [k, v] : _saved_params)
        if (k == key) return v;
    return std::nullopt;
}

}  // namespace sensor::device_session
