// Lending dongles to connections: assignment with a preference for the device's last
// dongle, the short wait for a dongle a scan round holds, the release that also brings
// the pool in line with the latest enumeration, and the end of connections whose dongle
// was pulled out.
#include <algorithm>
#include <stdexcept>

#include "kelvana/trace_log.h"
#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/worker/radio_worker/radio_worker.h"
#include "sensor/worker/worker_dongles/worker_dongles.h"

namespace sensor {
namespace {

constexpr std::string_view TAG = RadioWorker::TAG;

// Connections over a departed dongle are cleaned up as after a lost link, then reconnected.
asio::awaitable<void> cleanup_and_reconnect(std::shared_ptr<ConnectionCore> core, RadioWorker& worker, std::string mac) {
    co_await cleanup_device(core, worker, mac, false);
    if (core->schedule_reconnect) core->schedule_reconnect(worker, mac);
}

}  // namespace

DongleSeam::Assignment WorkerDongles::assign(const std::string& mac) {
    auto pool = ble_backend();
    if (!pool) return {std::nullopt, ble::ClientKwargs{}};
    auto connections = _connections.lock();
    if (!connections) throw std::logic_error("dongle seam used before it was attached");
    const auto entry = connections->devices().get(mac);
    const std::optional<std::string> affinity = entry ? entry->dongle_affinity : std::nullopt;

    std::optional<std::string> preferred;
    if (affinity && worker()) {
        for (const auto& [spec, topology] : worker()->spec_topology())
            if (topology == *affinity) {
                preferred = spec;
                break;
            }
    }
    const std::optional<std::string> spec = pool->allocate(preferred);
    if (!spec) return {std::nullopt, std::nullopt};

    if (affinity) {
        if (spec == preferred)
            TraceLog::i(TAG, "Assign preferred dongle " + *spec + " to " + mac + " (affinity " + *affinity + ")", mac);
        else
            TraceLog::i(TAG, "Preferred dongle (" + *affinity + ") not available for " + mac + ", fall back to " + *spec, mac);
    }
    // The new dongle is taken before the old one goes back, so a device is never left without one.
    const std::optional<std::string> old = connections->devices().update(mac, [&](DeviceEntry& e) {
        auto previous = e.dongle;
        e.dongle = spec;
        return previous;
    });
    if (old && *old != *spec) {
        TraceLog::w(TAG, "assign dongle " + *spec + " to " + mac + " overwrites unreleased " + *old + ", releasing old", mac);
        pool->release(*old);
    }
    TraceLog::i(TAG, "Assign dongle " + *spec + " to " + mac, mac);
    return {spec, pool->client_kwargs(*spec)};
}

asio::awaitable<DongleSeam::Assignment> WorkerDongles::wait_scan_dongle_release(std::string mac) {
    auto borrowed = [this] { return _scanning.scan_borrowed && _scanning.scan_borrowed(); };
    if (!borrowed()) co_return Assignment{};
    TraceLog::i(TAG, "No free dongle for " + mac + ", waiting for in-flight scan to release", mac);
    const auto deadline = std::chrono::steady_clock::now() + _timing.scan_release_wait;
    while (borrowed() && std::chrono::steady_clock::now() < deadline) {
        co_await async_sleep(_timing.scan_release_step);
        Assignment got = assign(mac);
        if (got.spec) co_return got;
    }
    co_return Assignment{};
}

void WorkerDongles::release(const std::string& mac) {
    auto connections = _connections.lock();
    if (!connections) return;
    const std::optional<std::string> spec =
        connections->devices().update(mac, [](DeviceEntry& e) { return std::exchange(e.dongle, std::nullopt); });
    auto pool = ble_backend();
    if (!spec || !pool) return;
    pool->release(*spec);
    TraceLog::i(TAG, "Release dongle " + *spec + " from " + mac, mac);

    // The enumeration may have moved on since the pool last took it in; now that this
    // dongle is free is the moment to catch up.
    const std::vector<std::string> before = pool->transport_specs();
    RadioWorker* w = worker();
    const std::vector<std::string> departed = pool->reconcile(w ? w->dongle_specs() : before);
    if (!departed.empty()) handle_dongle_departed(departed);
    const std::vector<std::string> after = pool->transport_specs();
    for (const auto& gone : before)
        if (std::find(after.begin(), after.end(), gone) == after.end()) start_discard(gone);
    retry_pending_scan();
    retry_pending_reconnects();
}

void WorkerDongles::handle_dongle_departed(const std::vector<std::string>& departed_specs) {
    auto connections = _connections.lock();
    RadioWorker* w = worker();
    for (const auto& spec : departed_specs) {
        std::vector<std::string> macs;
        if (connections) {
            for (const auto& mac : connections->devices().macs()) {
                auto entry = connections->devices().get(mac);
                if (entry && entry->dongle == spec) macs.push_back(mac);
            }
        }
        for (const auto& mac : macs) {
            TraceLog::w(TAG, "Dongle " + spec + " unplugged, disconnecting " + mac, mac);
            connections->devices().update(mac, [&](DeviceEntry& e) {
                if (e.dongle == spec) e.dongle.reset();
            });
            if (!w) continue;
            w->publish("error", QueueMessage{{"device_mac", mac}, {"message", "USB BLE dongle " + spec + " unplugged"}});
            auto loop = w->device_command_loop(mac);
            if (!loop || loop->is_closed()) continue;
            try {
                loop->spawn(cleanup_and_reconnect(connections, *w, mac));
            } catch (const std::exception& e) {
                TraceLog::exception(TAG, "Failed to cleanup " + mac + " after dongle unplug: " + e.what(), mac);
            }
        }
        if (auto pool = ble_backend()) pool->release(spec);
        start_discard(spec);
    }
}

}  // namespace sensor
