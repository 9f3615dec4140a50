// The plain records: BLEDevice, DeviceInfo, BinFileInfo and its BinFileSignal.
#include <variant>

#include "binding.h"
#include "kelvana/bin_file_info.h"
#include "kelvana/ble_device.h"
#include "kelvana/device_info.h"

namespace kelvana_python {

namespace {

// Gives Python the type the variant holds at the moment: a string becomes str, a std::int64_t int
// and a double float. Reading, items() and repr all go through here, so they agree on the types.
py::object info_value(const sensor::DeviceInfoValue& value) {
    return std::visit([](const auto& v) -> py::object { return py::cast(v); }, value);
}

}  // namespace

void bind_records(py::module_& m) {
    py::class_<sensor::BLEDevice>(m, "BLEDevice")
        .def(py::init<std::string, std::string, int>(), py::arg("name"), py::arg("address"), py::arg("rssi"))
        .def_readwrite("Name", &sensor::BLEDevice::Name)
        .def_readwrite("Address", &sensor::BLEDevice::Address)
        .def_readwrite("RSSI", &sensor::BLEDevice::RSSI)
        .def("__repr__", [](const sensor::BLEDevice& d) {
            // The name goes through Python's repr, so quotes and control characters in it come out
            // escaped; the address is put in as it is.
            return "BLEDevice(Name=" + py::repr(py::str(d.Name)).cast<std::string>() + ", Address=" + d.Address +
                   ", RSSI=" + std::to_string(d.RSSI) + ")";
        });

    // The 37 attributes by their C++ names (EegChannelCount, ...), read and written through
    // DeviceInfo's own name table, so the binding never lists them.
    py::class_<sensor::DeviceInfo>(m, "DeviceInfo")
        .def(py::init<>())
        .def("__getattr__",
             [](const sensor::DeviceInfo& info, const std::string& name) {
                 // Python calls __getattr__ only after the normal lookup fails, so methods such as
                 // items() are found first. The error must be AttributeError, or hasattr() and
                 // getattr() with a default would raise instead of answering.
                 auto value = info.get(name);
                 if (!value) throw py::attribute_error("DeviceInfo has no attribute '" + name + "'");
                 return info_value(*value);
             })
        .def("__setattr__",
             [](sensor::DeviceInfo& info, const std::string& name, const py::object& value) {
                 // Unlike __getattr__, this runs for every assignment. The bool test must come
                 // before the int one: Python's bool is a subclass of int, so True would otherwise
                 // be stored as 1. An int beyond 64 bits, such as 2**63, makes the cast throw; it
                 // is not cut short.
                 sensor::DeviceInfoValue v;
                 if (py::isinstance<py::str>(value)) v = value.cast<std::string>();
                 else if (py::isinstance<py::bool_>(value)) throw py::type_error("DeviceInfo." + name + ": not a bool");
                 else if (py::isinstance<py::int_>(value)) v = value.cast<std::int64_t>();
                 else if (py::isinstance<py::float_>(value)) v = value.cast<double>();
                 else throw py::type_error("DeviceInfo." + name + ": a str, int or float is needed");
                 // Tested before set(), so that an unknown name raises AttributeError and what
                 // set() then refuses is reported as a value of the wrong kind.
                 if (!sensor::DeviceInfo::has_attribute(name)) throw py::attribute_error("DeviceInfo has no attribute '" + name + "'");
                 if (!info.set(name, v)) throw py::type_error("DeviceInfo." + name + ": value of the wrong kind");
             })
        .def("items",
             [](const sensor::DeviceInfo& info) {
                 py::list out;
                 // Pairs of name and value, so dict(info.items()) works in Python.
                 for (const auto& [name, value] : info.items()) out.append(py::make_tuple(std::string(name), info_value(value)));
                 return out;
             })
        .def("__dir__",
             [](const sensor::DeviceInfo&) {
                 // Replaces Python's default listing, so dir(info) shows the attribute names of
                 // the table, which __getattr__ would otherwise leave out, and not methods such as
                 // items().
                 py::list out;
                 for (auto name : sensor::DeviceInfo::attribute_names()) out.append(std::string(name));
                 return out;
             })
        .def("__eq__", [](const sensor::DeviceInfo& a, const sensor::DeviceInfo& b) { return a == b; })
        .def("__repr__", [](const sensor::DeviceInfo& info) {
            std::string out = "DeviceInfo(";
            // Python's repr of the value keeps the types apart: the text 5 shows as '5', the
            // number as 5.
            for (const auto& [name, value] : info.items())
                out += std::string(name) + "=" + py::repr(info_value(value)).cast<std::string>() + ", ";
            return out.substr(0, out.size() - 2) + ")";
        });

    py::class_<sensor::BinFileSignal>(m, "BinFileSignal")
        .def_readonly("signal_kind", &sensor::BinFileSignal::signal_kind)
        .def_readonly("sample_rate", &sensor::BinFileSignal::sample_rate)
        .def_readonly("channel_count", &sensor::BinFileSignal::channel_count);

    // The fields cannot be assigned from Python. `signals` is converted to a new list at each
    // read, so appending to that list leaves the record unchanged.
    py::class_<sensor::BinFileInfo>(m, "BinFileInfo")
        .def_readonly("device_mac", &sensor::BinFileInfo::device_mac)
        .def_readonly("device_name", &sensor::BinFileInfo::device_name)
        .def_readonly("version", &sensor::BinFileInfo::version)
        .def_readonly("chip_type", &sensor::BinFileInfo::chip_type)
        .def_readonly("is_universal_stream", &sensor::BinFileInfo::is_universal_stream)
        .def_readonly("device_info", &sensor::BinFileInfo::device_info)
        .def_readonly("signals", &sensor::BinFileInfo::signals)
        .def_readonly("replay_duration", &sensor::BinFileInfo::replay_duration)
        .def_readonly("config_json", &sensor::BinFileInfo::config_json);
}

}  // namespace kelvana_python
