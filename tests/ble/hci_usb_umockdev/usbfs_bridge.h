#pragma once
// A usbfs ioctl handler for umockdev that plays a USB Bluetooth controller: control
// transfers carry commands into the simulated controller, its events fill the interrupt-IN
// URBs and its ACL data the bulk-IN ones. Everything else a libusb client asks of usbfs
// (capabilities, claiming, driver queries) is answered as a real kernel would for an idle
// device.
#include <memory>
#include <vector>

#include "ble/sim_controller/sim_controller.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace usbtest {

class UsbfsBridge {
public:
    UsbfsBridge(ble::sim::SimControllerOptions options, std::vector<ble::sim::SimAdvertiser> advertisers);
    ~UsbfsBridge();
    // Attaches to `devnode` of `testbed`; false with a message on stderr when it fails.
    bool attach(UMockdevTestbed* testbed, const char* devnode);
    ble::sim::SimController& controller();
    int claimed_interfaces() const;
    // Ends the next IN transfer of `pipe` with `error` (an errno as usbfs gives it: ENODEV
    // for a device gone, EPIPE for a stall, EPROTO for a transfer error).
    enum class Pipe { event_in, acl_in };
    void fail_next_in_transfer(Pipe pipe, int error);
    // ACL packets (without the H4 indicator) from the controller, queued at once.
    void send_acl(std::vector<std::vector<uint8_t>> packets);

    struct State;

private:
    std::unique_ptr<State> _state;
};

}  // namespace usbtest
