// Battery polling (the command channel's health check) and the "get_battery" query.
#include "sensor/base/common_tools/await_future.h"
#include "sensor/worker/worker_streaming/streaming_internal.h"

namespace sensor {
namespace {
using namespace streaming_detail;

// A wait set in the core's timing replaces the real timer, so the polling pace can be driven from
// outside this loop.
asio::awaitable<void> sleep_between_polls(StreamingCore& core, std::chrono::milliseconds interval) {
    if (core.timing().battery_sleep) co_await core.timing().battery_sleep(interval);
    else co_await async_sleep(interval);
}
}  // namespace

// Polls until the entry is gone, its interval is unset or not positive, or its client is null. The
// entry is read anew each round, so a changed interval counts from the next round on.
asio::awaitable<void> battery_loop(std::shared_ptr<StreamingCore> core, RadioWorker& worker, std::string mac) {
    for (;;) {
        const auto entry = core->devices().get(mac);
        const int interval_ms = entry ? entry->battery_interval_ms.value_or(0) : 0;
        if (interval_ms <= 0 || !entry->client) co_return;
        co_await sleep_between_polls(*core, std::chrono::milliseconds(interval_ms));
        // While a multi-device command runs, the read is skipped and a full interval is slept
        // again.
        if (core->multi_notification_active() > 0) continue;

        // Looked up again because the entry may have changed during the sleep.
        const auto now = core->devices().get(mac);
        const auto ctx = now ? now->data_ctx : nullptr;
        try {
            auto client = now ? now->client : nullptr;
            // Thrown so that a missing client counts as a failed command channel result too; the
            // check at the top of the next round then ends the loop if it is still missing.
            if (!client) throw std::runtime_error("no device client for " + mac);
            publish_power(worker, mac, co_await read_battery_level(std::move(client)));
            if (ctx) ctx->note_command_channel_result(true);
        } catch (...) {
            rethrow_cancellation();
            TraceLog::exception(kTag, "Battery refresh failed: " + mac, mac);
            if (ctx) ctx->note_command_channel_result(false);
        }
    }
}

asio::awaitable<void> do_get_battery(std::shared_ptr<StreamingCore> core, RadioWorker& worker, QueueMessage cmd) {
    const std::string mac = device_mac_of(cmd);
    auto client = client_of(*core, mac);
    if (!client) {
        worker.publish_command_result(cmd, false, -1);
        co_return;
    }
    int level = -1;
    try {
        level = co_await read_battery_level(std::move(client));
    } catch (...) {
        rethrow_cancellation();
        TraceLog::exception(kTag, "_do_get_battery failed: " + mac, mac);
        worker.publish_command_result(cmd, false, -1);
        co_return;
    }
    publish_power(worker, mac, level);
    worker.publish_command_result(cmd, true, level);
}

}  // namespace sensor
