#pragma once
// One batch of samples of one notification kind of one device: the object the data
// callback receives, and (inside the data context) one kind's parse configuration
// and package-gate state. Fields are public: the decoder, the pool and the
// conversion write them directly; applications read them through the getters.
#include "kelvana/export.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kelvana/sample.h"
#include "kelvana/signal_kind.h"

namespace sensor {

class FramePool;
class SignalBatch;
using SignalBatchPtr = std::shared_ptr<SignalBatch>;

class KELVANA_API SignalBatch {
public:
    std::string _deviceMac;
    std::string _deviceName;
    SignalKind _signalKind = SignalKind::NTF_EEG;
    double _sampleRate = 0.0;  // Hz; 0.0 while unknown
    int32_t _channelCount = 0;
    int32_t _packageSampleCount = 0;
    int32_t _packageIndexLength = 2;
    std::vector<std::vector<Sample>> _channelSamples;  // one vector per channel
    int32_t _lastPackageCounter = 0;  // -1: nothing accepted since the last clear()
    int32_t _lastPackageIndex = 0;
    int32_t _lostPackageCount = 0;
    int32_t _resolutionBits = 0;
    int32_t _resolutionSigned = 0;
    uint64_t _channelMask = 0;
    int32_t _minPackageSampleCount = 0;
    double K_ = 0.0;  // scale from raw value to physical value
    // Stream anchors: not part of the serialised form; set by whoever delivers.
    int64_t _startTimeStamp = 0;  // ms, low 32 bits of the millisecond clock
    int64_t _delay = 0;           // ms from stream start to the first package
    double _startTimeSec = 0.0;   // Unix seconds; 0.0 without a start anchor
    // Set by the application's session on the first batch of each kind after a stream that a
    // lost link (or the end of the kit's worker process) interrupted has been restored: its
    // sample indices begin at 0 again, and these say what fell between. `_gapSec`: the time
    // from the last sample before the loss to the first one after it, less one sample
    // period; `_gapSampleCount`: the samples at the kind's rate that fit in that time.
    // 0 on every other batch. Not part of the serialised form.
    double _gapSec = 0.0;
    int64_t _gapSampleCount = 0;

    // Back to the constructed state; the channel vector object stays, emptied.
    void reset();
    // Empties the samples and the gate state; configuration fields stay.
    void clear();

    const std::string& getDeviceMac() const { return _deviceMac; }
    const std::string& getDeviceName() const { return _deviceName; }
    SignalKind getSignalKind() const { return _signalKind; }
    int32_t getLostPackageCount() const { return _lostPackageCount; }
    double getSampleRate() const { return _sampleRate; }
    int32_t getChannelCount() const { return _channelCount; }
    uint64_t getChannelMask() const { return _channelMask; }
    int32_t getSampleCount() const { return _packageSampleCount; }  // per package, not in this batch
    int64_t getStartTimeStamp() const { return _startTimeStamp; }
    int64_t getDelay() const { return _delay; }
    double getStartTimeSec() const { return _startTimeSec; }
    double getGapSeconds() const { return _gapSec; }
    int64_t getGapSampleCount() const { return _gapSampleCount; }
    const std::vector<std::vector<Sample>>& channelSamples() const { return _channelSamples; }

    // Lookups by (channel, position in that channel). Out of range throws
    // std::out_of_range "SignalBatch: index out of range (<channel>, <position>)".
    const Sample& getChannelSample(int64_t channelIndex, int64_t sampleIndex) const;
    double getData(int64_t channelIndex, int64_t sampleIndex) const;
    // Milliseconds since the stream start from the sample's stream index and the
    // rate; 0 while the rate is unknown. Restarts at 0 with the stream (see Sample).
    int64_t getTimeStampInMs(int64_t channelIndex, int64_t sampleIndex) const;
    double getAbsTimeStampInSec(int64_t channelIndex, int64_t sampleIndex) const;
    int64_t getSampleIndex(int64_t channelIndex, int64_t sampleIndex) const;
    int64_t getRawData(int64_t channelIndex, int64_t sampleIndex) const;
    double getImpedance(int64_t channelIndex, int64_t sampleIndex) const;
    double getSaturation(int64_t channelIndex, int64_t sampleIndex) const;
    bool isLost(int64_t channelIndex, int64_t sampleIndex) const;
    // Stream index of channel 0's first sample; 0 when there is none.
    int64_t startSampleIndex() const;
    bool isDataValid(int64_t /*channelIndex*/ = 0, int64_t /*sampleIndex*/ = 0) const { return true; }

    // Deep copy sharing nothing with this batch.
    SignalBatch clone() const;

    // Serialises the batch (not its stream anchors) into the kit's FlatBuffers
    // schema. Throws, writing nothing, when a value does not fit its schema field
    // (std::out_of_range) or a text is not valid UTF-8 (std::invalid_argument).
    std::vector<uint8_t> to_flatbuffers() const;
    // Same, into `out` (its content is replaced, its storage reused when large
    // enough), e.g. a buffer from FramePool::acquire_flatbuffer.
    void to_flatbuffers(std::vector<uint8_t>& out) const;

    // Refills `data` from one serialised batch and returns it. The buffer is
    // verified before anything is read from it; channel storage comes from `pool`
    // when one is given. Throws (leaving `data` partly refilled) on a buffer that
    // fails verification (std::runtime_error), a kind byte that is no SignalKind
    // or a text that is not valid UTF-8 (std::invalid_argument). The stream
    // anchors are left at their reset values.
    static SignalBatch& from_flatbuffers_pooled(std::span<const uint8_t> buf, SignalBatch& data,
                                                FramePool* pool = nullptr);
    static SignalBatch from_flatbuffers(std::span<const uint8_t> buf);

    friend bool operator==(const SignalBatch&, const SignalBatch&) = default;
};

}  // namespace sensor
