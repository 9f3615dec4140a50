// DeviceHub: DeviceHub.instance() and its operations by their C++ names; the waiting ones run
// with the GIL released and end at Ctrl-C. `with DeviceHub.instance() as hub:` terminates the
// kit on leaving.
#include <cctype>

#include "binding.h"
#include "kelvana/device_hub.h"

namespace kelvana_python {

namespace {

using sensor::DeviceHub;
using sensor::DeviceSessionPtr;

// Whether `text` could be a device's address: hexadecimal digits, with or without ':' or '-'
// between them (a MAC, or the UUID some platforms give a peripheral instead).
bool address_like(const std::string& text) {
    // Stays false for empty text or separators alone, so "" and "--" are no address, while "12:34"
    // is one. Length and grouping are not checked.
    bool digits = false;
    for (const char c : text) {
        // The cast is needed because std::isxdigit is undefined for negative values, which the
        // bytes of non-ASCII UTF-8 text are where char is signed.
        if (std::isxdigit(static_cast<unsigned char>(c))) digits = true;
        else if (c != ':' && c != '-') return false;
    }
    return digits;
}

// Passes every session through session_object, as requireSensor and getSensor do, so a session
// reaches Python the same way whichever call returned it. No sessions give an empty list, not
// None.
py::list session_list(const std::vector<DeviceSessionPtr>& sessions) {
    py::list out;
    for (const auto& s : sessions) out.append(session_object(s));
    return out;
}

}  // namespace

// Methods bound straight to a member pointer, such as isScanning, run on the calling thread with
// the GIL held, so that form suits only calls that return at once. One that waits belongs in
// run_interruptibly, or it would stall the other Python threads and Ctrl-C with them.
void bind_hub(py::module_& m) {
    py::class_<DeviceHub> hub(m, "DeviceHub");
    hub.def_static(
           "instance",
           [] {
               note_hub_used();
               // The reference policy leaves the hub to C++: Python gets a wrapper that does not
               // own it, and dropping the last one deletes nothing.
               return &DeviceHub::instance();
           },
           py::return_value_policy::reference)
        .def("__enter__", [](DeviceHub& h) { return &h; }, py::return_value_policy::reference)
        .def("__exit__",
             [](DeviceHub& h, const py::object&, const py::object&, const py::object&) {
                 run_interruptibly([&h] { h.terminate(); });
                 // False lets an exception raised inside the `with` body go on to the caller once
                 // the kit is terminated; a true value would swallow it.
                 return false;
             })
        .def("terminate", [](DeviceHub& h) { run_interruptibly([&h] { h.terminate(); }); })
        .def("isScanning", &DeviceHub::isScanning)
        .def("isEnable", &DeviceHub::isEnable)
        .def("hasDeviceFoundCallback", &DeviceHub::hasDeviceFoundCallback)
        .def("getBLEBackendName", &DeviceHub::getBLEBackendName)
        .def("getVersion", &DeviceHub::getVersion)
        .def(
            "setOnDeviceFoundCallback",
            [](DeviceHub& h, const py::object& fn) {
                auto cb = callback_of(fn);
                // With no callable to hold, the kit is given an empty function, which clears the
                // callback. Wrapping the empty `cb` in the lambda below would leave one set that
                // has nothing to call.
                if (!cb) return h.setOnDeviceFoundCallback({});
                // The lambda keeps its own copy of `cb`, as the local one is gone when this setter
                // returns and the kit calls later.
                h.setOnDeviceFoundCallback([cb](const std::vector<sensor::BLEDevice>& devices) {
                    cb->call("onDeviceFound", [&](const py::object& f) { f(devices); });
                });
            },
            py::arg("callback"))
        .def(
            "setOnEnableCallback",
            [](DeviceHub& h, const py::object& fn) {
                auto cb = callback_of(fn);
                if (!cb) return h.setOnEnableCallback({});
                h.setOnEnableCallback([cb](bool enabled) { cb->call("onEnable", [&](const py::object& f) { f(enabled); }); });
            },
            py::arg("callback"))
        // ---- scanning ----------------------------------------------------------------------
        .def(
            "scan",
            [](DeviceHub& h, int periodMs) {
                // A scan of 0 ms is a round that listens for nothing; a negative one is a mistake
                // the kit would take as 0.
                if (periodMs < 0) throw py::value_error("scan: periodMs must be 0 or more, not " + std::to_string(periodMs));
                // The period is captured by value, so the work holds no reference to this call's
                // arguments. 0 passes the check above, -1 raises ValueError before any scan
                // begins.
                return run_interruptibly([&h, periodMs] { return h.scan(periodMs); });
            },
            py::arg("periodMs"))
        .def("lastScanError", &DeviceHub::lastScanError)
        .def(
            "startScan",
            [](DeviceHub& h, int periodMs) { return run_interruptibly([&h, periodMs] { return h.startScan(periodMs); }); },
            py::arg("periodMs"))
        .def("stopScan", [](DeviceHub& h) { run_interruptibly([&h] { h.stopScan(); }); })
        // ---- the session registry --------------------------------------------------------------
        .def(
            "requireSensor", [](DeviceHub& h, const sensor::BLEDevice& d) { return session_object(h.requireSensor(d)); },
            py::arg("device"))
        .def(
            "getSensor",
            [](const DeviceHub& h, const std::string& mac) {
                auto session = h.getSensor(mac);
                // None for an address no session has; text that is no address (and names no
                // session: requireSensor takes any) is a mistake.
                if (!session && !address_like(mac))
                    throw py::value_error("getSensor: " + py::repr(py::str(mac)).cast<std::string>() +
                                          " is not a device address");
                // A null session here means text that could be an address: "12:34" gives None, and
                // so does "cafe", being all hexadecimal digits. "Band 1" has raised above, at its
                // 'n'.
                return session_object(session);
            },
            py::arg("deviceMac"))
        .def("getConnectedSensors", [](const DeviceHub& h) { return session_list(h.getConnectedSensors()); })
        .def("getConnectedDevices", &DeviceHub::getConnectedDevices)
        // ---- several devices at once --------------------------------------------------------
        .def(
            "multiStartDataNotification",
            [](DeviceHub& h, std::vector<DeviceSessionPtr> sensors, double timeout, int maxDelayDispersionMs,
               int maxAttempts) {
                // The vector was built from the Python list for this call and moves into the
                // lambda, so the session pointers live as long as the work does, and changing the
                // list in Python meanwhile has no effect on it.
                return run_interruptibly([&h, sensors = std::move(sensors), timeout, maxDelayDispersionMs, maxAttempts] {
                    return h.multiStartDataNotification(sensors, timeout, maxDelayDispersionMs, maxAttempts);
                });
            },
            py::arg("sensors"), py::arg("timeout") = DeviceHub::kMultiStartTimeout,
            py::arg("maxDelayDispersionMs") = DeviceHub::kMaxDelayDispersionMs,
            py::arg("maxAttempts") = DeviceHub::kMaxAttempts)
        .def(
            "multiStopDataNotification",
            [](DeviceHub& h, std::vector<DeviceSessionPtr> sensors, double timeout) {
                return run_interruptibly(
                    [&h, sensors = std::move(sensors), timeout] { return h.multiStopDataNotification(sensors, timeout); });
            },
            py::arg("sensors"), py::arg("timeout") = DeviceHub::kMultiStopTimeout)
        // ---- logs and dongles ----------------------------------------------------------------
        .def("setLogPath", &DeviceHub::setLogPath, py::arg("enabled") = true, py::arg("path") = "")
        .def("setDebugEnabled", &DeviceHub::setDebugEnabled, py::arg("enabled"))
        .def(
            "log", [](DeviceHub& h, const std::string& message, const std::string& level) { h.log(message, level); },
            py::arg("message"), py::arg("level") = "I")
        .def("checkSetupDongle", [](DeviceHub& h) { return run_interruptibly([&h] { return h.checkSetupDongle(); }); });

    // Adds the capture file and replay methods to this same Python class, so it needs `hub`
    // already constructed.
    bind_files(m, hub);
}

}  // namespace kelvana_python
