#pragma once
// Which backend serves the worker: the native one (no pool) or the USB dongle one (a
// pool). Chosen once at worker start from the environment and the dongles present; a
// worker that started native switches once, one way, when the first dongle arrives.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sensor/dongle/usb_radio_pool/bumble_backend.h"
#include "sensor/dongle/usb_radio_pool/dongle_discovery.h"

namespace sensor::usb_radio_pool {

inline constexpr const char* BACKEND_ENV = "KELVANA_BLE_BACKEND";
inline constexpr const char* TRANSPORT_ENV = "KELVANA_BUMBLE_TRANSPORT";

// What the choice reads of the machine; `system()` gives the real ones.
struct BackendEnvironment {
    // The value of an environment variable; none when unset.
    std::function<std::optional<std::string>(const char* name)> getenv;
    // Why the user-space host cannot be used; none when it can. It is built into the kit,
    // so the real answer is always none; tests stand in for a kit built without it.
    std::function<std::optional<std::string>()> stack_unavailable;
    // USB dongle detection with its default arguments.
    std::function<std::vector<std::string>()> detect;

    static BackendEnvironment system();
};

// KELVANA_BLE_BACKEND trimmed and lower-cased (empty when unset).
std::string backend_env_value(const BackendEnvironment& env);
// KELVANA_BUMBLE_TRANSPORT trimmed, case kept (empty when unset).
std::string transport_env_value(const BackendEnvironment& env);

// The choice `resolve_bumble_backend` makes, without making it: the transports the USB
// dongle backend would serve (empty: the native backend serves), and the warnings the
// choice logs. Reads the environment and detects dongles; changes nothing.
struct BackendPlan {
    std::vector<std::string> dongle_specs;
    std::vector<std::string> warnings;
};
BackendPlan plan_backend(const BackendEnvironment& env = BackendEnvironment::system());

std::shared_ptr<BumbleBackend> resolve_bumble_backend(const BackendEnvironment& env = BackendEnvironment::system());
// The run-time switch: a pool over `transport_specs` (the caller's latest, non-empty
// enumeration), or none when the user-space host cannot be used.
std::shared_ptr<BumbleBackend> create_runtime_backend(const std::vector<std::string>& transport_specs,
                                                      const BackendEnvironment& env = BackendEnvironment::system());

// Sets up what the user-space backend needs of the process, once (older USB specs
// rewritten at every open, the bridge of the host's log records into the kit's logs);
// later calls do nothing.
void _apply_bumble_patches();
bool patches_applied();

namespace test_hooks {
// What `_apply_bumble_patches` runs; tests make it fail. Null restores the default.
void set_bumble_patch_steps_for_tests(std::function<void()> steps);
void reset_patches_applied_for_tests();
}  // namespace test_hooks

}  // namespace sensor::usb_radio_pool
