#include "sensor/base/trace_log/process_environment.h"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace sensor {
namespace {
std::mutex& environment_mutex() {
    static auto* mutex = new std::mutex;  // never destroyed: late threads may still spawn
    return *mutex;
}
}  // namespace

void set_environment_variable(std::string_view name, std::string_view value) {
    std::lock_guard lock(environment_mutex());
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

std::vector<std::string> environment_snapshot() {
    std::lock_guard lock(environment_mutex());
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
    return entries;
}

}  // namespace sensor
