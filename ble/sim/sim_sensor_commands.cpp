/*
 * Answers the commands a host writes to a simulated sensor. A request starts with its opcode;
 * handle_command_locked gets a response code and payload from answer_locked, applies injected
 * faults and passes the result to send_response_locked, which picks the channel and framing by
 * family. Setters write into the same profile and settings the streaming code reads when it builds
 * packages, so an accepted rate or batch length shows in a running stream. The _locked methods
 * expect _mu to be held; a delayed answer takes it again when its time comes.
 */
#include "ble/sim/sim_sensor.h"

#include <algorithm>

#include "ble/sim/packages.h"

namespace ble::sim {

namespace v = sensor::vorlix;
using v::Command;
using v::ResponseCode;

namespace {

std::vector<uint8_t> u32le(uint32_t v) {
    v::WireWriter w;
    w.u32(v);
    return w.take();
}

std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// ---- commands --------------------------------------------------------------------------

void SimSensor::handle_command_locked(const std::vector<uint8_t>& request, Out& out) {
    // An empty request has no opcode to echo, so it gets no answer at all.
    if (request.empty() || _cmd_silent) return;
    auto cmd = static_cast<Command>(request[0]);
    CommandFault fault;
    if (auto it = _command_faults.find(cmd); it != _command_faults.end()) fault = it->second;
    if (fault.no_response) return;

    ResponseCode code = ResponseCode::SUCCESS;
    std::vector<uint8_t> data;
    // An opcode without a name is refused here and never reaches answer_locked.
    if (v::command_name(request[0]).empty()) code = ResponseCode::NOT_SUPPORT;
    else data = answer_locked(cmd, std::span<const uint8_t>(request).subspan(1), code);
    // The injected code replaces the real one after the command has run, so a setter forced to
    // fail has still changed its setting.
    if (fault.code) code = *fault.code;

    std::vector<uint8_t> body{request[0], static_cast<uint8_t>(code)};
    // A refusal is just two bytes, opcode and code; payload follows only on success.
    if (code == ResponseCode::SUCCESS) body.insert(body.end(), data.begin(), data.end());
    if (fault.delay.count() > 0) {
        // The command has already taken effect; only its answer waits. The connection number is
        // remembered so that an answer due after a reconnect is dropped instead of reaching the
        // new connection.
        uint64_t connection = _connection;
        schedule_locked_at(_clock->now() + fault.delay, [this, body, connection] {
            Out delayed;
            {
                std::lock_guard lock(_mu);
                if (connection != _connection || !_link) return;
                send_response_locked(body, delayed);
                queue_out_locked(std::move(delayed));
            }
            deliver_queued();
        });
        return;
    }
    send_response_locked(std::move(body), out);
}

// `code` arrives as SUCCESS and is changed only to refuse. An empty result with SUCCESS is the
// normal answer of a setter.
std::vector<uint8_t> SimSensor::answer_locked(Command cmd, std::span<const uint8_t> params, ResponseCode& code) {
    namespace f = v::feature;
    auto has = [&](uint32_t bit) { return (_profile.features & bit) != 0; };
    // Only a lower bound: extra parameter bytes are accepted and ignored.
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
        // The target is assigned only after all checks pass, so a refused or too short write
        // leaves the old configuration in force.
        try {
            auto w = v::decode_raw_config(params);
            auto rates = v::decode_cap_fs_bitmask(cap_rates);
            bool rate_ok = cap_rates == 0 || std::find(rates.begin(), rates.end(), static_cast<int>(w.fs)) != rates.end();
            // A zero rate or batch length would make period_of return zero, and tick would then
            // stop rescheduling the kind.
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
        // Clamped before the cast so that the byte cannot wrap: 130 is reported as 100, -5 as 0.
        case Command::GET_BATTERY_LEVEL: return {static_cast<uint8_t>(std::clamp(_profile.battery, 0, 100))};
        case Command::SET_DATA_NOTIF_SWITCH: {
            if (!need(4)) return {};
            _subscription = v::WireReader(params).u32();
            // The universal stream starts and stops with its subscription.
            if (_profile.family == Family::RFSTAR) {
                // Zero ends the stream. Going from idle to any bits starts a new generation, while
                // changing bits in mid-stream only syncs, so running kinds keep their indices.
                if (_subscription == 0) stop_stream_locked();
                else if (!_streaming) start_stream_locked();
                else sync_streams_locked();
            } else if (_streaming) {
                // For other families this command neither starts nor stops streaming: while idle
                // the bits are just stored, and start_stream_locked uses them later.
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
            // Only the low four bits are kept, and the answer echoes what was kept: writing 0x1F
            // returns 0x0F.
            _filter_bits = params[0] & 0x0F;
            return {static_cast<uint8_t>(_filter_bits)};
        case Command::GET_EEG_CONFIG: return has(f::EEG) ? v::encode(_profile.eeg) : unsupported();
        case Command::SET_EEG_CONFIG: return has(f::EEG) ? set_raw(_profile.eeg, _profile.eeg_cap_rates) : unsupported();
        case Command::GET_EEG_CAP:
            return has(f::EEG) ? v::encode(v::WireCap{_profile.eeg_cap_rates, _profile.eeg_cap_channels}) : unsupported();
        case Command::GET_ECG_CONFIG: return has(f::ECG) ? v::encode(_profile.ecg) : unsupported();
        case Command::SET_ECG_CONFIG: return has(f::ECG) ? set_raw(_profile.ecg, _profile.ecg_cap_rates) : unsupported();
        case Command::GET_ECG_CAP:
            // Having the feature is not enough: an empty rate mask also makes the capability query
            // unsupported.
            return has(f::ECG) && _profile.ecg_cap_rates ? v::encode(v::WireCap{_profile.ecg_cap_rates, 1}) : unsupported();
        case Command::GET_EMG_CONFIG: return has(f::EMG) ? v::encode(_profile.emg) : unsupported();
        case Command::SET_EMG_CONFIG: {
            if (!has(f::EMG)) return unsupported();
            // The old family keeps sending the batch length it reported, whatever is written.
            const uint16_t reported = _profile.emg.batch_len;
            // set_raw replaces the whole configuration, which is why the batch length is saved
            // first. With a one-byte index and a reported length of 10, writing 20 succeeds but 10
            // is restored, and emg_rows_locked goes on using it; the new rate and channel mask
            // stay.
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
                // Rate and batch length are read again for each package, but the mode is read only
                // by sync_streams_locked, so a switch between raw PPG and SpO2 waits for the next
                // sync or start.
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
    // Reached by opcodes that have a name but no case above.
    return unsupported();
}

void SimSensor::send_response_locked(std::vector<uint8_t> body, Out& out) {
    // This family answers on its own command characteristic, unframed; without notifications
    // enabled there, the answer is dropped.
    if (_profile.family == Family::ZAQ) {
        if (_cmd_notify) out.emplace_back(cmd_char(), std::move(body));
        return;
    }
    if (!_data_notify) return;
    // Data already queued goes first, so the stream keeps its order.
    if (!_out_buf.empty()) {
        // The buffer can end in the middle of a frame, and a response sent ahead of it would split
        // that frame for the reader. A flush already scheduled then finds the buffer empty and
        // sends nothing.
        out.emplace_back(data_char(), std::move(_out_buf));
        _out_buf.clear();
    }
    out.emplace_back(data_char(), universal_frame(v::kResponseFrameHeader, body));
}

}  // namespace ble::sim
