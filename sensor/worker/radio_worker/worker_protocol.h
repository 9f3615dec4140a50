#pragma once
// Names of the worker protocol shared by the worker and its handlers.
#include <array>
#include <string_view>

namespace sensor::worker_protocol {

// Message types that may be dropped under load; every other type is important.
inline constexpr std::array<std::string_view, 4> DROPABLE_MSG_TYPES = {"signal_batch", "devices",
                                                                        "scan_once_result", "error"};

inline bool is_droppable(std::string_view type) {
    for (auto t : DROPABLE_MSG_TYPES)
        if (t == type) return true;
    return false;
}

inline constexpr std::string_view kSignalBatch = "signal_batch";
// {"type": "stream_end", "device_mac": mac, "end": n}: on the data channel right behind a
// stream's last "signal_batch". The result that ended the stream (a stop's answer, a
// "Disconnected") names the same n, so that the application knows which of the batches it
// reads after that result are still the stream's. Each device's numbers go 1, 2, ... in the
// order published.
inline constexpr std::string_view kStreamEnd = "stream_end";
inline constexpr std::string_view kCommandResult = "command_result";
inline constexpr std::string_view kBackendInfo = "backend_info";

}  // namespace sensor::worker_protocol
