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
    _seconds = seconds > 0 ? std::min(seconds, kMaxSeconds) : 0.0;
    _held.clear();  // sized again from the new length as data arrive
    _enabled.store(_seconds > 0);
}

double SampleBuffer::seconds() const {
    std::lock_guard lock(_mutex);
    return _seconds;
}

size_t SampleBuffer::capacity_for(double rate) const {
    const double per_second = rate > 0 ? rate : kRateWhenUnknown;
    // Bounded before the conversion: a size cannot hold every double (a rate a batch claims
    // may be infinite).
    double wanted = std::ceil(_seconds * per_second);
    if (!(wanted <= kMaxSamples)) wanted = kMaxSamples;
    return std::max<size_t>(1, static_cast<size_t>(wanted));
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

void SampleBuffer::count_dropped(SignalKind kind, uint64_t samples) {
    if (!enabled() || samples == 0) return;
    std::lock_guard lock(_mutex);
    if (_seconds > 0) _held[kind].dropped += samples;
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
    // Memory a read handed in may be smaller than the previous read's samples: while it is still
    // empty, it gives way to the room of one read at once (nothing to copy yet).
    const size_t wanted = times.empty() ? std::max(needed, std::min(expected, limit)) : needed;
    // Each vector on its own: handed-in memory may have been laid out for another channel count.
    if (wanted <= times.capacity() && wanted <= lost.capacity() && wanted * channels <= values.capacity()) return;
    // Growing copies what is held, on the data thread; after a read, the room of about one
    // read's samples is taken at once.
    const size_t room = std::min(limit, std::max({wanted, expected, 2 * times.capacity()}));
    values.reserve(room * channels);
    times.reserve(room);
    lost.reserve(room);
}

namespace {
template <typename T>
void empty_within(std::vector<T>& memory, size_t most) {
    memory.clear();
    if (memory.capacity() > most) memory = std::vector<T>();
}
}  // namespace

// More than the buffer ever holds is let go of, so that the memory stays bounded whatever a
// reader hands in.
void SampleBuffer::Held::take_in_emptied() {
    empty_within(values, 2 * capacity * channels);
    empty_within(times, 2 * capacity);
    empty_within(lost, 2 * capacity);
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

bool SampleBuffer::take_block(SignalKind kind, Held& held, SampleBlock& block) {
    if (!held.has_news()) return false;
    held.erase_let_go();  // only after an overflow
    const size_t count = held.count();
    block.kind = kind;
    block.sampleRate = held.rate;
    block.channelNames = held.names;
    block.units = held.units;
    block.sampleCount = count;
    block.droppedSamples = held.dropped;
    // The memory itself changes hands: the filled vectors go out, and the data thread goes on in
    // those the block held before (none for a new block: it starts anew).
    block.values.swap(held.values);
    block.timestamps.swap(held.times);
    block.lost.swap(held.lost);
    held.take_in_emptied();
    held.expected = count + count / 8;
    held.dropped = 0;
    held.warned = false;
    return true;
}

SampleBlocks SampleBuffer::drain() {
    SampleBlocks out;
    drain(out);
    return out;
}

std::optional<SampleBlock> SampleBuffer::drain(SignalKind kind) {
    SampleBlock block;
    if (!drain(kind, block)) return std::nullopt;
    return block;
}

bool SampleBuffer::drain(SignalKind kind, SampleBlock& block) {
    std::lock_guard lock(_mutex);
    const auto it = _held.find(kind);
    return it != _held.end() && take_block(kind, it->second, block);
}

void SampleBuffer::drain(SampleBlocks& blocks) {
    SampleBlocks handed_in = std::exchange(blocks, {});  // what is not reused is let go after the lock
    std::lock_guard lock(_mutex);
    for (auto& [kind, held] : _held) {
        if (!held.has_news()) continue;
        auto entry = handed_in.extract(kind);
        SampleBlock& block = entry ? blocks.insert(std::move(entry)).position->second : blocks[kind];
        take_block(kind, held, block);
    }
}

}  // namespace sensor::device_session
