/*
 * Gives the USB transport code a captureless lambda that passes a spec to
 * _translate_usb_spec_to_topology and returns its answer.
 */
#include "sensor/dongle/usb_radio_pool/legacy_transport_translation.h"

#include "ble/hci/usb/open_usb_transport.h"
#include "sensor/dongle/usb_radio_pool/legacy_dongle_name.h"

namespace sensor::usb_radio_pool {

void _patch_bumble_usb_spec_resolution() {
    ble::hci::set_usb_spec_translator([](const std::string& spec) { return _translate_usb_spec_to_topology(spec); });
}

}  // namespace sensor::usb_radio_pool
