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

// pybind11's __eq__, __ne__ and __hash__ of an enum convert both sides to int through its
// dispatcher, hundreds of nanoseconds a time and more with cold caches: a callback's
// `batch.kind == SignalKind.EEG` and read()'s dict keys pay it. The members compare and hash
// by their place in the table here; other instances (SignalKind(3), made by hand) go the way
// pybind11 does.
struct KindComparison {
    py::object eq, ne, hash;  // pybind11's own
};
KindComparison& kind_comparison() {
    static auto* functions = new KindComparison();
    return *functions;
}

int member_value(PyObject* object) {
    const auto& objects = kind_objects();
    for (const sensor::SignalKind k : sensor::kAllSignalKinds)
        if (objects[static_cast<uint8_t>(k)].ptr() == object) return static_cast<uint8_t>(k);
    return -1;
}

PyObject* call_pybind11(const py::object& fn, PyObject* self, PyObject* other) {
    PyObject* argv[] = {self, other};
    return PyObject_Vectorcall(fn.ptr(), argv, other ? 2 : 1, nullptr);
}

template <bool Equal>
PyObject* kind_compare(PyObject* self, PyObject* other) {
    const int a = member_value(self), b = member_value(other);
    if (a < 0 || b < 0) return call_pybind11(Equal ? kind_comparison().eq : kind_comparison().ne, self, other);
    return PyBool_FromLong((a == b) == Equal);
}
PyObject* kind_hash(PyObject* self, PyObject*) {
    const int value = member_value(self);
    if (value < 0) return call_pybind11(kind_comparison().hash, self, nullptr);
    return PyLong_FromLong(value);  // as pybind11: the hash of the value
}

void compare_members_directly(py::handle type) {
    auto& saved = kind_comparison();
    saved.eq = type.attr("__eq__");
    saved.ne = type.attr("__ne__");
    saved.hash = type.attr("__hash__");
    static PyMethodDef methods[] = {{"__eq__", kind_compare<true>, METH_O, nullptr},
                                    {"__ne__", kind_compare<false>, METH_O, nullptr},
                                    {"__hash__", kind_hash, METH_NOARGS, nullptr}};
    for (PyMethodDef& def : methods) {
        PyObject* method = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), &def);
        if (!method) throw py::error_already_set();
        type.attr(def.ml_name) = py::reinterpret_steal<py::object>(method);
    }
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
    compare_members_directly(kind);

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
