// Gesture packages: one recognised gesture per package, delivered at once as a
// batch of one sample. Its fields are single bytes copied unscaled.
#include <algorithm>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor {

bool DeviceSessionDataCtx::_process_gesture_samples(int /*type*/, std::span<const uint8_t> data, ParsedQueue& buf,
                                                    const ErrorCallback& on_error_callback) {
    SignalBatch* batch = signalBatchs[SIGNAL_KIND_GEST].get();
    // The gate checks no length for these packages, yet fills a loss by the slot's layout:
    // a package must hold the four fields once per sample its slot claims (one, as a
    // device configures it).
    const int64_t rows = batch ? std::max<int64_t>(batch->_packageSampleCount, 1) : 1;
    const int64_t index_length = batch ? batch->_packageIndexLength : 0;
    const int64_t index_bytes = index_length == 1 || index_length == 2 ? index_length : 0;
    if (data.size() <= 6 || static_cast<int64_t>(data.size()) < 1 + index_bytes + 4 * rows) {
        if (on_error_callback) on_error_callback("Incomplete Gesture packet received");
        return false;
    }
    if (batch == nullptr || !(batch->_sampleRate > 0)) return true;
    const ReadSamplesResult result = checkReadSamples(data, *batch, 0, -1, on_error_callback);
    if (result == ReadSamplesResult::Error) return false;
    if (result == ReadSamplesResult::Repeated) return true;
    // The fields follow the index. The gate only accepts index widths 0 to 2, which
    // keep them inside the 7-byte minimum; anything else is refused, never over-read.
    if (index_length < 0 || static_cast<size_t>(index_length) + 5 > data.size()) return false;

    const int64_t sample_index = int64_t{batch->_lastPackageCounter} * batch->_packageSampleCount;
    for (auto& list : batch->_channelSamples) _object_pool->release_samples(std::move(list));
    batch->_channelSamples.clear();

    const uint8_t* p = data.data() + 1 + index_length;
    Sample s;
    s._data = p[0];
    s._rawData = p[1];
    s._impedance = std::min<int>(p[2], 100);
    s._saturation = std::min<int>(p[3], 100);
    if (s._data != static_cast<double>(s._rawData) && s._data > 0) s._data = 0;
    s._sampleIndex = sample_index;
    s._absTimeStampInSec = _abs_ts(*batch, sample_index);
    s._channelIndex = 0;
    auto list = _object_pool->acquire_channel();
    list.push_back(s);
    batch->_channelSamples.push_back(std::move(list));
    sendSignalBatch(*batch, buf);
    return true;
}

}  // namespace sensor
