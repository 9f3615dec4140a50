#include "sensor/base/trace_log/process_environment.h"

#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <windows.h>

#include <cwchar>

#include "sensor/base/platform_os/utf8_path.h"
#else
extern char** environ;
#endif

namespace sensor {
namespace {
std::mutex& environment_mutex() {
    static auto* mutex = new std::mutex;  // never destroyed: late threads may still spawn
    return *mutex;
}
}  // namespace

#ifdef _WIN32
// In UTF-16 through the wide calls, so that any value survives; _wputenv_s changes the C
// library's copy (getenv) and the system's (which a started process inherits) together.
void set_environment_variable(std::string_view name, std::string_view value) {
    std::lock_guard lock(environment_mutex());
    ::_wputenv_s(wide_from_utf8(name).c_str(), wide_from_utf8(value).c_str());
}

std::vector<std::string> environment_snapshot() {
    std::lock_guard lock(environment_mutex());
    std::vector<std::string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (!block) return entries;
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) entries.push_back(utf8_from_wide(e));
    ::FreeEnvironmentStringsW(block);
    return entries;
}
#else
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
#endif

}  // namespace sensor
