/*
 * Sends hand-built Connection Parameter Update Requests over the LE signalling channel and checks
 * both the answers and the connection updates that reach the simulated controller. SignallingRig
 * joins a live link to a manual clock, so the delay between an accepted answer and its update
 * passes only when a test advances it. What the controller saw is polled with eventually, since it
 * arrives some time after the call that caused it. The last test swaps the rig's link for a
 * hand-made peripheral connection whose outgoing frames land in a vector.
 */
#include <gtest/gtest.h>

#include "ble/hci/l2cap/le_signalling.h"
#include "tests/ble/hci/link_rig.h"

using namespace ble::hci;
using namespace hcitest;
using namespace std::chrono_literals;

namespace {
// Connection Parameter Update Request, identifier `id`: interval 10..20 units, then the
// given latency and supervision time-out.
Bytes update_request(uint8_t id, uint16_t latency, uint16_t timeout) {
    // Multi-byte fields go low byte first: length 0x0008, interval bounds 0x000A and 0x0014, then
    // latency and time-out. A time-out of 600 (0x0258) is sent as 0x58, 0x02.
    return {0x12, id, 0x08, 0x00, 0x0A, 0x00, 0x14, 0x00, static_cast<uint8_t>(latency), static_cast<uint8_t>(latency >> 8),
            static_cast<uint8_t>(timeout), static_cast<uint8_t>(timeout >> 8)};
}

// The member initialisers run before the constructor body, so the clock already exists when link()
// hands it to attach.
struct SignallingRig : LinkRig {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<Connection> connection;
    std::shared_ptr<LeSignalling> signalling;
    SignallingRig() { link(); }
    // Can be called again once a link has dropped: it replaces both pointers but keeps the clock,
    // so a timer left by the earlier link would still fire under the new one.
    void link() {
        connection = connect();
        signalling = host.on_loop([&] { return LeSignalling::attach(connection, device->host(), clock); });
    }
    // The clock is advanced on the host loop, the same place where attach received it, so tests do
    // not touch it from their own thread here.
    void advance(std::chrono::nanoseconds by) {
        host.on_loop([&] { clock->advance(by); });
    }
    std::vector<ble::sim::SimL2capFrame> signalling_frames() {
        std::vector<ble::sim::SimL2capFrame> out;
        // Channel 0x0005 is the LE signalling channel. Frames on other channels are left out so
        // that the tests can count answers exactly.
        for (auto& f : controller().l2cap_received())
            if (f.cid == 0x0005) out.push_back(f);
        return out;
    }
};
}  // namespace

TEST(ParameterPolicy, CentralAcceptsAtOnceAndUpdatesAtTheShortestInterval300msLater) {
    SignallingRig rig;
    const uint16_t handle = rig.connection->handle();
    rig.controller().send_l2cap(handle, 0x0005, update_request(7, 4, 600));
    ASSERT_TRUE(eventually([&] { return rig.signalling_frames().size() == 1; }));
    // Response: code 0x13, the request's identifier, length 2, result accepted.
    EXPECT_EQ(rig.signalling_frames()[0].payload, (Bytes{0x13, 7, 0x02, 0x00, 0x00, 0x00}));
    // One millisecond short of the 300 ms delay. The empty call that follows gives the loop a
    // turn, so an update sent too early has a chance to go out before the check.
    rig.advance(299ms);
    rig.host.on_loop([] {});
    EXPECT_TRUE(rig.controller().connection_updates().empty());
    rig.advance(1ms);
    ASSERT_TRUE(eventually([&] { return rig.controller().connection_updates().size() == 1; }));
    const auto u = rig.controller().connection_updates()[0];
    // The requested interval of 10..20 is not used: both bounds are 6 units of 1.25 ms, which is
    // 7.5 ms. Latency 4 and time-out 600 come from the request.
    EXPECT_EQ((std::array<uint16_t, 7>{u.handle, u.interval_min, u.interval_max, u.max_latency, u.supervision_timeout,
                                       u.min_ce_length, u.max_ce_length}),
              (std::array<uint16_t, 7>{handle, 6, 6, 4, 600, 0, 0}));
    // The update that ran holds nothing more.
    EXPECT_EQ(rig.signalling->pending_updates(), 0u);
    EXPECT_EQ(rig.clock->pending(), 0u);
}

TEST(ParameterPolicy, ParametersAControllerWouldRefuseAreRejectedAndNoUpdateFollows) {
    // The time-out counts in 10 ms units. Latency 499 needs more than 500 * 7.5 * 2 = 7500 ms, so
    // 751 passes and 750, being equal, fails; likewise 3 with 6 is 60 ms against 60 ms. Time-outs
    // outside 10..3200 fail on their own, and latency 500 fails although 32000 ms would easily
    // outlast 7515 ms.
    struct Case {
        uint16_t latency, timeout;
        bool accepted;
    };
    // The time-out must outlast (1 + latency) intervals of 7.5 ms twice over.
    const Case cases[] = {{0, 10, true},     {0, 9, false},     {0, 3200, true},    {0, 3201, false},
                          {0, 0xFFFF, false}, {499, 751, true},  {499, 750, false},  {500, 3200, false},
                          {0xFFFF, 3200, false}, {3, 6, false}, {4, 600, true}};
    SignallingRig rig;
    const uint16_t handle = rig.connection->handle();
    // Raised before each send, so it starts at 1 and also equals the number of answers expected so
    // far, refusals included.
    uint8_t id = 0;
    size_t updates = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "latency " << c.latency << ", time-out " << c.timeout);
        rig.controller().send_l2cap(handle, 0x0005, update_request(++id, c.latency, c.timeout));
        ASSERT_TRUE(eventually([&] { return rig.signalling_frames().size() == id; }));
        EXPECT_EQ(rig.signalling_frames().back().payload, (Bytes{0x13, id, 0x02, 0x00, c.accepted ? uint8_t{0} : uint8_t{1}, 0x00}));
        EXPECT_EQ(rig.host.on_loop([&] { return rig.signalling->pending_updates(); }), c.accepted ? 1u : 0u);
        // Runs the waiting update before the next case, so that the next pending count speaks for
        // that case alone.
        rig.advance(300ms);
        if (c.accepted) ++updates;
        // After a refused request the count already matches and the wait ends at once. A stray
        // update arriving later would still make the count too high for the next case.
        ASSERT_TRUE(eventually([&] { return rig.controller().connection_updates().size() == updates; }));
        if (c.accepted) {
            EXPECT_EQ(rig.controller().connection_updates().back().supervision_timeout, c.timeout);
        }
    }
    // The link stays up and in use: a valid request after the refused ones is applied.
    EXPECT_TRUE(rig.host.on_loop([&] { return rig.connection->is_up(); }));
}

TEST(ParameterPolicy, APeerThatKeepsAskingGetsEveryAnswerButOneUpdateWithItsLatestParameters) {
    SignallingRig rig;
    const uint16_t handle = rig.connection->handle();
    constexpr uint8_t REQUESTS = 50;
    for (uint8_t id = 1; id <= REQUESTS; ++id) {
        // Latency and time-out both encode the identifier, so an update shows which request it
        // came from. All fifty are acceptable: the last needs more than 51 * 15 = 765 ms and has
        // 3500 ms.
        rig.controller().send_l2cap(handle, 0x0005, update_request(id, id, 300 + id), id % 2 ? 251 : 5);
        ASSERT_TRUE(eventually([&] { return rig.signalling_frames().size() == id; }));
        rig.advance(100ms);  // each request comes before the one ahead of it has run
        EXPECT_EQ(rig.signalling->pending_updates(), 1u);
    }
    for (uint8_t id = 1; id <= REQUESTS; ++id)
        EXPECT_EQ(rig.signalling_frames()[id - 1].payload, (Bytes{0x13, id, 0x02, 0x00, 0x00, 0x00}));
    // 50 * 100 ms have passed on the clock, yet nothing was sent: each new request starts the 300
    // ms wait afresh.
    EXPECT_TRUE(rig.controller().connection_updates().empty());
    EXPECT_EQ(rig.clock->pending(), 1u);
    // The last request is already 100 ms old, so 200 ms more complete its delay.
    rig.advance(200ms);
    ASSERT_TRUE(eventually([&] { return rig.controller().connection_updates().size() == 1; }));
    rig.advance(10s);
    // A later request is the marker: its update comes after any stray one would have.
    rig.controller().send_l2cap(handle, 0x0005, update_request(99, 1, 400));
    ASSERT_TRUE(eventually([&] { return rig.signalling_frames().size() == REQUESTS + 1u; }));
    rig.advance(300ms);
    // Waiting for at least two lets an extra update end the wait as well, and the exact count
    // below then reports it.
    ASSERT_TRUE(eventually([&] { return rig.controller().connection_updates().size() >= 2; }));
    const auto updates = rig.controller().connection_updates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].max_latency, REQUESTS);
    EXPECT_EQ(updates[0].supervision_timeout, 300 + REQUESTS);
    EXPECT_EQ(updates[1].max_latency, 1);
    EXPECT_EQ(rig.signalling->pending_updates(), 0u);
    EXPECT_EQ(rig.clock->pending(), 0u);
}

TEST(ParameterPolicy, AnUpdateStillWaitingWhenTheLinkEndsNeverReachesTheNextLinkOnTheSameHandle) {
    SignallingRig rig;
    const uint16_t handle = rig.connection->handle();
    rig.controller().send_l2cap(handle, 0x0005, update_request(1, 0, 300));
    ASSERT_TRUE(eventually([&] { return rig.signalling_frames().size() == 1; }));
    Waiter waiter;
    bool down = false;
    rig.host.on_loop([&] {
        rig.connection->add_disconnection_listener([&](uint8_t) {
            {
                // The flag changes under the mutex of the waiter that watches it, and the inner
                // block releases that mutex before notify.
                std::lock_guard lock(waiter.mutex());
                down = true;
            }
            waiter.notify();
        });
    });
    // 0x08 is the HCI reason for a connection time-out.
    rig.controller().drop_link(handle, 0x08);
    ASSERT_TRUE(waiter.wait([&] { return down; }));
    // Holds on to the first signalling object, which link() would otherwise release from the rig.
    // The update must therefore vanish because the link ended, not because its owner was
    // destroyed.
    auto old_signalling = rig.signalling;
    rig.link();  // the controller hands the same handle to the new link
    ASSERT_EQ(rig.connection->handle(), handle);
    rig.advance(1s);
    rig.host.on_loop([] {});
    EXPECT_EQ(old_signalling->pending_updates(), 0u);
    EXPECT_EQ(rig.clock->pending(), 0u);
    // Give a stray command time to arrive before looking: a later request's update is the marker.
    rig.controller().send_l2cap(handle, 0x0005, update_request(2, 1, 400));
    // The controller's list spans both links: one answer from the old link and one from the new.
    ASSERT_TRUE(eventually([&] { return rig.signalling_frames().size() == 2; }));
    rig.advance(300ms);
    ASSERT_TRUE(eventually([&] { return !rig.controller().connection_updates().empty(); }));
    const auto updates = rig.controller().connection_updates();
    ASSERT_EQ(updates.size(), 1u);
    // Latency 1 marks the second request; the lost one carried latency 0.
    EXPECT_EQ(updates[0].max_latency, 1);
}

TEST(ParameterPolicy, PeripheralRejectsAndMalformedOrUnknownCommandsAreRefused) {
    LinkRig rig;
    auto clock = std::make_shared<ManualScheduler>();
    std::vector<Bytes> sent;
    // Frames this connection sends go to the callback and not to the controller, so the test can
    // compare them octet by octet.
    auto peripheral = std::make_shared<Connection>(0x0077, Role::Peripheral, 0, BdAddr{}, LinkParameters{},
                                                   [&](uint16_t, Bytes frame) { sent.push_back(frame); });
    rig.host.on_loop([&] {
        auto signalling = LeSignalling::attach(peripheral, rig.device->host(), clock);
        auto deliver = [&](Bytes payload) {
            // The L2CAP header is the length, then the channel, low byte first. The high length
            // byte can stay 0 because the payloads here are at most 12 octets.
            Bytes frame{static_cast<uint8_t>(payload.size()), 0x00, 0x05, 0x00};
            frame.insert(frame.end(), payload.begin(), payload.end());
            peripheral->deliver_pdu(frame);
        };
        // A time-out of 3000 ms with latency 0 would satisfy the central's checks, so the refusal
        // below comes from the role.
        deliver(update_request(9, 0, 300));
        deliver({0x12, 10, 0x04, 0x00, 0x0A, 0x00, 0x14, 0x00});  // too short for a request
        deliver({0x7E, 11, 0x00, 0x00});                          // no such command
        EXPECT_EQ(signalling->pending_updates(), 0u);
    });
    // Each frame: length 6, channel 5, then the signalling command.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (Bytes{0x06, 0x00, 0x05, 0x00, 0x13, 9, 0x02, 0x00, 0x01, 0x00}));
    // Code 0x01 is Command Reject and its reason 0x0000 means the command was not understood. The
    // identifier is echoed so the peer can match it to its request.
    EXPECT_EQ(sent[1], (Bytes{0x06, 0x00, 0x05, 0x00, 0x01, 10, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(sent[2], (Bytes{0x06, 0x00, 0x05, 0x00, 0x01, 11, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(clock->pending(), 0u);
}
