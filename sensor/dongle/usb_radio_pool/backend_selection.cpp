/*
 * Decides whether scanning uses USB dongles or the native stack, and prepares the process once for
 * the dongle stack. plan_backend decides through the functions in BackendEnvironment and only
 * collects warnings; resolve_bumble_backend logs them and builds the backend, or returns null for
 * the native path. create_runtime_backend skips the plan because its caller brings the specs. Both
 * apply the patches before building a backend, so the spec rewrite is set up before that backend
 * can open a dongle.
 */
#include "sensor/dongle/usb_radio_pool/backend_selection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "kelvana/trace_log.h"
#include "sensor/dongle/usb_radio_pool/stack_log_bridge.h"
#include "sensor/dongle/usb_radio_pool/legacy_transport_translation.h"
#include "sensor/dongle/usb_radio_pool/usb_ids.h"

namespace sensor::usb_radio_pool {
namespace {

std::string trimmed(std::string text) {
    // The unsigned char parameter matters: isspace is undefined for negative char values, which
    // octets above 0x7F can be.
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    // base() of the reverse search points one past the last non-blank, so " usb:0 " becomes
    // "usb:0". All-blank text is already empty after the first erase, and this one then removes
    // nothing.
    text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
    return text;
}

std::atomic<bool> g_patches_applied{false};
std::mutex g_patch_steps_mu;
std::function<void()>& patch_steps_override() {
    static auto* steps = new std::function<void()>();
    return *steps;
}

// The host's own corrections are how it behaves, not run-time changes; what remains to
// set up per process is the rewrite of older USB specs at every open and the bridge of
// its log records.
void default_patch_steps() {
    _patch_bumble_usb_spec_resolution();
    _patch_bumble_logging();
}

std::vector<std::string> specs_from_environment(const BackendEnvironment& env) {
    const std::string fixed = transport_env_value(env);
    // A fixed transport replaces detection altogether and is kept as one spec; it is not split at
    // commas.
    if (!fixed.empty()) return {fixed};
    return env.detect ? env.detect() : std::vector<std::string>{};
}

}  // namespace

BackendEnvironment BackendEnvironment::system() {
    BackendEnvironment env;
    env.getenv = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // Copied at once, because a later change to the environment may invalidate the pointer.
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    // Reports nothing missing, so with this environment the "not installed" branches are not
    // taken.
    env.stack_unavailable = []() -> std::optional<std::string> { return std::nullopt; };
    env.detect = [] { return detect_usb_dongle_specs(); };
    return env;
}

std::string backend_env_value(const BackendEnvironment& env) {
    // A missing accessor, an unset variable and a blank value all give "", which plan_backend
    // treats as automatic choice.
    std::string value = trimmed(env.getenv ? env.getenv(BACKEND_ENV).value_or("") : "");
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value;
}

std::string transport_env_value(const BackendEnvironment& env) {
    // Unlike the backend name, the case is kept, since a spec can hold a path such as a unix
    // socket's.
    return trimmed(env.getenv ? env.getenv(TRANSPORT_ENV).value_or("") : "");
}

// Empty dongle_specs in the result stand for the native stack. "rudiz" asks for that outright and
// gets no warning, while an unknown value such as "foo" adds one and carries on as if unset.
BackendPlan plan_backend(const BackendEnvironment& env) {
    BackendPlan plan;
    const std::string backend = backend_env_value(env);
    if (backend == "rudiz") return plan;
    if (!backend.empty() && backend != "bumble")
        plan.warnings.push_back(std::string("Unknown ") + BACKEND_ENV + "=" + backend + ", fallback to auto");
    if (auto missing = env.stack_unavailable ? env.stack_unavailable() : std::nullopt) {
        plan.warnings.push_back("rudiz_bumble/bumble not installed, use native bleak: " + *missing);
        return plan;
    }
    plan.dongle_specs = specs_from_environment(env);
    if (plan.dongle_specs.empty()) plan.warnings.push_back("No USB Bluetooth dongle detected, use native bleak");
    return plan;
}

std::shared_ptr<BumbleBackend> resolve_bumble_backend(const BackendEnvironment& env) {
    const BackendPlan plan = plan_backend(env);
    for (const auto& warning : plan.warnings) TraceLog::w(TAG, warning);
    if (plan.dongle_specs.empty()) return nullptr;
    // Reached only with at least one spec, so choosing the native stack here leaves the patches
    // unapplied.
    _apply_bumble_patches();
    TraceLog::i(TAG, "Use rudiz_bumble backend, transports=" + spec_list_text(plan.dongle_specs));
    return std::make_shared<BumbleBackend>(plan.dongle_specs);
}

// The specs are used as given, without consulting either environment variable. Null means that the
// stack is unavailable.
std::shared_ptr<BumbleBackend> create_runtime_backend(const std::vector<std::string>& transport_specs,
                                                      const BackendEnvironment& env) {
    if (auto missing = env.stack_unavailable ? env.stack_unavailable() : std::nullopt) {
        TraceLog::w(TAG, "rudiz_bumble/bumble not installed, cannot switch backend: " + *missing);
        return nullptr;
    }
    _apply_bumble_patches();
    TraceLog::i(TAG, "Hotplug: switch to rudiz_bumble backend, transports=" + spec_list_text(transport_specs));
    return std::make_shared<BumbleBackend>(transport_specs);
}

void _apply_bumble_patches() {
    // exchange sets the flag and returns its old value in one step, so of several threads arriving
    // together only one runs the steps.
    if (g_patches_applied.exchange(true)) return;
    std::function<void()> steps;
    {
        std::lock_guard lock(g_patch_steps_mu);
        // Copied so that the steps run without the lock and may themselves use the hook that sets
        // them.
        steps = patch_steps_override();
    }
    try {
        if (steps) steps();
        else default_patch_steps();
    } catch (const std::exception& e) {
        // A failure is logged and goes no further, so the caller still builds its backend; the
        // flag stays set and the steps are not tried again.
        TraceLog::w(TAG, std::string("bumble patches failed: ") + e.what());
    }
}

bool patches_applied() { return g_patches_applied.load(); }

namespace test_hooks {
void set_bumble_patch_steps_for_tests(std::function<void()> steps) {
    std::lock_guard lock(g_patch_steps_mu);
    // Takes effect only when the applied flag is clear, so a test that follows an earlier
    // application must reset the flag too. An empty function brings back the default steps.
    patch_steps_override() = std::move(steps);
}
void reset_patches_applied_for_tests() { g_patches_applied.store(false); }
}  // namespace test_hooks

}  // namespace sensor::usb_radio_pool
