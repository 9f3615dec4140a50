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
    _held.clear();  // sized again from the new length as data arrive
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

void SampleBuffer::Held::let_go(size_t samples) {
    first += samples;
    dropped += samples;
}

void SampleBuffer::Held::erase_let_go() {
    if (first == 0) return;
    values.erase(values.begin(), values.begin() + static_cast<ptrdiff_t>(first * channels));
    times.erase(times.begin(), times.begin() + static_cast<ptrdiff_t>(first));
    lost.erase(lost.begin(), lost.begin() + static_cast<ptrdiff_t>(first));
    first = 0;
}

// `samples` more fit beside the held ones within the capacity (let_go has made sure).
void SampleBuffer::Held::make_room(size_t samples) {
    const size_t limit = 2 * capacity;
    if (times.size() + samples > limit) erase_let_go();
    const size_t needed = times.size() + samples;
    if (needed <= times.capacity()) return;
    // Growing copies what is held, on the data thread; after a read, the room of about one
    // read's samples is taken at once.
    const size_t room = std::min(limit, std::max({needed, expected, 2 * times.capacity()}));
    values.reserve(room * channels);
    times.reserve(room);
    lost.reserve(room);
}

SampleBuffer::Held& SampleBuffer::held_for(const SignalBatch& batch, size_t channels) {
    Held& held = _held[batch.getSignalKind()];
    if (held.capacity > 0 && held.channels == channels && held.rate == batch.getSampleRate()) return held;
    if (held.count() > 0) {
        _log.w(kTag, "sample buffer: " + std::string(signal_kind_name(batch.getSignalKind())) +
                         " changed its layout; " + std::to_string(held.count()) + " unread samples dropped");
        held.dropped += held.count();
    }
    held.rate = batch.getSampleRate();
    held.channels = channels;
    // Named as the exported files and the LSL outlets name them.
    held.names.clear();
    held.units.clear();
    for (size_t c = 0; c < channels; ++c) {
        held.names.push_back(kind_naming::channel_label(batch.getSignalKind(), static_cast<int>(c), static_cast<int>(channels)));
        held.units.emplace_back(kind_naming::channel_unit(batch.getSignalKind(), static_cast<int>(c)));
    }
    held.capacity = capacity_for(held.rate);
    held.values.clear();
    held.times.clear();
    held.lost.clear();
    held.first = held.expected = 0;
    return held;
}

void SampleBuffer::append_locked(const SignalBatch& batch) {
    const auto& channels = batch.channelSamples();
    if (channels.empty()) return;
    size_t samples = channels[0].size();
    for (const auto& channel : channels) samples = std::min(samples, channel.size());
    if (samples == 0) return;
    Held& held = held_for(batch, channels.size());
    // Only the newest `capacity` are kept: of the batch's own, and then of those held before.
    const size_t from = samples > held.capacity ? samples - held.capacity : 0;
    held.dropped += from;
    const size_t taken = samples - from;
    if (held.count() + taken > held.capacity) held.let_go(held.count() + taken - held.capacity);
    held.make_room(taken);
    for (size_t i = from; i < samples; ++i) {
        for (const auto& channel : channels) held.values.push_back(channel[i]._data);
        held.times.push_back(channels[0][i]._absTimeStampInSec);
        held.lost.push_back(channels[0][i]._isLost ? 1 : 0);
    }
    if (held.dropped > 0 && !held.warned) {
        held.warned = true;
        _log.w(kTag, "sample buffer full: " + std::string(signal_kind_name(batch.getSignalKind())) +
                         " drops its oldest samples until the next read");
    }
}

std::optional<SampleBlock> SampleBuffer::take_block(SignalKind kind, Held& held) {
    const size_t count = held.count();
    if (count == 0 && held.dropped == 0) return std::nullopt;
    held.erase_let_go();  // only after an overflow
    SampleBlock block;
    block.kind = kind;
    block.sampleRate = held.rate;
    block.channelNames = held.names;
    block.units = held.units;
    block.sampleCount = count;
    block.droppedSamples = held.dropped;
    // The memory itself changes hands; the data thread starts anew.
    block.values = std::exchange(held.values, {});
    block.timestamps = std::exchange(held.times, {});
    block.lost = std::exchange(held.lost, {});
    held.expected = count + count / 8;
    held.dropped = 0;
    held.warned = false;
    return block;
}

SampleBlocks SampleBuffer::drain() {
    std::lock_guard lock(_mutex);
    SampleBlocks out;
    for (auto& [kind, held] : _held)
        if (auto block = take_block(kind, held)) out.emplace(kind, std::move(*block));
    return out;
}

std::optional<SampleBlock> SampleBuffer::drain(SignalKind kind) {
    std::lock_guard lock(_mutex);
    const auto it = _held.find(kind);
    return it == _held.end() ? std::nullopt : take_block(kind, it->second);
}

}  // namespace sensor::device_session
