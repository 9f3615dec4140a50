/*
 * Holds the parts of a batch that need no knowledge of the stored format: returning it to a
 * starting state, bounds-checked reads of single samples, and times derived from sample indices.
 * The per-field getters go through one checked lookup, so a bad channel or sample index throws
 * std::out_of_range from whichever getter was called.
 */
#include "kelvana/signal_batch.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace sensor {

void SignalBatch::reset() {
    // Field by field rather than from a fresh object: the texts and the channel
    // vector keep their storage for the next fill of a pooled batch.
    _deviceMac.clear();
    _deviceName.clear();
    _signalKind = SignalKind::NTF_EEG;
    _sampleRate = 0.0;
    _channelCount = 0;
    _packageSampleCount = 0;
    _packageIndexLength = 2;
    // Destroys the inner vectors and their sample storage, so the pool harvests that storage
    // before resetting a batch.
    _channelSamples.clear();
    _lastPackageCounter = 0;
    _lastPackageIndex = 0;
    _lostPackageCount = 0;
    _resolutionBits = 0;
    _resolutionSigned = 0;
    _channelMask = 0;
    _minPackageSampleCount = 0;
    K_ = 0.0;
    // From here on the fields are not part of the serialised form, so a batch read back keeps
    // these zeros.
    _startTimeStamp = 0;
    _delay = 0;
    _startTimeSec = 0.0;
    _gapSec = 0.0;
    _gapSampleCount = 0;
}

// Drops samples and package counters but keeps device, kind, rate and layout; unlike reset, the
// last counter becomes -1, not 0.
void SignalBatch::clear() {
    _channelSamples.clear();
    _lastPackageCounter = -1;
    _lastPackageIndex = 0;
    _lostPackageCount = 0;
}

const Sample& SignalBatch::getChannelSample(int64_t channelIndex, int64_t sampleIndex) const {
    const bool channel_ok = channelIndex >= 0 && channelIndex < static_cast<int64_t>(_channelSamples.size());
    // The channel test must short-circuit first, since the next operand indexes with it.
    if (!channel_ok || sampleIndex < 0 ||
        sampleIndex >= static_cast<int64_t>(_channelSamples[static_cast<size_t>(channelIndex)].size())) {
        throw std::out_of_range("SignalBatch: index out of range (" + std::to_string(channelIndex) + ", " +
                                std::to_string(sampleIndex) + ")");
    }
    return _channelSamples[static_cast<size_t>(channelIndex)][static_cast<size_t>(sampleIndex)];
}

double SignalBatch::getData(int64_t c, int64_t s) const { return getChannelSample(c, s)._data; }
double SignalBatch::getAbsTimeStampInSec(int64_t c, int64_t s) const {
    return getChannelSample(c, s)._absTimeStampInSec;
}
int64_t SignalBatch::getSampleIndex(int64_t c, int64_t s) const { return getChannelSample(c, s)._sampleIndex; }
int64_t SignalBatch::getRawData(int64_t c, int64_t s) const { return getChannelSample(c, s)._rawData; }
double SignalBatch::getImpedance(int64_t c, int64_t s) const { return getChannelSample(c, s)._impedance; }
double SignalBatch::getSaturation(int64_t c, int64_t s) const { return getChannelSample(c, s)._saturation; }
bool SignalBatch::isLost(int64_t c, int64_t s) const { return getChannelSample(c, s)._isLost; }

int64_t SignalBatch::getTimeStampInMs(int64_t channelIndex, int64_t sampleIndex) const {
    const Sample& sample = getChannelSample(channelIndex, sampleIndex);
    if (!(_sampleRate > 0.0)) return 0;  // unknown rate (NaN included)
    // Sample index 500 at 250 Hz gives 2000 ms; index 1 at 300 Hz gives 3.33, returned as 3.
    const double ms = static_cast<double>(sample._sampleIndex) * 1000.0 / _sampleRate;
    // A tiny rate can push the quotient past int64; saturate instead of overflowing.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (ms >= limit) return std::numeric_limits<int64_t>::max();
    if (ms <= -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ms);  // truncates toward zero
}

// Only the first channel is looked at; 0 can mean either no samples there or a real index 0.
int64_t SignalBatch::startSampleIndex() const {
    if (_channelSamples.empty() || _channelSamples.front().empty()) return 0;
    return _channelSamples.front().front()._sampleIndex;
}

SignalBatch SignalBatch::clone() const { return *this; }

SignalBatch SignalBatch::from_flatbuffers(std::span<const uint8_t> buf) {
    SignalBatch batch;
    // With a null pool each channel gets a fresh vector.
    from_flatbuffers_pooled(buf, batch, nullptr);
    return batch;
}

}  // namespace sensor
