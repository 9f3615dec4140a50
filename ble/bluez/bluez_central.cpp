/*
 * Finds the Bluetooth adapters BlueZ offers and builds a central bound to one of them. Adapter
 * paths come from a fresh read of BlueZ's objects, while the central works over the process's
 * shared bus and hands that bus, the adapter path and the timing to the scanners it makes.
 * Standard exceptions from either bus step become an empty list or a null result with a reason.
 */
#include "ble/bluez/bluez_central.h"

#include <algorithm>

#include "ble/bluez/bluez_backend.h"
#include "ble/stack_log/stack_log.h"

namespace ble::bluez {
namespace {

constexpr ble::StackLogger CENTRAL_LOG{"rudiz.bluez.central"};

class BluezCentral : public ble::Central {
public:
    BluezCentral(std::shared_ptr<BluezBus> bus, std::string adapter, BluezTiming timing)
        : _bus(std::move(bus)), _adapter(std::move(adapter)), _timing(timing) {}

    std::string backend_name() const override { return "rudiz"; }
    std::unique_ptr<ble::Scanner> make_scanner(const ble::ScannerSettings& settings = {}) override {
        return bluez::make_scanner(_bus, _adapter, _timing, settings);
    }

private:
    std::shared_ptr<BluezBus> _bus;
    std::string _adapter;
    BluezTiming _timing;
};

std::vector<std::string> adapters_of(const std::map<std::string, Interfaces>& objects) {
    std::vector<std::string> adapters;
    for (const auto& [path, interfaces] : objects)
        if (interfaces.count(kAdapterIface)) adapters.push_back(path);
    return adapters;  // a map's keys: sorted
}

}  // namespace

std::vector<std::string> list_adapters() {
    try {
        return adapters_of(BluezBus::read_objects());
    } catch (const std::exception& e) {
        CENTRAL_LOG.d(std::string("no adapters: ") + e.what());
        return {};
    }
}

std::shared_ptr<ble::Central> make_bluez_central(const BluezOptions& options, std::string* why_not) {
    auto refuse = [why_not](std::string reason) -> std::shared_ptr<ble::Central> {
        // Callers may pass no string for the reason; the null result alone then tells them of the
        // refusal.
        if (why_not) *why_not = std::move(reason);
        return nullptr;
    };
    std::shared_ptr<BluezBus> bus;
    try {
        bus = BluezBus::shared();
    } catch (const std::exception& e) {
        return refuse(std::string("no system bus: ") + e.what());
    }
    // Read afresh: the shared mirror may not have caught up with an adapter that just came.
    std::vector<std::string> adapters;
    try {
        adapters = adapters_of(BluezBus::read_objects());
    } catch (const std::exception& e) {
        return refuse(std::string("BlueZ not reachable: ") + e.what());
    }
    if (adapters.empty()) return refuse("BlueZ offers no Bluetooth adapter on the system bus");
    // The default is the first path in string order, not numeric order: with hci10 and hci2 under
    // the same parent, hci10 wins.
    std::string adapter = options.adapter.empty() ? adapters.front() : options.adapter;
    // The match is on the whole object path, so "hci1" alone does not find "/org/bluez/hci1". The
    // default taken from the list passes trivially.
    if (std::find(adapters.begin(), adapters.end(), adapter) == adapters.end())
        return refuse("no Bluetooth adapter at " + adapter);
    CENTRAL_LOG.i("BlueZ adapter: " + adapter);
    return std::make_shared<BluezCentral>(std::move(bus), std::move(adapter), options.timing);
}

}  // namespace ble::bluez
