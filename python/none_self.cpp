// Every method of the module refuses None for self, with TypeError.
//
// pybind11 2.10 takes None for self when a method has no py::arg annotations: a method bound
// from a member function pointer then runs on a null `const T*`, one taking the class's
// shared_ptr holder on an empty pointer, and the interpreter dies (DeviceHub.isScanning(None)).
// With annotations it records a `self` argument that refuses None before any conversion.
// Rather than remember that in every def, the module gives every method that record once all
// classes are bound: a call with None for self then fails overload resolution like any other
// wrong argument.
#include "binding.h"

namespace kelvana_python {

namespace {

py::detail::function_record* record_of(py::handle function) {
    function = py::detail::get_function(function);
    if (!function || !PyCFunction_Check(function.ptr())) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(function.ptr());
    if (!self || !PyCapsule_CheckExact(self)) return nullptr;
    auto capsule = py::reinterpret_borrow<py::capsule>(self);
    if (!py::detail::is_function_record_capsule(capsule)) return nullptr;
    return capsule.get_pointer<py::detail::function_record>();
}

// Every overload of `function` that is a method refuses None for self.
void refuse_none_self(py::handle function) {
    for (auto* rec = record_of(function); rec; rec = rec->next) {
        if (!rec->is_method || rec->is_constructor || rec->is_new_style_constructor) continue;
        // The record's strings are freed with it, so the name is a copy of its own.
        if (rec->args.empty())
            rec->args.emplace_back(PYBIND11_COMPAT_STRDUP("self"), nullptr, py::handle(), /*convert=*/true, /*none=*/false);
        else
            rec->args.front().none = false;
    }
}

void refuse_none_self_in(py::handle type) {
    const auto members = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict);
    for (const auto& [name, member] : members) {
        if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
            // Getters and setters: `Class.attr.fget(None)` calls them as methods.
            for (const char* accessor : {"fget", "fset", "fdel"}) refuse_none_self(member.attr(accessor));
        } else {
            refuse_none_self(member);
        }
    }
}

}  // namespace

void refuse_none_for_self(py::module_& m) {
    for (const auto& [name, value] : m.attr("__dict__").cast<py::dict>()) {
        if (!PyType_Check(value.ptr())) continue;
        if (!py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(value.ptr()))) continue;  // pybind11's own
        refuse_none_self_in(value);
    }
}

}  // namespace kelvana_python
