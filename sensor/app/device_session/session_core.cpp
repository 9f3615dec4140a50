/*
 * Builds one session's state from its identity, worker port and options, and answers the small
 * questions its operations ask before acting. The call bridge and the termination flag come from
 * the options when given there, else from the process-wide ones.
 */
#include "sensor/app/device_session/session_core.h"

#include "sensor/base/common_tools/shared_flags.h"

namespace sensor::device_session {

namespace {
OneShotTimer::Options watchdog_options(const SessionOptions& options, const std::string& mac) {
    OneShotTimer::Options timer;
    timer.thread_name = "RecoveryStuck-" + mac;
    timer.clock = options.clock;
    return timer;
}
}  // namespace

// `options` and `identity` are moved from, so the log and the watchdog read the members, which are
// declared, and so initialised, before them.
SessionCore::SessionCore(SessionIdentity identity, std::shared_ptr<SessionWorkerPort> port, SessionOptions options)
    : _options(std::move(options)),
      _worker_proxy(std::move(port)),
      _device_address(std::move(identity.address)),
      _device_name(std::move(identity.name)),
      _device_mac(std::move(identity.mac)),
      _device_rssi(identity.rssi),
      _service_data(std::move(identity.service_data)),
      _device_rssi_now(identity.rssi),
      _log(TraceLog::bind(_device_mac)),
      _recovery_stuck_timer(watchdog_options(_options, _device_mac)) {}

// Disarmed while the other fields still exist.
SessionCore::~SessionCore() { _recovery_stuck_timer.disarm(); }

sensor::BLEDevice SessionCore::ble_device() const {
    return sensor::BLEDevice(_device_name, _device_mac, _device_rssi_now.load());
}

// Connected counts too, so a connect returns true at once before the device is Ready.
bool SessionCore::link_up() const {
    const auto state = deviceState();
    return state == DeviceStateEx::Connected || state == DeviceStateEx::Ready;
}

common_tools::CallBridge& SessionCore::bridge() const {
    return _options.bridge ? *_options.bridge : common_tools::shared_bridge();
}

bool SessionCore::terminated() const {
    return (_options.terminated ? *_options.terminated : common_tools::_terminated).load();
}

void SessionCore::log_registered(std::string_view property) const {
    _log.d(TAG, std::string(property) + " registered");
}

}  // namespace sensor::device_session
