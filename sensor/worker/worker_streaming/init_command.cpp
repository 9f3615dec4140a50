// "init": configures the device's data context, reads the battery once and starts polling.
#include "sensor/base/common_tools/event_loop.h"
#include "kelvana/device_info_json.h"
#include "sensor/worker/worker_streaming/streaming_internal.h"

namespace sensor {
namespace {
using namespace streaming_detail;
namespace cf = command_fields;

constexpr int kDefaultPackageSampleCount = 16;

// The batch size must be an integer; anything else is refused before any work.
int package_sample_count(const QueueMessage& cmd) {
    const auto& value = cf::raw(cmd, "package_sample_count");
    if (value.is_null()) return kDefaultPackageSampleCount;
    if (!value.is_number_integer()) throw std::invalid_argument("package_sample_count must be an integer");
    return cf::integer(cmd, "package_sample_count", kDefaultPackageSampleCount);
}

// One battery loop per device: a new one replaces the earlier one, which is ended here
// rather than left to poll on.
void restart_battery_loop(std::shared_ptr<StreamingCore> core, RadioWorker& worker, const std::string& mac,
                          int interval_ms) {
    if (auto earlier = worker.take_battery_task(mac); earlier && earlier->valid()) earlier->cancel();
    if (interval_ms <= 0) return;
    auto loop = EventLoop::current();
    if (!loop) loop = worker.device_command_loop(mac);
    if (!loop) return;
    worker.set_battery_task(mac, loop->spawn(battery_loop(std::move(core), worker, mac)));
}
}  // namespace

asio::awaitable<void> do_init(std::shared_ptr<StreamingCore> core, RadioWorker& worker, QueueMessage cmd) {
    const std::string mac = device_mac_of(cmd);
    const int interval_ms = cf::integer(cmd, "power_refresh_interval", 0);
    auto ctx = data_ctx_of(*core, mac);
    if (!ctx) {
        worker.publish_command_result(cmd, false, "Not connected");
        co_return;
    }
    bool success = false;
    try {
        success = co_await ctx->init(package_sample_count(cmd));
    } catch (...) {
        rethrow_cancellation();
        TraceLog::exception(kTag, "_do_init failed: " + mac, mac);
        worker.publish_command_result(cmd, false, failure_text(std::current_exception()));
        co_return;
    }
    if (success) {
        core->devices().update(mac, [&](DeviceEntry& entry) { entry.battery_interval_ms = interval_ms; });
        if (auto client = client_of(*core, mac)) {
            try {
                publish_power(worker, mac, co_await read_battery_level(client));
            } catch (...) {
                rethrow_cancellation();
                TraceLog::exception(kTag, "Unexpected error", mac);
            }
        }
        restart_battery_loop(core, worker, mac, interval_ms);
    }
    QueueMessage info = nullptr;
    if (success)
        if (auto record = ctx->device_info()) info = device_info_to_json(*record);
    worker.publish_command_result(cmd, success, success, QueueMessage{{"device_info", std::move(info)}});
}

}  // namespace sensor
