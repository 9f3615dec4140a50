#include "sensor/base/common_tools/daemon_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
using sensor::DaemonThread;

TEST(DaemonThread, JoinWithLimitDetachesAThreadThatOutlivesIt) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    DaemonThread t("slow worker", [released, finished] {
        released.wait();
        *finished = true;
    });
    EXPECT_TRUE(t.is_alive());
    EXPECT_FALSE(t.join_for(20ms));  // still running: given up and detached
    EXPECT_TRUE(t.is_alive());
    release.set_value();
    for (int i = 0; i < 400 && t.is_alive(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(t.is_alive());
    EXPECT_TRUE(*finished);
    EXPECT_TRUE(t.join_for(0ms));
}

TEST(DaemonThread, NamesAreKeptWholeAndCutForTheSystem) {
    std::promise<std::pair<std::string, std::string>> names;
    DaemonThread t("AA:BB:CC:DD:EE:FF_data_event", [&] {
        char os_name[32] = {};
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        names.set_value({sensor::this_thread_name(), os_name});
    });
    auto [full, os] = names.get_future().get();
    EXPECT_TRUE(t.join_for(2s));
    EXPECT_EQ(full, "AA:BB:CC:DD:EE:FF_data_event");
    EXPECT_EQ(os, "AA:BB:CC:DD:EE:");
    EXPECT_EQ(t.name(), full);
}

TEST(DaemonThread, AnErrorEndsOnlyItsThread) {
    DaemonThread t("thrower", [] { throw std::runtime_error("inside"); });
    EXPECT_TRUE(t.join_for(2s));
    EXPECT_FALSE(t.is_alive());
}

}  // namespace
