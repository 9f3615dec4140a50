/*
 * Converts between protocol codes and names, and between configuration structs and packed
 * payloads. Two tables serve both naming and validation, so a code without a row has an empty name
 * and is refused on conversion. Each encode overload writes its fields in a fixed order, and the
 * matching decode function reads the same widths in the same order. A change on one side must be
 * made on the other too, or every later field shifts.
 */
#include "sensor/vorlix/protocol.h"

#include <string>

namespace sensor::vorlix {
namespace {

struct NamedCode {
    uint8_t code;
    std::string_view name;
};

// A command needs a row here before command_from_code accepts it; 0x08, for example, has none and
// is refused.
constexpr NamedCode kCommands[] = {
    {0x01, "GET_PROTOCOL_VERSION"}, {0x02, "GET_FEATURE_MAP"},
    {0x03, "GET_DEVICE_NAME"},      {0x04, "GET_MODEL_NUMBER"},
    {0x05, "GET_HARDWARE_REVISION"}, {0x06, "GET_FIRMWARE_REVISION"},
    {0x07, "GET_BATTERY_LEVEL"},    {0x10, "SET_DATA_NOTIF_SWITCH"},
    {0x11, "SET_FUNCTION_SWITCH"},  {0x12, "SET_PACKAGE_ID"},
    {0x13, "SET_FIRMWARE_FILTER_SWITCH"}, {0x20, "GET_EEG_CONFIG"},
    {0x21, "SET_EEG_CONFIG"},       {0x22, "GET_EEG_CAP"},
    {0x23, "GET_ECG_CONFIG"},       {0x24, "SET_ECG_CONFIG"},
    {0x25, "GET_ECG_CAP"},          {0x26, "GET_EMG_CONFIG"},
    {0x27, "SET_EMG_CONFIG"},       {0x28, "GET_EMG_CAP"},
    {0x29, "GET_BRTH_CONFIG"},      {0x2A, "GET_IMU_CONFIG"},
    {0x2B, "SET_IMU_CONFIG"},       {0x2C, "GET_IMU_CAP"},
    {0x2D, "GET_PPG_CONFIG"},       {0x2E, "SET_PPG_CONFIG"},
    {0x30, "SET_PELMOX_MODE"},      {0x31, "SET_PELMOX_APP_CONTROL"},
};

constexpr NamedCode kResponseCodes[] = {
    {0x00, "SUCCESS"}, {0x01, "NOT_SUPPORT"}, {0x02, "BAD_PARAM"}, {0x03, "FAILED"}, {0x04, "BUSY"},
};

// An unknown code gives an empty view, which checked_code takes as the sign of an invalid code, so
// no row may have an empty name.
template <size_t N>
std::string_view find_name(const NamedCode (&table)[N], uint8_t code) {
    for (const auto& entry : table)
        if (entry.code == code) return entry.name;
    return {};
}

template <size_t N>
uint8_t checked_code(const NamedCode (&table)[N], int code, const char* what) {
    // The range is tested before narrowing: 257 would otherwise become 0x01 and pass as
    // GET_PROTOCOL_VERSION.
    if (code >= 0 && code <= 0xFF && !find_name(table, static_cast<uint8_t>(code)).empty())
        return static_cast<uint8_t>(code);
    throw std::invalid_argument(std::to_string(code) + " is not a valid " + what);
}

}  // namespace

std::string_view command_name(uint8_t code) { return find_name(kCommands, code); }
std::string_view response_code_name(uint8_t code) { return find_name(kResponseCodes, code); }

Command command_from_code(int code) { return static_cast<Command>(checked_code(kCommands, code, "Command")); }

ResponseCode response_code_from_code(int code) {
    return static_cast<ResponseCode>(checked_code(kResponseCodes, code, "ResponseCode"));
}

std::vector<int> decode_cap_fs_bitmask(uint64_t mask) {
    std::vector<int> rates;
    // Bit i selects kCapRates[i], so mask 5 yields entries 0 and 2 in table order, and bits beyond
    // the table are ignored. The 64-bit one keeps shifts past bit 31 defined.
    for (size_t bit = 0; bit < std::size(kCapRates); ++bit)
        if (mask & (uint64_t{1} << bit)) rates.push_back(static_cast<int>(kCapRates[bit]));
    return rates;
}

// Takes 20 bytes: 4 + 1 + 1 + 4 + 2 + 8.
std::vector<uint8_t> encode(const WireRawConfig& r) {
    WireWriter w;
    w.u32(r.fs);
    w.u8(r.resolution);
    w.u8(r.channel_count);
    w.u32(r.channel_mask);
    w.u16(r.batch_len);
    w.f64(r.K);
    return w.take();
}

std::vector<uint8_t> encode(const WireCap& r) {
    WireWriter w;
    w.u32(r.fs);
    w.u8(r.channel_count);
    return w.take();
}

// Also 20 bytes (1 + 2 + 1 + 8 + 8), so length alone cannot tell it from a raw configuration. The
// rate and batch length are narrower here than there.
std::vector<uint8_t> encode(const WireImuConfig& r) {
    WireWriter w;
    w.u8(r.channel_count);
    w.u16(r.fs);
    w.u8(r.batch_len);
    w.f64(r.accK);
    w.f64(r.gyroK);
    return w.take();
}

std::vector<uint8_t> encode(const WireImuCap& r) {
    WireWriter w;
    w.u8(r.channel_mask);
    w.u16(r.fs);
    w.u8(r.count);
    return w.take();
}

std::vector<uint8_t> encode(const WirePpgConfig& r) {
    WireWriter w;
    w.u8(r.mode);
    w.u16(r.period);
    w.u16(r.fs);
    w.u8(r.batch_len);
    return w.take();
}

// Each read advances the reader, so the order of these statements is the layout itself and must
// not be rearranged.
WireRawConfig decode_raw_config(std::span<const uint8_t> b) {
    WireReader r(b);
    WireRawConfig c;
    c.fs = r.u32();
    c.resolution = r.u8();
    c.channel_count = r.u8();
    c.channel_mask = r.u32();
    c.batch_len = r.u16();
    c.K = r.f64();
    return c;
}

WireCap decode_cap(std::span<const uint8_t> b) {
    WireReader r(b);
    WireCap c;
    c.fs = r.u32();
    c.channel_count = r.u8();
    return c;
}

WireImuConfig decode_imu_config(std::span<const uint8_t> b) {
    WireReader r(b);
    WireImuConfig c;
    c.channel_count = r.u8();
    c.fs = r.u16();
    c.batch_len = r.u8();
    c.accK = r.f64();
    c.gyroK = r.f64();
    return c;
}

WireImuCap decode_imu_cap(std::span<const uint8_t> b) {
    WireReader r(b);
    WireImuCap c;
    c.channel_mask = r.u8();
    c.fs = r.u16();
    c.count = r.u8();
    return c;
}

WirePpgConfig decode_ppg_config(std::span<const uint8_t> b) {
    WireReader r(b);
    WirePpgConfig c;
    c.mode = r.u8();
    c.period = r.u16();
    c.fs = r.u16();
    c.batch_len = r.u8();
    return c;
}

}  // namespace sensor::vorlix
