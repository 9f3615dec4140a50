// The socket channel without a thread of the writer's own: credit taken in when a put needs
// it, writers waiting for it, the reader gone; frames cut out of whatever a read brings.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/frame_codec.h"
#include "sensor/channel/worker_queues/memory_queue.h"
#include "sensor/channel/worker_queues/socket_queue.h"

namespace sensor {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

Json numbered(int n) { return Json{{"type", "t"}, {"n", n}}; }

struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    int fds[2];
};

// True once thread `tid` of this process sleeps in the kernel (a writer waiting for credit
// sleeps in poll or on a condition variable, nowhere else).
bool wait_until_asleep(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int i = 0; i < 30000; ++i) {
        std::ifstream stat(path);
        std::string line;
        std::getline(stat, line);
        const auto close_paren = line.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'S')
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

pid_t this_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

struct SocketEnds {
    explicit SocketEnds(std::size_t bound) {
        SocketPair p;
        writer = std::make_shared<SocketQueueWriter>(p.fds[0], bound);
        reader = std::make_shared<SocketQueueReader>(p.fds[1], bound);
    }
    std::shared_ptr<SocketQueueWriter> writer;
    std::shared_ptr<SocketQueueReader> reader;
};

// A put waiting for credit on its own thread; its thread id once it runs.
struct WaitingPut {
    WaitingPut(QueueWriter& writer, Json msg, std::chrono::milliseconds limit) {
        result = std::async(std::launch::async, [&writer, msg = std::move(msg), limit, this] {
            tid.set_value(this_tid());
            return writer.put(msg, limit);
        });
        asleep = wait_until_asleep(tid.get_future().get());
    }
    std::promise<pid_t> tid;
    std::future<bool> result;
    bool asleep = false;
};

TEST(SocketWriter, WaitingWritersAllGetThroughAsCreditComes) {
    SocketEnds ch(1);
    ASSERT_TRUE(ch.writer->try_put(numbered(0)));
    // Three writers wait at once: one polls the socket, the others wait for it.
    std::vector<std::unique_ptr<WaitingPut>> waiting;
    for (int i = 1; i <= 3; ++i) {
        waiting.push_back(std::make_unique<WaitingPut>(*ch.writer, numbered(i), 60s));
        ASSERT_TRUE(waiting.back()->asleep);
    }
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        auto got = ch.reader->get(60s);
        ASSERT_TRUE(got) << i;
        seen.push_back((*got)["n"]);
    }
    for (auto& w : waiting) EXPECT_TRUE(w->result.get());
    EXPECT_EQ(seen.front(), 0);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
    // The room of the last take is all there is.
    EXPECT_TRUE(ch.writer->try_put(numbered(4)));
    EXPECT_FALSE(ch.writer->try_put(numbered(5)));
}

TEST(SocketWriter, CloseWakesAWaitingWriterAtOnce) {
    SocketEnds ch(1);
    ASSERT_TRUE(ch.writer->try_put(numbered(0)));
    WaitingPut waiting(*ch.writer, numbered(1), std::chrono::hours(1));
    ASSERT_TRUE(waiting.asleep);
    ch.writer->close();
    ASSERT_EQ(waiting.result.wait_for(60s), std::future_status::ready);  // not the hour
    EXPECT_FALSE(waiting.result.get());
    EXPECT_TRUE(ch.writer->closed());
}

// The writer needs no put to notice: a look at closed() finds the end behind any credit.
TEST(SocketWriter, ClosedTurnsTrueOnceTheReaderHasGone) {
    SocketEnds ch(4);
    ASSERT_TRUE(ch.writer->try_put(numbered(0)));
    ASSERT_TRUE(ch.reader->get(60s));  // its credit now waits in the writer's socket
    EXPECT_FALSE(ch.writer->closed());
    ch.reader.reset();
    EXPECT_TRUE(ch.writer->closed());
    EXPECT_FALSE(ch.writer->put(numbered(1), 1s));
}

// Credit the writer does not take in piles up in its socket; far more of it than the socket
// holds as separate sends must neither hold up the reading side nor be lost.
TEST(SocketWriter, CreditLeftUnreadNeverStallsTheTakerAndAllOfItArrives) {
    constexpr int kBound = 1000;
    SocketEnds ch(kBound);
    // Waiting puts: a thousand sends are more than the socket holds until the reader takes them in.
    for (int i = 0; i < kBound; ++i) ASSERT_TRUE(ch.writer->put(numbered(i), 60s));
    EXPECT_FALSE(ch.writer->try_put(numbered(kBound)));
    auto taking = std::async(std::launch::async, [&] {
        for (int i = 0; i < kBound; ++i)
            if (!ch.reader->get(60s)) return false;
        return true;
    });
    ASSERT_EQ(taking.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(taking.get());
    for (int i = 0; i < kBound; ++i) ASSERT_TRUE(ch.writer->put(numbered(i), 60s)) << i;
    EXPECT_FALSE(ch.writer->try_put(numbered(kBound)));
    for (int i = 0; i < kBound; ++i) {
        auto got = ch.reader->get(60s);
        ASSERT_TRUE(got) << i;
        ASSERT_EQ((*got)["n"], i);
    }
}

// A put that does not wait never waits on the socket: with a reader that reads nothing and
// credit to spare, it places the whole frames the socket takes and leaves the rest to the
// caller, giving their credit back; once the reader reads, every entry arrives whole, in order.
TEST(SocketWriter, NonWaitingPutsPlaceWhatAFullSocketTakesAndGiveTheRestsCreditBack) {
    constexpr int kBound = 400;
    constexpr int kRun = 50;
    SocketPair p;
    SocketQueueWriter writer(p.fds[0], kBound);
    // Read only as the test hands it bytes, and nothing taken: no credit comes back.
    SocketQueueReader reader(p.fds[1], kBound, kDefaultMaxFrameBytes, "queue_reader", kDefaultMaxBufferedBytes,
                             ReaderDrive::by_owner);
    reader.receive_through_owner();
    std::vector<Json> msgs;
    for (int i = 0; i < kBound; ++i) {
        msgs.push_back(numbered(i));
        msgs.back()["payload"] = std::string(1000 + i % 7, char('a' + i % 26));
    }
    const std::span<const Json> all(msgs);
    // The old writer waited in its send for ever here: only a hung call takes the guard's time.
    auto filling = std::async(std::launch::async, [&] {
        std::size_t placed = 0;
        for (int refused = 0; refused < 20;) {  // each refusal reserves credit and must give it back
            const std::size_t got = writer.try_put_many(all.subspan(placed, std::min<std::size_t>(kRun, kBound - placed)));
            placed += got;
            if (got < std::size_t(kRun)) ++refused;
        }
        const bool single = placed < std::size_t(kBound) && writer.try_put(msgs[placed]);
        return std::pair(placed, single);
    });
    if (filling.wait_for(60s) != std::future_status::ready) reader.close();  // frees the hung send
    ASSERT_EQ(filling.wait_for(0s), std::future_status::ready) << "a non-waiting put waited on the socket";
    const auto [placed, single_placed] = filling.get();
    EXPECT_FALSE(single_placed);
    const std::size_t rest_from = placed;
    ASSERT_GT(placed, 0u);
    ASSERT_LT(placed, std::size_t(kBound)) << "the socket took everything: the test shows nothing";

    // The rest fits the bound only with every credit the refused calls reserved back.
    auto rest = std::async(std::launch::async, [&] { return writer.put_many(all.subspan(rest_from), 60s); });
    std::vector<std::uint8_t> buf(64 * 1024);
    while (reader.size() < std::size_t(kBound)) {
        pollfd pfd{p.fds[1], POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 60'000), 1) << reader.size() << " entries arrived";
        const ssize_t n = ::recv(p.fds[1], buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0);
        reader.take_in_received(std::span<const std::uint8_t>(buf.data(), std::size_t(n)), false);
    }
    ASSERT_EQ(rest.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(rest.get(), kBound - placed);
    const auto got = reader.try_get_many(kBound);
    ASSERT_EQ(got.size(), std::size_t(kBound));
    for (int i = 0; i < kBound; ++i) ASSERT_EQ(got[std::size_t(i)], msgs[std::size_t(i)]) << i;
}

// Room goes back a batch at a time, and the writer is never left waiting for credit the reader
// holds back: once it has run out, the reader has taken a batch or more since the last send.
class CreditBatches : public ::testing::TestWithParam<ReaderDrive> {};

TEST_P(CreditBatches, RoomComesBackAWholeBatchAtATime) {
    constexpr std::size_t kBound = 41;
    SocketPair p;
    SocketQueueWriter writer(p.fds[0], kBound);
    SocketQueueReader reader(p.fds[1], kBound, kDefaultMaxFrameBytes, "queue_reader", kDefaultMaxBufferedBytes,
                             GetParam());
    const std::size_t batch = reader.credit_batch();
    ASSERT_EQ(batch, 5u);
    for (std::size_t i = 0; i < kBound; ++i) ASSERT_TRUE(writer.try_put(numbered(int(i))));
    int next = 0;
    const auto take = [&] {
        auto got = reader.get(60s);
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["n"], next++);
    };
    for (std::size_t i = 0; i + 1 < batch; ++i) take();
    EXPECT_FALSE(writer.try_put(numbered(100)));  // one short of a batch: still held back
    take();
    for (std::size_t i = 0; i < batch; ++i) EXPECT_TRUE(writer.try_put(numbered(int(kBound + i)))) << i;
    EXPECT_FALSE(writer.try_put(numbered(100)));

    // A writer waiting for room gets through as the reader takes, to the last entry.
    auto rest = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3 * int(kBound); ++i)
            if (!writer.put(numbered(int(kBound + batch) + i), 60s)) return false;
        return true;
    });
    while (next < int(4 * kBound + batch)) take();
    EXPECT_TRUE(rest.get());
    EXPECT_FALSE(reader.try_get());
    // With everything taken, at most a batch less than the bound is held back.
    std::size_t room = 0;
    while (writer.try_put(numbered(0))) ++room;
    EXPECT_GE(room, kBound - batch + 1);
}

INSTANTIATE_TEST_SUITE_P(Drives, CreditBatches, ::testing::Values(ReaderDrive::own_thread, ReaderDrive::by_owner),
                         [](const auto& info) { return info.param == ReaderDrive::own_thread ? "OwnThread" : "ByOwner"; });

struct MemoryEnds {
    explicit MemoryEnds(std::size_t bound) : writer(std::make_shared<InMemoryQueue>(bound)), reader(writer) {}
    std::shared_ptr<InMemoryQueue> writer;
    std::shared_ptr<InMemoryQueue> reader;
};

template <typename Ends>
class PutMany : public ::testing::Test {};
using BothEnds = ::testing::Types<MemoryEnds, SocketEnds>;
TYPED_TEST_SUITE(PutMany, BothEnds);

TYPED_TEST(PutMany, PlacesTheFirstOnesThereIsRoomForEachAsItsOwnEntryInOrder) {
    TypeParam ch(3);
    std::vector<Json> msgs;
    for (int i = 0; i < 5; ++i) msgs.push_back(numbered(i));
    EXPECT_EQ(ch.writer->try_put_many(msgs), 3u);
    EXPECT_EQ(ch.writer->try_put_many(std::span<const Json>(msgs).subspan(3)), 0u);
    EXPECT_EQ(ch.writer->put_many(std::span<const Json>(msgs).subspan(3), 20ms), 0u);  // stays full

    // The rest waits for room and goes as room comes.
    auto rest = std::async(std::launch::async,
                           [&] { return ch.writer->put_many(std::span<const Json>(msgs).subspan(3), 60s); });
    std::vector<int> seen;
    for (int i = 0; i < 5; ++i) {
        auto got = ch.reader->get(60s);
        ASSERT_TRUE(got) << i;
        seen.push_back((*got)["n"]);
    }
    EXPECT_EQ(rest.get(), 2u);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(ch.reader->try_get());
}

TYPED_TEST(PutMany, TakingSeveralAtOnceReturnsTheirRoom) {
    TypeParam ch(4);
    std::vector<Json> msgs;
    for (int i = 0; i < 4; ++i) msgs.push_back(numbered(i));
    ASSERT_EQ(ch.writer->try_put_many(msgs), 4u);
    for (int i = 0; i < 60000 && ch.reader->size() < 4; ++i) std::this_thread::sleep_for(1ms);
    // Three at once; their room comes back together.
    std::vector<Json> taken = ch.reader->try_get_many(3);
    ASSERT_EQ(taken.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(taken[i]["n"], i);
    EXPECT_EQ(ch.writer->put_many(std::span<const Json>(msgs).first(3), 60s), 3u);
    EXPECT_FALSE(ch.writer->try_put(numbered(9)));
    for (int i = 0; i < 60000 && ch.reader->size() < 4; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ch.reader->try_get_many(10).size(), 4u);
}

// ---- the reading side, fed by hand ----------------------------------------------------------

class ChunkedPeer : public ::testing::Test {
protected:
    void SetUp() override {
        SocketPair p;
        peer = p.fds[0];
        reader_fd = p.fds[1];
        reader = std::make_unique<SocketQueueReader>(reader_fd, 100);
        reader->set_arrival_hook([this] {
            const std::size_t size = reader->size();
            {
                std::lock_guard lock(mutex);
                sizes_at_rings.push_back(size);
            }
            rung.notify_all();
        });
    }
    void TearDown() override {
        reader->set_arrival_hook({});
        reader.reset();
        ::close(peer);
    }
    void send_bytes(std::span<const std::uint8_t> bytes) {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    bool wait_for_size(std::size_t n) {
        std::unique_lock lock(mutex);
        return rung.wait_for(lock, 60s, [&] { return !sizes_at_rings.empty() && sizes_at_rings.back() >= n; });
    }
    // True once the reading thread has taken every byte sent so far off the socket.
    bool wait_until_socket_read() {
        for (int i = 0; i < 60000; ++i) {
            int unread = 0;
            if (::ioctl(reader_fd, FIONREAD, &unread) == 0 && unread == 0) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    std::vector<int> take_numbers(std::size_t n) {
        std::vector<int> out;
        for (std::size_t i = 0; i < n; ++i) {
            auto got = reader->get(60s);
            if (!got) break;
            out.push_back((*got)["n"]);
        }
        return out;
    }

    int peer = -1;
    int reader_fd = -1;
    std::unique_ptr<SocketQueueReader> reader;
    std::mutex mutex;
    std::condition_variable rung;
    std::vector<std::size_t> sizes_at_rings;
};

TEST_F(ChunkedPeer, SeveralFramesInOneReadArriveTogetherWithOneRing) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 3; ++i) append_frame(bytes, numbered(i));
    send_bytes(bytes);
    ASSERT_TRUE(wait_for_size(3));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(sizes_at_rings, std::vector<std::size_t>{3});
    }
    EXPECT_EQ(take_numbers(3), (std::vector<int>{0, 1, 2}));
}

// A frame cut anywhere (inside its length, inside its body) is put together across reads, also
// one larger than a read.
TEST_F(ChunkedPeer, FrameSplitAcrossReadsIsPutTogether) {
    Json large = numbered(2);
    large["payload"] = std::string(3 * kReadChunkBytes, 'x');
    std::vector<std::uint8_t> bytes;
    append_frame(bytes, numbered(0));
    const std::size_t second_starts = bytes.size();
    append_frame(bytes, numbered(1));
    append_frame(bytes, large);
    append_frame(bytes, numbered(3));
    struct Cut {
        std::size_t at;
        std::size_t whole_frames;  // frames complete once the bytes before `at` are in
    };
    const Cut cuts[] = {{second_starts + 2, 1},                        // inside the second frame's length
                        {second_starts + kFrameHeaderBytes + 3, 1},   // inside its body
                        {bytes.size() - kReadChunkBytes, 2},          // inside the large body
                        {bytes.size() - 1, 3},                        // one byte short of the end
                        {bytes.size(), 4}};
    std::size_t from = 0;
    for (const Cut cut : cuts) {
        send_bytes(std::span(bytes).subspan(from, cut.at - from));
        from = cut.at;
        // Each piece is read on its own before the next is sent.
        ASSERT_TRUE(wait_until_socket_read()) << cut.at;
        ASSERT_TRUE(wait_for_size(cut.whole_frames)) << cut.at;
        EXPECT_EQ(reader->size(), cut.whole_frames) << cut.at;
    }
    std::vector<int> numbers;
    for (int i = 0; i < 4; ++i) {
        auto got = reader->get(60s);
        ASSERT_TRUE(got) << i;
        numbers.push_back((*got)["n"]);
        if (i == 2) {
            EXPECT_EQ((*got)["payload"].get<std::string>().size(), 3 * kReadChunkBytes);
        }
    }
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3}));
}

// An owner that reads the socket itself hands the bytes over in pieces cut anywhere: whole
// frames come out in order, each taken entry's credit reaches the writer, the reader never
// reads the socket on its own, and the end (or a peer that breaks the rules) ends the channel.
TEST(OwnerReceives, BytesHandedOverAreCutIntoFramesWithTheChannelsRules) {
    SocketPair p;
    SocketQueueWriter writer(p.fds[0], 2);
    SocketQueueReader reader(p.fds[1], 2, kDefaultMaxFrameBytes, "owner_reader", kDefaultMaxBufferedBytes,
                             ReaderDrive::by_owner);
    reader.receive_through_owner();
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 2; ++i) append_frame(expected, numbered(i));
    for (const std::size_t cut : {std::size_t{0}, std::size_t{2}, kFrameHeaderBytes + 1, expected.size() - 1,
                                  expected.size()}) {
        // Room for both only when the last round's entries gave their credit back.
        ASSERT_TRUE(writer.try_put(numbered(0))) << cut;
        ASSERT_TRUE(writer.try_put(numbered(1))) << cut;
        EXPECT_FALSE(reader.try_get()) << cut;  // left in the socket for the owner
        std::vector<std::uint8_t> received(expected.size());
        for (std::size_t got = 0; got < received.size();) {
            const ssize_t n = ::recv(p.fds[1], received.data() + got, received.size() - got, 0);
            ASSERT_GT(n, 0);
            got += std::size_t(n);
        }
        reader.take_in_received(std::span(received).first(cut), false);
        reader.take_in_received(std::span(received).subspan(cut), false);
        const auto taken = reader.try_get_many(10);
        ASSERT_EQ(taken.size(), 2u) << cut;
        EXPECT_EQ(taken[0]["n"], 0);
        EXPECT_EQ(taken[1]["n"], 1);
    }
    reader.take_in_received({}, true);
    EXPECT_TRUE(reader.at_end());

    // A length past the frame limit cuts the peer off.
    SocketPair q;
    SocketQueueReader strict(q.fds[1], 2, 16, "owner_reader", kDefaultMaxBufferedBytes, ReaderDrive::by_owner);
    strict.receive_through_owner();
    const std::vector<std::uint8_t> oversized{0xFF, 0xFF, 0, 0};
    strict.take_in_received(oversized, false);
    EXPECT_TRUE(strict.at_end());
    ::close(q.fds[0]);
}

}  // namespace
}  // namespace sensor
