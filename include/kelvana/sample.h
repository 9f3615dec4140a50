#pragma once
// One sample of one channel. A plain value: batches hold samples by value in their
// channel vectors, so creating, copying and recycling one costs no allocation.
#include <cstdint>

namespace sensor {

struct Sample {
    // Public fields are written directly by the decoder, the batch reader and clone;
    // applications read them through the accessors. Members are ordered to pack
    // the record into 56 bytes. `_rawData` and `_sampleIndex` are 64-bit because the
    // decoder produces values beyond int32 (unsigned 32-bit raw values, long
    // streams); serialising such a value is refused, not narrowed.
    int64_t _rawData = 0;
    double _data = 0.0;
    double _impedance = 0.0;
    double _saturation = 0.0;
    // Index in the stream: 0 at every stream start, the kit's restoration of a stream after
    // an automatic reconnect included; the absolute time goes on across such a restart.
    int64_t _sampleIndex = 0;
    double _absTimeStampInSec = 0.0;  // Unix seconds; 0.0 without a stream anchor
    int32_t _channelIndex = 0;
    bool _isLost = false;  // placeholder for a sample of a lost package

    void reset() { *this = Sample{}; }

    int64_t rawData() const { return _rawData; }
    double data() const { return _data; }
    double impedance() const { return _impedance; }
    double saturation() const { return _saturation; }
    int64_t sampleIndex() const { return _sampleIndex; }
    bool isLost() const { return _isLost; }
    double absTimeStampInSec() const { return _absTimeStampInSec; }
    int32_t channelIndex() const { return _channelIndex; }

    friend bool operator==(const Sample&, const Sample&) = default;
};

static_assert(sizeof(Sample) == 56, "keep the sample record packed: streams hold millions of them");

}  // namespace sensor
