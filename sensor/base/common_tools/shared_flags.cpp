/*
 * Keeps the backend name and the registered dongle check behind one mutex, so threads can read and
 * replace them at any time.
 */
#include "sensor/base/common_tools/shared_flags.h"

#include <mutex>
#include <stdexcept>

namespace sensor::common_tools {
namespace {
std::mutex g_mutex;
std::string& backend_name() {
    static auto* name = new std::string("rudiz");  // never destroyed: late threads may read it
    return *name;
}
DongleSetupCheck& setup_check() {
    static auto* check = new DongleSetupCheck();
    return *check;
}
}  // namespace

// Returns a copy made under the lock, so a later set cannot change the caller's string.
std::string ble_backend_name() {
    std::lock_guard lock(g_mutex);
    return backend_name();
}

void set_ble_backend_name(std::string_view name) {
    std::lock_guard lock(g_mutex);
    backend_name() = std::string(name);
}

void register_dongle_setup_check(DongleSetupCheck check) {
    std::lock_guard lock(g_mutex);
    setup_check() = std::move(check);
}

std::string checkSetupDongle() {
    DongleSetupCheck check;
    {
        // Only the copy happens under the lock: a check that calls back into these functions would
        // otherwise deadlock on the non-recursive mutex.
        std::lock_guard lock(g_mutex);
        check = setup_check();
    }
    if (!check) throw std::logic_error("the dongle setup check is not available in this build");
    return check();
}

}  // namespace sensor::common_tools
