// Behaviour shared by both channel implementations: bound by entry count, timed put, end
// of channel, order of entries and of keys.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/memory_queue.h"
#include "sensor/channel/worker_queues/socket_queue.h"
#include "tests/channel/worker_queues/socket_pair.h"

namespace sensor {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

struct Channel {
    std::shared_ptr<QueueWriter> writer;
    std::shared_ptr<QueueReader> reader;
};

struct MemoryChannel {
    static Channel make(std::size_t bound) {
        auto q = std::make_shared<InMemoryQueue>(bound);
        return {q, q};
    }
};

struct SocketChannel {
    static Channel make(std::size_t bound) {
        auto p = testing::socket_pair();
        return {std::make_shared<SocketQueueWriter>(p.a, bound), std::make_shared<SocketQueueReader>(p.b, bound)};
    }
};

// A reader with no thread: whoever takes entries reads the socket.
struct OwnerReadSocketChannel {
    static Channel make(std::size_t bound) {
        auto p = testing::socket_pair();
        return {std::make_shared<SocketQueueWriter>(p.a, bound),
                std::make_shared<SocketQueueReader>(p.b, bound, kDefaultMaxFrameBytes, "queue_reader",
                                                    kDefaultMaxBufferedBytes, ReaderDrive::by_owner)};
    }
};

Json entry(int n) { return Json{{"type", "t"}, {"n", n}}; }

bool readable(const QueueReader& reader) {
    return testing::readable_within(reader.readable_descriptor(), 30s);  // a bound for failures only
}

template <typename Impl>
class ChannelTest : public ::testing::Test {};
using Impls = ::testing::Types<MemoryChannel, SocketChannel, OwnerReadSocketChannel>;
TYPED_TEST_SUITE(ChannelTest, Impls);

TYPED_TEST(ChannelTest, BoundHoldsByEntryCountAndTakingFreesRoom) {
    auto ch = TypeParam::make(3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.writer->try_put(entry(i)));
    EXPECT_FALSE(ch.writer->try_put(entry(3)));

    auto first = ch.reader->get(1s);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["n"], 0);
    // The freed room reaches the writer (as a credit byte on the socket) shortly after the take.
    EXPECT_TRUE(ch.writer->put(entry(3), 1s));
    EXPECT_FALSE(ch.writer->try_put(entry(4)));

    for (int want = 1; want <= 3; ++want) {
        auto got = ch.reader->get(1s);
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["n"], want);
    }
    EXPECT_FALSE(ch.reader->try_get());
}

TYPED_TEST(ChannelTest, TimedPutWaitsForRoomThenGivesUp) {
    auto ch = TypeParam::make(1);
    ASSERT_TRUE(ch.writer->try_put(entry(0)));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ch.writer->put(entry(1), 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);

    // A take during the wait lets the waiting put through.
    auto taker = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(20ms);
        return ch.reader->get(1s);
    });
    EXPECT_TRUE(ch.writer->put(entry(1), 5s));
    ASSERT_TRUE(taker.get());
    auto second = ch.reader->get(1s);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["n"], 1);
}

TYPED_TEST(ChannelTest, WriterCloseLetsReaderDrainThenEnd) {
    auto ch = TypeParam::make(4);
    ASSERT_TRUE(ch.writer->try_put(entry(7)));
    ch.writer->close();
    EXPECT_FALSE(ch.writer->try_put(entry(8)));

    auto got = ch.reader->get(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["n"], 7);
    // After the last entry the end is reported at once, not after the wait.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ch.reader->get(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(ch.reader->at_end());
}

// A consumer of two channels sleeps on one signal that arrivals and the end ring. Entries that
// arrive together may share a ring, but none is left without a ring after it.
TYPED_TEST(ChannelTest, ArrivalHookRingsAfterEntriesAndAtTheEnd) {
    // Declared before the channel: its threads may still ring the hook until it is destroyed.
    std::mutex mutex;
    std::condition_variable rung;
    std::vector<std::size_t> sizes_seen;  // what the owner could take at each ring
    bool ended_seen = false;
    auto ch = TypeParam::make(4);
    ASSERT_TRUE(ch.reader->set_arrival_hook([&, reader = ch.reader.get()] {
        const std::size_t size = reader->size();
        const bool ended = reader->at_end();
        {
            std::lock_guard lock(mutex);
            sizes_seen.push_back(size);
            ended_seen = ended_seen || ended;
        }
        rung.notify_all();
    }));
    auto wait_for = [&](auto done) {
        std::unique_lock lock(mutex);
        return rung.wait_for(lock, 30s, done);
    };
    if (ch.reader->readable_descriptor() != kNoSocket) {
        // Read by its owner: arrivals show on the descriptor, and the end, once read, rings.
        ASSERT_TRUE(ch.writer->try_put(entry(0)));
        ASSERT_TRUE(readable(*ch.reader));
        EXPECT_EQ((*ch.reader->try_get())["n"], 0);
        ch.writer->close();
        ASSERT_TRUE(readable(*ch.reader));
        EXPECT_FALSE(ch.reader->try_get());
        {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(ended_seen);
        }
        EXPECT_TRUE(ch.reader->at_end());
        ch.reader->set_arrival_hook({});
        return;
    }
    ASSERT_TRUE(ch.writer->try_put(entry(0)));
    ASSERT_TRUE(ch.writer->put(entry(1), 1s));
    ASSERT_TRUE(wait_for([&] { return !sizes_seen.empty() && sizes_seen.back() == 2; }));
    EXPECT_EQ((*ch.reader->try_get())["n"], 0);
    EXPECT_EQ((*ch.reader->try_get())["n"], 1);
    ch.writer->close();
    ASSERT_TRUE(wait_for([&] { return ended_seen; }));
    EXPECT_TRUE(ch.reader->at_end());
    ch.reader->set_arrival_hook({});
}

TYPED_TEST(ChannelTest, KeyOrderAndValueTypesSurvive) {
    auto ch = TypeParam::make(2);
    Json msg;
    msg["type"] = "command_result";
    msg["zeta"] = nullptr;
    msg["alpha"] = -3;
    msg["mid"] = 2.5;
    msg["nested"] = Json{{"y", true}, {"b", "text"}};
    msg["bytes"] = Json::binary({0x00, 0xff, 0x10});
    ASSERT_TRUE(ch.writer->try_put(msg));
    auto got = ch.reader->get(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), msg.dump());
    EXPECT_TRUE((*got)["bytes"].is_binary());
}

// Writers on several threads share one channel (fire-and-forget commands from any thread):
// a put that does not wait fails only for a full channel, never because another thread is
// placing its own entry at that moment.
TYPED_TEST(ChannelTest, ConcurrentNonWaitingPutsFailOnlyWhenFull) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 12;  // 48 entries: the bound of 50 is never reached
    for (int round = 0; round < 20; ++round) {
        auto ch = TypeParam::make(50);
        std::atomic<int> refused{0};
        std::atomic<bool> go{false};
        // Entries of a kilobyte keep each placement busy long enough for the threads to meet,
        // and all of them fit a socket nobody reads (a put that does not wait also finds no
        // room in a full socket).
        Json big = entry(0);
        big["payload"] = std::string(1000, 'x');
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&] {
                while (!go.load()) {
                }
                for (int i = 0; i < kPerThread; ++i)
                    if (!ch.writer->try_put(big)) ++refused;
            });
        go.store(true);
        for (auto& w : writers) w.join();
        ASSERT_EQ(refused.load(), 0) << "round " << round;
        int taken = 0;
        while (ch.reader->get(1s) && ++taken < kThreads * kPerThread) {
        }
        EXPECT_EQ(taken, kThreads * kPerThread);
    }
}

// Large entries that nobody takes stay mostly in the peer: the reader holds a bounded number of
// bytes, reads on as entries are taken, and nothing is lost or reordered.
class SocketReaderDrive : public ::testing::TestWithParam<ReaderDrive> {};

TEST_P(SocketReaderDrive, ReaderHoldsABoundedNumberOfBytes) {
    constexpr int kEntries = 40;
    auto p = testing::socket_pair();
    auto writer = std::make_shared<SocketQueueWriter>(p.a, 100);
    auto reader = std::make_shared<SocketQueueReader>(p.b, 100, kDefaultMaxFrameBytes, "queue_reader",
                                                      /*max_buffered_bytes=*/64 * 1024, GetParam());
    auto sending = std::async(std::launch::async, [&] {
        for (int i = 0; i < kEntries; ++i) {
            Json big = entry(i);
            big["payload"] = std::string(32 * 1024, 'x');
            if (!writer->put(big, 5s)) return false;
        }
        return true;
    });
    std::this_thread::sleep_for(200ms);
    if (GetParam() == ReaderDrive::by_owner) {
        EXPECT_TRUE(reader->try_get_many(0).empty());  // reads the socket
    }
    EXPECT_LE(reader->size(), 3u);
    for (int want = 0; want < kEntries; ++want) {
        auto got = reader->get(5s);
        ASSERT_TRUE(got) << want;
        EXPECT_EQ((*got)["n"], want);
    }
    ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(sending.get());
}

INSTANTIATE_TEST_SUITE_P(Drives, SocketReaderDrive, ::testing::Values(ReaderDrive::own_thread, ReaderDrive::by_owner),
                         [](const auto& info) { return info.param == ReaderDrive::own_thread ? "OwnThread" : "ByOwner"; });

// Only the socket reader sees a writer that has gone away without closing cleanly.
TEST(SocketChannel, ReaderGoneClosesWriter) {
    auto ch = SocketChannel::make(2);
    ch.reader->close();
    // The first put may still land in the socket buffer; the writer notices the end at once
    // after that, never blocking.
    ch.writer->try_put(entry(0));
    ch.writer->try_put(entry(1));
    EXPECT_FALSE(ch.writer->put(entry(2), 1s));
    EXPECT_TRUE(ch.writer->closed());
}

}  // namespace
}  // namespace sensor
