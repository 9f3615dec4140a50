#pragma once
// Reads a capture once, front to back, decoding its notifications through a data
// context of its own (built from the first configuration record, with no device behind
// it) as a live stream is decoded, on the calling thread. The owner sees the decoded
// batches, the link events and each stream start; a stream started again (a link
// restored) restarts the decoder as the live kit does, and the samples' absolute times
// count from each start.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelvana/capture_export.h"
#include "kelvana/signal_batch.h"

namespace sensor {
class DeviceSessionDataCtx;
}

namespace sensor::capture_formats {

struct CaptureReadCallbacks {
    // The first configuration that decodes, with the context built from it.
    std::function<void(const nlohmann::ordered_json& config, DeviceSessionDataCtx& context)> on_config;
    std::function<void(const std::vector<SignalBatchPtr>& batches)> on_batches;
    // A link event record ("stream_start", "stream_stop", "disconnect", ...), in file
    // order with the batches: everything decoded before it has been delivered.
    std::function<void(std::uint64_t ts_ms, const std::string& name)> on_event;
    CaptureExportProgressCallback on_progress;
};

struct CaptureReadOptions {
    // Stop once a data record is this many milliseconds past the first one (a look at
    // the head of a capture): the summary then covers the head only.
    std::optional<std::uint64_t> decode_ms;
};

// Where a capture stops being readable: a record cut short or claiming more than the
// format allows.
struct CaptureDamage {
    std::uint64_t record_index = 0;
    std::uint64_t byte_offset = 0;
    std::uint64_t bytes_total = 0;
};

struct CaptureReadSummary {
    std::optional<CaptureDamage> damage;
    std::uint64_t bytes_read = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t data_records = 0;
    std::uint64_t events = 0;
    std::optional<std::uint64_t> first_data_ts;
    std::uint64_t last_data_ts = 0;
    std::optional<std::uint64_t> first_stream_start_ts;
};

// Throws as include/kelvana/capture_export.h lists (CaptureExportError for a record the
// decoder cannot take, std::system_error when the capture cannot be read); damage is
// no exception here but the summary's `damage`.
CaptureReadSummary read_capture(const std::string& bin_path, const CaptureReadCallbacks& callbacks,
                                const CaptureReadOptions& options = {});

// Where `bin_path` is damaged, if it is: a read of its records alone, decoding nothing.
std::optional<CaptureDamage> find_damage(const std::string& bin_path);

// The text every conversion fails with at damage.
std::string damage_text(const CaptureDamage& damage);

}  // namespace sensor::capture_formats
