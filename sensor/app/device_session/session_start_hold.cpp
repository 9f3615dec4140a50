// Data of a start not yet answered: kept, then delivered if the start succeeds.
#include "sensor/app/device_session/session_core.h"

namespace sensor::device_session {

namespace {
// As many messages as the worker's data queue holds: a start is answered long before.
constexpr size_t kMostHeldMessages = 2000;
}  // namespace

uint64_t SessionCore::_open_start_hold() {
    std::lock_guard lock(_start_hold_mutex);
    _start_held.clear();
    // A running stream's batches go on as they are; only a stream being started waits.
    _start_hold_open.store(!_is_data_transfering.load());
    _stopped_stream_routes.store(false);  // what comes from now on is the start's
    return ++_start_hold_ticket;
}

// The worker publishes nothing of a start that failed: what the hold kept is the stream
// before's last batches, read after the stop's answer, and whatever cannot be told its.
void SessionCore::_drop_start_hold(std::optional<uint64_t> ticket) {
    std::lock_guard lock(_start_hold_mutex);
    if (ticket && *ticket != _start_hold_ticket) return;  // a later start's hold
    _start_hold_open.store(false);
    DataRun run;
    run.entries.swap(_start_held);
    if (!ticket) return;  // the session's end: nothing is delivered any more
    for (auto& entry : run.entries) entry.of_failed_start = true;
    _submit_data_run(run);
}

bool SessionCore::_kept_by_start_hold(DataRun::Entry& entry, DataRun& run) {
    if (!_start_hold_open.load()) return false;
    std::lock_guard lock(_start_hold_mutex);
    if (!_start_hold_open.load()) return false;
    // The hold may be handed on before the caller submits its run: what that run routed
    // before goes to the data thread now, ahead of anything held.
    _submit_data_run(run);
    if (_start_held.size() < kMostHeldMessages) _start_held.push_back(std::move(entry));
    else _log.w(TAG, "data of an unanswered start dropped: " + _device_mac);
    return true;
}

// The transfer flag is on before this runs: a message routed after the hold closes goes
// the usual way, behind the ones submitted here.
void SessionCore::_release_start_hold() {
    if (!_start_hold_open.load()) return;
    std::lock_guard lock(_start_hold_mutex);
    _start_hold_open.store(false);
    DataRun run;
    run.entries.swap(_start_held);
    _submit_data_run(run);
}

// Results are read before data: the last batches of the stream before may still be unread
// when the stop's answer lets the next start go out, and are then routed into its hold.
// They carry that stream's start time, the one delivered last before the held run.
void SessionCore::_keep_batches_of_stream(double start_sec, std::vector<SignalBatchPtr>& batches) {
    std::erase_if(batches, [&](SignalBatchPtr& batch) {
        if (batch->_startTimeSec != 0.0 && batch->_startTimeSec == start_sec) return false;
        if (batch.use_count() == 1) _frame_pool.release_signal_batch(std::move(batch));
        return true;
    });
}

}  // namespace sensor::device_session
