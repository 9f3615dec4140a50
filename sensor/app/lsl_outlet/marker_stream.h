#pragma once
// The device's marker stream: what happened to its link and its stream, as text markers
// stamped on LSL's clock. States and transfer changes arrive in the order the application
// sees them (the session's data thread).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvana/device_enums.h"
#include "sensor/app/lsl_outlet/outlet_handle.h"

namespace sensor::lsl {

// An inlet receives only what is sent after it opened, and a receiver opens one only once
// liblsl's resolver has found the stream and the inlet has connected, which may take longer
// than the device takes to start. So the markers wait for the marker outlet's first consumer,
// at most this long after the outlet opened (on the library's clock), and then go out in
// order with their own stamps. Nothing else waits: the tap must not block.
inline constexpr double kReceiverGraceSeconds = 5.0;
// Markers held at most meanwhile; one more sends them all.
inline constexpr std::size_t kMaxHeldMarkers = 256;

inline constexpr std::string_view kMarkerStreamStarted = "stream started";
inline constexpr std::string_view kMarkerStreamStopped = "stream stopped";
inline constexpr std::string_view kMarkerLinkLost = "link lost";
inline constexpr std::string_view kMarkerLinkRestored = "link restored";
// "lost 30 EEG samples (stream index 120 to 149)"
std::string lost_samples_marker(std::string_view type, int64_t count, int64_t first_index);

class MarkerStream {
public:
    // `state`: the device's when publishing began, so that a link up by then is seen to go.
    MarkerStream(OutletHandle outlet, DeviceStateEx state);

    // false when the library refused the marker (a closed outlet refuses nothing: it is empty;
    // a held one counts as sent).
    bool push(std::string_view text, double lsl_time);
    // Sends the held markers once a receiver is there or the grace has passed; called at each
    // of the session's calls, so that they need not wait for the next marker.
    void release_when_received();
    // A link counts as lost when the device leaves Connected or Ready for Disconnected
    // without a disconnect asked for (Disconnecting), and as restored when it is back.
    void on_state(DeviceStateEx state, double lsl_time);
    void on_transfer(bool transferring, double lsl_time);
    // A link event a replayed capture recorded ("stream_start", "stream_stop", "disconnect",
    // "connect"), told with the markers a live stream's would have.
    void on_capture_event(std::string_view event, double lsl_time);
    // Sends what is held, then closes the outlet.
    void close();

private:
    struct HeldMarker {
        std::string text;
        double lsl_time = 0;
    };
    bool send(std::string_view text, double lsl_time);
    // True while markers are held (ending the hold, and sending them, when it is over).
    bool holding();
    void end_hold();

    OutletHandle _outlet;
    std::string _text;  // the marker being pushed, kept for its storage
    std::optional<double> _hold_until;  // on the library's clock; none once over (or never, without lsl_have_consumers)
    std::vector<HeldMarker> _held;
    bool _link_up = false;
    bool _leaving = false;
    bool _lost = false;
    bool _streaming = false;  // of a replayed capture, between its stream start and stop
};

}  // namespace sensor::lsl
