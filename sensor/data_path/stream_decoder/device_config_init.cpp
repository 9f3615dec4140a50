// Device initialisation: the retrying driver, one attempt, and the device
// information fetch.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "kelvana/device_enums.h"
#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/data_ctx_internal.h"
#include "sensor/data_path/stream_decoder/device_client.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/datapath_text.h"
#include "sensor/data_path/stream_decoder/sample_codec.h"
#include "sensor/base/utf8_text/utf8_text.h"
#include "sensor/data_path/vorlix/protocol.h"

namespace sensor {

namespace {

// Takes a connected device to decodable streams. init admits one caller at a time and repeats
// _init_once, which reads the device's identity, has the initialiser of each supported kind fill
// its slot, and finally hands the replay configuration to the client. The order carries meaning:
// isNewEMG is settled from the name before the EMG, gesture and motion setups read it, and
// impedance follows the electrode kinds it sums up. The attempt keeps a private DeviceInfo and
// publishes it wherever a later step reads or extends the shared record.
const char* const kOldEmgPrefixes[] = {"vorlix", "Tovra", "TLX-", "ZAQE-", "Mostel"};

// The ATT protocol's MTU before any exchange; less the 3 header bytes of a notification it leaves
// 20 for data.
constexpr int kDefaultAttMtu = 23;

bool host_is_linux() {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

}  // namespace

asio::awaitable<std::shared_ptr<DeviceInfo>> DeviceSessionDataCtx::fetchDeviceInfo() {
    if (!vorlix) throw std::runtime_error("no device client");
    // The coroutine holds its own reference, so the client outlives the suspensions below even if
    // the member is reset meanwhile.
    auto client = vorlix;
    if (!client->has_link()) throw std::runtime_error("device client has no link");
    auto info = std::make_shared<DeviceInfo>();
    // The MTU reported on Linux is not the negotiated one, so it is left out there.
    info->MTUSize = host_is_linux() ? 0 : client->mtu_size();
    // Without link parameters the three fields keep their defaults, and the fetch goes on.
    if (auto params = client->link_parameters()) {
        info->ConnectionIntervalMs = static_cast<double>(params->connection_interval);
        info->PeripheralLatency = static_cast<int>(params->peripheral_latency);
        info->SupervisionTimeoutMs = static_cast<int>(params->supervision_timeout);
    }
    // The device's own bytes: a name that is not UTF-8 would fail the serialisation of
    // every batch that carries it.
    info->DeviceName = utf8_replacing_invalid(co_await client->get_device_name());
    info->ModelName = utf8_replacing_invalid(co_await client->get_model_number());
    info->HardwareVersion = utf8_replacing_invalid(co_await client->get_hardware_revision());
    info->FirmwareVersion = utf8_replacing_invalid(co_await client->get_firmware_revision());
    co_return info;
}

// A plain stream sends each package in one notification, which holds at most MTU - 3
// bytes: a longer package arrives cut short and every one of them is refused. Said once at
// init. (A reported MTU of the default 23 on Linux may predate the exchange: trusted only
// when it was negotiated up, or elsewhere.)
void DeviceSessionDataCtx::_warn_if_packages_exceed_mtu() {
    if (!vorlix || isUniversalStream.load() || hasConcatBLE()) return;
    const int mtu = vorlix->mtu_size();
    if (mtu < kDefaultAttMtu || (host_is_linux() && mtu == kDefaultAttMtu)) return;
    // An MTU of 247, for example, leaves 244 bytes for a package.
    const int room = mtu - 3;
    for (const int type : {SIGNAL_KIND_EEG, SIGNAL_KIND_ECG, SIGNAL_KIND_EMG, SIGNAL_KIND_BRTH}) {
        const auto s = slot(type);
        if (!s || s->_packageSampleCount <= 0 || s->_channelCount <= 0) continue;
        // One leading byte, the package index, then sample width times present channels times
        // samples. With a 2-byte index, 3-byte samples, 8 channels and 10 samples that is 1 + 2 +
        // 240 = 243, which still fits an MTU of 247. The 64-bit factor comes first so that the
        // product is not computed in int.
        const int64_t bytes = 1 + std::max(s->_packageIndexLength, 0) +
                              int64_t{sample_width_for_length(s->_resolutionBits)} *
                                  present_channel_count(s->_channelMask, s->_channelCount) * s->_packageSampleCount;
        if (bytes > room)
            _log.w(TAG, fmt::format("MTU {} too small for {} packages: {} bytes each, at most {} fit in a notification",
                                    mtu, signal_kind_text(s->_signalKind), bytes, room));
    }
}

asio::awaitable<bool> DeviceSessionDataCtx::init(int packageCount) {
    // Test and set are one step, so of two simultaneous callers one proceeds and the other gets
    // false at once, without waiting. As _init_once returns true or throws, false has no other
    // meaning here.
    if (_is_initing.exchange(true)) co_return false;
    // The coroutine can leave by return, by a rethrown error or by cancellation, so lowering the
    // flag is left to a guard.
    detail::ClearOnExit initing{_is_initing};
    std::exception_ptr last_error;
    for (int attempt = 1; attempt <= INIT_MAX_ATTEMPTS; ++attempt) {
        if (attempt > 1) {
            // Checked from the second attempt on, where last_error is certain to be set: the
            // caller then sees the real failure of the previous attempt instead of one caused by
            // the dead link.
            if (!vorlix || !vorlix->has_link() || !vorlix->is_connected()) {
                _log.w(TAG, "init aborted: link disconnected, stop retrying");
                std::rethrow_exception(last_error);
            }
        }
        try {
            co_return co_await _init_once(packageCount);
        } catch (const std::exception& e) {
            // Cancellation leaves at once; counted as a failed attempt, it would be answered with
            // a retry.
            if (is_cancellation(std::current_exception())) throw;
            // Kept for later because co_await is not permitted inside a handler: the pause has to
            // happen after this block.
            last_error = std::current_exception();
            _log.w(TAG, "init attempt " + std::to_string(attempt) + "/" + std::to_string(INIT_MAX_ATTEMPTS) +
                            " failed: " + e.what());
        }
        if (attempt < INIT_MAX_ATTEMPTS) co_await _clock.sleep(_clock.limits.init_retry_delay);
    }
    std::rethrow_exception(last_error);
}

asio::awaitable<bool> DeviceSessionDataCtx::_init_once(int packageCount) {
    // The attempt fills a record of its own and publishes copies of it, so a record that
    // another thread holds is never written.
    std::shared_ptr<DeviceInfo> info;
    // info is captured by reference because the IMU step replaces it, and publish must copy
    // whichever record is current.
    auto publish = [this, &info] { _device_info.store(std::make_shared<DeviceInfo>(*info)); };
    try {
        // Lowered for the whole attempt, so a repeated init does not look complete on the strength
        // of an earlier one.
        _init_completed.store(false);

        info = co_await fetchDeviceInfo();
        // Published this early because the gesture setup reads the model name from device_info(),
        // and the error text below takes its device name from there.
        publish();

        co_await initDataTransfer(true);

        // A device counts as new unless its name starts with a listed prefix. rfind(prefix, 0) can
        // match at position 0 only and respects case, so "TLX-7" is old while "my TLX-7" is new.
        // Devices with concatenated framing are new whatever their name.
        bool new_emg = true;
        if (!hasConcatBLE()) {
            for (const char* prefix : kOldEmgPrefixes) {
                if (info->DeviceName.rfind(prefix, 0) == 0) {
                    new_emg = false;
                    break;
                }
            }
        }
        isNewEMG.store(new_emg);

        if (!new_emg) filter_map.clear();  // older devices have no firmware filters

        const bool gesture_only = hasGEST() && !hasEMG();
        // RFSTAR chips, gesture-only devices and devices with PPG keep their motion notification
        // settings; the rest have them switched off.
        if (_chip_type.load() != BLEChipType::RFSTAR && !gesture_only && !hasPPG())
            for (const char* key : detail::kMotionNotifyKeys) notify_map.set(key, "OFF");

        if (hasConcatBLE()) notifyDataFlag.fetch_or(vorlix::DNF_CONCAT_BLE);

        // Reads the rate back from the slot, so the device information agrees with what the
        // decoder uses. Call it only after the kind's initialiser has stored that slot.
        auto rate_of = [this](int type) { return detail::saturating_int(slot(type)->_sampleRate); };
        if (hasEMG()) {
            info->EmgChannelCount = co_await initEMG(packageCount);
            info->EmgSampleRate = rate_of(SIGNAL_KIND_EMG);
            info->EmgMaxSampleRate = _emg_max_sample_rate.load();
            publish();  // the gesture setup reads the EMG rate from it
        }
        if (hasGEST()) co_await initGesture(packageCount);
        if (hasEEG()) {
            info->EegChannelCount = co_await initEEG(packageCount);
            info->EegSampleRate = rate_of(SIGNAL_KIND_EEG);
            info->EegMaxSampleRate = _eeg_max_sample_rate.load();
        }
        if (hasECG()) {
            info->EcgChannelCount = co_await initECG(packageCount);
            info->EcgSampleRate = rate_of(SIGNAL_KIND_ECG);
            info->EcgMaxSampleRate = _ecg_max_sample_rate.load();
        }
        if (hasImpedance()) {
            info->ImpeChannelCount = co_await initImpedance(packageCount);
            info->ImpeSampleRate = IMPEDANCE_SAMPLE_RATE;
        }
        if (hasBrth()) {
            info->BrthChannelCount = co_await initBrth(packageCount);
            info->BrthSampleRate = rate_of(SIGNAL_KIND_BRTH);
        }
        if (hasIMU()) {
            // initIMU edits the published record, not this one. Publishing first gives it the
            // fields filled so far; taking its result back afterwards keeps the final publish from
            // overwriting what it added.
            publish();
            co_await initIMU(packageCount);
            info = std::make_shared<DeviceInfo>(*device_info());  // with the IMU fields it added
            info->AccChannelCount = 3;
            info->GyroChannelCount = 3;
            info->AccSampleRate = rate_of(SIGNAL_KIND_ACC);
            info->GyroSampleRate = rate_of(SIGNAL_KIND_GYRO);
            if (isContainQAT6.load()) {
                info->QuatChannelCount = 4;
                info->EulerChannelCount = 3;
                info->QuatSampleRate = rate_of(SIGNAL_KIND_QUATERNION);
                info->EulerSampleRate = rate_of(SIGNAL_KIND_EULER);
            }
        }
        // The separate motion kinds come after the IMU. Euler, acceleration and gyro share its
        // slots and information fields, so on a device reporting both, the fixed layout stored
        // last is the one in force.
        if (hasEuler()) {
            info->EulerChannelCount = co_await initEuler(packageCount);
            info->EulerSampleRate = rate_of(SIGNAL_KIND_EULER);
        }
        if (hasQuat()) {
            info->QuatChannelCount = co_await initVorlixQuat(packageCount);
            info->QuatSampleRate = rate_of(SIGNAL_KIND_VORLIX_QUAT);
        }
        if (hasAcc()) {
            info->AccChannelCount = co_await initVorlixAcc(packageCount);
            info->AccSampleRate = rate_of(SIGNAL_KIND_ACC);
        }
        if (hasGyro()) {
            info->GyroChannelCount = co_await initVorlixGyro(packageCount);
            info->GyroSampleRate = rate_of(SIGNAL_KIND_GYRO);
        }
        if (hasPPG()) {
            info->PpgChannelCount = co_await initPPG(packageCount);
            info->Spo2ChannelCount = 2;
            if (ppgModel.load() == PPGDataMode::SPO2_AND_HR) {
                info->PpgSampleRate = rate_of(SIGNAL_KIND_SPO2);
            } else {
                info->PpgSampleRate = rate_of(SIGNAL_KIND_PPG);
                info->Spo2SampleRate = rate_of(SIGNAL_KIND_SPO2);
            }
        }
        if (hasMagAngle()) {
            info->MagAngleChannelCount = co_await initMagAngle(packageCount);
            info->MagAngleSampleRate = rate_of(SIGNAL_KIND_MAG_ANGLE);
        }
        publish();
        // Reads the package layouts from the slots, so it has to follow the initialisers.
        _warn_if_packages_exceed_mtu();

        _buildNotifyDataFlag();
        if (!isUniversalStream.load()) co_await initDataTransfer(false);

        if (vorlix) {
            try {
                // dump_replay_config reads the slots, the flags and the published record, so it
                // runs once all three are filled. A failure here is logged and init still
                // succeeds, since live decoding does not depend on the written configuration.
                vorlix->write_bin_config(dump_replay_config());
            } catch (const std::exception& e) {
                _log.exception(TAG, std::string("Write bin replay config failed: ") + e.what());
            }
        }
        _init_completed.store(true);
        co_return true;
    } catch (const std::exception& e) {
        // info is still null when the fetch itself failed; the record published before then stays
        // in place.
        if (info) publish();  // an ended attempt keeps what it filled in
        // Passed on unwrapped: inside the runtime_error built below, init could no longer
        // recognise a cancellation and would retry.
        if (is_cancellation(std::current_exception())) throw;
        throw std::runtime_error("Init " + detail::device_name_for_error(device_info()) + " fail: " + e.what());
    }
}

}  // namespace sensor
