// The application-facing class: each operation forwards to the session's core.
#include "kelvana/device_session.h"

#include "sensor/app/device_session/session_factory.h"

namespace sensor {

using device_session::SessionCore;
using device_session::TAG;

namespace device_session {

// The identity is resolved before anything is built, so a failure there leaves no half-made
// session. HubCore::merge_round catches std::invalid_argument from this call and skips that scan
// entry.
DeviceSessionPtr SessionAccess::create(const IdentitySources& sources, std::shared_ptr<SessionWorkerPort> worker_proxy,
                                       SessionOptions options) {
    return create(resolve_identity(sources), std::move(worker_proxy), std::move(options));
}

// Builds in two steps because a session cannot hand out a shared pointer to itself from its own
// constructor: the core comes first, the session takes a share of it, and only then is the core
// told its owner. `core` is copied into the session, not moved, as set_owner still needs it.
DeviceSessionPtr SessionAccess::create(SessionIdentity identity, std::shared_ptr<SessionWorkerPort> worker_proxy,
                                       SessionOptions options) {
    auto core = std::make_shared<SessionCore>(std::move(identity), std::move(worker_proxy), std::move(options));
    auto session = std::make_shared<DeviceSession>(DeviceSession::Key{}, core);
    core->set_owner(session);
    return session;
}

}  // namespace device_session

// Only stores the core. It has no owner yet at this point, so work that needs one must wait until
// create has called set_owner.
DeviceSession::DeviceSession(Key, std::shared_ptr<SessionCore> core) : _core(std::move(core)) {}

// HubCore::terminate also calls _destroy on every registered session, so the core can be torn down
// there first and again here; _destroy has to bear a second call. Exceptions are swallowed because
// one leaving a destructor would end the process.
DeviceSession::~DeviceSession() {
    try {
        _core->_destroy();
    } catch (...) {
    }
}

DeviceStateEx DeviceSession::deviceState() const { return _core->deviceState(); }
bool DeviceSession::isReady() const { return _core->isReady(); }
bool DeviceSession::hasInited() const { return _core->_has_inited.load(); }
bool DeviceSession::isDataTransfering() const { return _core->_is_data_transfering.load(); }
// Returned by value: the signal strength in it stays as it was at this call, while later scan
// rounds update the session through set_rssi. Call again for a newer reading.
sensor::BLEDevice DeviceSession::BLEDevice() const { return _core->ble_device(); }

std::optional<bool> DeviceSession::connect() { return _core->connect("connect"); }
std::future<std::optional<bool>> DeviceSession::asyncConnect() { return _core->asyncConnect(); }
std::optional<bool> DeviceSession::disconnect() { return _core->disconnect("disconnect"); }
std::future<std::optional<bool>> DeviceSession::asyncDisconnect() { return _core->asyncDisconnect(); }

std::optional<bool> DeviceSession::init(int packageSampleCount, int powerRefreshInterval) {
    return _core->init(packageSampleCount, powerRefreshInterval);
}
std::future<std::optional<bool>> DeviceSession::asyncInit(int packageSampleCount, int powerRefreshInterval) {
    return _core->asyncInit(packageSampleCount, powerRefreshInterval);
}
// The plain int has no empty state, unlike the optional that asyncGetBatteryLevel delivers.
int DeviceSession::getBatteryLevel() { return _core->getBatteryLevel(); }
std::future<std::optional<int>> DeviceSession::asyncGetBatteryLevel() { return _core->asyncGetBatteryLevel(); }
std::optional<DeviceInfo> DeviceSession::getDeviceInfo() { return _core->getDeviceInfo(); }

std::optional<bool> DeviceSession::startDataNotification() { return _core->startDataNotification(); }
std::future<std::optional<bool>> DeviceSession::asyncStartDataNotification() {
    return _core->asyncStartDataNotification();
}
std::optional<bool> DeviceSession::stopDataNotification() { return _core->stopDataNotification(); }
std::future<std::optional<bool>> DeviceSession::asyncStopDataNotification() {
    return _core->asyncStopDataNotification();
}

std::optional<std::string> DeviceSession::setParam(const std::string& key, const std::string& value) {
    return _core->setParam(key, value);
}
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and beats the one to std::string: setParam("k", "5") would be sent as true.
// A null pointer becomes the empty text, as std::string must not be built from null.
std::optional<std::string> DeviceSession::setParam(const std::string& key, const char* value) {
    return _core->setParam(key, value ? value : "");
}
// The core takes only text, so py_bool settles the spelling here and in asyncSetParam alike.
std::optional<std::string> DeviceSession::setParam(const std::string& key, bool value) {
    return _core->setParam(key, device_session::py_bool(value));
}
std::future<std::optional<std::string>> DeviceSession::asyncSetParam(const std::string& key, const std::string& value) {
    return _core->asyncSetParam(key, value);
}
// Needed for the same reason as the const char* form of setParam: it keeps literals away from the
// bool overload and turns null into empty text.
std::future<std::optional<std::string>> DeviceSession::asyncSetParam(const std::string& key, const char* value) {
    return _core->asyncSetParam(key, value ? value : "");
}
std::future<std::optional<std::string>> DeviceSession::asyncSetParam(const std::string& key, bool value) {
    return _core->asyncSetParam(key, device_session::py_bool(value));
}
std::optional<std::string> DeviceSession::getParam(const std::string& key) { return _core->getParam(key); }
std::future<std::optional<std::string>> DeviceSession::asyncGetParam(const std::string& key) {
    return _core->asyncGetParam(key);
}
// The core prepares the mode change and run_device_mode turns it into the future the caller gets.
std::future<std::string> DeviceSession::_asyncSet_pelmox_mode(int mode) {
    return _core->run_device_mode(_core->_asyncSet_pelmox_mode(mode));
}
// The three flags are passed on in this order with no check that just one is set.
std::future<std::string> DeviceSession::_asyncSet_pelmox_app_control(bool open, bool close, bool stop) {
    return _core->run_device_mode(_core->_asyncSet_pelmox_app_control(open, close, stop));
}

// Changing the length goes through the core, while the readers below use its sample buffer
// directly.
void DeviceSession::setSampleBufferSeconds(double seconds) { _core->set_sample_buffer_seconds(seconds); }
double DeviceSession::sampleBufferSeconds() const { return _core->_sample_buffer->seconds(); }
// Every readSamples form calls drain on the one buffer of this session, so separate readers in an
// application are not independent of each other.
SampleBlocks DeviceSession::readSamples() { return _core->_sample_buffer->drain(); }
std::optional<SampleBlock> DeviceSession::readSamples(SignalKind kind) { return _core->_sample_buffer->drain(kind); }
// Takes the caller's block, so a polling loop can use the same object again; the bool is drain's
// own answer.
bool DeviceSession::readSamples(SignalKind kind, SampleBlock& block) { return _core->_sample_buffer->drain(kind, block); }
void DeviceSession::readSamples(SampleBlocks& blocks) { _core->_sample_buffer->drain(blocks); }

bool DeviceSession::autoReconnect() const { return _core->autoReconnect(); }
void DeviceSession::setAutoReconnect(bool enabled) { _core->setAutoReconnect(enabled); }

namespace {
// Gives the application its own copy of a stored callback, or an empty one when the slot holds
// nothing. Setting another callback later does not change a copy already handed out.
template <typename F>
F slot_value(const std::shared_ptr<const F>& held) {
    return held ? *held : F{};
}
}  // namespace

DeviceSession::StateChangedCallback DeviceSession::onStateChanged() const {
    return slot_value(_core->_on_state_changed.get());
}
// The callback setters from here to setOnDataTransferStateChange work alike: log the registration,
// then put the callback in its slot, replacing the earlier one. An empty function takes the same
// path, and the getter then returns an empty function.
void DeviceSession::setOnStateChanged(StateChangedCallback callback) {
    _core->log_registered("onStateChanged");
    _core->_on_state_changed.set(std::move(callback));
}
DeviceSession::ErrorCallback DeviceSession::onErrorCallback() const {
    return slot_value(_core->_on_error_callback.get());
}
void DeviceSession::setOnErrorCallback(ErrorCallback callback) {
    _core->log_registered("onErrorCallback");
    _core->_on_error_callback.set(std::move(callback));
}
DeviceSession::DataCallback DeviceSession::onDataCallback() const { return slot_value(_core->_on_data_callback.get()); }
// Batches of a capture replay arrive here as well, while a ReplayFlag holds the session's
// data-transfer flag set.
void DeviceSession::setOnDataCallback(DataCallback callback) {
    _core->log_registered("onDataCallback");
    _core->_on_data_callback.set(std::move(callback));
}
DeviceSession::PowerChangedCallback DeviceSession::onPowerChanged() const {
    return slot_value(_core->_on_power_changed.get());
}
void DeviceSession::setOnPowerChanged(PowerChangedCallback callback) {
    _core->log_registered("onPowerChanged");
    _core->_on_power_changed.set(std::move(callback));
}
DeviceSession::DeviceInfoCallback DeviceSession::onDeviceInfoUpdate() const {
    return slot_value(_core->_on_device_info_update.get());
}
void DeviceSession::setOnDeviceInfoUpdate(DeviceInfoCallback callback) {
    _core->log_registered("onDeviceInfoUpdate");
    _core->_on_device_info_update.set(std::move(callback));
}
DeviceSession::DataTransferStateCallback DeviceSession::onDataTransferStateChange() const {
    return slot_value(_core->_on_data_transfer_state_change.get());
}
void DeviceSession::setOnDataTransferStateChange(DataTransferStateCallback callback) {
    _core->log_registered("onDataTransferStateChange");
    _core->_on_data_transfer_state_change.set(std::move(callback));
}
// Both callback forms share one slot and one handler type, so the result may hold either form, or
// neither when nothing is set or it was cleared.
DeviceSession::AutoReconnectHandler DeviceSession::onAutoReconnect() const {
    return slot_value(_core->_on_auto_reconnect.get());
}
// An empty function is sent to the nullptr overload; wrapped in a handler, it would look like a
// set callback with nothing to call. Setting this form replaces a decision callback, and the other
// way round.
void DeviceSession::setOnAutoReconnect(AutoReconnectWithAnswer callback) {
    if (!callback) return setOnAutoReconnect(nullptr);
    _core->log_registered("onAutoReconnect");
    _core->_on_auto_reconnect.set(AutoReconnectHandler(std::move(callback)));
}
void DeviceSession::setOnAutoReconnect(AutoReconnectDecision callback) {
    if (!callback) return setOnAutoReconnect(nullptr);
    _core->log_registered("onAutoReconnect");
    _core->_on_auto_reconnect.set(AutoReconnectHandler(std::move(callback)));
}
// Takes a literal nullptr, which would otherwise fit both callback types equally well. The two
// overloads above also rely on it for clearing, so it must not call back into them.
void DeviceSession::setOnAutoReconnect(std::nullptr_t) {
    _core->_log.d(TAG, "onAutoReconnect cleared");
    _core->_on_auto_reconnect.set(AutoReconnectHandler{});
}

void DeviceSession::log(std::string_view message, std::string_view level) { _core->log(message, level); }

}  // namespace sensor
