/*
 * Fills the worker's two dispatch tables, which map a command's type to the coroutine that carries
 * it out. Commands for one device go into device_loop, those for several into main_loop. Each
 * stored callable holds its own shared reference to the core, which keeps the core alive as long
 * as the entry exists.
 */
#include "sensor/worker/worker_streaming/streaming_core.h"

namespace sensor {

void install_streaming_handlers(WorkerHandlers& handlers, std::shared_ptr<StreamingCore> core) {
    using Handler = asio::awaitable<void> (*)(std::shared_ptr<StreamingCore>, RadioWorker&, QueueMessage);
    const std::pair<const char*, Handler> entries[] = {
        {"init", &do_init},
        {"start_notification", &do_start_notification},
        {"stop_notification", &do_stop_notification},
        {"get_battery", &do_get_battery},
        {"get_param", &do_get_param},
        {"set_param", &do_set_param},
        {"set_pelmox_mode", &do_set_pelmox_mode},
        {"set_pelmox_app_control", &do_set_pelmox_app_control},
    };
    for (const auto& [type, handler] : entries) {
        // An init-capture: clang 14 cannot capture a structured binding.
        handlers.device_loop[type] = [core, fn = handler](RadioWorker& worker, QueueMessage cmd) {
            return fn(core, worker, std::move(cmd));
        };
    }
    // Kept apart because one such command spawns work on several devices' loops and awaits them
    // all.
    const std::pair<const char*, Handler> multi_entries[] = {
        {"multi_start_notification", &do_multi_start_notification},
        {"multi_stop_notification", &do_multi_stop_notification},
    };
    for (const auto& [type, handler] : multi_entries) {
        handlers.main_loop[type] = [core, fn = handler](RadioWorker& worker, QueueMessage cmd) {
            return fn(core, worker, std::move(cmd));
        };
    }
}

}  // namespace sensor
