#pragma once
// A capture's records held back for a while, then written in order or dropped. The aligned
// start of several devices holds each attempt's records: the attempts it gives up (started,
// judged, stopped again) are no stream the application asked for, and the capture keeps
// only the attempt that stood.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sensor/data_path/vorlix/capture_recorder.h"

namespace sensor::vorlix {

class HeldRecords final : public CaptureRecorder {
public:
    void record_data(int64_t ts_ms, std::span<const uint8_t> notification) override;
    void record_data_at(int64_t ts_ms, std::span<const uint8_t> notification,
                        std::optional<int64_t> received_ns) override;
    void record_command_sent(int64_t ts_ms, std::span<const uint8_t> request) override;
    void record_command_received(int64_t ts_ms, std::span<const uint8_t> response_body) override;
    void record_config(int64_t ts_ms, const nlohmann::ordered_json& config) override;
    void record_event(int64_t ts_ms, std::string_view name) override;
    // The recording's own; never reached through this.
    void finalize(const std::optional<std::string>&) override {}
    void switch_export(const std::optional<std::string>&) override {}

    // Writes what was held into `target` (when `keep`), or drops it. A record that still
    // reaches this afterwards goes straight on to `target`, after those, in order.
    void release(const std::shared_ptr<CaptureRecorder>& target, bool keep);

private:
    void hold_or_pass(std::function<void(CaptureRecorder&)> record);

    std::mutex _mutex;
    std::vector<std::function<void(CaptureRecorder&)>> _held;
    bool _released = false;
    std::shared_ptr<CaptureRecorder> _target;
};

}  // namespace sensor::vorlix
