// LSL outlets: LslPublisher.unavailableReason(), publish(session, options) and the publisher's
// close() and lastError(). A refused publish raises RuntimeError with the kit's reason, the one
// C++ gives in its error text; `with LslPublisher.publish(session):` closes on leaving.
#include "binding.h"
#include "kelvana/lsl_outlet.h"

namespace kelvana_python {

using sensor::LslOptions;
using sensor::LslPublisher;

void bind_lsl(py::module_& m) {
    py::class_<LslOptions>(m, "LslOptions")
        .def(py::init([](bool restampFromFirstSample) { return LslOptions{restampFromFirstSample}; }),
             py::arg("restampFromFirstSample") = false)
        .def_readwrite("restampFromFirstSample", &LslOptions::restampFromFirstSample);

    // The GIL is let go while the library loads and while close() waits for a batch in flight
    // on the session's data thread.
    py::class_<LslPublisher, std::shared_ptr<LslPublisher>>(m, "LslPublisher")
        .def_static("unavailableReason", &LslPublisher::unavailableReason, py::call_guard<py::gil_scoped_release>())
        .def_static(
            "publish",
            [](const sensor::DeviceSessionPtr& session, const LslOptions& options) {
                std::string error;
                std::shared_ptr<LslPublisher> publisher;
                {
                    py::gil_scoped_release release;
                    publisher = LslPublisher::publish(session, options, &error);
                }
                if (!publisher) throw std::runtime_error(error);
                return publisher;
            },
            py::arg("session"), py::arg("options") = LslOptions{})
        .def("close", &LslPublisher::close, py::call_guard<py::gil_scoped_release>())
        .def("lastError", &LslPublisher::lastError)
        .def("__enter__", [](const std::shared_ptr<LslPublisher>& p) { return p; })
        .def("__exit__", [](LslPublisher& p, const py::object&, const py::object&, const py::object&) {
            py::gil_scoped_release release;
            p.close();
            return false;
        });
}

}  // namespace kelvana_python
