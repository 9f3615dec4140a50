/*
 * Turns a USB enumeration into slot-ordered dongle specs and a map from each spec to its topology
 * form. Candidates are filtered by identity and a usability test, then sorted, named and stripped
 * of repeated slots. An exception on the way to the candidate list sets the failed flag, while a
 * missing USB library gives a plain empty result. The two public entry points supply the system's
 * library and platform.
 */
#include "sensor/dongle/usb_radio_pool/dongle_discovery.h"

#include "kelvana/trace_log.h"
#include "sensor/dongle/usb_radio_pool/dongle_slot_name.h"
#include "sensor/dongle/usb_radio_pool/platform_id.h"

#include <algorithm>

namespace sensor::usb_radio_pool {
namespace {

// Matches a whole vendor or a single model. It is tested first, so an exclusion wins over both the
// class test and the known-model list.
bool excluded(UsbId id) { return EXCLUDED_DONGLE_VIDS.contains(id.first) || EXCLUDED_DONGLE_IDS.contains(id); }

std::vector<FoundDongle> find_candidates(UsbContext& context, std::string_view platform) {
    std::vector<FoundDongle> found;
    for (const auto& device : context.devices()) {
        const UsbId id = device->ids();
        if (excluded(id)) continue;
        const bool is_hci = _device_is_bluetooth_hci(*device);
        if (!is_hci && !KNOWN_DONGLE_IDS.contains(id)) continue;
        // Comes last because it may open the device; devices that fail the identity tests are
        // never opened.
        if (!_device_usable(*device, platform)) continue;
        FoundDongle entry{id.first, id.second, is_hci, 0, {}};
        auto bus = device->bus_number();
        auto ports = device->port_numbers();
        // Half a slot is useless, so unless both parts are readable the entry keeps bus 0 and no
        // ports, which detect_dongles logs and skips.
        if (bus && ports) {
            entry.bus = *bus;
            entry.ports = std::move(*ports);
        }
        found.push_back(std::move(entry));
    }
    return found;
}

}  // namespace

bool _device_is_bluetooth_hci(const UsbDevice& device) {
    try {
        const UsbClassTriple own = device.device_class();
        if (own == USB_BT_HCI_CLASS_TUPLE) return true;
        // A nonzero class speaks for the whole device, so the interfaces are read only when the
        // device leaves its class to them.
        if (own.cls != USB_CLASS_DEVICE) return false;
        for (int c = 0; c < device.configuration_count(); ++c) {
            for (const auto& alt : device.interface_classes(c))
                if (alt == USB_BT_HCI_CLASS_TUPLE) return true;
        }
    } catch (const std::exception&) {
        // Unreadable descriptors: only a known model can still be accepted.
    }
    return false;
}

bool _device_usable(UsbDevice& device, std::string_view platform) {
    if (is_macos_platform(platform)) return true;
    switch (device.try_open()) {
        case UsbOpenResult::Opened: return true;
        case UsbOpenResult::AccessDenied: return is_windows_platform(platform);
        case UsbOpenResult::OtherError: return false;
    }
    return false;
}

DongleDetection detect_dongles(UsbBackend& usb, std::string_view platform, UsbContext* context) {
    if (!usb.available()) {
        TraceLog::i(TAG, usb.library_name() + " not installed, skip USB dongle detection");
        return {};
    }
    std::vector<FoundDongle> found;
    try {
        usb.load_preferred_library();
        // The context may close at the end of this block, because the found entries hold plain
        // values and no device handles.
        std::unique_ptr<UsbContext> own;
        if (!context) own = usb.open_context();
        found = find_candidates(context ? *context : *own, platform);
    } catch (const std::exception& e) {
        TraceLog::w(TAG, std::string("USB dongle detection failed: ") + e.what());
        DongleDetection failure;
        failure.failed = true;
        return failure;
    }
    // Being stable, the sort leaves entries of the same slot in enumeration order, so the first
    // one reported is the one kept below.
    std::stable_sort(found.begin(), found.end(), [](const FoundDongle& a, const FoundDongle& b) {
        return slot_before(a.bus, a.ports, b.bus, b.ports);
    });
    DongleDetection result;
    for (const auto& entry : found) {
        if (entry.bus == 0 || entry.ports.empty()) {
            TraceLog::w(TAG, "USB dongle " + usb_id_text(entry.vid, entry.pid) + " topology unavailable, skipped");
            continue;
        }
        std::string spec = dongle_spec(entry);
        // Two devices never share a readable slot; a library that reports one twice
        // must still not put two pool entries under one name.
        if (result.topo_map.contains(spec)) continue;
        // The map entry is made first because the next line moves spec away.
        result.topo_map.emplace(spec, dongle_topology(entry));
        result.specs.push_back(std::move(spec));
    }
    return result;
}

void _load_libusb() { system_usb_backend().load_preferred_library(); }

// Drops the failed flag, so a caller that must tell an error from an empty bus needs the form with
// topology.
std::vector<std::string> detect_usb_dongle_specs(UsbContext* context) {
    return detect_dongles(system_usb_backend(), current_platform(), context).specs;
}

DongleDetection detect_usb_dongle_specs_with_topology(UsbContext* context) {
    return detect_dongles(system_usb_backend(), current_platform(), context);
}

}  // namespace sensor::usb_radio_pool
