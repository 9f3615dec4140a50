#pragma once
// The device command protocol spoken between the device client and the sensors,
// shared by both ends (the simulated sensors include this header).
//
// Request (written to the command characteristic):  [command u8][parameters ...]
// Response body:                                    [command u8][response code u8][data ...]
//   ZAQ devices notify the body on the command characteristic as it is; universal-
//   stream (RFSTAR) devices wrap it in a 0xAA frame of their data stream.
// Integers are little-endian. A capture's command-sent record holds the request
// bytes, so SET_DATA_NOTIF_SWITCH records carry the u32 mask at bytes 1..4.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sensor::vorlix {

enum class Command : uint8_t {
    GET_PROTOCOL_VERSION = 0x01,
    GET_FEATURE_MAP = 0x02,
    GET_DEVICE_NAME = 0x03,
    GET_MODEL_NUMBER = 0x04,
    GET_HARDWARE_REVISION = 0x05,
    GET_FIRMWARE_REVISION = 0x06,
    GET_BATTERY_LEVEL = 0x07,
    SET_DATA_NOTIF_SWITCH = 0x10,
    SET_FUNCTION_SWITCH = 0x11,
    SET_PACKAGE_ID = 0x12,
    SET_FIRMWARE_FILTER_SWITCH = 0x13,
    GET_EEG_CONFIG = 0x20,
    SET_EEG_CONFIG = 0x21,
    GET_EEG_CAP = 0x22,
    GET_ECG_CONFIG = 0x23,
    SET_ECG_CONFIG = 0x24,
    GET_ECG_CAP = 0x25,
    GET_EMG_CONFIG = 0x26,
    SET_EMG_CONFIG = 0x27,
    GET_EMG_CAP = 0x28,
    GET_BRTH_CONFIG = 0x29,
    GET_IMU_CONFIG = 0x2A,
    SET_IMU_CONFIG = 0x2B,
    GET_IMU_CAP = 0x2C,
    GET_PPG_CONFIG = 0x2D,
    SET_PPG_CONFIG = 0x2E,
    SET_PELMOX_MODE = 0x30,
    SET_PELMOX_APP_CONTROL = 0x31,
};

enum class ResponseCode : uint8_t {
    SUCCESS = 0x00,
    NOT_SUPPORT = 0x01,
    BAD_PARAM = 0x02,
    FAILED = 0x03,
    BUSY = 0x04,
};

// Member name ("GET_BATTERY_LEVEL"), or empty when `code` names no member.
std::string_view command_name(uint8_t code);
std::string_view response_code_name(uint8_t code);
// The member for `code`; throws std::invalid_argument when there is none.
Command command_from_code(int code);
ResponseCode response_code_from_code(int code);

// Subscription flags of SET_DATA_NOTIF_SWITCH (u32 on the wire). Unscoped so that
// members combine into a plain integer mask.
enum DataSubscription : uint32_t {
    DNF_NONE = 0,
    ACCELERATE = 1u << 0,
    GYROSCOPE = 1u << 1,
    EULERANGLE = 1u << 3,
    QUATERNION = 1u << 4,
    DNF_TYPE_GEST_EXT = 1u << 6,
    EMG_RAW = 1u << 7,
    DNF_MAG_ANGLE_EXT = 1u << 12,
    DNF_EEG = 1u << 16,
    DNF_ECG = 1u << 17,
    DNF_IMPEDANCE = 1u << 18,
    DNF_IMU = 1u << 19,
    DNF_BRTH = 1u << 21,
    DNF_PPG = 1u << 24,
    DNF_CONCAT_BLE = 1u << 31,
};

// Feature bits a device reports (GET_FEATURE_MAP, u32 on the wire).
namespace feature {
inline constexpr uint32_t ACC = 0x40;
inline constexpr uint32_t GYRO = 0x80;
inline constexpr uint32_t EULER = 0x200;
inline constexpr uint32_t QUAT = 0x400;
inline constexpr uint32_t GEST = 0x1000;
inline constexpr uint32_t EMG = 0x2000;
inline constexpr uint32_t MAGANG = 0x80000;
inline constexpr uint32_t EEG = 0x400000;
inline constexpr uint32_t ECG = 0x800000;
inline constexpr uint32_t IMPEDANCE = 0x1000000;
inline constexpr uint32_t IMU = 0x2000000;
inline constexpr uint32_t ADS = 0x4000000;
inline constexpr uint32_t BRTH = 0x8000000;
inline constexpr uint32_t PPG = 0x10000000;
inline constexpr uint32_t CONCAT_BLE = 0x80000000;
}  // namespace feature

// Sample rates in Hz. Unscoped so that a member reads as its number of Hz.
enum SamplingRate : uint32_t {
    HZ_125 = 125,
    HZ_250 = 250,
    HZ_500 = 500,
    HZ_1000 = 1000,
    HZ_2000 = 2000,
    HZ_4000 = 4000,
    HZ_8000 = 8000,
    HZ_16000 = 16000,
};

// Bit i of a capability rate mask stands for kCapRates[i].
inline constexpr uint32_t kCapRates[] = {125, 250, 500, 1000, 2000, 4000, 8000, 16000};
// Rates in Hz whose bits are set, ascending; unknown bits are ignored.
std::vector<int> decode_cap_fs_bitmask(uint64_t mask);

// IMU capability channel bits.
inline constexpr uint32_t IMU_TYPE_ACC = 1;
inline constexpr uint32_t IMU_TYPE_GYRO = 2;
inline constexpr uint32_t IMU_TYPE_QAT6 = 4;

// ---- wire records -----------------------------------------------------------------
// Raw-data configuration (EEG, ECG, EMG, breathing): 20 bytes
//   fs u32 | resolution u8 | channel_count u8 | channel_mask u32 | batch_len u16 | K f64
struct WireRawConfig {
    uint32_t fs = 0;
    uint8_t resolution = 0;
    uint8_t channel_count = 0;
    uint32_t channel_mask = 0;
    uint16_t batch_len = 0;
    double K = 0.0;
};
// Capability (EEG, ECG, EMG): fs u32 (rate mask, or top rate for EMG) | channel_count u8
struct WireCap {
    uint32_t fs = 0;
    uint8_t channel_count = 0;
};
// IMU configuration: channel_count u8 | fs u16 | batch_len u8 | accK f64 | gyroK f64
struct WireImuConfig {
    uint8_t channel_count = 0;
    uint16_t fs = 0;
    uint8_t batch_len = 0;
    double accK = 0.0;
    double gyroK = 0.0;
};
// IMU capability: channel_mask u8 | fs u16 | count u8
struct WireImuCap {
    uint8_t channel_mask = 0;
    uint16_t fs = 0;
    uint8_t count = 0;
};
// PPG configuration: mode u8 | period u16 | fs u16 | batch_len u8
struct WirePpgConfig {
    uint8_t mode = 0;
    uint16_t period = 0;
    uint16_t fs = 0;
    uint8_t batch_len = 0;
};

// Little-endian writer / bounds-checked reader for the records above.
class WireWriter {
public:
    void u8(uint8_t v) { _bytes.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        put(bits, 8);
    }
    void bytes(std::span<const uint8_t> b) { _bytes.insert(_bytes.end(), b.begin(), b.end()); }
    std::vector<uint8_t> take() { return std::move(_bytes); }

private:
    void put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) _bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t> _bytes;
};

// Throws std::out_of_range on a read past the end.
class WireReader {
public:
    explicit WireReader(std::span<const uint8_t> b) : _b(b) {}
    uint8_t u8() { return static_cast<uint8_t>(get(1)); }
    uint16_t u16() { return static_cast<uint16_t>(get(2)); }
    uint32_t u32() { return static_cast<uint32_t>(get(4)); }
    double f64() {
        uint64_t bits = get(8);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    size_t remaining() const { return _b.size() - _pos; }

private:
    uint64_t get(size_t n) {
        if (remaining() < n) throw std::out_of_range("response record too short");
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t{_b[_pos + i]} << (8 * i);
        _pos += n;
        return v;
    }
    std::span<const uint8_t> _b;
    size_t _pos = 0;
};

std::vector<uint8_t> encode(const WireRawConfig& r);
std::vector<uint8_t> encode(const WireCap& r);
std::vector<uint8_t> encode(const WireImuConfig& r);
std::vector<uint8_t> encode(const WireImuCap& r);
std::vector<uint8_t> encode(const WirePpgConfig& r);
// Decoders throw std::out_of_range when the bytes are too short.
WireRawConfig decode_raw_config(std::span<const uint8_t> b);
WireCap decode_cap(std::span<const uint8_t> b);
WireImuConfig decode_imu_config(std::span<const uint8_t> b);
WireImuCap decode_imu_cap(std::span<const uint8_t> b);
WirePpgConfig decode_ppg_config(std::span<const uint8_t> b);

// ---- GATT layout of the two device families ------------------------------------------
namespace gatt {
inline constexpr const char* SERVICE_GUID = "0000ffd0-0000-1000-8000-00805f9b34fb";
inline constexpr const char* RFSTAR_SERVICE_GUID = "00001812-0000-1000-8000-00805f9b34fb";
inline constexpr const char* ZAQ_CMD_NOTIFY_CHAR_UUID = "f000ffe1-0451-4000-b000-000000000000";
inline constexpr const char* ZAQ_DATA_NOTIFY_CHAR_UUID = "f000ffe2-0451-4000-b000-000000000000";
inline constexpr const char* RFSTAR_CMD_UUID = "00000002-0000-1000-8000-00805f9b34fb";
inline constexpr const char* RFSTAR_DATA_UUID = "00000003-0000-1000-8000-00805f9b34fb";
}  // namespace gatt

// ---- data framing constants (the framings themselves are the sensors' and decoder's) ---
inline constexpr uint8_t kDataFrameHeader = 0x55;
inline constexpr uint8_t kResponseFrameHeader = 0xAA;

// Whether a notification of the data characteristic brings data. The universal stream carries
// the answers to commands there too, each a frame of its own (header, length, payload, CRC-16):
// a notification of answers alone (the start's, ahead of the stream's first data) brings none.
inline bool notification_brings_data(bool universal_stream, std::span<const uint8_t> bytes) {
    if (!universal_stream) return true;
    size_t at = 0;
    while (at + 1 < bytes.size() && bytes[at] == kResponseFrameHeader) at += 2 + size_t{bytes[at + 1]} + 2;
    return at < bytes.size() && bytes[at] == kDataFrameHeader;
}

}  // namespace sensor::vorlix
