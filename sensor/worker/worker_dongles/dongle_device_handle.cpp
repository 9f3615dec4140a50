/*
 * Makes the devices found by a dongle's scan connectable. The central wraps BumbleCentral and
 * hands out scanners that attach a DongleDeviceHandle, carrying address and name, to what they
 * find. A connection later calls `make_client` on that handle, which builds the GATT client from
 * the stored address and the transport named in the arguments.
 */
#include "sensor/worker/worker_dongles/dongle_device_handle.h"

#include <any>
#include <stdexcept>

#include "sensor/dongle/bumble_client/bumble_device_handle.h"
#include "sensor/dongle/bumble_client/rudiz_client_bumble.h"
#include "sensor/dongle/rudiz_bumble/bumble_central.h"

namespace sensor {
namespace {

class HandleAttachingScanner : public ble::Scanner {
public:
    explicit HandleAttachingScanner(std::unique_ptr<ble::Scanner> inner) : _inner(std::move(inner)) {}
    asio::awaitable<std::vector<ble::DiscoveredDevice>> discover(double timeout_s) override {
        auto found = co_await _inner->discover(timeout_s);
        // A handle the inner scanner has already set is kept; only devices without one get theirs
        // here.
        for (auto& d : found)
            if (!d.device.handle) d.device.handle = std::make_shared<DongleDeviceHandle>(d.device.address, d.device.name);
        co_return found;
    }

private:
    std::unique_ptr<ble::Scanner> _inner;
};

class DongleScanCentral : public ble::Central {
public:
    DongleScanCentral(std::string spec, std::shared_ptr<EventLoop> loop) : _inner(std::move(spec), std::move(loop)) {}
    std::string backend_name() const override { return _inner.backend_name(); }
    std::unique_ptr<ble::Scanner> make_scanner(const ble::ScannerSettings& settings = {}) override {
        return std::make_unique<HandleAttachingScanner>(_inner.make_scanner(settings));
    }

private:
    rudiz_bumble::BumbleCentral _inner;
};

}  // namespace

std::unique_ptr<ble::GattClient> DongleDeviceHandle::make_client(asio::io_context& loop, const ble::ClientKwargs& kwargs) {
    auto cfg = kwargs.find("cfg");
    if (cfg == kwargs.end()) throw std::invalid_argument("no dongle named for the client");
    rudiz_bumble::BumbleClientOptions options;
    // This cast throws `std::bad_any_cast` when "cfg" holds another type, so the caller must store
    // exactly a BumbleTransportCfg.
    options.cfg = std::any_cast<rudiz_bumble::BumbleTransportCfg>(cfg->second);
    options.name = _name;
    if (auto mtu = kwargs.find(rudiz_bumble::ATT_MTU_KWARG); mtu != kwargs.end())
        if (const int* value = std::any_cast<int>(&mtu->second)) options.att_mtu = *value;
    return std::make_unique<rudiz_bumble::RudizClientBumble>(_address, loop, std::move(options));
}

std::shared_ptr<ble::Central> dongle_scan_central(std::string spec, std::shared_ptr<EventLoop> loop) {
    return std::make_shared<DongleScanCentral>(std::move(spec), std::move(loop));
}

}  // namespace sensor
