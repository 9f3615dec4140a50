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
    // Looked up once, numpy imported on first use; never released (it would be after Python ended).
    static auto* asarray = new py::object(py::module_::import("numpy").attr("asarray"));
    return (*asarray)(py::cast(std::move(array)));
}

void bind_arrays(py::module_& m) {
    py::class_<ExportedArray>(m, "_ExportedArray", py::buffer_protocol())
        .def_buffer([](ExportedArray& a) { return a.info(); });
}

}  // namespace kelvana_python
