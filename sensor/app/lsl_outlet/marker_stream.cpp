/*
 * Turns link states, transfer changes and replayed capture events into text markers, stamped with
 * the times the callers give. New markers go through one push, which sends at once or queues them
 * while no receiver is connected. Once that hold ends it does not begin again, and the queue goes
 * out before any newer marker. Nothing here locks, so calls must not overlap.
 */
#include "sensor/app/lsl_outlet/marker_stream.h"

namespace sensor::lsl {

// The last index is inclusive: 1 sample lost at index 7 reads "7 to 7".
std::string lost_samples_marker(std::string_view type, int64_t count, int64_t first_index) {
    return "lost " + std::to_string(count) + " " + std::string(type) + " samples (stream index " +
           std::to_string(first_index) + " to " + std::to_string(first_index + count - 1) + ")";
}

MarkerStream::MarkerStream(OutletHandle outlet, DeviceStateEx state)
    : _outlet(std::move(outlet)), _link_up(state == DeviceStateEx::Connected || state == DeviceStateEx::Ready) {
    if (_outlet && _outlet.api().have_consumers) _hold_until = _outlet.api().local_clock() + kReceiverGraceSeconds;
}

bool MarkerStream::push(std::string_view text, double lsl_time) {
    if (!_outlet) return true;
    // Asking may end the hold and send the queue, which keeps older markers ahead of this one.
    if (!holding()) return send(text, lsl_time);
    _held.push_back({std::string(text), lsl_time});
    return true;
}

bool MarkerStream::send(std::string_view text, double lsl_time) {
    // The C function needs a terminated string, which a string_view does not promise.
    _text.assign(text);
    const char* channels[] = {_text.c_str()};
    return _outlet.api().push_sample_strt(_outlet.get(), channels, lsl_time) >= 0;
}

bool MarkerStream::holding() {
    if (!_hold_until) return false;
    const LslApi& api = _outlet.api();
    // With 256 markers queued, the next push fails the size test, sends them all and then goes out
    // itself.
    if (_held.size() < kMaxHeldMarkers && api.local_clock() < *_hold_until && api.have_consumers(_outlet.get()) == 0)
        return true;
    end_hold();
    return false;
}

void MarkerStream::end_hold() {
    // Uses send() and not push(), so the flush cannot queue its own markers again.
    _hold_until.reset();
    for (const auto& marker : _held) send(marker.text, marker.lsl_time);
    _held.clear();
}

void MarkerStream::release_when_received() {
    // Called for its side effect of ending the hold. With nothing queued, the next push decides.
    if (_outlet && !_held.empty()) holding();
}

void MarkerStream::close() {
    if (_outlet) end_hold();
    _outlet.reset();
}

// Ready then Disconnected tells a lost link; the next Connected tells it restored, and the Ready
// after that nothing. With Disconnecting in between, neither is told.
void MarkerStream::on_state(DeviceStateEx state, double lsl_time) {
    switch (state) {
        case DeviceStateEx::Disconnecting:
            _leaving = true;
            break;
        case DeviceStateEx::Disconnected:
            if (_link_up && !_leaving) {
                push(kMarkerLinkLost, lsl_time);
                _lost = true;
            }
            _link_up = false;
            _leaving = false;
            break;
        case DeviceStateEx::Connected:
        case DeviceStateEx::Ready:
            if (_lost) push(kMarkerLinkRestored, lsl_time);
            _lost = false;
            _link_up = true;
            break;
        default:
            break;
    }
}

void MarkerStream::on_capture_event(std::string_view event, double lsl_time) {
    if (event == "stream_start") {
        // A recording may resume streaming without a "connect" event, so the restored link is told
        // here first.
        if (_lost) push(kMarkerLinkRestored, lsl_time);
        push(kMarkerStreamStarted, lsl_time);
        _lost = false;
        _streaming = true;
    } else if (event == "stream_stop") {
        if (_streaming) push(kMarkerStreamStopped, lsl_time);
        _streaming = false;
    } else if (event == "disconnect") {
        // As the session tells a lost link: the stream ends first.
        if (_streaming) push(kMarkerStreamStopped, lsl_time);
        if (_streaming) push(kMarkerLinkLost, lsl_time);
        // A disconnect outside a stream tells nothing, but keeps an earlier loss waiting for its
        // restored marker.
        _lost = _lost || _streaming;
        _streaming = false;
    } else if (event == "connect") {
        if (_lost) push(kMarkerLinkRestored, lsl_time);
        _lost = false;
    }
}

void MarkerStream::on_transfer(bool transferring, double lsl_time) {
    // Repeats are not filtered, so the caller should pass only changes.
    push(transferring ? kMarkerStreamStarted : kMarkerStreamStopped, lsl_time);
}

}  // namespace sensor::lsl
