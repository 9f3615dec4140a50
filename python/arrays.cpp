// numpy arrays through the buffer protocol (arrays.h).
#include "arrays.h"

#include "binding.h"

namespace kelvana_python {

py::buffer_info ExportedArray::info() const {
    return py::buffer_info(const_cast<void*>(data), item_size, format, static_cast<py::ssize_t>(shape.size()), shape,
                           strides, readonly);
}

namespace {
template <typename T>
ExportedArray owned_array(std::vector<T> values, std::vector<py::ssize_t> shape, const char* format) {
    auto owner = std::make_shared<const std::vector<T>>(std::move(values));
    ExportedArray out;
    out.data = owner->data();
    out.owner = std::move(owner);
    out.item_size = sizeof(T);
    out.format = format;
    out.shape = std::move(shape);
    // C order: the last dimension is contiguous.
    out.strides.assign(out.shape.size(), sizeof(T));
    for (size_t d = out.shape.size(); d-- > 1;) out.strides[d - 1] = out.strides[d] * out.shape[d];
    // The memory is the caller's own copy: numpy may write it.
    out.readonly = false;
    return out;
}
}  // namespace

ExportedArray float64_array(std::vector<double> values, std::vector<py::ssize_t> shape) {
    return owned_array(std::move(values), std::move(shape), "d");
}

ExportedArray bool_array(std::vector<unsigned char> values) {
    const auto n = static_cast<py::ssize_t>(values.size());
    return owned_array(std::move(values), {n}, "?");
}

namespace {
// Looked up once, numpy imported on first use; never released (that would happen after
// Python has ended).
struct Numpy {
    py::object asarray, frombuffer, float64, boolean, reshape;
    py::dict dtypes;  // format -> dtype
};

Numpy& numpy_api() {
    static auto* np = [] {
        py::module_ numpy = py::module_::import("numpy");
        auto* out = new Numpy{numpy.attr("asarray"), numpy.attr("frombuffer"), numpy.attr("dtype")("float64"),
                              numpy.attr("dtype")("bool"), py::str("reshape"), py::dict()};
        out->dtypes["d"] = out->float64;
        out->dtypes["?"] = out->boolean;
        return out;
    }();
    return *np;
}

// The bare buffer object: a Python object holding a C++ vector, exported as writable bytes.
struct OwnedBytes {
    PyObject_HEAD
    std::shared_ptr<void>* owner;  // null once released
    void* data;
    Py_ssize_t size;  // bytes
};

int owned_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* o = reinterpret_cast<OwnedBytes*>(self);
    return PyBuffer_FillInfo(view, self, o->data, o->size, 0, flags);
}

void owned_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<OwnedBytes*>(self);
    delete o->owner;
    o->owner = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // a heap type: each instance holds its type
}

PyTypeObject* owned_type() {
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {{Py_bf_getbuffer, reinterpret_cast<void*>(&owned_getbuffer)},
                                      {Py_tp_dealloc, reinterpret_cast<void*>(&owned_dealloc)},
                                      {0, nullptr}};
        static PyType_Spec spec = {"kelvana._OwnedBytes", sizeof(OwnedBytes), 0, Py_TPFLAGS_DEFAULT, slots};
        auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (!t) throw py::error_already_set();
        return t;  // kept for the process's life
    }();
    return type;
}

template <typename T>
py::object owned_numpy(std::vector<T> values, const py::object& dtype, py::ssize_t rows, py::ssize_t columns) {
    Numpy& np = numpy_api();
    PyTypeObject* type = owned_type();
    auto* raw = reinterpret_cast<OwnedBytes*>(type->tp_alloc(type, 0));
    if (!raw) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(raw));
    const auto count = static_cast<py::ssize_t>(values.size());
    auto owned = std::make_shared<std::vector<T>>(std::move(values));
    static unsigned char none = 0;  // numpy takes no null address, even for no bytes
    raw->data = count > 0 ? static_cast<void*>(owned->data()) : static_cast<void*>(&none);
    raw->size = count * static_cast<py::ssize_t>(sizeof(T));
    raw->owner = new std::shared_ptr<void>(std::move(owned));
    PyObject* array = PyObject_CallFunctionObjArgs(np.frombuffer.ptr(), holder.ptr(), dtype.ptr(), nullptr);
    if (!array) throw py::error_already_set();
    py::object out = py::reinterpret_steal<py::object>(array);
    if (rows < 0) return out;
    py::object shape = py::reinterpret_steal<py::object>(Py_BuildValue("(nn)", rows, columns));
    if (!shape) throw py::error_already_set();
    PyObject* shaped = PyObject_CallMethodOneArg(out.ptr(), np.reshape.ptr(), shape.ptr());
    if (!shaped) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(shaped);
}
}  // namespace

py::object float64_numpy(std::vector<double> values, py::ssize_t rows, py::ssize_t columns) {
    return owned_numpy(std::move(values), numpy_api().float64, rows, columns);
}

py::object bool_numpy(std::vector<unsigned char> values) {
    return owned_numpy(std::move(values), numpy_api().boolean, -1, 0);
}

py::object to_numpy(ExportedArray array) {
    Numpy* np = &numpy_api();
    bool c_order = true;
    for (size_t d = 0; d < array.shape.size(); ++d) {
        py::ssize_t expected = array.item_size;
        for (size_t e = d + 1; e < array.shape.size(); ++e) expected *= array.shape[e];
        c_order = c_order && array.strides[d] == expected;
    }
    const py::str format(array.format);
    const std::vector<py::ssize_t> shape = array.shape;
    py::object exported = py::cast(std::move(array));
    // numpy reads a buffer's format through a parser written in Python, which costs more than
    // the rest of a read(): contiguous memory is taken as bytes of a known dtype instead.
    if (!c_order || !np->dtypes.contains(format)) return np->asarray(exported);
    py::object out = np->frombuffer(exported, np->dtypes[format]);
    if (shape.size() != 1) out = out.attr("reshape")(py::tuple(py::cast(shape)));
    return out;
}

void bind_arrays(py::module_& m) {
    py::class_<ExportedArray>(m, "_ExportedArray", py::buffer_protocol())
        .def_buffer([](ExportedArray& a) { return a.info(); });
}

}  // namespace kelvana_python
