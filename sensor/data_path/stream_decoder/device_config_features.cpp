// Feature tests, the subscription mask and the two transfers that bracket an
// initialisation attempt.
#include <stdexcept>

#include "sensor/data_path/stream_decoder/device_client.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/vorlix/protocol.h"

namespace sensor {

// Turns the feature bits reported by the device into the subscription mask for its data.
// initDataTransfer(true) fetches and stores featureMap, the feature tests each read a bit of it,
// _buildNotifyDataFlag combines them with the notify_map switches into notifyDataFlag, and
// initDataTransfer(false) sends that mask. The order matters: a mask built before the fetch
// reflects the previous featureMap.
bool DeviceSessionDataCtx::_feature(FeatureMaps bit) const {
    return (featureMap.load() & static_cast<uint64_t>(bit)) != 0;
}

bool DeviceSessionDataCtx::hasGEST() const { return _feature(FeatureMaps::QRD_FEAT_GEST); }
bool DeviceSessionDataCtx::hasEMG() const { return _feature(FeatureMaps::QRD_FEAT_EMG); }
bool DeviceSessionDataCtx::hasEEG() const { return _feature(FeatureMaps::QRD_FEAT_EEG); }
bool DeviceSessionDataCtx::hasECG() const { return _feature(FeatureMaps::QRD_FEAT_ECG); }
bool DeviceSessionDataCtx::hasImpedance() const { return _feature(FeatureMaps::QRD_FEAT_IMPEDANCE); }
bool DeviceSessionDataCtx::hasIMU() const { return _feature(FeatureMaps::QRD_FEAT_IMU); }
bool DeviceSessionDataCtx::hasBrth() const { return _feature(FeatureMaps::QRD_FEAT_BRTH); }
bool DeviceSessionDataCtx::hasMagAngle() const { return _feature(FeatureMaps::QRD_FEAT_MAGANG); }
bool DeviceSessionDataCtx::hasConcatBLE() const { return _feature(FeatureMaps::QRD_FEAT_CONCAT_BLE); }
bool DeviceSessionDataCtx::hasPPG() const { return _feature(FeatureMaps::QRD_FEAT_PPG); }
bool DeviceSessionDataCtx::hasEuler() const { return _feature(FeatureMaps::QRD_FEAT_EULER); }
bool DeviceSessionDataCtx::hasQuat() const { return _feature(FeatureMaps::QRD_FEAT_QUAT); }
bool DeviceSessionDataCtx::hasAcc() const { return _feature(FeatureMaps::QRD_FEAT_ACC); }
bool DeviceSessionDataCtx::hasGyro() const { return _feature(FeatureMaps::QRD_FEAT_GYRO); }

// Builds the mask from zero in a local and stores it once, so switched-off kinds drop out and
// other threads see no half-built value. Nothing is sent to the device here.
void DeviceSessionDataCtx::_buildNotifyDataFlag() {
    using namespace vorlix;
    // One row ties a feature test to a switch and a mask bit. Row order has no effect, since the
    // bits are ORed together.
    struct Rule {
        bool (DeviceSessionDataCtx::*has)() const;
        const char* key;  // null: the feature alone decides
        uint32_t bit;
    };
    static const Rule kRules[] = {
        {&DeviceSessionDataCtx::hasConcatBLE, nullptr, DNF_CONCAT_BLE},
        {&DeviceSessionDataCtx::hasEMG, "NTF_EMG", EMG_RAW},
        {&DeviceSessionDataCtx::hasGEST, "NTF_GEST", DNF_TYPE_GEST_EXT},
        {&DeviceSessionDataCtx::hasEEG, "NTF_EEG", DNF_EEG},
        {&DeviceSessionDataCtx::hasECG, "NTF_ECG", DNF_ECG},
        {&DeviceSessionDataCtx::hasImpedance, "NTF_IMPEDANCE", DNF_IMPEDANCE},
        {&DeviceSessionDataCtx::hasBrth, "NTF_BRTH", DNF_BRTH},
        {&DeviceSessionDataCtx::hasIMU, "NTF_IMU", DNF_IMU},
        {&DeviceSessionDataCtx::hasEuler, "NTF_VORLIX_EULER", EULERANGLE},
        {&DeviceSessionDataCtx::hasQuat, "NTF_VORLIX_QUAT", QUATERNION},
        {&DeviceSessionDataCtx::hasAcc, "NTF_VORLIX_ACC", ACCELERATE},
        {&DeviceSessionDataCtx::hasGyro, "NTF_VORLIX_GYRO", GYROSCOPE},
        {&DeviceSessionDataCtx::hasPPG, "NTF_PPG", DNF_PPG},
        {&DeviceSessionDataCtx::hasMagAngle, "NTF_MAG_ANGLE", DNF_MAG_ANGLE_EXT},
    };
    uint64_t mask = 0;
    for (const auto& rule : kRules) {
        // The feature is tested first: a switch left on for something the device lacks adds no
        // bit.
        if (!(this->*rule.has)()) continue;
        // With hasPPG true, NTF_PPG off and NTF_SPO2 on, this gives false, the next test turns it
        // true and DNF_PPG is set.
        bool on = rule.key == nullptr || notify_map.is_on(rule.key);
        // PPG and SpO2 share one bit.
        if (!on && rule.bit == DNF_PPG) on = notify_map.is_on("NTF_SPO2");
        if (on) mask |= rule.bit;
    }
    notifyDataFlag.store(mask);
}

// The result is the feature map or the subscription mask, depending on the argument. Errors from
// the client pass through to the caller.
asio::awaitable<uint64_t> DeviceSessionDataCtx::initDataTransfer(bool isGetFeature) {
    if (!vorlix) throw std::runtime_error("no device client");
    if (isGetFeature) {
        // Stored after the answer arrives, so a failed request leaves the previous map in place.
        featureMap.store(co_await vorlix->get_feature_map());
        co_return featureMap.load();
    }
    // Passes false for marks_stream, so unlike the write in start_streaming this one is not marked
    // as the universal stream's start or stop.
    co_await vorlix->set_subscription(notifyDataFlag.load(), nullptr, false);
    co_return notifyDataFlag.load();
}

}  // namespace sensor
