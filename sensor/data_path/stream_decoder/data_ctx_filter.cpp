// Firmware filter switch of new-EMG devices.
#include <array>
#include <stdexcept>

#include "sensor/data_path/stream_decoder/data_ctx_internal.h"
#include "sensor/data_path/stream_decoder/device_client.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace sensor {

namespace {

struct FilterBit {
    const char* name;
    int bit;
};
constexpr std::array<FilterBit, 4> kFilterBits{{
    {"FILTER_50HZ", 1},
    {"FILTER_60HZ", 2},
    {"FILTER_HPF", 4},
    {"FILTER_LPF", 8},
}};

// Builds the mask from switches whose value is exactly "ON"; other values and names not in the
// table add nothing. With FILTER_50HZ and FILTER_HPF on and the rest off, the result is 1 | 4 = 5.
int filter_switch_bits(const SwitchMap::Items& items) {
    int bits = 0;
    for (const auto& [name, value] : items) {
        if (value != "ON") continue;
        for (const auto& f : kFilterBits)
            if (name == f.name) bits |= f.bit;
    }
    return bits;
}

}  // namespace

asio::awaitable<std::string> DeviceSessionDataCtx::setFilter(std::string filter, std::string value) {
    if (filter_map.empty()) co_return "ERROR: Filter not supported on this device";
    // Set before the mask is built, because the device is sent the state of all the switches at
    // once, not just the changed one.
    filter_map.set(filter, value);
    const int bits = filter_switch_bits(filter_map.items());
    try {
        if (!vorlix) throw std::runtime_error("no device client");
        auto answer = co_await vorlix->set_firmware_filter_switch(bits);
        co_return answer ? "OK" : "ERROR: not success";
    } catch (const std::exception& e) {
        // Cancellation must go on to the caller; turned into an error text, it would let a
        // cancelled coroutine carry on as if it had an answer.
        if (is_cancellation(std::current_exception())) throw;
        _log.exception(TAG, std::string("setFilter failed: ") + e.what());
        co_return std::string("ERROR: ") + e.what();
    }
}

}  // namespace sensor
