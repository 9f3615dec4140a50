// The worker's messages for this device, the device state and the transfer flag.
#include "sensor/app/device_session/session_core.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "sensor/app/device_session/session_answers.h"
#include "sensor/base/common_tools/future.h"
#include "sensor/base/common_tools/pyfmt_json.h"
#include "sensor/base/trace_log/file_naming.h"
#include "sensor/channel/worker_queues/batch_frame.h"
#include "sensor/channel/worker_queues/batch_wire.h"

namespace sensor::device_session {

namespace {

// The state names a worker message may carry; Invalid has none.
std::optional<DeviceStateEx> state_from_message_name(const QueueMessage& name) {
    if (!name.is_string()) return std::nullopt;
    auto state = device_state_from_name(name.get_ref<const std::string&>());
    if (state == DeviceStateEx::Invalid) return std::nullopt;
    return state;
}

// The battery level of a "power_changed" message: -1 when absent or below zero (an
// invalid reading); a float is cut toward zero. A value that is not a number, or one
// above what the session's level can hold, is malformed and throws.
int power_of(const QueueMessage& msg) {
    auto it = msg.find("power");
    if (it == msg.end() || it->is_null()) return -1;
    constexpr auto kMax = std::numeric_limits<int>::max();
    if (it->is_number_unsigned()) {
        if (it->get<uint64_t>() > static_cast<uint64_t>(kMax)) throw std::out_of_range("power_changed: 'power' out of range");
        return static_cast<int>(it->get<uint64_t>());
    }
    if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        if (v < 0) return -1;
        if (v > kMax) throw std::out_of_range("power_changed: 'power' out of range");
        return static_cast<int>(v);
    }
    if (it->is_number_float() && !std::isnan(it->get<double>())) {
        const double v = std::trunc(it->get<double>());
        if (v < 0) return -1;
        if (v > kMax) throw std::out_of_range("power_changed: 'power' out of range");
        return static_cast<int>(v);
    }
    throw std::invalid_argument("power_changed: 'power' is not a number");
}

std::optional<DeviceInfoValue> device_info_value(const QueueMessage& value) {
    if (value.is_string()) return DeviceInfoValue(value.get<std::string>());
    if (value.is_number_integer()) return DeviceInfoValue(value.get<int64_t>());
    if (value.is_number_float()) return DeviceInfoValue(value.get<double>());
    return std::nullopt;
}

}  // namespace

void SessionCore::_on_subprocess_message(const QueueMessage& msg) {
    DataRun run;
    _route_message(msg, nullptr, run);
    _submit_data_run(run);
}

void SessionCore::_on_subprocess_message(ChannelMessage&& msg, DataRun& run) {
    if (msg.frame) return _route_signal_batch({}, std::move(msg.frame), run);
    _route_message(msg.json, &msg.json, run);
}

bool SessionCore::_on_worker_lost(const std::string& how, const std::optional<std::string>& not_restarted) {
    // Both channels have ended, everything on them was routed: no mark is coming.
    _forget_stream_ends(/*deliver=*/true);
    if (deviceState() == DeviceStateEx::Disconnected) return false;
    if (!not_restarted) {
        // The new worker's recording must not append to a capture the old one may have left
        // with a record cut short: it goes on in a file of its own.
        continue_capture_in_new_file();
        _worker_restore.store(true);
    }
    const std::string text = "Worker process ended: " + how + (not_restarted ? "; " + *not_restarted : "");
    _on_subprocess_message(QueueMessage{{"type", "error"}, {"message", text}});
    _on_subprocess_message(QueueMessage{{"type", "state_changed"}, {"state", "Disconnected"}});
    return !not_restarted;
}

void SessionCore::continue_capture_in_new_file() {
    const auto path = saved_param(kCapturePathKey);
    if (!path || path->empty() || *path == "False" || *path == "True") return;
    try {
        const std::string next = reserve_capture_continuation(*path);
        std::lock_guard lock(_saved_params_mutex);
        for (auto& [key, value] : _saved_params)
            if (key == kCapturePathKey) value = next;
        _log.i(TAG, "capture goes on in " + next + ": " + _device_mac);
    } catch (const std::exception& e) {
        _log.w(TAG, std::string("capture continuation not made, the recording goes on at its path: ") + e.what());
    }
}

void SessionCore::_submit_data_run(DataRun& run) {
    if (run.entries.empty()) return;
    auto session = owner();
    if (!session) {  // being reclaimed: nobody can receive it
        run.entries.clear();
        return;
    }
    std::unique_ptr<DataRunTask> task;
    {
        std::lock_guard lock(_data_run_tasks_mutex);
        if (!_idle_data_run_tasks.empty()) {
            task = std::move(_idle_data_run_tasks.back());
            _idle_data_run_tasks.pop_back();
        }
    }
    if (!task) task = std::make_unique<DataRunTask>();
    // The caller keeps the task's emptied list for its next run: the two lists trade places.
    task->entries.swap(run.entries);
    task->session = std::move(session);
    task->core = shared_from_this();
    try {
        _data_callback_executor.post(*task);
        task.release();  // the pool hands it back through run() or cancel()
    } catch (...) {
        _log.e(TAG, "Error occurred while submitting callback: " + failure_text(std::current_exception()));
        task.release()->finish();
    }
}

// On the data thread, which owns the frame pool the batches are read back into.
void SessionCore::DataRunTask::run() noexcept {
    // Taken for the run: a callback that somehow runs a run of its own gets a list of its own.
    std::vector<SignalBatchPtr> batches = std::move(core->_data_batches);
    const auto taps = core->taps();
    for (const auto& entry : entries) {
        if (core->_data_delivery_ended.load()) break;
        batches.clear();
        try {
            if (entry.frame) batches_from_frame(entry.frame.body(), core->_frame_pool, batches);
            else if (!entry.data.is_null()) batches = batches_from_wire(entry.data, core->_frame_pool);
            for (const auto& batch : batches) core->_stream_gaps.annotate(*batch);
            if (taps)
                for (const auto& tap : *taps) tap->on_batches(batches);
            if (entry.callback) (*entry.callback)(*session, batches);
            for (auto& batch : batches)
                if (batch.use_count() == 1) core->_frame_pool.release_signal_batch(std::move(batch));
        } catch (...) {
            core->_log.e(TAG, "Error occurred while processing sensor data: " + failure_text(std::current_exception()));
        }
    }
    batches.clear();
    core->_data_batches = std::move(batches);
    finish();
}

void SessionCore::DataRunTask::cancel() noexcept { finish(); }

void SessionCore::DataRunTask::finish() noexcept {
    entries.clear();  // frames go back to the reader's spares here
    // Held until the task is back among the spares: the last of them may end the session,
    // and this task with it.
    const auto keep_session = std::move(session);
    const auto keep_core = std::move(core);
    std::lock_guard lock(keep_core->_data_run_tasks_mutex);
    keep_core->_idle_data_run_tasks.emplace_back(this);
}

void SessionCore::_route_message(const QueueMessage& msg, QueueMessage* owned, DataRun& run) {
    if (!msg.is_object()) throw std::invalid_argument("device message is not a dictionary");
    auto type_it = msg.find("type");
    if (type_it == msg.end() || !type_it->is_string()) return;
    const auto& type = type_it->get_ref<const std::string&>();
    if (type != "signal_batch") _submit_data_run(run);

    if (type == "state_changed") {
        auto name = msg.find("state");
        auto state = name == msg.end() ? std::nullopt : state_from_message_name(*name);
        _set_device_state(state.value_or(deviceState()), stream_end_number(msg));
    } else if (type == "stream_end") {
        if (const auto end = stream_end_number(msg, "end")) _on_stream_end(*end);
    } else if (type == "power_changed") {
        const int reading = power_of(msg);
        if (reading < 0) {
            _log.d(TAG, "invalid battery reading ignored: " + _device_mac);
            return;
        }
        // Readings within the band of the held level do not replace it, so a level that
        // wobbles between two values reaches the application as one.
        const int held = _power.load();
        if (held < 0 || std::llabs(int64_t{reading} - held) >= POWER_STABLE_BAND) _power.store(reading);
        const int power = _power.load();
        _log.d(TAG, [&] { return "onPowerChanged triggered: " + _device_mac + " power=" + std::to_string(power); });
        if (auto cb = _on_power_changed.get())
            _submit_callback([cb, power](DeviceSession& s) { (*cb)(s, power); }, _callback_executor);
    } else if (type == "signal_batch") {
        QueueMessage data;
        if (owned) {
            if (auto it = owned->find("data"); it != owned->end()) data = std::move(*it);
        } else if (auto it = msg.find("data"); it != msg.end()) {
            data = *it;
        }
        _route_signal_batch(std::move(data), {}, run);
    } else if (type == "error") {
        auto it = msg.find("message");
        _report_error((it == msg.end() || it->is_null()) ? std::string() : py_str(*it));
    } else if (type == "device_info_update") {
        auto fields = msg.find("fields");
        if (fields == msg.end() || fields->is_null() || fields->empty()) return;
        auto current = _device_info.load();
        const bool created = current == nullptr;
        auto info = std::make_shared<DeviceInfo>(current ? *current : DeviceInfo{});
        if (created) _device_info.store(info);
        if (!fields->is_object()) throw std::invalid_argument("device_info_update: 'fields' is not a map");
        QueueMessage applied = QueueMessage::object();
        for (auto it = fields->begin(); it != fields->end(); ++it) {
            auto value = device_info_value(it.value());
            if (value && info->set(it.key(), *value)) applied[it.key()] = it.value();
        }
        if (applied.empty()) return;
        // Replaced whole: readers on other threads see the old record or the new one.
        _device_info.store(info);
        _log.d(TAG, [&] { return "onDeviceInfoUpdate triggered: " + _device_mac + " " + py_repr(applied); });
        if (auto cb = _on_device_info_update.get()) {
            std::shared_ptr<const DeviceInfo> snapshot = info;
            _submit_callback([cb, snapshot](DeviceSession& s) { (*cb)(s, *snapshot); }, _callback_executor,
                             "Error occurred while processing device info update");
        }
    }
}

void SessionCore::_route_signal_batch(QueueMessage data, BatchFrame frame, DataRun& run) {
    _received_signal_batch_msgs.fetch_add(1);
    auto cb = _on_data_callback.get();
    if (!cb && !_taps.load()) return;
    DataRun::Entry entry{std::move(cb), std::move(data), std::move(frame)};
    // Read before the pending end: a stop sets that before it clears the flag, so a batch
    // that finds the flag cleared finds its stream's end awaited.
    const bool on = _is_data_transfering.load();
    // Ahead of the stream's end: still its tail, never a next start's.
    if (!_stream_end_pending.load()) {
        if (_kept_by_start_hold(entry, run)) return;
        // Read again: a start sets the flag before it closes its hold.
        if (!on && !_is_data_transfering.load()) return;
    }
    run.entries.push_back(std::move(entry));
}

void SessionCore::_set_device_state(DeviceStateEx newState, std::optional<uint64_t> stream_end) {
    const bool was_transferring = _is_data_transfering.load();
    DeviceStateEx old = _device_state.load();
    do {
        if (old == newState) return;
    } while (!_device_state.compare_exchange_weak(old, newState));

    if (newState == DeviceStateEx::Disconnected) {
        if (was_transferring) _stream_gaps.mark_interrupted();
        if (was_transferring && _auto_reconnect.load()) {
            _resume_pending.store(true);
            // A stop the application asked for before (its answer lost with the link) holds. Read
            // after the mark is set: a stop that comes between clears the mark itself.
            if (_stop_requested.load()) _resume_pending.store(false);
        }
        {
            // Whatever the stream did, the worker's next link to the device starts blank; a
            // restore that set up this link and has not marked the session initialised yet
            // never will, so the mark it would have cleared stays.
            std::lock_guard lock(_link_mutex);
            _link_epoch.fetch_add(1);
            if (_has_inited.exchange(false) && _auto_reconnect.load()) _reinit_pending.store(true);
        }
        // Open before the next Ready is reported: a start from its callback waits for the restore.
        if (_reinit_pending.load()) _open_session_restore();
        _set_data_transfering(false, stream_end);
    }

    auto cb = _on_state_changed.get();
    if (cb || _taps.load()) {
        if (cb) _log.d(TAG, [&] { return "onStateChanged triggered: " + _device_mac + " state=" + to_string(newState); });
        // On the serial data thread, in order with the data and the transfer reports; the
        // thread that delivers the worker's answers never waits for the application.
        _submit_report([cb, newState, core = shared_from_this()](DeviceSession& s) {
            if (auto taps = core->taps())
                for (const auto& tap : *taps) tap->on_state(newState);
            if (!cb) return;
            try {
                (*cb)(s, newState);
            } catch (...) {
                core->_log.e(TAG, "Error occurred while processing state change: " + failure_text(std::current_exception()));
            }
        });
    }
    // Not behind the application's callbacks: a slow one would keep the device unrecorded.
    if (newState == DeviceStateEx::Ready) {
        _ready_reports.fetch_add(1);
        _maybe_start_recovery();
    }
}

void SessionCore::_set_data_transfering(bool transferring, std::optional<uint64_t> stream_end) {
    // Before the flag: what is routed once it is off is still the stream's, up to the mark.
    if (!transferring && stream_end && _is_data_transfering.load()) _await_stream_end(*stream_end);
    if (_is_data_transfering.exchange(transferring) == transferring) return;
    _log.d(TAG, [&] {
        return "onDataTransferStateChange triggered: " + _device_mac + " isTransferring=" + py_bool(transferring);
    });
    auto cb = _on_data_transfer_state_change.get();
    if (!cb && !_taps.load()) return;
    _submit_report(
        [cb, transferring, core = shared_from_this()](DeviceSession& s) {
            if (auto taps = core->taps())
                for (const auto& tap : *taps) tap->on_transfer(transferring);
            if (cb) (*cb)(s, transferring);
        },
        "Error occurred while processing data transfer state change");
}

}  // namespace sensor::device_session
