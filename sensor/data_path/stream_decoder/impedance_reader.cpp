// Impedance packages: one impedance and one saturation value per electrode channel
// (EEG, then ECG, then EMG channels). They become the context's current impedance
// state, which later samples carry, and one delivered batch of one sample per channel.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "kelvana/signal_kind.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor {

namespace {

float read_f32(const uint8_t* p) {
    const uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                          (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return std::bit_cast<float>(bits);
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Truncation toward zero, saturated at the integer range (a float can exceed it).
int64_t truncate_saturating(double v) {
    if (v >= 9.2233720368547758e18) return INT64_MAX;
    if (v <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(v);
}

}  // namespace

bool DeviceSessionDataCtx::_process_impedance_samples(int type, std::span<const uint8_t> data, ParsedQueue& buf,
                                                      const ErrorCallback& on_error_callback) {
    const auto info = device_info();
    const int64_t channels = info ? int64_t{info->EegChannelCount} + info->EcgChannelCount + info->EmgChannelCount : 0;
    const bool ext = type == to_int(SignalKind::NTF_IMPEDANCE_EXT);
    const int64_t per_channel = ext ? 6 : 8;
    SignalBatch* slot = signalBatchs[SIGNAL_KIND_IMPEDANCE].get();
    // The gate checks no length for these packages, yet fills a loss by the slot's layout:
    // a package must hold one block of values per sample its slot claims (one, as a
    // device configures it).
    const int64_t rows = slot ? std::max<int64_t>(slot->_packageSampleCount, 1) : 1;
    if (channels < 0 || static_cast<int64_t>(data.size()) < 3 + channels * per_channel * rows) {
        if (on_error_callback) on_error_callback("Incomplete Impedance packet received");
        return false;
    }
    if (slot == nullptr) return false;
    const ReadSamplesResult result = checkReadSamples(data, *slot, 0, -1, on_error_callback);
    if (result == ReadSamplesResult::Error) return false;
    if (result == ReadSamplesResult::Repeated) return true;

    // Read in place: the lists keep their storage from package to package.
    const size_t n = static_cast<size_t>(channels);
    impedanceData.resize(n);
    saturationData.resize(n);
    const uint8_t* p = data.data() + 3;
    for (size_t c = 0; c < n; ++c, p += 4) impedanceData[c] = read_f32(p);
    for (size_t c = 0; c < n; ++c) {
        if (ext) {
            saturationData[c] = (p[0] | (p[1] << 8)) / 10.0;
            p += 2;
        } else {
            saturationData[c] = static_cast<double>(read_f32(p)) / 10.0;
            p += 4;
        }
    }

    const int64_t sample_index = int64_t{slot->_lastPackageCounter} * slot->_packageSampleCount;
    const double ts = _abs_ts(*slot, sample_index);
    for (auto& list : slot->_channelSamples) _object_pool->release_samples(std::move(list));
    slot->_channelSamples.clear();
    for (size_t c = 0; c < n; ++c) {
        Sample s;
        s._impedance = finite_or_zero(impedanceData[c]);
        s._saturation = finite_or_zero(saturationData[c]);
        s._rawData = truncate_saturating(s._saturation);
        s._data = s._impedance;
        s._sampleIndex = sample_index;
        s._absTimeStampInSec = ts;
        s._channelIndex = static_cast<int32_t>(c);
        auto list = _object_pool->acquire_channel();
        list.push_back(s);
        slot->_channelSamples.push_back(std::move(list));
    }
    sendSignalBatch(*slot, buf);
    return true;
}

}  // namespace sensor
