// The session's pull buffer (sample_buffer.h).
#include "sensor/app/device_session/sample_buffer.h"

#include <algorithm>
#include <cmath>

#include "sensor/data_path/kind_naming/kind_naming.h"

namespace sensor::device_session {

namespace {
constexpr std::string_view kTag = "DeviceSession";
}

void SampleBuffer::set_seconds(double seconds) {
    std::lock_guard lock(_mutex);
    _seconds = seconds > 0 ? seconds : 0.0;
    _rings.clear();  // rings are sized again from the new length as data arrive
    _enabled.store(_seconds > 0);
}

double SampleBuffer::seconds() const {
    std::lock_guard lock(_mutex);
    return _seconds;
}

size_t SampleBuffer::capacity_for(double rate) const {
    const double per_second = rate > 0 ? rate : kRateWhenUnknown;
    return std::max<size_t>(1, static_cast<size_t>(std::ceil(_seconds * per_second)));
}

void SampleBuffer::on_batches(const std::vector<SignalBatchPtr>& batches) noexcept {
    if (!enabled()) return;
    try {
        std::lock_guard lock(_mutex);
        if (_seconds <= 0) return;
        for (const auto& batch : batches)
            if (batch) append_locked(*batch);
    } catch (const std::exception& error) {  // out of memory: the samples are lost, the stream goes on
        _log.e(kTag, std::string("sample buffer: samples lost: ") + error.what());
    }
}

SampleBuffer::Ring& SampleBuffer::ring_for(const SignalBatch& batch, size_t channels) {
    Ring& ring = _rings[batch.getSignalKind()];
    if (ring.capacity > 0 && ring.channels == channels && ring.rate == batch.getSampleRate()) return ring;
    if (ring.count > 0) {
        _log.w(kTag, "sample buffer: " + std::string(signal_kind_name(batch.getSignalKind())) +
                        " changed its layout; " + std::to_string(ring.count) + " unread samples dropped");
        ring.dropped += ring.count;
    }
    ring.rate = batch.getSampleRate();
    ring.channels = channels;
    // Named as the exported files and the LSL outlets name them.
    ring.names.clear();
    ring.units.clear();
    for (size_t c = 0; c < channels; ++c) {
        ring.names.push_back(kind_naming::channel_label(batch.getSignalKind(), static_cast<int>(c), static_cast<int>(channels)));
        ring.units.emplace_back(kind_naming::channel_unit(batch.getSignalKind(), static_cast<int>(c)));
    }
    ring.capacity = capacity_for(ring.rate);
    ring.values.assign(channels * ring.capacity, 0.0);
    ring.times.assign(ring.capacity, 0.0);
    ring.lost.assign(ring.capacity, 0);
    ring.first = ring.count = 0;
    return ring;
}

void SampleBuffer::append_locked(const SignalBatch& batch) {
    const auto& channels = batch.channelSamples();
    if (channels.empty()) return;
    size_t samples = channels[0].size();
    for (const auto& channel : channels) samples = std::min(samples, channel.size());
    if (samples == 0) return;
    Ring& ring = ring_for(batch, channels.size());
    for (size_t i = 0; i < samples; ++i) {
        if (ring.count == ring.capacity) {  // full: the oldest sample gives way
            ring.first = (ring.first + 1) % ring.capacity;
            --ring.count;
            ++ring.dropped;
        }
        const size_t at = (ring.first + ring.count) % ring.capacity;
        for (size_t c = 0; c < ring.channels; ++c) ring.values[c * ring.capacity + at] = channels[c][i]._data;
        ring.times[at] = channels[0][i]._absTimeStampInSec;
        ring.lost[at] = channels[0][i]._isLost ? 1 : 0;
        ++ring.count;
    }
    if (ring.dropped > 0 && !ring.warned) {
        ring.warned = true;
        _log.w(kTag, "sample buffer full: " + std::string(signal_kind_name(batch.getSignalKind())) +
                        " drops its oldest samples until the next read");
    }
}

SampleBlocks SampleBuffer::drain() {
    std::lock_guard lock(_mutex);
    SampleBlocks out;
    for (auto& entry : _rings) {
        const SignalKind kind = entry.first;
        Ring& ring = entry.second;
        if (ring.count == 0 && ring.dropped == 0) continue;
        SampleBlock block;
        block.kind = kind;
        block.sampleRate = ring.rate;
        block.channelNames = ring.names;
        block.units = ring.units;
        block.sampleCount = ring.count;
        block.droppedSamples = ring.dropped;
        block.data.resize(ring.channels * ring.count);
        block.timestamps.resize(ring.count);
        block.lost.resize(ring.count);
        // The ring holds [first, capacity) and then [0, rest): two straight copies each.
        const size_t head = std::min(ring.count, ring.capacity - ring.first);
        const size_t tail = ring.count - head;
        auto copy_out = [&](const auto* from, auto* to) {
            std::copy_n(from + ring.first, head, to);
            std::copy_n(from, tail, to + head);
        };
        for (size_t c = 0; c < ring.channels; ++c)
            copy_out(ring.values.data() + c * ring.capacity, block.data.data() + c * ring.count);
        copy_out(ring.times.data(), block.timestamps.data());
        copy_out(ring.lost.data(), block.lost.data());
        ring.first = ring.count = 0;
        ring.dropped = 0;
        ring.warned = false;
        out.emplace(kind, std::move(block));
    }
    return out;
}

}  // namespace sensor::device_session
