#pragma once
// What DeviceSession::readSamples() hands out for one data kind: the samples that arrived
// since the previous read, as one block of physical values, samples by channels in the order
// they arrived (the memory the session filled, handed over without a copy).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kelvana/signal_kind.h"

namespace sensor {

struct SampleBlock {
    SignalKind kind = SignalKind::NTF_EEG;
    double sampleRate = 0.0;                // Hz; 0.0 while unknown
    std::vector<std::string> channelNames;  // "EEG 1", "EEG 2", ...; "ACC X", ...; a single channel "EEG"
    std::vector<std::string> units;         // per channel: "uV", "g", "deg/s", ...; "" where none
    size_t sampleCount = 0;                 // per channel
    // samples x channels, row-major: sample i's channel c is values[i * channelNames.size() + c].
    std::vector<double> values;
    std::vector<double> timestamps;  // per sample: Unix seconds (0.0 without a stream anchor)
    std::vector<uint8_t> lost;       // per sample: 1 for a placeholder of a lost package
    // Samples this kind's buffer let go of since the previous read: the oldest, given way
    // when the buffer was full, and any held when the kind's channel count or rate changed.
    uint64_t droppedSamples = 0;

    double value(size_t channel, size_t sample) const { return values[sample * channelNames.size() + channel]; }
};

using SampleBlocks = std::map<SignalKind, SampleBlock>;

}  // namespace sensor
