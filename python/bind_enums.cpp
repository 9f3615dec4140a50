// SignalKind, DeviceStateEx and BLEChipType: the members and numbers of kelvana/signal_kind.h
// and kelvana/device_enums.h.
#include "binding.h"
#include "kelvana/device_enums.h"
#include "kelvana/signal_kind.h"

#include <array>

namespace kelvana_python {

namespace {
// The enum's members by value; never released (that would happen after Python has ended).
std::array<py::object, 256>& kind_objects() {
    static auto* objects = new std::array<py::object, 256>();
    return *objects;
}
}  // namespace

const py::object& kind_object(sensor::SignalKind kind) {
    py::object& object = kind_objects()[static_cast<uint8_t>(kind)];
    if (!object) object = py::cast(kind);  // a value the enum does not name
    return object;
}

void bind_enums(py::module_& m) {
    py::enum_<sensor::SignalKind> kind(m, "SignalKind");
    for (const sensor::SignalKind k : sensor::kAllSignalKinds) {
        const std::string name(sensor::signal_kind_name(k));
        kind.value(name.c_str(), k);
        kind_objects()[static_cast<uint8_t>(k)] = kind.attr(name.c_str());
    }

    py::enum_<sensor::DeviceStateEx>(m, "DeviceStateEx")
        .value("Disconnected", sensor::DeviceStateEx::Disconnected)
        .value("Connecting", sensor::DeviceStateEx::Connecting)
        .value("Connected", sensor::DeviceStateEx::Connected)
        .value("Ready", sensor::DeviceStateEx::Ready)
        .value("Disconnecting", sensor::DeviceStateEx::Disconnecting)
        .value("Invalid", sensor::DeviceStateEx::Invalid);

    py::enum_<sensor::BLEChipType>(m, "BLEChipType")
        .value("Unknown", sensor::BLEChipType::Unknown)
        .value("ZAQ", sensor::BLEChipType::ZAQ)
        .value("RFSTAR", sensor::BLEChipType::RFSTAR);
}

}  // namespace kelvana_python
