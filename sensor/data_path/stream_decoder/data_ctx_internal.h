#pragma once
// Helpers shared by the data context's translation units (not part of its interface).
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "sensor/base/common_tools/future.h"
#include "kelvana/device_info.h"
#include "sensor/base/common_tools/with_timeout.h"
#include "sensor/base/utf8_text/peer_text.h"

namespace sensor::detail {

// Runs `op` while holding `owner`: an operation left running at a time limit keeps
// alive the object it works on.
template <typename T, typename Owner>
asio::awaitable<T> holding([[maybe_unused]] std::shared_ptr<Owner> owner, asio::awaitable<T> op) {
    co_return co_await std::move(op);
}

inline std::chrono::nanoseconds seconds_to_duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds > 0 ? seconds : 0));
}

// A device-reported number (a rate, up to 32 bits) in an `int` field: truncated toward
// zero and held to the field's range, NaN as 0, so no report can overflow the conversion.
inline int saturating_int(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(v);
}

// The motion streams' notification switches, switched off together on some devices.
inline constexpr const char* kMotionNotifyKeys[] = {"NTF_IMU", "NTF_VORLIX_ACC", "NTF_VORLIX_GYRO",
                                                    "NTF_VORLIX_QUAT", "NTF_VORLIX_EULER"};

// The device's name as an error text names it ("Unknown" before the device answered):
// the device chose it, and the text goes to the log, so it is escaped for a log line.
inline std::string device_name_for_error(const std::shared_ptr<DeviceInfo>& info) {
    return info ? escape_for_log(info->DeviceName) : std::string("Unknown");
}

// Publishes a changed copy of the context's device information. A record once
// published is never written, so a reader on another thread keeps a consistent one.
template <typename Ctx, typename Change>
void update_device_info(Ctx& ctx, Change&& change) {
    auto current = ctx.device_info();
    if (!current) return;
    auto next = std::make_shared<DeviceInfo>(*current);
    change(*next);
    ctx._device_info.store(std::move(next));
}

// Clears a busy flag however the scope ends (result, error or cancellation).
struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag.store(false); }
};

// Runs a posted operation only while its context still exists and is open.
template <typename Ctx>
asio::awaitable<void> run_if_alive(std::weak_ptr<Ctx> weak,
                                   std::function<asio::awaitable<void>(std::shared_ptr<Ctx>)> op) {
    auto self = weak.lock();
    if (!self || !self->_is_running.load()) co_return;
    co_await op(self);
}

}  // namespace sensor::detail
