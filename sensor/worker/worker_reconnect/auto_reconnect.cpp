// Scheduling and cancelling of automatic reconnect attempts, and the budget renewal.
#include "sensor/worker/worker_reconnect/auto_reconnect.h"

#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/worker/worker_reconnect/reconnect_internal.h"

namespace sensor {
namespace {
using namespace reconnect_detail;

// What one scheduling step found and did under the table's lock.
enum class Admission { NoRecord, NormalDisconnect, Busy, Exhausted, Admitted };
}  // namespace

// Private in the header, so create() is the one way in. The coroutines here call
// shared_from_this(), which needs an object already owned by a shared_ptr.
AutoReconnect::AutoReconnect(std::shared_ptr<ConnectionCore> core, ReconnectTiming timing)
    : _core(std::move(core)), _timing(std::move(timing)) {}

std::shared_ptr<AutoReconnect> AutoReconnect::create(std::shared_ptr<ConnectionCore> core, ReconnectTiming timing) {
    // Filled in before construction because `_timing` is const, so later code can hand the clock
    // to its timers without a null test.
    if (!timing.clock) timing.clock = SteadyTimerClock::instance();
    return std::shared_ptr<AutoReconnect>(new AutoReconnect(std::move(core), std::move(timing)));
}

void AutoReconnect::schedule(RadioWorker& worker, const std::string& mac) {
    // user_disconnect sets this intent before it cancels anything and clears it once its work is
    // done, so a loss reported in between stops here without using up an attempt.
    if (worker.user_disconnect_pending(mac)) {
        const std::string line = "skip reconnect schedule for " + mac + ": user disconnect pending";
        info_both(mac, line, line);
        return;
    }
    // The test for an unfinished attempt and the storing of the next one's handle are one
    // step, so two reactions to one loss can never start two attempts nor count twice. The
    // handle exists before the attempt is posted and follows the posted task.
    auto handle = Future<void>::create();
    // The pause runs on the injectable clock from here; its timer completes `pause_over`.
    // Unused when nothing is admitted (dropping the timer disarms it).
    auto pause_over = Future<void>::create();
    OneShotTimer::Options options;
    options.thread_name = "reconnect-delay";
    options.clock = _timing.clock;
    auto pause = std::make_shared<OneShotTimer>(std::move(options));
    pause->arm(_timing.delay, [pause_over]() mutable { pause_over.set_result(); });
    int attempt = 0;
    // The lambda only decides and records. Logging, publishing and posting wait for the switch
    // below, when the table's lock is free again.
    const Admission admission = _core->devices().update(mac, [&](DeviceEntry& entry) {
        if (!entry.reconnect) return Admission::NoRecord;
        ReconnectRecord& record = *entry.reconnect;
        if (record.normal_disconnect) return Admission::NormalDisconnect;
        // A finished handle does not block the next attempt. It is dropped before the budget test,
        // so an exhausted record is left without a task, which retry_pending needs in order to
        // renew it.
        if (record.task) {
            if (!record.task->done()) return Admission::Busy;
            record.task.reset();
        }
        // With a limit of 5, a count of 4 is admitted and becomes attempt 5. The next call finds 5
        // and is refused with the count unchanged.
        if (record.attempts >= _timing.max_attempts) return Admission::Exhausted;
        // The new count is also the attempt's number: watchdog_fired compares the two to see
        // whether its attempt is still the current one.
        attempt = ++record.attempts;
        record.task = FutureHandle(handle);
        return Admission::Admitted;
    });
    switch (admission) {
        case Admission::NoRecord:
            TraceLog::d(kTag, "skip reconnect schedule for " + mac + ": no reconnect info", mac);
            return;
        case Admission::NormalDisconnect: {
            const std::string line = "skip reconnect schedule for " + mac + ": normal disconnect";
            info_both(mac, line, line);
            return;
        }
        // Nothing is lost by returning here, as run_attempt asks for the next attempt itself when
        // it ends with no client registered.
        case Admission::Busy:
            return;
        case Admission::Exhausted: {
            const std::string limit = std::to_string(_timing.max_attempts);
            TraceLog::e(kTag, "Max reconnect attempts reached for " + mac, mac);
            TraceLog::controller(kTag, "max reconnect attempts (" + limit + ") reached for " + mac);
            worker.publish("error",
                           QueueMessage{{"device_mac", mac}, {"message", "Auto reconnect failed after " + limit + " attempts"}});
            return;
        }
        case Admission::Admitted:
            break;
    }
    const std::string n = std::to_string(attempt);
    TraceLog::i(kTag, "Scheduling reconnect attempt " + n + " for " + mac, mac);
    TraceLog::controller(kTag, "schedule reconnect attempt " + n + " for " + mac);

    auto main_loop = worker.main_event_loop();
    if (!main_loop || main_loop->is_closed()) {
        TraceLog::e(kTag, "Main event loop not available, cannot reconnect " + mac, mac);
        // The attempt stays counted, but its handle must go: it would never be completed, and
        // every later schedule would end as Busy.
        clear_task_if(mac, handle);
        return;
    }
    try {
        // The coroutine receives its own share of the timer. The local `pause` ends with this
        // method, and dropping the last owner would disarm the timer, so `pause_over` would never
        // complete.
        Future<void> posted = main_loop->spawn(delayed_attempt(worker, mac, pause, pause_over));
        handle.set_canceller([posted]() mutable { posted.cancel(); });
        // Copies the posted task's end onto the handle in the record. Once it is done, schedule()
        // no longer takes the attempt for a running one.
        posted.add_done_callback([handle, posted]() mutable {
            if (posted.cancelled()) handle.set_cancelled();
            else if (auto failure = posted.exception()) handle.set_exception(failure);
            else handle.set_result();
        });
        // The record has exposed the handle since the update above, so cancel() on another thread
        // may have come before the canceller was set. The request is then passed on here.
        if (handle.cancelled()) posted.cancel();  // cancelled before it was posted
    } catch (const std::exception& e) {
        TraceLog::exception(kTag, "Failed to schedule reconnect for " + mac + ": " + e.what(), mac);
        clear_task_if(mac, handle);
    }
}

// The comparison matters because cancel() or the watchdog may have taken this handle meanwhile and
// a newer schedule stored its own, which must stay.
void AutoReconnect::clear_task_if(const std::string& mac, const FutureHandle& handle) {
    _core->devices().update(mac, [&](DeviceEntry& entry) {
        if (entry.reconnect && entry.reconnect->task && *entry.reconnect->task == handle) entry.reconnect->task.reset();
    });
}

// Waits out the pause, then runs the attempt within the same posted task, so one handle cancels
// either phase. `mac` is taken by value because the coroutine outlives the caller's reference.
asio::awaitable<void> AutoReconnect::delayed_attempt(RadioWorker& worker, std::string mac,
                                                     std::shared_ptr<OneShotTimer> pause, Future<void> pause_over) {
    auto self = shared_from_this();
    try {
        co_await await_done(pause_over);
    } catch (...) {
        // Reached when the wait is cancelled. The timer is stopped, and the rethrow lets the
        // posted task, and with it the handle, end as cancelled.
        pause->disarm();
        throw;
    }
    co_await run_attempt(worker, std::move(mac));
}

// The order counts: the flag goes up first, so from then on schedule, run_attempt and
// watchdog_fired all turn back for this device. Only then are the watchdog and the task removed,
// and no new ones can slip in behind them.
void AutoReconnect::cancel(RadioWorker& worker, const std::string& mac) {
    std::optional<FutureHandle> task;
    const bool had_record = _core->devices().update(mac, [&](DeviceEntry& entry) {
        if (!entry.reconnect) return false;
        entry.reconnect->normal_disconnect = true;
        return true;
    });
    if (!had_record) return;
    disarm_watchdog(mac);
    _core->devices().update(mac, [&](DeviceEntry& entry) {
        // Moving the handle out under the lock gives it to one caller only. A repeated cancel
        // finds none and returns below.
        if (entry.reconnect) task = std::exchange(entry.reconnect->task, std::nullopt);
    });
    if (!task) return;
    if (!task->done()) {
        info_both(mac, "Cancelling pending reconnect for " + mac + " (user disconnect)",
                  "cancel pending reconnect for " + mac + " (user disconnect)");
        // A connect the attempt has started goes on on its own loop: make it stale, so it
        // closes its link instead of reporting the device Ready after the user's disconnect.
        _core->devices().raise_epoch(mac);
    }
    try {
        task->cancel();
    } catch (...) {
    }
    (void)worker;
}

asio::awaitable<void> AutoReconnect::cleanup_and_reconnect(RadioWorker& worker, std::string mac, const void* client) {
    auto self = shared_from_this();
    // The clean-up has to finish first, since an attempt that finds a client registered ends as
    // AlreadyConnected without connecting.
    co_await cleanup_device(_core, worker, mac, false, client);
    schedule(worker, mac);
}

void AutoReconnect::retry_pending(RadioWorker& worker) {
    std::vector<std::string> exhausted;
    for (const std::string& mac : _core->devices().macs()) {
        // Test and reset are one step under the lock, while schedule() follows outside it because
        // it updates the same table.
        const bool renew = _core->devices().update(mac, [&](DeviceEntry& entry) {
            if (!entry.reconnect) return false;
            const ReconnectRecord& record = *entry.reconnect;
            if (record.normal_disconnect || record.task) return false;
            if (entry.client) return false;
            // Devices with budget left are passed over. With a limit of 5, a count of 5 is set to
            // 0 and schedule() makes it attempt 1, while a count of 3 stays as it is.
            if (record.attempts < _timing.max_attempts) return false;
            entry.reconnect->attempts = 0;
            return true;
        });
        if (!renew) continue;
        TraceLog::i(kTag, "Retrying auto reconnect for " + mac + " after dongle change", mac);
        schedule(worker, mac);
    }
}

}  // namespace sensor
