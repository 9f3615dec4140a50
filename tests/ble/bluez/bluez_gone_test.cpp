// BlueZ or the system bus going away (a crash or restart) ends every link the kit held, and
// does not take the process with it. Each case runs on a bus of its own, since it stops it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "ble/bluez/bluez_central.h"
#include "sensor/base/common_tools/event_loop.h"
#include "tests/ble/bluez/mock_bluez.h"

namespace {

using namespace std::chrono_literals;
// Upper bound handed to the waits below, so an event that does not come fails the case instead of
// hanging it.
constexpr auto kLimit = 30s;

// Lives for one case: the constructor starts the bus and points this process at it, the destructor
// stops it and deletes its directory. Construct it before anything that connects, since
// connections take the address from the environment variable set here.
struct PrivateBus {
    PrivateBus() {
        static std::atomic<int> counter{0};
        // The pid keeps parallel test processes apart and the counter keeps cases within one
        // process apart: pid 4321 gets ..._4321_0, then ..._4321_1.
        dir = "/tmp/kelvana_bluez_gone_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        if (std::system((std::string(MOCK_BUS_SCRIPT) + " start " + dir).c_str()) != 0)
            throw std::runtime_error("mock bus did not start");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/bus").c_str(), 1);
    }
    ~PrivateBus() {
        (void)std::system((std::string(MOCK_BUS_SCRIPT) + " stop " + dir).c_str());
        // The overload taking an error code reports failure through it instead of throwing out of
        // a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // A missing or unreadable pid file leaves pid at 0, and kill(0, ...) would signal the test's
    // own process group, hence the check.
    void kill_process(const char* which) const {
        pid_t pid = 0;
        std::ifstream(dir + "/" + which + ".pid") >> pid;
        if (pid > 0) ::kill(pid, SIGTERM);
    }
    std::string dir;
};

// One connected client on its own private bus; killing `which` ("mock": BlueZ, "daemon": the
// bus) must end its link once.
void expect_link_lost_once_when(const char* which) {
    PrivateBus bus;
    auto loop = sensor::EventLoop::create("bluez_gone");
    auto loop_thread = sensor::start_loop_thread(loop, "bluez_gone");
    {
        std::string adapter;
        {
            // Scoped so that the mock's own connections are closed before the bus is killed; the
            // adapter and device stay behind in the mock process.
            bluez_test::MockBluez mock;
            adapter = mock.add_own_adapter();
            bluez_test::Gatt profile{bluez_test::GattService(
                "0000aaa0-0000-1000-8000-00805f9b34fb",
                std::vector<bluez_test::GattChar>{bluez_test::GattChar("0000aaa1-0000-1000-8000-00805f9b34fb",
                                                                       std::vector<std::string>{"read", "notify"})})};
            bluez_test::Advertisement adv;
            adv["Name"] = sdbus::Variant(std::string("plain"));
            mock.add_advertiser(adapter, "C0:00:00:00:07:01", adv, profile);
        }
        auto central = ble::bluez::make_bluez_central({adapter, {}});
        ASSERT_NE(central, nullptr);
        auto found = loop->spawn(central->make_scanner()->discover(0.1)).get(kLimit);
        ASSERT_EQ(found.size(), 1u);
        auto client = found[0].device.handle->make_client(loop->context(), {});
        std::mutex mu;
        std::condition_variable cv;
        int lost = 0;
        client->set_disconnected_callback([&] {
            std::lock_guard lock(mu);
            ++lost;
            cv.notify_all();
        });
        loop->spawn(client->connect()).get(kLimit);

        bus.kill_process(which);
        {
            std::unique_lock lock(mu);
            // Waits for at least one call, not exactly one, so that a repeated call reaches the
            // count check below.
            ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return lost >= 1; }));
        }
        EXPECT_FALSE(client->is_connected());
        EXPECT_THROW(loop->spawn(client->read_gatt_char("0000aaa1-0000-1000-8000-00805f9b34fb")).get(kLimit),
                     ble::BleError);
        // An empty task makes a round trip through the loop, giving a second callback already
        // queued there the chance to run before the count is read.
        loop->submit([] {}).get(kLimit);
        std::lock_guard lock(mu);
        EXPECT_EQ(lost, 1);
    }
    loop->stop();
    loop_thread.join_for(kLimit);
}

// The bus itself stays up here: the client's connection is intact and just the peer behind
// org.bluez is gone.
TEST(BluezGone, ALinkEndsOnceWhenBlueZLeavesTheBus) { expect_link_lost_once_when("mock"); }

TEST(BluezGone, ALinkEndsOnceWhenTheSystemBusGoes) { expect_link_lost_once_when("daemon"); }

}  // namespace
