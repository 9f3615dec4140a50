// Initialisation, battery level and device information.
#include "sensor/app/device_session/session_core.h"

#include "sensor/app/device_session/session_answers.h"
#include "kelvana/device_info_json.h"

namespace sensor::device_session {

namespace {
// Sets the device up through the worker, then serves its battery level and device information. The
// three public init calls differ in how they wait and what they return, but share _init_command,
// which checks its arguments, sends the command and, on success, stores the device information and
// the arguments before the session is marked initialised. That mark gates the battery query and
// getDeviceInfo, and _set_device_state clears it on a disconnect.
std::string init_line(std::string_view name, const std::string& mac, int count, int interval) {
    return std::string(name) + " called: " + mac + " packageSampleCount=" + std::to_string(count) +
           " powerRefreshInterval=" + std::to_string(interval);
}
}  // namespace

std::optional<bool> SessionCore::init(int packageSampleCount, int powerRefreshInterval) {
    _log.d(TAG, [&] { return init_line("init", _device_mac, packageSampleCount, powerRefreshInterval); });
    return run_blocking(_init(packageSampleCount, powerRefreshInterval), _options.timing.init_bridge_limit);
}

std::future<std::optional<bool>> SessionCore::asyncInit(int packageSampleCount, int powerRefreshInterval) {
    _log.d(TAG, [&] { return init_line("asyncInit", _device_mac, packageSampleCount, powerRefreshInterval); });
    return run_async(_init(packageSampleCount, powerRefreshInterval), _options.timing.init_bridge_limit);
}

// Runs the same command as init but leaves _has_inited and _reinit_pending untouched, and returns
// the reason for a failure instead of a bool; nullopt means success.
std::optional<std::string> SessionCore::init_again(int packageSampleCount, int powerRefreshInterval) {
    _log.d(TAG, [&] { return init_line("init", _device_mac, packageSampleCount, powerRefreshInterval); });
    const auto failure = run_blocking(_init_command(packageSampleCount, powerRefreshInterval, /*publish=*/false),
                                      _options.timing.init_bridge_limit);
    // Two optionals are nested here: the outer one is empty when the bridge brought no result,
    // while an outer one holding nullopt is a successful init.
    return failure ? *failure : std::optional<std::string>("no answer within the time limit");
}

asio::awaitable<bool> SessionCore::_init(int packageSampleCount, int powerRefreshInterval) {
    const auto failure = co_await _init_command(packageSampleCount, powerRefreshInterval, true);
    co_return !failure;
}

asio::awaitable<std::optional<std::string>> SessionCore::_init_command(int packageSampleCount,
                                                                       int powerRefreshInterval, bool publish) {
    // Refusals here and below return before anything is sent, so they change no stored state and
    // do not drop the link.
    if (!isReady()) co_return "the device is not ready";
    // Below 1 no batch is ever cut, so the device's data would never arrive; a capture
    // stores the size in 16 bits, so a larger one would replay as another.
    if (packageSampleCount < 1 || packageSampleCount > DeviceSession::kMaxPackageSampleCount) {
        const std::string why = "packageSampleCount " + std::to_string(packageSampleCount) + " is outside 1 to " +
                                std::to_string(DeviceSession::kMaxPackageSampleCount);
        _log.e(TAG, "init refused: " + why);
        co_return why;
    }
    QueueMessage cmd = QueueMessage::object();
    cmd["type"] = "init";
    cmd["package_sample_count"] = packageSampleCount;
    cmd["power_refresh_interval"] = powerRefreshInterval;
    const QueueMessage answer = co_await _send_cmd_async(std::move(cmd), _options.timing.init_wait);
    if (answer_success(answer)) {
        auto info = answer.find("device_info");
        // An answer without device information stores null over any earlier record, so
        // getDeviceInfo then returns nullopt even though the session is initialised.
        _device_info.store(info == answer.end() || info->is_null()
                               ? nullptr
                               : std::make_shared<const DeviceInfo>(device_info_from_json(*info)));
        _last_init_args.store(std::make_shared<const std::pair<int, int>>(packageSampleCount, powerRefreshInterval));
        // Comes after both stores, so a thread that sees _has_inited set by this call finds this
        // init's information and arguments in place.
        if (publish) _publish_inited();
        co_return std::nullopt;
    }
    if (_resume_pending.load()) _force_recovery_link_drop("init failed during recovery");
    co_return answer.empty() ? std::string("no answer within the time limit") : answer_text(answer, "no reason given");
}

// The device's new link is set up as the application left it: the kit's own restore has
// nothing left to do.
void SessionCore::_publish_inited() {
    // The order matters: a disconnect that finds _has_inited set may raise _reinit_pending again,
    // and clearing the mark second could wipe out that fresh request.
    _reinit_pending.store(false);
    _has_inited.store(true);
}

// Returns the level held from power_changed messages without asking the device.
// _asyncGetBatteryLevel does ask, and does not update the held level, so the two can differ.
int SessionCore::getBatteryLevel() {
    _log.d(TAG, "getBatteryLevel called: " + _device_mac);
    return _power.load();
}

std::future<std::optional<int>> SessionCore::asyncGetBatteryLevel() {
    _log.d(TAG, "asyncGetBatteryLevel called: " + _device_mac);
    return run_async(_asyncGetBatteryLevel(), _options.timing.bridge_limit);
}

asio::awaitable<int> SessionCore::_asyncGetBatteryLevel() {
    if (!isReady() || !_has_inited.load()) co_return -1;
    QueueMessage cmd = QueueMessage::object();
    cmd["type"] = "get_battery";
    const QueueMessage answer = co_await _send_cmd_async(std::move(cmd), _options.timing.command_wait);
    if (!answer_success(answer)) co_return -1;
    auto result = answer.find("result");
    // A float such as 87.0 is refused here, whereas power_of accepts one and cuts it toward zero.
    if (result == answer.end() || !result->is_number_integer()) co_return -1;
    const auto level = result->get<int64_t>();
    // The range is checked on the 64-bit value because narrowing first could turn 4294967297 into
    // a believable 1; it gives -1 instead.
    co_return level < INT32_MIN || level > INT32_MAX ? -1 : static_cast<int>(level);
}

std::optional<DeviceInfo> SessionCore::getDeviceInfo() {
    _log.d(TAG, "getDeviceInfo called: " + _device_mac);
    if (!_has_inited.load()) return std::nullopt;
    // Loaded once, so the null check and the copy use the same record even if a device_info_update
    // replaces it meanwhile.
    auto info = _device_info.load();
    if (!info) return std::nullopt;
    return *info;
}

}  // namespace sensor::device_session
