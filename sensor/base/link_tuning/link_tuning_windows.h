#pragma once
// Windows only: the runtime's objects behind link tuning's interfaces, for the native
// Windows client to hand out its peer's device object as requester().
#include <stdexcept>
#include <utility>

#include <winrt/Windows.Devices.Bluetooth.h>

#include "sensor/base/link_tuning/link_tuning.h"

namespace sensor::link_tuning {

namespace bt = winrt::Windows::Devices::Bluetooth;

template <typename T>
struct Held : RuntimeObject {
    explicit Held(T v) : value(std::move(v)) {}
    T value;
};

class RuntimeDevice : public DeviceObject {
public:
    explicit RuntimeDevice(bt::BluetoothLEDevice device) : _device(std::move(device)) {}

    // The projection offers the request under its runtime name only.
    RequestOperation request_member(std::string_view name) override {
        if (name != "RequestPreferredConnectionParameters") return {};
        return [device = _device](const ObjectPtr& preset) -> ObjectPtr {
            auto held = std::dynamic_pointer_cast<Held<bt::BluetoothLEPreferredConnectionParameters>>(preset);
            if (!held) throw std::invalid_argument("not a preferred connection parameters preset");
            return std::make_shared<Held<bt::BluetoothLEPreferredConnectionParametersRequest>>(
                device.RequestPreferredConnectionParameters(held->value));
        };
    }

private:
    bt::BluetoothLEDevice _device;
};

}  // namespace sensor::link_tuning
