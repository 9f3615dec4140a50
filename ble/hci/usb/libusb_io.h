#pragma once
// The USB transport's parts over libusb-1.0: the device and its context, the source
// (HCI events from the interrupt endpoint, ACL data from the bulk-in endpoint) and the
// sink (commands as class control transfers, ACL data to the bulk-out endpoint).
#include <functional>
#include <memory>

#include "ble/hci/usb/usb_parts.h"

struct libusb_context;
struct libusb_device_handle;

namespace ble::hci {

struct UsbEndpoints {
    int interface_number = 0;
    uint8_t event_in = 0;  // interrupt IN
    uint8_t acl_in = 0;    // bulk IN
    uint8_t acl_out = 0;   // bulk OUT
};

std::shared_ptr<UsbDevice> make_libusb_device(libusb_context* context, libusb_device_handle* handle);
// Starts receiving at once; packets and a pipe's failure reach `handlers` on the event thread.
std::shared_ptr<UsbEndpoint> make_libusb_source(libusb_device_handle* handle, const UsbEndpoints& endpoints,
                                                UsbSourceHandlers handlers);
std::shared_ptr<UsbSink> make_libusb_sink(libusb_device_handle* handle, const UsbEndpoints& endpoints);

}  // namespace ble::hci
