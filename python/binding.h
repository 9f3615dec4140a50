#pragma once
// What the binding's files share: each bind_*.cpp adds one part of the public API to the
// module, and these helpers keep the Python side's rules in one place:
// - every call that waits on the kit runs with the GIL released and ends at Ctrl-C;
// - Python callbacks run on the kit's threads with the GIL held, never after shut-down began;
// - sessions handed to Python are remembered, so the module can stop them at exit.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "kelvana/device_hub.h"
#include "kelvana/device_session.h"
#include "kelvana/signal_kind.h"

namespace kelvana_python {

namespace py = pybind11;

void bind_enums(py::module_& m);
void bind_records(py::module_& m);
void bind_arrays(py::module_& m);
void bind_batch(py::module_& m);
void bind_session(py::module_& m);
void bind_hub(py::module_& m);
void bind_files(py::module_& m, py::class_<sensor::DeviceHub>& hub);
void bind_lsl(py::module_& m);
void bind_exit(py::module_& m);
// Makes every method of the module's classes raise TypeError for None as self (none_self.cpp).
void refuse_none_for_self(py::module_& m);

// ---- waiting on the kit ----------------------------------------------------------------------

// How often a waiting call looks for a pending signal (Ctrl-C ends a call within this).
inline constexpr auto kSignalSlice = std::chrono::milliseconds(100);

// What a wait ends with when its `stop` said so (below).
struct WaitStopped {};

// Waits for `future` with the GIL released, in slices; between them a pending signal's
// handler runs and, when it raises (KeyboardInterrupt), `on_interrupt` runs and the
// exception goes to the caller. `stop`, when given, is asked between the slices too: true
// ends the wait as an interrupt does, with `on_interrupt`, and throws WaitStopped. The GIL is
// held on entry and on return.
template <typename T>
T wait_interruptibly(std::future<T>& future, const std::function<void()>& on_interrupt = {},
                     const std::function<bool()>& stop = {}) {
    for (;;) {
        {
            py::gil_scoped_release release;
            if (future.wait_for(kSignalSlice) == std::future_status::ready) break;
        }
        const bool stopped = stop && stop();
        if (stopped || PyErr_CheckSignals() != 0) {
            if (on_interrupt) {
                py::gil_scoped_release release;
                on_interrupt();
            }
            if (stopped) throw WaitStopped{};
            throw py::error_already_set();
        }
    }
    return future.get();  // ready: returns (or rethrows the kit's exception) at once
}

// Runs `fn` (kit calls only, no Python objects) on a thread of its own and waits for it as
// above. Interrupted, the call goes on to its end in the background.
template <typename F>
auto run_interruptibly(F fn, std::function<void()> on_interrupt = {}, std::function<bool()> stop = {})
    -> decltype(fn()) {
    using T = decltype(fn());
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    std::thread([promise, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                fn();
                promise->set_value();
            } else {
                promise->set_value(fn());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    }).detach();
    return wait_interruptibly(future, on_interrupt, stop);
}

// ---- Python callbacks on the kit's threads -----------------------------------------------------

// A Python callable held by a kit callback. Copies of the kit's std::function share it; the
// last one lets go of the callable with the GIL held, or (once the module shuts down)
// leaves it to the ending interpreter.
class PyCallback {
public:
    explicit PyCallback(py::object fn) : _fn(new py::object(std::move(fn))) {}
    ~PyCallback();
    PyCallback(const PyCallback&) = delete;
    PyCallback& operator=(const PyCallback&) = delete;

    // Runs `invoke(callable)` with the GIL held (it builds the arguments, calls, and reads the
    // result). What it raises is logged (`where` names the callback) and reported to
    // sys.unraisablehook. Once shut-down has begun it does not run.
    template <typename F>
    void call(const char* where, F&& invoke) const;

private:
    py::object* _fn;  // deleted with the GIL held
};

// The GIL for a thread Python did not start, through the interpreter's own API: the thread's
// Python thread state is made on first use and, unless kept, ended again with the last hold.
class HeldGil {
public:
    HeldGil() : _state(PyGILState_Ensure()) {}
    ~HeldGil() { PyGILState_Release(_state); }
    HeldGil(const HeldGil&) = delete;
    HeldGil& operator=(const HeldGil&) = delete;

    // A kit thread keeps the thread state it first got: made afresh for every callback, it
    // would cost an allocation and a mapping of its frame stack each time (most of a callback's
    // cost). It ends with the interpreter.
    void keep_thread_state() const {
        thread_local bool kept = false;
        if (kept) return;
        PyGILState_Ensure();  // never released
        kept = true;
    }

private:
    PyGILState_STATE _state;
};

// The shut-down gate (exit.cpp). A kit thread enters before it takes the GIL for Python and
// leaves afterwards; entering fails once shut-down has begun, and shut-down waits until every
// thread that entered has left.
bool enter_python();
void leave_python();
// Runs `fn` with the GIL held, through the gate; false (without running it) once shut-down
// has begun. For letting go of Python objects from C++ destructors on any thread.
template <typename F>
bool with_python_unless_shutting_down(F&& fn) {
    if (!enter_python()) return false;
    {
        const HeldGil gil;
        fn();
    }
    leave_python();
    return true;
}
// Logs a callback's exception into the kit's common log and reports it to sys.unraisablehook
// (GIL held).
void report_callback_error(const char* where, py::error_already_set& error);
void report_callback_error(const char* where, const std::string& text);

template <typename F>
void PyCallback::call(const char* where, F&& invoke) const {
    if (!enter_python()) return;
    {
        const HeldGil gil;
        gil.keep_thread_state();
        try {
            invoke(static_cast<const py::object&>(*_fn));
        } catch (py::error_already_set& error) {
            report_callback_error(where, error);
        } catch (const std::exception& error) {  // arguments that did not convert
            report_callback_error(where, error.what());
        }
    }
    leave_python();
}

// A callable from Python as a shared handle for kit callbacks; null for None.
std::shared_ptr<PyCallback> callback_of(const py::object& fn);

// The member of kelvana.SignalKind for `kind`: the same object every time, so a callback's
// `batch.kind == SignalKind.X` costs no new instance.
const py::object& kind_object(sensor::SignalKind kind);

// ---- sessions --------------------------------------------------------------------------------

// The session as Python sees it. Every session passes here on its way to Python: the module
// remembers it (to stop it at exit) and switches its sample buffer on the first time
// (kDefaultReadSeconds), so read() has what arrived since.
inline constexpr double kDefaultReadSeconds = 30.0;
// The longest buffer the kit keeps (an hour; the kit bounds a longer one to it).
inline constexpr double kMaxReadSeconds = 3600.0;
py::object session_object(const sensor::DeviceSessionPtr& session);
// The hub was used from Python: shut-down terminates it.
void note_hub_used();

}  // namespace kelvana_python
