#pragma once
// The device's marker stream: what happened to its link and its stream, as text markers
// stamped on LSL's clock. States and transfer changes arrive in the order the application
// sees them (the session's data thread).
#include <string>
#include <string_view>

#include "kelvana/device_enums.h"
#include "sensor/app/lsl_outlet/outlet_handle.h"

namespace sensor::lsl {

inline constexpr std::string_view kMarkerStreamStarted = "stream started";
inline constexpr std::string_view kMarkerStreamStopped = "stream stopped";
inline constexpr std::string_view kMarkerLinkLost = "link lost";
inline constexpr std::string_view kMarkerLinkRestored = "link restored";
// "lost 30 EEG samples (stream index 120 to 149)"
std::string lost_samples_marker(std::string_view type, int64_t count, int64_t first_index);

class MarkerStream {
public:
    // `state`: the device's when publishing began, so that a link up by then is seen to go.
    MarkerStream(OutletHandle outlet, DeviceStateEx state)
        : _outlet(std::move(outlet)), _link_up(state == DeviceStateEx::Connected || state == DeviceStateEx::Ready) {}

    // false when the library refused the marker (a closed outlet refuses nothing: it is empty).
    bool push(std::string_view text, double lsl_time);
    // A link counts as lost when the device leaves Connected or Ready for Disconnected
    // without a disconnect asked for (Disconnecting), and as restored when it is back.
    void on_state(DeviceStateEx state, double lsl_time);
    void on_transfer(bool transferring, double lsl_time);
    // A link event a replayed capture recorded ("stream_start", "stream_stop", "disconnect",
    // "connect"), told with the markers a live stream's would have.
    void on_capture_event(std::string_view event, double lsl_time);
    void close() { _outlet.reset(); }

private:
    OutletHandle _outlet;
    std::string _text;  // the marker being pushed, kept for its storage
    bool _link_up = false;
    bool _leaving = false;
    bool _lost = false;
    bool _streaming = false;  // of a replayed capture, between its stream start and stop
};

}  // namespace sensor::lsl
