// A terminate request on Windows, which has no SIGTERM: the event the application lets the
// worker inherit, set; or the worker's console closing, or the session ending.
#include "sensor/worker/radio_worker/termination_flush.h"

#include <windows.h>

#include <thread>

#include "sensor/base/common_tools/daemon_thread.h"
#include "sensor/channel/worker_queues/worker_process.h"
#include "sensor/worker/radio_worker/termination_flush_internal.h"

namespace sensor {
namespace {
using termination_detail::claim_ending;
using termination_detail::Ending;

[[noreturn]] void wait_for_the_end() {
    for (;;) ::Sleep(INFINITE);
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            // The console's interrupt reaches every process on it, this worker too. It is the
            // application's to answer: ended here, the worker would take the application's
            // devices and captures down before it could close them.
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The console or the session goes (a hang-up): the process ends once this returns,
            // so it returns only through the flush's own end, or the normal end's.
            if (claim_ending(Ending::request)) termination_detail::flush_and_exit(kExitOnConsoleClose);
            wait_for_the_end();
        default:
            return FALSE;  // a logoff reaches only services: theirs to decide
    }
}
}  // namespace

void install_termination_flush() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

void watch_terminate_event(std::uintptr_t event) {
    if (event == 0) return;
    // Detached on purpose, as the Linux signal watcher: it waits as long as the process lives.
    std::thread([handle = reinterpret_cast<HANDLE>(event)] {
        set_this_thread_name("worker_terminate");
        if (::WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0) return;
        // Set while the process already ends normally (the proxy asks once its grace period is
        // over): that end closes the logs itself and sets the status.
        if (claim_ending(Ending::request)) termination_detail::flush_and_exit(kExitOnTerminateRequest);
    }).detach();
}

void begin_normal_end() {
    if (claim_ending(Ending::normal)) return;
    // A request's flush is under way and ends the process: nothing may be torn down under it.
    wait_for_the_end();
}

}  // namespace sensor
