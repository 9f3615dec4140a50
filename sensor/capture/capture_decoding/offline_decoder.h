#pragma once
// Decodes a capture's notifications offline, on the calling thread, through a device data
// context of its own: built from the capture's first configuration record, with no device
// behind it and no watchdog (it watches a live link, and closing a context joins its
// thread, which on a loaded machine waits for that thread's turn). The owner reads the
// records and hands them on; notifications are queued on the context's raw queue, and the
// decoder's turn (every queued notification decoded, its batches delivered) runs when the
// queue is full, before a later configuration or a stream's restart, and when the owner
// asks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>  // add_config returns a configuration by value

#include "sensor/capture/capture_decoding/held_notifications.h"
#include "sensor/capture/capture_decoding/stream_marks.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "sensor/data_path/stream_decoder/data_ctx_clock.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor::capture_decoding {

struct OfflineDecoderSetup {
    // The context's clock (its watchdog is turned off whatever this says).
    DataCtxClock clock;
    // True: batches reach `on_batches` serialised and read back, as they cross a live
    // stream's result queue; false: handed over as they are, fitted to the same value
    // types, which gives the same batches for far less work.
    bool serialise_batches = false;
    // True: the samples' values are not wanted (a read that plans from indices and times):
    // the context converts none that could not refuse a batch (DeviceSessionDataCtx's
    // `_values_unwanted`). The same batches, samples, indices and times.
    bool values_unwanted = false;
    DataCallback on_batches;
    // Called with the context right after it is built, before its configuration is loaded.
    std::function<void(DeviceSessionDataCtx&)> on_context_created;
    // The first configuration that decodes, with the context loaded from it: before any batch
    // is delivered, those of the notifications held for it included.
    std::function<void(const nlohmann::ordered_json& config, DeviceSessionDataCtx& context)> on_first_config;
};

class OfflineDecoder {
public:
    explicit OfflineDecoder(OfflineDecoderSetup setup);
    ~OfflineDecoder();
    OfflineDecoder(const OfflineDecoder&) = delete;
    OfflineDecoder& operator=(const OfflineDecoder&) = delete;

    // A configuration record's payload. The first that decodes builds the context, is handed
    // to `on_first_config`, then decodes the notifications held for it, and is returned; a later one decodes what is queued under the one before, then is loaded
    // into the same context (within a running stream, the kinds it leaves as they were go
    // on undisturbed). Absent for a later one, or a payload that does not decode.
    std::optional<nlohmann::ordered_json> add_config(std::span<const std::uint8_t> payload);
    // A link event record ("stream_start", "stream_stop", "disconnect", ...) or a command sent,
    // read as StreamMarks reads them. A stream started again restarts the decoding as the live
    // kit does (what is queued is decoded first); the samples' absolute times count from each
    // start.
    void add_stream_record(const capture_writer::BinRecord& record);
    // A data record: queued for decoding (nothing between a stream's stop record and the next
    // start; one before the first configuration waits for it, and is dropped and counted past
    // the bound of what may wait). A capture without a stream start record counts from its
    // first notification.
    void add_data(std::uint64_t ts_ms, std::span<const std::uint8_t> notification);
    // The decoder's turn: every queued notification decoded and its batches delivered.
    void decode_queued();
    // The decoder's turn, then the stream's last samples, those short of a whole batch
    // included (a stream's end: its stop, its link lost, the capture's end).
    void end_stream();

    bool has_context() const { return _ctx != nullptr; }
    DeviceSessionDataCtx* context() const { return _ctx.get(); }
    // The first configuration's device MAC ("" before it, or when it names none).
    const std::string& device_mac() const { return _device_mac; }
    // Notifications recorded before the first configuration that found no room to wait for it.
    std::uint64_t dropped_before_config() const { return _dropped_before_config; }
    // Streams whose times count from an anchor their arrivals could not settle (anchor_window.h).
    std::uint64_t unsettled_anchors() const;

private:
    void build_context(const nlohmann::ordered_json& config);
    void start_stream(std::uint64_t ts_ms);
    void note_first_arrival();

    OfflineDecoderSetup _setup;
    std::string _device_mac;
    std::shared_ptr<RawQueue> _raw_queue;
    ParsedQueue _parsed{0};  // used only by the serialised hand-over
    std::shared_ptr<DeviceSessionDataCtx> _ctx;
    bool _anchored = false;   // a stream start was noted
    bool _streaming = false;  // between a stream start and its stop or the link's loss
    bool _stopped = false;    // between a stream stop record and the next start
    StreamMarks _marks;
    // The latest recorded start, and when the first data package after it was recorded, which
    // sample times count from (as live, where both come from the clock the capture records). The
    // start is kept from before the first configuration, which a device may record after its
    // first packages; the package is looked for once the configuration has come.
    std::optional<std::uint64_t> _start_ms;
    std::optional<std::uint64_t> _first_arrival_ms;
    bool _awaiting_first_data = false;
    HeldNotifications _held_before_config;
    std::uint64_t _dropped_before_config = 0;
};

// A configuration's "device_mac" ("" when it names none).
std::string config_device_mac(const nlohmann::ordered_json& config);

// The size of `path` in bytes; 0 when it cannot be read.
std::uint64_t file_size_or_zero(const std::string& path);

}  // namespace sensor::capture_decoding
