/*
 * Runs the HCI host against a simulated controller and checks how commands are sent, answered and
 * failed: credit, time-outs, error statuses and a transport that is lost or closed. A test sets
 * the controller's options, builds the rig from them, creates the Host on the rig's loop and
 * awaits commands from the test thread. The controller's list of received op codes shows what
 * really reached it, as opposed to what the host answered itself or kept queued.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "ble/hci/host/hci_error.h"
#include "ble/hci/host/host.h"
#include "tests/ble/hci/hci_rig.h"

using namespace ble::hci;
using namespace hcitest;

namespace {
// The host is taken by value: the coroutine's frame then owns a reference for as long as the reset
// is suspended.
asio::awaitable<void> reset(std::shared_ptr<Host> host) { co_await host->reset(); }
// Host and command are both parameters by value, so a spawned send stays valid after the caller's
// temporaries are gone.
asio::awaitable<CommandComplete> send(std::shared_ptr<Host> host, Command c) {
    co_return co_await host->send_sync_command(std::move(c));
}

// Octet 37, bit 7 of the supported commands mask stands for LE Extended Create Connection.
bool claims_ext_create(const Host& host) { return (host.local_supported_commands[37] & 0x80) != 0; }

size_t count(const std::vector<uint16_t>& ops, uint16_t op) { return std::count(ops.begin(), ops.end(), op); }

}  // namespace

TEST(Host, ResetInitialisesWithoutEverSendingReadLocalExtendedFeatures) {
    HciRig rig;
    auto host = rig.host.on_loop([&] { return Host::create(rig.transport); });
    rig.host.run(reset(host));
    const auto ops = rig.controller().received_opcodes();
    EXPECT_EQ(ops.front(), op::RESET);
    EXPECT_EQ(count(ops, op::READ_LOCAL_EXTENDED_FEATURES), 0u);
    EXPECT_EQ(count(ops, op::READ_LOCAL_SUPPORTED_COMMANDS), 1u);
    // Addresses are stored lowest octet first, so this one reads 11:22:33:44:55:66.
    EXPECT_EQ(host->public_address, (BdAddr{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(host->le_acl_data_packet_length, 251);
    EXPECT_EQ(host->total_num_le_acl_data_packets, 8);
    EXPECT_EQ(host->local_version.hci_version, 0x09);
    EXPECT_TRUE(host->supports_command(op::LE_CREATE_CONNECTION));
    // The simulated controller counts commands sent without credit; the whole reset sequence must
    // cause none.
    EXPECT_EQ(rig.controller().credit_violations(), 0);
}

TEST(Host, ReadLocalExtendedFeaturesIsAnsweredLocallyForAnyPage) {
    HciRig rig;
    auto host = rig.host.on_loop([&] { return Host::create(rig.transport); });
    for (uint8_t page : {uint8_t{0}, uint8_t{2}}) {
        auto answer = rig.host.run(send(host, Command{op::READ_LOCAL_EXTENDED_FEATURES, {page}}));
        // Status, page number, highest page number, then eight feature octets. The host repeats
        // the requested page in both page fields and claims no features.
        EXPECT_EQ(answer.return_parameters, (Bytes{0x00, page, page, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    // The host was not reset here, so an empty list proves that neither request left it.
    EXPECT_TRUE(rig.controller().received_opcodes().empty());
}

TEST(Host, TheExtendedCreateConnectionBitIsClearedOnlyForTheVendorThatRefusesIt) {
    struct Case {
        const char* what;
        std::optional<uint16_t> vendor;
        bool controller_claims;
        bool claimed_after_reset;
    };
    // The last two columns are what the controller claims and what the host must report. Only the
    // first case changes the bit; a bit already clear stays clear, and another or unknown vendor
    // keeps its claim.
    const Case cases[] = {
        {"refusing vendor", 0x10d7, true, false},
        {"refusing vendor, bit already clear", 0x10d7, false, false},
        {"other vendor", 0x33fa, true, true},
        {"no vendor known (not USB)", std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        ble::sim::SimControllerOptions options;
        options.claims_extended_create_connection = c.controller_claims;
        HciRig rig(options, HciMetadata{c.vendor, 0xb012});
        auto host = rig.host.on_loop([&] { return Host::create(rig.transport); });
        for (int round = 0; round < 2; ++round) {  // a later reset clears it again
            rig.host.run(reset(host));
            EXPECT_EQ(claims_ext_create(*host), c.claimed_after_reset) << c.what;
            auto other = host->local_supported_commands;
            other[37] &= 0x7F;
            // Mask 0x1C picks bits 2 to 4 of octet 26, which the controller sets and the host must
            // pass on unchanged.
            EXPECT_EQ(other[26] & 0x1C, 0x1C) << c.what << ": other bits stay";
        }
    }
}

TEST(Host, AControllerThatAnswersExtendedFeaturesMalformedStillResets) {
    ble::sim::SimControllerOptions options;
    options.malformed_extended_features = true;
    HciRig rig(options);
    auto host = rig.host.on_loop([&] { return Host::create(rig.transport); });
    // The malformed answer does no harm during the reset because the host never asks for it; the
    // count below confirms this.
    rig.host.run(reset(host));
    auto version = rig.host.run(send(host, Command{op::READ_LOCAL_VERSION_INFORMATION, {}}));
    EXPECT_EQ(version.status(), HCI_SUCCESS);
    EXPECT_EQ(count(rig.controller().received_opcodes(), op::READ_LOCAL_EXTENDED_FEATURES), 0u);

    // What asking would have done: the short answer leaves an octet that breaks the stream.
    rig.host.loop->submit([&] { rig.transport->send(Command{op::READ_LOCAL_EXTENDED_FEATURES, {0}}.to_packet()); })
        .get(EVENT_LIMIT);
    // The request above went straight to the transport, past the host's local answer. The long
    // limit keeps an ordinary time-out from coming first: the failure must be the lost transport.
    host->set_command_timeout(EVENT_LIMIT);
    EXPECT_THROW(rig.host.run(send(host, Command{op::READ_LOCAL_VERSION_INFORMATION, {}})), HciTransportLost);
}

TEST(Host, AnUnansweredCommandTimesOutAndTheHostGoesOn) {
    ble::sim::SimControllerOptions options;
    // The controller receives this command but doesn't answer it. It is one step of the reset, so
    // the reset gets stuck there.
    options.silent_opcodes = {op::READ_BD_ADDR};
    HciRig rig(options);
    auto host = rig.host.on_loop([&] { return Host::create(rig.transport); });
    host->set_command_timeout(200ms);
    try {
        rig.host.run(reset(host));
        FAIL() << "reset succeeded";
    } catch (const HciTimeoutError& e) {
        // The error names the step that got no answer, not the reset the caller asked for.
        EXPECT_EQ(e.opcode(), op::READ_BD_ADDR);
        EXPECT_STREQ(e.what(), "HCI command 0x1009 timed out");
    }
    // The silent command's credit came back: the next command goes out and is answered.
    auto answer = rig.host.run(send(host, Command{op::RESET, {}}));
    EXPECT_EQ(answer.status(), HCI_SUCCESS);
}

TEST(Host, ACommandStatusErrorReachesTheCallerWithItsName) {
    ble::sim::SimControllerOptions options;
    // Maps an op code to the status the controller refuses it with.
    options.refused_opcodes = {{op::LE_SET_SCAN_ENABLE, 0x0C}};
    HciRig rig(options);
    auto host = rig.host.on_loop([&] { return Host::create(rig.transport); });
    try {
        rig.host.run(send(host, Command{op::LE_SET_SCAN_ENABLE, {0x01, 0x00}}));
        FAIL() << "no error";
    } catch (const HciError& e) {
        // A refusal reaches the caller as an exception carrying the raw status, not as a
        // CommandComplete to be inspected.
        EXPECT_EQ(e.status(), 0x0C);
        EXPECT_STREQ(e.what(), "HCI command 0x200C failed: HCI_COMMAND_DISALLOWED_ERROR");
    }
}

TEST(Host, CommandsWaitForTheControllersCredit) {
    HciRig rig;
    auto host = rig.host.on_loop([&] { return Host::create(rig.transport); });
    // With answers held, the first command uses up the one credit a host starts with, and the
    // other two must queue inside the host.
    rig.controller().hold_answers(true);
    std::vector<sensor::Future<CommandComplete>> answers;
    for (uint16_t opcode : {op::RESET, op::READ_LOCAL_VERSION_INFORMATION, op::READ_BD_ADDR})
        answers.push_back(rig.host.loop->spawn(send(host, Command{opcode, {}})));
    ASSERT_TRUE(eventually([&] { return rig.controller().received_opcodes().size() == 1; }));
    rig.controller().hold_answers(false);
    // Each answer brings the credit that lets the next queued command go, so releasing the answers
    // drains the queue.
    for (auto& a : answers) EXPECT_EQ(a.get(EVENT_LIMIT).status(), HCI_SUCCESS);
    EXPECT_EQ(rig.controller().received_opcodes().size(), 3u);
    EXPECT_EQ(rig.controller().credit_violations(), 0);
}

// Num_HCI_Command_Packets 0 and then silence: the host may send nothing until the controller
// grants credit (a no-op Command Complete does), so the commands behind wait and fail by their
// own time limit without ever reaching it; none is sent on a credit the controller never gave.
TEST(Host, AControllerThatGrantsNoCreditGetsNoMoreCommands) {
    ble::sim::SimControllerOptions options;
    options.num_hci_command_packets = 0;
    HciRig rig(options);
    auto host = rig.host.on_loop([&] { return Host::create(rig.transport); });
    // One command may go before the controller has said anything; its answer grants none.
    EXPECT_EQ(rig.host.run(send(host, Command{op::RESET, {}})).status(), HCI_SUCCESS);
    // Shortened only after the reset was answered, so a slow run cannot time that one out. The
    // next two commands are meant to run into the limit.
    host->set_command_timeout(200ms);
    auto first = rig.host.loop->spawn(send(host, Command{op::READ_BD_ADDR, {}}));
    auto second = rig.host.loop->spawn(send(host, Command{op::READ_LOCAL_VERSION_INFORMATION, {}}));
    EXPECT_THROW(first.get(EVENT_LIMIT), HciTimeoutError);
    EXPECT_THROW(second.get(EVENT_LIMIT), HciTimeoutError);
    // A time-out of a command that was never sent yields no credit. This differs from a command
    // sent and left unanswered, whose time-out lets the next one go.
    EXPECT_EQ(rig.controller().received_opcodes(), (std::vector<uint16_t>{op::RESET}));
    EXPECT_EQ(rig.controller().credit_violations(), 0);
}

TEST(Host, LosingTheTransportFailsTheWaitingCommands) {
    ble::sim::SimControllerOptions options;
    options.silent_opcodes = {op::RESET};
    HciRig rig(options);
    auto host = rig.host.on_loop([&] { return Host::create(rig.transport); });
    auto answer = rig.host.loop->spawn(send(host, Command{op::RESET, {}}));
    // Waits until the command has arrived, so that the disconnect hits a command in flight and not
    // one still on its way.
    ASSERT_TRUE(eventually([&] { return !rig.controller().received_opcodes().empty(); }));
    rig.link->disconnect();
    EXPECT_THROW(answer.get(EVENT_LIMIT), HciTransportLost);

    // A host built afterwards on the same transport fails at once rather than timing out.
    auto later = rig.host.on_loop([&] { return Host::create(rig.transport); });
    // The limit is long so that a time-out cannot be what ends this command; the loss happened
    // before this host existed and must still be noticed.
    later->set_command_timeout(EVENT_LIMIT);
    EXPECT_THROW(rig.host.run(send(later, Command{op::RESET, {}})), HciTransportLost);
}

// A close while a command waits for its answer: none comes any more, so the wait fails at
// once, and nothing the host left waiting holds the transport (nor its loop) after the close.
TEST(Host, ClosingTheTransportEndsTheCommandsStillWaitingAndReleasesIt) {
    using Start = std::function<std::optional<sensor::FutureHandle>(HciRig&, const std::shared_ptr<Host>&)>;
    // Polls for an exact number of arrivals. The close must come after the command has gone out,
    // or the case would test a different state.
    auto sent = [](HciRig& rig, uint16_t opcode, size_t times) {
        return eventually([&] { return count(rig.controller().received_opcodes(), opcode) == times; });
    };
    const struct {
        const char* what;
        // The handle hides the result type, since a command yields a CommandComplete and a reset
        // yields nothing.
        Start start;  // leaves a command waiting; its caller's future, if the test is the caller
    } cases[] = {
        {"a command", [&](HciRig& rig, const std::shared_ptr<Host>& host) -> std::optional<sensor::FutureHandle> {
             rig.controller().silence(op::READ_BD_ADDR);
             auto answer = rig.host.loop->spawn(send(host, Command{op::READ_BD_ADDR, {}}));
             EXPECT_TRUE(sent(rig, op::READ_BD_ADDR, 1));
             return answer;
         }},
        {"a reset", [&](HciRig& rig, const std::shared_ptr<Host>& host) -> std::optional<sensor::FutureHandle> {
             rig.controller().silence(op::RESET);
             auto done = rig.host.loop->spawn(reset(host));
             EXPECT_TRUE(sent(rig, op::RESET, 1));
             return done;
         }},
        // Nobody awaits this one: the host started it itself.
        {"the reset after a hardware error",
         [&](HciRig& rig, const std::shared_ptr<Host>& host) -> std::optional<sensor::FutureHandle> {
             // A complete reset first, answered normally. The controller falls silent only
             // afterwards, so the reset that the hardware error sets off is the one left waiting,
             // and it is the second RESET counted.
             rig.host.run(reset(host));
             rig.controller().silence(op::RESET);
             rig.controller().raise_hardware_error(0x01);
             EXPECT_TRUE(sent(rig, op::RESET, 2));
             return std::nullopt;
         }},
    };
    for (const auto& c : cases) {
        // Declared outside the block so it can be checked after the rig is gone; being weak, it
        // doesn't keep the transport alive itself.
        std::weak_ptr<Transport> released;
        {
            HciRig rig;
            auto host = rig.host.on_loop([&] { return Host::create(rig.transport); });
            host->set_command_timeout(std::chrono::hours(1));  // only the close can end the wait
            auto waiting = c.start(rig, host);
            rig.host.run(close(rig.transport));
            if (waiting) {
                // The future must be finished before its exception is read. The third case has no
                // future, so it is judged by the release alone.
                ASSERT_TRUE(waiting->wait_for(EVENT_LIMIT)) << c.what;
                EXPECT_THROW(std::rethrow_exception(waiting->exception()), HciTransportLost) << c.what;
            }
            released = rig.transport;
            // This drops the test's own reference to the host; it is the pointer's reset, not the
            // HCI command.
            host.reset();
        }  // the rig stops its loop right after the close
        // A coroutine still suspended on a command would hold its host, and through it the
        // transport, so an expired pointer shows that the waits really ended.
        EXPECT_TRUE(released.expired()) << c.what;
    }
}
