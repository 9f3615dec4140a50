#pragma once
// Sample batches for tests. Every value of a sample follows from its channel and its
// stream index, so a sample that lands in the wrong place or loses a field shows.
// Values are exact in float32, as the batch schema carries them.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kelvana/signal_batch.h"

namespace batch_fixtures {

using Channels = std::vector<std::vector<sensor::Sample>>;

// The sample with stream index `index` on `channel`. Odd indexes give negative raw
// values; every third sample (index % 3 == 2) is a lost placeholder.
inline sensor::Sample sample(int channel, int64_t index) {
    sensor::Sample s;
    s._channelIndex = channel;
    s._sampleIndex = index;
    s._rawData = (index % 2 == 0 ? 1 : -1) * (1000 * (int64_t{channel} + 1) + index);
    s._data = 0.5 * static_cast<double>(s._rawData);
    s._impedance = 1024.0 + channel;
    s._saturation = 0.25 * (channel + 1);
    s._isLost = index % 3 == 2;
    s._absTimeStampInSec = 1700000000.000001 + static_cast<double>(index) / 250.0;
    return s;
}

// Channel lists of the given lengths; each channel holds the stream indexes
// first_index, first_index + 1, ... (empty lists included).
inline Channels channels(std::initializer_list<size_t> lengths, int64_t first_index = 0) {
    Channels out;
    int channel = 0;
    for (const size_t n : lengths) {
        auto& list = out.emplace_back();
        for (size_t i = 0; i < n; ++i) list.push_back(sample(channel, first_index + static_cast<int64_t>(i)));
        ++channel;
    }
    return out;
}

// A batch with every field away from its constructed value (the stream anchors
// included) and channel lists of the given lengths, starting at stream index 100.
inline sensor::SignalBatch configured_batch(std::initializer_list<size_t> lengths = {3, 0, 5}) {
    sensor::SignalBatch b;
    b._deviceMac = "AA:BB:CC:DD:EE:FF";
    b._deviceName = "Bänd 7";  // not ASCII: texts travel as UTF-8
    b._signalKind = sensor::SignalKind::NTF_PPG;
    b._sampleRate = 1000.0;
    b._channelCount = static_cast<int32_t>(lengths.size());
    b._packageSampleCount = 10;
    b._packageIndexLength = 1;
    b._channelSamples = channels(lengths, 100);
    b._lastPackageCounter = 77;
    b._lastPackageIndex = 65535;
    b._lostPackageCount = 7;
    b._resolutionBits = 24;
    b._resolutionSigned = 1;
    b._channelMask = UINT64_MAX;
    b._minPackageSampleCount = 25;
    b.K_ = 0.02235174179077148;
    b._startTimeStamp = 4294967295;
    b._delay = 12;
    b._startTimeSec = 1700000000.5;
    return b;
}

// The same batch as it comes back from the schema, which does not carry the anchors.
inline sensor::SignalBatch without_anchors(sensor::SignalBatch b) {
    b._startTimeStamp = 0;
    b._delay = 0;
    b._startTimeSec = 0.0;
    return b;
}

}  // namespace batch_fixtures
