/*
 * Asks the device for facts about itself, one command per getter. The feature map and the texts go
 * through command(), which throws VorlixError on a missing answer or an error code, while the
 * battery level calls send() directly and reports such cases as -1.
 */
#include "sensor/data_path/vorlix/vorlix_state.h"

namespace sensor::vorlix {

// ---- information ------------------------------------------------------------------------

asio::awaitable<uint64_t> Vorlix::get_feature_map() {
    auto r = co_await command(Command::GET_FEATURE_MAP);
    try {
        co_return WireReader(r.data).u32();
    } catch (const std::out_of_range&) {
        throw VorlixError("GET_FEATURE_MAP: response too short");
    }
}

asio::awaitable<std::string> Vorlix::text(Command cmd) {
    auto r = co_await command(cmd);
    // The payload bytes become the string unchanged, with no terminator cut off; an empty payload
    // gives an empty string.
    co_return std::string(r.data.begin(), r.data.end());
}

asio::awaitable<std::string> Vorlix::get_device_name() { return text(Command::GET_DEVICE_NAME); }
asio::awaitable<std::string> Vorlix::get_model_number() { return text(Command::GET_MODEL_NUMBER); }
asio::awaitable<std::string> Vorlix::get_hardware_revision() { return text(Command::GET_HARDWARE_REVISION); }
asio::awaitable<std::string> Vorlix::get_firmware_revision() { return text(Command::GET_FIRMWARE_REVISION); }

asio::awaitable<int> Vorlix::get_battery_level() {
    Request request{Command::GET_BATTERY_LEVEL, true, {}};
    auto r = co_await send(std::move(request), nullptr);
    if (!r || !r->ok() || r->data.empty()) co_return -1;
    // The byte is unsigned, so a reading is 0 to 255 and can't be mistaken for -1.
    co_return static_cast<int>(r->data[0]);
}

}  // namespace sensor::vorlix
