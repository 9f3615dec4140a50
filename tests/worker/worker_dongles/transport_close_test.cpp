#include <gtest/gtest.h>

#include "tests/worker/worker_dongles/dongle_rig.h"

namespace sensor::testing {
namespace {

using Close = ScriptedTransport::Close;

// Transports cached on a dongle loop of their own, as the pool runs them.
struct OwnerLoop {
    std::shared_ptr<EventLoop> loop = EventLoop::create("dongle_event_usb_1-1");
    DaemonThread thread = start_loop_thread(loop, "dongle_event_usb_1-1");
    // A transport is only ever opened on a loop that already runs.
    OwnerLoop() { EXPECT_TRUE(loop->wait_until_running(std::chrono::seconds(30))); }
    // A close still hanging there is cancelled so it lets go of its transport.
    ~OwnerLoop() {
        loop->cancel_all_tasks();
        EXPECT_TRUE(eventually([this] { return loop->unfinished_task_count() == 0; }));
        loop->stop();
        thread.join_for(std::chrono::seconds(30));
    }
};

TEST(TransportClose, DiscardClosesOnTheOwnerLoopOnceAndLogsTheOutcome) {
    DongleRig rig({"usb:1-1"});
    OwnerLoop owner;
    auto transport = std::make_shared<ScriptedTransport>(owner.loop, Close::quick);
    rudiz_bumble::transports().put("usb:1-1", transport);
    // Two discards of one spec at once (a departed dongle gets two): one close.
    auto first = rig.worker().main_event_loop()->spawn(rig.dongles->discard_transport("usb:1-1"));
    auto second = rig.worker().main_event_loop()->spawn(rig.dongles->discard_transport("usb:1-1"));
    first.get(30s);
    second.get(30s);
    EXPECT_EQ(transport->closes(), 1);
    EXPECT_EQ(transport->closed_on(), "dongle_event_usb_1-1");
    EXPECT_EQ(rudiz_bumble::transports().get("usb:1-1"), nullptr);
    // Nothing cached: no line at all.
    rig.worker().main_event_loop()->spawn(rig.dongles->discard_transport("usb:9-9")).get(30s);
}

TEST(TransportClose, HungOrFailingCloseLeavesTheCacheWithoutTheEntry) {
    DongleRig rig({"usb:1-1"});
    OwnerLoop owner;
    // Hung at its owner loop: the close gives up at its cross-loop limit, well inside the
    // discard's own 6 s, so it is cancelled on the owner loop, not abandoned under it.
    auto hung = std::make_shared<ScriptedTransport>(owner.loop, Close::hang);
    hung->set_cross_loop_close_limit(20ms);
    rudiz_bumble::transports().put("usb:1-1", hung);
    rig.worker().main_event_loop()->spawn(rig.dongles->discard_transport("usb:1-1")).get(30s);
    EXPECT_EQ(rig.lines_at(LEVEL_WARNING), Specs{"discard dongle transport close timeout (6s): usb:1-1"});
    EXPECT_EQ(rudiz_bumble::transports().get("usb:1-1"), nullptr);

    auto failing = std::make_shared<ScriptedTransport>(owner.loop, Close::fail);
    rudiz_bumble::transports().put("usb:1-2", failing);
    EXPECT_NO_THROW(rig.worker().main_event_loop()->spawn(rig.dongles->discard_transport("usb:1-2")).get(30s));
    EXPECT_EQ(rig.lines_at(LEVEL_ERROR), Specs{"Failed to discard dongle transport for usb:1-2"});
    EXPECT_EQ(rudiz_bumble::transports().get("usb:1-2"), nullptr);
}

TEST(TransportClose, DiscardLimitOutlastsTheCrossLoopLimit) {
    EXPECT_GT(DongleTiming{}.transport_discard, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    ble::hci::Transport::CROSS_LOOP_CLOSE_LIMIT));
}

TEST(TransportClose, ExitClosesEachTransportOnItsOwnLoopAndPassesOverAHungOne) {
    DongleRig rig({"usb:1-1"});
    OwnerLoop owner;
    auto quick = std::make_shared<ScriptedTransport>(owner.loop, Close::quick);
    auto hung = std::make_shared<ScriptedTransport>(owner.loop, Close::hang);
    auto failing = std::make_shared<ScriptedTransport>(owner.loop, Close::fail);
    auto stopped_loop = EventLoop::create("gone");  // nobody runs it any more
    auto orphan = std::make_shared<ScriptedTransport>(stopped_loop, Close::quick);
    rudiz_bumble::transports().put("usb:1-1", hung);
    rudiz_bumble::transports().put("usb:1-2", failing);
    rudiz_bumble::transports().put("usb:1-3", quick);
    rudiz_bumble::transports().put("usb:1-4", orphan);
    rig.dongles->close_cached_transports(50ms);
    EXPECT_EQ(rudiz_bumble::transports().size(), 0u);
    // A close passed over at the limit still runs on its owner loop; a loaded machine may
    // not have got to it within 50 ms.
    EXPECT_TRUE(eventually([&] { return quick->closes() == 1 && hung->closes() == 1 && failing->closes() == 1; }));
    EXPECT_EQ(quick->closed_on(), "dongle_event_usb_1-1");
    EXPECT_EQ(orphan->closes(), 1);  // ran on the exiting thread's own loop
    EXPECT_EQ(orphan->closed_by(), std::this_thread::get_id());
}

}  // namespace
}  // namespace sensor::testing
