// A loop's inbox runs what other threads hand over in order, a burst in one handler, woken
// through its eventfd once armed; its pending read never keeps `run()` from returning; and
// once the loop's context is gone every post is refused.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sensor/base/common_tools/loop_inbox.h"

namespace sensor {
namespace {
using namespace std::chrono_literals;

// Far beyond any machine's delay: only a lost wake-up gets there.
constexpr auto kHangGuard = 60s;

TEST(LoopInbox, BurstsFromAnotherThreadRunInOrderOneHandlerEachWhileTheLoopSleeps) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    auto inbox = LoopInbox::of(io);
    EXPECT_EQ(inbox, LoopInbox::of(io));

    std::vector<int> seen;  // the loop's only
    std::vector<std::thread::id> ran_on;
    bool all_arrived = true;
    // Many rounds, each a burst of three posted while the loop sleeps in its reactor: the
    // first round arms the eventfd through a post, every later one wakes the loop through it.
    for (int round = 0; round < 200 && all_arrived; ++round) {
        int wakes = 0;
        std::function<void()> held_wake;
        auto hold = [&](std::function<void()> wake) {
            ++wakes;
            held_wake = std::move(wake);
        };
        std::promise<void> burst_done;
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(inbox->post([&, value = round * 3 + i] {
                seen.push_back(value);
                ran_on.push_back(std::this_thread::get_id());
                if (value % 3 == 2) burst_done.set_value();
            }, hold));
        }
        EXPECT_EQ(wakes, 1) << "round " << round;  // one wake-up for the whole burst
        held_wake();
        all_arrived = burst_done.get_future().wait_for(kHangGuard) == std::future_status::ready;
    }
    work.reset();
    if (!all_arrived) io.stop();
    loop.join();
    ASSERT_TRUE(all_arrived);
    ASSERT_EQ(seen.size(), 600u);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i));
    for (const auto& id : ran_on) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(LoopInbox, ThePendingReadIsNoWorkAndAWakeThroughItWaitsForTheNextRun) {
    asio::io_context io;
    auto inbox = LoopInbox::of(io);
    std::vector<char> seen;
    ASSERT_TRUE(inbox->post([&] { seen.push_back('a'); }));
    io.run();  // runs 'a', arms the read, and returns: nothing else is left
    EXPECT_EQ(seen, std::vector<char>{'a'});

    // Posted from another thread with the read armed: it waits for the loop to run again.
    std::thread([&] { ASSERT_TRUE(inbox->post([&] { seen.push_back('b'); })); }).join();
    io.restart();
    while (seen.size() < 2) io.run_one();  // blocks in the reactor until the eventfd wakes it
    EXPECT_EQ(seen, (std::vector<char>{'a', 'b'}));
    io.restart();
    EXPECT_EQ(io.run(), 0u);  // and returns again
}

TEST(LoopInbox, AThrowingItemLeavesTheRestToTheNextHandlerInOrder) {
    asio::io_context io;
    auto inbox = LoopInbox::of(io);
    std::vector<int> seen;
    ASSERT_TRUE(inbox->post([&] { seen.push_back(1); }));
    ASSERT_TRUE(inbox->post([] { throw std::runtime_error("item"); }));
    ASSERT_TRUE(inbox->post([&] { seen.push_back(3); }));
    ASSERT_TRUE(inbox->post([&] { seen.push_back(4); }));
    EXPECT_THROW(io.run(), std::runtime_error);
    EXPECT_EQ(seen, std::vector<int>{1});
    io.restart();
    io.run();
    EXPECT_EQ(seen, (std::vector<int>{1, 3, 4}));
}

TEST(LoopInbox, OnceTheLoopIsGonePostsAreRefusedAndWhatWaitedIsDropped) {
    std::shared_ptr<LoopInbox> inbox;
    auto dropped = std::make_shared<int>(0);
    {
        asio::io_context io;
        inbox = LoopInbox::of(io);
        ASSERT_TRUE(inbox->post([] {}));
        io.run();  // armed
        ASSERT_TRUE(inbox->post([dropped] {}));  // woken through the eventfd, never run
    }
    EXPECT_EQ(dropped.use_count(), 1);  // the waiting item went with the loop
    EXPECT_FALSE(inbox->post([] {}));
}

}  // namespace
}  // namespace sensor
