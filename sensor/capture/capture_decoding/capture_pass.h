#pragma once
// A capture decoded in one pass, front to back: the loop every offline output plugs into
// (the records CSV, the sample tables, BDF+/EDF+, the first look at a capture). Records are
// read through walk_records and notifications decoded through an OfflineDecoder on the
// calling thread; each output takes what it needs, in file order, with its own options.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kelvana/capture_export.h"
#include "sensor/capture/capture_decoding/capture_extent.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/data_path/stream_decoder/data_ctx_clock.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor::capture_decoding {

struct CapturePassCallbacks {
    // Every record as it is read, before the decoder takes it.
    std::function<void(const capture_writer::BinRecord& record)> on_record;
    // The first configuration that decodes, with the context built from it, before any batch.
    std::function<void(const nlohmann::ordered_json& config, DeviceSessionDataCtx& context)> on_config;
    // After every configuration record once a context is built (the first's held notifications
    // decoded), with the context as the record left it: a later configuration may set what the
    // first did not. What it throws names the record, as said at walk_records.
    std::function<void(DeviceSessionDataCtx& context)> on_config_loaded;
    // Decoded batches. Anything thrown here (a file's failure, std::bad_alloc, a caller's
    // cancellation) ends the pass once the decoder's turn is over, as it is (the context would
    // only log it), and no batch is handed on after it.
    DataCallback on_batches;
    // A link event record ("stream_start", "stream_stop", "disconnect", ...), once the
    // decoder has taken it.
    std::function<void(std::uint64_t ts_ms, const std::string& name)> on_event;
    // Every `progress_every` records, with the pass's progress (not at the end).
    std::function<void()> on_progress;
};

struct CapturePassOptions {
    // The context's clock.
    DataCtxClock clock;
    // As OfflineDecoderSetup's.
    bool serialise_batches = false;
    bool values_unwanted = false;
    std::function<void(DeviceSessionDataCtx&)> on_context_created;
    // True: what is queued is decoded before an event record is handed on, so everything
    // decoded before the event is delivered before it. False: batches come as a live parse
    // routine's turns would bring them (when the raw queue is full, before a later
    // configuration or a stream's restart, and at the end).
    bool decode_before_events = true;
    // True: the decoder's turn comes after every data record, so that a batch is handed on
    // while the record that completed it is the last one read, and the records' times date it.
    // False: when its queue is full.
    bool decode_each_record = false;
    // Stop once a data record is this many milliseconds past the first one (a look at the
    // head of a capture): the summary then covers the head only.
    std::optional<std::uint64_t> decode_ms;
    std::uint64_t progress_every = 4096;
    // As RecordWalkSetup's: the capture's length and records as a conversion's first read found
    // them (its damage then is damage within that length).
    CaptureExtent* extent = nullptr;
};

// Where a capture stops being readable: a record cut short or claiming more than the
// format allows.
struct CaptureDamage {
    std::uint64_t record_index = 0;
    std::uint64_t byte_offset = 0;
    std::uint64_t bytes_total = 0;
};

struct CapturePassSummary {
    std::optional<CaptureDamage> damage;
    std::uint64_t bytes_read = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t data_records = 0;
    std::uint64_t events = 0;
    std::optional<std::uint64_t> first_data_ts;
    std::uint64_t last_data_ts = 0;
    // The first stream start record's; none without one (a reader then counts from the first
    // data record: a data record before a start may be a device's answer to a query).
    std::optional<std::uint64_t> first_stream_start_ts;
    // Notifications recorded before the first configuration past what may wait for it: not decoded.
    std::uint64_t dropped_before_config = 0;
    // Streams whose times may be late: their first packages never kept the stream's pace within
    // what the decoder holds for them (docs/time_base.md).
    std::uint64_t unsettled_anchors = 0;
};

// Decodes `bin_path` into the callbacks, counting the bytes read into `progress` (the
// caller's, which may count rows of its own). Throws as walk_records does (CaptureExportError
// for a record that cannot be handled, std::system_error when the capture cannot be read),
// and what on_batches threw as said there; damage is no exception but the summary's `damage`.
CapturePassSummary decode_capture(const std::string& bin_path, const CapturePassCallbacks& callbacks,
                                  const CapturePassOptions& options, CaptureExportProgress& progress);
CapturePassSummary decode_capture(const std::string& bin_path, const CapturePassCallbacks& callbacks,
                                  const CapturePassOptions& options = {});

// Where `bin_path` is damaged, if it is: a read of its records alone, decoding nothing.
std::optional<CaptureDamage> find_damage(const std::string& bin_path);

// The text every conversion fails with at damage.
std::string damage_text(const CaptureDamage& damage);

}  // namespace sensor::capture_decoding
