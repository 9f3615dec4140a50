// Combined IMU packages: every frame carries an accelerometer and a gyroscope
// reading and, on some devices, the vector part of a unit quaternion. The blocks go
// through the gate into their slots; w and the Euler angles are derived; the
// streams leave either separately or, on new-EMG devices, as one aggregate batch.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>
#include <utility>

#include "sensor/data_path/frame_pool/frame_pool.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor {

namespace {

constexpr int kImuFrameOffset = 3;
constexpr int kImuBaseFrame = 12;
constexpr int kImuQuatBlock = 12;
// Radians times 180, then divided by pi: the order fixes the last bit of every angle.
double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

struct Orientation {
    double w, roll, pitch, yaw;
};

Orientation orientation_from_vector_part(double x, double y, double z) {
    const double t = 1.0 - x * x - y * y - z * z;
    const double w = t > 0.0 ? std::sqrt(t) : 0.0;  // NaN compares false: w = 0
    const double roll = degrees(std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y)));
    const double s = std::max(-1.0, std::min(1.0, 2.0 * (w * y - z * x)));
    const double pitch = degrees(std::asin(s));
    const double yaw = degrees(std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z)));
    return {w, roll, pitch, yaw};
}

Sample derived_from(const Sample& x, int channel, double value) {
    Sample s;
    s._channelIndex = channel;
    s._data = value;
    s._sampleIndex = x._sampleIndex;
    s._absTimeStampInSec = x._absTimeStampInSec;
    s._isLost = x._isLost;
    return s;
}

}  // namespace

bool DeviceSessionDataCtx::_has_complete_imu_packet(std::span<const uint8_t> data, const SignalBatch& signal_batch_ref,
                                                    const SignalBatch* signal_batch_quat, int dataOffset) {
    const int64_t frame = kImuBaseFrame + (signal_batch_quat ? kImuQuatBlock : 0);
    return static_cast<int64_t>(data.size()) == int64_t{dataOffset} + int64_t{signal_batch_ref._packageSampleCount} * frame;
}

void DeviceSessionDataCtx::_derive_orientation(SignalBatch& quat, SignalBatch& euler) {
    auto& q = quat._channelSamples;
    auto& e = euler._channelSamples;
    if (q.size() < 4) return;
    while (e.size() < 3) e.push_back(_object_pool->acquire_channel());
    // Every quaternion sample without its w gets one: the package's own samples and
    // any lost placeholders the gate put in front of them, so all channels stay level.
    const size_t have = q[0].size();
    const size_t want = std::min({q[1].size(), q[2].size(), q[3].size()});
    for (size_t i = have; i < want; ++i) {
        try {
            const Sample& sx = q[1][i];
            const Orientation o = orientation_from_vector_part(sx._data, q[2][i]._data, q[3][i]._data);
            q[0].push_back(derived_from(sx, 0, o.w));
            e[0].push_back(derived_from(sx, 0, o.roll));
            e[1].push_back(derived_from(sx, 1, o.pitch));
            e[2].push_back(derived_from(sx, 2, o.yaw));
        } catch (const std::exception&) {
            _log.exception(TAG, "Unexpected error");
        }
    }
}

bool DeviceSessionDataCtx::_process_imu_samples(std::span<const uint8_t> data, ParsedQueue& buf,
                                                const ErrorCallback& on_error_callback) {
    SignalBatch* acc = signalBatchs[SIGNAL_KIND_ACC].get();
    SignalBatch* gyro = signalBatchs[SIGNAL_KIND_GYRO].get();
    if (acc == nullptr || gyro == nullptr) return false;
    const bool with_quat = isContainQAT6.load();
    SignalBatch* quat = with_quat ? signalBatchs[SIGNAL_KIND_QUATERNION].get() : nullptr;
    SignalBatch* euler = with_quat ? signalBatchs[SIGNAL_KIND_EULER].get() : nullptr;
    if (with_quat && (quat == nullptr || euler == nullptr)) return false;

    if (!_has_complete_imu_packet(data, *acc, quat, kImuFrameOffset)) {
        if (on_error_callback) on_error_callback("Incomplete IMU packet received");
        return false;
    }
    const int gap = with_quat ? 18 : 6;
    bool ok = checkReadSamples(data, *acc, 3, gap, on_error_callback) != ReadSamplesResult::Error;
    ok = checkReadSamples(data, *gyro, 9, gap, on_error_callback) != ReadSamplesResult::Error && ok;
    if (with_quat) ok = checkReadSamples(data, *quat, 15, 12, on_error_callback) != ReadSamplesResult::Error && ok;
    _forward_imu_blocks(&buf);
    return ok;
}

// The gate's answer does not say what its slot received: a repeat can follow the commit of
// parked packages, and an error part of a call's decoding. So every block moves on with
// whatever its slot holds, the orientation derived for each quaternion sample still without
// it, and the channels of one sample stay together.
void DeviceSessionDataCtx::_forward_imu_blocks(ParsedQueue* buf) {
    SignalBatch* acc = signalBatchs[SIGNAL_KIND_ACC].get();
    SignalBatch* gyro = signalBatchs[SIGNAL_KIND_GYRO].get();
    const bool with_quat = isContainQAT6.load();
    SignalBatch* quat = with_quat ? signalBatchs[SIGNAL_KIND_QUATERNION].get() : nullptr;
    SignalBatch* euler = with_quat ? signalBatchs[SIGNAL_KIND_EULER].get() : nullptr;
    if (quat != nullptr && euler != nullptr) {
        while (euler->_channelSamples.size() < 3) euler->_channelSamples.push_back(_object_pool->acquire_channel());
        _derive_orientation(*quat, *euler);
    } else {
        quat = euler = nullptr;
    }
    const bool aggregate = _get_imu_aggregate() != nullptr;
    const std::pair<SignalBatch*, int> blocks[] = {{acc, 0}, {gyro, 3}, {euler, 6}, {quat, 9}};
    for (const auto& [slot, agg_channel_offset] : blocks) {
        if (slot == nullptr) continue;
        _copy_to_imu_aggregate(*slot, agg_channel_offset);
        if (aggregate)
            _recycle_pending_samples(*slot);
        else if (buf != nullptr)
            sendSignalBatch(*slot, *buf);  // without a queue (the stream's end) the slots' own tails take them
    }
    if (buf != nullptr) _send_imu_aggregate(*buf);
}

void DeviceSessionDataCtx::_release_parked_imu() {
    // The accelerometer's slot serves the accelerometer's own packages too: only the combined
    // packages' blocks are taken here, the rest by the gate's release.
    const auto parked_imu = [&](const SignalBatch* slot) {
        const auto it = slot ? _pending_packages.find(slot) : _pending_packages.end();
        return it != _pending_packages.end() && !it->second.empty() && !it->second.front().data.empty() &&
               (it->second.front().data[0] & 0x7F) == static_cast<int>(SignalKind::NTF_IMU);
    };
    SignalBatch* slots[] = {signalBatchs[SIGNAL_KIND_ACC].get(), signalBatchs[SIGNAL_KIND_GYRO].get(),
                            isContainQAT6.load() ? signalBatchs[SIGNAL_KIND_QUATERNION].get() : nullptr};
    if (slots[0] == nullptr || slots[1] == nullptr) return;
    if (std::none_of(std::begin(slots), std::end(slots), parked_imu)) return;
    for (SignalBatch* slot : slots) {
        if (!parked_imu(slot)) continue;
        try {
            _release_parked(*slot);
        } catch (const std::exception&) {
            _log.exception(TAG, "Unexpected error");  // what it decoded before failing still goes on
        }
    }
    _forward_imu_blocks(nullptr);
}

SignalBatchPtr DeviceSessionDataCtx::_get_imu_aggregate() {
    if (!isNewEMG.load()) return nullptr;
    if (_signal_batch_imu) return _signal_batch_imu;
    const SignalBatch* acc = signalBatchs[SIGNAL_KIND_ACC].get();
    if (acc == nullptr || acc->_channelCount <= 0) return nullptr;
    auto agg = std::make_shared<SignalBatch>();
    agg->_deviceMac = deviceMac;
    agg->_signalKind = SignalKind::NTF_IMU;
    agg->_sampleRate = acc->_sampleRate;
    agg->_channelCount = isContainQAT6.load() ? 13 : 6;
    agg->_minPackageSampleCount = acc->_minPackageSampleCount;
    agg->_packageSampleCount = acc->_packageSampleCount;
    agg->_resolutionBits = 0;
    agg->_resolutionSigned = 1;
    agg->_channelMask = 0xFF;
    agg->K_ = 1.0;
    agg->clear();
    _signal_batch_imu = agg;
    return agg;
}

void DeviceSessionDataCtx::_copy_to_imu_aggregate(const SignalBatch& source, int channel_offset) {
    const SignalBatchPtr agg = _get_imu_aggregate();
    if (!agg) return;
    auto& lists = agg->_channelSamples;
    while (lists.size() < static_cast<size_t>(std::max(agg->_channelCount, 0))) lists.push_back(_object_pool->acquire_channel());
    for (size_t c = 0; c < source._channelSamples.size(); ++c) {
        // A source wider than its range in the aggregate (only possible when the
        // quaternion flag changed after the aggregate was made) is refused.
        auto& dest = lists.at(static_cast<size_t>(channel_offset) + c);
        const int channel = channel_offset + static_cast<int>(c);
        for (const Sample& s : source._channelSamples[c]) {
            Sample copy = s;
            copy._channelIndex = channel;
            dest.push_back(copy);
        }
    }
    agg->_lostPackageCount = source._lostPackageCount;
}

void DeviceSessionDataCtx::_send_imu_aggregate(ParsedQueue& buf) {
    const SignalBatchPtr agg = _get_imu_aggregate();
    if (agg) sendSignalBatch(*agg, buf);
}

}  // namespace sensor
