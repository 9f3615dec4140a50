#include "sensor/worker/worker_reconnect/auto_reconnect.h"

#include "sensor/base/common_tools/event_loop.h"
#include "sensor/worker/radio_worker/radio_worker.h"

namespace sensor {
namespace {
// Plain coroutine (the handler table may drop its std::function before the end).
asio::awaitable<void> run_user_disconnect(std::shared_ptr<AutoReconnect> reconnect, RadioWorker& worker,
                                          QueueMessage cmd) {
    co_await reconnect->user_disconnect(worker, std::move(cmd));
}
}  // namespace

std::shared_ptr<AutoReconnect> install_reconnect_handlers(WorkerHandlers& handlers,
                                                          std::shared_ptr<ConnectionCore> core,
                                                          ReconnectTiming timing) {
    auto reconnect = AutoReconnect::create(core, std::move(timing));
    // The core's seams hold the reconnect weakly: it holds the core.
    std::weak_ptr<AutoReconnect> weak = reconnect;
    core->schedule_reconnect = [weak](RadioWorker& worker, const std::string& mac) {
        if (auto r = weak.lock()) r->schedule(worker, mac);
    };
    core->cancel_pending_reconnect = [weak](RadioWorker& worker, const std::string& mac) {
        if (auto r = weak.lock()) r->cancel(worker, mac);
    };
    core->reconnect_request = [weak](RadioWorker& worker, const std::string& mac, const void* client) {
        auto r = weak.lock();
        if (!r) return;
        // The link is dead but its loss was never reported: clean up first, as after a
        // lost link, so the attempt does not find the dead client still registered.
        auto loop = worker.device_command_loop(mac);
        if (!loop || loop->is_closed()) {
            r->schedule(worker, mac);
            return;
        }
        loop->spawn(r->cleanup_and_reconnect(worker, mac, client));
    };
    core->retry_pending_reconnects = [weak](RadioWorker& worker) {
        if (auto r = weak.lock()) r->retry_pending(worker);
    };
    handlers.cancel_pending_reconnect = [reconnect](RadioWorker& worker, const std::string& mac) {
        reconnect->cancel(worker, mac);
    };
    handlers.device_loop["disconnect"] = [reconnect](RadioWorker& worker, QueueMessage cmd) {
        return run_user_disconnect(reconnect, worker, std::move(cmd));
    };
    return reconnect;
}

}  // namespace sensor
