// "start_notification" and "stop_notification" of one device.
#include "sensor/base/common_tools/with_timeout.h"
#include "sensor/worker/worker_streaming/streaming_internal.h"

namespace sensor {
namespace {
using namespace streaming_detail;

// The context is held by the operation itself: a stop given up at its limit may end later.
asio::awaitable<bool> stop_of(std::shared_ptr<DeviceSessionDataCtx> ctx) { co_return co_await ctx->stop_streaming(); }
}  // namespace

// Needs an initialised context, unlike the stop below, which only needs a context. A start that
// returns false is still published as a handled command with false as its value; only an exception
// makes the command itself fail. No time limit is applied here.
asio::awaitable<void> do_start_notification(std::shared_ptr<StreamingCore> core, RadioWorker& worker,
                                            QueueMessage cmd) {
    const std::string mac = device_mac_of(cmd);
    auto ctx = data_ctx_of(*core, mac);
    if (!ctx || !ctx->hasInit()) {
        worker.publish_command_result(cmd, false, "Not initialized");
        co_return;
    }
    bool result = false;
    try {
        result = co_await ctx->start_streaming();
    } catch (...) {
        rethrow_cancellation();
        TraceLog::exception(kTag, "_do_start_notification failed: " + mac, mac);
        worker.publish_command_result(cmd, false, failure_text(std::current_exception()));
        co_return;
    }
    worker.publish_command_result(cmd, true, result);
}

asio::awaitable<void> do_stop_notification(std::shared_ptr<StreamingCore> core, RadioWorker& worker,
                                           QueueMessage cmd) {
    const std::string mac = device_mac_of(cmd);
    auto ctx = data_ctx_of(*core, mac);
    if (!ctx) {
        worker.publish_command_result(cmd, false, "Not initialized");
        co_return;
    }
    TraceLog::d(kTag, "stop_notification: stop_streaming start: " + mac, mac);
    bool result = false;
    try {
        // On expiry the wait is given up but the stop is not awaited to its end, which is why
        // stop_of holds its own reference to the context.
        result = co_await with_timeout(stop_of(ctx), core->timing().stop_notification_limit, TimeoutPolicy::abandon);
    } catch (const TimeoutError&) {
        const std::string line = "stop_notification: stop_streaming timed out: " + mac;
        TraceLog::w(kTag, line, mac);
        TraceLog::controller(kTag, line);
        worker.publish_command_result(cmd, false, "Timeout");
        co_return;
    } catch (...) {
        rethrow_cancellation();
        TraceLog::exception(kTag, "_do_stop_notification failed: " + mac, mac);
        worker.publish_command_result(cmd, false, failure_text(std::current_exception()));
        co_return;
    }
    TraceLog::d(kTag, "stop_notification: stop_streaming done: " + mac, mac);
    // The stream's last batches went out before the stop was done: the mark follows them.
    const uint64_t end = worker.publish_stream_end(mac);
    worker.publish_command_result(cmd, true, result, QueueMessage{{"stream_end", end}});
}

}  // namespace sensor
