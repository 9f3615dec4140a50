#include "ble/hci/host/device.h"

#include <cstdio>
#include <stdexcept>

#include "ble/hci/host/hci_error.h"
#include "ble/stack_log/stack_log.h"

namespace ble::hci {
namespace {
constexpr StackLogger LOG{"bumble.device"};
}  // namespace

BdAddr parse_address(const std::string& text) {
    unsigned b[6];
    char tail = 0;
    if (text.size() != 17 ||
        std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        throw std::invalid_argument("not a Bluetooth address: " + text);
    BdAddr out{};
    for (int i = 0; i < 6; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(b[5 - i]);
    return out;
}

Device::Device(DeviceConfiguration config, std::shared_ptr<Host> host) : _config(std::move(config)), _host(std::move(host)) {}

std::shared_ptr<Device> Device::from_config_with_hci(DeviceConfiguration config, std::shared_ptr<Transport> transport) {
    parse_address(config.address);  // refuse a bad configuration before anything is sent
    return std::shared_ptr<Device>(new Device(std::move(config), Host::for_transport(std::move(transport))));
}

void Device::on_report(const AdvertisingReport& report) {
    if (!_scanning) return;
    _merger.feed(report, [this](const Advertisement& adv) {
        if (_on_advertisement) _on_advertisement(adv);
    });
}

asio::awaitable<void> Device::power_on() {
    auto self = shared_from_this();
    // Only a controller in an unknown state is reset: on one already brought up, a reset
    // would end the links of the other users of this controller.
    if (!_host->initialised()) co_await _host->reset();
    const BdAddr address = parse_address(_config.address);
    Command set_address{op::LE_SET_RANDOM_ADDRESS, Bytes(address.begin(), address.end())};
    co_await _host->send_sync_command(std::move(set_address));
    _powered = true;
}

asio::awaitable<void> Device::start_scanning(bool active) {
    auto self = shared_from_this();
    if (_scanning) co_await stop_scanning();
    Command parameters{op::LE_SET_SCAN_PARAMETERS,
                       {static_cast<uint8_t>(active ? 1 : 0), SCAN_INTERVAL & 0xFF, SCAN_INTERVAL >> 8,
                        SCAN_WINDOW & 0xFF, SCAN_WINDOW >> 8, /*own address: random*/ 0x01, /*accept all*/ 0x00}};
    const auto refused = co_await _host->send_sync_command(parameters, false);
    if (refused.status() == HCI_COMMAND_DISALLOWED_ERROR) {
        // The controller still scans for someone before us (a process that ended during
        // its scan, on a controller that kept scanning): the parameters take once it stops.
        LOG.w("controller was left scanning; stopping it first");
        Command disable{op::LE_SET_SCAN_ENABLE, {0x00, 0x00}};
        co_await _host->send_sync_command(std::move(disable), false);
        co_await _host->send_sync_command(std::move(parameters));
    } else if (refused.status() != HCI_SUCCESS) {
        throw HciError(op::LE_SET_SCAN_PARAMETERS, refused.status());
    }
    _merger.reset(active);
    // The controller's reports come to the device that scans now.
    std::weak_ptr<Device> weak = self;
    _host->set_advertising_report_handler([weak](const AdvertisingReport& report) {
        if (auto device = weak.lock()) device->on_report(report);
    });
    _scanning = true;
    Command enable{op::LE_SET_SCAN_ENABLE, {0x01, /*no duplicate filtering*/ 0x00}};
    try {
        co_await _host->send_sync_command(std::move(enable));
    } catch (...) {
        _scanning = false;
        throw;
    }
    LOG.d(active ? "LE scanning started (active)" : "LE scanning started (passive)");
}

asio::awaitable<void> Device::stop_scanning() {
    auto self = shared_from_this();
    if (!_scanning) co_return;
    _scanning = false;
    Command disable{op::LE_SET_SCAN_ENABLE, {0x00, 0x00}};
    co_await _host->send_sync_command(std::move(disable));
    LOG.d("LE scanning stopped");
}

asio::awaitable<void> Device::power_off() {
    auto self = shared_from_this();
    co_await stop_scanning();
    _powered = false;
    _on_advertisement = nullptr;
}

}  // namespace ble::hci
