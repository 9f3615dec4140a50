// The worker's own event loops: the scan loop, the shared device-client loop, and per device
// a command loop and a data loop, made on first use and stopped only at exit.
// Standard headers come before Asio's: Asio picks its frame allocator by what the standard
// library has declared, and every translation unit must pick the same one.
#include <algorithm>

#include "sensor/base/common_tools/run_on_loop.h"
#include "sensor/worker/radio_worker/worker_loops_internal.h"
#include "kelvana/trace_log.h"

namespace sensor {
namespace {
struct LoopAndThread {
    std::shared_ptr<EventLoop> loop;
    DaemonThread thread;
};

LoopAndThread start_named_loop(const std::string& name) {
    auto loop = EventLoop::create(name);
    DaemonThread thread = start_loop_thread(loop, name);
    return {std::move(loop), std::move(thread)};
}

// A shared loop made on first need (or again when it was closed); the caller holds the lock.
std::shared_ptr<EventLoop> ensure_loop_locked(std::shared_ptr<EventLoop>& loop, DaemonThread& thread,
                                              const std::string& name) {
    if (!loop || loop->is_closed()) {
        auto made = start_named_loop(name);
        loop = std::move(made.loop);
        thread = std::move(made.thread);
    }
    return loop;
}

// Each step guarded by itself: a failure is logged and the next step runs.
template <typename F>
void guarded(F&& step) {
    try {
        step();
    } catch (...) {
        TraceLog::exception(RadioWorker::TAG, "Unexpected error");
    }
}

// How many times a stopped loop's ready work is run while its cancelled tasks end.
constexpr int kCancellationRounds = 100;

// Posts the loop's stop and waits for its thread at most `limit`; the loop is not closed.
// Once the thread has ended, the tasks still unfinished there are cancelled and run to
// their end here: a task left suspended (a connect that hangs) holds its loop through its
// own frame, and the loop holds the frame, so neither would ever be freed.
void stop_loop_thread(const std::shared_ptr<EventLoop>& loop, DaemonThread& thread, std::chrono::milliseconds limit) {
    if (loop && !loop->is_closed()) guarded([&] { loop->stop(); });
    if (thread.started() && thread.is_alive()) guarded([&] { thread.join_for(limit); });
    if (!loop || (thread.started() && thread.is_alive())) return;
    guarded([&] {
        loop->cancel_all_tasks();
        for (int round = 0; round < kCancellationRounds; ++round) {
            loop->context().restart();
            if (loop->context().poll() == 0 && loop->unfinished_task_count() == 0) break;
        }
    });
}
}  // namespace

std::shared_ptr<EventLoop> RadioWorker::main_event_loop() const {
    std::lock_guard lock(_loops->mutex);
    return _loops->main;
}

std::shared_ptr<EventLoop> RadioWorker::ensure_scan_loop() {
    std::lock_guard lock(_loops->mutex);
    return ensure_loop_locked(_loops->scan, _loops->scan_thread, "scan_event");
}

std::shared_ptr<EventLoop> RadioWorker::ensure_vorlix_loop() {
    std::lock_guard lock(_loops->mutex);
    return ensure_loop_locked(_loops->vorlix, _loops->vorlix_thread, "vorlix_event");
}

void RadioWorker::ensure_device_loops(const std::string& mac) {
    {
        std::lock_guard lock(_loops->mutex);
        if (auto* found = _loops->find_locked(mac)) {
            if (found->command && found->data && !found->command->is_closed() && !found->data->is_closed()) {
                if (!found->cleanup_lock) found->cleanup_lock = std::make_shared<CleanupLock>();
                return;
            }
        }
    }
    // A first connect starts the command loop thread, then the shared device-client loop when
    // there is none yet, then the data loop thread.
    DeviceLoops loops;
    auto command = start_named_loop(mac + "_event");
    ensure_vorlix_loop();
    auto data = start_named_loop(mac + "_data_event");
    loops.command = std::move(command.loop);
    loops.command_thread = std::move(command.thread);
    loops.data = std::move(data.loop);
    loops.data_thread = std::move(data.thread);
    loops.cleanup_lock = std::make_shared<CleanupLock>();

    std::lock_guard lock(_loops->mutex);
    if (auto* found = _loops->find_locked(mac)) *found = std::move(loops);
    else _loops->devices.emplace_back(mac, std::move(loops));
}

void RadioWorker::stop_device_loops(const std::string& mac) {
    std::optional<FutureHandle> battery = take_battery_task(mac);
    DeviceLoops loops;
    {
        std::lock_guard lock(_loops->mutex);
        auto it = std::find_if(_loops->devices.begin(), _loops->devices.end(),
                               [&](const auto& entry) { return entry.first == mac; });
        if (it == _loops->devices.end()) {
            if (!battery) return;
        } else {
            loops = std::move(it->second);
            _loops->devices.erase(it);
        }
    }
    // The battery task is cancelled on its own loop before that loop is asked to stop.
    if (battery && battery->valid() && loops.command && !loops.command->is_closed())
        guarded([&] { battery->cancel(); });
    stop_loop_thread(loops.data, loops.data_thread, _timing.loop_thread_join);
    stop_loop_thread(loops.command, loops.command_thread, _timing.loop_thread_join);
}

std::shared_ptr<EventLoop> RadioWorker::device_command_loop(std::string_view mac) const {
    std::lock_guard lock(_loops->mutex);
    const auto* found = _loops->find_locked(mac);
    return found ? found->command : nullptr;
}

std::shared_ptr<EventLoop> RadioWorker::device_data_loop(std::string_view mac) const {
    std::lock_guard lock(_loops->mutex);
    const auto* found = _loops->find_locked(mac);
    return found ? found->data : nullptr;
}

std::shared_ptr<CleanupLock> RadioWorker::cleanup_lock(std::string_view mac) const {
    std::lock_guard lock(_loops->mutex);
    const auto* found = _loops->find_locked(mac);
    return found ? found->cleanup_lock : nullptr;
}

std::vector<std::string> RadioWorker::device_loop_macs() const {
    std::lock_guard lock(_loops->mutex);
    std::vector<std::string> out;
    for (const auto& [mac, loops] : _loops->devices) out.push_back(mac);
    return out;
}

void RadioWorker::set_battery_task(const std::string& mac, FutureHandle task) {
    std::lock_guard lock(_loops->mutex);
    _loops->battery_tasks[mac] = std::move(task);
}

std::optional<FutureHandle> RadioWorker::take_battery_task(const std::string& mac) {
    std::lock_guard lock(_loops->mutex);
    auto it = _loops->battery_tasks.find(mac);
    if (it == _loops->battery_tasks.end()) return std::nullopt;
    FutureHandle task = std::move(it->second);
    _loops->battery_tasks.erase(it);
    return task;
}

asio::awaitable<void> RadioWorker::cleanup_all_devices() {
    const std::vector<std::string> macs =
        _handlers.connected_devices ? _handlers.connected_devices(*this) : std::vector<std::string>{};
    for (const auto& mac : macs) {
        TraceLog::i(TAG, "shutdown: cleaning up device " + mac, mac);
        auto loop = device_command_loop(mac);
        if (loop && !loop->is_closed() && _handlers.cleanup_device) {
            try {
                co_await run_on_loop(loop, _handlers.cleanup_device(*this, mac, false), _timing.device_cleanup_limit);
            } catch (...) {
                if (is_cancellation(std::current_exception())) throw;
                TraceLog::exception(TAG, "Unexpected error");
            }
        }
        stop_device_loops(mac);
    }
}

void RadioWorker::stop_vorlix_loop() {
    std::shared_ptr<EventLoop> loop;
    DaemonThread thread;
    {
        std::lock_guard lock(_loops->mutex);
        loop = _loops->vorlix;
        thread = _loops->vorlix_thread;
    }
    stop_loop_thread(loop, thread, _timing.loop_thread_join);
}

void RadioWorker::stop_scan_loop() {
    std::shared_ptr<EventLoop> loop;
    DaemonThread thread;
    {
        std::lock_guard lock(_loops->mutex);
        loop = _loops->scan;
        thread = _loops->scan_thread;
    }
    stop_loop_thread(loop, thread, _timing.loop_thread_join);
}

void RadioWorker::shut_down_loops() {
    // A scan round still running is cancelled, so its discovery is stopped (a round on a
    // dongle's loop scans until its transport's close turns the scan off).
    stop_scan_loop();
    stop_vorlix_loop();
    for (const auto& mac : device_loop_macs()) stop_device_loops(mac);
    // The device tasks cancelled just now may have handed their clients' close to the
    // device-client loop: that work is run too.
    stop_vorlix_loop();
}

}  // namespace sensor
