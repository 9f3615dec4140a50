// The main loop (taking commands off the command channel) and the dispatch of one command.
#include <algorithm>

#include <fmt/core.h>

#include "sensor/base/common_tools/event_loop.h"
#include "sensor/base/common_tools/run_on_loop.h"
#include "sensor/worker/radio_worker/command_fields.h"
#include "sensor/worker/radio_worker/default_handlers.h"
#include "sensor/worker/radio_worker/radio_worker.h"
#include "kelvana/trace_log.h"

namespace sensor {
namespace {
using Json = nlohmann::ordered_json;
namespace cf = command_fields;

constexpr int kDefaultScanPeriodMs = 5000;

// Types the dispatch never answers; a failure while handling one is only logged.
bool answers(std::string_view type) {
    // Consulted only after a failure. The empty type stands for a command whose "type" is missing
    // or not a string.
    return type != "scan_once" && type != "start_scan" && type != "stop_scan" && type != "terminate" &&
           type != "set_log_dir" && type != "set_debug_enabled" && !type.empty();
}

// These commands are answered through publish_multi_result when they fail, the others through
// publish_command_result.
bool without_device_mac(std::string_view type) {
    return type == "multi_start_notification" || type == "multi_stop_notification" || type == "multi_replay_bin";
}

// These handlers are awaited directly in handle_command, while the device types below go through
// run_on_device_loop. A new handler's type must be in one of the two lists, or the dispatch passes
// over the command without an answer.
bool is_main_loop_type(std::string_view type) {
    return type == "connect" || type == "replay_bin" || type == "multi_replay_bin" ||
           type == "multi_start_notification" || type == "multi_stop_notification";
}

bool is_device_loop_type(std::string_view type) {
    static constexpr std::string_view kTypes[] = {"disconnect",  "init",      "start_notification",
                                                  "stop_notification", "get_battery", "get_param",
                                                  "set_pelmox_app_control", "set_pelmox_mode", "set_param"};
    for (auto t : kTypes)
        if (t == type) return true;
    return false;
}

// The handler and type are taken by value because this coroutine outlives the handle_command call
// that spawns it. The worker is only referenced and must outlive the round.
asio::awaitable<void> scan_round_logged(ScanHandler handler, RadioWorker& worker, int period_ms, std::string type) {
    try {
        co_await handler(worker, period_ms);
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(RadioWorker::TAG, "_handle_command failed: " + type);
    }
}
}  // namespace

asio::awaitable<void> RadioWorker::main_loop() {
    double previous = monotonic();
    auto loop = main_event_loop();
    // A channel that offers no arrival hook is looked at every poll interval instead.
    // The hook holds what it touches: the channel may outlive the worker.
    const bool hooked = _cmd_queue->set_arrival_hook([watch = _wake_watch, bell = _command_bell] {
        // Marked before the bell rings; the other way round, the main loop could ask for the
        // wake-up delay before it was recorded.
        watch->woken();
        bell->ring();
    });
    while (!should_exit()) {
        // Only the wait on the bell sets this. The polling sleep does not, so its length counts as
        // held time in watch_main_loop.
        bool waited = false;
        // Taking a command comes before the end test, so commands still queued when the channel
        // closes are handled before the shutdown.
        if (auto cmd = _cmd_queue->try_get()) {
            if (TraceLog::debug_enabled())
                TraceLog::d(TAG, "main loop dequeued cmd: " + cf::log_text(cf::raw(*cmd, "type")) +
                                     ", mac=" + cf::log_text(cf::raw(*cmd, "device_mac")));
            // Spawned rather than awaited, so a slow connect does not keep a later "terminate"
            // from being read. Handlers of different commands can therefore overlap wherever they
            // suspend.
            loop->spawn(handle_command(std::move(*cmd)));
        } else if (_cmd_queue->at_end()) {
            // The application process has gone: shut down in order, as on "terminate".
            TraceLog::w(TAG, "command channel closed, shutting down");
            request_exit();
        } else if (hooked) {
            // This wait has no practical time limit, so an exit request has to ring the bell as
            // well for the loop to notice it.
            co_await _command_bell->wait(std::chrono::nanoseconds::max());
            waited = true;
        } else {
            co_await async_sleep(_timing.poll_interval);
        }
        const double now = monotonic();
        watch_main_loop(now, previous, waited);
        previous = now;
    }
    // The hook goes before the clean-up, so commands arriving during it no longer ring the bell,
    // and none are taken from here on.
    if (hooked) _cmd_queue->set_arrival_hook({});
    co_await cleanup_all_devices();
}

void RadioWorker::watch_main_loop(double now, double previous, bool waited) {
    // Time spent waiting for a command is not a stall, but a wake-up answered late is: some
    // task held the loop while the command (or the exit request) waited.
    double held = _wake_watch->answered(now).value_or(0.0);
    // With a threshold of 2 s, a 10 s wait answered 0.1 s after the wake-up gives 0.1 and stays
    // quiet, while a 3 s step without a wait gives 3 and is logged.
    if (!waited) held = std::max(held, now - previous);
    if (held > _timing.stall_threshold_seconds) {
        const std::string line = fmt::format("main loop stalled {:.1f}s between iterations", held);
        TraceLog::w(TAG, line);
        TraceLog::controller(TAG, line);
    }
}

asio::awaitable<void> RadioWorker::handle_command(QueueMessage cmd) {
    // A message that is not an object is dropped without an answer.
    if (!cmd.is_object()) co_return;
    const Json& type_value = cf::raw(cmd, "type");
    // A type that is not text becomes empty and matches no branch below.
    const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();
    try {
        if (type == "scan_once" || type == "start_scan") {
            const int period = cf::integer(cmd, "period", kDefaultScanPeriodMs);
            TraceLog::controller(TAG, type + ": period=" + std::to_string(period));
            const bool once = type == "scan_once";
            ScanHandler handler = once ? _handlers.scan_once : _handlers.start_scan;
            if (!handler) handler = default_scan_handler(once ? "scan_once_result" : "devices");
            // The round runs on the scan loop and is not awaited, so its failure cannot reach the
            // handler at the end of this method; scan_round_logged logs it instead.
            ensure_scan_loop()->spawn(scan_round_logged(std::move(handler), *this, period, type));
        } else if (type == "stop_scan") {
            // Clears the pending period only; nothing here interrupts a round already under way.
            set_pending_scan_period(std::nullopt);
            TraceLog::controller(TAG, "stop_scan");
        } else if (type == "terminate") {
            request_exit();
        } else if (type == "set_log_dir") {
            try {
                auto dir = cf::text(cmd, "dir");
                // An empty directory counts as none given.
                if (dir && dir->empty()) dir.reset();
                TraceLog::set_log_dir(dir, cf::flag(cmd, "enabled", true), cf::text(cmd, "controller_log_path"));
            } catch (const std::exception& e) {
                TraceLog::exception(TAG, std::string("set_log_dir failed: ") + e.what());
            }
        } else if (type == "set_debug_enabled") {
            try {
                TraceLog::set_debug_enabled(cf::flag(cmd, "enabled", true), cf::text(cmd, "controller_log_path"));
            } catch (const std::exception& e) {
                TraceLog::exception(TAG, std::string("set_debug_enabled failed: ") + e.what());
            }
        } else if (is_main_loop_type(type)) {
            auto it = _handlers.main_loop.find(type);
            // A registered handler takes precedence over the default. The local copy must live
            // until the await ends, because a coroutine lambda reads its captures from the
            // function object.
            CommandHandler handler = it != _handlers.main_loop.end() ? it->second : default_main_loop_handler(type);
            co_await handler(*this, cmd);
        } else if (type == "pause_replay_bin") {
            pause_replay(cmd);
        } else if (type == "stop_replay_bin") {
            stop_replay(cmd);
        } else if (type == "cancel_reconnect") {
            cancel_reconnect(cmd);
        } else if (type == "force_link_drop") {
            force_link_drop(cmd);
        } else if (is_device_loop_type(type)) {
            const Json& mac_value = cf::raw(cmd, "device_mac");
            const std::string mac = mac_value.is_string() ? mac_value.get<std::string>() : std::string();
            // The intent is recorded before the loop is looked up, so a disconnect also cancels a
            // pending reconnect of a device that has no loop; the sender is then still told
            // "Device not connected".
            if (type == "disconnect" && mac_value.is_string()) {
                add_user_disconnect_intent(mac);
                if (_handlers.cancel_pending_reconnect) _handlers.cancel_pending_reconnect(*this, mac);
            }
            auto loop = mac_value.is_string() ? device_command_loop(mac) : nullptr;
            if (!loop || loop->is_closed()) {
                publish_command_result(cmd, false, "Device not connected");
                co_return;
            }
            auto it = _handlers.device_loop.find(type);
            CommandHandler handler = it != _handlers.device_loop.end() ? it->second : default_device_loop_handler(type);
            co_await run_on_device_loop(type, mac, handler, std::move(cmd));
        }
        // Any other type is not a worker command: no answer, nothing changes.
    } catch (...) {
        // Cancellation passes on without a log entry or an answer.
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(TAG, "_handle_command failed: " + type);
        // A request whose handler failed is answered, so that its sender does not wait out
        // its own time limit.
        if (answers(type)) {
            const std::string text = failure_text(std::current_exception());
            if (without_device_mac(type)) publish_multi_result(cmd, false, text);
            else publish_command_result(cmd, false, text);
        }
    }
}

// Runs the handler's operation on the device's loop and waits for it within the device command
// limit. Only failures are answered here, so a handler that succeeds has to publish its own
// result. The handler is a reference to the caller's local, which stays alive because the caller
// awaits this call.
asio::awaitable<void> RadioWorker::run_on_device_loop(std::string type, std::string mac, const CommandHandler& handler,
                                                      QueueMessage cmd) {
    auto loop = device_command_loop(mac);
    // The command is moved into the handler, so a copy is kept to address a failure answer.
    QueueMessage answer_to = cmd;
    try {
        // A handler that throws before returning an operation is also caught below, and then no
        // "dispatched" line appears.
        auto op = handler(*this, std::move(cmd));
        TraceLog::d(TAG, "cmd " + type + " dispatched to device loop: " + mac, mac);
        co_await run_on_loop(loop, std::move(op), _timing.device_command_limit);
    } catch (const TimeoutError&) {
        const std::string line = "_handle_command timeout: " + type + ": " + mac;
        TraceLog::e(TAG, line, mac);
        TraceLog::controller(TAG, line);
        publish_command_result(answer_to, false, "Timeout");
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(TAG, "_handle_command failed: " + type);
        publish_command_result(answer_to, false, failure_text(std::current_exception()));
    }
}

// Pauses or resumes the replay registered for the MAC. Repeating the current state changes nothing
// but still answers "OK", since the answer depends only on whether a replay was found.
void RadioWorker::pause_replay(const QueueMessage& cmd) {
    const Json& mac_value = cf::raw(cmd, "device_mac");
    const bool pausing = cf::flag(cmd, "paused", true);
    std::shared_ptr<ReplayControl> control;
    if (mac_value.is_string()) {
        auto it = _replay_controls.find(mac_value.get<std::string>());
        if (it != _replay_controls.end()) control = it->second;
    }
    if (control && control->group) {
        // A grouped replay pauses as a whole; moving its start by the paused span lets every
        // member continue where it stopped.
        ReplayGroupClock& group = *control->group;
        // A second pause is ignored: setting paused_at again would lose the span already paused.
        if (pausing && !group.paused) {
            group.paused = true;
            group.paused_at = monotonic();
        } else if (!pausing && group.paused) {
            // A group paused at 100.0 and resumed at 104.5 is shifted by 4.5 seconds.
            group.shift(monotonic() - group.paused_at);
            group.paused = false;
        }
    } else if (control) {
        control->paused = pausing;
    }
    publish_command_result(cmd, control != nullptr, control ? "OK" : "Error: no replay running");
}

void RadioWorker::stop_replay(const QueueMessage& cmd) {
    const Json& mac_value = cf::raw(cmd, "device_mac");
    std::shared_ptr<ReplayControl> control;
    if (mac_value.is_string()) {
        auto it = _replay_controls.find(mac_value.get<std::string>());
        if (it != _replay_controls.end()) control = it->second;
    }
    // Only raises a flag, so "OK" means the request was noted, not that the replay has ended. In a
    // group, just this member's control is marked.
    if (control) control->stop = true;
    publish_command_result(cmd, control != nullptr, control ? "OK" : "Error: no replay running");
}

void RadioWorker::cancel_reconnect(const QueueMessage& cmd) {
    const Json& mac_value = cf::raw(cmd, "device_mac");
    // Used for the log line whatever the value's type; only a MAC that is text is acted on below.
    const std::string mac = cf::log_text(mac_value);
    const std::string line = "cancel_reconnect (user disconnect intent): " + mac;
    TraceLog::i(TAG, line, mac_value.is_string() ? mac : std::string());
    TraceLog::controller(TAG, line);
    if (mac_value.is_string()) {
        add_user_disconnect_intent(mac);
        if (_handlers.cancel_pending_reconnect) _handlers.cancel_pending_reconnect(*this, mac);
    }
    // Success is reported even when no MAC was given or no cancelling handler is set.
    publish_command_result(cmd, true, true);
}

void RadioWorker::force_link_drop(const QueueMessage& cmd) {
    const Json& mac_value = cf::raw(cmd, "device_mac");
    std::function<void()> start_drop;
    if (mac_value.is_string() && _handlers.force_link_drop) {
        const std::string mac = mac_value.get<std::string>();
        // The handler does not drop the link itself but returns the function that will. An empty
        // one means nothing will be dropped; the command still succeeds, with false as its value.
        if ((start_drop = _handlers.force_link_drop(*this, mac))) {
            const std::string line = "force_link_drop (recovery stuck): " + mac;
            TraceLog::w(TAG, line, mac);
            TraceLog::controller(TAG, line);
        }
    }
    // The answer goes out before the drop starts: the drop runs on another loop, and its
    // "Disconnected" must not overtake the answer.
    publish_command_result(cmd, true, static_cast<bool>(start_drop));
    if (start_drop) start_drop();
}

}  // namespace sensor
