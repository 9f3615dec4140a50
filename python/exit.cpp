// Shut-down at interpreter exit, and the gate that keeps kit threads out of Python from then on.
//
// The kit's threads call Python callbacks at any time; an interpreter that finalises while
// one of them waits for the GIL would hang or crash the process. So an atexit handler, which
// runs while Python is still whole: closes the gate, drops every Python callback the module
// gave the kit, waits for the callbacks still running, and terminates the hub (which stops
// and disconnects the open sessions and the worker) with the GIL released.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "binding.h"
#include "kelvana/device_hub.h"
#include "kelvana/trace_log.h"

namespace kelvana_python {

namespace {

// Every callback passes the gate twice, on all data threads at once: the way through is two
// atomic steps; the mutex serves shut-down's wait alone. (Both sides write one variable, then
// read the other's, in sequentially consistent order, so a thread that enters after shut-down
// looked at `inside` sees `closing` and turns back.)
std::mutex gate_mutex;
std::condition_variable gate_changed;
std::atomic<bool> closing{false};
std::atomic<int> inside{0};

std::mutex sessions_mutex;
std::vector<std::weak_ptr<sensor::DeviceSession>> sessions_seen;
std::atomic<bool> hub_used{false};

// Drops the Python callbacks of every session Python saw, and the hub's.
void drop_python_callbacks() {
    std::vector<std::weak_ptr<sensor::DeviceSession>> seen;
    {
        std::lock_guard lock(sessions_mutex);
        seen = sessions_seen;
    }
    for (const auto& weak : seen) {
        auto session = weak.lock();
        if (!session) continue;
        session->setOnStateChanged({});
        session->setOnErrorCallback({});
        session->setOnDataCallback({});
        session->setOnPowerChanged({});
        session->setOnDeviceInfoUpdate({});
        session->setOnDataTransferStateChange({});
        session->setOnAutoReconnect(nullptr);
    }
    if (hub_used.load()) {
        sensor::DeviceHub::instance().setOnDeviceFoundCallback({});
        sensor::DeviceHub::instance().setOnEnableCallback({});
    }
}

void shut_down_at_exit() {
    {
        py::gil_scoped_release release;
        std::unique_lock lock(gate_mutex);
        closing.store(true);
        // A callback that never returns would hold the exit: it gets a few seconds.
        gate_changed.wait_for(lock, std::chrono::seconds(5), [] { return inside.load() == 0; });
    }
    drop_python_callbacks();  // GIL held: the callables are released here, once
    if (!hub_used.load()) return;
    py::gil_scoped_release release;
    try {
        sensor::DeviceHub::instance().terminate();
    } catch (const std::exception& error) {
        sensor::TraceLog::e("Python", std::string("terminate at exit failed: ") + error.what());
    }
}

}  // namespace

bool enter_python() {
    inside.fetch_add(1);
    if (!closing.load()) return true;
    leave_python();
    return false;
}

void leave_python() {
    if (inside.fetch_sub(1) != 1 || !closing.load()) return;
    std::lock_guard lock(gate_mutex);  // not between shut-down's look and its wait
    gate_changed.notify_all();
}

PyCallback::~PyCallback() {
    // Shutting down: the interpreter frees it, or nobody needs to.
    with_python_unless_shutting_down([this] { delete _fn; });
}

std::shared_ptr<PyCallback> callback_of(const py::object& fn) {
    if (fn.is_none()) return nullptr;
    if (!PyCallable_Check(fn.ptr())) throw py::type_error("a callback must be callable or None");
    return std::make_shared<PyCallback>(fn);
}

void report_callback_error(const char* where, const std::string& text) {
    sensor::TraceLog::e("Python", std::string("Error in the Python callback ") + where + ": " + text);
}

void report_callback_error(const char* where, py::error_already_set& error) {
    report_callback_error(where, std::string(error.what()));
    error.discard_as_unraisable(where);
}

py::object session_object(const sensor::DeviceSessionPtr& session) {
    if (!session) return py::none();
    bool first = false;
    {
        std::lock_guard lock(sessions_mutex);
        const bool known = std::any_of(sessions_seen.begin(), sessions_seen.end(),
                                       [&](const auto& weak) { return weak.lock() == session; });
        if (!known) {
            sessions_seen.push_back(session);
            first = true;
        }
    }
    if (first && session->sampleBufferSeconds() <= 0) session->setSampleBufferSeconds(kDefaultReadSeconds);
    return py::cast(session);
}

void note_hub_used() { hub_used.store(true); }

void bind_exit(py::module_& m) {
    py::module_::import("atexit").attr("register")(py::cpp_function(&shut_down_at_exit));
}

}  // namespace kelvana_python
