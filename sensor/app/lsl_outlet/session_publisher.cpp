#include "sensor/app/lsl_outlet/session_publisher.h"

#include "kelvana/trace_log.h"

namespace sensor::lsl {

namespace {
constexpr std::string_view TAG = "LslOutlet";
}

std::shared_ptr<SessionPublisher> SessionPublisher::open(PublisherSetup setup, std::string& error) {
    auto markers = OutletHandle::open(setup.library, describe_marker_stream(setup.device_name, setup.mac), error);
    if (!markers) return nullptr;
    return std::make_shared<SessionPublisher>(std::move(setup), std::move(markers));
}

SessionPublisher::SessionPublisher(PublisherSetup setup, OutletHandle markers)
    : _mac(setup.mac),
      _clock([library = setup.library] { return library->api().local_clock(); }, setup.kit_now,
             setup.from_first_sample),
      _markers(std::move(markers)),
      _data(setup.library, setup.device_name, setup.mac, _clock, _markers,
            [this](const std::string& error) { report(error); }) {}

void SessionPublisher::report(const std::string& error) {
    _last_error = error;
    TraceLog::w(TAG, error, _mac);
}

void SessionPublisher::on_batches(const std::vector<SignalBatchPtr>& batches) noexcept {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    try {
        for (const auto& batch : batches)
            if (batch) _data.publish(*batch);
    } catch (const std::exception& e) {  // out of memory: this list is not sent
        TraceLog::e(TAG, std::string("LSL: batches not sent: ") + e.what(), _mac);
    }
}

void SessionPublisher::on_state(DeviceStateEx state) noexcept {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    try {
        _markers.on_state(state, _clock.lsl_now());
    } catch (const std::exception& e) {
        TraceLog::e(TAG, std::string("LSL: marker not sent: ") + e.what(), _mac);
    }
}

void SessionPublisher::on_transfer(bool transferring) noexcept {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    try {
        if (transferring) {
            _clock.restart();
            _data.stream_started();
        } else {
            _data.stream_stopped();
        }
        _markers.on_transfer(transferring, _clock.lsl_now());
    } catch (const std::exception& e) {
        TraceLog::e(TAG, std::string("LSL: marker not sent: ") + e.what(), _mac);
    }
}

void SessionPublisher::close() {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    _closed = true;
    _data.close();
    _markers.close();
}

bool SessionPublisher::closed() const {
    std::lock_guard lock(_mutex);
    return _closed;
}

std::string SessionPublisher::last_error() const {
    std::lock_guard lock(_mutex);
    return _last_error;
}

}  // namespace sensor::lsl
