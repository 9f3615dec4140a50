/*
 * Runs a host device over a shared transport and turns its advertising reports into stored
 * records. start obtains the transport, builds the device on it, hooks up on_advertisement, then
 * powers on and scans. Each report is parsed, filtered, stored through the base class and passed
 * to the callback, in that order. stop ends the scan, powers off and drops the device.
 */
#include "sensor/dongle/rudiz_bumble/rudiz_scanner_bumble.h"

#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/dongle/rudiz_bumble/advertisement_conversion.h"
#include "sensor/base/utf8_text/peer_text.h"
#include "sensor/dongle/rudiz_bumble/transport_cache.h"
#include "ble/stack_log/stack_log.h"

namespace sensor::rudiz_bumble {

namespace {
constexpr ble::StackLogger LOG{"sensor.rudiz_bumble.scanner"};

ble::hci::DeviceConfiguration default_dev_cfg() { return {"scanner", SCANNER_BD_ADDR}; }
}  // namespace

// A default is worked out only when its option is absent, so a malformed transport variable cannot
// make the constructor throw when a cfg is supplied.
RudizScannerBumble::RudizScannerBumble(AdvertisementDataCallback detection_callback,
                                       std::optional<std::vector<std::string>> service_uuids,
                                       const std::string& scanning_mode, ScannerOptions options)
    : BaseRudizScanner(std::move(detection_callback), std::move(service_uuids)),
      _scan_active(scanning_mode == "active"),
      _cfg(options.cfg ? *options.cfg : get_default_transport_cfg()),
      _host_mode(options.host_mode ? *options.host_mode : is_host_mode_enabled_from_env()),
      _dev_cfg(options.dev_cfg ? *options.dev_cfg : default_dev_cfg()) {}

asio::awaitable<void> RudizScannerBumble::start() {
    auto transport = co_await start_transport(_cfg, _host_mode);
    _dev = ble::hci::Device::from_config_with_hci(_dev_cfg, transport);
    // Registered before scanning begins so that the first report is not missed. The lambda holds a
    // bare `this`, so the scanner must outlive the reports.
    _dev->on_advertisement([this](const ble::hci::Advertisement& adv) { on_advertisement(adv); });
    co_await _dev->power_on();
    co_await _dev->start_scanning(_scan_active);
    // The first loop to use a transport is its owner; a close elsewhere is carried there.
    try {
        // Recording the owner only matters for a later close, so a failure here must not fail a
        // scan that is already running.
        if (auto cached = transports().get(_cfg.to_string())) cached->record_owner(EventLoop::current(), this_thread_name());
    } catch (...) {
    }
}

asio::awaitable<void> RudizScannerBumble::stop() {
    if (!_dev) throw std::runtime_error("Scanner not started");
    // The local copy keeps the device alive across both awaits. _dev is cleared only after both
    // succeed, so a stop that threw can be called again.
    auto dev = _dev;
    co_await dev->stop_scanning();
    co_await dev->power_off();
    _dev = nullptr;
}

void RudizScannerBumble::on_advertisement(const ble::hci::Advertisement& advertisement) {
    const std::string local_name = get_local_name(advertisement);
    auto service_uuids = get_service_uuids(advertisement);
    // With a filter set, a report that lists no service UUIDs is dropped here, before it is logged
    // or stored.
    if (!is_allowed_uuid(service_uuids)) return;
    ble::AdvertisementData adv;
    adv.local_name = local_name;
    adv.manufacturer_data = get_manuf_data(advertisement);
    adv.service_data = get_service_data(advertisement);
    adv.service_uuids = std::move(service_uuids);
    adv.tx_power = advertisement.tx_power;
    adv.rssi = advertisement.rssi;
    const std::string& address = advertisement.address;
    // insert tells whether the address is new, so a device is logged once per scanner, with the
    // name it had then.
    if (_logged.insert(address).second)
        LOG.d([&] { return "advertisement: " + address + " name=" + escape_for_log(local_name); });
    const auto device = create_or_update_device(address, address, local_name, {}, adv);
    call_detection_callbacks(device, adv);
}

void RudizScannerBumble::set_scanning_filter() {
    throw NotImplementedError("set_scanning_filter is not implemented yet.");
}

}  // namespace sensor::rudiz_bumble
