// Capture files: file info, replay (alone and grouped, with pause, resume and stop) and the
// conversions. The conversions raise the kit's exceptions with the kit's text:
// FileNotFoundError, ValueError, OSError and kelvana.CaptureExportError.
#include <system_error>

#include "binding.h"
#include "kelvana/capture_export.h"
#include "kelvana/device_hub.h"

namespace kelvana_python {

namespace {

using sensor::DeviceHub;
using sensor::DeviceSessionPtr;

// Runs a conversion on a thread of its own; Ctrl-C cancels it through its progress callback
// (the kit's way to cancel one) and waits for it to stop writing.
sensor::CaptureExportResult export_interruptibly(const std::string& bin, const std::optional<std::string>& csv) {
    struct Cancelled {};
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future().share();
    return run_interruptibly(
            [=] {
                struct Finish {
                    std::shared_ptr<std::promise<void>> done;
                    ~Finish() { done->set_value(); }
                } finish{done};
                return sensor::exportCaptureToCsv(bin, csv, [cancelled](const sensor::CaptureExportProgress&) {
                    if (cancelled->load()) throw Cancelled{};
                });
            },
            [cancelled, finished] {
                cancelled->store(true);
                finished.wait();
            });
}

// Interrupted, a replay is asked to stop, on a thread of its own (the answer may take seconds).
void stop_replay_of(DeviceHub& h, const std::string& filePath, DeviceSessionPtr sensor) {
    std::thread([&h, filePath, sensor] {
        auto session = sensor;
        if (!session)
            if (auto info = h.getBinFileInfo(filePath)) session = h.getSensor(info->device_mac);
        if (session) h.stopBinReplay(session);
    }).detach();
}

}  // namespace

void bind_files(py::module_& m, py::class_<DeviceHub>& hub) {
    static py::exception<sensor::CaptureExportError> capture_export_error(m, "CaptureExportError", PyExc_RuntimeError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const sensor::FileNotFoundError& e) {
            PyErr_SetString(PyExc_FileNotFoundError, e.what());
        } catch (const sensor::CaptureExportError& e) {
            capture_export_error(e.what());
        } catch (const std::system_error& e) {
            py::object error = py::reinterpret_steal<py::object>(
                PyObject_CallFunction(PyExc_OSError, "is", e.code().value(), e.what()));
            PyErr_SetObject(PyExc_OSError, error.ptr());
        }
    });

    hub.def("getBinFileInfo",
            [](const DeviceHub& h, const std::string& filePath) {
                return run_interruptibly([&h, filePath] { return h.getBinFileInfo(filePath); });
            },
            py::arg("filePath"))
        .def(
            "replayBinFile",
            [](DeviceHub& h, const std::string& filePath, DeviceSessionPtr sensor, bool realtime,
               std::optional<double> timeout) {
                return session_object(run_interruptibly(
                    [&h, filePath, sensor, realtime, timeout] { return h.replayBinFile(filePath, sensor, realtime, timeout); },
                    [&h, filePath, sensor] { stop_replay_of(h, filePath, sensor); }));
            },
            py::arg("filePath"), py::arg("sensor") = py::none(), py::arg("realtime") = true, py::arg("timeout") = py::none())
        .def(
            "multiReplayBinFile",
            [](DeviceHub& h, std::vector<std::string> filePaths, std::optional<std::vector<DeviceSessionPtr>> sensors,
               bool realtime, std::optional<double> timeout) {
                auto sessions = run_interruptibly(
                    [&h, filePaths, sensors, realtime, timeout] {
                        return h.multiReplayBinFile(filePaths, sensors, realtime, timeout);
                    },
                    [&h, filePaths] {
                        for (const auto& path : filePaths) stop_replay_of(h, path, nullptr);
                    });
                py::list out;
                for (const auto& s : sessions) out.append(session_object(s));
                return out;
            },
            py::arg("filePaths"), py::arg("sensors") = py::none(), py::arg("realtime") = true,
            py::arg("timeout") = py::none());
    const auto control = [&](const char* name, std::string (DeviceHub::*op)(const DeviceSessionPtr&)) {
        hub.def(
            name,
            [op](DeviceHub& h, DeviceSessionPtr sensor) { return run_interruptibly([&h, op, sensor] { return (h.*op)(sensor); }); },
            py::arg("sensor"));
    };
    control("pauseBinReplay", &DeviceHub::pauseBinReplay);
    control("resumeBinReplay", &DeviceHub::resumeBinReplay);
    control("stopBinReplay", &DeviceHub::stopBinReplay);

    hub.def(
        "parseCaptureExport",
        [](DeviceHub&, const std::string& binPath, const std::optional<std::string>& csvPath) {
            return export_interruptibly(binPath, csvPath).csv_path;
        },
        py::arg("binPath"), py::arg("csvPath") = py::none());

    py::class_<sensor::CaptureExportResult>(m, "CaptureExportResult")
        .def_readonly("csv_path", &sensor::CaptureExportResult::csv_path)
        .def_readonly("rows_written", &sensor::CaptureExportResult::rows_written);
    m.def(
        "exportCaptureToCsv",
        [](const std::string& bin_path, const std::optional<std::string>& csv_path) {
            return export_interruptibly(bin_path, csv_path);
        },
        py::arg("bin_path"), py::arg("csv_path") = py::none());
    m.def("defaultCsvPath", &sensor::defaultCsvPath, py::arg("bin_path"));
}

}  // namespace kelvana_python
