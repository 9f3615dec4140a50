// What a channel's socket does on Windows beyond a connected socket: the application's end
// exists before the worker has connected, and a shut-down ends the waits in progress (which
// Winsock's own shutdown does not).
#include <winsock2.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/channel/worker_queues/socket_queue.h"
#include "sensor/channel/worker_queues/winsock_setup.h"

namespace sensor {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Two connected sockets as the channel uses them, not yet wrapped.
std::pair<NativeSocket, NativeSocket> raw_pair() {
    std::uint16_t port = 0;
    const NativeSocket listener = winsock::listen_loopback(port);
    const NativeSocket client = winsock::connect_loopback(port);
    const SOCKET accepted = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    winsock::close(listener);
    EXPECT_NE(accepted, INVALID_SOCKET);
    winsock::prepare_connected(client);
    winsock::prepare_connected(accepted);
    return {client, accepted};
}

Json numbered(int n) { return Json{{"type", "t"}, {"n", n}}; }

// What is put before the connection comes goes first once it does, in order, under the same
// bound; a reader waiting on an unconnected end gets it too.
TEST(WindowsChannelSocket, AnUnattachedEndKeepsWhatIsSentUntilItsConnectionComes) {
    const auto writing_end = ChannelSocket::unattached();
    const auto reading_end = ChannelSocket::unattached();
    SocketQueueWriter writer(writing_end, 4);
    SocketQueueReader reader(reading_end, 4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer.try_put(numbered(i)));
    EXPECT_FALSE(writer.try_put(numbered(4)));
    EXPECT_FALSE(reader.get(50ms));  // nothing can have come
    EXPECT_FALSE(writer.closed());
    EXPECT_EQ(writing_end->native(), kNoSocket);

    auto waiting_put = std::async(std::launch::async, [&] { return writer.put(numbered(4), 30s); });
    const auto [a, b] = raw_pair();
    ASSERT_TRUE(writing_end->attach(a, 30s));
    ASSERT_TRUE(reading_end->attach(b, 30s));
    EXPECT_NE(writing_end->native(), kNoSocket);
    for (int i = 0; i < 5; ++i) {
        auto got = reader.get(30s);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ((*got)["n"], i);
    }
    EXPECT_TRUE(waiting_put.get());
}

// An end whose connection never comes reads as ended, and its writer as closed, also for the
// ones already waiting on it.
TEST(WindowsChannelSocket, AGivenUpEndEndsItsChannel) {
    const auto writing_end = ChannelSocket::unattached();
    const auto reading_end = ChannelSocket::unattached();
    SocketQueueWriter writer(writing_end, 1);
    SocketQueueReader reader(reading_end, 1);
    ASSERT_TRUE(writer.try_put(numbered(0)));
    auto waiting_put = std::async(std::launch::async, [&] { return writer.put(numbered(1), 60s); });
    auto waiting_get = std::async(std::launch::async, [&] { return reader.get(60s); });
    writing_end->give_up();
    reading_end->give_up();
    EXPECT_FALSE(waiting_put.get());
    EXPECT_TRUE(writer.closed());
    EXPECT_FALSE(waiting_get.get());
    EXPECT_TRUE(reader.at_end());
    // Too late: a connection for a given-up end is closed.
    const auto [a, b] = raw_pair();
    EXPECT_FALSE(writing_end->attach(a, 1s));
    winsock::close(b);
}

// A receive or a wait in progress returns when its own end is shut; the peer then sees the
// end of what this end sent.
TEST(WindowsChannelSocket, ShutdownEndsTheWaitsInProgress) {
    const auto [a, b] = raw_pair();
    ChannelSocket mine(a), peer(b);
    auto receiving = std::async(std::launch::async, [&] {
        std::uint8_t buf[16];
        return mine.receive(buf, true).status;
    });
    auto waiting = std::async(std::launch::async, [&] { return mine.wait(false, std::nullopt).readable; });
    // Both are blocked until the shut-down: nothing is ever sent to `mine`.
    EXPECT_EQ(receiving.wait_for(100ms), std::future_status::timeout);
    mine.shutdown();
    EXPECT_EQ(receiving.get(), ChannelSocket::IoStatus::ended);
    EXPECT_TRUE(waiting.get());
    std::uint8_t buf[4];
    EXPECT_EQ(peer.receive(buf, true).status, ChannelSocket::IoStatus::ended);
}

}  // namespace
}  // namespace sensor
