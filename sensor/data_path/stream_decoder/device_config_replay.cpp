// Replay configuration: what a context needs to decode recordings without its device.
#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "kelvana/device_enums.h"
#include "kelvana/device_info.h"
#include "kelvana/device_info_json.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor {

namespace {

using json = nlohmann::ordered_json;

// Conversions with the leniency the stored dictionaries were written with: numbers,
// booleans and numeric texts convert; anything else is an error.
int64_t to_int(const json& v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
    if (v.is_number_float()) {
        // Truncated toward zero; NaN, infinities and values beyond 64 bits have no integer form.
        const double d = std::trunc(v.get<double>());
        // Both bounds are exact doubles: -2^63 still fits, while 2^63 is the first value that does
        // not, hence the strict upper test. The largest 64-bit integer itself has no exact double
        // to compare with. Written as a negation, the test also catches NaN, for which every
        // comparison is false.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            throw std::invalid_argument("cannot convert float " + v.dump() + " to integer");
        return static_cast<int64_t>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        size_t pos = 0;
        // stoll skips leading blanks and reports where it stopped; the loop then steps over
        // trailing ones. " 12 " gives 12, while "12x" and "1.5" leave text behind and are refused.
        const long long n = std::stoll(s, &pos);
        while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
        if (pos != s.size()) throw std::invalid_argument("invalid literal for int: '" + s + "'");
        return n;
    }
    throw std::invalid_argument("not a number: " + v.dump());
}

// A field stored in 32 bits: a value beyond them cannot be converted, rather than wrap.
int32_t to_int32(int64_t v) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw std::out_of_range(std::to_string(v) + " does not fit in 32 bits");
    return static_cast<int32_t>(v);
}

// Stricter than to_int about texts: "0.5 " with a trailing blank is refused. stod also accepts
// "nan" and "inf", which rate_within turns away for sample rates.
double to_float(const json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        size_t pos = 0;
        const double d = std::stod(s, &pos);
        if (pos != s.size()) throw std::invalid_argument("could not convert string to float: '" + s + "'");
        return d;
    }
    throw std::invalid_argument("not a number: " + v.dump());
}

// Null, false, zero and empty lists or dictionaries count as false, so an empty device_info or
// signal_batchs is handled like an absent one.
bool truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_number()) return v.get<int64_t>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

// The pointer refers into the object itself and lasts only as long as that object is neither
// changed nor destroyed.
const json* find(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The fallback covers a missing key only. A key that is present but holds null reaches to_int,
// which throws.
int64_t int_or(const json& object, const char* key, int64_t fallback) {
    const json* v = find(object, key);
    return v ? to_int(*v) : fallback;
}

double float_or(const json& object, const char* key, double fallback) {
    const json* v = find(object, key);
    return v ? to_float(*v) : fallback;
}

json to_json(const DeviceInfoValue& value) {
    return std::visit([](const auto& v) { return json(v); }, value);
}

// Attributes whose change an import reports, in this order.
const char* const kNoticeNames[] = {"EegSampleRate",   "EcgSampleRate", "AccSampleRate",
                                    "GyroSampleRate",  "QuatSampleRate", "EulerSampleRate",
                                    "ImuSampleRate",   "ImuChannelCount"};

// Bounds of what a device's own records can carry: channel counts are single bytes
// (an impedance slot counts the EEG, ECG and EMG channels together), sample counts fit a
// package of at most 65535 bytes, rates are 32-bit. A stored value beyond them is
// corrupt and would size allocations and loops by itself.
constexpr int64_t kMaxSlotChannels = 3 * 255;
constexpr int64_t kMaxPackageSamples = 65535;
constexpr double kMaxSampleRate = 4294967295.0;

// Zero passes, since it is the fallback for missing counts. For channel_count 765 is accepted,
// while 766 and -1 throw. The test runs on the 64-bit value, before narrowing, so the error text
// shows the number as stored.
int64_t within(const char* name, int64_t value, int64_t max) {
    if (value < 0 || value > max)
        throw std::out_of_range(std::string(name) + " " + std::to_string(value) + " is beyond what a device reports");
    return value;
}

double rate_within(double rate) {
    // The negated form refuses NaN too, which a plain "rate < 0 || rate > max" would let through.
    if (!(rate >= 0.0 && rate <= kMaxSampleRate))
        throw std::out_of_range("sample_rate " + std::to_string(rate) + " is beyond what a device reports");
    return rate;
}

// signal_kind alone is required; other missing fields become zero. Any exception costs just this
// entry, because the loading loop catches it and moves on.
std::shared_ptr<SignalBatch> slot_from_entry(const json& entry, const std::string& mac) {
    auto b = std::make_shared<SignalBatch>();
    b->_deviceMac = mac;
    const auto kind = signal_kind_from_int(to_int(entry.at("signal_kind")));
    if (!kind) throw std::invalid_argument("signal_kind is not a SignalKind");
    b->_signalKind = *kind;
    b->_sampleRate = rate_within(float_or(entry, "sample_rate", 0.0));
    b->_channelCount = to_int32(within("channel_count", int_or(entry, "channel_count", 0), kMaxSlotChannels));
    b->_packageSampleCount =
        to_int32(within("package_sample_count", int_or(entry, "package_sample_count", 0), kMaxPackageSamples));
    b->_minPackageSampleCount =
        to_int32(within("min_package_sample_count", int_or(entry, "min_package_sample_count", 0), kMaxPackageSamples));
    b->_packageIndexLength = to_int32(int_or(entry, "package_index_length", 0));
    b->_resolutionBits = to_int32(int_or(entry, "resolution_bits", 0));
    b->_resolutionSigned = to_int32(int_or(entry, "resolution_signed", 0));
    // A mask with bit 63 set passes through int64_t as a negative number; the cast back restores
    // the same 64 bits.
    b->_channelMask = static_cast<uint64_t>(int_or(entry, "channel_mask", 0));
    b->K_ = float_or(entry, "k", 0.0);
    b->clear();
    return b;
}

// The kinds whose slots the IMU aggregate depends on: replacing one of them makes a kept aggregate
// stale.
bool feeds_imu_aggregate(int64_t type_index) {
    return type_index == SIGNAL_KIND_ACC || type_index == SIGNAL_KIND_GYRO || type_index == SIGNAL_KIND_QUATERNION ||
           type_index == SIGNAL_KIND_EULER;
}

// Every field a loaded slot takes from its entry: a slot equal in all of them decodes
// packages exactly as the entry's would.
bool same_parse_layout(const SignalBatch& a, const SignalBatch& b) {
    // Has to stay in step with slot_from_entry: a field read there but not compared here would let
    // a changed entry pass as unchanged and leave the old slot decoding. The doubles are compared
    // exactly, so the slightest difference in rate or K replaces the slot.
    return a._deviceMac == b._deviceMac && a._signalKind == b._signalKind && a._sampleRate == b._sampleRate &&
           a._channelCount == b._channelCount && a._packageSampleCount == b._packageSampleCount &&
           a._minPackageSampleCount == b._minPackageSampleCount && a._packageIndexLength == b._packageIndexLength &&
           a._resolutionBits == b._resolutionBits && a._resolutionSigned == b._resolutionSigned &&
           a._channelMask == b._channelMask && a.K_ == b.K_;
}

}  // namespace

// The writing half of _load_replay_config, which looks the values up by these same key names. The
// mutex covers the walk over the slots only; the flags are separate atomics read one after
// another, so the result is consistent only while no init or load is changing them.
nlohmann::ordered_json DeviceSessionDataCtx::dump_replay_config() const {
    json slots = json::array();
    {
        std::lock_guard lock(_decode_mutex);
        for (size_t i = 0; i < signalBatchs.size(); ++i) {
            const auto& b = signalBatchs[i];
            // A slot without samples or channels has nothing to decode. Leaving it out also means
            // that loading does not touch that kind's slot.
            if (!b || b->_packageSampleCount <= 0 || b->_channelCount <= 0) continue;
            json entry = json::object();
            // The position is stored beside the signal kind because the kind does not identify the
            // slot: the IMU quaternion and the armband quaternion are both NTF_QUATERNION but live
            // at different positions.
            entry["type_index"] = static_cast<int>(i);
            entry["signal_kind"] = static_cast<int>(b->_signalKind);
            entry["sample_rate"] = b->_sampleRate;
            entry["channel_count"] = b->_channelCount;
            entry["package_sample_count"] = b->_packageSampleCount;
            entry["min_package_sample_count"] = b->_minPackageSampleCount;
            entry["package_index_length"] = b->_packageIndexLength;
            entry["resolution_bits"] = b->_resolutionBits;
            entry["resolution_signed"] = b->_resolutionSigned;
            entry["channel_mask"] = b->_channelMask;
            entry["k"] = b->K_;
            slots.push_back(std::move(entry));
        }
    }
    // Published records are replaced, not edited, so this snapshot can be read without the lock.
    const auto info = device_info();
    json config = json::object();
    config["version"] = 1;
    config["device_mac"] = deviceMac;
    config["device_name"] = info ? info->DeviceName : std::string();
    config["chip_type"] = static_cast<int>(_chip_type.load());
    config["is_universal_stream"] = isUniversalStream.load();
    config["feature_map"] = featureMap.load();
    config["notify_data_flag"] = notifyDataFlag.load();
    config["is_new_emg"] = isNewEMG.load();
    config["is_contain_qat6"] = isContainQAT6.load();
    config["ppg_model"] = static_cast<int>(ppgModel.load());
    config["device_info"] = info ? device_info_to_json(*info) : json::object();
    config["signal_batchs"] = std::move(slots);
    return config;
}

// For a recording that starts afresh: parked packages, stream progress, a half-built frame and the
// IMU aggregate are all discarded.
void DeviceSessionDataCtx::load_replay_config(const nlohmann::ordered_json& config) { _load_replay_config(config, false); }

// For a configuration met in the middle of a stream: decoding state survives wherever the new
// configuration agrees with the old.
void DeviceSessionDataCtx::load_replay_config_within_stream(const nlohmann::ordered_json& config) {
    _load_replay_config(config, true);
}

void DeviceSessionDataCtx::_load_replay_config(const nlohmann::ordered_json& config, bool within_stream) {
    if (!config.is_object()) throw std::invalid_argument("config must be a dictionary");
    // The old values are taken before the stores below overwrite them; the choice of what to keep
    // compares against them.
    const bool universal_before = isUniversalStream.load();
    const bool concat_before = _concat_framing_on();
    const bool new_emg_before = isNewEMG.load();
    const bool qat6_before = isContainQAT6.load();

    featureMap.store(static_cast<uint64_t>(int_or(config, "feature_map", 0)));
    notifyDataFlag.store(static_cast<uint64_t>(int_or(config, "notify_data_flag", 0)));
    // On a const object operator[] requires the key to exist, hence the find beforehand.
    isNewEMG.store(find(config, "is_new_emg") ? truthy(config["is_new_emg"]) : false);
    isContainQAT6.store(find(config, "is_contain_qat6") ? truthy(config["is_contain_qat6"]) : false);
    // An absent ppg_model means PPG_AND_SPO2, but a value outside 0 to 2 refuses the whole
    // configuration, before it could be cast to an enumerator that does not exist.
    const int64_t ppg = int_or(config, "ppg_model", static_cast<int64_t>(PPGDataMode::PPG_AND_SPO2));
    if (ppg < 0 || ppg > 2) throw std::invalid_argument(std::to_string(ppg) + " is not a valid PPGDataMode");
    ppgModel.store(static_cast<PPGDataMode>(ppg));
    // Unlike the flags above, an absent key here leaves the current value standing.
    if (const json* v = find(config, "is_universal_stream")) isUniversalStream.store(truthy(*v));
    BLEChipType chip = BLEChipType::Unknown;
    // The chip type is treated leniently: a value that does not convert or names no known chip
    // leaves Unknown, and the load continues.
    try {
        if (auto c = chip_type_from_value(to_int32(int_or(config, "chip_type", -1)))) chip = *c;
    } catch (const std::exception&) {
    }
    _chip_type.store(chip);

    // Starts from a blank record, so a field missing from the configuration returns to its default
    // and is not inherited from the previous device information.
    auto info = std::make_shared<DeviceInfo>();
    const json* fields = find(config, "device_info");
    if (fields && truthy(*fields)) {
        if (!fields->is_object()) throw std::invalid_argument("device_info must be a dictionary");
        apply_device_info_fields(*info, *fields);
    }
    // Swapping in one step yields the exact record being replaced, which the notice at the end is
    // compared against.
    const auto previous = _device_info.exchange(info);

    // Within a stream, what the configuration leaves as it was goes on decoding as it did:
    // parked packages (set_slot drops those of a replaced slot), a frame half reassembled
    // under the same framing, and the IMU aggregate of unchanged flags and slots.
    std::unique_lock lock(_decode_mutex);
    if (!within_stream) {
        _pending_packages.clear();
        _stream_progress_s = -1.0;  // the kinds' slots are built afresh: so is the stream's sequencing
    }
    if (!within_stream || isUniversalStream.load() != universal_before || _concat_framing_on() != concat_before)
        _concatDataBuffer.clear();
    // Starts from the flags and can only turn false afterwards: if just the gyro entry differs,
    // the loop clears it and the aggregate is dropped, though the acceleration slot stays.
    bool imu_kept = within_stream && isNewEMG.load() == new_emg_before && isContainQAT6.load() == qat6_before;
    if (!imu_kept) _signal_batch_imu.reset();

    const json* entries = find(config, "signal_batchs");
    if (entries && truthy(*entries)) {
        if (!entries->is_array()) throw std::invalid_argument("signal_batchs must be a list");
        for (const auto& entry : *entries) {
            // Each entry stands alone: one that fails is logged and skipped, and the others still
            // load.
            try {
                if (!entry.is_object()) throw std::invalid_argument("slot entry is not a dictionary");
                const int64_t type_index = to_int(entry.at("type_index"));
                // A position beyond the slot table is passed over without a log line.
                if (type_index < 0 || type_index >= SIGNAL_KIND_COUNT) continue;
                auto slot = slot_from_entry(entry, deviceMac);
                // Earlier captures stored the electrode kinds' rate for impedance, which
                // would place its samples hundreds of times too close together.
                if (type_index == SIGNAL_KIND_IMPEDANCE) slot->_sampleRate = IMPEDANCE_SAMPLE_RATE;
                const auto& held = signalBatchs.at(static_cast<size_t>(type_index));
                // The comparison comes after the impedance rate has been replaced. With the stored
                // rate, an earlier capture would differ from the held slot on every load and
                // needlessly cost it its parked packages.
                if (within_stream && held && same_parse_layout(*held, *slot)) continue;
                if (feeds_imu_aggregate(type_index)) imu_kept = false;
                set_slot(static_cast<int>(type_index), std::move(slot));
            } catch (const std::exception&) {
                _log.exception(TAG, "Unexpected error loading replay sensor data config");
            }
        }
    }

    if (!imu_kept) _signal_batch_imu.reset();
    // Released before the callback below, which may call methods that take this mutex.
    lock.unlock();

    // Puts the context in the state of a finished init with data flowing, since during replay no
    // device goes through those steps.
    _is_initing.store(false);
    _init_completed.store(true);
    _is_data_transfering.store(true);

    // The first load has no previous record and so reports nothing. Afterwards, a rate going from
    // 250 to 500 is reported with its new value alone, and a name without a value in the new
    // record is left out.
    if (on_device_info_changed && previous) {
        json changes = json::object();
        for (const char* name : kNoticeNames) {
            const auto now = info->get(name);
            if (!now) continue;
            if (previous->get(name) != now) changes[name] = to_json(*now);
        }
        if (!changes.empty()) {
            try {
                on_device_info_changed(changes);
            } catch (...) {
            }
        }
    }
}

}  // namespace sensor
