#include "sensor/capture/capture_info/capture_info.h"
#include "sensor/base/platform_os/utf8_path.h"

#include "sensor/capture/capture_decoding/capture_pass.h"
#include "sensor/capture/capture_decoding/record_walk.h"
#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/kind_naming/kind_naming.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace sensor {

namespace cw = capture_writer;

namespace {

// A header whose writer never filled it in holds zeros; an inverted pair is no span.
std::optional<double> header_duration(const cw::BinRecord& record) {
    if (record.payload.size() < cw::HEADER_PAYLOAD_SIZE) return std::nullopt;
    auto span = cw::unpack_header_payload(
        std::span<const std::uint8_t, cw::HEADER_PAYLOAD_SIZE>(record.payload.data(), cw::HEADER_PAYLOAD_SIZE));
    if (span.last_ts == 0 || span.last_ts < span.first_ts) return std::nullopt;
    return static_cast<double>(span.last_ts - span.first_ts) / 1000.0;
}

RecordingDuration duration_from(std::optional<double> from_header, const std::optional<BinDataSpan>& data) {
    double from_data = 0.0;
    if (data) from_data = std::max(0.0, (static_cast<double>(data->last_ts) - static_cast<double>(data->first_ts)) / 1000.0);
    if (!from_header) return {from_data, false};
    // Both are whole milliseconds: a header its writer filled in matches its data records.
    if (std::abs(*from_header - from_data) < 0.0005) return {*from_header, false};
    return {from_data, true};
}

// Hands each record of `path` to `handle` through the record walk every offline reading of a
// capture shares (a damaged record ends the records); false when the file could not be read
// or a record not handled, what was handled before still counting.
bool walk(const std::string& path, const std::function<void(const cw::BinRecord&)>& handle) {
    CaptureExportProgress progress;
    capture_decoding::RecordWalkSetup setup;
    setup.progress_every = 0;
    try {
        capture_decoding::walk_records(
            path, progress,
            [&](const cw::BinRecord& record) {
                handle(record);
                return true;
            },
            setup);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void note_data_record(std::optional<BinDataSpan>& span, std::uint64_t ts) {
    if (!span) span = BinDataSpan{ts, ts};
    span->last_ts = ts;
}

}  // namespace

std::optional<nlohmann::ordered_json> get_bin_file_info(const std::string& file_path, RecordingDuration* duration) {
    std::error_code ec;
    if (file_path.empty() || !std::filesystem::is_regular_file(path_from_utf8(file_path), ec)) return std::nullopt;

    std::optional<nlohmann::ordered_json> config;
    std::optional<double> from_header;
    bool header_seen = false;
    std::optional<BinDataSpan> data;
    // Read to the end: the header's span is checked against the last data record.
    walk(file_path, [&](const cw::BinRecord& record) {
        switch (record.record_type) {
            case cw::BIN_RECORD_HEADER:
                if (!header_seen) from_header = header_duration(record);
                header_seen = true;
                break;
            case cw::BIN_RECORD_CONFIG:
                if (!config) config = cw::decode_bin_config(record.payload);
                break;
            case cw::BIN_RECORD_DATA: note_data_record(data, record.ts_ms); break;
            default: break;
        }
    });
    if (!config) return std::nullopt;

    const RecordingDuration found = duration_from(from_header, data);
    (*config)["replay_duration"] = found.seconds;
    if (duration) *duration = found;
    return config;
}

std::optional<BinDataSpan> scan_bin_data_span(const std::string& file_path) {
    std::optional<BinDataSpan> data;
    const bool whole = walk(file_path, [&](const cw::BinRecord& record) {
        if (record.record_type == cw::BIN_RECORD_DATA) note_data_record(data, record.ts_ms);
    });
    if (!whole) return std::nullopt;
    return data;
}

namespace {

// The data records one reads of a timeline, in file order.
struct TimelineBuilder {
    std::optional<BinDataTimeline> timeline;
    std::optional<std::uint64_t> last_data;
    bool restarted = false;  // a stream start seen since the last data record

    void stream_start() { restarted = last_data.has_value(); }
    void data(std::uint64_t ts) {
        if (!timeline) timeline = BinDataTimeline{ts, {}};
        if (restarted) timeline->gaps.push_back({*last_data, ts});
        restarted = false;
        last_data = ts;
    }
};

}  // namespace

std::optional<BinDataTimeline> scan_bin_data_timeline(const std::string& file_path) {
    // Where the capture marks its streams, only their data counts: a universal-stream device
    // answers its commands (a battery query before the start, say) in data records too, and
    // what arrives after a stop is no stream's. A capture without stream starts counts all.
    TimelineBuilder all, streams;
    bool streaming = false;
    const bool whole = walk(file_path, [&](const cw::BinRecord& record) {
        if (record.record_type == cw::BIN_RECORD_EVENT) {
            const std::string_view name(reinterpret_cast<const char*>(record.payload.data()), record.payload.size());
            if (name == "stream_start") {
                all.stream_start();
                streams.stream_start();
                streaming = true;
            } else if (name == "stream_stop" || name == "disconnect") {
                streaming = false;
            }
        } else if (record.record_type == cw::BIN_RECORD_DATA) {
            all.data(record.ts_ms);
            if (streaming) streams.data(record.ts_ms);
        }
    });
    if (!whole) return std::nullopt;
    return streams.timeline ? streams.timeline : all.timeline;
}

std::optional<BinRecordedKinds> scan_bin_recorded_kinds(const std::string& file_path) {
    BinRecordedKinds recorded;
    std::set<int>& kinds = recorded.kinds;
    capture_decoding::CapturePassCallbacks callbacks;
    callbacks.on_batches = [&](const std::vector<SignalBatchPtr>& batches) {
        for (const auto& batch : batches) {
            const SignalKind kind = batch->getSignalKind();
            kinds.insert(static_cast<int>(kind));
            for (int c = 0; c < batch->getChannelCount(); ++c)
                kinds.insert(static_cast<int>(kind_naming::channel_kind(kind, c)));
        }
    };
    try {
        recorded.dropped_before_config = capture_decoding::decode_capture(file_path, callbacks).dropped_before_config;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return recorded;
}

}  // namespace sensor
