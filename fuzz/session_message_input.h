#pragma once
// The input of fuzz_session_messages: worker messages one after another, each a record of
// a channel byte (bit 0: the data channel), a little-endian 16-bit length and that many
// bytes of a frame body (MessagePack). Shared by the harness and the seed writer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace session_fuzz {

inline constexpr const char* kMacs[] = {"AA:BB:CC:DD:EE:01", "AA:BB:CC:DD:EE:02"};

struct Record {
    bool data_channel = false;
    std::span<const std::uint8_t> body;
};

// The records of `input`; a record cut short ends the list.
inline std::vector<Record> split(std::span<const std::uint8_t> input) {
    std::vector<Record> out;
    while (input.size() >= 3) {
        const std::size_t length = input[1] | (std::size_t(input[2]) << 8);
        if (input.size() - 3 < length) break;
        out.push_back({(input[0] & 1) != 0, input.subspan(3, length)});
        input = input.subspan(3 + length);
    }
    return out;
}

inline void append(std::vector<std::uint8_t>& out, const nlohmann::ordered_json& msg, bool data_channel) {
    const auto body = nlohmann::ordered_json::to_msgpack(msg);
    out.push_back(data_channel ? 1 : 0);
    out.push_back(std::uint8_t(body.size() & 0xFF));
    out.push_back(std::uint8_t(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
}

// A session's life as the worker reports it, for the first device, with `batches` (a
// "signal_batch" message's "data" list) on the data channel; the other device is scanned.
inline std::vector<std::uint8_t> lifecycle_seed(const nlohmann::ordered_json& batches) {
    using Json = nlohmann::ordered_json;
    const std::string mac = kMacs[0];
    std::vector<std::uint8_t> out;
    append(out, {{"type", "backend_info"}, {"backend", "rudiz"}, {"transport", "native"}}, false);
    append(out,
           {{"type", "scan_once_result"},
            {"devices", Json::array({{{"name", "Kelvana-H1"}, {"mac", kMacs[1]}, {"rssi", -60}}})}},
           false);
    for (const char* state : {"Connecting", "Connected", "Ready"})
        append(out, {{"type", "state_changed"}, {"device_mac", mac}, {"state", state}}, false);
    append(out, {{"type", "power_changed"}, {"device_mac", mac}, {"power", 80}}, false);
    append(out, {{"type", "device_info_update"}, {"device_mac", mac}, {"fields", {{"DeviceName", "H1"}, {"MTUSize", 247}}}},
           false);
    append(out, {{"type", "signal_batch"}, {"device_mac", mac}, {"data", batches}}, true);
    append(out, {{"type", "signal_batch"}, {"device_mac", mac}, {"data", batches}}, true);
    append(out, {{"type", "command_result"}, {"cmd_id", "x"}, {"success", true}, {"device_mac", mac}, {"chip_type", 1}},
           false);
    append(out, {{"type", "error"}, {"device_mac", mac}, {"message", "link lost"}}, false);
    append(out, {{"type", "state_changed"}, {"device_mac", mac}, {"state", "Disconnected"}}, false);
    return out;
}

}  // namespace session_fuzz
