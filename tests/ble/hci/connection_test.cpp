#include <gtest/gtest.h>

#include "ble/hci/att/att_bearer.h"
#include "ble/hci/defs/hci_errors.h"
#include "ble/hci/l2cap/le_signalling.h"
#include "ble/hci/l2cap/pairing_refusal.h"
#include "ble/hci/host/hci_error.h"
#include "tests/ble/hci/link_rig.h"

using namespace ble::hci;
using namespace hcitest;

namespace {
// The reasons a link's end is reported with, heard on the host's loop.
struct LinkDownReasons {
    LinkDownReasons(LinkRig& rig, const std::shared_ptr<Connection>& connection) {
        rig.host.on_loop([&] {
            connection->add_disconnection_listener([this](uint8_t reason) {
                {
                    std::lock_guard lock(waiter.mutex());
                    reasons.push_back(reason);
                }
                waiter.notify();
            });
        });
    }
    // The reasons heard once the first came.
    std::vector<uint8_t> wait() {
        EXPECT_TRUE(waiter.wait([&] { return !reasons.empty(); }));
        std::lock_guard lock(waiter.mutex());
        return reasons;
    }
    Waiter waiter;
    std::vector<uint8_t> reasons;
};
}  // namespace

class Connections : public ::testing::TestWithParam<bool> {};

TEST_P(Connections, ConnectRegistersTheLinkAndADroppedLinkReportsItsReasonOnce) {
    ble::sim::SimControllerOptions options;
    options.claims_extended_create_connection = GetParam();
    LinkRig rig(options);
    auto connection = rig.connect();
    ASSERT_TRUE(connection);
    const auto opcodes = rig.controller().received_opcodes();
    EXPECT_NE(std::find(opcodes.begin(), opcodes.end(),
                        GetParam() ? op::LE_EXTENDED_CREATE_CONNECTION : op::LE_CREATE_CONNECTION),
              opcodes.end());
    EXPECT_EQ(connection->handle(), 0x0040);
    EXPECT_EQ(connection->role(), Role::Central);
    EXPECT_EQ(connection->peer_address(), rig.sensor_address());
    // Asked for 7.5 ms, latency 0, 3 s; the controller granted exactly that.
    EXPECT_DOUBLE_EQ(connection->parameters().connection_interval, 7.5);
    EXPECT_EQ(connection->parameters().peripheral_latency, 0);
    EXPECT_DOUBLE_EQ(connection->parameters().supervision_timeout, 3000);
    EXPECT_EQ(rig.host.on_loop([&] { return rig.manager->find(0x0040); }), connection);

    LinkDownReasons down(rig, connection);
    rig.controller().drop_link(0x0040, 0x08);
    down.wait();
    rig.host.on_loop([] {});  // drains anything the loop still held
    const auto reasons = down.wait();
    ASSERT_EQ(reasons, (std::vector<uint8_t>{0x08}));
    EXPECT_EQ(error_name(reasons[0]), "HCI_CONNECTION_TIMEOUT_ERROR");
    EXPECT_FALSE(rig.host.on_loop([&] { return rig.manager->find(0x0040); }));
    EXPECT_FALSE(connection->is_up());
}
INSTANTIATE_TEST_SUITE_P(LegacyAndExtended, Connections, ::testing::Bool());

// The controller either cancels the attempt, or the link comes up just before the cancel
// reaches it and the cancel is refused: either way the connect times out and no link of
// it stays open (the peer would stay connected to nobody, and unseen by later scans).
class TimedOutConnect : public ::testing::TestWithParam<bool> {};

TEST_P(TimedOutConnect, AnUnreachablePeerIsCancelledAtTheControllerAfterTheTimeLimit) {
    ble::sim::SimControllerOptions options;
    options.link_comes_up_at_cancel = GetParam();
    LinkRig rig(options);
    const BdAddr nobody{1, 2, 3, 4, 5, 6};
    EXPECT_THROW(rig.host.run(rig.manager->connect(nobody, 0, ConnectionPreferences::defaults(), std::chrono::milliseconds(50))),
                 ConnectTimeoutError);
    const auto opcodes = rig.controller().received_opcodes();
    EXPECT_EQ(opcodes.back(), GetParam() ? op::DISCONNECT : op::LE_CREATE_CONNECTION_CANCEL);
    EXPECT_TRUE(rig.controller().links().empty());
    EXPECT_TRUE(eventually([&] { return rig.host.on_loop([&] { return rig.manager->size(); }) == 0; }));
    // The attempt is over: a new one may start and succeeds.
    EXPECT_TRUE(rig.connect());
}
INSTANTIATE_TEST_SUITE_P(CancelledOrCameUpJustThen, TimedOutConnect, ::testing::Bool());

TEST(Links, DisconnectEndsTheLinkAndTheHandleIsReusedByTheNextLink) {
    LinkRig rig;
    auto first = rig.connect();
    LinkDownReasons down(rig, first);
    rig.host.run(rig.manager->disconnect(first->handle()));
    // The Disconnection Complete follows the Command Status.
    EXPECT_EQ(down.wait(), (std::vector<uint8_t>{0x16}));  // terminated by the local host
    EXPECT_EQ(rig.host.on_loop([&] { return rig.manager->size(); }), 0u);
    auto second = rig.connect();
    EXPECT_EQ(second->handle(), first->handle());
}

// A controller that lost a Disconnection Complete hands the handle of a link the host still
// holds to the next connection. The old link's users must hear that it ended (its waiting
// request fails) instead of waiting on a link that is gone; the handle then names the new one.
TEST(Links, AConnectionCompleteForALiveHandleEndsTheLinkThatHeldIt) {
    LinkRig rig;
    auto first = rig.connect();
    auto clock = std::make_shared<ManualScheduler>();  // never advanced: no ATT time-out
    auto bearer = rig.host.on_loop([&] { return AttBearer::attach(first, clock, 247); });
    LinkDownReasons down(rig, first);
    auto waiting = rig.host.loop->spawn(bearer->request(Bytes{0x0A, 0x03, 0x00}));  // the peer never answers
    ASSERT_TRUE(eventually([&] { return rig.controller().l2cap_received().size() == 1; }));

    rig.controller().lose_link(first->handle());
    auto second = rig.connect();
    ASSERT_EQ(second->handle(), first->handle());
    EXPECT_EQ(down.wait(), (std::vector<uint8_t>{0x02}));  // unknown connection identifier
    EXPECT_FALSE(first->is_up());
    EXPECT_THROW(waiting.get(EVENT_LIMIT), AttError);
    EXPECT_TRUE(second->is_up());
    EXPECT_EQ(rig.host.on_loop([&] { return rig.manager->find(second->handle()); }), second);
    EXPECT_EQ(rig.host.on_loop([&] { return rig.manager->size(); }), 1u);

    // What the old link's users still write must not reach the new peer under the shared handle.
    const Bytes stale_write{0x52, 0x10, 0x00, 0xAA}, marker{0x52, 0x10, 0x00, 0xBB};
    rig.host.on_loop([&] {
        first->send_pdu(0x0004, stale_write);
        second->send_pdu(0x0004, marker);
    });
    ASSERT_TRUE(eventually([&] { return rig.controller().l2cap_received().back().payload == marker; }));
    EXPECT_EQ(rig.controller().l2cap_received().size(), 2u);  // the waiting request, then the marker
}

TEST(Links, FramesTravelBothWaysInFragmentsOfEverySizeUnderCredits) {
    ble::sim::SimControllerOptions options;
    LinkRig rig(options);
    auto connection = rig.connect();
    Waiter waiter;
    std::vector<std::pair<uint16_t, Bytes>> received;
    rig.host.on_loop([&] {
        connection->set_channel_handler(0x0004, [&](std::span<const uint8_t> payload) {
            {
                std::lock_guard lock(waiter.mutex());
                received.emplace_back(0x0004, Bytes(payload.begin(), payload.end()));
            }
            waiter.notify();
        });
    });
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    const std::vector<size_t> sizes{1, 2, 3, 4, 5, 27, 251, 304};
    for (size_t size : sizes) rig.controller().send_l2cap(connection->handle(), 0x0004, payload, size);
    ASSERT_TRUE(waiter.wait([&] { return received.size() == sizes.size(); }));
    for (const auto& [cid, bytes] : received) {
        EXPECT_EQ(cid, 0x0004);
        EXPECT_EQ(bytes, payload);
    }
    // Toward the controller: 300 bytes go in two packets of at most 251; with completions
    // held back the host stops at the controller's 8 buffers and goes on when they come.
    rig.controller().hold_completions(true);
    rig.host.on_loop([&] {
        for (int i = 0; i < 5; ++i) connection->send_pdu(0x0004, payload);
    });
    ASSERT_TRUE(eventually([&] { return rig.controller().acl_packets_received() == 8; }));
    EXPECT_EQ(rig.host.on_loop([&] { return rig.manager->flow_control().queued(); }), 2u);
    rig.controller().hold_completions(false);
    ASSERT_TRUE(eventually([&] { return rig.controller().l2cap_received().size() == 5; }));
    for (const auto& frame : rig.controller().l2cap_received()) EXPECT_EQ(frame.payload, payload);
}

TEST(Links, BrokenAclFromTheControllerIsDroppedAndTheLinkGoesOn) {
    LinkRig rig;
    auto connection = rig.connect();
    Waiter waiter;
    int delivered = 0;
    rig.host.on_loop([&] {
        connection->set_channel_handler(0x0004, [&](std::span<const uint8_t>) {
            {
                std::lock_guard lock(waiter.mutex());
                ++delivered;
            }
            waiter.notify();
        });
    });
    // A continuation without a start; then a start announcing 2 bytes followed by 3.
    rig.controller().send_raw_acl({0x40, 0x10, 0x02, 0x00, 0x01, 0x02});
    rig.controller().send_raw_acl({0x40, 0x20, 0x04, 0x00, 0x02, 0x00, 0x04, 0x00});
    rig.controller().send_raw_acl({0x40, 0x10, 0x03, 0x00, 0x01, 0x02, 0x03});
    const Bytes ok{0x01};
    rig.controller().send_l2cap(connection->handle(), 0x0004, ok);
    ASSERT_TRUE(waiter.wait([&] { return delivered == 1; }));
    EXPECT_EQ(rig.host.on_loop([&] { return rig.manager->dropped_fragments(); }), 2);
}

// Many peers speak first: an MTU exchange, a parameter request or a Security Request as the
// link comes up, which reach the host before the connect's caller has attached the layers
// that answer them. The peer waits for each answer (and some end the link without one), so
// each is kept for its layer and answered once it attaches.
TEST(Links, WhatThePeerSaysAsTheLinkComesUpIsAnsweredOnceTheLayersAttach) {
    LinkRig rig;
    struct Opening {
        uint16_t cid;
        Bytes request, answer;
    };
    const std::vector<Opening> openings{
        {0x0004, {0x02, 0x00, 0x02}, {0x03, 0xF7, 0x00}},  // client MTU 512; the kit's receive MTU
        {0x0005, {0x12, 0x07, 0x08, 0x00, 0x0A, 0x00, 0x14, 0x00, 0x00, 0x00, 0x2C, 0x01},
         {0x13, 0x07, 0x02, 0x00, 0x00, 0x00}},  // parameter update: accepted
        {0x0006, {0x0B, 0x01}, {0x05, 0x05}},    // Security Request: Pairing Not Supported
    };
    auto* controller = &rig.controller();
    rig.controller().set_link_listener([openings, controller](uint16_t handle, const std::array<uint8_t, 6>&, bool up, uint8_t) {
        if (up)
            for (const auto& o : openings) controller->send_l2cap(handle, o.cid, o.request);
    });
    // As the client adapter does: the layers attach when the connect returns. The controller's
    // answers and the peer's first frames reach the host in one read, as from a fast controller.
    auto clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<LeSignalling> signalling;
    std::shared_ptr<AttBearer> bearer;
    rig.controller().hold_answers(true);
    auto connect_and_attach = [&]() -> asio::awaitable<std::shared_ptr<Connection>> {
        auto link = co_await rig.manager->connect(rig.sensor_address(), rig.sensor_address_type());
        signalling = LeSignalling::attach(link, rig.device->host(), clock);
        bearer = AttBearer::attach(link, clock, 247);
        refuse_pairing(link);
        co_return link;
    };
    auto connected = rig.host.loop->spawn(connect_and_attach());
    ASSERT_TRUE(eventually([&] { return rig.controller().links().size() == 1; }));
    rig.controller().hold_answers(false);
    auto connection = connected.get(EVENT_LIMIT);
    ASSERT_TRUE(eventually([&] { return rig.controller().l2cap_received().size() == openings.size(); }));
    for (const auto& o : openings) {
        SCOPED_TRACE(o.cid);
        std::optional<Bytes> answer;
        for (const auto& f : rig.controller().l2cap_received())
            if (f.cid == o.cid) answer = f.payload;
        EXPECT_EQ(answer, o.answer);
    }
    EXPECT_EQ(rig.host.on_loop([&] { return connection->att_mtu; }), 247);
}

// A controller that goes away (its stream ends, a serial line drops) sends no Disconnection
// Complete: every link on it ends with it, and what waited on a link fails now instead of
// at its 30 s time-out.
TEST(Links, AControllerThatGoesAwayEndsEveryLinkOnIt) {
    LinkRig rig;
    auto connection = rig.connect();
    auto clock = std::make_shared<ManualScheduler>();
    auto bearer = rig.host.on_loop([&] { return AttBearer::attach(connection, clock); });
    auto read = rig.host.loop->spawn(bearer->request(Bytes{0x0A, 0x03, 0x00}));  // never answered
    ASSERT_TRUE(eventually([&] { return rig.controller().l2cap_received().size() == 1; }));
    LinkDownReasons down(rig, connection);
    rig.link->disconnect();
    const auto reasons = down.wait();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(error_name(reasons[0]), "HCI_HARDWARE_FAILURE_ERROR");
    EXPECT_THROW(read.get(EVENT_LIMIT), AttError);
    EXPECT_EQ(rig.host.on_loop([&] { return rig.manager->size(); }), 0u);
    EXPECT_FALSE(rig.host.on_loop([&] { return connection->is_up(); }));
}

// A controller that reports a Hardware Error has lost its links (or will at the reset it
// needs): their users hear it at once, so the automatic reconnect applies, and the
// controller is reset and set up again, random address included, so a new link works.
TEST(Links, AHardwareErrorEndsEveryLinkAndResetsTheControllerForTheNextOne) {
    LinkRig rig;
    auto connection = rig.connect();
    LinkDownReasons down(rig, connection);
    const size_t before = rig.controller().received_opcodes().size();
    rig.controller().raise_hardware_error(0x42);
    const auto reasons = down.wait();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(error_name(reasons[0]), "HCI_HARDWARE_FAILURE_ERROR");
    EXPECT_EQ(rig.host.on_loop([&] { return rig.manager->size(); }), 0u);
    ASSERT_TRUE(eventually([&] {
        const auto opcodes = rig.controller().received_opcodes();
        return !opcodes.empty() && opcodes.back() == op::LE_SET_RANDOM_ADDRESS;
    }));
    const auto opcodes = rig.controller().received_opcodes();
    ASSERT_GT(opcodes.size(), before);
    EXPECT_EQ(opcodes[before], op::RESET);
    EXPECT_TRUE(rig.host.on_loop([&] { return rig.device->host()->initialised(); }));
    auto again = rig.connect();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_up());
    EXPECT_EQ(down.wait().size(), 1u);  // the old link ended once
}

// A connect still waiting for its link when the controller fails ends at once, not at its
// time limit.
TEST(Links, AHardwareErrorFailsAConnectStillWaiting) {
    LinkRig rig;
    const BdAddr nobody{1, 2, 3, 4, 5, 6};
    auto attempt = rig.host.loop->spawn(rig.manager->connect(nobody, 0, ConnectionPreferences::defaults(), std::chrono::hours(1)));
    ASSERT_TRUE(eventually([&] {
        const auto opcodes = rig.controller().received_opcodes();
        return std::count(opcodes.begin(), opcodes.end(), op::LE_EXTENDED_CREATE_CONNECTION) +
                   std::count(opcodes.begin(), opcodes.end(), op::LE_CREATE_CONNECTION) == 1;
    }));
    rig.controller().raise_hardware_error(0x01);
    EXPECT_THROW(attempt.get(EVENT_LIMIT), HciError);
    // The controller is back before the rig goes (its reset holds the host meanwhile).
    EXPECT_TRUE(eventually([&] { return rig.controller().received_opcodes().back() == op::LE_SET_RANDOM_ADDRESS; }));
}
