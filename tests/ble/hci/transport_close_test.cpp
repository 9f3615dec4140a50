/*
 * Checks on which thread a transport's close runs and that it runs once. A recording transport
 * notes the thread and the count while close is started from a second loop; the last case closes a
 * real rig transport and watches the peer's side.
 */
#include <gtest/gtest.h>

#include "ble/hci/transport/transport.h"
#include "tests/ble/hci/hci_rig.h"

using namespace ble::hci;
using namespace hcitest;

namespace {
// Records where its close ran.
class RecordingTransport : public Transport {
public:
    using Transport::Transport;
    void send(const Packet&) override {}
    std::atomic<bool> closed_on_owner_thread{false};
    std::atomic<int> closes{0};

protected:
    asio::awaitable<void> close_on_owner() override {
        // Asked inside the coroutine, so it tells where the close body really runs, not where it
        // was requested.
        closed_on_owner_thread = loop()->in_loop_thread();
        ++closes;
        co_return;
    }
};
}  // namespace

TEST(TransportClose, AClosefromAnotherLoopRunsOnTheOwnerLoop) {
    LoopThread owner("owner loop");
    LoopThread other("other loop");
    auto transport = std::make_shared<RecordingTransport>(owner.loop);
    other.run(close(transport));
    EXPECT_TRUE(transport->closed_on_owner_thread);
    other.run(close(transport));  // a second close does nothing
    EXPECT_EQ(transport->closes, 1);
}

TEST(TransportClose, WithItsOwnerLoopGoneTheCloseRunsOnTheCaller) {
    auto stopped = sensor::EventLoop::create("stopped owner");
    LoopThread other("other loop");
    auto transport = std::make_shared<RecordingTransport>(stopped);
    other.run(close(transport));
    EXPECT_EQ(transport->closes, 1);
    // The count above shows that the close did run, so false here means it ran off the owner's
    // thread and was not skipped.
    EXPECT_FALSE(transport->closed_on_owner_thread);
}

TEST(TransportClose, ClosingAnH4TransportEndsTheStreamForThePeer) {
    HciRig rig;
    LoopThread other("other loop");
    other.run(close(rig.transport));
    // The peer may notice the end only after close has returned, so this is polled up to
    // EVENT_LIMIT.
    auto ended = [&] { return rig.link->host_gone(); };
    const auto end = std::chrono::steady_clock::now() + EVENT_LIMIT;
    while (!ended() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ended());
}
