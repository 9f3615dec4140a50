#pragma once
// numpy arrays over memory the binding owns, through the buffer protocol alone (no numpy C
// API, so one build works with numpy 1 and 2): an ExportedArray describes the memory and
// keeps its owner alive; numpy.asarray() of it makes an array that holds it, without a copy.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvana_python {

namespace py = pybind11;

struct ExportedArray {
    std::shared_ptr<const void> owner;  // keeps `data` alive
    const void* data = nullptr;
    py::ssize_t item_size = 0;
    std::string format;  // struct-module format: "d" float64, "?" bool
    std::vector<py::ssize_t> shape;
    std::vector<py::ssize_t> strides;  // bytes
    bool readonly = true;

    py::buffer_info info() const;
};

// An array of `values`, moved in; `shape` rows by columns (or one dimension), C order.
ExportedArray float64_array(std::vector<double> values, std::vector<py::ssize_t> shape);
ExportedArray bool_array(std::vector<unsigned char> values);
// numpy.asarray over the exported memory.
py::object to_numpy(ExportedArray array);

// numpy arrays over memory that `owner` keeps, without a copy and without a pybind11 object: a
// bare buffer object holds `owner` and exports the memory as the array it is, with a one-letter
// format numpy reads without its parser. read() hands out a dozen arrays a call this way. Arrays
// may share an owner: it ends when the last of them has died (with the GIL held).
py::object float64_numpy(std::shared_ptr<const void> owner, const std::vector<double>& values);
py::object bool_numpy(std::shared_ptr<const void> owner, const std::vector<unsigned char>& values);
// `values` samples x channels, row-major, as a channels x samples array over the same memory
// (Fortran order).
py::object float64_numpy_by_channel(std::shared_ptr<const void> owner, const std::vector<double>& values,
                                    py::ssize_t channels);

}  // namespace kelvana_python
