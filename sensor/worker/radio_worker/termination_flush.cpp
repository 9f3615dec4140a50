// The steps run before the worker ends on a terminate request, whatever the system's way of
// asking (termination_flush_posix.cpp, termination_flush_windows.cpp).
#include "sensor/worker/radio_worker/termination_flush.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "kelvana/trace_log.h"
#include "sensor/worker/radio_worker/termination_flush_internal.h"

namespace sensor {
namespace {
using termination_detail::Ending;

struct Steps {
    std::mutex mutex;
    int next_id = 1;
    std::map<int, std::function<void()>> steps;  // run in registration order
    std::function<void()> last;
    Ending ending = Ending::none;
};

// Never destroyed: the watcher thread may use it while the process ends.
Steps& steps() {
    static Steps* s = new Steps;
    return *s;
}

void run_guarded(const std::function<void()>& step) {
    try {
        step();
    } catch (...) {
        TraceLog::exception("RadioWorker", "Unexpected error");
    }
}
}  // namespace

namespace termination_detail {

bool claim_ending(Ending how) {
    std::lock_guard lock(steps().mutex);
    if (steps().ending == Ending::none) steps().ending = how;
    return steps().ending == how;
}

void flush_and_exit(int status) {
    std::vector<std::function<void()>> to_run;
    std::function<void()> last;
    {
        std::lock_guard lock(steps().mutex);
        for (auto& [id, step] : steps().steps) to_run.push_back(step);
        last = steps().last;
    }
    for (auto& step : to_run) run_guarded(step);
    if (last) run_guarded(last);
    TraceLog::stop();
    std::_Exit(status);
}

}  // namespace termination_detail

int add_termination_flush(std::function<void()> step) {
    std::lock_guard lock(steps().mutex);
    const int id = steps().next_id++;
    steps().steps.emplace(id, std::move(step));
    return id;
}

void remove_termination_flush(int id) {
    std::lock_guard lock(steps().mutex);
    steps().steps.erase(id);
}

void set_last_termination_flush(std::function<void()> step) {
    std::lock_guard lock(steps().mutex);
    steps().last = std::move(step);
}

}  // namespace sensor
