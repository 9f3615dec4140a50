// What any advertiser in radio range can send the kit: LE Advertising Report events,
// through the host's event parser, the scan merger (active or passive), the dongle
// scanner's advertisement conversion and its record of seen devices, and the worker's
// filter that turns a round's devices into scan records.
//
// Input: a mode octet (bit 0: active scanning), then HCI events, each a length octet and
// that many bytes (code, length, parameters) as the controller sends them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ble/hci/defs/byte_reader.h"
#include "ble/hci/defs/hci_packets.h"
#include "ble/hci/host/scan_merger.h"
#include "sensor/dongle/rudiz_bumble/rudiz_scanner_bumble.h"
#include "sensor/worker/worker_scanning/scanned_device.h"

namespace {

using namespace ble::hci;

sensor::rudiz_bumble::ScannerOptions offline_scanner() {
    sensor::rudiz_bumble::ScannerOptions options;
    options.cfg = sensor::rudiz_bumble::BumbleTransportCfg::from_spec("usb:0");
    options.host_mode = true;
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader r(std::span<const uint8_t>(data, size));
    const bool active = r.u8().value_or(0) & 1;
    sensor::rudiz_bumble::RudizScannerBumble scanner(nullptr, std::nullopt, active ? "active" : "passive",
                                                     offline_scanner());
    ScanMerger merger;
    merger.reset(active);
    while (auto length = r.u8()) {
        auto bytes = r.take(*length);
        if (!bytes) break;
        auto event = Event::parse(*bytes);
        if (!event) continue;
        auto reports = parse_le_advertising_reports(*event);
        if (!reports) continue;
        for (const auto& report : *reports)
            merger.feed(report, [&](const Advertisement& adv) { scanner.on_advertisement(adv); });
    }
    (void)sensor::worker_scanning::process_ble_devices(scanner.seen_devices());
    return 0;
}
