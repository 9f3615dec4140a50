#pragma once
// The worker's answer to a terminate request: every registered flush step runs (capture
// writers close their files), every log file is flushed and closed, and only then does the
// process end. Linux: the request is SIGTERM or SIGHUP, the status 128 + the signal number;
// SIGINT (a terminal's Ctrl-C, meant for the application) is ignored. Windows, which has no
// such signals: the request is the event the application lets the worker inherit
// (watch_terminate_event, status kExitOnTerminateRequest), or the console closing or the
// session ending (kExitOnConsoleClose); the console's Ctrl-C and Ctrl-Break are ignored.
#include <cstdint>
#include <functional>

namespace sensor {

// Call on the main thread before any other thread exists, so that every later thread
// inherits the blocked signals and only the watcher thread receives them.
void install_termination_flush();
#ifdef _WIN32
// Starts the thread that waits for the application's terminate event (its handle value, as
// inherited); 0: none.
void watch_terminate_event(std::uintptr_t event);
#endif

// Called by the thread that ends the process normally, before anything is torn down (before
// main returns, exit or _exit). From then on a terminate signal changes nothing: the steps'
// owners may be going and the end under way closes the logs itself. If a signal's flush
// started first, this never returns: that flush ends the process.
void begin_normal_end();

// Adds a step to run before the process ends on a terminate signal (a capture writer
// registers its close while its file is open). Any thread. Returns the step's id.
int add_termination_flush(std::function<void()> step);
// Removes a step (its owner closed normally). Unknown ids are ignored.
void remove_termination_flush(int id);
// The step that runs after all the others (the worker's channels, so that what the others
// publish still goes); replaces an earlier one.
void set_last_termination_flush(std::function<void()> step);

}  // namespace sensor
