// SignalBatch: the kit's getters by their C++ names, the batch's facts as properties, and its
// samples through the buffer protocol (batch_view.h says why numpy.asarray copies).
#include <algorithm>
#include <cstddef>

#include "batch_view.h"
#include "binding.h"

namespace kelvana_python {

// Counts the shortest channel, so an index below the result is valid in every channel: channels of
// 10, 10 and 8 samples give 8. The loops below index the channel vectors unchecked and rely on
// this.
size_t BatchView::samples() const {
    const auto& channels = _batch->channelSamples();
    if (channels.empty()) return 0;
    size_t n = channels[0].size();
    for (const auto& c : channels) n = std::min(n, c.size());
    return n;
}

// Built on the first call and then handed out again. The reference points into this view, so it
// lasts no longer than the view's cached array.
const ExportedArray& BatchView::values() {
    if (!_values) {
        const size_t rows = channels(), columns = samples();
        std::vector<double> values(rows * columns);
        for (size_t c = 0; c < rows; ++c) {
            const auto& channel = _batch->channelSamples()[c];
            // Row-major, one row per channel: with 3 columns, sample 2 of channel 1 lands at 1 * 3
            // + 2 = 5. This has to match the C-order strides float64_array computes.
            for (size_t i = 0; i < columns; ++i) values[c * columns + i] = channel[i]._data;
        }
        _values = std::make_unique<ExportedArray>(float64_array(
            std::move(values), {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(columns)}));
        // float64_array returns writable memory. This copy is shared by everyone who asks this
        // view for its values, so a write through one array would show in the others.
        _values->readonly = true;  // the batch's values, as the kit delivered them
    }
    return *_values;
}

// Steps over whole sample records, reading only the physical value in each. The array owns a
// reference to the batch itself, not to this view, so it stays valid after the lender has taken
// the view back. Its stride is wider than a double, so to_numpy takes the numpy.asarray path.
ExportedArray BatchView::channel(size_t index) const {
    // The index is unsigned: a negative Python index fails in argument conversion and does not
    // count from the end.
    if (index >= channels()) throw py::index_error("channel " + std::to_string(index) + " out of range");
    const auto& samples = _batch->channelSamples()[index];
    ExportedArray out;
    out.owner = _batch;
    // An empty vector has no element 0 to take the address of; the shape is then 0 as well, so the
    // null is not read.
    out.data = samples.empty() ? nullptr : &samples[0]._data;
    out.item_size = sizeof(double);
    out.format = "d";
    // The shortest channel's count, so a longer channel is cut to the same length as its row in
    // values().
    out.shape = {static_cast<py::ssize_t>(this->samples())};
    out.strides = {static_cast<py::ssize_t>(sizeof(sensor::Sample))};
    out.readonly = true;
    return out;
}

// Times are read from channel 0 and stand for the whole batch. With no channels samples() is 0, so
// the loop never touches the missing channel 0.
std::vector<double> BatchView::timestamps() const {
    std::vector<double> out(samples());
    for (size_t i = 0; i < out.size(); ++i) out[i] = _batch->channelSamples()[0][i]._absTimeStampInSec;
    return out;
}

std::vector<unsigned char> BatchView::lost() const {
    std::vector<unsigned char> out(samples());
    for (size_t i = 0; i < out.size(); ++i) out[i] = _batch->channelSamples()[0][i]._isLost;
    return out;
}

namespace {
// The facts a callback reads of every batch (kind, counts, rate) are plain getters of the type,
// without pybind11's dispatcher: a property through it costs more than the rest of a short
// callback's line.
const BatchView& view_of(PyObject* self) {
    // Takes the instance's first C++ value without a type check. That holds because a getset
    // descriptor refuses objects that are not of its own type before it calls the getter.
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    return *instance->get_value_and_holder().value_ptr<BatchView>();
}

template <typename F>
PyObject* fact(PyObject* self, F&& read) {
    // Python's C code calls this directly, so no C++ exception may pass through. The result is a
    // new reference, or null with a Python error set.
    try {
        py::object result = read(view_of(self));
        return result.release().ptr();
    } catch (py::error_already_set& error) {
        // Must be caught before std::exception, its base class; otherwise the original Python
        // exception would turn into a RuntimeError.
        error.restore();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

// Each descriptor keeps a pointer to its entry here, so the table must outlive the type.
PyGetSetDef batch_facts[] = {
    {"kind", [](PyObject* self, void*) { return fact(self, [](const BatchView& b) { return kind_object(b.batch().getSignalKind()); }); },
     nullptr, "the batch's SignalKind", nullptr},
    {"rate", [](PyObject* self, void*) { return fact(self, [](const BatchView& b) { return py::float_(b.batch().getSampleRate()); }); },
     nullptr, "samples per second", nullptr},
    {"channel_count", [](PyObject* self, void*) { return fact(self, [](const BatchView& b) { return py::int_(b.channels()); }); },
     nullptr, "channels", nullptr},
    {"sample_count", [](PyObject* self, void*) { return fact(self, [](const BatchView& b) { return py::int_(b.samples()); }); },
     nullptr, "samples per channel", nullptr},
};

void add_facts(py::handle type) {
    for (PyGetSetDef& def : batch_facts) {
        PyObject* descriptor = PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(type.ptr()), &def);
        if (!descriptor) throw py::error_already_set();
        type.attr(def.name) = py::reinterpret_steal<py::object>(descriptor);
    }
}
}  // namespace

void bind_batch(py::module_& m) {
    using sensor::SignalBatch;
    using Lookup = double (SignalBatch::*)(int64_t, int64_t) const;
    py::class_<BatchView> batch(m, "SignalBatch", py::buffer_protocol());
    // Takes a non-const view because the first export builds the cached copy. The exported buffer
    // references the view object, so the lender sees an array's view as kept and leaves its batch
    // in place.
    batch.def_buffer([](BatchView& b) { return b.values().info(); })
        .def_property_readonly("device", [](const BatchView& b) { return b.batch().getDeviceMac(); })
        .def_property_readonly("device_name", [](const BatchView& b) { return b.batch().getDeviceName(); })
        .def_property_readonly("lost_count", [](const BatchView& b) { return b.batch().getLostPackageCount(); })
        .def_property_readonly("timestamps", [](const BatchView& b) { return to_numpy(float64_array(b.timestamps(), {static_cast<py::ssize_t>(b.samples())})); })
        .def_property_readonly("lost", [](const BatchView& b) { return to_numpy(bool_array(b.lost())); })
        .def("channel", [](const BatchView& b, size_t index) { return to_numpy(b.channel(index)); }, py::arg("index"))
        .def("__len__", [](const BatchView& b) { return b.samples(); })
        .def("__repr__", [](const BatchView& b) {
            return "SignalBatch(" + std::string(sensor::signal_kind_name(b.batch().getSignalKind())) + ", " +
                   b.batch().getDeviceMac() + ", " + std::to_string(b.channels()) + " x " + std::to_string(b.samples()) + ")";
        });

    add_facts(batch);

    // The C++ getters, for code written from the C++ documentation.
    const auto getter = [&](const char* name, auto member) {
        // The member pointer is captured by value, since the registered function is called long
        // after bind_batch has returned.
        batch.def(name, [member](const BatchView& b) { return (b.batch().*member)(); });
    };
    getter("getDeviceMac", &SignalBatch::getDeviceMac);
    getter("getDeviceName", &SignalBatch::getDeviceName);
    batch.def("getSignalKind", [](const BatchView& b) { return kind_object(b.batch().getSignalKind()); });
    getter("getLostPackageCount", &SignalBatch::getLostPackageCount);
    getter("getSampleRate", &SignalBatch::getSampleRate);
    getter("getChannelCount", &SignalBatch::getChannelCount);
    getter("getChannelMask", &SignalBatch::getChannelMask);
    getter("getSampleCount", &SignalBatch::getSampleCount);
    getter("getStartTimeStamp", &SignalBatch::getStartTimeStamp);
    getter("getDelay", &SignalBatch::getDelay);
    getter("getStartTimeSec", &SignalBatch::getStartTimeSec);
    getter("startSampleIndex", &SignalBatch::startSampleIndex);
    // Lookups by (channel, position): out of range raises IndexError with the kit's text.
    const auto lookup = [&](const char* name, auto member) {
        // Signed 64-bit arguments let a negative position reach the kit's own range check instead
        // of failing in conversion.
        batch.def(name, [member](const BatchView& b, int64_t channel, int64_t sample) { return (b.batch().*member)(channel, sample); },
                  py::arg("channelIndex"), py::arg("sampleIndex"));
    };
    // The cast names the exact signature, because `auto` cannot deduce a member pointer from an
    // overloaded name.
    lookup("getData", static_cast<Lookup>(&SignalBatch::getData));
    lookup("getAbsTimeStampInSec", &SignalBatch::getAbsTimeStampInSec);
    lookup("getImpedance", &SignalBatch::getImpedance);
    lookup("getSaturation", &SignalBatch::getSaturation);
    lookup("getTimeStampInMs", &SignalBatch::getTimeStampInMs);
    lookup("getSampleIndex", &SignalBatch::getSampleIndex);
    lookup("getRawData", &SignalBatch::getRawData);
    lookup("isLost", &SignalBatch::isLost);
}

}  // namespace kelvana_python
