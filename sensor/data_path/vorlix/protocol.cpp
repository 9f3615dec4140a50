/*
 * Turns protocol codes into names and checked enum values, and wire records into bytes and back.
 * Name lookups and checks share two constant tables. Encoding and decoding share one layout
 * function per record, driven by Put over a WireWriter or by Get over a WireReader, so both
 * directions follow the same field order.
 */
#include "sensor/data_path/vorlix/protocol.h"

#include <string>

namespace sensor::vorlix {
namespace {

struct NamedCode {
    uint8_t code;
    std::string_view name;
};

// Must be kept in step with the Command enum: a code absent here has no name and is rejected by
// command_from_code.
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

// An empty view means not found, so no table entry may have an empty name.
template <size_t N>
std::string_view find_name(const NamedCode (&table)[N], uint8_t code) {
    for (const auto& entry : table)
        if (entry.code == code) return entry.name;
    return {};
}

template <size_t N>
uint8_t checked_code(const NamedCode (&table)[N], int code, const char* what) {
    // The range is tested before narrowing. Otherwise 263 (0x107) would become 0x07 and pass as
    // GET_BATTERY_LEVEL.
    if (code >= 0 && code <= 0xFF && !find_name(table, static_cast<uint8_t>(code)).empty())
        return static_cast<uint8_t>(code);
    throw std::invalid_argument(std::to_string(code) + " is not a valid " + what);
}

}  // namespace

// The returned views point at string literals, so they stay valid for the whole run.
std::string_view command_name(uint8_t code) { return find_name(kCommands, code); }
std::string_view response_code_name(uint8_t code) { return find_name(kResponseCodes, code); }

Command command_from_code(int code) { return static_cast<Command>(checked_code(kCommands, code, "Command")); }

ResponseCode response_code_from_code(int code) {
    return static_cast<ResponseCode>(checked_code(kResponseCodes, code, "ResponseCode"));
}

std::vector<int> decode_cap_fs_bitmask(uint64_t mask) {
    std::vector<int> rates;
    // Mask 0x05 has bits 0 and 2 set and gives 125 and 500. The loop stops at the table's end, so
    // bits 8 and up are ignored, and a zero mask gives an empty list.
    for (size_t bit = 0; bit < std::size(kCapRates); ++bit)
        if (mask & (uint64_t{1} << bit)) rates.push_back(static_cast<int>(kCapRates[bit]));
    return rates;
}

namespace {

// Each record's layout, written once for both directions.
template <typename IO>
void layout(IO& io, WireRawConfig& r) {
    // The order of the calls is the wire order, and the comma operator guarantees they run left to
    // right. Each field's type sets its width: 4 + 1 + 1 + 4 + 2 + 8 = 20 bytes. Reordering or
    // retyping a field changes the format for both directions.
    io(r.fs), io(r.resolution), io(r.channel_count), io(r.channel_mask), io(r.batch_len), io(r.K);
}
template <typename IO>
void layout(IO& io, WireCap& r) {
    io(r.fs), io(r.channel_count);
}
template <typename IO>
void layout(IO& io, WireImuConfig& r) {
    // Here fs is 16 bits and batch_len 8, unlike the raw configuration: 1 + 2 + 1 + 8 + 8 = 20
    // bytes. The equal size means length alone cannot tell the two records apart.
    io(r.channel_count), io(r.fs), io(r.batch_len), io(r.accK), io(r.gyroK);
}
template <typename IO>
void layout(IO& io, WireImuCap& r) {
    io(r.channel_mask), io(r.fs), io(r.count);
}
template <typename IO>
void layout(IO& io, WirePpgConfig& r) {
    io(r.mode), io(r.period), io(r.fs), io(r.batch_len);
}

// Overloads are picked by the field's exact type. A field of a type without one, such as int,
// fails to compile as ambiguous instead of being written at a wrong width.
struct Put {
    WireWriter& w;
    void operator()(uint8_t v) { w.u8(v); }
    void operator()(uint16_t v) { w.u16(v); }
    void operator()(uint32_t v) { w.u32(v); }
    void operator()(double v) { w.f64(v); }
};

// Takes references so that layout fills the record in place.
struct Get {
    WireReader& r;
    void operator()(uint8_t& v) { v = r.u8(); }
    void operator()(uint16_t& v) { v = r.u16(); }
    void operator()(uint32_t& v) { v = r.u32(); }
    void operator()(double& v) { v = r.f64(); }
};

// Takes the record by value because layout needs a non-const reference, which Get writes through.
template <typename Record>
std::vector<uint8_t> encode_record(Record record) {
    WireWriter w;
    Put put{w};
    // Fields go out one by one, so struct padding never reaches the wire. An fs of 250 as u32
    // becomes FA 00 00 00.
    layout(put, record);
    return w.take();
}

template <typename Record>
Record decode_record(std::span<const uint8_t> b) {
    WireReader r(b);
    Get get{r};
    Record record;
    // A short input throws from the reader and no partial record is returned. Bytes left over
    // after the last field are ignored, so a longer answer still decodes.
    layout(get, record);
    return record;
}

}  // namespace

std::vector<uint8_t> encode(const WireRawConfig& r) { return encode_record(r); }
std::vector<uint8_t> encode(const WireCap& r) { return encode_record(r); }
std::vector<uint8_t> encode(const WireImuConfig& r) { return encode_record(r); }
std::vector<uint8_t> encode(const WireImuCap& r) { return encode_record(r); }
std::vector<uint8_t> encode(const WirePpgConfig& r) { return encode_record(r); }

// The caller chooses the record type, since the bytes carry no type mark; they must start at the
// record's first field, past the command and response code.
WireRawConfig decode_raw_config(std::span<const uint8_t> b) { return decode_record<WireRawConfig>(b); }
WireCap decode_cap(std::span<const uint8_t> b) { return decode_record<WireCap>(b); }
WireImuConfig decode_imu_config(std::span<const uint8_t> b) { return decode_record<WireImuConfig>(b); }
WireImuCap decode_imu_cap(std::span<const uint8_t> b) { return decode_record<WireImuCap>(b); }
WirePpgConfig decode_ppg_config(std::span<const uint8_t> b) { return decode_record<WirePpgConfig>(b); }

}  // namespace sensor::vorlix
