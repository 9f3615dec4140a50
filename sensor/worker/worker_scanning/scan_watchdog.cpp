// The empty-round watchdog. A dongle whose cached transport went half-dead after an
// abnormal disconnect still powers on and scans on time, but hears nothing; the only sign
// is a run of empty rounds. At the threshold its transport is discarded so the next use
// opens a fresh one; fewer empty rounds (a quiet room) change nothing.
#include "sensor/base/common_tools/future.h"
#include "sensor/worker/radio_worker/radio_worker.h"
#include "kelvana/trace_log.h"
#include "sensor/worker/worker_scanning/scan_core.h"

namespace sensor {

asio::awaitable<void> ScanCore::note_scan_round_result(std::optional<std::string> spec, size_t device_count) {
    if (!spec) co_return;
    int n = 0;
    {
        std::lock_guard lock(_watchdog_mutex);
        if (device_count > 0) {
            _scan_empty_rounds.erase(*spec);
            co_return;
        }
        auto it = _scan_empty_rounds.find(*spec);
        n = (it == _scan_empty_rounds.end() ? 0 : it->second) + 1;
        if (n < _timing.empty_round_transport_reset) {
            _scan_empty_rounds[*spec] = n;
            co_return;
        }
        _scan_empty_rounds.erase(*spec);
    }
    const std::string line = "scan watchdog: " + std::to_string(n) + " consecutive empty rounds on " + *spec +
                             ", discarding cached transport";
    TraceLog::w(RadioWorker::TAG, line);
    TraceLog::controller(RadioWorker::TAG, line);
    co_await discard_transport(spec);
}

int ScanCore::empty_rounds(const std::string& spec) const {
    std::lock_guard lock(_watchdog_mutex);
    auto it = _scan_empty_rounds.find(spec);
    return it == _scan_empty_rounds.end() ? 0 : it->second;
}

asio::awaitable<void> ScanCore::discard_transport(std::optional<std::string> spec) {
    if (!spec) co_return;
    bool failed = false;
    try {
        co_await _connections->dongles().discard_transport(*spec);
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        failed = true;
    }
    // The seam logs its own failures; one that still escapes must not end the round.
    if (failed) TraceLog::w(RadioWorker::TAG, "Failed to discard dongle transport for " + *spec);
}

}  // namespace sensor
