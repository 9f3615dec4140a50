/*
 * Checks the dongle client from connect to disconnect against a simulated controller, through its
 * return values, its log lines and the traffic the controller and sensors saw. Each rig has two
 * loops, one for the dongle and one for the client, while the test body runs on a third thread and
 * waits for either with eventually() or wait_for(). The link's timers hang on a manual scheduler
 * in ClientRig, so a connect finishes only after the test has moved that clock past the discovery
 * pause. TwoClientsRig sets the pause to zero instead and shares one dongle transport between two
 * clients through the process-wide cache.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "ble/hci/acl/scheduler.h"
#include "ble/hci/att/att_bearer.h"
#include "sensor/dongle/bumble_client/client_log_text.h"
#include "sensor/dongle/bumble_client/rudiz_client_bumble.h"
#include "sensor/dongle/rudiz_bumble/rudiz_scanner_bumble.h"
#include "sensor/dongle/rudiz_bumble/transport_cache.h"
#include "tests/dongle/bumble_client/client_rig.h"

using namespace bctest;
using sensor::rudiz_bumble::RudizClientBumble;
namespace rb = sensor::rudiz_bumble;

namespace {

// A dongle with one ZAQ headband and a client of it, made on a loop of its own.
struct ClientRig {
    // The sensor is added first because the client needs its address and name. The adjust hook
    // runs after the defaults are filled in and before the client is built, so it can override any
    // of them.
    explicit ClientRig(sim::SensorProfile profile = sim::SensorProfile::eeg_headband(sim::Family::ZAQ),
                       std::function<void(rb::BumbleClientOptions&)> adjust = {}) {
        sensor = dongle.add_sensor(std::move(profile));
        auto options = dongle.options();
        options.name = sensor->profile().name;
        // With a manual scheduler the pause and the ATT time-out pass only when advance() is
        // called, never through a slow test machine.
        options.scheduler = clock;
        if (adjust) adjust(options);
        client = std::make_unique<RudizClientBumble>(address_of(*sensor), client_loop.loop->context(), options);
        client->set_disconnected_callback([this] { ++disconnects; });
    }
    ~ClientRig() {
        // Closed first: a disconnect still waiting for a controller that is gone keeps its link.
        if (client->is_connected()) client_loop.run(client->disconnect());
        // The client is destroyed on its own loop, so no handler of that loop can be running in it
        // at the same moment.
        client_loop.on_loop([&] { client.reset(); });
    }
    // Moves the link's timers, on the dongle loop.
    void advance(std::chrono::nanoseconds by) {
        // Timer handlers run inside advance(), and they belong on the dongle loop with the rest of
        // the link's work.
        dongle.host.on_loop([&] { clock->advance(by); });
    }
    // Lists the first byte, the ATT opcode, of each packet the controller received on channel
    // 0x0004, the fixed ATT channel. Signalling on other channels is left out.
    std::vector<uint8_t> att_ops() {
        std::vector<uint8_t> ops;
        for (auto& f : dongle.controller().l2cap_received())
            if (f.cid == 0x0004) ops.push_back(f.payload.at(0));
        return ops;
    }
    // Waits until the connect, past its MTU exchange, waits in the discovery pause (the
    // only timer left then).
    void wait_for_pause(size_t exchanges_before) {
        // Counting from the lines already logged keeps a second connect from being satisfied by
        // the exchange of the first one.
        ASSERT_TRUE(log.wait_for("ATT MTU exchanged", exchanges_before + 1));
        ASSERT_TRUE(eventually([&] { return clock->pending() > 0; }));
    }
    // Connects, letting the discovery pause pass.
    void connect() {
        // Taken before the connect is spawned; read afterwards, it could already include the new
        // exchange and the wait would never end well.
        const size_t exchanges = log.with("ATT MTU exchanged").size();
        // Spawned and not run to its end, because the connect stops at the pause until this thread
        // moves the clock.
        auto done = client_loop.loop->spawn(client->connect());
        wait_for_pause(exchanges);
        advance(rb::BumbleClientOptions::DISCOVERY_PAUSE);
        done.get(EVENT_LIMIT);
    }
    std::string via() { return address_of(*sensor) + " via " + dongle.spec; }

    // The log comes first so that it collects from the start of the dongle and outlives the loops
    // that write to it. The client loop is declared after the dongle and is therefore stopped
    // before it.
    LogLines log;
    Dongle dongle;
    LoopThread client_loop{"client loop"};
    std::shared_ptr<ble::hci::ManualScheduler> clock = std::make_shared<ble::hci::ManualScheduler>();
    std::shared_ptr<sim::SimSensor> sensor;
    std::unique_ptr<RudizClientBumble> client;
    std::atomic<int> disconnects{0};
};

// "<prefix>, <n>ms" with a whole number of milliseconds.
void expect_line_with_elapsed(const std::vector<LogLine>& lines, const std::string& prefix) {
    // Exactly one line may match, so a step logged twice fails as well. The elapsed time is real
    // and varies, hence only its form is checked, and it must end the message.
    ASSERT_EQ(lines.size(), 1u) << prefix;
    const std::string& m = lines[0].message;
    const auto at = m.find(prefix);
    ASSERT_NE(at, std::string::npos) << m;
    EXPECT_TRUE(std::regex_match(m.substr(at + prefix.size()), std::regex(", [0-9]+ms"))) << m;
}

}  // namespace

TEST(ClientLogText, FieldsOfTheConnectLines) {
    // Halves round up and not to the even neighbour: 12.5 ms gives 13 and, below, 1234.5 ms gives
    // 1235.
    EXPECT_EQ(rb::elapsed_ms(0.0125), "13ms");
    EXPECT_EQ(rb::quoted_name(std::nullopt), "''");
    // An unknown handle or MTU shows as a question mark and an unknown name as empty quotes, while
    // unknown connection parameters leave their whole field out.
    EXPECT_EQ(rb::connect_done_line("A/P", "usb:1-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.0),
              "bumble connect done: A/P via usb:1-1, handle=?, att_mtu=?, peer_name='', 0ms");
    EXPECT_EQ(rb::connect_done_line("A/P", "usb:1-1", 64, 23, "X", ble::hci::LinkParameters{30.0, 4, 4000.0}, 1.2345),
              "bumble connect done: A/P via usb:1-1, handle=0x0040, att_mtu=23, peer_name='X', "
              "conn_params=30ms/latency 4/timeout 4000ms, 1235ms");
    // The name comes without its namespace.
    EXPECT_EQ(rb::error_type_name(ble::hci::AttError("x")), "AttError");
}

TEST(BumbleClient, ConnectExchangesTheMtuTowardsItsTargetPausesThenDiscoversAndLogsEachStep) {
    struct Case {
        int target, peer_mtu, agreed;
    };
    // The agreed MTU is the smaller of the two sides: 511 against 247 gives 247, and 247 against
    // 185 gives 185. A target of 23, the ATT default, needs no exchange at all.
    for (const Case c : {Case{511, 247, 247}, Case{247, 185, 185}, Case{23, 247, 23}}) {
        auto profile = sim::SensorProfile::eeg_headband(sim::Family::ZAQ);
        profile.mtu = c.peer_mtu;
        ClientRig rig(profile, [&](rb::BumbleClientOptions& o) { o.att_mtu = c.target; });
        auto done = rig.client_loop.loop->spawn(rig.client->connect());
        // Without an exchange there is no log line to wait for, so the pending pause timer is the
        // only sign that the connect got this far.
        if (c.target > 23) rig.wait_for_pause(0);
        else ASSERT_TRUE(eventually([&] { return rig.clock->pending() > 0; }));
        // Nothing asked of the peer's services during the pause.
        rig.advance(rb::BumbleClientOptions::DISCOVERY_PAUSE - 1ms);
        // An empty job run on the client loop lets anything queued there before it finish. Without
        // it, a connect that ended too early might not show yet.
        rig.client_loop.on_loop([] {});
        EXPECT_FALSE(done.done());
        // 0x02 is the Exchange MTU Request. It is the only ATT packet so far, and with a target of
        // 23 there is none.
        EXPECT_EQ(rig.att_ops(), c.target > 23 ? std::vector<uint8_t>{0x02} : std::vector<uint8_t>{});
        EXPECT_TRUE(rig.log.with("GATT service discovery start").empty());
        rig.advance(1ms);
        done.get(EVENT_LIMIT);

        EXPECT_TRUE(rig.client->is_connected());
        EXPECT_EQ(rig.client->mtu_size(), c.agreed);
        EXPECT_EQ(rig.client->link_handle(), 0x0040);
        const auto params = rig.client->connection_parameters();
        ASSERT_TRUE(params);
        EXPECT_EQ(params->connection_interval, 7.5);
        EXPECT_EQ(params->supervision_timeout, 3000);
        const std::string via = rig.via();
        EXPECT_EQ(rig.log.with("bumble connect start: " + via).size(), 1u);
        EXPECT_EQ(rig.log.with("HCI link up: " + via + ", handle=0x0040").size(), 1u);
        // The line is written when the link comes up, before the exchange, so it shows 23 even
        // where a larger MTU is agreed later.
        expect_line_with_elapsed(rig.log.with("bumble connect done"),
                                 "bumble connect done: " + via +
                                     ", handle=0x0040, att_mtu=23, peer_name='Kelvana-H1', "
                                     "conn_params=7.5ms/latency 0/timeout 3000ms");
        if (c.target > 23) {
            EXPECT_EQ(rig.log.with("ATT MTU exchange start: " + via + ", current=23, target=" +
                                   std::to_string(c.target))
                          .size(),
                      1u);
            expect_line_with_elapsed(rig.log.with("ATT MTU exchanged"),
                                     "ATT MTU exchanged: " + via + ", mtu=" + std::to_string(c.agreed));
        } else {
            EXPECT_TRUE(rig.log.with("ATT MTU").empty());
        }
        EXPECT_EQ(rig.log.with("GATT service discovery start: " + via).size(), 1u);
        expect_line_with_elapsed(rig.log.with("GATT service discovery done"),
                                 "GATT service discovery done: " + via + ", services=2");
    }
}

// An advertised name is the peer's own text: written into a log line as it stands, a CR or
// LF in it would start a second, forged record.
TEST(BumbleClient, APeerNameWithLineBreaksStaysInsideItsConnectLine) {
    auto profile = sim::SensorProfile::eeg_headband(sim::Family::ZAQ);
    profile.name = "H1\r\n2026-01-01 00:00:00.000 [ERROR] [kelvana] forged";
    ClientRig rig(profile);
    rig.connect();
    const auto done = rig.log.with("bumble connect done");
    ASSERT_EQ(done.size(), 1u);
    // Each line break becomes visible text, CR as \x0d and LF as \x0a, and the rest of the name is
    // kept as it was.
    EXPECT_NE(done[0].message.find("peer_name='H1\\x0d\\x0a2026-01-01 00:00:00.000 [ERROR] [kelvana] forged'"),
              std::string::npos)
        << done[0].message;
    // Looks at every record, since other lines may carry the name too.
    for (const auto& line : rig.log.all())
        EXPECT_EQ(line.message.find_first_of("\r\n"), std::string::npos) << line.message;
}

TEST(BumbleClient, ASilentPeerFailsTheMtuExchangeAt30sAndTheConnectFailsWithoutLeavingTheLinkUp) {
    ClientRig rig;
    // A silent server still lets the link come up but answers no ATT request, so the connect gets
    // as far as the MTU exchange.
    rig.dongle.server.set_silent(true);
    auto done = rig.client_loop.loop->spawn(rig.client->connect());
    ASSERT_TRUE(rig.log.wait_for("ATT MTU exchange start"));
    // Makes sure the request has reached the controller before the clock moves.
    ASSERT_TRUE(eventually([&] { return rig.att_ops().size() == 1; }));
    // One millisecond short of the limit nothing may have failed; the next millisecond has to
    // trigger the time-out, which pins the limit from both sides.
    rig.advance(ble::hci::AttBearer::TRANSACTION_TIMEOUT - 1ms);
    rig.client_loop.on_loop([] {});
    EXPECT_FALSE(done.done());
    EXPECT_TRUE(rig.log.with("bumble MTU exchange failed").empty());
    rig.advance(1ms);
    ASSERT_TRUE(rig.log.wait_for("bumble MTU exchange failed: " + rig.via() + ": ATT transaction timed out"));
    // The bearer is spent after a time-out, so the discovery after the pause fails.
    ASSERT_TRUE(eventually([&] { return rig.clock->pending() > 0 || done.done(); }));
    // The failed exchange does not end the connect by itself: the pause still follows, and the
    // error reaches the caller from the discovery.
    rig.advance(rb::BumbleClientOptions::DISCOVERY_PAUSE);
    EXPECT_THROW(done.get(EVENT_LIMIT), ble::BleError);
    EXPECT_FALSE(rig.client->is_connected());
    // The failed connect has to take the link down again, or the controller would keep it with no
    // client using it. The disconnect crosses loops, so it is waited for.
    EXPECT_TRUE(eventually([&] { return rig.dongle.controller().links().empty(); }));
}

TEST(BumbleClient, ALinkThatDropsAfterItsClientLoopIsGoneReachesNothing) {
    ClientRig rig;
    // Held by pointer so that the loop can be destroyed while the client object lives on.
    auto short_lived = std::make_unique<LoopThread>("short-lived client loop");
    auto options = rig.dongle.options();
    options.scheduler = rig.clock;
    RudizClientBumble client(address_of(*rig.sensor), short_lived->loop->context(), options);
    std::atomic<int> calls{0};
    client.set_disconnected_callback([&] { ++calls; });
    auto done = short_lived->loop->spawn(client.connect());
    rig.wait_for_pause(0);
    rig.advance(rb::BumbleClientOptions::DISCOVERY_PAUSE);
    done.get(EVENT_LIMIT);

    // From here the client's io_context is gone. A link drop must neither be posted to it nor call
    // the callback.
    short_lived.reset();
    rig.dongle.controller().drop_link(0x0040, 0x13);
    // The dongle loop still runs and logs the drop, which shows that the event was handled before
    // the count is checked.
    ASSERT_TRUE(rig.log.wait_for("HCI link down"));
    EXPECT_FALSE(client.is_connected());
    EXPECT_EQ(calls.load(), 0);
}

TEST(BumbleClient, AFailedConnectIsLoggedWithItsErrorTypeAndNothingElseFollows) {
    ClientRig rig(sim::SensorProfile::eeg_headband(sim::Family::ZAQ),
                  [](rb::BumbleClientOptions& o) { o.connect_timeout = 1ms; });
    // An address nobody advertises: the controller waits until the attempt is cancelled.
    RudizClientBumble stranger("A0:A1:A2:A3:A4:A5/P", rig.client_loop.loop->context(), [&] {
        auto o = rig.dongle.options();
        o.connect_timeout = 1ms;
        return o;
    }());
    EXPECT_THROW(rig.client_loop.run(stranger.connect()), ble::BleError);
    expect_line_with_elapsed(rig.log.with("bumble connect failed"),
                             "bumble connect failed: A0:A1:A2:A3:A4:A5/P via usb:1-1, ConnectTimeoutError: "
                             "connection not established in time");
    // The failure line has to be the last word: neither a success line nor an MTU step may appear
    // for a link that never came up.
    EXPECT_TRUE(rig.log.with("bumble connect done").empty());
    EXPECT_TRUE(rig.log.with("ATT MTU").empty());
}

TEST(BumbleClient, LinkDownLinesNameTheReasonAndLifetimeAndTheCallbackRunsOnceOnTheClientLoop) {
    ClientRig rig;
    rig.connect();
    std::thread::id callback_thread;
    std::atomic<int> calls{0};
    // Replaces the rig's counting callback, so rig.disconnects stays untouched in this test.
    rig.client->set_disconnected_callback([&] {
        // Stored before the atomic count goes up, so the test thread, once it has seen the count,
        // may read the id without a lock.
        callback_thread = std::this_thread::get_id();
        ++calls;
    });
    const auto client_thread = rig.client_loop.on_loop([] { return std::this_thread::get_id(); });
    rig.dongle.controller().drop_link(0x0040, 0x13);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    EXPECT_EQ(callback_thread, client_thread);
    EXPECT_FALSE(rig.client->is_connected());
    const auto down = rig.log.with("HCI link down");
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].level, sensor::LEVEL_WARNING);
    // The reason is printed both as the controller's code and by name. Only the lifetime after
    // this prefix varies, so that part is matched by its form, seconds with one decimal.
    const std::string prefix = "HCI link down: " + rig.via() +
                               ", handle=0x0040, reason=0x13 (HCI_REMOTE_USER_TERMINATED_CONNECTION_ERROR)";
    const auto at = down[0].message.find(prefix);
    ASSERT_NE(at, std::string::npos) << down[0].message;
    EXPECT_TRUE(std::regex_match(down[0].message.substr(at + prefix.size()), std::regex(", link lived [0-9]+\\.[0-9]s")))
        << down[0].message;
    // A read on a dropped link has to fail with an error and not wait for an answer.
    EXPECT_THROW(rig.client_loop.run(rig.client->read_gatt_char(rig.sensor->cmd_char())), ble::BleError);

    // Connected again on the reused handle; the client's own disconnect is reported the same way.
    rig.connect();
    // A disconnect from this side carries reason 0x16, where the peer's carried 0x13, and it
    // reaches the callback too.
    rig.client_loop.run(rig.client->disconnect());
    // The callback is queued on the client loop and may run just after disconnect() returns.
    ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
    ASSERT_TRUE(rig.log.wait_for("reason=0x16 (HCI_CONNECTION_TERMINATED_BY_LOCAL_HOST_ERROR), link lived"));
    EXPECT_TRUE(rig.dongle.controller().links().empty());
    rig.client_loop.on_loop([] { return 0; });  // anything queued behind it has run: still once
    EXPECT_EQ(calls.load(), 2);
}

TEST(BumbleClient, NotificationsCarryTheirArrivalStampIntoTheCallback) {
    ClientRig rig;
    rig.connect();
    EXPECT_FALSE(rig.client->last_notify_perf_ns());
    std::vector<std::pair<int64_t, uint8_t>> seen;
    std::mutex mu;
    // The stamp is read inside the callback, where it has to belong to the value being delivered
    // and not to one that arrived later. The lock is needed because the vector is filled on the
    // client loop and polled from the test thread.
    rig.client_loop.run(rig.client->start_notify(rig.sensor->data_char(), [&](std::span<const uint8_t> v) {
        std::lock_guard lock(mu);
        seen.emplace_back(rig.client->last_notify_perf_ns().value_or(-1), v[0]);
    }));
    // Taken before the first notification is sent, so it is a lower bound for every stamp.
    const int64_t before = std::chrono::steady_clock::now().time_since_epoch().count();
    for (uint8_t i = 1; i <= 3; ++i) rig.dongle.server.notify_raw(sim::SimGattServer::DATA_VALUE_HANDLE, {i});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return seen.size() == 3;
    }));
    int64_t last = before;
    for (uint8_t i = 0; i < 3; ++i) {
        // Values 1, 2, 3 were sent in that order, so a lost or swapped notification shows here.
        EXPECT_EQ(seen[i].second, i + 1);
        EXPECT_GE(seen[i].first, last);  // each its own, in arrival order
        last = seen[i].first;
    }
}

TEST(BumbleClient, WritesAreStampedUnlessTheyPassAnArmedGateThatWaitsForAnother) {
    ClientRig rig;
    rig.connect();
    const auto cmd = rig.sensor->cmd_char();
    EXPECT_FALSE(rig.client->last_write_perf_ns());
    rig.client_loop.run(rig.client->write_gatt_char(cmd, {0x07}, true));
    const auto first = rig.client->last_write_perf_ns();
    ASSERT_TRUE(first);
    ASSERT_TRUE(rig.client->last_write_wall_ms());

    auto gate = sensor::SyncWriteGate::create(1);
    // The gate has one party and is armed for a single kind of operation: a characteristic write
    // whose first byte is 0x10.
    rig.client->arm_sync_write_gate(gate, sensor::GateExpectation{sensor::GatedWriteKind::Write, 0x10});
    rig.client_loop.run(rig.client->write_gatt_char(cmd, {0x07}, true));  // another command: passes, no stamp
    // Subscribing is a write too, but of another kind than the gate expects, so it neither takes
    // the gate nor changes the stamp.
    rig.client_loop.run(rig.client->start_notify(rig.sensor->data_char(), {}));
    EXPECT_EQ(rig.client->last_write_perf_ns(), first);
    EXPECT_EQ(gate->ready(), 0);
    // The matching write reports ready, and as the gate's only party it does not have to wait. It
    // is stamped again, later than the first write.
    rig.client_loop.run(rig.client->write_gatt_char(cmd, {0x10, 0, 0, 0, 0}, true));
    EXPECT_EQ(gate->ready(), 1);
    EXPECT_GT(*rig.client->last_write_perf_ns(), *first);
    rig.client_loop.run(rig.client->write_gatt_char(cmd, {0x10, 0, 0, 0, 0}, true));  // an ordinary write now
    // The count stays at 1 because the gate was used up by the write before; arming covers one
    // matching write.
    EXPECT_EQ(gate->ready(), 1);
    EXPECT_EQ(rig.sensor->writes().size(), 5u);  // four command writes and the data descriptor
}

TEST(BumbleClient, PeerParameterRequestIsAcceptedAndTheUpdateReportedToTheSubscriber) {
    ClientRig rig;
    rig.connect();
    std::atomic<int> updates{0};
    // Subscribed before the request is sent, so the update cannot slip past unnoticed.
    EXPECT_TRUE(rig.client->subscribe_connection_parameter_updates([&] { ++updates; }));
    // Connection Parameter Update Request: id 1, interval 24..40, latency 4, time-out 600 (6 s).
    const std::vector<uint8_t> request{0x12, 0x01, 0x08, 0x00, 24, 0, 40, 0, 4, 0, 0x58, 0x02};
    // Channel 0x0005 is the LE signalling channel. The last two bytes, 0x58 0x02, are 600
    // little-endian, in units of 10 ms, which gives the 6000 ms checked below.
    rig.dongle.controller().send_l2cap(0x0040, 0x0005, request);
    // A timer has to be pending before the clock moves; one started after the advance would not be
    // reached by it.
    ASSERT_TRUE(eventually([&] { return rig.clock->pending() > 0; }));
    rig.advance(300ms);
    ASSERT_TRUE(eventually([&] { return updates.load() == 1; }));
    const auto p = rig.client->connection_parameters();
    ASSERT_TRUE(p);
    // The interval still reads 7.5 ms after the update, while latency and time-out carry the
    // requested values.
    EXPECT_EQ(p->connection_interval, 7.5);
    EXPECT_EQ(p->peripheral_latency, 4);
    EXPECT_EQ(p->supervision_timeout, 6000);
}

// A scan on a dongle whose link is up leaves the link up and heard: the controller was
// reset when it was brought up, not again for the scan, and the scanner shares the host
// the link's traffic arrives through.
TEST(BumbleClient, AScanOnTheDongleLeavesItsLinkUpAndItsTrafficFlowing) {
    ClientRig rig;
    rig.connect();
    // The scanner is given only a spec, so the running transport has to be in the cache for it to
    // share the dongle.
    rb::transports().put(rig.dongle.spec, rig.dongle.transport);
    rb::ScannerOptions options;
    options.cfg = rb::BumbleTransportCfg::from_spec(rig.dongle.spec);
    options.host_mode = true;
    std::atomic<int> heard{0};
    auto scanner = std::make_shared<rb::RudizScannerBumble>(
        [&](const ble::BLEDevice&, const ble::AdvertisementData&) { ++heard; }, std::nullopt, "active", options);
    // The scanner is passed as a parameter and not captured: parameters are copied into the
    // coroutine's frame, while captures would vanish with the temporary lambda.
    rig.dongle.host.run([](std::shared_ptr<rb::RudizScannerBumble> s) -> asio::awaitable<void> {
        co_await s->start();
    }(scanner));
    ASSERT_TRUE(eventually([&] {
        // Advertises again on each try until the scanner has heard something.
        rig.dongle.controller().advertising_tick();
        return heard > 0;
    }));
    rig.dongle.host.run([](std::shared_ptr<rb::RudizScannerBumble> s) -> asio::awaitable<void> {
        co_await s->stop();
    }(scanner));
    // The cache belongs to the process, so the entry is removed or a later test with the same spec
    // would find this dongle.
    rb::transports().take(rig.dongle.spec);

    const auto opcodes = rig.dongle.controller().received_opcodes();
    // 0x0C03 is HCI_Reset. A second one for the scan would have cleared the controller's links.
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), uint16_t{0x0C03}), 1);
    EXPECT_EQ(rig.dongle.controller().links(), std::vector<uint16_t>{0x0040});
    EXPECT_TRUE(rig.client->is_connected());
    rig.client_loop.run(rig.client->write_gatt_char(rig.sensor->cmd_char(), {0x07}, true));  // answered
    EXPECT_EQ(rig.sensor->writes().size(), 1u);
}

namespace {
// A dongle with two ZAQ headbands and a client of each (no discovery pause) on one client loop.
// The second client finds the dongle's transport in the process's cache by its spec.
struct TwoClientsRig {
    TwoClientsRig() {
        rb::transports().put(dongle.spec, dongle.transport);
        for (int i = 0; i < 2; ++i) {
            auto options = dongle.options();
            options.discovery_pause = 0ms;
            // With no transport given, the client has to find it by its spec, which is why the
            // cache is filled before the loop.
            if (i == 1) options.transport = nullptr;
            clients[i] = std::make_unique<RudizClientBumble>(address_of(*sensors[i]), client_loop.loop->context(), options);
        }
    }
    ~TwoClientsRig() {
        // The clients go first, on their own loop, and only then does the cache give up the
        // transport they share. They are not disconnected here, so a test does that itself where
        // it matters.
        client_loop.on_loop([&] {
            for (auto& c : clients) c.reset();
        });
        rb::transports().take(dongle.spec);
    }

    LogLines log;
    Dongle dongle;
    LoopThread client_loop{"client loop"};
    // The initialisers call dongle, so it has to be declared above them.
    std::shared_ptr<sim::SimSensor> sensors[2] = {
        dongle.add_sensor(sim::SensorProfile::eeg_headband(sim::Family::ZAQ, 1)),
        dongle.add_sensor(sim::SensorProfile::eeg_headband(sim::Family::ZAQ, 2))};
    std::unique_ptr<RudizClientBumble> clients[2];
};
}  // namespace

TEST(BumbleClient, TwoClientsOnOneDongleShareItsHostAndEachGetsOnlyItsOwnNotifications) {
    std::atomic<int> received[2] = {0, 0};  // outlives the clients, whose callbacks add here
    TwoClientsRig rig;
    for (int i = 0; i < 2; ++i) {
        rig.client_loop.run(rig.clients[i]->connect());
        // Adds the value and does not count calls: after one notification of 5 on each link, a
        // client that also received the other's would hold 10. The index is captured by value
        // because the callback outlives the loop iteration.
        auto add = [&received, i](std::span<const uint8_t> v) { received[i] += v[0]; };
        rig.client_loop.run(rig.clients[i]->start_notify(rig.sensors[i]->data_char(), add));
    }
    EXPECT_EQ(rig.clients[0]->link_handle(), 0x0040);
    EXPECT_EQ(rig.clients[1]->link_handle(), 0x0041);
    const auto opcodes = rig.dongle.controller().received_opcodes();
    EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), uint16_t{0x0C03}), 1) << "the controller is reset once";

    // The server notifies on every link: each client sees the one value of its own link.
    rig.dongle.server.notify_raw(sim::SimGattServer::DATA_VALUE_HANDLE, {5});
    ASSERT_TRUE(eventually([&] { return received[0] == 5 && received[1] == 5; }));
    // Drops only the first client's link, with reason 0x08, the connection time-out; the second
    // has to stay connected.
    rig.dongle.controller().drop_link(0x0040, 0x08);
    ASSERT_TRUE(rig.log.wait_for("handle=0x0040, reason=0x08"));
    EXPECT_TRUE(rig.clients[1]->is_connected());
    rig.client_loop.run(rig.clients[1]->disconnect());
}

// A controller that lost a link's Disconnection Complete gives its handle to the next link. The
// device that had it hears its link ended; its user's disconnect, which goes by handle, must not
// end the other device's link now under that handle.
TEST(BumbleClient, ALinkWhoseHandleTheControllerReusesEndsAndItsDisconnectLeavesTheNewLinkUp) {
    std::atomic<int> disconnects[2] = {0, 0};  // outlives the clients, whose callbacks count here
    TwoClientsRig rig;
    for (int i = 0; i < 2; ++i) rig.clients[i]->set_disconnected_callback([&disconnects, i] { ++disconnects[i]; });
    rig.client_loop.run(rig.clients[0]->connect());
    // The controller forgets the link without sending an event, so the host still believes that
    // handle 0x0040 belongs to the first client.
    rig.dongle.controller().lose_link(0x0040);
    rig.client_loop.run(rig.clients[1]->connect());
    // The reused handle is what tells the host that the earlier link is gone.
    EXPECT_EQ(rig.clients[1]->link_handle(), 0x0040);

    ASSERT_TRUE(eventually([&] { return disconnects[0].load() == 1; }));
    EXPECT_FALSE(rig.clients[0]->is_connected());
    // No reason came from the controller for this link, so its end is reported as 0x02, unknown
    // connection identifier.
    EXPECT_TRUE(rig.log.wait_for("HCI link down: " + address_of(*rig.sensors[0]) + " via " + rig.dongle.spec +
                                 ", handle=0x0040, reason=0x02 (HCI_UNKNOWN_CONNECTION_IDENTIFIER_ERROR)"));
    // Has to return without error and without a disconnect for 0x0040, which would hit the second
    // client's link.
    rig.client_loop.run(rig.clients[0]->disconnect());
    EXPECT_TRUE(rig.clients[1]->is_connected());
    EXPECT_EQ(rig.dongle.controller().links(), (std::vector<uint16_t>{0x0040}));
    EXPECT_EQ(disconnects[1].load(), 0);
    rig.client_loop.run(rig.clients[1]->disconnect());
}
