// Capture files: file info, replay (alone and grouped, with pause, resume and stop) and the
// conversions (to CSV, and convertCaptures to the field's formats). The conversions raise the
// kit's exceptions with the kit's text: FileNotFoundError, ValueError, OSError and
// kelvana.CaptureExportError; what a Python progress callback raises ends its conversion and
// is raised as it is.
#include <csignal>
#include <system_error>

#include "binding.h"
#include "conversion_signals.h"
#include "kelvana/capture_export.h"
#include "kelvana/capture_formats.h"
#include "kelvana/bin_file_info.h"
#include "kelvana/device_hub.h"

namespace kelvana_python {

namespace {

using sensor::DeviceHub;
using sensor::DeviceSessionPtr;

// Runs a conversion, `convert(on_progress)`, on a thread of its own; Ctrl-C cancels it through
// its progress callback (the kit's way to cancel one) and waits for it to stop writing.
// `user`, the caller's own progress callback, runs between two checks; it is let go of before
// the call returns, so a Python one is not released after the interpreter moved on. `stop`
// cancels it as Ctrl-C does, and the call throws WaitStopped.
template <typename Convert>
auto convert_interruptibly(Convert convert, sensor::CaptureExportProgressCallback user = {},
                           std::function<bool()> stop = {}) {
    struct Cancelled {};
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future().share();
    return run_interruptibly(
            [=]() mutable {
                struct Finish {
                    std::shared_ptr<std::promise<void>> done;
                    ~Finish() { done->set_value(); }
                } finish{done};
                auto own_user = std::move(user);
                return convert([cancelled, &own_user](const sensor::CaptureExportProgress& progress) {
                    if (cancelled->load()) throw Cancelled{};
                    if (!own_user) return;
                    own_user(progress);
                    // Ctrl-C may have come while it ran, and the kit's last call leaves no later check.
                    if (cancelled->load()) throw Cancelled{};
                });
            },
            [cancelled, finished] {
                cancelled->store(true);
                finished.wait();
            },
            std::move(stop));
}

sensor::CaptureExportResult export_interruptibly(const std::string& bin, const std::optional<std::string>& csv) {
    return convert_interruptibly(
        [bin, csv](const sensor::CaptureExportProgressCallback& on_progress) {
            return sensor::exportCaptureToCsv(bin, csv, on_progress);
        });
}

// Raises for a path that holds no capture, with the `kelvana` tool's reason: a missing file as
// FileNotFoundError with the conversions' text, anything else as ValueError. Off the GIL.
void require_capture_file(const std::string& path) {
    const auto problem = sensor::captureFileProblem(path);
    if (!problem) return;
    if (*problem == "no such file") throw sensor::FileNotFoundError("bin file not found: " + path);
    throw py::value_error(path + ": " + *problem);
}

// A file given to a conversion that is no capture at all, raised as kelvana.CaptureExportError
// with the tool's reason (the kit's own error says only that it found no samples to convert).
struct NoCaptureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Off the GIL. Missing files and what is no regular file are left to the kit, which raises
// FileNotFoundError for them, as its conversions always have.
void refuse_files_that_are_no_capture(const std::vector<std::string>& captures) {
    for (const auto& path : captures) {
        const auto problem = sensor::captureFileProblem(path);
        if (problem && (*problem == "not a capture file" || *problem == "an empty file, not a capture"))
            throw NoCaptureError(path + ": " + *problem);
    }
}

// The session a replay of `path` without one plays into, as the kit would pick it (the one
// registered for the file's device, else a new one); null when the file names no device. Found
// before the replay, so that Python has the session (and its sample buffer on) before the
// first data arrive. Off the GIL.
DeviceSessionPtr session_of_file(DeviceHub& h, const std::string& path) {
    const auto info = h.getBinFileInfo(path);
    if (!info || info->device_mac.empty()) return nullptr;
    if (auto known = h.getSensor(info->device_mac)) return known;
    return h.requireSensor(sensor::BLEDevice(info->device_name, info->device_mac, 0));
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

// The options as Python holds them: the kit's, and the Python progress callback, which becomes
// the kit's on_progress only for the conversion.
struct ConversionOptions {
    sensor::CaptureConversionOptions kit;
    py::object on_progress = py::none();
};

// A Python progress callable as the kit's callback: called on the conversion's thread with the
// GIL taken and a copy of the progress (the kit's is gone once the call returns); what it raises
// ends the conversion. The callable is let go of with the GIL held, on whichever thread.
sensor::CaptureExportProgressCallback progress_callback(py::object fn) {
    if (!fn || fn.is_none()) return {};
    if (!PyCallable_Check(fn.ptr())) throw py::type_error("on_progress must be callable or None");
    std::shared_ptr<py::object> held(new py::object(std::move(fn)), [](py::object* o) {
        const HeldGil gil;
        delete o;
    });
    return [held](const sensor::CaptureExportProgress& progress) {
        const HeldGil gil;
        (*held)(py::cast(progress, py::return_value_policy::copy));
    };
}

std::string signal_name(int signo) {
    switch (signo) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
#ifdef SIGHUP
        case SIGHUP: return "SIGHUP";
#endif
        default: return "signal " + std::to_string(signo);
    }
}

void bind_conversions(py::module_& m) {
    py::enum_<sensor::CaptureFormat>(m, "CaptureFormat")
        .value("Bdf", sensor::CaptureFormat::Bdf)
        .value("Edf", sensor::CaptureFormat::Edf)
        .value("Samples", sensor::CaptureFormat::Samples)
        .value("Records", sensor::CaptureFormat::Records);
    m.def("captureFormatFromName", &sensor::captureFormatFromName, py::arg("name"));
    m.def("captureFormatName", &sensor::captureFormatName, py::arg("format"));

    py::class_<sensor::CaptureExportProgress>(m, "CaptureExportProgress")
        .def_readonly("bytes_read", &sensor::CaptureExportProgress::bytes_read)
        .def_readonly("bytes_total", &sensor::CaptureExportProgress::bytes_total)
        .def_readonly("rows_written", &sensor::CaptureExportProgress::rows_written);

    py::class_<ConversionOptions>(m, "CaptureConversionOptions")
        .def(py::init([](sensor::CaptureFormat format, std::optional<std::string> out, bool replace, py::object on_progress) {
                 ConversionOptions options;
                 options.kit.format = format;
                 options.kit.out = std::move(out);
                 options.kit.replace = replace;
                 options.on_progress = std::move(on_progress);
                 return options;
             }),
             py::arg("format") = sensor::CaptureFormat::Bdf, py::arg("out") = py::none(), py::arg("replace") = false,
             py::arg("on_progress") = py::none())
        .def_property(
            "format", [](const ConversionOptions& o) { return o.kit.format; },
            [](ConversionOptions& o, sensor::CaptureFormat format) { o.kit.format = format; })
        .def_property(
            "out", [](const ConversionOptions& o) { return o.kit.out; },
            [](ConversionOptions& o, std::optional<std::string> out) { o.kit.out = std::move(out); })
        .def_property(
            "replace", [](const ConversionOptions& o) { return o.kit.replace; },
            [](ConversionOptions& o, bool replace) { o.kit.replace = replace; })
        .def_readwrite("on_progress", &ConversionOptions::on_progress);

    py::class_<sensor::CaptureConversionResult>(m, "CaptureConversionResult")
        .def_readonly("capture", &sensor::CaptureConversionResult::capture)
        .def_readonly("files", &sensor::CaptureConversionResult::files)
        .def_readonly("notes", &sensor::CaptureConversionResult::notes);

    m.def(
        "convertCaptures",
        [](const std::vector<std::string>& captures, const ConversionOptions& options) {
            auto user = progress_callback(options.on_progress);
            // SIGTERM and the like cancel it, which removes what it staged, and then end the process.
            DefaultSignalsHeld held;
            try {
                auto results = convert_interruptibly(
                    [captures, kit = options.kit](const sensor::CaptureExportProgressCallback& on_progress) {
                        refuse_files_that_are_no_capture(captures);
                        auto own = kit;
                        own.on_progress = on_progress;
                        return sensor::convertCaptures(captures, own);
                    },
                    std::move(user), [] { return DefaultSignalsHeld::arrived() != 0; });
                held.end();  // a signal that came as it ended takes its course now
                return results;
            } catch (const WaitStopped&) {
                const int signo = held.end();
                // Still here: its action changed meanwhile, or another conversion ends the process.
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                PyErr_SetString(PyExc_InterruptedError, ("convertCaptures cancelled by " + signal_name(signo) +
                                                         "; nothing written").c_str());
                throw py::error_already_set();
            }
        },
        py::arg("captures"), py::arg("options") = ConversionOptions{});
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
        } catch (const NoCaptureError& e) {
            capture_export_error(e.what());
        } catch (const std::system_error& e) {
            py::object error = py::reinterpret_steal<py::object>(
                PyObject_CallFunction(PyExc_OSError, "is", e.code().value(), e.what()));
            PyErr_SetObject(PyExc_OSError, error.ptr());
        }
    });

    hub.def("getBinFileInfo",
            [](const DeviceHub& h, const std::string& filePath) {
                return run_interruptibly([&h, filePath] {
                    require_capture_file(filePath);
                    return h.getBinFileInfo(filePath);
                });
            },
            py::arg("filePath"))
        .def(
            "replayBinFile",
            [](DeviceHub& h, const std::string& filePath, DeviceSessionPtr sensor, bool realtime,
               std::optional<double> timeout) {
                sensor = run_interruptibly([&h, filePath, sensor] {
                    require_capture_file(filePath);
                    return sensor ? sensor : session_of_file(h, filePath);
                });
                session_object(sensor);
                return session_object(run_interruptibly(
                    [&h, filePath, sensor, realtime, timeout] { return h.replayBinFile(filePath, sensor, realtime, timeout); },
                    [&h, filePath, sensor] { stop_replay_of(h, filePath, sensor); }));
            },
            py::arg("filePath"), py::arg("sensor") = py::none(), py::arg("realtime") = true, py::arg("timeout") = py::none())
        .def(
            "multiReplayBinFile",
            [](DeviceHub& h, std::vector<std::string> filePaths, std::optional<std::vector<DeviceSessionPtr>> sensors,
               bool realtime, std::optional<double> timeout) {
                // Each file's session found first, as above; a file the kit refuses stays without one.
                if (!sensors || sensors->size() == filePaths.size()) {
                    sensors = run_interruptibly([&h, filePaths, sensors] {
                        std::vector<DeviceSessionPtr> found = sensors.value_or(std::vector<DeviceSessionPtr>(filePaths.size()));
                        for (size_t i = 0; i < filePaths.size(); ++i)
                            if (!found[i]) found[i] = session_of_file(h, filePaths[i]);
                        return found;
                    });
                    for (const auto& s : *sensors) session_object(s);
                }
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

    bind_conversions(m);
}

}  // namespace kelvana_python
