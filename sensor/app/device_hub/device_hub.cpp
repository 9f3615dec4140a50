/*
 * Gives the application one process-wide hub whose methods forward to a shared HubCore, where the
 * state lives. Plain calls run on the caller's thread; the async forms run the same core operation
 * on a std::async thread that holds its own reference to the core. Callbacks and the backend name
 * are swapped and read whole through atomic shared pointers, so this layer takes no lock of its
 * own. The string literals passed along name the public method that was called, since the plain
 * and async forms share one core function.
 */
#include "kelvana/device_hub.h"

#include "kelvana/trace_log.h"
#include "sensor/capture/capture_export/export_request.h"
#include "sensor/app/device_hub/hub_core.h"

namespace sensor {

using device_hub::TAG;

// The static is initialised once even when several threads make the first call together. release()
// gives up the unique_ptr's ownership, so no destructor runs for the hub at exit.
DeviceHub& DeviceHub::instance() {
    // Never destroyed: sessions and the worker may outlive static destruction order.
    static DeviceHub* const hub = device_hub::HubAccess::create({}).release();
    return *hub;
}

DeviceHub::DeviceHub(Key, std::shared_ptr<device_hub::HubCore> core) : _core(std::move(core)) {}
DeviceHub::~DeviceHub() = default;

bool DeviceHub::isScanning() const { return _core->_is_scanning.load(); }
bool DeviceHub::hasDeviceFoundCallback() const { return _core->_device_callback.load() != nullptr; }
// An empty function is stored as a null pointer rather than as a pointer to an empty function,
// which is what lets hasDeviceFoundCallback() test the pointer alone. The callback is replaced
// whole, never changed in place.
void DeviceHub::setOnDeviceFoundCallback(DeviceFoundCallback callback) {
    _core->_device_callback.store(callback ? std::make_shared<const DeviceFoundCallback>(std::move(callback)) : nullptr);
}
void DeviceHub::setOnEnableCallback(EnableCallback callback) {
    _core->_enable_callback.store(callback ? std::make_shared<const EnableCallback>(std::move(callback)) : nullptr);
}
// Dereferenced without a null check: HubCore's constructor stores DEFAULT_BACKEND, so this answers
// "rudiz" until the worker's backend_info replaces it.
std::string DeviceHub::getBLEBackendName() const { return *_core->_ble_backend_name.load(); }
std::string DeviceHub::getVersion() const { return TraceLog::_sdk_version(); }

std::vector<BLEDevice> DeviceHub::scan(int periodMs) { return _core->scan(periodMs, "scan"); }
// The task captures the core, not `this`, so the core lives until the scan ends. An exception from
// the scan surfaces at the future's get(). A future from std::async waits in its destructor, so a
// caller that drops the result blocks here for the whole scan.
std::future<std::vector<BLEDevice>> DeviceHub::asyncScan(int periodMs) {
    return std::async(std::launch::async, [core = _core, periodMs] { return core->scan(periodMs, "asyncScan"); });
}
std::optional<std::string> DeviceHub::lastScanError() const { return _core->last_scan_error(); }
bool DeviceHub::startScan(int periodMs) { return _core->startScan(periodMs); }
void DeviceHub::stopScan() { _core->stopScan(); }

DeviceSessionPtr DeviceHub::requireSensor(const sensor::BLEDevice& device) { return _core->requireSensor(device); }
// Looks up only: an unregistered MAC gives null, where requireSensor would create and register a
// session.
DeviceSessionPtr DeviceHub::getSensor(const std::string& deviceMac) const {
    TraceLog::controller(TAG, "getSensor called: " + deviceMac);
    return _core->lookup(deviceMac);
}
std::vector<DeviceSessionPtr> DeviceHub::getConnectedSensors() const {
    TraceLog::controller(TAG, "getConnectedSensors called");
    return _core->connected_sessions();
}
// Built from one snapshot of the connected sessions; a device that disconnects afterwards stays in
// the returned list.
std::vector<sensor::BLEDevice> DeviceHub::getConnectedDevices() const {
    TraceLog::controller(TAG, "getConnectedDevices called");
    std::vector<sensor::BLEDevice> out;
    for (const auto& s : _core->connected_sessions()) out.push_back(s->BLEDevice());
    return out;
}

DeviceHub::GroupResult DeviceHub::multiStartDataNotification(const std::vector<DeviceSessionPtr>& sensors,
                                                             double timeout, int maxDelayDispersionMs,
                                                             int maxAttempts) {
    return _core->multi_start(sensors, timeout, maxDelayDispersionMs, maxAttempts, "multiStartDataNotification");
}
// The list is taken by value and moved into the task, because the caller's vector may be gone
// before the task runs. The copied pointers also keep the sessions alive until the group start
// ends.
std::future<DeviceHub::GroupResult> DeviceHub::asyncMultiStartDataNotification(std::vector<DeviceSessionPtr> sensors,
                                                                               double timeout,
                                                                               int maxDelayDispersionMs,
                                                                               int maxAttempts) {
    return std::async(std::launch::async, [core = _core, sensors = std::move(sensors), timeout, maxDelayDispersionMs,
                                           maxAttempts] {
        return core->multi_start(sensors, timeout, maxDelayDispersionMs, maxAttempts,
                                 "asyncMultiStartDataNotification");
    });
}
DeviceHub::GroupResult DeviceHub::multiStopDataNotification(const std::vector<DeviceSessionPtr>& sensors,
                                                            double timeout) {
    return _core->multi_stop(sensors, timeout, "multiStopDataNotification");
}
std::future<DeviceHub::GroupResult> DeviceHub::asyncMultiStopDataNotification(std::vector<DeviceSessionPtr> sensors,
                                                                              double timeout) {
    return std::async(std::launch::async, [core = _core, sensors = std::move(sensors), timeout] {
        return core->multi_stop(sensors, timeout, "asyncMultiStopDataNotification");
    });
}

DeviceSessionPtr DeviceHub::replayBinFile(const std::string& filePath, DeviceSessionPtr sensor, bool realtime,
                                          std::optional<double> timeout) {
    return _core->replayBinFile(filePath, std::move(sensor), realtime, timeout);
}
std::vector<DeviceSessionPtr> DeviceHub::multiReplayBinFile(const std::vector<std::string>& filePaths,
                                                            const std::optional<std::vector<DeviceSessionPtr>>& sensors,
                                                            bool realtime, std::optional<double> timeout) {
    return _core->multiReplayBinFile(filePaths, sensors, realtime, timeout);
}
// Pause and resume are one core operation told apart by the flag: true pauses, false resumes.
std::string DeviceHub::pauseBinReplay(const DeviceSessionPtr& sensor) { return _core->_setBinReplayPaused(sensor, true); }
std::string DeviceHub::resumeBinReplay(const DeviceSessionPtr& sensor) { return _core->_setBinReplayPaused(sensor, false); }
std::string DeviceHub::stopBinReplay(const DeviceSessionPtr& sensor) { return _core->stopBinReplay(sensor); }

void DeviceHub::setLogPath(bool enabled, const std::string& path) { _core->setLogPath(enabled, path); }
void DeviceHub::setDebugEnabled(bool enabled) { _core->setDebugEnabled(enabled); }
// Whatever the log throws ends here, so a failed log line never interrupts the application code
// that wrote it.
void DeviceHub::log(std::string_view message, std::string_view level) {
    try {
        TraceLog::log(level, "App", message);
    } catch (...) {
    }
}

// Goes straight to the exporter and uses no state of the core.
std::string DeviceHub::parseCaptureExport(const std::string& binPath, const std::optional<std::string>& csvPath) {
    return capture_export::parseCaptureExport(binPath, csvPath);
}

std::string DeviceHub::checkSetupDongle() { return _core->checkSetupDongle(); }
// The hub object stays after this: instance() goes on returning the same hub over the same core,
// so no fresh one takes its place.
void DeviceHub::terminate() { _core->terminate(); }

}  // namespace sensor
