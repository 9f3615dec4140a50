#include <gtest/gtest.h>

#include "ble/hci/host/command_queue.h"
#include "ble/hci/host/hci_error.h"

using namespace ble::hci;

namespace {
struct QueueRig {
    std::vector<uint16_t> sent;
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
    rig.queue.on_command_status({0x00, 1, 0x200D});
    EXPECT_EQ(pending.answer.get().status(), 0x00);
}

TEST(CommandQueue, AnAbandonedCommandGivesItsCreditBackAndTransportLossFailsAll) {
    QueueRig rig;
    auto silent = rig.queue.submit({0x1009, {}});
    auto next = rig.queue.submit({0x0C03, {}});
    auto queued = rig.queue.submit({0x1001, {}});
    EXPECT_EQ(rig.sent.size(), 1u);
    rig.queue.abandon(silent.id);
    EXPECT_EQ(rig.sent, (std::vector<uint16_t>{0x1009, 0x0C03}));
    rig.queue.abandon(queued.id);  // never sent: dropped without a credit change
    EXPECT_EQ(rig.queue.queued(), 0u);

    rig.queue.fail_all(std::make_exception_ptr(HciTransportLost("gone")));
    EXPECT_THROW(next.answer.get(), HciTransportLost);
    EXPECT_EQ(rig.queue.outstanding(), 0u);
}

// An answer that comes after its command was given up belongs to that command: the next
// command of the op code waits for it rather than take it for its own (wrong data reported
// as success), in either answer form. A stale answer that never comes holds that op code
// only until the held command's own waiter gives up.
TEST(CommandQueue, ALateAnswerIsDroppedNotTakenByTheNextCommandOfItsOpCode) {
    for (const bool by_status : {false, true}) {
        SCOPED_TRACE(by_status ? "Command Status" : "Command Complete");
        QueueRig rig;
        auto answer = [&](uint16_t opcode, uint8_t value) {
            if (by_status) rig.queue.on_command_status({value, 1, opcode});
            else rig.queue.on_command_complete(complete(1, opcode, {0x00, value}));
        };
        auto given_up = rig.queue.submit({0x2006, {}});
        EXPECT_EQ(rig.queue.abandon(given_up.id), CommandQueue::Abandoned::sent);
        auto next = rig.queue.submit({0x2006, {}});
        auto other = rig.queue.submit({0x1001, {}});
        EXPECT_EQ(rig.sent, (std::vector<uint16_t>{0x2006}));  // held, and what follows it

        answer(0x2006, 0x0C);  // the given-up command's answer
        EXPECT_FALSE(next.answer.done());
        EXPECT_EQ(rig.sent, (std::vector<uint16_t>{0x2006, 0x2006}));
        answer(0x2006, 0x00);
        ASSERT_TRUE(next.answer.done());
        EXPECT_EQ(next.answer.get().status(), 0x00);
        EXPECT_EQ(rig.sent.back(), 0x1001);
        rig.queue.on_command_complete(complete(1, 0x1001));
        EXPECT_TRUE(other.answer.done());

        // Never answered: the held command's waiter gives up, and the op code is free again.
        auto silent = rig.queue.submit({0x2006, {}});
        rig.queue.abandon(silent.id);
        auto held = rig.queue.submit({0x2006, {}});
        EXPECT_EQ(rig.queue.abandon(held.id), CommandQueue::Abandoned::never_sent);
        EXPECT_EQ(rig.queue.stale(), 0u);
        const size_t sent_before = rig.sent.size();
        auto free_again = rig.queue.submit({0x2006, {}});
        EXPECT_EQ(rig.sent.size(), sent_before + 1);
        answer(0x2006, 0x00);
        EXPECT_TRUE(free_again.answer.done());
    }
}

// Answers nobody reads need not wait; a reset's answer ends every stale wait, since the
// controller answers nothing it was sent before it.
TEST(CommandQueue, UnawaitedCommandsAndResetsAreNotHeldByStaleAnswers) {
    QueueRig rig;
    auto given_up = rig.queue.submit({0x0406, {}});
    rig.queue.abandon(given_up.id);
    rig.queue.submit({0x0406, {}}, /*awaited=*/false);
    EXPECT_EQ(rig.sent, (std::vector<uint16_t>{0x0406, 0x0406}));

    auto reset = rig.queue.submit({0x0C03, {}});
    rig.queue.on_command_complete(complete(1, 0x0000, {}));  // credit, nothing answered
    EXPECT_EQ(rig.queue.stale(), 1u);
    rig.queue.on_command_complete(complete(1, 0x0C03));
    EXPECT_TRUE(reset.answer.done());
    EXPECT_EQ(rig.queue.stale(), 0u);
    rig.queue.submit({0x0406, {}});
    EXPECT_EQ(rig.sent, (std::vector<uint16_t>{0x0406, 0x0406, 0x0C03, 0x0406}));
}

// A command sent beside a reset is dropped by it unanswered (its waiter would time out), and
// after a reset the controller takes one command until it answers: whatever credit it granted
// before, nothing follows the reset until its answer grants credit again.
TEST(CommandQueue, NothingFollowsAResetUntilItsAnswer) {
    QueueRig rig;
    rig.queue.submit({0x1001, {}});
    rig.queue.on_command_complete(complete(3, 0x1001));
    auto reset = rig.queue.submit({0x0C03, {}});
    auto next = rig.queue.submit({0x1009, {}});
    EXPECT_EQ(rig.sent, (std::vector<uint16_t>{0x1001, 0x0C03}));
    rig.queue.on_command_complete(complete(1, 0x0C03));
    EXPECT_TRUE(reset.answer.done());
    EXPECT_EQ(rig.sent, (std::vector<uint16_t>{0x1001, 0x0C03, 0x1009}));
    EXPECT_FALSE(next.answer.done());
}
