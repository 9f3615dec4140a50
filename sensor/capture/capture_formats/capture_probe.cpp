#include "sensor/capture/capture_formats/capture_probe.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "sensor/capture/capture_formats/lost_placeholders.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor::capture_formats {

namespace {

std::string text_at(const nlohmann::ordered_json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

CaptureProbe probe_capture(const std::string& bin_path, bool whole, const std::function<void()>& on_progress,
                           capture_decoding::CaptureExtent* extent) {
    CaptureProbe probe;
    DeviceSessionDataCtx* context = nullptr;
    std::vector<bool> lost_open;
    capture_decoding::CapturePassCallbacks callbacks;
    std::uint64_t records = 0, offset = 0, next_offset = 0;  // of the record being handled
    // The data records the head decodes: the one past it, which ends the look, may be dated
    // any time later, and is no measure of the capture's length.
    std::optional<std::uint64_t> first_data_ms, last_data_ms;
    // The runs of lost samples the conversion will annotate, the ones it stands in for too, as
    // far as it fills them.
    FillBudget budget;
    callbacks.on_record = [&](const capture_writer::BinRecord& r) {
        ++records;
        offset = next_offset;
        next_offset += capture_writer::HEADER_SIZE + r.payload.size();
        if (r.record_type != capture_writer::BIN_RECORD_DATA) return;
        if (!first_data_ms) first_data_ms = r.ts_ms;
        if (whole || r.ts_ms <= *first_data_ms + PROBE_DECODE_MS) last_data_ms = std::max(last_data_ms.value_or(0), r.ts_ms);
    };
    callbacks.on_config = [&](const nlohmann::ordered_json& config, DeviceSessionDataCtx& ctx) {
        context = &ctx;
        probe.config_record = records - 1;
        probe.config_offset = offset;
        probe.device_mac = text_at(config, "device_mac");
        probe.device_name = text_at(config, "device_name");
        if (const auto info = config.find("device_info"); info != config.end() && info->is_object()) {
            probe.firmware = text_at(*info, "FirmwareVersion");
            if (probe.device_name.empty()) probe.device_name = text_at(*info, "DeviceName");
        }
    };
    // Every configuration of the head: one recorded at the stream's start may scale a kind
    // otherwise than the first. The refusal names the first that cannot be carried.
    callbacks.on_config_loaded = [&](DeviceSessionDataCtx& ctx) {
        auto problems = scale_problems(ctx.signalBatchs);
        add_refused_kinds(probe.refused_kinds, problems);
        if (!probe.unscalable_kinds.empty() || problems.unscalable.empty()) return;
        probe.unscalable_kinds = std::move(problems.unscalable);
        probe.config_record = records - 1;
        probe.config_offset = offset;
    };
    // The runs of lost samples the conversion will annotate, the ones it stands in for too.
    SkippedSamples skipped(budget);
    const BatchSink look_at = [&](const SignalBatch& batch) {
        auto it = std::find_if(probe.kinds.begin(), probe.kinds.end(),
                               [&](const KindLayout& k) { return k.kind == batch._signalKind; });
        if (it == probe.kinds.end() && batch._sampleRate > 0 && batch._channelCount > 0) {
            probe.kinds.push_back(kind_layout(batch, context->signalBatchs));
            lost_open.push_back(false);
            it = probe.kinds.end() - 1;
        }
        if (it == probe.kinds.end() || batch._channelSamples.empty()) return;
        const auto k = static_cast<std::size_t>(it - probe.kinds.begin());
        for (const Sample& s : batch._channelSamples.front()) {
            if (s._isLost && !lost_open[k]) ++probe.lost_runs_seen;
            lost_open[k] = s._isLost;
        }
    };
    callbacks.on_batches = [&](const std::vector<SignalBatchPtr>& batches) {
        for (const auto& batch : batches) skipped.pass(*batch, look_at);
    };
    callbacks.on_progress = on_progress;
    capture_decoding::CapturePassOptions options;
    if (!whole) options.decode_ms = PROBE_DECODE_MS;
    options.extent = extent;
    probe.summary = capture_decoding::decode_capture(bin_path, callbacks, options);
    const auto& s = probe.summary;
    const std::uint64_t start_ms = s.first_stream_start_ts.value_or(s.first_data_ts.value_or(0));
    probe.stream_start_s = static_cast<double>(start_ms) / 1000.0;
    if (first_data_ms) probe.decoded_s = static_cast<double>(*last_data_ms - *first_data_ms) / 1000.0;
    // The rest is not read: its length is the head's, scaled by the bytes that follow.
    const double scale = s.bytes_read > 0 ? static_cast<double>(s.bytes_total) / static_cast<double>(s.bytes_read) : 1.0;
    probe.end_s = std::max(probe.stream_start_s, static_cast<double>(last_data_ms.value_or(0)) / 1000.0) +
                  probe.decoded_s * (scale - 1.0);
    probe.events = static_cast<std::uint64_t>(std::ceil(static_cast<double>(s.events) * scale));
    return probe;
}

}  // namespace sensor::capture_formats
