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

py::object to_numpy(ExportedArray array) {
    // Looked up once, numpy imported on first use; never released (that would happen after
    // Python has ended).
    struct Numpy {
        py::object asarray, frombuffer;
        py::dict dtypes;  // format -> dtype
    };
    static auto* np = [] {
        py::module_ numpy = py::module_::import("numpy");
        auto* out = new Numpy{numpy.attr("asarray"), numpy.attr("frombuffer"), py::dict()};
        out->dtypes["d"] = numpy.attr("dtype")("float64");
        out->dtypes["?"] = numpy.attr("dtype")("bool");
        return out;
    }();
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
