// The end of a stream's data: the worker's mark behind its last batches, and the reports that
// wait for it.
#include "sensor/app/device_session/session_core.h"

namespace sensor::device_session {

namespace {
// The worker numbers a device's marks 1, 2, ... and publishes each before the result that names
// it; every one takes a stop's round trip or a reconnect, so only a few can be on their way
// behind the data when a result names one. A number further ahead is not waited for: a report
// waiting for it would wait for good.
constexpr uint64_t kMostStreamEndsAhead = 64;
}  // namespace

void SessionCore::_await_stream_end(uint64_t end) {
    std::lock_guard lock(_stream_end_mutex);
    if (end <= _stream_end_seen) return;  // routed already: every batch before it was too
    if (end - _stream_end_seen > kMostStreamEndsAhead) {
        _log.w(TAG, "stream end " + std::to_string(end) + " named, " + std::to_string(_stream_end_seen) +
                        " routed last: not waited for: " + _device_mac);
        return;
    }
    _stream_end_awaited = std::max(_stream_end_awaited, end);
    _stream_end_pending.store(true);
}

void SessionCore::_on_stream_end(uint64_t end) {
    std::lock_guard lock(_stream_end_mutex);
    _stream_end_seen = std::max(_stream_end_seen, end);
    // A later stream's end may be awaited too: only what came before this mark goes now. Under
    // the lock, so that a report queued meanwhile on another thread goes behind these.
    auto& waiting = _reports_behind_stream_end;
    while (!waiting.empty() && waiting.front().after_end <= _stream_end_seen) {
        _submit_callback(std::move(waiting.front().call), _data_callback_executor, std::move(waiting.front().error_msg));
        waiting.pop_front();
    }
    if (_stream_end_seen >= _stream_end_awaited) _stream_end_pending.store(false);
}

void SessionCore::_forget_stream_ends(bool deliver) {
    std::lock_guard lock(_stream_end_mutex);
    _stream_end_pending.store(false);
    _stream_end_awaited = _stream_end_seen = 0;  // a new worker numbers its marks from 1
    if (deliver)
        for (auto& report : _reports_behind_stream_end)
            _submit_callback(std::move(report.call), _data_callback_executor, std::move(report.error_msg));
    _reports_behind_stream_end.clear();
}

void SessionCore::_submit_report(std::function<void(DeviceSession&)> call, std::string error_msg) {
    std::lock_guard lock(_stream_end_mutex);
    if (_stream_end_pending.load()) {
        _reports_behind_stream_end.push_back({std::move(call), std::move(error_msg), _stream_end_awaited});
        return;
    }
    _submit_callback(std::move(call), _data_callback_executor, std::move(error_msg));
}

}  // namespace sensor::device_session
