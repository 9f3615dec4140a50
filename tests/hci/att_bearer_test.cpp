/*
 * Runs an ATT bearer over a simulated link and checks both ends of each exchange: what the caller
 * gets back and which bytes reach the peer. The tests play the peer by sending raw L2CAP frames on
 * channel 0x0004, or through a responder set beforehand. The bearer's time comes from a manual
 * clock that moves when a test advances it. Frames arrive asynchronously, so tests that leave a
 * request pending poll for it before they act as the peer.
 */
#include <gtest/gtest.h>

#include "ble/hci/att/att_bearer.h"
#include "tests/hci/link_rig.h"

using namespace ble::hci;
using namespace hcitest;
using namespace std::chrono_literals;

namespace {
// Member order matters: the bearer's initialiser uses the connection and the clock, and connect()
// needs the LinkRig base, which is built first.
struct AttRig : LinkRig {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<Connection> connection = connect();
    std::shared_ptr<AttBearer> bearer = host.on_loop([&] { return AttBearer::attach(connection, clock); });

    void advance(std::chrono::nanoseconds by) {
        // Time moves on the loop, where the bearer was attached with this clock.
        host.on_loop([&] { clock->advance(by); });
    }
    std::vector<Bytes> att_sent() {
        std::vector<Bytes> out;
        // Other L2CAP channels are filtered out, so sizes and indexes in the tests count ATT
        // packets alone.
        for (auto& f : controller().l2cap_received())
            if (f.cid == 0x0004) out.push_back(f.payload);
        return out;
    }
    // The peer's ATT answers: Exchange MTU Response with server MTU 247 (0x00F7).
    void answer_mtu_with_247() {
        // Only op code 0x02 is answered, so other requests still wait. The MTU goes low byte
        // first: 0xF7, 0x00.
        controller().set_l2cap_responder([](ble::sim::SimController& c, const ble::sim::SimL2capFrame& f) {
            if (f.cid == 0x0004 && !f.payload.empty() && f.payload[0] == 0x02) {
                const Bytes rsp{0x03, 0xF7, 0x00};
                c.send_l2cap(f.handle, 0x0004, rsp);
            }
        });
    }
};
}  // namespace

TEST(AttBearer, MtuExchangeAgreesOnTheSmallerOfBoth) {
    AttRig rig;
    rig.answer_mtu_with_247();
    EXPECT_EQ(rig.connection->att_mtu, 23);
    EXPECT_EQ(rig.host.run(rig.bearer->exchange_mtu(511)), 247);
    EXPECT_EQ(rig.connection->att_mtu, 247);
    // 511 is 0x01FF, sent low byte first. The agreed value is min(511, 247) = 247.
    EXPECT_EQ(rig.att_sent().at(0), (Bytes{0x02, 0xFF, 0x01}));  // client MTU 511
}

TEST(AttBearer, ASilentPeerFailsTheMtuExchangeAt30sAndTheBearerTakesNoMore) {
    AttRig rig;  // no responder: the peer never answers
    auto exchange = rig.host.loop->spawn(rig.bearer->exchange_mtu(247));
    auto queued = rig.host.loop->spawn(rig.bearer->request(Bytes{0x0A, 0x03, 0x00}));
    ASSERT_TRUE(eventually([&] { return rig.att_sent().size() == 1; }));
    // One millisecond short of the limit nothing may fail; the empty loop call gives an early
    // timeout a chance to show.
    rig.advance(AttBearer::TRANSACTION_TIMEOUT - 1ms);
    rig.host.on_loop([] {});
    EXPECT_FALSE(exchange.done());
    rig.advance(1ms);
    EXPECT_THROW(exchange.get(EVENT_LIMIT), AttError);
    EXPECT_THROW(queued.get(EVENT_LIMIT), AttError);
    EXPECT_EQ(rig.att_sent().size(), 1u);  // the queued request never went out
    EXPECT_EQ(rig.connection->att_mtu, 23);
    // A timeout ends the bearer, not just the transaction, so a new request fails too.
    EXPECT_THROW(rig.host.run(rig.bearer->request(Bytes{0x0A, 0x03, 0x00})), AttError);
}

TEST(AttBearer, OneRequestAtATimeAndErrorResponsesFailOnlyTheirRequest) {
    AttRig rig;
    auto first = rig.host.loop->spawn(rig.bearer->request(Bytes{0x0A, 0x03, 0x00}));   // Read Request, handle 3
    auto second = rig.host.loop->spawn(rig.bearer->request(Bytes{0x0A, 0x05, 0x00}));  // handle 5
    ASSERT_TRUE(eventually([&] { return rig.att_sent().size() == 1; }));
    const uint16_t handle = rig.connection->handle();
    // A stray response of another op code changes nothing.
    rig.controller().send_l2cap(handle, 0x0004, Bytes{0x13});
    // Error Response: request 0x0A, handle 3, Read Not Permitted (0x02).
    rig.controller().send_l2cap(handle, 0x0004, Bytes{0x01, 0x0A, 0x03, 0x00, 0x02});
    try {
        first.get(EVENT_LIMIT);
        ADD_FAILURE() << "no error";
    } catch (const AttErrorResponse& e) {
        EXPECT_EQ(e.code(), 0x02);
    }
    // Unlike a timeout, an error response frees the bearer for the waiting request.
    ASSERT_TRUE(eventually([&] { return rig.att_sent().size() == 2; }));
    EXPECT_EQ(rig.att_sent()[1], (Bytes{0x0A, 0x05, 0x00}));
    rig.controller().send_l2cap(handle, 0x0004, Bytes{0x0B, 0x42, 0x43});  // Read Response
    EXPECT_EQ(second.get(EVENT_LIMIT), (Bytes{0x0B, 0x42, 0x43}));
}

TEST(AttBearer, IndicationsAreConfirmedOnceEvenWhenTheSubscriberThrowsAndALostLinkFailsRequests) {
    AttRig rig;
    Waiter waiter;
    std::vector<std::pair<uint16_t, Bytes>> notified;
    rig.host.on_loop([&] {
        rig.bearer->set_notification_handler([&](uint16_t h, std::span<const uint8_t> v) {
            {
                std::lock_guard lock(waiter.mutex());
                notified.emplace_back(h, Bytes(v.begin(), v.end()));
            }
            waiter.notify();
        });
        // The throw must neither suppress the confirmation nor stop the notification that follows.
        rig.bearer->set_indication_handler([](uint16_t, std::span<const uint8_t>) { throw std::runtime_error("boom"); });
    });
    const uint16_t handle = rig.connection->handle();
    rig.controller().send_l2cap(handle, 0x0004, Bytes{0x1D, 0x2A, 0x00, 0x07});  // indication, handle 0x002A
    rig.controller().send_l2cap(handle, 0x0004, Bytes{0x1B, 0x2A, 0x00, 0x08});  // notification
    ASSERT_TRUE(waiter.wait([&] { return notified.size() == 1; }));
    EXPECT_EQ(notified[0], (std::pair<uint16_t, Bytes>{0x002A, Bytes{0x08}}));
    // The confirmation leaves before the notification is handled; it reaches the peer a little later.
    ASSERT_TRUE(eventually([&] { return !rig.att_sent().empty(); }));
    // Two packets came in but one 0x1E goes out: 0x1D needs a confirmation, 0x1B does not.
    EXPECT_EQ(rig.att_sent(), (std::vector<Bytes>{{0x1E}}));

    auto pending = rig.host.loop->spawn(rig.bearer->request(Bytes{0x0A, 0x03, 0x00}));
    // Confirmation plus read request make two; waiting here ensures the request is in flight when
    // the link drops.
    ASSERT_TRUE(eventually([&] { return rig.att_sent().size() == 2; }));
    rig.controller().drop_link(handle, 0x08);
    EXPECT_THROW(pending.get(EVENT_LIMIT), AttError);
}
