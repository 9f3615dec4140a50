// Starting and stopping the worker and the proxy's two loop threads.
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "sensor/capture/capture_recording/capture_rescue.h"

#include "kelvana/trace_log.h"
#include "sensor/app/worker_proxy/proxy_core.h"
#include "sensor/app/worker_proxy/spawned_worker.h"

namespace sensor {
namespace proxy_detail {

namespace {
std::optional<std::string> log_dir_setting() {
    std::string dir = TraceLog::get_log_dir();
    if (dir.empty()) return std::nullopt;
    return dir;
}

void log_unexpected() { TraceLog::exception(TAG, "Unexpected error"); }

// What the recordings of an ended worker left in its capture directory goes where each was
// to go; a capture that cannot is reported to its device as an error saying where it is.
void put_captures_in_place(WorkerHandle& worker, std::shared_ptr<const WorkerProxy::DeviceMessageCallback> report) {
    const auto root = worker.capture_root();
    if (!root) return;
    for (const auto& capture : capture_recording::rescue_captures(*root)) {
        if (capture.at_destination || capture.device_mac.empty() || !report) continue;
        {
            try {
                (*report)(capture.device_mac,
                      QueueMessage{{"type", "error"},
                                   {"device_mac", capture.device_mac},
                                   {"message", "capture kept at " + capture.path + ": " + capture.problem}});
            } catch (...) {
                log_unexpected();
            }
        }
    }
}

// Posts the loop's stop, then waits for its thread at most `limit`; each step that fails is
// logged and the next one runs. A thread cannot wait for its own end.
void stop_loop_thread(const std::shared_ptr<EventLoop>& loop, DaemonThread& thread, std::chrono::milliseconds limit) {
    try {
        if (loop && !loop->is_closed()) loop->stop();
    } catch (...) {
        log_unexpected();
    }
    try {
        if (thread.is_alive()) {
            if (thread.is_current()) throw std::logic_error("a loop thread cannot wait for its own end");
            thread.join_for(limit);
        }
    } catch (...) {
        log_unexpected();
    }
}
}  // namespace

ProxyCore::ProxyCore(WorkerProxy::Options options)
    : launcher(options.launcher ? std::move(options.launcher) : std::make_shared<SpawnedWorkerLauncher>()),
      timing(options.timing),
      bounds(options.bounds) {}

std::shared_ptr<WorkerRun> ProxyCore::current_run() const {
    std::lock_guard lock(run_mutex);
    return run;
}

std::shared_ptr<WorkerRun> ProxyCore::open_run() {
    auto fresh = std::make_shared<WorkerRun>();
    fresh->channels = launcher->open_channels(bounds);
    std::lock_guard lock(run_mutex);
    run = fresh;
    return fresh;
}

void ProxyCore::start() {
    std::lock_guard lifecycle(lifecycle_mutex);
    if (started.load()) return;
    // Channels that a worker was started on (or tried to be) are spent: a start after a stop
    // or after a failed start gets fresh ones, with a cleared exit flag.
    auto current = current_run();
    if (!current || current->start_attempted) current = open_run();
    current->start_attempted = true;

    const WorkerLogSettings log{log_dir_setting(), TraceLog::is_file_output_enabled(), TraceLog::is_debug_enabled(),
                                TraceLog::get_controller_log_path()};
    current->worker = current->channels->start_worker(log);
    stopping.store(false);
    started.store(true);
    start_result_loop(current);
    // A request made since `started` turned true may have made the command loop already.
    std::lock_guard lock(cmd_mutex);
    if (!cmd_loop || cmd_loop->is_closed()) start_cmd_loop_locked();
}

void ProxyCore::start_result_loop(const std::shared_ptr<WorkerRun>& current) {
    auto loop = EventLoop::create("WorkerProxy result");
    current->reader = std::make_shared<ThreadPool>(1, "WorkerProxy read");
    result_thread = start_loop_thread(loop, "WorkerProxy result");
    result_loop = loop;
    // Runs on the loop itself, so the loop is alive; held weakly, it holds no cycle.
    loop->post([core = shared_from_this(), current, weak = std::weak_ptr<EventLoop>(loop)] {
        auto loop = weak.lock();
        if (!loop) return;
        auto task = loop->spawn(consume_results(core, current));
        std::lock_guard lock(current->task_mutex);
        current->consume_task = task;
    });
}

void ProxyCore::start_cmd_loop_locked() {
    cmd_loop = EventLoop::create("WorkerProxy cmd");
    cmd_thread = start_loop_thread(cmd_loop, "WorkerProxy cmd");
}

void ProxyCore::stop() {
    std::lock_guard lifecycle(lifecycle_mutex);
    if (!started.load()) return;
    auto current = current_run();
    current->should_exit.store(true);
    // Requests are shut out from here on; the ones already made end now with an empty
    // answer rather than at their time limits. Taking the command-loop lock once makes
    // sure a request that passed its check is registered before they are failed.
    stopping.store(true);
    { std::lock_guard barrier(cmd_mutex); }
    fail_requests(false);

    try {
        // Bounded: a worker that no longer reads its commands must not hold up the stop.
        const auto& commands = current->channels->commands;
        if (!commands->put(QueueMessage{{"type", "terminate"}}, timing.terminate_put) && !commands->closed())
            throw std::runtime_error("command queue full, terminate command not placed");
    } catch (...) {
        log_unexpected();
    }

    if (auto& worker = current->worker) {
        if (worker->alive()) worker->join(timing.worker_join);
        if (worker->alive()) {
            worker->terminate();
            worker->join(timing.forced_join);
        }
    }

    stop_result_loop(current);
    stop_cmd_loop();
    close_queues(*current);
    release_worker(*current);
    started.store(false);
    stopping.store(false);
}

void ProxyCore::worker_lost(WorkerRun& lost_run, const std::string& how) {
    fail_requests(false, true);
    // The owner hears of it before the next request can start a new worker, so what it
    // does about the old one never lands on the new one.
    if (auto cb = on_worker_lost.get()) {
        try {
            (*cb)(how);
        } catch (...) {
            log_unexpected();
        }
    }
    // Before a new worker can start: its recordings must not meet the old ones' captures.
    if (lost_run.worker) put_captures_in_place(*lost_run.worker, on_device_message.get());
    {
        std::lock_guard lock(lost_run.lost_mutex);
        lost_run.lost.store(true);
    }
    lost_run.lost_changed.notify_all();
}

bool ProxyCore::revive_if_lost(bool channel_closed) {
    auto current = current_run();
    if (!current || !(channel_closed || current->lost.load())) return false;
    std::lock_guard lifecycle(lifecycle_mutex);
    if (current_run() != current) return true;  // another caller started the new one
    if (!started.load() || stopping.load()) return false;
    if (result_thread.is_current()) return false;  // the lost run's own thread cannot retire it
    if (!current->lost.load()) {
        // The worker has gone but the end of its channels has not reached the result loop
        // yet: the owner hears of the old worker before a new one starts.
        std::unique_lock lock(current->lost_mutex);
        const auto limit = timing.exit_status_wait + timing.result_thread_join;
        if (!current->lost_changed.wait_for(lock, limit, [&] { return current->lost.load(); })) return false;
    }
    TraceLog::i(TAG, "Starting a new worker process in place of the lost one");
    try {
        stop_result_loop(current);
        close_queues(*current);
        release_worker(*current);
        started.store(false);
        start();
        return true;
    } catch (...) {
        TraceLog::exception(TAG, "Error starting a new worker process");
        return false;
    }
}

void ProxyCore::stop_result_loop(const std::shared_ptr<WorkerRun>& current) {
    try {
        FutureHandle task;
        {
            std::lock_guard lock(current->task_mutex);
            task = std::exchange(current->consume_task, FutureHandle{});
        }
        if (task.valid()) task.cancel();
    } catch (...) {
        log_unexpected();
    }
    auto loop = std::exchange(result_loop, nullptr);
    auto thread = std::exchange(result_thread, DaemonThread{});
    stop_loop_thread(loop, thread, timing.result_thread_join);
    // A read still under way ends by its own short limit; nothing new is read.
    if (current->reader) current->reader->shutdown(false);
}

void ProxyCore::stop_cmd_loop() {
    std::shared_ptr<EventLoop> loop;
    DaemonThread thread;
    {
        std::lock_guard lock(cmd_mutex);
        loop = std::exchange(cmd_loop, nullptr);
        thread = std::exchange(cmd_thread, DaemonThread{});
    }
    stop_loop_thread(loop, thread, timing.cmd_thread_join);
}

void ProxyCore::close_queues(WorkerRun& current) {
    try {
        current.channels->commands->close();
        current.channels->results->close();
        current.channels->data->close();
    } catch (...) {
        TraceLog::exception(TAG, "Error closing queues");
    }
}

void ProxyCore::release_worker(WorkerRun& current) {
    if (!current.worker) return;
    try {
        current.worker->release();
        // A worker that had to be ended by force left its captures unfinished.
        put_captures_in_place(*current.worker, nullptr);
        if (const auto root = current.worker->capture_root()) {
            std::error_code ec;
            std::filesystem::remove(*root, ec);  // only once empty: a kept capture stays
        }
    } catch (...) {
        TraceLog::exception(TAG, "Error closing radio worker");
        // Left running it would hold its radios with nobody to stop it.
        try {
            current.worker->abandon();
        } catch (...) {
            log_unexpected();
        }
    }
}

}  // namespace proxy_detail

// ---- WorkerProxy ------------------------------------------------------------------------

WorkerProxy::WorkerProxy() : WorkerProxy(Options{}) {}

WorkerProxy::WorkerProxy(Options options) : _core(std::make_shared<proxy_detail::ProxyCore>(std::move(options))) {
    _core->open_run();
}

WorkerProxy::~WorkerProxy() {
    try {
        stop();
    } catch (...) {
        TraceLog::exception(TAG, "Unexpected error");
    }
}

void WorkerProxy::start() { _core->start(); }
void WorkerProxy::stop() { _core->stop(); }
bool WorkerProxy::started() const { return _core->started.load(); }

void WorkerProxy::set_on_scan_once_result(MessageCallback cb) { _core->on_scan_once_result.set(std::move(cb)); }
void WorkerProxy::set_on_scan_result(MessageCallback cb) { _core->on_scan_result.set(std::move(cb)); }
void WorkerProxy::set_on_backend_info(MessageCallback cb) { _core->on_backend_info.set(std::move(cb)); }
void WorkerProxy::set_on_device_message(DeviceMessageCallback cb) { _core->on_device_message.set(std::move(cb)); }
void WorkerProxy::set_on_device_data(DeviceDataCallback cb) { _core->on_device_data.set(std::move(cb)); }
void WorkerProxy::set_on_worker_lost(WorkerLostCallback cb) { _core->on_worker_lost.set(std::move(cb)); }

std::size_t WorkerProxy::pending_count() const {
    std::lock_guard lock(_core->pending_mutex);
    return _core->pending.size();
}

bool WorkerProxy::consuming() const {
    auto run = _core->current_run();
    return run && run->consuming.load();
}

std::shared_ptr<WorkerChannelSet> WorkerProxy::channels() const {
    auto run = _core->current_run();
    return run ? run->channels : nullptr;
}

}  // namespace sensor
