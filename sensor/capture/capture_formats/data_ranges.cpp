#include "sensor/capture/capture_formats/data_ranges.h"

#include <algorithm>
#include <cmath>

#include "sensor/capture/capture_decoding/capture_pass.h"

namespace sensor::capture_formats {

std::vector<std::vector<ValueSpan>> value_spans(const std::vector<std::string>& bin_paths,
                                                const std::vector<KindLayout>& kinds,
                                                const std::function<void()>& on_progress) {
    std::vector<std::vector<ValueSpan>> spans;
    for (const auto& k : kinds) spans.emplace_back(k.channels.size());
    capture_decoding::CapturePassCallbacks callbacks;
    callbacks.on_progress = on_progress;
    callbacks.on_batches = [&](const std::vector<SignalBatchPtr>& batches) {
        for (const auto& b : batches) {
            const auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const KindLayout& k) { return k.kind == b->_signalKind; });
            if (kind == kinds.end()) continue;
            auto& channels = spans[static_cast<std::size_t>(kind - kinds.begin())];
            const std::size_t count = std::min(channels.size(), b->_channelSamples.size());
            for (std::size_t c = 0; c < count; ++c) {
                ValueSpan& span = channels[c];
                for (const Sample& s : b->_channelSamples[c]) {
                    if (s._isLost || !std::isfinite(s._data)) continue;
                    span.min = std::min(span.min, s._data);
                    span.max = std::max(span.max, s._data);
                }
            }
        }
    };
    for (const auto& path : bin_paths) capture_decoding::decode_capture(path, callbacks);
    return spans;
}

void fit_ranges_to_values(std::vector<KindLayout>& kinds, const std::vector<std::vector<ValueSpan>>& spans) {
    for (std::size_t k = 0; k < kinds.size() && k < spans.size(); ++k) {
        auto& channels = kinds[k].channels;
        for (std::size_t c = 0; c < channels.size() && c < spans[k].size(); ++c) {
            ChannelLayout& channel = channels[c];
            const ValueSpan& span = spans[k][c];
            if (!span.any() || !std::isfinite(channel.physical_min) || !std::isfinite(channel.physical_max)) continue;
            channel.physical_min = span.min;
            channel.physical_max = span.max;
        }
    }
}

}  // namespace sensor::capture_formats
