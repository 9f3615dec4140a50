#pragma once
// Seam between the device client and a capture file. The client calls a recorder for
// every notification, command and configuration record of its connection; with no
// recorder factory installed nothing is recorded.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sensor::vorlix {

class CaptureRecorder {
public:
    virtual ~CaptureRecorder() = default;
    // Times are wall-clock milliseconds since the Unix epoch.
    virtual void record_data(int64_t ts_ms, std::span<const uint8_t> notification) = 0;
    // The same notification with the moment the radio stack received it, when the link keeps
    // such stamps: `received_ns` is the stack's monotonic counter (the one its writes are
    // stamped with), never negative. A recorder that keeps no precise times records it as
    // record_data does.
    virtual void record_data_at(int64_t ts_ms, std::span<const uint8_t> notification,
                                std::optional<int64_t> received_ns) {
        record_data(ts_ms, notification);
    }
    virtual void record_command_sent(int64_t ts_ms, std::span<const uint8_t> request) = 0;
    virtual void record_command_received(int64_t ts_ms, std::span<const uint8_t> response_body) = 0;
    virtual void record_config(int64_t ts_ms, const nlohmann::ordered_json& config) = 0;
    // Named events: "stream_start", "disconnect", ...
    virtual void record_event(int64_t ts_ms, std::string_view name) = 0;
    // Ends the capture: copies it to `path` when given, always drops the temporary file.
    virtual void finalize(const std::optional<std::string>& path) = 0;
    // Changes (or, with none, switches off) where the capture is exported.
    virtual void switch_export(const std::optional<std::string>& path) = 0;
};

// Makes the recorder of one connection; may return null (recording off).
using CaptureRecorderFactory = std::function<std::shared_ptr<CaptureRecorder>(
    const std::string& device_mac, const std::optional<std::string>& export_path_hint)>;

}  // namespace sensor::vorlix
