/*
 * Runs real threads through DaemonThread to check joining with a limit, thread naming and what
 * happens when the body throws. Promises and futures fix the order of events between test and
 * worker, so a thread ends or reports its name at a known point.
 */
#include "sensor/base/common_tools/daemon_thread.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;

// The calling thread's name as the system keeps it.
std::string os_thread_name() {
#ifdef _WIN32
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, so a system lacking the function yields the fallback text.
    const auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR wide = nullptr;
    if (!get || FAILED(get(::GetCurrentThread(), &wide)) || !wide) return "(no description)";
    std::string out;
    for (const wchar_t* c = wide; *c; ++c) out.push_back(static_cast<char>(*c));  // ASCII names here
    ::LocalFree(wide);
    return out;
#else
    char os_name[32] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    return os_name;
#endif
}
using sensor::DaemonThread;

TEST(DaemonThread, JoinWithLimitDetachesAThreadThatOutlivesIt) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // Captured by value: the detached thread may outlive this scope, so it shares ownership of all
    // it touches.
    DaemonThread t("slow worker", [released, finished] {
        released.wait();
        *finished = true;
    });
    EXPECT_TRUE(t.is_alive());
    EXPECT_FALSE(t.join_for(20ms));  // still running: given up and detached
    EXPECT_TRUE(t.is_alive());
    release.set_value();
    // A detached thread cannot be joined again, so its end is polled for, up to about two seconds.
    for (int i = 0; i < 400 && t.is_alive(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(t.is_alive());
    EXPECT_TRUE(*finished);
    EXPECT_TRUE(t.join_for(0ms));
}

TEST(DaemonThread, NamesAreKeptWholeAndCutForTheSystem) {
    std::promise<std::pair<std::string, std::string>> names;
    DaemonThread t("AA:BB:CC:DD:EE:FF_data_event", [&] {
        names.set_value({sensor::this_thread_name(), os_thread_name()});
    });
    auto [full, os] = names.get_future().get();
    EXPECT_TRUE(t.join_for(2s));
    EXPECT_EQ(full, "AA:BB:CC:DD:EE:FF_data_event");
#ifdef _WIN32
    EXPECT_EQ(os, "AA:BB:CC:DD:EE:FF_data_event");  // Windows keeps the whole name
#else
    // Pthread names are cut to 15 characters plus the terminator here, while name() keeps the full
    // text.
    EXPECT_EQ(os, "AA:BB:CC:DD:EE:");
#endif
    EXPECT_EQ(t.name(), full);
}

TEST(DaemonThread, AnErrorEndsOnlyItsThread) {
    // An exception escaping a plain std::thread would terminate the process, so reaching the
    // checks below shows it was caught inside.
    DaemonThread t("thrower", [] { throw std::runtime_error("inside"); });
    EXPECT_TRUE(t.join_for(2s));
    EXPECT_FALSE(t.is_alive());
}

}  // namespace
