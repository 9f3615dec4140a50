/*
 * Turns a session's callbacks into LSL data and markers. Batches go to the data outlets, while
 * markers come either from live state and transfer changes or, in a replay, from the recorded
 * capture events, walked by _file and _next_event as the data passes them. One mutex covers the
 * callbacks, close and the getters, and after close the callbacks return at once. The callbacks
 * are noexcept, so they catch and log standard exceptions instead of letting them reach the
 * session's thread.
 */
#include "sensor/app/lsl_outlet/session_publisher.h"

#include <algorithm>

#include "kelvana/trace_log.h"
#include "sensor/base/utf8_text/peer_text.h"

namespace sensor::lsl {

namespace {
constexpr std::string_view TAG = "LslOutlet";
}

std::shared_ptr<SessionPublisher> SessionPublisher::open(PublisherSetup setup, std::string& error) {
    auto markers = OutletHandle::open(setup.library, describe_marker_stream(setup.device_name, setup.mac), error);
    if (!markers) return nullptr;
    return std::make_shared<SessionPublisher>(std::move(setup), std::move(markers));
}

// The initializers depend on the order the members are declared in: _clock and _markers exist
// before _data receives them, and _replay looks at the _capture_events member because
// setup.capture_events has been moved from by then. Lists that are all empty do not count as a
// replay.
SessionPublisher::SessionPublisher(PublisherSetup setup, OutletHandle markers)
    : _mac(setup.mac),
      _clock([library = setup.library] { return library->api().local_clock(); }, setup.kit_now,
             setup.from_first_sample),
      _markers(std::move(markers), setup.state),
      _data(setup.library, setup.device_name, setup.mac, _clock, _markers,
            [this](const std::string& error) { report(error); }),
      _capture_events(std::move(setup.capture_events)),
      _replay(std::any_of(_capture_events.begin(), _capture_events.end(),
                          [](const std::vector<CaptureEvent>& file) { return !file.empty(); })) {}

// Takes no lock: calls into _data are made with _mutex held, and the mutex is not recursive, so
// locking here would deadlock when _data reports during such a call.
void SessionPublisher::report(const std::string& error) {
    _last_error = error;
    // The outlet's name in it holds the device's name.
    TraceLog::w(TAG, escape_for_log(error), _mac);
}

void SessionPublisher::tell_capture_event(const CaptureEvent& event) {
    _markers.on_capture_event(event.name, _clock.event_to_lsl(event.at_s));
}

std::span<const CaptureEvent> SessionPublisher::file_events() const {
    if (_file >= _capture_events.size()) return {};
    return _capture_events[_file];
}

void SessionPublisher::tell_capture_events_until(double time, std::vector<CaptureEvent>& starts) {
    const auto events = file_events();
    // The position is kept in _next_event between batches, so an event is passed once. With events
    // at 10.0 and 12.0, a batch starting at 11.0 takes the first and one starting at 12.0 takes
    // the second.
    for (; _next_event < events.size() && events[_next_event].at_s <= time; ++_next_event) {
        const CaptureEvent& event = events[_next_event];
        if (event.name == "stream_start") {
            // With from_first_sample this empties the offset, so an event later in this same loop
            // is stamped with the library's now until a sample sets the offset again.
            _clock.restart();
            _data.stream_started();
            starts.push_back(event);
        } else {
            if (event.name == "stream_stop" || event.name == "disconnect") _data.stream_stopped();
            tell_capture_event(event);
        }
    }
}

void SessionPublisher::on_batches(const std::vector<SignalBatchPtr>& batches) noexcept {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    try {
        _markers.release_when_received();
        for (const auto& batch : batches) {
            if (!batch) continue;
            std::vector<CaptureEvent> starts;
            // Only the first sample's time of the first channel is compared. A batch without one
            // gives no time, so the events wait for a later batch or the end of the file.
            if (!batch->_channelSamples.empty() && !batch->_channelSamples.front().empty())
                tell_capture_events_until(batch->_channelSamples.front().front()._absTimeStampInSec, starts);
            _data.publish(*batch);
            // Told after publish so that the start marker can use the offset taken from the
            // stream's first sample rather than the moment of the call.
            for (const auto& start : starts) tell_capture_event(start);
        }
    } catch (const std::exception& e) {  // out of memory: this list is not sent
        TraceLog::e(TAG, std::string("LSL: batches not sent: ") + e.what(), _mac);
    }
}

void SessionPublisher::on_state(DeviceStateEx state) noexcept {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    try {
        _markers.release_when_received();
        _markers.on_state(state, _clock.lsl_now());
    } catch (const std::exception& e) {
        TraceLog::e(TAG, std::string("LSL: marker not sent: ") + e.what(), _mac);
    }
}

void SessionPublisher::on_transfer(bool transferring) noexcept {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    try {
        _markers.release_when_received();
        if (transferring) {
            // The clock restarts before the outlets hear of the new stream, so no sample of it is
            // mapped with the previous stream's offset.
            _clock.restart();
            _data.stream_started();
        } else {
            _data.stream_stopped();
        }
        // A replay's start sends no marker here, because its recorded stream_start is told when
        // the data reaches it.
        if (!_replay) {
            _markers.on_transfer(transferring, _clock.lsl_now());
        } else if (!transferring) {  // a file's replay ended: what it holds after its data; the next file's turn
            const auto events = file_events();
            for (; _next_event < events.size(); ++_next_event) tell_capture_event(events[_next_event]);
            // Going past the last list is fine: file_events then returns an empty span, and
            // further replay ends tell nothing.
            ++_file;
            _next_event = 0;
        }
    } catch (const std::exception& e) {
        TraceLog::e(TAG, std::string("LSL: marker not sent: ") + e.what(), _mac);
    }
}

void SessionPublisher::close() {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    // Set under the mutex the callbacks hold, so a callback in progress finishes first and a later
    // one stops at its _closed check before touching a closed outlet.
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
