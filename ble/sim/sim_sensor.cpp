#include "ble/sim/sim_sensor.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "ble/central/gatt_client.h"
#include "ble/sim/packages.h"

namespace ble::sim {

namespace v = sensor::vorlix;
using v::Command;
using v::ResponseCode;

// One data kind being streamed.
struct SimSensor::Stream {
    uint8_t kind = 0;
    int index_len = 2;
    uint32_t index = 0;
    uint64_t sample = 0;  // running sample number of the first row of the next package
    SimClock::Duration period{};
    SimClock::Duration next_due{};
    uint64_t generation = 0;
    std::optional<std::vector<uint8_t>> held;  // a package held back by SwapWithNext
};

namespace {

SimClock::Duration period_of(double rows, double rate_hz) {
    if (rate_hz <= 0 || rows <= 0) return SimClock::Duration::zero();
    return std::chrono::duration_cast<SimClock::Duration>(std::chrono::duration<double>(rows / rate_hz));
}

int present(uint32_t mask, int channel_count) {
    uint64_t low = channel_count >= 32 ? 0xFFFFFFFFull : ((1ull << channel_count) - 1);
    return std::popcount(static_cast<uint64_t>(mask) & low);
}

int64_t default_source(uint8_t kind, int channel, uint64_t sample) {
    auto triangle = [&](int64_t span, int64_t step, int64_t phase) {
        int64_t t = static_cast<int64_t>((sample * step + phase) % static_cast<uint64_t>(2 * span));
        return (t < span ? t : 2 * span - t) - span / 2;
    };
    switch (kind) {
        case kind::EMG: return triangle(2000, 13, channel * 100);      // fits the 12-bit mantissa
        case kind::IMU: return triangle(4000, 7, channel * 300);
        case kind::PPG: return triangle(20000, 97, channel * 1500) + 100000;  // unsigned
        default: return triangle(20000, 97, channel * 1500);
    }
}

std::vector<uint8_t> u32le(uint32_t v) {
    v::WireWriter w;
    w.u32(v);
    return w.take();
}

std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Sensors of one scenario share a seed; each draws its own phases from it.
std::mt19937 phase_generator(uint32_t seed, const std::array<uint8_t, 6>& mac) {
    std::seed_seq seq{seed, uint32_t{mac[0]}, uint32_t{mac[1]}, uint32_t{mac[2]},
                      uint32_t{mac[3]}, uint32_t{mac[4]}, uint32_t{mac[5]}};
    return std::mt19937(seq);
}

}  // namespace

SimSensor::SimSensor(SensorProfile profile, std::shared_ptr<SimClock> clock)
    : _profile(std::move(profile)),
      _clock(std::move(clock)),
      _mtu(_profile.mtu),
      _phase_rng(phase_generator(RandomFaults{}.seed, _profile.mac)),
      _source(default_source) {
    _imu.channel_count = _profile.imu_cap.channel_mask;
    _imu.fs = _profile.imu_cap.fs;
    _imu.batch_len = _profile.imu_cap.count;
    _imu.accK = _profile.acc_k;
    _imu.gyroK = _profile.gyro_k;
    _ppg = {2, 1, 50, 5};
}

// Events still on the clock find the sensor gone and do nothing.
SimSensor::~SimSensor() { _alive.reset(); }

void SimSensor::schedule_locked_at(SimClock::Duration at, std::function<void()> fn) {
    std::weak_ptr<void> alive = _alive;
    _clock->schedule_at(at, [alive, fn = std::move(fn)] {
        if (!alive.expired()) fn();
    });
}

std::string SimSensor::cmd_char() const {
    return _profile.family == Family::ZAQ ? v::gatt::ZAQ_CMD_NOTIFY_CHAR_UUID : v::gatt::RFSTAR_CMD_UUID;
}

std::string SimSensor::data_char() const {
    return _profile.family == Family::ZAQ ? v::gatt::ZAQ_DATA_NOTIFY_CHAR_UUID : v::gatt::RFSTAR_DATA_UUID;
}

bool SimSensor::advertising() const {
    std::lock_guard lock(_mu);
    return !_link;
}

ble::AdvertisementData SimSensor::advertisement() const {
    ble::AdvertisementData adv;
    adv.local_name = _profile.name;
    adv.rssi = _profile.rssi;
    // Both families list the kit's device service; the MAC rides in service data, under
    // the RFSTAR service with its bytes reversed.
    std::vector<uint8_t> mac(_profile.mac.begin(), _profile.mac.end());
    if (_profile.family == Family::ZAQ) {
        adv.service_uuids = {v::gatt::SERVICE_GUID};
        adv.service_data.emplace_back(v::gatt::SERVICE_GUID, mac);
    } else {
        adv.service_uuids = {v::gatt::SERVICE_GUID, v::gatt::RFSTAR_SERVICE_GUID};
        std::reverse(mac.begin(), mac.end());
        adv.service_data.emplace_back(v::gatt::RFSTAR_SERVICE_GUID, mac);
    }
    return adv;
}

// ---- connection ------------------------------------------------------------------------

bool SimSensor::connect(std::shared_ptr<SensorLink> link) {
    std::lock_guard lock(_mu);
    if (_link || _refuse) return false;
    _link = std::move(link);
    _cmd_notify = _data_notify = false;
    _streaming = false;
    _subscription = 0;
    _streams.clear();
    _out_buf.clear();
    new_generation_locked();
    ++_connection;
    _writes_this_connection = 0;
    return true;
}

void SimSensor::disconnect(const SensorLink* link) {
    std::lock_guard lock(_mu);
    if (_link.get() != link) return;
    stop_stream_locked();
    _out_buf.clear();
    _link.reset();
}

void SimSensor::drop_link() {
    std::shared_ptr<SensorLink> link;
    {
        std::lock_guard lock(_mu);
        stop_stream_locked();
        _out_buf.clear();
        link = std::move(_link);
    }
    if (link) link->on_link_lost();
}

int SimSensor::mtu() const {
    std::lock_guard lock(_mu);
    return _mtu;
}

int SimSensor::chunk_locked() const { return std::max(_mtu - 3, 20); }

SimClock::Duration SimSensor::write(const SensorLink* link, const std::string& uuid, std::vector<uint8_t> data,
                                    bool with_response) {
    Out out;
    SimClock::Duration at{};
    {
        std::unique_lock lock(_mu);
        if (!_link || _link.get() != link) throw ble::BleError("not connected");
        if (uuid != cmd_char() && uuid != data_char()) throw ble::BleError("unknown characteristic " + uuid);
        if (drop_at_write_locked()) {
            lock.unlock();
            drop_link();
            throw ble::BleError("link lost during write");
        }
        at = _write_at = _clock->now();
        _writes.push_back({at, _clock->wall_ms(), uuid, data, with_response, false});
        if (uuid == cmd_char()) handle_command_locked(data, out);
    }
    deliver(std::move(out));
    return at;
}

SimClock::Duration SimSensor::set_notify(const SensorLink* link, const std::string& uuid, bool on) {
    std::unique_lock lock(_mu);
    if (!_link || _link.get() != link) throw ble::BleError("not connected");
    if (uuid != cmd_char() && uuid != data_char()) throw ble::BleError("unknown characteristic " + uuid);
    if (drop_at_write_locked()) {
        lock.unlock();
        drop_link();
        throw ble::BleError("link lost during write");
    }
    const SimClock::Duration at = _write_at = _clock->now();
    _writes.push_back({at, _clock->wall_ms(), uuid, {uint8_t(on ? 1 : 0), 0}, true, true});
    if (uuid == cmd_char()) {
        _cmd_notify = on;
        return at;
    }
    _data_notify = on;
    if (!on) _out_buf.clear();
    // ZAQ devices stream while their data notifications are on.
    if (_profile.family == Family::ZAQ) {
        if (on) start_stream_locked();
        else stop_stream_locked();
    }
    return at;
}

// ---- commands --------------------------------------------------------------------------

void SimSensor::handle_command_locked(const std::vector<uint8_t>& request, Out& out) {
    if (request.empty() || _cmd_silent) return;
    auto cmd = static_cast<Command>(request[0]);
    CommandFault fault;
    if (auto it = _command_faults.find(cmd); it != _command_faults.end()) fault = it->second;
    if (fault.no_response) return;

    ResponseCode code = ResponseCode::SUCCESS;
    std::vector<uint8_t> data;
    if (v::command_name(request[0]).empty()) code = ResponseCode::NOT_SUPPORT;
    else data = answer_locked(cmd, std::span<const uint8_t>(request).subspan(1), code);
    if (fault.code) code = *fault.code;

    std::vector<uint8_t> body{request[0], static_cast<uint8_t>(code)};
    if (code == ResponseCode::SUCCESS) body.insert(body.end(), data.begin(), data.end());
    if (fault.delay.count() > 0) {
        uint64_t connection = _connection;
        schedule_locked_at(_clock->now() + fault.delay, [this, body, connection] {
            Out delayed;
            {
                std::lock_guard lock(_mu);
                if (connection != _connection || !_link) return;
                send_response_locked(body, delayed);
            }
            deliver(std::move(delayed));
        });
        return;
    }
    send_response_locked(std::move(body), out);
}

std::vector<uint8_t> SimSensor::answer_locked(Command cmd, std::span<const uint8_t> params, ResponseCode& code) {
    namespace f = v::feature;
    auto has = [&](uint32_t bit) { return (_profile.features & bit) != 0; };
    auto need = [&](size_t n) {
        if (params.size() < n) code = ResponseCode::BAD_PARAM;
        return params.size() >= n;
    };
    auto unsupported = [&] {
        code = ResponseCode::NOT_SUPPORT;
        return std::vector<uint8_t>{};
    };
    // A rate outside the capability mask (when the kind has one) is refused.
    auto set_raw = [&](KindConfig& target, uint32_t cap_rates = 0) -> std::vector<uint8_t> {
        try {
            auto w = v::decode_raw_config(params);
            auto rates = v::decode_cap_fs_bitmask(cap_rates);
            bool rate_ok = cap_rates == 0 || std::find(rates.begin(), rates.end(), static_cast<int>(w.fs)) != rates.end();
            if (w.fs == 0 || w.batch_len == 0 || !rate_ok) {
                code = ResponseCode::BAD_PARAM;
                return {};
            }
            target = w;
        } catch (const std::out_of_range&) {
            code = ResponseCode::BAD_PARAM;
        }
        return {};
    };

    switch (cmd) {
        case Command::GET_PROTOCOL_VERSION: return {1};
        case Command::GET_FEATURE_MAP: return u32le(_profile.features);
        case Command::GET_DEVICE_NAME: return text_bytes(_profile.name);
        case Command::GET_MODEL_NUMBER: return text_bytes(_profile.model);
        case Command::GET_HARDWARE_REVISION: return text_bytes(_profile.hardware);
        case Command::GET_FIRMWARE_REVISION: return text_bytes(_profile.firmware);
        case Command::GET_BATTERY_LEVEL: return {static_cast<uint8_t>(std::clamp(_profile.battery, 0, 100))};
        case Command::SET_DATA_NOTIF_SWITCH: {
            if (!need(4)) return {};
            _subscription = v::WireReader(params).u32();
            // The universal stream starts and stops with its subscription.
            if (_profile.family == Family::RFSTAR) {
                if (_subscription == 0) stop_stream_locked();
                else if (!_streaming) start_stream_locked();
                else sync_streams_locked();
            } else if (_streaming) {
                sync_streams_locked();
            }
            return {};
        }
        case Command::SET_FUNCTION_SWITCH:
            if (need(1)) _function_switch = params[0];
            return {};
        case Command::SET_PACKAGE_ID:
            if (need(1)) _package_id = params[0] != 0;
            return {};
        case Command::SET_FIRMWARE_FILTER_SWITCH:
            if (!need(1)) return {};
            _filter_bits = params[0] & 0x0F;
            return {static_cast<uint8_t>(_filter_bits)};
        case Command::GET_EEG_CONFIG: return has(f::EEG) ? v::encode(_profile.eeg) : unsupported();
        case Command::SET_EEG_CONFIG: return has(f::EEG) ? set_raw(_profile.eeg, _profile.eeg_cap_rates) : unsupported();
        case Command::GET_EEG_CAP:
            return has(f::EEG) ? v::encode(v::WireCap{_profile.eeg_cap_rates, _profile.eeg_cap_channels}) : unsupported();
        case Command::GET_ECG_CONFIG: return has(f::ECG) ? v::encode(_profile.ecg) : unsupported();
        case Command::SET_ECG_CONFIG: return has(f::ECG) ? set_raw(_profile.ecg, _profile.ecg_cap_rates) : unsupported();
        case Command::GET_ECG_CAP:
            return has(f::ECG) && _profile.ecg_cap_rates ? v::encode(v::WireCap{_profile.ecg_cap_rates, 1}) : unsupported();
        case Command::GET_EMG_CONFIG: return has(f::EMG) ? v::encode(_profile.emg) : unsupported();
        case Command::SET_EMG_CONFIG: {
            if (!has(f::EMG)) return unsupported();
            // The old family keeps sending the batch length it reported, whatever is written.
            const uint16_t reported = _profile.emg.batch_len;
            auto answer = set_raw(_profile.emg);
            if (_profile.emg_index_len == 1) _profile.emg.batch_len = reported;
            return answer;
        }
        case Command::GET_EMG_CAP:
            return has(f::EMG) && _profile.emg_top_rate ? v::encode(v::WireCap{_profile.emg_top_rate, 8}) : unsupported();
        case Command::GET_BRTH_CONFIG: return has(f::BRTH) ? v::encode(_profile.brth) : unsupported();
        case Command::GET_IMU_CAP: return has(f::IMU) ? v::encode(_profile.imu_cap) : unsupported();
        case Command::GET_IMU_CONFIG: return has(f::IMU) ? v::encode(_imu) : unsupported();
        case Command::SET_IMU_CONFIG: {
            if (!has(f::IMU)) return unsupported();
            try {
                auto w = v::decode_imu_config(params);
                if (w.fs == 0 || w.batch_len == 0) {
                    code = ResponseCode::BAD_PARAM;
                    return {};
                }
                // The device keeps its own scales.
                _imu.channel_count = w.channel_count;
                _imu.fs = w.fs;
                _imu.batch_len = w.batch_len;
            } catch (const std::out_of_range&) {
                code = ResponseCode::BAD_PARAM;
            }
            return {};
        }
        case Command::GET_PPG_CONFIG: return has(f::PPG) ? v::encode(_ppg) : unsupported();
        case Command::SET_PPG_CONFIG: {
            if (!has(f::PPG)) return unsupported();
            try {
                _ppg = v::decode_ppg_config(params);
            } catch (const std::out_of_range&) {
                code = ResponseCode::BAD_PARAM;
            }
            return {};
        }
        case Command::SET_PELMOX_MODE:
            if (need(1)) _pelmox_mode = params[0];
            return {};
        case Command::SET_PELMOX_APP_CONTROL:
            if (need(1)) _pelmox_app_control = params[0];
            return {};
    }
    return unsupported();
}

void SimSensor::send_response_locked(std::vector<uint8_t> body, Out& out) {
    if (_profile.family == Family::ZAQ) {
        if (_cmd_notify) out.emplace_back(cmd_char(), std::move(body));
        return;
    }
    if (!_data_notify) return;
    // Data already queued goes first, so the stream keeps its order.
    if (!_out_buf.empty()) {
        out.emplace_back(data_char(), std::move(_out_buf));
        _out_buf.clear();
    }
    out.emplace_back(data_char(), universal_frame(v::kResponseFrameHeader, body));
}

// ---- streaming -------------------------------------------------------------------------

Framing SimSensor::framing() const {
    std::lock_guard lock(_mu);
    return framing_locked();
}

Framing SimSensor::framing_locked() const {
    if (_profile.family == Family::RFSTAR) return Framing::Universal;
    return concat_locked() ? Framing::Concat : Framing::Plain;
}

// Concatenated notifications: asked for by the subscription and offered by the device.
bool SimSensor::concat_locked() const {
    return (_subscription & v::DNF_CONCAT_BLE) && (_profile.features & v::feature::CONCAT_BLE);
}

void SimSensor::start_stream_locked() {
    _streaming = true;
    _streams.clear();
    _out_buf.clear();
    new_generation_locked();
    _first_due = first_due_locked();
    sync_streams_locked();
    _first_due.reset();
}

// Timed from the write that asked for the stream, so the first package's delay after that
// write is exact however the clock moves meanwhile. Absent without a start timing.
std::optional<SimClock::Duration> SimSensor::first_due_locked() {
    const auto& timing = _profile.start_timing;
    if (!timing) return std::nullopt;
    SimClock::Duration phase{};
    if (timing->connection_interval.count() > 0) {
        const auto interval = std::chrono::duration_cast<SimClock::Duration>(timing->connection_interval);
        std::uniform_int_distribution<SimClock::Duration::rep> draw(0, interval.count() - 1);
        phase = SimClock::Duration(draw(_phase_rng));
    }
    const auto delay = _first_packet_delay + std::chrono::duration_cast<SimClock::Duration>(timing->processing) + phase;
    _last_start_delay = std::chrono::duration_cast<std::chrono::nanoseconds>(delay);
    return _write_at + delay;
}

// Bytes already queued for the air stay queued: a universal stream's next response
// frame carries them out first.
void SimSensor::stop_stream_locked() {
    _streaming = false;
    _streams.clear();
    new_generation_locked();
}

// Events of the earlier streams find their generation gone and do nothing, a pending
// flush included: the new stream's first leftover bytes get a flush of their own.
void SimSensor::new_generation_locked() {
    ++_generation;
    _flush_scheduled = false;
}

// Brings the set of streams in line with the subscription: new kinds start, dropped
// kinds end, running kinds keep their indices.
void SimSensor::sync_streams_locked() {
    namespace f = v::feature;
    auto wanted = [&](uint32_t sub_bit, uint32_t feature_bit) {
        return (_subscription & sub_bit) && (_profile.features & feature_bit);
    };
    std::map<uint8_t, int> kinds;  // kind -> index length
    if (wanted(v::DNF_EEG, f::EEG)) kinds[kind::EEG] = 2;
    if (wanted(v::DNF_ECG, f::ECG)) kinds[kind::ECG] = 2;
    if (wanted(v::DNF_BRTH, f::BRTH)) kinds[kind::BRTH] = 2;
    if (wanted(v::DNF_IMPEDANCE, f::IMPEDANCE)) kinds[kind::IMPEDANCE] = 2;
    if (wanted(v::EMG_RAW, f::EMG)) kinds[kind::EMG] = _profile.emg_index_len;
    if (wanted(v::DNF_TYPE_GEST_EXT, f::GEST)) kinds[kind::GEST] = _profile.gesture_index_len;
    if (wanted(v::DNF_IMU, f::IMU)) kinds[kind::IMU] = 2;
    if (wanted(v::ACCELERATE, f::ACC)) kinds[kind::ACC] = 1;
    if (wanted(v::GYROSCOPE, f::GYRO)) kinds[kind::GYRO] = 1;
    if (wanted(v::EULERANGLE, f::EULER)) kinds[kind::EULER] = 1;
    if (wanted(v::QUATERNION, f::QUAT)) kinds[kind::QUATERNION] = 1;
    if (wanted(v::DNF_MAG_ANGLE_EXT, f::MAGANG)) kinds[kind::MAG_ANGLE] = 2;
    // PPG mode: 0 SpO2 only, 1 raw PPG only, 2 both.
    if (wanted(v::DNF_PPG, f::PPG) && _ppg.mode != 0) kinds[kind::PPG] = 2;
    if (wanted(v::DNF_PPG, f::PPG) && _ppg.mode != 1) kinds[kind::SPO2] = 2;

    for (auto it = _streams.begin(); it != _streams.end();)
        it = kinds.count(it->first) ? std::next(it) : _streams.erase(it);
    for (auto [k, index_len] : kinds) {
        if (_streams.count(k)) continue;
        auto s = std::make_unique<Stream>();
        s->kind = k;
        s->index_len = index_len;
        s->index = _profile.initial_index & (index_len == 1 ? 0xFFu : 0xFFFFu);
        s->generation = ++_stream_counter;
        _streams[k] = std::move(s);
        schedule_locked(k);
    }
}

// EMG rows per package: the new family sends a fixed number per framing, the old one
// (one-byte index) its reported batch length.
int SimSensor::emg_rows_locked() const {
    if (_profile.emg_index_len == 1) return _profile.emg.batch_len;
    return concat_locked() ? _profile.emg_rows_concat : _profile.emg_rows_plain;
}

// Time between two packages of kind `k` under the settings in force now.
SimClock::Duration SimSensor::period_locked(uint8_t k) const {
    switch (k) {
        case kind::EEG: return period_of(_profile.eeg.batch_len, _profile.eeg.fs);
        case kind::ECG: return period_of(_profile.ecg.batch_len, _profile.ecg.fs);
        case kind::BRTH: return period_of(_profile.brth.batch_len, _profile.brth.fs);
        case kind::IMPEDANCE: return period_of(1, _profile.impedance_rate_hz);
        case kind::EMG: return period_of(emg_rows_locked(), _profile.emg.fs);
        case kind::GEST: return period_of(1, _profile.gesture_rate_hz);
        case kind::IMU: return period_of(_imu.batch_len, _imu.fs);
        case kind::ACC: case kind::GYRO: case kind::EULER: case kind::QUATERNION:
            return period_of(1, _profile.motion_rate_hz);
        case kind::MAG_ANGLE: return period_of(1, _profile.mag_angle_rate_hz);
        case kind::PPG: return period_of(_ppg.batch_len, _ppg.fs);
        case kind::SPO2: return period_of(1, _ppg.period);
    }
    return SimClock::Duration::zero();
}

void SimSensor::schedule_locked(uint8_t k) {
    Stream& s = *_streams.at(k);
    s.period = period_locked(k);
    if (s.period.count() <= 0) return;  // a kind without a rate sends nothing
    // A kind that joins a running stream, or any kind without a start timing, sends its
    // first package a period after the write.
    s.next_due = _first_due ? *_first_due : _write_at + _first_packet_delay + s.period;
    uint64_t generation = s.generation;
    schedule_locked_at(s.next_due, [this, k, generation] { tick(k, generation); });
}

void SimSensor::tick(uint8_t k, uint64_t generation) {
    Out out;
    {
        std::lock_guard lock(_mu);
        auto it = _streams.find(k);
        if (!_streaming || !_link || it == _streams.end() || it->second->generation != generation) return;
        Stream& s = *it->second;
        emit_package_locked(s, build_package_locked(s), out);
        // A rate written while streaming takes effect from the next package, as the
        // decoder's rate does.
        s.period = period_locked(k);
        if (s.period.count() > 0) {
            s.next_due += s.period;
            schedule_locked_at(s.next_due, [this, k, generation] { tick(k, generation); });
        }
        if (!_out_buf.empty()) schedule_flush_locked();
    }
    deliver(std::move(out));
}

std::vector<uint8_t> SimSensor::build_package_locked(Stream& s) {
    // An index jump takes effect from the package it is injected on.
    for (auto it = _oneshots.begin(); it != _oneshots.end(); ++it) {
        if (it->action == PackageAction::IndexJump && (!it->kind || *it->kind == s.kind)) {
            s.index += static_cast<uint32_t>(it->arg);
            _oneshots.erase(it);
            break;
        }
    }
    uint32_t wrap = s.index_len == 1 ? 0xFFu : 0xFFFFu;
    uint32_t index = s.index & wrap;
    s.index = (index + 1) & wrap;

    auto rows_of = [&](int rows, int channels, uint8_t k) {
        std::vector<std::vector<int64_t>> out(rows, std::vector<int64_t>(channels));
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < channels; ++c) out[r][c] = _source(k, c, s.sample + r);
        s.sample += rows;
        return out;
    };
    switch (s.kind) {
        case kind::EEG: {
            const auto& c = _profile.eeg;
            return sample_package(kind::EEG, index, 2, c.resolution, true,
                                  rows_of(c.batch_len, present(c.channel_mask, _profile.eeg_cap_channels), kind::EEG));
        }
        case kind::ECG: {
            const auto& c = _profile.ecg;
            return sample_package(kind::ECG, index, 2, c.resolution, true, rows_of(c.batch_len, present(c.channel_mask, 1), kind::ECG));
        }
        case kind::BRTH: {
            const auto& c = _profile.brth;
            return sample_package(kind::BRTH, index, 2, c.resolution, true, rows_of(c.batch_len, present(c.channel_mask, 1), kind::BRTH));
        }
        case kind::EMG: {
            int resolution = _profile.emg_index_len == 2 ? 0 : 7;
            return sample_package(kind::EMG, index, _profile.emg_index_len, resolution, true,
                                  rows_of(emg_rows_locked(), present(_profile.emg.channel_mask, 8), kind::EMG));
        }
        case kind::IMPEDANCE: {
            int n = _profile.impedance_channels();
            std::vector<float> imp(n), sat(n);
            for (int c = 0; c < n; ++c) {
                imp[c] = static_cast<float>(10.0 + c + static_cast<double>(s.sample % 7));
                sat[c] = static_cast<float>(5 * (c % 3));
            }
            ++s.sample;
            return impedance_package(index, imp, sat);
        }
        case kind::GEST: {
            auto code = static_cast<uint8_t>(s.sample % 8);
            ++s.sample;
            return gesture_package(index, s.index_len, code, code, 90, 10);
        }
        case kind::ACC: case kind::GYRO:  // one row of x, y, z as 32-bit values
            return sample_package(s.kind, index, 1, 31, true, rows_of(1, 3, s.kind));
        case kind::EULER:
            return sample_package(s.kind, index, 1, 32, true, rows_of(1, 3, s.kind));
        case kind::QUATERNION:
            return sample_package(s.kind, index, 1, 32, true, rows_of(1, 4, s.kind));
        case kind::MAG_ANGLE: {  // samples begin after one reserved byte
            auto p = package_header(kind::MAG_ANGLE, index, 2);
            p.push_back(0);
            append_sample(p, 8, false, _source(kind::MAG_ANGLE, 0, s.sample++) & 0xFF);
            return p;
        }
        case kind::PPG:
            return sample_package(kind::PPG, index, 2, 24, false, rows_of(_ppg.batch_len, 2, kind::PPG));
        case kind::SPO2:
            return sample_package(kind::SPO2, index, 2, 17, true, rows_of(1, 2, kind::SPO2));
        case kind::IMU: {
            bool quat = (_imu.channel_count & v::IMU_TYPE_QAT6) != 0;
            std::vector<ImuFrame> frames(_imu.batch_len);
            for (auto& fr : frames) {
                for (int a = 0; a < 3; ++a) {
                    fr.acc[a] = static_cast<int16_t>(_source(kind::IMU, a, s.sample));
                    fr.gyro[a] = static_cast<int16_t>(_source(kind::IMU, 3 + a, s.sample));
                    fr.quat[a] = static_cast<int32_t>(_source(kind::IMU, 6 + a, s.sample)) << 16;
                }
                ++s.sample;
            }
            return imu_package(index, frames, quat);
        }
    }
    return package_header(s.kind, index, s.index_len);
}

void SimSensor::emit_package_locked(Stream& s, std::vector<uint8_t> package, Out& out) {
    std::optional<PackageAction> action;
    int arg = 0;
    for (auto it = _oneshots.begin(); it != _oneshots.end(); ++it) {
        if (it->action != PackageAction::IndexJump && (!it->kind || *it->kind == s.kind)) {
            action = it->action;
            arg = it->arg;
            _oneshots.erase(it);
            break;
        }
    }
    if (!action) {
        std::uniform_real_distribution<double> draw(0.0, 1.0);
        if (_random.loss > 0 && draw(_rng) < _random.loss) action = PackageAction::Drop;
        else if (_random.duplicate > 0 && draw(_rng) < _random.duplicate) action = PackageAction::Duplicate;
        else if (_random.reorder > 0 && draw(_rng) < _random.reorder) action = PackageAction::SwapWithNext;
        else if (_random.corrupt > 0 && draw(_rng) < _random.corrupt) action = PackageAction::Corrupt;
    }

    if (action == PackageAction::Truncate)
        package.resize(package.size() > static_cast<size_t>(arg) ? package.size() - arg : 0);
    if (action == PackageAction::Drop) {
        ++_packages_sent;  // used up on the device side
        return;
    }
    if (action == PackageAction::SwapWithNext && !s.held) {
        s.held = std::move(package);
        return;
    }
    int copies = action == PackageAction::Duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) put_framed_locked(package, action == PackageAction::Corrupt, out);
    if (s.held) {
        put_framed_locked(std::move(*s.held), false, out);
        s.held.reset();
    }
}

void SimSensor::put_framed_locked(std::vector<uint8_t> package, bool corrupt, Out& out) {
    ++_packages_sent;
    if (_data_silent || !_data_notify || package.empty()) return;
    Framing f = framing_locked();
    size_t chunk = static_cast<size_t>(chunk_locked());
    if (f == Framing::Plain) {
        if (corrupt) package.back() ^= 0xFF;
        // A notification carries at most MTU - 3 bytes; the rest is lost on the air.
        if (package.size() > chunk) package.resize(chunk);
        out.emplace_back(data_char(), std::move(package));
        return;
    }
    if (package.size() < 2 || package.size() > 255) return;  // no valid frame holds it
    auto frame = f == Framing::Concat ? concat_frame(package) : universal_frame(v::kDataFrameHeader, package);
    if (corrupt) frame.back() ^= 0xFF;
    _out_buf.insert(_out_buf.end(), frame.begin(), frame.end());
    while (_out_buf.size() >= chunk) {
        out.emplace_back(data_char(), std::vector<uint8_t>(_out_buf.begin(), _out_buf.begin() + chunk));
        _out_buf.erase(_out_buf.begin(), _out_buf.begin() + chunk);
    }
}

// Bytes left in the stream buffer leave at the next connection event.
void SimSensor::schedule_flush_locked() {
    if (_flush_scheduled) return;
    _flush_scheduled = true;
    uint64_t generation = _generation;
    schedule_locked_at(_clock->now() + kConnectionInterval, [this, generation] { flush(generation); });
}

void SimSensor::flush(uint64_t generation) {
    Out out;
    {
        std::lock_guard lock(_mu);
        if (generation != _generation) return;  // a newer stream schedules its own
        _flush_scheduled = false;
        if (_out_buf.empty() || !_link) return;
        out.emplace_back(data_char(), std::move(_out_buf));
        _out_buf.clear();
    }
    deliver(std::move(out));
}

void SimSensor::deliver(Out out) {
    if (out.empty()) return;
    std::shared_ptr<SensorLink> link;
    bool drop = false;
    {
        std::lock_guard lock(_mu);
        link = _link;
        if (!link) return;
        // What follows the notification the link drops at is not sent.
        if (const auto at = _link_faults.drop_on_notification) {
            const std::string data = data_char();
            for (auto it = out.begin(); it != out.end(); ++it) {
                if (it->first != data || ++_data_notifications != *at) continue;
                out.erase(it + 1, out.end());
                drop = true;
                break;
            }
        }
    }
    {
        std::lock_guard order(_deliver_mu);
        for (auto& [uuid, bytes] : out) link->on_notify(uuid, std::move(bytes));
    }
    if (drop) drop_link();
}

// ---- fault and inspection setters --------------------------------------------------------

void SimSensor::set_data_silent(bool silent) { std::lock_guard l(_mu); _data_silent = silent; }
void SimSensor::set_command_silent(bool silent) { std::lock_guard l(_mu); _cmd_silent = silent; }
void SimSensor::set_command_fault(Command cmd, CommandFault fault) { std::lock_guard l(_mu); _command_faults[cmd] = fault; }
void SimSensor::clear_command_faults() { std::lock_guard l(_mu); _command_faults.clear(); }
void SimSensor::set_first_packet_delay(std::chrono::nanoseconds d) { std::lock_guard l(_mu); _first_packet_delay = d; }
void SimSensor::set_start_timing(std::optional<StartTiming> timing) { std::lock_guard l(_mu); _profile.start_timing = timing; }
void SimSensor::set_mtu(int mtu) { std::lock_guard l(_mu); _mtu = std::clamp(mtu, 23, 517); }
void SimSensor::set_refuse_connections(bool refuse) { std::lock_guard l(_mu); _refuse = refuse; }

void SimSensor::set_link_faults(LinkFaults faults) { std::lock_guard l(_mu); _link_faults = std::move(faults); }
LinkFaults SimSensor::link_faults() const { std::lock_guard l(_mu); return _link_faults; }

bool SimSensor::drop_at_write_locked() {
    ++_writes_this_connection;
    return _link_faults.drop_on_write && *_link_faults.drop_on_write == _writes_this_connection;
}

void SimSensor::hold_connect(std::function<void()> release) {
    std::lock_guard l(_mu);
    _held_connects.push_back(std::move(release));
}

size_t SimSensor::held_connects() const { std::lock_guard l(_mu); return _held_connects.size(); }

bool SimSensor::release_held_connect() {
    std::function<void()> release;
    {
        std::lock_guard l(_mu);
        if (_held_connects.empty()) return false;
        release = std::move(_held_connects.front());
        _held_connects.erase(_held_connects.begin());
    }
    release();
    return true;
}

void SimSensor::report_connection_parameters(ConnectionReport report) {
    std::shared_ptr<SensorLink> link;
    {
        std::lock_guard l(_mu);
        link = _link;
    }
    if (link) link->on_connection_parameters(report);
}

void SimSensor::lose_link_silently() {
    std::shared_ptr<SensorLink> link;
    {
        std::lock_guard l(_mu);
        link = _link;
    }
    if (link) link->on_silent_loss();
}
void SimSensor::set_random_faults(RandomFaults f) {
    std::lock_guard l(_mu);
    _random = f;
    _rng.seed(f.seed);
    _phase_rng = phase_generator(f.seed, _profile.mac);
}
void SimSensor::inject(PackageFault fault) { std::lock_guard l(_mu); _oneshots.push_back(fault); }
void SimSensor::set_battery(int percent) { std::lock_guard l(_mu); _profile.battery = percent; }
void SimSensor::set_sample_source(SampleSource source) { std::lock_guard l(_mu); _source = source ? std::move(source) : default_source; }

std::vector<WriteRecord> SimSensor::writes() const { std::lock_guard l(_mu); return _writes; }
std::optional<std::chrono::nanoseconds> SimSensor::last_start_delay() const { std::lock_guard l(_mu); return _last_start_delay; }
bool SimSensor::connected() const { std::lock_guard l(_mu); return _link != nullptr; }
uint64_t SimSensor::connections() const { std::lock_guard l(_mu); return _connection; }
bool SimSensor::streaming() const { std::lock_guard l(_mu); return _streaming; }
uint32_t SimSensor::subscription() const { std::lock_guard l(_mu); return _subscription; }
uint64_t SimSensor::packages_sent() const { std::lock_guard l(_mu); return _packages_sent; }
int SimSensor::function_switch() const { std::lock_guard l(_mu); return _function_switch; }
bool SimSensor::package_id_on() const { std::lock_guard l(_mu); return _package_id; }
int SimSensor::filter_bits() const { std::lock_guard l(_mu); return _filter_bits; }
int SimSensor::pelmox_mode() const { std::lock_guard l(_mu); return _pelmox_mode; }
int SimSensor::pelmox_app_control() const { std::lock_guard l(_mu); return _pelmox_app_control; }

std::optional<uint32_t> SimSensor::next_index(uint8_t k) const {
    std::lock_guard l(_mu);
    auto it = _streams.find(k);
    if (it == _streams.end()) return std::nullopt;
    return it->second->index;
}

KindConfig SimSensor::config_of(Command get_cmd) const {
    std::lock_guard l(_mu);
    switch (get_cmd) {
        case Command::GET_EEG_CONFIG: return _profile.eeg;
        case Command::GET_ECG_CONFIG: return _profile.ecg;
        case Command::GET_EMG_CONFIG: return _profile.emg;
        case Command::GET_BRTH_CONFIG: return _profile.brth;
        default: return {};
    }
}

}  // namespace ble::sim
