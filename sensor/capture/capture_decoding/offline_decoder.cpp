#include "sensor/capture/capture_decoding/offline_decoder.h"
#include "sensor/base/platform_os/utf8_path.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "kelvana/trace_log.h"
#include "sensor/base/common_tools/shared_flags.h"
#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/data_path/stream_decoder/first_arrival.h"
#include "sensor/data_path/vorlix/protocol.h"

namespace sensor::capture_decoding {

namespace {

constexpr std::string_view kTag = "OfflineDecoder";

void on_decode_error(const std::string& message) { TraceLog::w(kTag, "parse error: " + message); }

}  // namespace

OfflineDecoder::OfflineDecoder(OfflineDecoderSetup setup) : _setup(std::move(setup)) {}

OfflineDecoder::~OfflineDecoder() {
    if (!_ctx || _stopped) return;
    try {
        _ctx->close();
    } catch (...) {
    }
}

std::optional<nlohmann::ordered_json> OfflineDecoder::add_config(std::span<const std::uint8_t> payload) {
    auto config = capture_writer::decode_bin_config(payload);
    if (!config) return std::nullopt;
    if (!_ctx) {
        build_context(*config);
        // The caller learns of the context before the held notifications' batches reach it.
        if (_setup.on_first_config) _setup.on_first_config(*config, *_ctx);
        for (const auto& held : _held_before_config.take()) add_data(held.ts_ms, held.bytes);
        return config;
    }
    if (_streaming) {
        decode_queued();
        _ctx->load_replay_config_within_stream(*config);
    } else {
        end_stream();  // the kinds' slots are replaced: the stream before ends whole first
        _ctx->load_replay_config(*config);
    }
    return std::nullopt;
}

void OfflineDecoder::build_context(const nlohmann::ordered_json& config) {
    _device_mac = config_device_mac(config);
    // The queue is filled whole between two turns of the decoder: as many spare entries as
    // it holds spare as many allocations.
    _raw_queue = std::make_shared<RawQueue>(common_tools::RUDIZ_DATA_QUEUE_MAXSIZE,
                                            common_tools::RUDIZ_DATA_QUEUE_MAXSIZE);
    DataCtxClock clock = _setup.clock;
    clock.limits.watchdog_interval = 0;
    // Held before the load, so that a context whose load fails is still closed.
    _ctx = DeviceSessionDataCtx::create(nullptr, _device_mac, _raw_queue, {}, clock);
    // A conversion is no part of the live kit: it decodes whole after the kit's shut-down too.
    _ctx->_stops_with_kit.store(false);
    if (_setup.on_context_created) _setup.on_context_created(*_ctx);
    _ctx->load_replay_config(config);
    _ctx->_is_data_transfering.store(true);
    _ctx->_deliver_unserialised.store(!_setup.serialise_batches);
    _ctx->_values_unwanted.store(_setup.values_unwanted);
    _ctx->_on_data_callback = _setup.on_batches;
}

void OfflineDecoder::add_stream_record(const capture_writer::BinRecord& record) {
    switch (_marks.mark(record)) {
        case StreamMark::Start:
            _stopped = false;  // before the start: a stream after a stop starts afresh too
            _start_ms = record.ts_ms;
            _first_arrival_ms.reset();
            _awaiting_first_data = true;
            start_stream(record.ts_ms);
            _streaming = true;
            break;
        case StreamMark::Stop:
            _stopped = true;
            [[fallthrough]];
        case StreamMark::LinkLost:
            // As live: a stop, or the link's loss, hands on the stream's last samples.
            if (_anchored) end_stream();
            _streaming = false;
            _awaiting_first_data = false;
            break;
        case StreamMark::None: break;
    }
}

void OfflineDecoder::start_stream(std::uint64_t ts_ms) {
    if (!_ctx) return;
    if (_anchored) {
        end_stream();  // the stream before ends whole
        _ctx->clear();
    }
    _ctx->_note_stream_start_ts(static_cast<std::int64_t>(ts_ms), static_cast<std::int64_t>(ts_ms));
    note_first_arrival();
    _anchored = true;
}

// One recorded before the start is dropped, as live: the times then count from the start.
void OfflineDecoder::note_first_arrival() {
    if (!_start_ms || !_first_arrival_ms) return;
    if (const auto delay = first_arrival_delay_ms(static_cast<std::int64_t>(*_start_ms),
                                                  static_cast<std::int64_t>(*_first_arrival_ms)))
        _ctx->_note_first_packet_arrival(*delay);
}

void OfflineDecoder::add_data(std::uint64_t ts_ms, std::span<const std::uint8_t> notification) {
    // The first data after the start, known once a configuration says which stream this is (a
    // notification held for it comes back here then): the universal stream's start is answered
    // on the data characteristic first.
    if (_ctx && _awaiting_first_data && !_stopped &&
        vorlix::notification_brings_data(_ctx->isUniversalStream.load(), notification)) {
        _awaiting_first_data = false;
        _first_arrival_ms = ts_ms;
        if (_anchored) note_first_arrival();
    }
    // The live kit decodes nothing that reaches it once the stop is on its way to the device.
    if (_stopped) return;
    if (!_ctx) {
        if (!_held_before_config.hold(ts_ms, std::vector<std::uint8_t>(notification.begin(), notification.end()))) {
            if (_dropped_before_config++ == 0)
                TraceLog::w(kTag, "more notifications before the first configuration than may wait for it: "
                                  "the rest are dropped");
        }
        return;
    }
    if (!_anchored) start_stream(_start_ms.value_or(ts_ms));
    const auto fill = [&](RawBytes& entry) { entry.assign(notification.begin(), notification.end()); };
    // The record's time is the notification's arrival, as live (a time past int64 is none).
    const std::int64_t arrival =
        ts_ms <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(ts_ms) : RawQueue::kNoTag;
    if (_raw_queue->try_put_reusing(fill, arrival)) return;
    // A full queue is decoded whole first, as the live parse routine would once it got its turn.
    decode_queued();
    if (!_raw_queue->try_put_reusing(fill, arrival)) throw std::runtime_error("the decoder stopped; its raw queue stays full");
}

std::uint64_t OfflineDecoder::unsettled_anchors() const { return _ctx ? _ctx->_unsettled_anchors.load() : 0; }

void OfflineDecoder::decode_queued() {
    if (_ctx) _ctx->consume_queued(_parsed, on_decode_error);
}

void OfflineDecoder::end_stream() {
    if (!_ctx) return;
    decode_queued();
    _ctx->_deliver_stream_tail(_parsed);
}

std::string config_device_mac(const nlohmann::ordered_json& config) {
    const auto mac = config.find("device_mac");
    return mac != config.end() && mac->is_string() ? mac->get<std::string>() : std::string();
}

std::uint64_t file_size_or_zero(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path_from_utf8(path), ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace sensor::capture_decoding
