// Data of a start not yet answered: kept, then delivered if the start succeeds.
#include "sensor/app/device_session/session_core.h"

#include "kelvana/signal_kind.h"
#include "sensor/channel/worker_queues/batch_frame.h"
#include "sensor/channel/worker_queues/batch_wire.h"

namespace sensor::device_session {

namespace {
// As many messages as the worker's data queue holds: a start is answered long before.
constexpr size_t kMostHeldMessages = 2000;
}  // namespace

uint64_t SessionCore::_open_start_hold() {
    std::lock_guard lock(_start_hold_mutex);
    _start_held.clear();
    _start_unheld = {};
    // A running stream's batches go on as they are; only a stream being started waits.
    _start_hold_open.store(!_is_data_transfering.load());
    return ++_start_hold_ticket;
}

// The worker publishes nothing of a start that failed, and the stream before's last batches,
// read after the stop's answer, were routed as that stream's up to its end's mark.
void SessionCore::_drop_start_hold(std::optional<uint64_t> ticket) {
    std::vector<DataRun::Entry> dropped;  // let go after the lock
    std::lock_guard lock(_start_hold_mutex);
    if (ticket && *ticket != _start_hold_ticket) return;  // a later start's hold
    _start_hold_open.store(false);
    dropped.swap(_start_held);
    _start_unheld = {};
}

bool SessionCore::_kept_by_start_hold(DataRun::Entry& entry, DataRun& run) {
    if (!_start_hold_open.load()) return false;
    std::lock_guard lock(_start_hold_mutex);
    if (!_start_hold_open.load()) return false;
    // The hold may be handed on before the caller submits its run: what that run routed
    // before goes to the data thread now, ahead of anything held.
    _submit_data_run(run);
    if (_start_held.size() < kMostHeldMessages) _start_held.push_back(std::move(entry));
    else _count_unheld(entry);
    return true;
}

// Rare (a start unanswered for thousands of messages): the batches are read here, on the
// routing thread, only to be counted.
void SessionCore::_count_unheld(const DataRun::Entry& entry) {
    ++_start_unheld.messages;
    if (!_start_hold_pool) _start_hold_pool = std::make_unique<FramePool>(4, FramePool::kStorageChunkSamples, 4);
    std::vector<SignalBatchPtr> batches;
    try {
        if (entry.frame) batches_from_frame(entry.frame.body(), *_start_hold_pool, batches);
        else if (!entry.data.is_null()) batches = batches_from_wire(entry.data, *_start_hold_pool);
    } catch (...) {
        return;  // a damaged message: the data thread would have logged it and delivered nothing
    }
    for (auto& batch : batches) {
        const auto& channels = batch->channelSamples();
        if (!channels.empty()) _start_unheld.samples[batch->getSignalKind()] += channels[0].size();
        if (batch.use_count() == 1) _start_hold_pool->release_signal_batch(std::move(batch));
    }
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
    if (_start_unheld.messages == 0) return;
    std::string what = std::to_string(_start_unheld.messages) + " messages";
    for (const auto& [kind, samples] : _start_unheld.samples)
        what += ", " + std::to_string(samples) + " " + std::string(signal_kind_name(kind)) + " samples";
    _log.w(TAG, "data routed before the start's answer, beyond the " + std::to_string(kMostHeldMessages) +
                    " messages held, dropped: " + what + ": " + _device_mac);
    // Counted where the pull buffer reports its losses, behind the held data it follows.
    _submit_callback([buffer = _sample_buffer, unheld = std::move(_start_unheld.samples)](DeviceSession&) {
        for (const auto& [kind, samples] : unheld) buffer->count_dropped(kind, samples);
    }, _data_callback_executor);
    _start_unheld = {};
}

}  // namespace sensor::device_session
