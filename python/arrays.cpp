// numpy arrays through the buffer protocol (arrays.h).
#include "arrays.h"

#include "binding.h"

#include <new>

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
// What the arrays need of numpy, looked up at module import and never released (that would
// happen after Python has ended). Not on first use: importing numpy runs Python code, which
// lets other threads take the GIL, and a kit thread that came for it meanwhile would wait for
// the import with the GIL held, which the import then waits for (a hang no signal ends).
struct Numpy {
    py::object asarray, frombuffer, float64, boolean;
    py::dict dtypes;  // format -> dtype
};
Numpy* numpy_api = nullptr;

// The bare buffer object: a Python object holding the memory's owner in itself (made and ended
// in place: no allocation beside the object's own), exported writable as the array it is: numpy
// reads a one-letter format without parsing, so numpy.asarray of it is one quick call.
struct OwnedArray {
    PyObject_HEAD
    std::shared_ptr<const void> owner;
    void* data;
    Py_ssize_t bytes;
    const char* format;  // "d" or "?"
    Py_ssize_t itemsize;
    int ndim;
    Py_ssize_t shape[2], strides[2];  // bytes
};

int owned_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* o = reinterpret_cast<OwnedArray*>(self);
    const bool c_order =
        o->ndim == 1 || (o->strides[1] == o->itemsize && o->strides[0] == o->shape[1] * o->itemsize);
    if (!(flags & PyBUF_STRIDES) && !c_order) {
        PyErr_SetString(PyExc_BufferError, "kelvana: this array needs strides");
        view->obj = nullptr;
        return -1;
    }
    static unsigned char none = 0;  // numpy takes no null address, even for no bytes
    view->buf = o->bytes > 0 ? o->data : &none;
    view->len = o->bytes;
    view->itemsize = o->itemsize;
    view->readonly = 0;
    view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>(o->format) : nullptr;
    view->ndim = o->ndim;
    view->shape = (flags & PyBUF_ND) ? o->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) ? o->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    view->obj = Py_NewRef(self);
    return 0;
}

void owned_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<OwnedArray*>(self);
    o->owner.~shared_ptr();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // a heap type: each instance holds its type
}

// The bare buffer objects' type, made at module import as numpy is looked up; kept for the
// process's life.
PyTypeObject* owned_type = nullptr;

PyTypeObject* make_owned_type() {
    static PyType_Slot slots[] = {{Py_bf_getbuffer, reinterpret_cast<void*>(&owned_getbuffer)},
                                  {Py_tp_dealloc, reinterpret_cast<void*>(&owned_dealloc)},
                                  {0, nullptr}};
    static PyType_Spec spec = {"kelvana._OwnedArray", sizeof(OwnedArray), 0, Py_TPFLAGS_DEFAULT, slots};
    auto* t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!t) throw py::error_already_set();
    return t;
}

Numpy* look_up_numpy() {
    py::module_ numpy = py::module_::import("numpy");
    auto* out = new Numpy{numpy.attr("asarray"), numpy.attr("frombuffer"), numpy.attr("dtype")("float64"),
                          numpy.attr("dtype")("bool"), py::dict()};
    out->dtypes["d"] = out->float64;
    out->dtypes["?"] = out->boolean;
    return out;
}

// numpy's array over `values`, which `owner` keeps; `rows` x `columns` with the strides given
// (in items), or one dimension when `rows` is negative.
template <typename T>
py::object owned_numpy(std::shared_ptr<const void> owner, const std::vector<T>& values, const char* format,
                       py::ssize_t rows = -1, py::ssize_t columns = 0, py::ssize_t row_stride = 0,
                       py::ssize_t column_stride = 0) {
    PyTypeObject* type = owned_type;
    auto* raw = reinterpret_cast<OwnedArray*>(type->tp_alloc(type, 0));
    if (!raw) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(raw));
    new (&raw->owner) std::shared_ptr<const void>(std::move(owner));
    const auto item = static_cast<py::ssize_t>(sizeof(T));
    // Writable: the memory is the caller's own.
    raw->data = const_cast<T*>(values.data());
    raw->bytes = static_cast<py::ssize_t>(values.size()) * item;
    raw->format = format;
    raw->itemsize = item;
    raw->ndim = rows < 0 ? 1 : 2;
    raw->shape[0] = rows < 0 ? static_cast<py::ssize_t>(values.size()) : rows;
    raw->shape[1] = columns;
    raw->strides[0] = rows < 0 ? item : row_stride * item;
    raw->strides[1] = column_stride * item;
    PyObject* array = PyObject_CallOneArg(numpy_api->asarray.ptr(), holder.ptr());
    if (!array) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(array);
}
}  // namespace

py::object float64_numpy(std::shared_ptr<const void> owner, const std::vector<double>& values) {
    return owned_numpy(std::move(owner), values, "d");
}

py::object bool_numpy(std::shared_ptr<const void> owner, const std::vector<unsigned char>& values) {
    return owned_numpy(std::move(owner), values, "?");
}

py::object float64_numpy_by_channel(std::shared_ptr<const void> owner, const std::vector<double>& values,
                                    py::ssize_t channels) {
    const py::ssize_t samples = channels > 0 ? static_cast<py::ssize_t>(values.size()) / channels : 0;
    return owned_numpy(std::move(owner), values, "d", channels, samples, 1, channels);
}

py::object to_numpy(ExportedArray array) {
    const Numpy* np = numpy_api;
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
    // Here, under the GIL and before any kit thread can call into Python (see Numpy above).
    numpy_api = look_up_numpy();
    owned_type = make_owned_type();
    py::class_<ExportedArray>(m, "_ExportedArray", py::buffer_protocol())
        .def_buffer([](ExportedArray& a) { return a.info(); });
}

}  // namespace kelvana_python
