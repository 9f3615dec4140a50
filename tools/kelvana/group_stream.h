#pragma once
// Streams a group of devices through the kit's hub, as `demo` and `stream` do: connects
// them, initialises each with every data kind it offers turned on, starts them together,
// prints a table each second of what arrived per device and kind, then stops and
// disconnects them. Ctrl-C ends any phase promptly.
#include <string>
#include <vector>

#include <kelvana/ble_device.h>
#include <kelvana/device_hub.h>

namespace kelvana {

struct GroupStreamSettings {
    int seconds = 0;          // 0: until Ctrl-C
    std::string capture_dir;  // empty: no capture files
    bool lsl = false;         // each device also on LSL (lsl_output.h)
};

// An exit code (command.h). Leaves the hub to be terminated by the caller.
int stream_group(sensor::DeviceHub& hub, const std::vector<sensor::BLEDevice>& devices,
                 const GroupStreamSettings& settings);

}  // namespace kelvana
