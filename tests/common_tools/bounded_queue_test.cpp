/*
 * Exercises the limit, ordering and blocking behaviour of BoundedQueue. The first test stays on
 * one thread and covers refusals, short timeouts and clearing. The second pairs the main thread
 * with a producer or a consumer, so that a wait ends because the other side acted; its five-second
 * timeouts are upper limits, not expected delays.
 */
#include "sensor/common_tools/bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sensor::BoundedQueue;

TEST(BoundedQueue, BoundIsByEntryCountAndOrderIsFifo) {
    BoundedQueue<std::unique_ptr<int>> q(2);
    EXPECT_TRUE(q.try_put(std::make_unique<int>(1)));
    EXPECT_TRUE(q.put(std::make_unique<int>(2), 0ms));
    EXPECT_FALSE(q.try_put(std::make_unique<int>(3)));
    EXPECT_FALSE(q.put(std::make_unique<int>(3), 5ms));
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(**q.try_get(), 1);
    EXPECT_EQ(**q.get(0ms), 2);
    EXPECT_FALSE(q.try_get().has_value());
    EXPECT_FALSE(q.get(5ms).has_value());
    EXPECT_TRUE(q.empty());

    // A bound of 0 means no limit, so none of the 5000 puts may be refused.
    BoundedQueue<int> unbounded(0);
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(unbounded.try_put(i));
    EXPECT_EQ(unbounded.size(), 5000u);
    unbounded.clear();
    EXPECT_TRUE(unbounded.empty());
}

TEST(BoundedQueue, WaitersWakeWhenRoomOrEntriesAppear) {
    BoundedQueue<std::string> q(1);
    ASSERT_TRUE(q.try_put("first"));
    std::thread producer([&] { EXPECT_TRUE(q.put("second", 5s)); });  // waits for room
    EXPECT_EQ(q.get(5s), "first");
    producer.join();
    EXPECT_EQ(q.get(5s), "second");

    std::thread consumer([&] { EXPECT_EQ(q.get(5s), "third"); });  // waits for an entry
    // The pause lets the consumer block first, but the result is the same if the entry arrives
    // earlier.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(q.try_put("third"));
    consumer.join();

    ASSERT_TRUE(q.try_put("stale"));
    std::thread blocked([&] { EXPECT_TRUE(q.put("fresh", 5s)); });
    std::this_thread::sleep_for(5ms);
    q.clear();  // frees room for the waiting producer
    blocked.join();
    EXPECT_EQ(q.try_get(), "fresh");
}

}  // namespace
