// SignalKind, DeviceStateEx and BLEChipType: the members and numbers of kelvana/signal_kind.h
// and kelvana/device_enums.h.
#include "binding.h"
#include "kelvana/device_enums.h"
#include "kelvana/signal_kind.h"

namespace kelvana_python {

void bind_enums(py::module_& m) {
    py::enum_<sensor::SignalKind> kind(m, "SignalKind");
    for (const sensor::SignalKind k : sensor::kAllSignalKinds)
        kind.value(std::string(sensor::signal_kind_name(k)).c_str(), k);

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
