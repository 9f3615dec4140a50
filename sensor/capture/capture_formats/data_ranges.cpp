/*
 * Measures the smallest and largest value per channel, then writes those spans into the channel
 * layouts. Spans are matched to layouts by position, so both functions need the kinds and channels
 * in the same order.
 */
#include "sensor/capture/capture_formats/data_ranges.h"

#include <algorithm>
#include <cmath>


namespace sensor::capture_formats {

ValueSpans::ValueSpans(const std::vector<KindLayout>& kinds) {
    for (const auto& k : kinds) {
        _kinds.push_back(k.kind);
        _spans.emplace_back(k.channels.size());
    }
}

void ValueSpans::add(const SignalBatch& batch) {
    // A batch of a kind not given to the constructor is ignored.
    const auto kind = std::find(_kinds.begin(), _kinds.end(), batch._signalKind);
    if (kind == _kinds.end()) return;
    auto& channels = _spans[static_cast<std::size_t>(kind - _kinds.begin())];
    // Batch and layout may differ in channel count; only the channels both have are measured.
    const std::size_t count = std::min(channels.size(), batch._channelSamples.size());
    for (std::size_t c = 0; c < count; ++c) {
        ValueSpan& span = channels[c];
        for (const Sample& s : batch._channelSamples[c]) {
            if (s._isLost || !std::isfinite(s._data)) continue;
            span.min = std::min(span.min, s._data);
            span.max = std::max(span.max, s._data);
        }
    }
}

void fit_ranges_to_values(std::vector<KindLayout>& kinds, const std::vector<std::vector<ValueSpan>>& spans) {
    for (std::size_t k = 0; k < kinds.size() && k < spans.size(); ++k) {
        auto& channels = kinds[k].channels;
        for (std::size_t c = 0; c < channels.size() && c < spans[k].size(); ++c) {
            ChannelLayout& channel = channels[c];
            const ValueSpan& span = spans[k][c];
            // A span that took no value still has min at +infinity and max at -infinity, which
            // must not become a range.
            if (!span.any() || !std::isfinite(channel.physical_min) || !std::isfinite(channel.physical_max)) continue;
            channel.physical_min = span.min;
            channel.physical_max = span.max;
        }
    }
}

}  // namespace sensor::capture_formats
