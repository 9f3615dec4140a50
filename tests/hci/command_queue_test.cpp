/*
 * Checks how HCI commands are held back by the controller's credits, with no controller present:
 * the send callback records op codes and the tests feed in the answers. A submitted command leaves
 * at once if a credit is free, otherwise it waits in order. Each answer carries a fresh credit
 * count, which may release waiting commands. Sending happens inside these calls, so checks follow
 * directly.
 */
#include <gtest/gtest.h>

#include "ble/hci/host/command_queue.h"
#include "ble/hci/host/hci_error.h"

using namespace ble::hci;

namespace {
struct QueueRig {
    std::vector<uint16_t> sent;
    // The callback captures this, so a rig must stay where it was built.
    CommandQueue queue{[this](const Command& c) { sent.push_back(c.opcode); }};
};
CommandComplete complete(uint8_t credits, uint16_t opcode, Bytes rp = {0x00}) { return {credits, opcode, std::move(rp)}; }
}  // namespace

TEST(CommandQueue, SendsOnlyWhatTheControllerHasGrantedAndMatchesAnswersByOpCode) {
    QueueRig rig;
    auto a = rig.queue.submit({0x0C03, {}});
    auto b = rig.queue.submit({0x1009, {}});
    auto c = rig.queue.submit({0x1009, {}});
    EXPECT_EQ(rig.sent, (std::vector<uint16_t>{0x0C03}));  // one before the controller speaks

    // Two credits release both waiting 0x1009 commands within this call.
    rig.queue.on_command_complete(complete(2, 0x0C03));
    EXPECT_TRUE(a.answer.done());
    EXPECT_EQ(rig.sent, (std::vector<uint16_t>{0x0C03, 0x1009, 0x1009}));

    // Two outstanding with one op code: the oldest takes the first answer.
    rig.queue.on_command_complete(complete(0, 0x1009, {0x00, 0x01}));
    EXPECT_EQ(b.answer.get().return_parameters, (Bytes{0x00, 0x01}));
    EXPECT_FALSE(c.answer.done());

    // No credit: nothing leaves until the controller grants some (here with a no-op answer).
    auto d = rig.queue.submit({0x2001, {}});
    EXPECT_EQ(rig.sent.size(), 3u);
    // Op code 0x0000 answers no command; its credit alone lets 0x2001 out, which stays unanswered.
    rig.queue.on_command_complete(complete(1, 0x0000, {}));
    EXPECT_EQ(rig.sent.back(), 0x2001);
    EXPECT_FALSE(d.answer.done());
}

TEST(CommandQueue, CommandStatusRefusesOrCompletes) {
    QueueRig rig;
    auto refused = rig.queue.submit({0x200C, {}});
    rig.queue.on_command_status({0x0C, 1, 0x200C});
    try {
        refused.answer.get();
        FAIL() << "no error";
    } catch (const HciError& e) {
        EXPECT_EQ(e.status(), 0x0C);
        EXPECT_EQ(e.opcode(), 0x200C);
        EXPECT_STREQ(e.what(), "HCI command 0x200C failed: HCI_COMMAND_DISALLOWED_ERROR");
    }
    auto pending = rig.queue.submit({0x200D, {}});
    // Status 0x00 completes the answer, where 0x0C above made get() throw.
    rig.queue.on_command_status({0x00, 1, 0x200D});
    EXPECT_EQ(pending.answer.get().status(), 0x00);
}

TEST(CommandQueue, AnAbandonedCommandGivesItsCreditBackAndTransportLossFailsAll) {
    QueueRig rig;
    auto silent = rig.queue.submit({0x1009, {}});
    auto next = rig.queue.submit({0x0C03, {}});
    auto queued = rig.queue.submit({0x1001, {}});
    EXPECT_EQ(rig.sent.size(), 1u);
    // The returned credit sends 0x0C03 at once, and 0x1001 keeps waiting.
    rig.queue.abandon(silent.id);
    EXPECT_EQ(rig.sent, (std::vector<uint16_t>{0x1009, 0x0C03}));
    rig.queue.abandon(queued.id);  // never sent: dropped without a credit change
    EXPECT_EQ(rig.queue.queued(), 0u);

    rig.queue.fail_all(std::make_exception_ptr(HciTransportLost("gone")));
    EXPECT_THROW(next.answer.get(), HciTransportLost);
    EXPECT_EQ(rig.queue.outstanding(), 0u);
}
