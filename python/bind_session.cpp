// DeviceSession: the C++ operations by their names (the waiting ones with the GIL released and
// ending at Ctrl-C), every callback setter, read() of the pull buffer and a `with` stream.
#include "arrays.h"
#include "batch_view.h"
#include "binding.h"
#include "kelvana/device_session.h"
#include "read_spares.h"

#include <map>
#include <string>
#include <vector>

namespace kelvana_python {

namespace {

using sensor::DeviceSession;
using sensor::DeviceSessionPtr;

py::object self_of(DeviceSession& session) { return py::cast(session.shared_from_this()); }

// What read() builds once and reuses (the GIL guards it): the dict keys and per kind the names and units of its channels as Python lists, handed out as
// copies (a caller may change its own). Never released: that would happen after Python has ended.
struct ReadCache {
    // Interned, as the literals of the caller's code are: a lookup finds them by identity.
    static py::object key(const char* text) { return py::reinterpret_steal<py::object>(PyUnicode_InternFromString(text)); }
    py::object data = key("data"), timestamps = key("timestamps"), lost = key("lost"),
               channel_names = key("channel_names"), units = key("units"), rate = key("rate"), dropped = key("dropped");
    struct Labels {
        std::vector<std::string> names, units;
        py::list py_names, py_units;
    };
    std::map<sensor::SignalKind, Labels> labels;

    static ReadCache& get() {
        static auto* cache = new ReadCache();
        return *cache;
    }
    const Labels& labels_of(sensor::SignalKind k, std::vector<std::string>& names, std::vector<std::string>& units) {
        Labels& l = labels[k];
        if (!l.py_names || l.names != names || l.units != units) {
            l.py_names = py::cast(names);
            l.py_units = py::cast(units);
            l.names = std::move(names);
            l.units = std::move(units);
        }
        return l;
    }
};

py::object list_copy(const py::list& list) {
    PyObject* copy = PyList_GetSlice(list.ptr(), 0, PyList_GET_SIZE(list.ptr()));
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

// A dict made with room for `entries`, so that filling it never resizes it.
py::dict dict_for(py::ssize_t entries) {
    PyObject* dict = _PyDict_NewPresized(entries);
    if (!dict) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(dict);
}

void put(py::dict& dict, const py::object& key, const py::object& value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// One kind's block as read() hands it out; its memory goes back to `spares` when its arrays die.
py::dict block_dict(ReadCache& cache, sensor::SampleBlock&& block, const std::shared_ptr<ReadSpares>& spares) {
    const auto channels = static_cast<py::ssize_t>(block.channelNames.size());
    const auto& labels = cache.labels_of(block.kind, block.channelNames, block.units);
    const double rate = block.sampleRate;
    const uint64_t dropped = block.droppedSamples;
    auto lent = std::make_shared<LentBlock>(std::move(block), spares);
    py::dict out = dict_for(7);
    put(out, cache.data, float64_numpy_by_channel(lent, lent->block.values, channels));
    put(out, cache.timestamps, float64_numpy(lent, lent->block.timestamps));
    put(out, cache.lost, bool_numpy(lent, lent->block.lost));
    put(out, cache.channel_names, list_copy(labels.py_names));
    put(out, cache.units, list_copy(labels.py_units));
    put(out, cache.rate, py::float_(rate));
    put(out, cache.dropped, py::int_(dropped));
    return out;
}

// Both hold the GIL: the drain waits at most for the data thread's append of one message (which
// never takes the GIL), and giving the GIL away would cost more than the drain itself.
py::dict read_samples(DeviceSession& session) {
    const auto spares = ReadSpares::of(session);
    sensor::SampleBlocks blocks = spares->take_all();
    session.readSamples(blocks);
    ReadCache& cache = ReadCache::get();
    py::dict out = dict_for(static_cast<py::ssize_t>(blocks.size()));
    for (auto& [kind, block] : blocks) put(out, kind_object(kind), block_dict(cache, std::move(block), spares));
    return out;
}

// read(kind): that kind's block alone, None when it has nothing new; read(): every kind's.
py::object read(DeviceSession& session, const py::object& kind) {
    if (kind.is_none()) return read_samples(session);
    // The argument is checked here, not by pybind11: a wrong one is the caller's TypeError.
    if (!py::isinstance<sensor::SignalKind>(kind))
        throw py::type_error(std::string("read(kind): kind must be a kelvana.SignalKind, not ") +
                             Py_TYPE(kind.ptr())->tp_name);
    const auto k = kind.cast<sensor::SignalKind>();
    const auto spares = ReadSpares::of(session);
    sensor::SampleBlock block = spares->take(k);
    if (!session.readSamples(k, block)) {
        spares->keep(k, std::move(block));
        return py::none();
    }
    return block_dict(ReadCache::get(), std::move(block), spares);
}

// Starts the stream on entry and stops it on leaving, however the block ends.
struct StreamScope {
    DeviceSessionPtr session;
};

// A callback's argument as Python gets it: batches as a fresh list of fresh batch views (each
// holds its batch, so the kit reuses none of them while Python keeps it), the rest as pybind11
// casts them.
py::object argument(const std::vector<sensor::SignalBatchPtr>& batches) {
    const auto n = static_cast<py::ssize_t>(batches.size());
    PyObject* list = PyList_New(n);
    if (!list) throw py::error_already_set();
    auto out = py::reinterpret_steal<py::object>(list);
    for (py::ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list, i, py::cast(BatchView(batches[static_cast<size_t>(i)])).release().ptr());
    return out;
}
template <typename T>
py::object argument(const T& value) {
    return py::cast(value);
}

// Calls `fn(args...)` through the interpreter's vector call (no argument tuple).
template <typename... Objects>
void call_python(const py::object& fn, const Objects&... args) {
    PyObject* argv[] = {args.ptr()...};
    PyObject* result = PyObject_Vectorcall(fn.ptr(), argv, sizeof...(Objects), nullptr);
    if (!result) throw py::error_already_set();
    Py_DECREF(result);
}

// Binds setter `name`: its Python callable (None clears it) gets the session, then the
// callback's own arguments; an exception in it is logged under the callback's name ("onX").
template <typename... Args>
void def_callback_setter(py::class_<DeviceSession, DeviceSessionPtr>& c, const char* name,
                         void (DeviceSession::*setter)(std::function<void(DeviceSession&, Args...)>)) {
    c.def(name, [setter, where = "o" + std::string(name + 4)](DeviceSession& s, const py::object& fn) {
        auto cb = callback_of(fn);
        if (!cb) return (s.*setter)({});
        (s.*setter)([cb, where](DeviceSession& session, Args... args) {
            cb->call(where.c_str(), [&](const py::object& f) { call_python(f, self_of(session), argument(args)...); });
        });
    });
}

void bind_callbacks(py::class_<DeviceSession, DeviceSessionPtr>& c) {
    def_callback_setter(c, "setOnStateChanged", &DeviceSession::setOnStateChanged);
    def_callback_setter(c, "setOnErrorCallback", &DeviceSession::setOnErrorCallback);
    def_callback_setter(c, "setOnDataCallback", &DeviceSession::setOnDataCallback);
    def_callback_setter(c, "setOnPowerChanged", &DeviceSession::setOnPowerChanged);
    def_callback_setter(c, "setOnDeviceInfoUpdate", &DeviceSession::setOnDeviceInfoUpdate);
    def_callback_setter(c, "setOnDataTransferStateChange", &DeviceSession::setOnDataTransferStateChange);
    // Two forms, as in C++: fn(session, restore) -> bool decides; with with_answer=True,
    // fn(session, restore, answer) calls answer(handled) once, from any thread, at any time.
    c.def(
        "setOnAutoReconnect",
        [](DeviceSession& s, const py::object& fn, bool with_answer) {
            auto cb = callback_of(fn);
            if (!cb) return s.setOnAutoReconnect(nullptr);
            if (with_answer) {
                s.setOnAutoReconnect(DeviceSession::AutoReconnectWithAnswer(
                    [cb](DeviceSession& session, bool restore, DeviceSession::AutoReconnectAnswer answer) {
                        cb->call("onAutoReconnect", [&](const py::object& fn) {
                            fn(self_of(session), restore, py::cpp_function([answer](bool handled) {
                                   py::gil_scoped_release release;
                                   answer(handled);
                               }));
                        });
                    }));
            } else {
                s.setOnAutoReconnect(DeviceSession::AutoReconnectDecision([cb](DeviceSession& session, bool restore) {
                    bool handled = false;
                    cb->call("onAutoReconnect", [&](const py::object& fn) {
                        handled = static_cast<bool>(py::bool_(fn(self_of(session), restore)));
                    });
                    return handled;
                }));
            }
        },
        py::arg("callback"), py::arg("with_answer") = false);
}

}  // namespace

void bind_session(py::module_& m) {
    py::class_<DeviceSession, DeviceSessionPtr> c(m, "DeviceSession");
    c.def("deviceState", &DeviceSession::deviceState)
        .def("isReady", &DeviceSession::isReady)
        .def("hasInited", &DeviceSession::hasInited)
        .def("isDataTransfering", &DeviceSession::isDataTransfering)
        .def("BLEDevice", &DeviceSession::BLEDevice)
        .def("getBatteryLevel", &DeviceSession::getBatteryLevel)
        .def("getDeviceInfo", &DeviceSession::getDeviceInfo)
        .def("autoReconnect", &DeviceSession::autoReconnect)
        .def("setAutoReconnect", &DeviceSession::setAutoReconnect, py::arg("enabled"))
        .def("log", [](DeviceSession& s, const std::string& message, const std::string& level) { s.log(message, level); },
             py::arg("message"), py::arg("level") = "I")
        .def("__repr__", [](DeviceSession& s) {
            return "DeviceSession(" + s.BLEDevice().Address + ", " + std::string(sensor::name(s.deviceState())) + ")";
        });

    // The waiting operations: None when the kit gave no result, as in C++.
    const auto waiting = [&](const char* name, auto op) {
        c.def(name, [op](const DeviceSessionPtr& s) { return run_interruptibly([s, op] { return op(*s); }); });
    };
    waiting("connect", [](DeviceSession& s) { return s.connect(); });
    waiting("disconnect", [](DeviceSession& s) { return s.disconnect(); });
    waiting("startDataNotification", [](DeviceSession& s) { return s.startDataNotification(); });
    waiting("stopDataNotification", [](DeviceSession& s) { return s.stopDataNotification(); });
    c.def(
        "init",
        [](const DeviceSessionPtr& s, int packageSampleCount, int powerRefreshInterval) {
            return run_interruptibly([=] { return s->init(packageSampleCount, powerRefreshInterval); });
        },
        py::arg("packageSampleCount"), py::arg("powerRefreshInterval"));
    c.def(
        "setParam",
        [](const DeviceSessionPtr& s, const std::string& key, const py::object& value) {
            // A bool is sent as "True" / "False", as the C++ overload for bool does.
            const std::string text = py::isinstance<py::bool_>(value) ? (value.cast<bool>() ? "True" : "False")
                                                                      : py::str(value).cast<std::string>();
            return run_interruptibly([=] { return s->setParam(key, text); });
        },
        py::arg("key"), py::arg("value"));
    c.def(
        "getParam",
        [](const DeviceSessionPtr& s, const std::string& key) { return run_interruptibly([=] { return s->getParam(key); }); },
        py::arg("key"));

    bind_callbacks(c);

    // ---- pull ---------------------------------------------------------------------------------
    c.def(
         "setSampleBufferSeconds",
         [](DeviceSession& s, double seconds) {
             // 0 switches the buffer off, as in C++; a negative or NaN length, which C++ takes as
             // off too, and one beyond the kit's bound (infinity included) are no one's intent.
             if (!(seconds >= 0 && seconds <= kMaxReadSeconds))
                 throw py::value_error("setSampleBufferSeconds: seconds must be 0 (off) up to " +
                                       py::repr(py::float_(kMaxReadSeconds)).cast<std::string>() + ", not " +
                                       py::repr(py::float_(seconds)).cast<std::string>());
             s.setSampleBufferSeconds(seconds);
         },
         py::arg("seconds"))
        .def("sampleBufferSeconds", &DeviceSession::sampleBufferSeconds);
    // One function for both forms: pybind11 tries overloads in turn, and the failed try of the
    // other form cost a tenth of a read.
    const char* read_doc =
        "read(): drains the sample buffer: {SignalKind: {'data': channels x samples float64, 'timestamps', 'lost', "
        "'channel_names', 'units', 'rate', 'dropped'}} of what arrived since the previous read.\n"
        "read(kind): drains that kind's samples alone, leaving the other kinds held: its {'data', 'timestamps', ...} "
        "as above, or None when it has nothing new.";
    for (const char* name : {"read", "readSamples"})
        c.def(name, &read, py::arg("kind") = py::none(), read_doc);

    py::class_<StreamScope>(m, "_StreamScope")
        .def("__enter__",
             [](StreamScope& scope) {
                 auto started = run_interruptibly([s = scope.session] { return s->startDataNotification(); });
                 if (started != true) throw std::runtime_error("startDataNotification failed");
                 return scope.session;
             })
        .def("__exit__", [](StreamScope& scope, const py::object&, const py::object&, const py::object&) {
            run_interruptibly([s = scope.session] { return s->stopDataNotification(); });
            return false;  // an exception of the block goes on
        });
    c.def("stream", [](const DeviceSessionPtr& s) { return StreamScope{s}; },
          "with session.stream(): starts the data on entry and stops it on leaving.");
}

}  // namespace kelvana_python
