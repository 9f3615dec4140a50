// Commands that nobody waits for: placed at once, dropped with a log line when the queue is full.
#include <stdexcept>

#include "kelvana/trace_log.h"
#include "sensor/app/worker_proxy/proxy_core.h"

namespace sensor {
namespace proxy_detail {

void ProxyCore::put_now(const QueueMessage& cmd, std::string_view full_queue_text, bool needs_worker) {
    if (needs_worker) revive_if_lost();
    const auto run = current_run();
    if (!needs_worker && run->lost.load()) return;  // nothing to tell a worker that has gone
    const auto& commands = run->channels->commands;
    if (commands->try_put(cmd)) return;
    if (commands->closed()) {
        // A worker that has just gone: once the result loop has noticed, a new one takes it.
        if (needs_worker && revive_if_lost(true) && current_run()->channels->commands->try_put(cmd)) return;
        throw CommandQueueClosedError();
    }
    try {
        throw std::runtime_error("command queue full (" + std::to_string(commands->maxsize()) + " entries)");
    } catch (...) {
        TraceLog::exception(TAG, full_queue_text);
    }
}

}  // namespace proxy_detail

void WorkerProxy::send_command(const QueueMessage& cmd) { _core->put_now(cmd, "Command queue full"); }

void WorkerProxy::scan_once(int period) {
    _core->put_now(QueueMessage{{"type", "scan_once"}, {"period", period}}, "Unexpected error");
}

void WorkerProxy::start_scan(int period) {
    _core->put_now(QueueMessage{{"type", "start_scan"}, {"period", period}}, "Unexpected error");
}

void WorkerProxy::stop_scan() { _core->put_now(QueueMessage{{"type", "stop_scan"}}, "Unexpected error", false); }

}  // namespace sensor
