/*
 * Drives an AttBearer on a host against a simulated controller that plays the peer, in both
 * directions: the kit's own requests and the peer's requests to the kit. Requests run as tasks on
 * the host loop, PDUs cross on L2CAP channel 0x0004, and the tests compare the octets that reached
 * the controller. Those arrive asynchronously, so a test waits with eventually() or on a task's
 * result before it compares. Time-outs come from a hand-driven clock, so no test has to sit
 * through the 30 seconds.
 */
#include <gtest/gtest.h>

#include "ble/hci/att/att_bearer.h"
#include "tests/ble/hci/link_rig.h"

using namespace ble::hci;
using namespace hcitest;
using namespace std::chrono_literals;

namespace {
// Member order matters: the bearer is attached with the connection and the clock, so both must be
// initialised before it. Attaching and advancing the clock are done on the host loop.
struct AttRig : LinkRig {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<Connection> connection = connect();
    static constexpr uint16_t RECEIVE_MTU = 247;
    std::shared_ptr<AttBearer> bearer = host.on_loop([&] { return AttBearer::attach(connection, clock, RECEIVE_MTU); });

    void advance(std::chrono::nanoseconds by) {
        host.on_loop([&] { clock->advance(by); });
    }
    // Builds a fresh list from what the controller has received so far on the ATT channel, so call
    // it again to see later PDUs.
    std::vector<Bytes> att_sent() {
        std::vector<Bytes> out;
        for (auto& f : controller().l2cap_received())
            if (f.cid == 0x0004) out.push_back(f.payload);
        return out;
    }
    // The peer's ATT answers: Exchange MTU Response with server MTU 247 (0x00F7).
    void answer_mtu_with_247() {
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
    // The kit offers 511 and the peer answers 247, so the smaller, 247, becomes the connection's
    // MTU. Before that it is 23, the ATT default on LE.
    EXPECT_EQ(rig.host.run(rig.bearer->exchange_mtu(511)), 247);
    EXPECT_EQ(rig.connection->att_mtu, 247);
    EXPECT_EQ(rig.att_sent().at(0), (Bytes{0x02, 0xFF, 0x01}));  // client MTU 511
}

TEST(AttBearer, ASilentPeerFailsTheMtuExchangeAt30sAndTheBearerTakesNoMore) {
    AttRig rig;  // no responder: the peer never answers
    // Spawned first, so the exchange holds the only transaction slot and the read behind it has to
    // wait.
    auto exchange = rig.host.loop->spawn(rig.bearer->exchange_mtu(247));
    auto queued = rig.host.loop->spawn(rig.bearer->request(Bytes{0x0A, 0x03, 0x00}));
    ASSERT_TRUE(eventually([&] { return rig.att_sent().size() == 1; }));
    rig.advance(AttBearer::TRANSACTION_TIMEOUT - 1ms);
    // An empty task makes one more pass through the loop, so work set off by the advance has a
    // chance to run before the check that nothing failed 1 ms early.
    rig.host.on_loop([] {});
    EXPECT_FALSE(exchange.done());
    rig.advance(1ms);
    EXPECT_THROW(exchange.get(EVENT_LIMIT), AttError);
    EXPECT_THROW(queued.get(EVENT_LIMIT), AttError);
    EXPECT_EQ(rig.att_sent().size(), 1u);  // the queued request never went out
    EXPECT_EQ(rig.connection->att_mtu, 23);
    // The clock does not move here, so this request fails because the bearer has already given up,
    // not through a time-out of its own.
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
    // The second request leaves only once the error has ended the first.
    ASSERT_TRUE(eventually([&] { return rig.att_sent().size() == 2; }));
    EXPECT_EQ(rig.att_sent()[1], (Bytes{0x0A, 0x05, 0x00}));
    rig.controller().send_l2cap(handle, 0x0004, Bytes{0x0B, 0x42, 0x43});  // Read Response
    // The caller gets the whole PDU with its op code, not just the value.
    EXPECT_EQ(second.get(EVENT_LIMIT), (Bytes{0x0B, 0x42, 0x43}));
}

TEST(AttBearer, IndicationsAreConfirmedOnceEvenWhenTheSubscriberThrowsAndALostLinkFailsRequests) {
    AttRig rig;
    Waiter waiter;
    std::vector<std::pair<uint16_t, Bytes>> notified;
    rig.host.on_loop([&] {
        rig.bearer->set_notification_handler([&](uint16_t h, std::span<const uint8_t> v) {
            {
                // The handler runs while the test thread waits on the same vector, so writes to it
                // take the waiter's lock.
                std::lock_guard lock(waiter.mutex());
                notified.emplace_back(h, Bytes(v.begin(), v.end()));
            }
            waiter.notify();
        });
        // The exception must neither hold back the confirmation nor stop the notification that
        // follows from being delivered.
        rig.bearer->set_indication_handler([](uint16_t, std::span<const uint8_t>) { throw std::runtime_error("boom"); });
    });
    const uint16_t handle = rig.connection->handle();
    rig.controller().send_l2cap(handle, 0x0004, Bytes{0x1D, 0x2A, 0x00, 0x07});  // indication, handle 0x002A
    rig.controller().send_l2cap(handle, 0x0004, Bytes{0x1B, 0x2A, 0x00, 0x08});  // notification
    ASSERT_TRUE(waiter.wait([&] { return notified.size() == 1; }));
    EXPECT_EQ(notified[0], (std::pair<uint16_t, Bytes>{0x002A, Bytes{0x08}}));
    // The confirmation leaves before the notification is handled; it reaches the peer a little later.
    ASSERT_TRUE(eventually([&] { return !rig.att_sent().empty(); }));
    // Exactly one confirmation for two incoming PDUs: the indication gets it, the notification
    // gets none.
    EXPECT_EQ(rig.att_sent(), (std::vector<Bytes>{{0x1E}}));

    auto pending = rig.host.loop->spawn(rig.bearer->request(Bytes{0x0A, 0x03, 0x00}));
    ASSERT_TRUE(eventually([&] { return rig.att_sent().size() == 2; }));
    rig.controller().drop_link(handle, 0x08);
    // The clock was never advanced, so it is the lost link that ends the request.
    EXPECT_THROW(pending.get(EVENT_LIMIT), AttError);
}

TEST(AttBearer, PdusLongerThanTheMtuAreNotTakenAndAnOverlongResponseFailsOnlyItsRequest) {
    AttRig rig;
    Waiter waiter;
    std::vector<size_t> notified;  // value sizes
    rig.host.on_loop([&] {
        rig.bearer->set_notification_handler([&](uint16_t, std::span<const uint8_t> v) {
            {
                std::lock_guard lock(waiter.mutex());
                notified.push_back(v.size());
            }
            waiter.notify();
        });
    });
    // Builds a notification of pdu_size octets in total. Op code and handle take 3, so the value
    // has pdu_size - 3; pdu_size must be at least 3.
    auto notification = [](size_t pdu_size) {
        Bytes pdu(pdu_size, 0x5A);
        pdu[0] = 0x1B, pdu[1] = 0x2A, pdu[2] = 0x00;
        return pdu;
    };
    const uint16_t handle = rig.connection->handle();
    // A peer may not send more than the MTU: such values would be kept per handle, without bound.
    rig.controller().send_l2cap(handle, 0x0004, notification(AttRig::RECEIVE_MTU + 1));
    rig.controller().send_l2cap(handle, 0x0004, notification(0xFFFF));
    // Sent last on purpose: once this one is delivered, the two overlong ones before it have had
    // their turn.
    rig.controller().send_l2cap(handle, 0x0004, notification(AttRig::RECEIVE_MTU));
    ASSERT_TRUE(waiter.wait([&] { return !notified.empty(); }));
    // One entry of 247 - 3 = 244 octets; a second entry would mean that an overlong PDU got
    // through.
    EXPECT_EQ(notified, (std::vector<size_t>{AttRig::RECEIVE_MTU - 3u}));

    // Read Request: the first answer is one octet too long, the second fits.
    int reads = 0;
    rig.controller().set_l2cap_responder([&reads](ble::sim::SimController& c, const ble::sim::SimL2capFrame& f) {
        if (f.cid != 0x0004 || f.payload.empty() || f.payload[0] != 0x0A) return;
        // The first answer has 247 + 1 = 248 octets, later ones 5.
        Bytes rsp(++reads == 1 ? AttRig::RECEIVE_MTU + 1 : 5, 0x11);
        rsp[0] = 0x0B;
        c.send_l2cap(f.handle, 0x0004, rsp);
    });
    auto overlong = rig.host.loop->spawn(rig.bearer->request(Bytes{0x0A, 0x03, 0x00}));
    try {
        overlong.get(EVENT_LIMIT);
        ADD_FAILURE() << "an overlong response was taken";
    } catch (const AttError& e) {
        // Time-outs and lost links raise AttError as well, so the text is checked to tell the
        // cause.
        EXPECT_NE(std::string(e.what()).find("exceeds the MTU"), std::string::npos) << e.what();
    }
    auto next = rig.host.loop->spawn(rig.bearer->request(Bytes{0x0A, 0x03, 0x00}));
    // Unlike after a time-out, the bearer goes on working.
    EXPECT_EQ(next.get(EVENT_LIMIT), (Bytes{0x0B, 0x11, 0x11, 0x11, 0x11}));
}

// The peer's requests to the central, each with the answer it must get; commands and
// confirmations get none.
TEST(AttBearerAsServer, EveryPeerRequestGetsItsAnswerAndCommandsNone) {
    struct Case {
        const char* what;
        Bytes request;
        std::optional<Bytes> answer;
    };
    // An Error Response is 0x01, the refused op code, a little-endian handle and the error code.
    // Discovery requests that can be parsed get their start handle back: the range 5 to 4 is
    // refused with handle 5 and code 0x01. Truncated and unsupported requests report handle 0.
    const std::vector<Case> cases{
        {"exchange MTU", {0x02, 0x17, 0x02}, Bytes{0x03, 0xF7, 0x00}},
        {"exchange MTU too short", {0x02, 0x17}, Bytes{0x01, 0x02, 0x00, 0x00, 0x04}},
        {"find information", {0x04, 0x01, 0x00, 0xFF, 0xFF}, Bytes{0x01, 0x04, 0x01, 0x00, 0x0A}},
        {"find by type value", {0x06, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28, 0x0D, 0x18}, Bytes{0x01, 0x06, 0x01, 0x00, 0x0A}},
        {"read by type", {0x08, 0x05, 0x00, 0x10, 0x00, 0x03, 0x28}, Bytes{0x01, 0x08, 0x05, 0x00, 0x0A}},
        {"read by group type", {0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28}, Bytes{0x01, 0x10, 0x01, 0x00, 0x0A}},
        {"range ending before its start", {0x08, 0x05, 0x00, 0x04, 0x00, 0x03, 0x28}, Bytes{0x01, 0x08, 0x05, 0x00, 0x01}},
        {"range from handle 0", {0x04, 0x00, 0x00, 0xFF, 0xFF}, Bytes{0x01, 0x04, 0x00, 0x00, 0x01}},
        {"range cut short", {0x10, 0x01}, Bytes{0x01, 0x10, 0x00, 0x00, 0x04}},
        {"write command", {0x52, 0x03, 0x00, 0x01}, std::nullopt},
        {"signed write command", {0xD2, 0x03, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, std::nullopt},
        {"stray confirmation", {0x1E}, std::nullopt},
        {"read", {0x0A, 0x03, 0x00}, Bytes{0x01, 0x0A, 0x00, 0x00, 0x06}},
        {"read blob", {0x0C, 0x03, 0x00, 0x16, 0x00}, Bytes{0x01, 0x0C, 0x00, 0x00, 0x06}},
        {"write", {0x12, 0x03, 0x00, 0x01}, Bytes{0x01, 0x12, 0x00, 0x00, 0x06}},
        {"prepare write", {0x16, 0x03, 0x00, 0x00, 0x00, 0x01}, Bytes{0x01, 0x16, 0x00, 0x00, 0x06}},
        {"execute write", {0x18, 0x01}, Bytes{0x01, 0x18, 0x00, 0x00, 0x06}},
        {"unknown op code", {0x30, 0x01}, Bytes{0x01, 0x30, 0x00, 0x00, 0x06}},
    };
    AttRig rig;
    const uint16_t handle = rig.connection->handle();
    std::vector<Bytes> expected;
    for (const auto& c : cases) {
        rig.controller().send_l2cap(handle, 0x0004, c.request);
        if (c.answer) expected.push_back(*c.answer);
    }
    // Answers leave in order, so an answer to a command would show up among the others.
    ASSERT_TRUE(eventually([&] { return rig.att_sent().size() >= expected.size(); }));
    const auto sent = rig.att_sent();
    ASSERT_EQ(sent.size(), expected.size());
    // The index a moves only on cases with an answer. The first nine cases have one and the next
    // three have none, so "read", at i = 12, is compared with sent[9].
    for (size_t i = 0, a = 0; i < cases.size(); ++i)
        if (cases[i].answer) {
            EXPECT_EQ(sent[a++], *cases[i].answer) << cases[i].what;
        }
    // The peer asked with 535, the kit receives 247: both use 247.
    EXPECT_EQ(rig.connection->att_mtu, 247);
}

TEST(AttBearerAsServer, PeerRequestsInterleavedWithTheKitsOwnLeaveItsRequestsPairedWithTheirResponses) {
    AttRig rig;
    // Before answering each of the kit's requests the peer asks two of its own: its MTU
    // exchange (receiving 185) and a discovery of the central's services.
    rig.controller().set_l2cap_responder([](ble::sim::SimController& c, const ble::sim::SimL2capFrame& f) {
        if (f.cid != 0x0004 || f.payload.empty()) return;
        const uint8_t op = f.payload[0];
        if (op != 0x0A && op != 0x12) return;  // answers of the kit to the peer need none
        // 0xB9 is 185, below the 247 the kit receives, so the agreed MTU shows which side's value
        // won.
        c.send_l2cap(f.handle, 0x0004, Bytes{0x02, 0xB9, 0x00});
        c.send_l2cap(f.handle, 0x0004, Bytes{0x10, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x28});
        if (op == 0x0A) c.send_l2cap(f.handle, 0x0004, Bytes{0x0B, f.payload[1], 0x11});  // Read Response: the handle's low octet, 0x11
        else c.send_l2cap(f.handle, 0x0004, Bytes{0x01, 0x12, f.payload[1], f.payload[2], 0x03});  // Write Not Permitted
    });
    // All three are spawned before any is awaited; the bearer has to send them one at a time and
    // in this order.
    auto read_a = rig.host.loop->spawn(rig.bearer->request(Bytes{0x0A, 0x03, 0x00}));
    auto write = rig.host.loop->spawn(rig.bearer->request(Bytes{0x12, 0x06, 0x00, 0x01}));
    auto read_b = rig.host.loop->spawn(rig.bearer->request(Bytes{0x0A, 0x09, 0x00}));
    // The peer puts the low octet of the requested handle in its answer, so a response paired with
    // the wrong read would show 0x09 here instead of 0x03.
    EXPECT_EQ(read_a.get(EVENT_LIMIT), (Bytes{0x0B, 0x03, 0x11}));
    try {
        write.get(EVENT_LIMIT);
        ADD_FAILURE() << "the peer's error response did not fail the write";
    } catch (const AttErrorResponse& e) {
        EXPECT_EQ(e.code(), 0x03);
    }
    EXPECT_EQ(read_b.get(EVENT_LIMIT), (Bytes{0x0B, 0x09, 0x11}));
    // Three requests of the kit, and two answers for each of the peer's pairs.
    ASSERT_TRUE(eventually([&] { return rig.att_sent().size() == 9; }));
    const auto sent = rig.att_sent();
    const Bytes mtu_rsp{0x03, 0xF7, 0x00}, not_found{0x01, 0x10, 0x01, 0x00, 0x0A};
    // The order is fixed because the peer sends its two requests before its response: the kit
    // answers both before that response lets its next request go.
    EXPECT_EQ(sent, (std::vector<Bytes>{{0x0A, 0x03, 0x00}, mtu_rsp, not_found, {0x12, 0x06, 0x00, 0x01}, mtu_rsp, not_found,
                                        {0x0A, 0x09, 0x00}, mtu_rsp, not_found}));
    EXPECT_EQ(rig.connection->att_mtu, 185);
}
