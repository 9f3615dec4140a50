/*
 * Translates between the kit's configuration structs and the command parameters and response
 * bodies of the device. Setters narrow each integer and rate field to its wire width before
 * sending, so an out-of-range value throws std::invalid_argument and no command goes out. Getters
 * await the response, decode it and widen the fields again. Most operations go through command(),
 * which raises on a missing or error response; those for which a refusal is an ordinary result
 * call send() and inspect the response themselves.
 */
#include <cmath>
#include <limits>

#include "sensor/data_path/vorlix/vorlix_state.h"

namespace sensor::vorlix {
namespace {

// Converts a floating-point setting to an unsigned wire field. The range is tested before
// rounding, so for uint16_t 65535.4 is refused rather than rounded down, and -0.4 is refused
// rather than sent as 0.
template <typename T>
T checked(double value, const char* field) {
    // The finite test is needed because NaN compares false against both bounds and would otherwise
    // reach llround.
    if (!std::isfinite(value) || value < 0 || value > static_cast<double>(std::numeric_limits<T>::max()))
        throw std::invalid_argument(std::string("configuration value out of range: ") + field);
    // Rounds to the nearest integer, halves away from zero: 249.6 becomes 250 and 2.5 becomes 3.
    return static_cast<T>(std::llround(value));
}

// Refuses instead of truncating: 256 for a uint8_t field throws, where a bare cast would send 0.
template <typename T>
T checked_int(uint64_t value, const char* field) {
    if (value > std::numeric_limits<T>::max())
        throw std::invalid_argument(std::string("configuration value out of range: ") + field);
    return static_cast<T>(value);
}

// A negative value does not fit an unsigned field either: refused, not sent as 0.
template <typename T>
T checked_int(int64_t value, const char* field) {
    if (value < 0) throw std::invalid_argument(std::string("configuration value out of range: ") + field);
    // The cast selects the unsigned overload; without it this function would call itself.
    return checked_int<T>(static_cast<uint64_t>(value), field);
}

// The wire rate is an integer, so a fractional rate that was written reads back rounded.
RawDataConfig from_wire(const WireRawConfig& w) {
    return RawDataConfig{static_cast<double>(w.fs), w.resolution, w.channel_count, w.channel_mask,
                         w.batch_len, w.K};
}

WireRawConfig to_wire(const RawDataConfig& c) {
    WireRawConfig w;
    w.fs = checked<uint32_t>(c.fs, "fs");
    // The int64_t wrapper picks the signed overload; a plain int would be ambiguous between the
    // two.
    w.resolution = checked_int<uint8_t>(int64_t{c.resolution}, "resolution");
    w.channel_count = checked_int<uint8_t>(int64_t{c.channel_count}, "channel_count");
    // Already unsigned 64-bit, so it takes the unsigned overload directly; a mask with bit 32 or
    // higher set is refused.
    w.channel_mask = checked_int<uint32_t>(c.channel_mask, "channel_mask");
    w.batch_len = checked_int<uint16_t>(int64_t{c.batch_len}, "batch_len");
    w.K = c.K;
    return w;
}

}  // namespace

// ---- configuration ----------------------------------------------------------------------

template <typename T, typename Decode>
static T decode_or_raise(const Response& r, Decode decode) {
    // The decoders report a short body as std::out_of_range. It becomes a VorlixError naming the
    // command, so callers handle a truncated response like a failed one; other exceptions pass
    // through.
    try {
        return decode(std::span<const uint8_t>(r.data));
    } catch (const std::out_of_range&) {
        throw VorlixError(describe(r.cmd) + ": response too short");
    }
}

asio::awaitable<RawDataConfig> Vorlix::raw_config(Command cmd) {
    auto r = co_await command(cmd);
    co_return from_wire(decode_or_raise<WireRawConfig>(r, decode_raw_config));
}

// These wrappers are plain functions that hand on the awaitable of raw_config(); nothing is sent
// until the caller awaits it.
asio::awaitable<EegRawDataConfig> Vorlix::get_eeg_raw_data_config() { return raw_config(Command::GET_EEG_CONFIG); }
asio::awaitable<EcgRawDataConfig> Vorlix::get_ecg_raw_data_config() { return raw_config(Command::GET_ECG_CONFIG); }
asio::awaitable<EmgRawDataConfig> Vorlix::get_emg_raw_data_config() { return raw_config(Command::GET_EMG_CONFIG); }
asio::awaitable<BrthRawDataConfig> Vorlix::get_brth_raw_data_config() { return raw_config(Command::GET_BRTH_CONFIG); }

// The configuration is taken by value because the coroutine body runs later, when the caller's
// object may be gone.
asio::awaitable<void> Vorlix::set_raw_config(Command cmd, RawDataConfig cfg) {
    auto params = encode(to_wire(cfg));
    co_await command(cmd, std::move(params));
}

// Range errors appear when the result is awaited, not at the call, since the conversion runs
// inside set_raw_config().
asio::awaitable<void> Vorlix::set_eeg_raw_data_config(EegRawDataConfig cfg) { return set_raw_config(Command::SET_EEG_CONFIG, cfg); }
asio::awaitable<void> Vorlix::set_ecg_raw_data_config(EcgRawDataConfig cfg) { return set_raw_config(Command::SET_ECG_CONFIG, cfg); }
asio::awaitable<void> Vorlix::set_emg_raw_data_config(EmgRawDataConfig cfg) { return set_raw_config(Command::SET_EMG_CONFIG, cfg); }

asio::awaitable<PpgRawDataConfig> Vorlix::get_ppg_raw_data_config() {
    auto r = co_await command(Command::GET_PPG_CONFIG);
    auto w = decode_or_raise<WirePpgConfig>(r, decode_ppg_config);
    co_return PpgRawDataConfig{w.mode, static_cast<double>(w.period), static_cast<double>(w.fs), w.batch_len};
}

// PPG fields are narrower than those of the other kinds: batch_len stops at 255 here but at 65535
// in to_wire().
asio::awaitable<void> Vorlix::set_ppg_raw_data_config(PpgRawDataConfig cfg) {
    WirePpgConfig w;
    w.mode = checked_int<uint8_t>(int64_t{cfg.mode}, "mode");
    w.period = checked<uint16_t>(cfg.period, "period");
    w.fs = checked<uint16_t>(cfg.fs, "fs");
    w.batch_len = checked_int<uint8_t>(int64_t{cfg.batch_len}, "batch_len");
    auto params = encode(w);
    co_await command(Command::SET_PPG_CONFIG, std::move(params));
}

asio::awaitable<std::optional<ImuRawDataConfig>> Vorlix::get_imu_raw_data_config() {
    Request request{Command::GET_IMU_CONFIG, true, {}};
    auto r = co_await send(std::move(request), nullptr);
    // Tested before require_ok() so that a device without this configuration yields none; a
    // missing response still goes on to require_ok().
    if (r && r->code == ResponseCode::NOT_SUPPORT) co_return std::nullopt;
    auto ok = require_ok(Command::GET_IMU_CONFIG, std::move(r));
    auto w = decode_or_raise<WireImuConfig>(ok, decode_imu_config);
    co_return ImuRawDataConfig{w.channel_count, static_cast<double>(w.fs), w.batch_len, w.accK, w.gyroK};
}

asio::awaitable<void> Vorlix::set_imu_raw_data_config(ImuRawDataConfig cfg) {
    WireImuConfig w;
    // One byte on the wire, so a channel mask can use bits 0 to 7 only.
    w.channel_count = checked_int<uint8_t>(int64_t{cfg.channel_count}, "channel_count");
    w.fs = checked<uint16_t>(cfg.fs, "fs");
    w.batch_len = checked_int<uint8_t>(int64_t{cfg.batch_len}, "batch_len");
    w.accK = cfg.accK;
    w.gyroK = cfg.gyroK;
    auto params = encode(w);
    co_await command(Command::SET_IMU_CONFIG, std::move(params));
}

// The fs value is passed on as received, because its meaning depends on the kind asked for.
asio::awaitable<RawDataCap> Vorlix::cap(Command cmd) {
    auto r = co_await command(cmd);
    auto w = decode_or_raise<WireCap>(r, decode_cap);
    co_return RawDataCap{w.fs, w.channel_count};
}

asio::awaitable<RawDataCap> Vorlix::get_eeg_raw_data_cap() { return cap(Command::GET_EEG_CAP); }
asio::awaitable<RawDataCap> Vorlix::get_ecg_raw_data_cap() { return cap(Command::GET_ECG_CAP); }
asio::awaitable<RawDataCap> Vorlix::get_emg_raw_data_cap() { return cap(Command::GET_EMG_CAP); }

asio::awaitable<ImuCapability> Vorlix::get_imu_cap_data_config() {
    auto r = co_await command(Command::GET_IMU_CAP);
    auto w = decode_or_raise<WireImuCap>(r, decode_imu_cap);
    co_return ImuCapability{w.channel_mask, static_cast<double>(w.fs), w.count};
}

// ---- switches ------------------------------------------------------------------------

// g++ 12 mishandles temporaries inside co_await expressions (brace lists are rejected,
// aggregates destroyed twice): requests and parameters are built as named locals first.
static std::vector<uint8_t> one_byte(int v, const char* field) {
    // The parentheses matter: they make one element holding the value, while braces would make
    // two, 1 and the value.
    return std::vector<uint8_t>(1, checked_int<uint8_t>(int64_t{v}, field));
}

asio::awaitable<void> Vorlix::set_function_switch(int bits) {
    auto params = one_byte(bits, "bits");
    co_await command(Command::SET_FUNCTION_SWITCH, std::move(params));
}

asio::awaitable<void> Vorlix::set_package_id(bool on) {
    auto params = one_byte(on ? 1 : 0, "on");
    co_await command(Command::SET_PACKAGE_ID, std::move(params));
}

asio::awaitable<std::optional<int>> Vorlix::set_firmware_filter_switch(int bits) {
    // A value outside 0 to 255 still throws std::invalid_argument; only a missing or refusing
    // response gives none.
    Request request{Command::SET_FIRMWARE_FILTER_SWITCH, true, one_byte(bits, "bits")};
    auto r = co_await send(std::move(request), nullptr);
    if (!r || !r->ok()) co_return std::nullopt;
    // An accepting response without a body is taken as agreement to the requested bits; otherwise
    // the device's first byte wins, so asking for 7 and receiving 3 returns 3.
    co_return r->data.empty() ? bits : static_cast<int>(r->data[0]);
}

asio::awaitable<bool> Vorlix::set_pelmox_mode(int mode) {
    Request request{Command::SET_PELMOX_MODE, true, one_byte(mode, "mode")};
    auto r = co_await send(std::move(request), nullptr);
    // No response and an error response both give false, so the caller cannot tell them apart.
    co_return r && r->ok();
}

asio::awaitable<bool> Vorlix::set_pelmox_app_control(bool open, bool close, bool stop) {
    // Flags combine freely: open with stop gives 1 + 4 = 5, and all false still sends a 0. The
    // result is at most 7, so one_byte() cannot refuse it.
    uint8_t bits = (open ? 1 : 0) | (close ? 2 : 0) | (stop ? 4 : 0);
    Request request{Command::SET_PELMOX_APP_CONTROL, true, one_byte(bits, "bits")};
    auto r = co_await send(std::move(request), nullptr);
    co_return r && r->ok();
}

}  // namespace sensor::vorlix
