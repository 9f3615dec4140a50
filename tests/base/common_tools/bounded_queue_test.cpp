#include "sensor/base/common_tools/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

namespace {

TEST(BoundedQueue, RingWrapsAndGrowsWithoutReordering) {
    BoundedQueue<int> q(0);
    int next_in = 0, next_out = 0;
    // Grow while the live entries wrap round the end of the ring, then drain to empty.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.try_put(next_in++));
        for (int i = 0; i < 3; ++i) ASSERT_EQ(q.try_get(), next_out++);
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(q.try_put(next_in++));
    }
    while (auto v = q.try_get()) ASSERT_EQ(*v, next_out++);
    EXPECT_EQ(next_out, next_in);

    // A burst past the storage an unbounded queue keeps, drained, then reused.
    const int burst = static_cast<int>(BoundedQueue<int>::kRetainedUnboundedSlots) + 100;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < burst; ++i) ASSERT_TRUE(q.try_put(i));
        for (int i = 0; i < burst; ++i) ASSERT_EQ(q.try_get(), i);
        EXPECT_TRUE(q.empty());
    }

    // A bound that is not a power of two holds exactly, entry after entry.
    BoundedQueue<int> bounded(3);
    for (int i = 0; i < 50; ++i) {
        while (bounded.size() < 3) ASSERT_TRUE(bounded.try_put(next_in++));
        ASSERT_FALSE(bounded.try_put(-1));
        ASSERT_EQ(bounded.try_get(), next_in - 3);
    }
}

struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
};

TEST(BoundedQueue, ConsumedEntriesReturnAsEmptiedSparesForTheProducer) {
    using Bytes = std::vector<uint8_t>;
    BoundedQueue<Bytes> q(2);
    auto fill = [](std::initializer_list<uint8_t> bytes) {
        return [bytes](Bytes& into) { into.insert(into.end(), bytes); };  // appends: needs a clean entry
    };
    ASSERT_TRUE(q.try_put_reusing(fill({1, 2, 3})));
    ASSERT_TRUE(q.try_put(Bytes{4}));
    bool filled = false;
    EXPECT_FALSE(q.try_put_reusing([&](Bytes&) { filled = true; }));  // full: nothing built
    EXPECT_FALSE(filled);

    auto first = q.try_get();
    ASSERT_EQ(first, (Bytes{1, 2, 3}));
    const uint8_t* storage = first->data();
    EXPECT_EQ(q.try_get_recycling(std::move(*first)), (Bytes{4}));
    EXPECT_FALSE(q.try_get_recycling(Bytes(8)).has_value());  // kept even when nothing waits

    // Spares come back last in, first out, emptied, with their storage.
    ASSERT_TRUE(q.try_put_reusing(fill({9})));
    ASSERT_TRUE(q.try_put_reusing([&](Bytes& into) {
        EXPECT_EQ(into.data(), storage);
        EXPECT_TRUE(into.empty());
        into.push_back(7);
    }));
    EXPECT_EQ(q.try_get(), (Bytes{9}));
    EXPECT_EQ(q.try_get(), (Bytes{7}));

    // Spares are capped, and a clear drops them with the entries.
    BoundedQueue<Bytes> wide(0);
    const size_t offered = BoundedQueue<Bytes>::kMaxSpares + 5;
    for (size_t i = 0; i < offered; ++i) wide.try_get_recycling(Bytes(4));
    size_t reused = 0;
    for (size_t i = 0; i < offered; ++i) wide.try_put_reusing([&](Bytes& into) { reused += into.capacity() != 0; });
    EXPECT_EQ(reused, BoundedQueue<Bytes>::kMaxSpares);

    // A queue may be given a larger cap, for a producer that refills it whole.
    BoundedQueue<Bytes> deep(0, offered);
    for (size_t i = 0; i < offered + 3; ++i) deep.try_get_recycling(Bytes(4));
    reused = 0;
    for (size_t i = 0; i < offered + 3; ++i) deep.try_put_reusing([&](Bytes& into) { reused += into.capacity() != 0; });
    EXPECT_EQ(reused, offered);
    wide.try_get_recycling(Bytes(4));
    wide.clear();
    ASSERT_TRUE(wide.try_put_reusing([](Bytes& into) { EXPECT_EQ(into.capacity(), 0u); }));

    // Entries need not be default-constructible to queue them.
    BoundedQueue<NoDefault> plain(1);
    ASSERT_TRUE(plain.try_put(NoDefault(5)));
    EXPECT_EQ(plain.try_get()->value, 5);
}

TEST(BoundedQueue, SparesTravelBetweenAProducerAndAConsumerThreadIntact) {
    using Bytes = std::vector<uint8_t>;
    constexpr uint32_t kEntries = 20000;
    auto byte_of = [](uint32_t i, size_t k) { return static_cast<uint8_t>(i >> (8 * (k % 4))); };
    BoundedQueue<Bytes> q(16);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (uint32_t i = 0; i < kEntries && !stop.load();) {
            // Lengths vary, so a spare is sometimes too small and must grow.
            const bool put = q.try_put_reusing([&](Bytes& into) {
                for (size_t k = 0; k < 4 + i % 9; ++k) into.push_back(byte_of(i, k));
            });
            if (put) ++i;
            else std::this_thread::yield();
        }
    });
    Bytes done;
    uint32_t expected = 0;
    bool intact = true;
    while (intact && expected < kEntries) {
        auto entry = q.try_get_recycling(std::move(done));
        done = Bytes();
        if (!entry) {
            std::this_thread::yield();
            continue;
        }
        intact = entry->size() == 4 + expected % 9;
        for (size_t k = 0; intact && k < entry->size(); ++k) intact = (*entry)[k] == byte_of(expected, k);
        if (intact) ++expected;
        done = std::move(*entry);
    }
    stop.store(true);
    producer.join();
    EXPECT_TRUE(intact) << "entry " << expected;
    EXPECT_EQ(expected, kEntries);
}

}  // namespace
