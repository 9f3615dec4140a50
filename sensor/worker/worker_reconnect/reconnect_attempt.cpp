// One automatic reconnect attempt: repeats the stored connect command under a watchdog and
// asks for the next attempt while the device stays disconnected.
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/worker/worker_reconnect/auto_reconnect.h"
#include "sensor/worker/worker_reconnect/reconnect_internal.h"

namespace sensor {
namespace {
using namespace reconnect_detail;

// Snapshot of the device's record, copied in one step under the table's lock so that the attempt
// can run without it. The default outcome is Aborted, so an early return needs to set nothing.
struct AttemptStart {
    enum { Aborted, AlreadyConnected, Go } outcome = Aborted;
    int attempt = 0;
    std::optional<FutureHandle> own_task;
    QueueMessage cmd;
};
}  // namespace

asio::awaitable<void> AutoReconnect::run_attempt(RadioWorker& worker, std::string mac) {
    auto self = shared_from_this();
    const AttemptStart start = _core->devices().update(mac, [&](DeviceEntry& entry) {
        AttemptStart s;
        // The record may have been removed or flagged by a user disconnect during the pause.
        if (!entry.reconnect || entry.reconnect->normal_disconnect) return s;
        if (entry.client) {
            // The handle is cleared here because the closing steps below are not reached on this
            // path.
            entry.reconnect->task.reset();
            s.outcome = AttemptStart::AlreadyConnected;
            return s;
        }
        s.outcome = AttemptStart::Go;
        s.attempt = entry.reconnect->attempts;
        s.own_task = entry.reconnect->task;
        s.cmd = entry.reconnect->cmd;
        return s;
    });
    if (start.outcome == AttemptStart::Aborted) {
        const std::string line = "reconnect aborted for " + mac + ": normal disconnect or info cleared";
        info_both(mac, line, line);
        co_return;
    }
    if (start.outcome == AttemptStart::AlreadyConnected) co_return;

    const std::string n = std::to_string(start.attempt);
    info_both(mac, "Reconnecting " + mac + ", attempt " + n, "reconnecting " + mac + ", attempt " + n);
    // Armed before the connect is awaited, so the time limit covers all of it.
    arm_watchdog(worker, mac, start.attempt);

    QueueMessage repeated = start.cmd;
    // The mark goes on a copy, and the record keeps the command as it was stored.
    repeated["_is_reconnect"] = true;
    std::exception_ptr pass_on;
    try {
        co_await do_connect(_core, worker, std::move(repeated));
    } catch (...) {
        if (is_cancellation(std::current_exception())) {
            TraceLog::w(kTag, "Reconnect attempt " + n + " cancelled for " + mac, mac);
            TraceLog::controller(kTag, "reconnect attempt " + n + " cancelled for " + mac);
            const auto entry = _core->devices().get(mac);
            const bool user_ended = entry && entry->reconnect && entry->reconnect->normal_disconnect;
            // Only a cancel by worker exit or by the user is passed on, and only after the tidying
            // below. A cancel from watchdog_fired leaves `pass_on` empty and is treated like a
            // failed attempt.
            if (worker.should_exit() || user_ended) pass_on = std::current_exception();
        } else {
            TraceLog::exception(kTag, "Reconnect attempt failed for " + mac + ": " + failure_text(std::current_exception()),
                                mac);
        }
    }

    disarm_watchdog(mac, start.attempt);
    const bool schedule_next = _core->devices().update(mac, [&](DeviceEntry& entry) {
        if (!entry.reconnect) return false;
        // Must come before schedule() below: this coroutine is still running, so its own handle is
        // not done and would make that call end as Busy. A different handle belongs to a newer
        // attempt and is kept.
        if (entry.reconnect->task && start.own_task && *entry.reconnect->task == *start.own_task)
            entry.reconnect->task.reset();
        return !entry.client;
    });
    if (pass_on) std::rethrow_exception(pass_on);
    // This call forms the chain of attempts, and the budget in schedule() ends it.
    if (schedule_next && !worker.should_exit()) schedule(worker, mac);
}

}  // namespace sensor
