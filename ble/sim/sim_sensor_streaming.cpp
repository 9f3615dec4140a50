#include "ble/sim/sim_sensor.h"

#include <bit>

#include "ble/sim/packages.h"
#include "ble/sim/sim_sensor_internal.h"

namespace ble::sim {

namespace v = sensor::vorlix;

namespace {

SimClock::Duration period_of(double rows, double rate_hz) {
    if (rate_hz <= 0 || rows <= 0) return SimClock::Duration::zero();
    return std::chrono::duration_cast<SimClock::Duration>(std::chrono::duration<double>(rows / rate_hz));
}

int present(uint32_t mask, int channel_count) {
    uint64_t low = channel_count >= 32 ? 0xFFFFFFFFull : ((1ull << channel_count) - 1);
    return std::popcount(static_cast<uint64_t>(mask) & low);
}

}  // namespace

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
    if (!_next_first_packet_delays.empty()) {
        _first_packet_delay = _next_first_packet_delays.front();
        _next_first_packet_delays.erase(_next_first_packet_delays.begin());
    }
    _streaming = true;
    _streams.clear();
    _out_buf.clear();
    new_generation_locked();
    _first_due = first_due_locked();
    sync_streams_locked();
    _first_due.reset();
    _stalled.clear();
    _stall_until = _write_at + std::chrono::duration_cast<SimClock::Duration>(_link_faults.start_stall);
    if (_link_faults.start_stall.count() > 0) {
        const uint64_t generation = _generation;
        schedule_locked_at(_stall_until, [this, generation] { end_stall(generation); });
    }
}

// The stall's end: what the sensor kept leaves at once, in its order, ahead of anything later.
void SimSensor::end_stall(uint64_t generation) {
    {
        std::lock_guard lock(_mu);
        if (generation != _generation) return;
        const SimClock::Duration now = _clock->now();
        for (auto& o : _stalled) o.sent_at = now;
        _outbox.insert(_outbox.begin(), std::make_move_iterator(_stalled.begin()), std::make_move_iterator(_stalled.end()));
        _stalled.clear();
    }
    deliver_queued();
}

// What every sensor waits after a start, and what this one waits on top.
SimClock::Duration SimSensor::start_delay_locked() const {
    return std::chrono::duration_cast<SimClock::Duration>(_first_packet_delay + _link_faults.start_delay);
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
    const auto delay = start_delay_locked() + std::chrono::duration_cast<SimClock::Duration>(timing->processing) + phase;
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
    s.next_due = _first_due ? *_first_due : _write_at + start_delay_locked() + s.period;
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
        queue_out_locked(std::move(out));
    }
    deliver_queued();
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
        queue_out_locked(std::move(out));
    }
    deliver_queued();
}

}  // namespace ble::sim
