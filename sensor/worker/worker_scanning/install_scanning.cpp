#include "sensor/worker/worker_scanning/scan_core.h"

namespace sensor {
namespace {

// Plain coroutines holding the core: the worker may drop its handler before a round ends.
asio::awaitable<void> scan_once_task(std::shared_ptr<ScanCore> core, RadioWorker& worker, int period_ms) {
    co_await core->do_scan_once(worker, period_ms);
}

asio::awaitable<void> start_scan_task(std::shared_ptr<ScanCore> core, RadioWorker& worker, int period_ms) {
    co_await core->do_start_scan(worker, period_ms);
}

}  // namespace

void install_scanning_handlers(WorkerHandlers& handlers, std::shared_ptr<ScanCore> core) {
    handlers.scan_once = [core](RadioWorker& worker, int period_ms) { return scan_once_task(core, worker, period_ms); };
    handlers.start_scan = [core](RadioWorker& worker, int period_ms) { return start_scan_task(core, worker, period_ms); };
}

}  // namespace sensor
