// Start-up and shut-down of the worker process.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "sensor/base/common_tools/pyfmt.h"
#include "sensor/worker/radio_worker/worker_loops_internal.h"
#include "sensor/worker/radio_worker/worker_protocol.h"
#include "kelvana/trace_log.h"

namespace sensor {
namespace {
// Rounds of the closed main loop given to cancelled tasks to finish their cancellation.
constexpr int kCancellationRounds = 100;

// Separators go only between items, so an empty list gives an empty string and {"a", "b"} with ","
// gives "a,b".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}
}  // namespace

void RadioWorker::apply_log_settings() {
    // The debug switch comes first: opening the log directory opens the common log only
    // while debug is on.
    TraceLog::assign_debug_enabled(_log.debug_enabled);
    std::optional<std::string> dir = _log.log_dir;
    // An empty directory counts as none set, so set_log_dir gets either no value or a non-empty
    // path.
    if (dir && dir->empty()) dir.reset();
    TraceLog::set_log_dir(dir, _log.file_output_enabled, _log.controller_log_path);
    if (_handlers.patch_scan_logging) _handlers.patch_scan_logging();
    TraceLog::set_data_log_enabled(TraceLog::data_log_enabled_by_environment());
    run_apartment_setup(_apartment);
}

// Settles the backend before any loop runs: run_main later reads the dongle specs for the hotplug
// monitor, and close_dongle_transports reads the backend flag. Without a choose_backend handler a
// default-constructed BackendChoice decides.
void RadioWorker::choose_backend_and_announce() {
    const BackendChoice choice = _handlers.choose_backend ? _handlers.choose_backend() : BackendChoice{};
    if (choice.user_space) {
        set_user_space_backend(true);
        set_dongle_specs(choice.transport_specs);
        try {
            auto topology = _handlers.dongle_topology ? _handlers.dongle_topology() : std::map<std::string, std::string>{};
            if (!topology.empty()) {
                std::vector<std::string> items;
                for (const auto& [spec, topo] : topology) items.push_back(spec + "=" + topo);  // map order: by spec
                TraceLog::i(TAG, "dongle topology: " + join(items, ", "));
            }
            // The map is moved away here, so the log line above has to be built first.
            set_spec_topology(std::move(topology));
        } catch (...) {
            // The topology only improves dongle choice; start-up goes on without it.
        }
        TraceLog::i(TAG, "BLE backend: bumble (" + py_repr(choice.transport_specs) + ")");
        publish(worker_protocol::kBackendInfo,
                QueueMessage{{"backend", "bumble"}, {"transport", join(choice.transport_specs, ",")}});
    } else {
        TraceLog::i(TAG, "BLE backend: bleak (native)");
        publish(worker_protocol::kBackendInfo, QueueMessage{{"backend", "rudiz"}, {"transport", ""}});
    }
}

// Runs the publisher thread around the main loop. A failure of the loop is held back until the
// publisher has been wound down, then rethrown so that run() finds it in the task.
asio::awaitable<void> RadioWorker::run_main() {
    DaemonThread publisher_thread("RadioWorkerPublisher", [publisher = _publisher] { publisher->run(); });
    if (_handlers.create_hotplug_monitor) {
        auto monitor = _handlers.create_hotplug_monitor(*this, dongle_specs());
        {
            // The monitor is stored under the mutex but started outside it, so start() never runs
            // with _state_mutex held. A handler may return null, which is stored but not started.
            std::lock_guard lock(_state_mutex);
            _dongle_monitor = monitor;
        }
        if (monitor) monitor->start();
    }
    std::exception_ptr failure;
    try {
        co_await main_loop();
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on a normal end and after a failure alike. The join waits at most publisher_join,
    // and the flush follows it, so that messages queued up to the end still get their turn.
    request_exit();
    publisher_thread.join_for(_timing.publisher_join);
    _publisher->flush();
    if (failure) std::rethrow_exception(failure);
}

void RadioWorker::close_dongle_transports() {
    if (!user_space_backend() || !_handlers.close_cached_transports) return;
    try {
        _handlers.close_cached_transports(_timing.transport_close_limit);
    } catch (...) {
        TraceLog::exception(TAG, "Unexpected error");
    }
}

RadioWorker::RunOutcome RadioWorker::run() {
    if (_owns_process) apply_log_settings();
    choose_backend_and_announce();

    auto loop = EventLoop::create("main");
    {
        std::lock_guard lock(_loops->mutex);
        _loops->main = loop;
    }
    Future<void> main_task = loop->spawn(run_main());
    // Added before the loop starts, so the end of run_main, by return or by exception, stops the
    // loop and lets start_loop come back.
    main_task.add_done_callback([loop] { loop->stop(); });
    start_loop(loop);
    // Tasks still pending (commands in flight) are cancelled and given the chance to end.
    loop->cancel_all_tasks();
    // A stopped io_context runs nothing until it is restarted, hence the restart before each poll.
    // poll() runs only handlers that are ready and does not wait, so a task that is still waiting
    // after 100 rounds is left unfinished.
    for (int round = 0; round < kCancellationRounds && loop->unfinished_task_count() > 0; ++round) {
        loop->context().restart();
        loop->context().poll();
    }
    loop->close();

    if (std::exception_ptr failure = main_task.done() ? main_task.exception() : nullptr) {
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            TraceLog::exception(TAG, "Unexpected error");
        }
        // Even so no radio is left scanning.
        stop_scan_loop();
        close_dongle_transports();
        if (_owns_process) TraceLog::stop();  // what was logged up to the failure is kept
        return {1, false};
    }

    // The loops end before the cached transports are closed, so device work on them is over by
    // then.
    shut_down_loops();
    close_dongle_transports();
    if (_owns_process) TraceLog::stop();
    bool monitor_exists;
    {
        std::lock_guard lock(_state_mutex);
        monitor_exists = _dongle_monitor != nullptr;
    }
    // The second value is true for the user-space backend or when a hotplug monitor was created;
    // the native backend without a monitor gives {0, false}.
    return {0, user_space_backend() || monitor_exists};
}

}  // namespace sensor
