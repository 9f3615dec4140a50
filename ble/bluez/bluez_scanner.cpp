// Discovery: BlueZ scans while the round lasts; every device object it adds or updates with
// advertising data in that time is one entry, with its properties at the end of the round.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <set>

#include "ble/bluez/bluez_backend.h"
#include "ble/bluez/device_properties.h"
#include "ble/stack_log/stack_log.h"

namespace ble::bluez {
namespace {

constexpr ble::StackLogger SCANNER_LOG{"rudiz.bluez.scanner"};

// Properties that change only when an advertisement was heard.
bool heard(const BusChange& change) {
    if (change.interface != kDeviceIface) return false;
    if (change.kind == BusChange::Kind::added) return true;
    if (change.kind != BusChange::Kind::changed) return false;
    for (const char* key : {"RSSI", "ManufacturerData", "ServiceData", "TxPower"})
        if (change.values.count(key)) return true;
    return false;
}

struct HeardSet {
    std::mutex mu;
    std::set<std::string> paths;  // in path order, which is address order
};

class BluezScanner : public ble::Scanner {
public:
    BluezScanner(std::shared_ptr<BluezBus> bus, std::string adapter, BluezTiming timing, ble::ScannerSettings settings)
        : _bus(std::move(bus)), _adapter(std::move(adapter)), _timing(timing), _settings(std::move(settings)) {}

    asio::awaitable<std::vector<DiscoveredDevice>> discover(double timeout_s) override {
        auto heard_set = std::make_shared<HeardSet>();
        const uint64_t listener = _bus->listen(_adapter, [heard_set](const BusChange& change) {
            if (!heard(change)) return;
            std::lock_guard lock(heard_set->mu);
            heard_set->paths.insert(change.path);
        });
        // Devices another client's discovery is hearing right now carry an RSSI already.
        for (const auto& path : _bus->paths_with(kDeviceIface, _adapter)) {
            auto props = _bus->properties(path, kDeviceIface);
            if (props && props->count("RSSI")) {
                std::lock_guard lock(heard_set->mu);
                heard_set->paths.insert(path);
            }
        }
        std::exception_ptr failure;
        std::vector<DiscoveredDevice> found;
        bool started = false;
        try {
            started = true;  // a start cut short may still have reached BlueZ
            co_await start_discovery();
            asio::steady_timer timer(co_await asio::this_coro::executor,
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::duration<double>(std::max(0.0, timeout_s))));
            co_await timer.async_wait(asio::use_awaitable);
            // Read before stopping: BlueZ forgets the signal strengths when discovery ends.
            found = collect(*heard_set);
        } catch (...) {
            failure = std::current_exception();
        }
        _bus->unlisten(listener);
        // Ours to stop even when the round was cancelled; its reply is not needed.
        if (started) _bus->send(_adapter, kAdapterIface, "StopDiscovery");
        if (failure) std::rethrow_exception(failure);
        co_return found;
    }

private:
    asio::awaitable<void> start_discovery() {
        const auto limit = _timing.method_call;
        BluezBus::Filler filter = [uuids = _settings.service_uuids](sdbus::MethodCall& call) {
            std::map<std::string, sdbus::Variant> options{{"Transport", sdbus::Variant(std::string("le"))},
                                                          {"DuplicateData", sdbus::Variant(true)}};
            if (uuids) options.emplace("UUIDs", sdbus::Variant(*uuids));
            call << options;
        };
        try {
            co_await _bus->call_void(_adapter, kAdapterIface, "SetDiscoveryFilter", filter, limit);
        } catch (const BusCallError& e) {
            // An adapter that cannot filter still scans.
            SCANNER_LOG.w(std::string("discovery filter refused: ") + e.what());
        }
        BluezBus::Filler no_arguments;
        try {
            co_await _bus->call_void(_adapter, kAdapterIface, "StartDiscovery", no_arguments, limit);
        } catch (const BusCallError& e) {
            // Another client's discovery already runs: this round listens to it.
            if (e.name() != "org.bluez.Error.InProgress") throw;
        }
    }

    std::vector<DiscoveredDevice> collect(HeardSet& heard_set) const {
        std::set<std::string> paths;
        {
            std::lock_guard lock(heard_set.mu);
            paths = heard_set.paths;
        }
        std::vector<DiscoveredDevice> found;
        for (const auto& path : paths) {
            auto props = _bus->properties(path, kDeviceIface);
            if (!props) continue;  // gone again before the round ended
            auto address = address_from(path, *props);
            if (!address) continue;
            DiscoveredDevice entry;
            entry.device.address = *address;
            entry.device.name = property<std::string>(*props, "Name");
            entry.device.handle = make_device_handle(_bus, path, *address, _timing);
            entry.adv = advertisement_from(*props);
            // Devices another client's discovery heard were not held to this filter.
            if (!ble::allowed_by_filter(_settings, entry.adv.service_uuids)) continue;
            found.push_back(std::move(entry));
        }
        return found;
    }

    std::shared_ptr<BluezBus> _bus;
    std::string _adapter;
    BluezTiming _timing;
    ble::ScannerSettings _settings;
};

}  // namespace

std::unique_ptr<ble::Scanner> make_scanner(std::shared_ptr<BluezBus> bus, std::string adapter, BluezTiming timing,
                                           ble::ScannerSettings settings) {
    return std::make_unique<BluezScanner>(std::move(bus), std::move(adapter), timing, std::move(settings));
}

}  // namespace ble::bluez
