// Per-kind parse configuration: each initialiser builds a complete, cleared slot
// record and publishes it with one store, so the decoder sees either the whole old
// configuration or the whole new one.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "kelvana/device_enums.h"
#include "kelvana/device_info.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/data_ctx_internal.h"
#include "sensor/data_path/stream_decoder/device_client.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/vorlix/protocol.h"

namespace sensor {

namespace {

// Gives every signal kind the layout its packages are parsed with. Initialisers that talk to the
// device read its configuration, in some cases write an adjusted one, and pass the values through
// make_slot to set_slot; the armband motion kinds and the magnetic angle take theirs from constant
// rows through store_fixed_slot. Along the way they record capabilities, notification choices and
// flags in the context. isNewEMG and the chip type must be settled beforehand because layouts
// depend on them, and initImpedance needs the EEG, ECG and EMG slots already stored.
struct SlotFields {
    SignalKind kind;
    double rate;
    int resolution_bits;
    int resolution_signed;
    int channel_count;
    uint64_t channel_mask;
    int package_index_length;
    int min_package_sample_count;
    int package_sample_count;
    double k;
};

// Callers fill f by position, and several neighbouring members are plain ints: reordering
// SlotFields would shift values between them without a compile error.
std::shared_ptr<SignalBatch> make_slot(const std::string& mac, const SlotFields& f) {
    auto b = std::make_shared<SignalBatch>();
    b->_deviceMac = mac;
    b->_signalKind = f.kind;
    b->_sampleRate = f.rate;
    b->_resolutionBits = f.resolution_bits;
    b->_resolutionSigned = f.resolution_signed;
    b->_channelCount = f.channel_count;
    b->_channelMask = f.channel_mask;
    b->_packageIndexLength = f.package_index_length;
    b->_minPackageSampleCount = f.min_package_sample_count;
    b->_packageSampleCount = f.package_sample_count;
    b->K_ = f.k;
    b->clear();
    return b;
}

// max_element on an empty range returns the end iterator, which must not be dereferenced, so no
// rates gives 0.
int max_rate(const std::vector<int>& rates) { return rates.empty() ? 0 : *std::max_element(rates.begin(), rates.end()); }

constexpr double kArmbandMotionK = 1.52587890625e-05;  // 2^-16
// 0.47683721504655063 = 4000000 / (2^23 - 1), divided by the new armband's gain of 6.
constexpr double kNewEmgK = 0.47683721504655063 / 6;
// Older armbands: (125000.0 - (-1250000.0)) / gain 1200 / 127.0.
constexpr double kOldEmgK = (125000.0 - -1250000.0) / 1200 / 127.0;
// A single bit, tested against the capability mask in initIMU; it decides whether quaternion and
// Euler slots are set up.
constexpr uint64_t kImuTypeQat6 = 4;

// Armband motion streams and the magnetic angle: fixed layouts, no device traffic.
struct FixedSlot {
    SignalBatchType type;
    SignalKind kind;
    bool armband_rate;  // 40 Hz on new-EMG devices, 50 Hz otherwise; else 40 Hz always
    int resolution_bits;
    int resolution_signed;
    int channel_count;
    // One bit per channel in these rows: 7 for three axes, 15 for the four quaternion components,
    // 1 for the single angle.
    uint64_t channel_mask;
    int package_index_length;
    double k;
};
constexpr FixedSlot kArmbandAcc{SIGNAL_KIND_ACC, SignalKind::NTF_ACC, true, 31, 1, 3, 7, 1, kArmbandMotionK};
constexpr FixedSlot kArmbandGyro{SIGNAL_KIND_GYRO, SignalKind::NTF_GYRO, true, 31, 1, 3, 7, 1, kArmbandMotionK};
constexpr FixedSlot kArmbandQuat{SIGNAL_KIND_VORLIX_QUAT, SignalKind::NTF_QUATERNION, true, 32, 0, 4, 15, 1, 1.0};
constexpr FixedSlot kArmbandEuler{SIGNAL_KIND_EULER, SignalKind::NTF_EULER_DATA, true, 32, 0, 3, 7, 1, 1.0};
constexpr FixedSlot kMagAngle{SIGNAL_KIND_MAG_ANGLE, SignalKind::NTF_MAG_ANGLE_DATA, false, 8, 0, 1, 1, 2, 1.0};

// Returns a copy of the pointer, so a coroutine that stores it keeps the client alive across its
// suspensions.
std::shared_ptr<DeviceClient> require(const std::shared_ptr<DeviceClient>& client) {
    if (!client) throw std::runtime_error("no device client");
    return client;
}

}  // namespace

// ---- EEG, ECG, breathing ----------------------------------------------------------

asio::awaitable<int> DeviceSessionDataCtx::initEEG(int packageCount) {
    auto client = require(vorlix);
    // The configuration says how the device is set now, the capability what it could do: rate,
    // mask and batch length come from the first, channel count and selectable rates from the
    // second.
    const auto config = co_await client->get_eeg_raw_data_config();
    const auto cap = co_await client->get_eeg_raw_data_cap();
    {
        auto rates = vorlix::decode_cap_fs_bitmask(cap.fs);
        // The maximum has to be taken here, before the list is moved into the member.
        _eeg_max_sample_rate.store(max_rate(rates));
        // get_eeg_sample_rate_options reads the list under this same mutex.
        std::lock_guard lock(_decode_mutex);
        _eeg_supported_sample_rates = std::move(rates);
    }
    // packageCount becomes the minimum sample count, while config.batch_len is the number of
    // samples in one package. The samples are signed and follow a 2-byte index.
    auto slot_record = make_slot(deviceMac, {SignalKind::NTF_EEG, config.fs, config.resolution, 1, cap.channel_count,
                                             config.channel_mask, 2, packageCount, config.batch_len, config.K});
    set_slot(SIGNAL_KIND_EEG, slot_record);
    co_return slot_record->_channelCount;
}

asio::awaitable<int> DeviceSessionDataCtx::initECG(int packageCount) {
    auto client = require(vorlix);
    const auto config = co_await client->get_ecg_raw_data_config();
    // The capability query is optional for ECG: if it fails, the slot is still built from the
    // configuration alone.
    bool cap_read = false;
    try {
        const auto cap = co_await client->get_ecg_raw_data_cap();
        auto rates = vorlix::decode_cap_fs_bitmask(cap.fs);
        _ecg_max_sample_rate.store(max_rate(rates));
        std::lock_guard lock(_decode_mutex);
        _ecg_supported_sample_rates = std::move(rates);
        cap_read = true;
    } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
    }
    if (!cap_read) {
        // Empties what an earlier init may have stored, so rates of a previous reading are not
        // offered again.
        std::lock_guard lock(_decode_mutex);
        _ecg_supported_sample_rates.clear();
        _ecg_max_sample_rate.store(0);
        _log.d(TAG, "get_ecg_raw_data_cap not supported");
    }
    auto slot_record = make_slot(deviceMac, {SignalKind::NTF_ECG, config.fs, config.resolution, 1, 1,
                                             config.channel_mask, 2, packageCount, config.batch_len, config.K});
    set_slot(SIGNAL_KIND_ECG, slot_record);
    co_return 1;
}

asio::awaitable<int> DeviceSessionDataCtx::initBrth(int /*packageCount*/) {
    auto client = require(vorlix);
    const auto config = co_await client->get_brth_raw_data_config();
    // Breathing ignores the caller's packageCount and keeps the minimum sample count at 1.
    set_slot(SIGNAL_KIND_BRTH, make_slot(deviceMac, {SignalKind::NTF_BRTH, config.fs, config.resolution, 1, 1,
                                                     config.channel_mask, 2, 1, config.batch_len, config.K}));
    co_return 1;
}

// ---- EMG, gesture, impedance --------------------------------------------------------

asio::awaitable<int> DeviceSessionDataCtx::initEMG(int packageCount) {
    auto client = require(vorlix);
    auto config = co_await client->get_emg_raw_data_config();
    const bool new_emg = isNewEMG.load();
    // Zeroed first, so older armbands and new ones without the capability reply both report 0 and
    // not a leftover value.
    _emg_max_sample_rate.store(0);
    if (new_emg) {
        bool cap_read = false;
        try {
            const auto cap = co_await client->get_emg_raw_data_cap();
            _emg_max_sample_rate.store(detail::saturating_int(cap.fs));
            cap_read = true;
        } catch (const std::exception& e) {
            if (is_cancellation(std::current_exception())) throw;
        }
        if (!cap_read) _log.d(TAG, "get_emg_raw_data_cap not supported");
    }
    // Takes the mask and batch length as the device reported them, so it must stand before config
    // is overwritten below. The rate is fixed at 500 and has to agree with the HZ_500 sent to the
    // device.
    SlotFields fields{SignalKind::NTF_EMG, 500, 0, 1, 8, config.channel_mask, 2, packageCount, config.batch_len, 0};
    if (new_emg) {
        fields.package_index_length = 2;
        fields.resolution_bits = 0;  // the 16-bit compressed sample form
        fields.k = kNewEmgK;
    } else {
        // Older armbands number their packages with one byte and send 7-bit samples.
        fields.package_index_length = 1;
        fields.resolution_bits = 7;
        fields.k = kOldEmgK;
    }
    config.resolution = 8;
    config.fs = vorlix::SamplingRate::HZ_500;
    config.channel_mask = 255;
    config.batch_len = 128;
    if (new_emg) {
        // EMG sits in bit 1 and gesture in bit 0. Both on gives 3, EMG alone 2; gesture without
        // EMG gives 0, because the gesture bit is granted only alongside the EMG bit.
        const int emg_bit = notify_map.is_on("NTF_EMG") ? 1 : 0;
        const int gest_bit = emg_bit && notify_map.is_on("NTF_GEST") ? 1 : 0;
        co_await client->set_function_switch((emg_bit << 1) | gest_bit);
        co_await _clock.sleep(_clock.limits.emg_switch_pause);
    }
    co_await client->set_emg_raw_data_config(config);
    co_await client->set_package_id(true);
    // New armbands send fixed-size packages whatever the configuration says.
    if (new_emg) fields.package_sample_count = hasConcatBLE() ? 15 : 8;
    auto slot_record = make_slot(deviceMac, fields);
    set_slot(SIGNAL_KIND_EMG, slot_record);
    // On this chip gesture notifications go off, and the motion ones too unless the device has
    // PPG.
    if (new_emg && _chip_type.load() == BLEChipType::ZAQ) {
        notify_map.set("NTF_GEST", "OFF");
        if (!hasPPG())
            for (const char* key : detail::kMotionNotifyKeys) notify_map.set(key, "OFF");
    }
    co_return slot_record->_channelCount;
}

asio::awaitable<int> DeviceSessionDataCtx::initGesture(int /*packageCount*/) {
    // _init_once publishes the record right after the EMG setup so that the rate read here is the
    // current one.
    auto info = device_info();
    if (!info) throw std::runtime_error("device information not read");
    const bool new_emg = isNewEMG.load();
    double emg_rate = info->EmgSampleRate;
    // Without an EMG rate a new armband gets no gesture slot and reports 0 channels; an older one
    // is assumed to run at 500.
    if (emg_rate <= 0) {
        if (new_emg) co_return 0;
        emg_rate = 500;
    }
    double rate;
    if (new_emg) {
        // Gesture results are spaced in EMG samples, one per 32: at 500 Hz that is 15.625 per
        // second.
        rate = emg_rate / 32.0;
    } else {
        std::string model;
        // Blanks are dropped and letters lowered, so "Vorlix Pro" matches and gets 500 / 16 =
        // 31.25, while other older models get 40. The cast to unsigned char matters because
        // tolower is undefined for the negative values that bytes above 127 can have.
        for (char ch : info->ModelName)
            if (ch != ' ') model.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
        rate = model.find("vorlixpro") != std::string::npos ? emg_rate / 16.0 : 40.0;
    }
    SlotFields fields{SignalKind::NTF_GEST, rate, 0, 0, 1, 1, 2, 1, 1, 1.0};
    if (!new_emg) {
        fields.package_index_length = 1;
        co_await require(vorlix)->set_package_id(true);
        // On these devices a live EMG stream excludes the gesture stream.
        if (hasEMG() && notify_map.is_on("NTF_EMG")) notify_map.set("NTF_GEST", "OFF");
    }
    set_slot(SIGNAL_KIND_GEST, make_slot(deviceMac, fields));
    co_return 1;
}

asio::awaitable<int> DeviceSessionDataCtx::initImpedance(int /*packageCount*/) {
    // Reads the slots of the three electrode kinds, so their initialisers must have run; with a
    // total of zero, no impedance slot is stored.
    const auto eeg = slot(SIGNAL_KIND_EEG), ecg = slot(SIGNAL_KIND_ECG), emg = slot(SIGNAL_KIND_EMG);
    const int channel_count = eeg->_channelCount + ecg->_channelCount + emg->_channelCount;
    if (channel_count <= 0) co_return 0;
    // The rate the packages arrive at, which the samples' times are counted in; not the
    // electrode kinds' rate.
    const double rate = IMPEDANCE_SAMPLE_RATE;
    // One bit at the last channel's position (not the mask of all channels).
    const uint64_t mask = channel_count <= 64 ? (uint64_t{1} << (channel_count - 1)) : 0;
    set_slot(SIGNAL_KIND_IMPEDANCE,
             make_slot(deviceMac, {SignalKind::NTF_IMPEDANCE, rate, 0, 0, channel_count, mask, 2, 1, 1, 1.0}));
    co_return channel_count;
}

// ---- motion kinds -------------------------------------------------------------------

asio::awaitable<int> DeviceSessionDataCtx::initIMU(int /*packageCount*/) {
    _log.d(TAG, "initIMU(...)");
    const bool zaq = _chip_type.load() == BLEChipType::ZAQ;
    const int batch_len = zaq ? 2 : 1;
    // Cleared before the early returns, so a flag from an earlier init cannot outlive a failed
    // one.
    isContainQAT6.store(false);
    if (!hasIMU()) {
        _log.w(TAG, "IMU not supported");
        co_return -1;
    }
    auto client = require(vorlix);
    const auto cap = co_await client->get_imu_cap_data_config();
    if ((cap.channel_mask & kImuTypeQat6) == kImuTypeQat6) isContainQAT6.store(true);
    ImuRawDataConfig cfg;
    cfg.channel_count = static_cast<int>(cap.channel_mask);  // the mask itself, in that field
    cfg.fs = cap.fs;
    cfg.batch_len = batch_len;
    co_await client->set_imu_raw_data_config(cfg);
    // The slots are built from what the device reports back, not from what was requested, so a
    // rate or batch length it adjusted still decodes correctly. Without a reply no slot is touched
    // and the result is -1.
    const auto readback = co_await client->get_imu_raw_data_config();
    if (!readback) co_return -1;
    const bool new_emg = isNewEMG.load();
    const bool qat6 = isContainQAT6.load();
    // Older armbands are taken to run at 50 whatever the reply says.
    const double rate = new_emg ? readback->fs : 50;
    const int psc = readback->batch_len;
    set_slot(SIGNAL_KIND_ACC,
             make_slot(deviceMac, {SignalKind::NTF_ACC, rate, 16, 1, 3, 255, 2, batch_len, psc, readback->accK}));
    set_slot(SIGNAL_KIND_GYRO,
             make_slot(deviceMac, {SignalKind::NTF_GYRO, rate, 16, 1, 3, 255, 2, batch_len, psc, readback->gyroK}));
    if (qat6) {
        set_slot(SIGNAL_KIND_QUATERNION,
                 make_slot(deviceMac, {SignalKind::NTF_QUATERNION, rate, 31, 1, 4, 14, 2, batch_len, psc, QUAT_SCALE}));
        set_slot(SIGNAL_KIND_EULER,
                 make_slot(deviceMac, {SignalKind::NTF_EULER_DATA, rate, 0, 1, 3, 7, 0, batch_len, psc, 1.0}));
    }
    // Three acceleration and three gyro channels make 6; four quaternion and three Euler channels
    // bring it to 13.
    const int aggregate_channels = qat6 ? 13 : 6;
    if (new_emg) {
        auto aggregate = make_slot(deviceMac, {SignalKind::NTF_IMU, rate, 0, 1, aggregate_channels, 255, 2,
                                               batch_len, psc, 1.0});
        {
            // The aggregate lives in a member of its own, outside the slot table, so the lock is
            // taken here directly and not through set_slot.
            std::lock_guard lock(_decode_mutex);
            _signal_batch_imu = aggregate;
        }
    }
    // The IMU data flag is withheld in one case: this chip with EEG and without PPG.
    if (!(zaq && hasEEG() && !hasPPG())) notifyDataFlag.fetch_or(vorlix::DNF_IMU);
    // Changes the shared record, which is why _init_once publishes its own copy before this call
    // and takes the result back after it.
    detail::update_device_info(*this, [&](DeviceInfo& info) {
        if (new_emg) {
            info.ImuChannelCount = aggregate_channels;
            info.ImuSampleRate = rate;
        }
        info.AccChannelCount = 3;
        info.GyroChannelCount = 3;
        info.AccSampleRate = rate;
        info.GyroSampleRate = rate;
        if (qat6) {
            info.QuatChannelCount = 4;
            info.EulerChannelCount = 3;
            info.QuatSampleRate = rate;
            info.EulerSampleRate = rate;
        }
    });
    co_return readback->channel_count;
}

namespace {

// Stores a constant row as a slot with one sample per package. The rate is picked from isNewEMG at
// the time of the call, so a later change of that flag does not reach slots already stored.
template <typename Ctx>
int store_fixed_slot(Ctx& ctx, const FixedSlot& f) {
    const double rate = f.armband_rate ? (ctx.isNewEMG.load() ? 40.0 : 50.0) : 40.0;
    auto record = make_slot(ctx.deviceMac, {f.kind, rate, f.resolution_bits, f.resolution_signed, f.channel_count,
                                            f.channel_mask, f.package_index_length, 1, 1, f.k});
    ctx.set_slot(f.type, record);
    return record->_channelCount;
}

}  // namespace

asio::awaitable<int> DeviceSessionDataCtx::initVorlixAcc(int) { co_return store_fixed_slot(*this, kArmbandAcc); }
asio::awaitable<int> DeviceSessionDataCtx::initVorlixGyro(int) { co_return store_fixed_slot(*this, kArmbandGyro); }
// Has a slot position of its own, so it can exist beside the IMU quaternion, whereas the
// acceleration, gyro and Euler rows write to the positions that initIMU uses.
asio::awaitable<int> DeviceSessionDataCtx::initVorlixQuat(int) { co_return store_fixed_slot(*this, kArmbandQuat); }
asio::awaitable<int> DeviceSessionDataCtx::initEuler(int) { co_return store_fixed_slot(*this, kArmbandEuler); }
asio::awaitable<int> DeviceSessionDataCtx::initMagAngle(int) { co_return store_fixed_slot(*this, kMagAngle); }

// ---- PPG and SpO2 ---------------------------------------------------------------------

asio::awaitable<int> DeviceSessionDataCtx::initPPG(int packageCount) {
    auto client = require(vorlix);
    auto config = co_await client->get_ppg_raw_data_config();
    // Only mode, period and rate are replaced; the rest of the configuration returns to the device
    // as it was read, including the batch length used for the slot.
    config.mode = static_cast<int>(ppgModel.load());
    config.period = 1;
    config.fs = 50;
    co_await client->set_ppg_raw_data_config(config);
    set_slot(SIGNAL_KIND_PPG, make_slot(deviceMac, {SignalKind::NTF_PPG, config.fs, 24, 0, 2, 255, 2, packageCount,
                                                    config.batch_len, 1.0}));
    // The period of 1 set above serves as the SpO2 rate, against 50 for PPG, and each package
    // holds a single sample.
    auto spo2 = make_slot(deviceMac, {SignalKind::NTF_SPO2, config.period, 17, 1, 2, 255, 2, 1, 1, 1.0});
    set_slot(SIGNAL_KIND_SPO2, spo2);
    co_return spo2->_channelCount;
}

}  // namespace sensor
