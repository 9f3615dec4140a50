/*
 * Checks how the Bluetooth backend is chosen from two environment variables, the availability of
 * the host stack and the dongles found. A fake machine supplies these inputs through callbacks,
 * and the result is either a radio pool or null, which stands for the native backend. Building a
 * pool also runs a set of corrections once per process; that state is global, so the fixture
 * resets it around each test. Captured log lines confirm the reason for a choice.
 */
#include <gtest/gtest.h>

#include <map>

#include "sensor/dongle/usb_radio_pool/backend_selection.h"
#include "tests/dongle/usb_radio_pool/log_capture.h"

namespace sensor::usb_radio_pool {
namespace {

using testing::LogCapture;
using Specs = std::vector<std::string>;

// The callbacks made by env() hold a pointer to this object. It must outlive the environment, and
// changes to its fields show up in later calls.
struct Machine {
    std::map<std::string, std::string> vars;
    std::optional<std::string> stack_missing;
    Specs dongles;
    int detections = 0;

    BackendEnvironment env() {
        BackendEnvironment e;
        e.getenv = [this](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            // An unset variable is reported as absent, distinct from one that is set but empty.
            return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        e.stack_unavailable = [this] { return stack_missing; };
        e.detect = [this] {
            ++detections;
            return dongles;
        };
        return e;
    }
};

class BackendSelection : public ::testing::Test {
protected:
    // Swaps the real corrections for a counter and forgets earlier runs, so a test starts as a
    // fresh process would.
    void SetUp() override {
        test_hooks::reset_patches_applied_for_tests();
        test_hooks::set_bumble_patch_steps_for_tests([this] { ++patch_runs; });
    }
    // Removes the counting step, which points at this fixture, before the fixture is destroyed.
    void TearDown() override {
        test_hooks::set_bumble_patch_steps_for_tests(nullptr);
        test_hooks::reset_patches_applied_for_tests();
    }
    int patch_runs = 0;
};

struct Case {
    const char* what;
    std::optional<std::string> backend_env;
    std::optional<std::string> transport_env;
    std::optional<std::string> stack_missing;
    Specs dongles;
    std::optional<Specs> pool;  // none: the native backend
    Specs warnings;
    bool detects;
};

TEST_F(BackendSelection, ChoiceFollowsEnvironmentStackAndDongles) {
    // The backend value is trimmed and lower-cased: "  RuDiZ " selects rudiz, and " AUTO " is
    // reported as "auto". The transport value is only trimmed, so "usb:10D7:B012" keeps its
    // capitals. A missing stack outranks even a fixed transport, and detection runs only when
    // neither of these nor rudiz has settled the choice.
    const Case cases[] = {
        {"rudiz in any case and blanks", "  RuDiZ ", std::nullopt, std::nullopt, {"usb:1-1"}, std::nullopt, {}, false},
        {"unset with a dongle", std::nullopt, std::nullopt, std::nullopt, {"usb:1-1", "usb:1-2"},
         Specs{"usb:1-1", "usb:1-2"}, {}, true},
        {"Bumble is automatic", "Bumble", std::nullopt, std::nullopt, {}, std::nullopt,
         {"No USB Bluetooth dongle detected, use native bleak"}, true},
        {"white space only counts as empty", "   ", std::nullopt, std::nullopt, {"usb:1-1"}, Specs{"usb:1-1"}, {}, true},
        {"unknown value warns then chooses", " AUTO ", std::nullopt, std::nullopt, {"usb:2-1"}, Specs{"usb:2-1"},
         {"Unknown KELVANA_BLE_BACKEND=auto, fallback to auto"}, true},
        {"fixed transport, no detection", std::nullopt, "  usb:10D7:B012 ", std::nullopt, {}, Specs{"usb:10D7:B012"}, {},
         false},
        {"stack missing comes first", std::nullopt, "usb:0", "no host", {"usb:1-1"}, std::nullopt,
         {"rudiz_bumble/bumble not installed, use native bleak: no host"}, false},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        // SetUp runs once for the whole table, so without this reset a pool from an earlier case
        // would make patches_applied() true in later ones.
        test_hooks::reset_patches_applied_for_tests();
        Machine m;
        if (c.backend_env) m.vars[BACKEND_ENV] = *c.backend_env;
        if (c.transport_env) m.vars[TRANSPORT_ENV] = *c.transport_env;
        m.stack_missing = c.stack_missing;
        m.dongles = c.dongles;
        auto pool = resolve_bumble_backend(m.env());
        ASSERT_EQ(pool != nullptr, c.pool.has_value()) << c.what;
        if (pool) {
            EXPECT_EQ(pool->transport_specs(), *c.pool) << c.what;
            EXPECT_EQ(pool->free_count(), c.pool->size()) << c.what;
            EXPECT_TRUE(patches_applied()) << c.what;
            ASSERT_FALSE(logs.lines().empty());
            // The expected text is assembled from at most two specs; a case with a longer pool
            // would need more here.
            EXPECT_EQ(logs.lines().back().second,
                      "Use rudiz_bumble backend, transports=['" + (*c.pool)[0] + (c.pool->size() > 1 ? "', '" + (*c.pool)[1] : "") + "']")
                << c.what;
        } else {
            EXPECT_FALSE(patches_applied()) << c.what;
        }
        EXPECT_EQ(logs.warnings(), c.warnings) << c.what;
        // Shows whether the dongles were looked for at all, which the resulting pool alone would
        // not reveal.
        EXPECT_EQ(m.detections > 0, c.detects) << c.what;
    }
}

TEST_F(BackendSelection, RudizLogsNothingAndAppliesNothing) {
    LogCapture logs;
    Machine m;
    m.vars[BACKEND_ENV] = "rudiz";
    EXPECT_EQ(resolve_bumble_backend(m.env()), nullptr);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(patch_runs, 0);
}

TEST_F(BackendSelection, CorrectionsRunOncePerProcessEvenAfterAFailure) {
    LogCapture logs;
    // Replacing the steps does not clear the "applied" state, so this failing run is the first one
    // counted.
    test_hooks::set_bumble_patch_steps_for_tests([this] {
        ++patch_runs;
        throw std::runtime_error("host refused");
    });
    Machine m;
    m.dongles = {"usb:1-1"};
    auto pool = resolve_bumble_backend(m.env());
    ASSERT_NE(pool, nullptr);  // the pool is built all the same
    EXPECT_EQ(logs.warnings(), Specs{"bumble patches failed: host refused"});
    // A direct call and the runtime switch are two further ways into the corrections. The count
    // staying at 1 shows that a failed run is not retried by either.
    _apply_bumble_patches();
    EXPECT_NE(create_runtime_backend({"usb:1-2"}, m.env()), nullptr);
    EXPECT_EQ(patch_runs, 1);
}

TEST_F(BackendSelection, RuntimeSwitchBuildsAPoolOrWarnsEachTime) {
    Machine m;
    // Set to the value that would rule out a pool, to show that the runtime switch ignores it.
    m.vars[BACKEND_ENV] = "rudiz";  // read by neither the switch nor its caller's decision
    {
        LogCapture logs;
        auto pool = create_runtime_backend({"usb:1-2", "usb:1-3"}, m.env());
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->transport_specs(), (Specs{"usb:1-2", "usb:1-3"}));
        EXPECT_EQ(logs.lines().back().second, "Hotplug: switch to rudiz_bumble backend, transports=['usb:1-2', 'usb:1-3']");
        EXPECT_EQ(patch_runs, 1);
    }
    m.stack_missing = "no host";
    // The second pass shows that the warning is repeated and not suppressed after the first time.
    for (int i = 0; i < 2; ++i) {
        LogCapture logs;
        EXPECT_EQ(create_runtime_backend({"usb:1-2"}, m.env()), nullptr);
        EXPECT_EQ(logs.warnings(), Specs{"rudiz_bumble/bumble not installed, cannot switch backend: no host"});
    }
    // The switch works with the specs it is given and never looks for dongles itself.
    EXPECT_EQ(m.detections, 0);
}

}  // namespace
}  // namespace sensor::usb_radio_pool
