// Which radio the kit takes: the simulation when asked for, BlueZ when it offers an
// adapter, else none.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ble/platform/platform_radio.h"
#include "ble/sim/scenario.h"
#include "tests/ble/bluez/mock_bluez.h"

namespace {

// The environment belongs to the whole process, so what one test changes would leak into the next.
// The fixture saves both variables and clears the scenario, since one inherited from the shell
// would otherwise choose the simulation in the BlueZ tests.
class PlatformRadio : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* s = std::getenv(ble::sim::kScenarioEnv)) saved_scenario = s;
        // Copied into a string at once: the pointer from getenv may not survive a later setenv of
        // the same name.
        if (const char* b = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_bus = b;
        ::unsetenv(ble::sim::kScenarioEnv);
    }
    void TearDown() override {
        restore(ble::sim::kScenarioEnv, saved_scenario);
        restore("DBUS_SYSTEM_BUS_ADDRESS", saved_bus);
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }

    // An empty optional means the variable was unset, which restore() keeps apart from one set to
    // an empty text.
    std::optional<std::string> saved_scenario;
    std::optional<std::string> saved_bus;
};

TEST_F(PlatformRadio, TheSimulationWinsWhenItsScenarioIsSet) {
    bluez_test::MockBluez().add_own_adapter();  // a radio that is there but not wanted
    ::setenv(ble::sim::kScenarioEnv, "empty", 1);
    const auto radio = ble::platform_radio();
    EXPECT_EQ(radio.kind, ble::RadioKind::simulated);
    EXPECT_EQ(radio.detail, "empty");
    ASSERT_NE(radio.central, nullptr);
}

TEST_F(PlatformRadio, BluezWhenTheSystemBusOffersAnAdapter) {
    bluez_test::MockBluez().add_own_adapter();
    const auto radio = ble::platform_radio();
    EXPECT_EQ(radio.kind, ble::RadioKind::bluez);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(radio.central, nullptr);
    EXPECT_EQ(radio.central->backend_name(), "rudiz");
}

TEST_F(PlatformRadio, NoRadioWithoutASystemBus) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvana-test-bus", 1);
    // The socket path does not exist, so no bus can be reached. The result still carries a
    // central, and detail must hold some text.
    const auto radio = ble::platform_radio();
    EXPECT_EQ(radio.kind, ble::RadioKind::none);
    ASSERT_NE(radio.central, nullptr);
    EXPECT_EQ(radio.central->backend_name(), "rudiz");
    EXPECT_FALSE(radio.detail.empty());
}

}  // namespace
