#pragma once
// Capture files for tests, record by record. Record framing is written here by hand
// ([type u8][ts_ms u64 LE][length u32 LE][payload]); configuration payloads come from
// a replay-configuration map through the kit's configuration encoder, or are given
// as raw bytes to test refusals. Data packages of a plain EEG stream are built by
// hand too, so a decoder under test cannot share a mistake with the fixture.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "sensor/capture/capture_writer/bin_config.h"

namespace capture_fixture {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t REC_CONFIG = 0x01;
inline constexpr std::uint8_t REC_DATA = 0x02;
inline constexpr std::uint8_t REC_HEADER = 0x03;
inline constexpr std::uint8_t REC_CMD_SEND = 0x04;
inline constexpr std::uint8_t REC_CMD_RECV = 0x05;
inline constexpr std::uint8_t REC_EVENT = 0x06;
inline constexpr std::uint8_t REC_PRECISE_TS = 0x07;

inline void append_le(Bytes& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

class CaptureBuilder {
public:
    CaptureBuilder& record(std::uint8_t type, std::uint64_t ts_ms, const Bytes& payload) {
        _bytes.push_back(type);
        append_le(_bytes, ts_ms, 8);
        append_le(_bytes, payload.size(), 4);
        _bytes.insert(_bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    // The span record a writer puts first (both times 0 until it is closed).
    CaptureBuilder& header(std::uint64_t ts_ms, std::uint64_t first_ts = 0, std::uint64_t last_ts = 0) {
        Bytes p;
        append_le(p, first_ts, 8);
        append_le(p, last_ts, 8);
        return record(REC_HEADER, ts_ms, p);
    }
    CaptureBuilder& config(std::uint64_t ts_ms, const nlohmann::ordered_json& replay_config) {
        const auto payload = sensor::capture_writer::encode_bin_config(replay_config);
        return record(REC_CONFIG, ts_ms, Bytes(payload.begin(), payload.end()));
    }
    CaptureBuilder& data(std::uint64_t ts_ms, const Bytes& notification) { return record(REC_DATA, ts_ms, notification); }
    CaptureBuilder& cmd_send(std::uint64_t ts_ms, const Bytes& command_and_body) {
        return record(REC_CMD_SEND, ts_ms, command_and_body);
    }
    // Stored as [response code][command code][data].
    CaptureBuilder& cmd_recv(std::uint64_t ts_ms, const Bytes& code_command_data) {
        return record(REC_CMD_RECV, ts_ms, code_command_data);
    }
    CaptureBuilder& event(std::uint64_t ts_ms, std::string_view name) {
        return record(REC_EVENT, ts_ms, Bytes(name.begin(), name.end()));
    }
    CaptureBuilder& precise_ts(std::uint64_t ts_ms, std::uint64_t perf_ns) {
        Bytes p;
        append_le(p, perf_ns, 8);
        return record(REC_PRECISE_TS, ts_ms, p);
    }
    // A last record cut short: its header declares `payload`, but only `kept` bytes
    // of the whole record (header included) reach the file.
    CaptureBuilder& truncated(std::uint8_t type, std::uint64_t ts_ms, const Bytes& payload, std::size_t kept) {
        CaptureBuilder whole;
        whole.record(type, ts_ms, payload);
        _bytes.insert(_bytes.end(), whole._bytes.begin(), whole._bytes.begin() + static_cast<std::ptrdiff_t>(kept));
        return *this;
    }

    const Bytes& bytes() const { return _bytes; }
    void write(const std::string& path) const {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
    }

private:
    Bytes _bytes;
};

// One per-kind slot of a replay configuration.
struct SlotConfig {
    int type_index = 0;  // 0: EEG
    int signal_kind = 16;  // NTF_EEG
    double sample_rate = 250.0;
    int channel_count = 2;
    int package_sample_count = 5;
    int min_package_sample_count = 10;
    int package_index_length = 2;
    int resolution_bits = 8;
    int resolution_signed = 0;
    std::uint64_t channel_mask = 0x3;
    double k = 0.1;
};

// A replay configuration of a device without a universal stream: plain framing, no
// concatenation, the given slots.
inline nlohmann::ordered_json replay_config(std::string_view mac, std::initializer_list<SlotConfig> slots = {SlotConfig{}}) {
    nlohmann::ordered_json c;
    c["version"] = 3;
    c["device_mac"] = std::string(mac);
    c["device_name"] = "Headband-01";
    c["chip_type"] = 1;
    c["is_universal_stream"] = false;
    c["feature_map"] = 0x400000;  // EEG
    c["notify_data_flag"] = 0;
    c["is_new_emg"] = false;
    c["is_contain_qat6"] = false;
    c["ppg_model"] = 2;
    c["device_info"] = nlohmann::ordered_json::object();
    c["signal_batchs"] = nlohmann::ordered_json::array();
    for (const auto& s : slots) {
        c["signal_batchs"].push_back({{"type_index", s.type_index},
                                      {"signal_kind", s.signal_kind},
                                      {"sample_rate", s.sample_rate},
                                      {"channel_count", s.channel_count},
                                      {"package_sample_count", s.package_sample_count},
                                      {"min_package_sample_count", s.min_package_sample_count},
                                      {"package_index_length", s.package_index_length},
                                      {"resolution_bits", s.resolution_bits},
                                      {"resolution_signed", s.resolution_signed},
                                      {"channel_mask", s.channel_mask},
                                      {"k", s.k}});
    }
    return c;
}

// A plain EEG package: 0x10, the index as two bytes LE, then one byte per value, row
// by row, channel by channel (8-bit unsigned samples).
inline Bytes eeg_package_8bit(std::uint16_t index, const std::vector<std::vector<std::uint8_t>>& rows) {
    Bytes p{0x10, static_cast<std::uint8_t>(index & 0xFF), static_cast<std::uint8_t>(index >> 8)};
    for (const auto& row : rows) p.insert(p.end(), row.begin(), row.end());
    return p;
}

// A plain accelerometer package: 0x01, the index as two bytes LE, then each row's three
// 16-bit signed values LE (a device with the accelerometer in its feature map, 0x40).
inline Bytes acc_package_16bit(std::uint16_t index, const std::vector<std::vector<std::int16_t>>& rows) {
    Bytes p{0x01, static_cast<std::uint8_t>(index & 0xFF), static_cast<std::uint8_t>(index >> 8)};
    for (const auto& row : rows)
        for (const std::int16_t v : row) append_le(p, static_cast<std::uint16_t>(v), 2);
    return p;
}

}  // namespace capture_fixture
