#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "kelvana/trace_log.h"
#include "sensor/base/common_tools/shared_flags.h"
#include "sensor/app/device_hub/hub_core.h"
#include "sensor/app/device_session/session_factory.h"

namespace sensor::device_hub {
namespace {

std::string text_of(const QueueMessage& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

// ---- merging a round into the registry ------------------------------------------------------

std::vector<BLEDevice> HubCore::merge_round(const QueueMessage& msg, bool named_only) {
    if (!msg.is_object()) throw std::invalid_argument("scan answer is not a dictionary");
    auto list = msg.find("devices");
    if (list == msg.end() || !list->is_array()) return {};
    // The records are made once the whole answer is merged: a device listed twice shows
    // its newest signal strength in every entry, as one record refreshed in place would.
    std::vector<DeviceSessionPtr> listed;

    std::lock_guard lock(_profiles_lock);
    auto next = std::make_shared<Registry>(*registry());
    bool added = false;
    for (const auto& entry : *list) {
        if (!entry.is_object()) {
            TraceLog::w(TAG, "skip scan entry that is not a dictionary");
            continue;
        }
        auto mac_it = entry.find("mac");
        if (mac_it == entry.end() || mac_it->is_null()) continue;
        if (!mac_it->is_string()) {
            TraceLog::w(TAG, "skip scan entry with a MAC that is not text");
            continue;
        }
        const std::string mac = mac_it->get<std::string>();
        if (auto known = next->by_mac.find(mac); known != next->by_mac.end()) {
            auto& core = device_session::SessionAccess::core(*known->second);
            // The record the application holds is a copy; only the session's atomic changes.
            if (auto rssi = entry.find("rssi"); rssi != entry.end() && rssi->is_number_integer()) {
                // A signal strength in dBm; a value no int holds is no reading.
                const bool fits = rssi->is_number_unsigned()
                                      ? rssi->get<uint64_t>() <= uint64_t(INT32_MAX)
                                      : rssi->get<int64_t>() >= INT32_MIN && rssi->get<int64_t>() <= INT32_MAX;
                if (fits) core.set_rssi(static_cast<int>(rssi->get<int64_t>()));
            }
            listed.push_back(known->second);
            continue;
        }
        if (named_only && text_of(entry, "name").empty()) {
            TraceLog::controller(TAG, "skip nameless device: " + mac);
            continue;
        }
        DeviceSessionPtr session;
        try {
            device_session::IdentitySources sources;
            sources.serialized = &entry;
            session = device_session::SessionAccess::create(sources, _worker_proxy, _options.session_options);
        } catch (const std::invalid_argument& e) {
            TraceLog::w(TAG, "skip invalid scan entry " + mac + ": " + e.what());
            continue;
        }
        next->order.push_back(session);
        next->by_mac.emplace(mac, session);
        listed.push_back(session);
        added = true;
    }
    if (added) _device_sessions.store(std::move(next));
    std::vector<BLEDevice> found;
    found.reserve(listed.size());
    for (const auto& session : listed) found.push_back(device_session::SessionAccess::core(*session).ble_device());
    return found;
}

// ---- one-shot scan ------------------------------------------------------------------------------

std::vector<BLEDevice> HubCore::scan(int period, std::string_view caller) {
    TraceLog::controller(TAG, std::string(caller) + " called: period=" + std::to_string(period));
    // Waiting from before the worker starts: a worker that ends before the round is placed
    // (or in the middle of its start) answers this scan too.
    std::stop_source answered;
    uint64_t seen, cuts_seen;
    {
        std::lock_guard lock(_scan_once_mutex);
        seen = _scan_once_answers;
        cuts_seen = _scan_once_cuts;
        _scan_once_waiters.push_back(answered);
    }
    auto forget = [&] {
        std::lock_guard lock(_scan_once_mutex);
        std::erase_if(_scan_once_waiters, [&](const std::stop_source& s) { return s == answered; });
    };
    const auto cut = [&] {
        std::lock_guard lock(_scan_once_mutex);
        return _scan_once_cuts != cuts_seen;
    };
    try {
        _ensure_worker_proxy();
        // A scan already answered by its worker's end starts no new worker for its round.
        if (!cut()) _worker_proxy->scan_once(period);
    } catch (...) {
        // A round that found its worker's channel closed: the worker's end answers the scan.
        if (!cut()) {
            forget();
            throw;
        }
    }
    const double base = _options.scan_base_timeout.value_or(common_tools::TIMEOUT.load());
    const auto limit = std::chrono::duration<double>(base + period / 1000.0);
    const auto deadline = _clock->now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
    if (!answered.stop_requested()) _clock->wait_until(deadline, answered.get_token());
    forget();
    std::lock_guard lock(_scan_once_mutex);
    // Only an answer that came after this scan's command counts: never the previous list.
    if (_scan_once_answers != seen) {
        _last_scan_error = _scan_once_answer_error;
        return _scan_once_devices ? *_scan_once_devices : std::vector<BLEDevice>{};
    }
    if (_scan_once_cuts != cuts_seen) {
        _last_scan_error = _scan_once_cut_reason;
    } else {
        std::ostringstream why;
        why << "no answer from the worker within " << limit.count() << " s";
        _last_scan_error = why.str();
    }
    return {};
}

void HubCore::_on_scan_once_result(const QueueMessage& msg) {
    std::optional<std::string> failure;
    if (msg.is_object())
        if (auto error = msg.find("error"); error != msg.end() && error->is_string()) {
            failure = error->get<std::string>();
            TraceLog::e(TAG, "scan failed: " + *failure);
        }
    auto found = std::make_shared<const std::vector<BLEDevice>>(merge_round(msg, false));
    std::lock_guard lock(_scan_once_mutex);
    _scan_once_devices = std::move(found);
    _scan_once_answer_error = std::move(failure);
    ++_scan_once_answers;
    for (auto& waiter : _scan_once_waiters) waiter.request_stop();
}

void HubCore::cut_scan_once_waiters(const std::string& why) {
    std::lock_guard lock(_scan_once_mutex);
    ++_scan_once_cuts;
    _scan_once_cut_reason = why;
    for (auto& waiter : _scan_once_waiters) waiter.request_stop();
}

std::optional<std::string> HubCore::last_scan_error() const {
    std::lock_guard lock(_scan_once_mutex);
    return _last_scan_error;
}

// ---- continuous scan ------------------------------------------------------------------------------

bool HubCore::startScan(int period) {
    TraceLog::controller(TAG, "startScan called: period=" + std::to_string(period));
    // Rounds of no length would follow each other as fast as both processes can go.
    if (period <= 0) {
        TraceLog::e(TAG, "startScan refused: periodMs " + std::to_string(period) + " is not above 0");
        return false;
    }
    if (_is_scanning.load()) return true;
    _ensure_worker_proxy();
    std::lock_guard lock(_scan_mutex);
    if (_is_scanning.exchange(true)) return true;
    _device_callback_period = period;
    // A round of an earlier chain still in the worker continues this chain when it answers.
    if (_rounds_outstanding == 0) send_round_locked();
    return true;
}

void HubCore::stopScan() {
    TraceLog::controller(TAG, "stopScan called");
    std::lock_guard lock(_scan_mutex);
    if (!_is_scanning.exchange(false)) return;
    _round_watchdog.disarm();
    try {
        _worker_proxy->stop_scan();
    } catch (...) {
        TraceLog::exception(TAG, "Error stopping scan");
    }
}

void HubCore::send_round_locked() {
    ++_rounds_outstanding;
    const auto overdue = std::chrono::milliseconds(std::max(_device_callback_period, 0)) + _options.scan_round_grace;
    std::weak_ptr<HubCore> weak = weak_from_this();
    _round_watchdog.arm(overdue, [weak] {
        if (auto self = weak.lock()) self->on_round_overdue();
    });
    _worker_proxy->start_scan(_device_callback_period);
}

void HubCore::on_round_overdue() {
    std::lock_guard lock(_scan_mutex);
    if (!_is_scanning.load() || _rounds_outstanding == 0 || _options.shutdown.kit_terminated()) return;
    TraceLog::w(TAG, "scan round got no answer, sending it again");
    // The lost rounds will not answer; count only the one sent now.
    _rounds_outstanding = 0;
    try {
        send_round_locked();
    } catch (...) {
        TraceLog::exception(TAG, "Error restarting scan");
    }
}

void HubCore::_on_scan_result(const QueueMessage& msg) {
    auto found = merge_round(msg, true);
    const bool terminated = _options.shutdown.kit_terminated();
    auto callback = _device_callback.load();
    if (!terminated && callback && !found.empty()) {
        TraceLog::controller(TAG, "onDeviceFoundCallback triggered with " + std::to_string(found.size()) + " devices");
        try {
            _callback_executor.submit([callback, found = std::move(found)] {
                try {
                    (*callback)(found);
                } catch (...) {
                    TraceLog::exception(TAG, "Error in device found callback");
                }
            });
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("Scan device fail: ") + e.what());
        }
    }
    std::lock_guard lock(_scan_mutex);
    if (_rounds_outstanding > 0) --_rounds_outstanding;
    if (terminated || !_is_scanning.load() || _rounds_outstanding > 0) {
        if (_rounds_outstanding == 0) _round_watchdog.disarm();
        return;
    }
    try {
        send_round_locked();
    } catch (...) {
        TraceLog::exception(TAG, "Error restarting scan");
    }
}

}  // namespace sensor::device_hub
