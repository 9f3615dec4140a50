/*
 * Pins down which write may take an armed gate. The table covers the matching rule by itself; the
 * other tests cover the slot that holds a gate together with its expectation, gives it up once on
 * a match and keeps it on a miss.
 */
#include "sensor/data_path/sync_write_gate/armed_write_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sensor::ArmedWriteGate;
using sensor::GatedWriteKind;
using sensor::GateExpectation;
using sensor::sync_gate_match;
using Kind = GatedWriteKind;

// Without an expectation anything matches. Otherwise the kind must agree, and if a byte is given
// the data must begin with it, so empty data fails.
TEST(SyncGateMatch, Table) {
    const std::vector<uint8_t> starts_with_0x10{0x10, 0x01}, starts_with_0x11{0x11}, empty;
    struct Case {
        std::optional<GateExpectation> expect;
        Kind kind;
        std::vector<uint8_t> data;
        bool match;
    } cases[] = {
        {std::nullopt, Kind::Write, empty, true},
        {std::nullopt, Kind::StopNotify, empty, true},
        {GateExpectation{Kind::Write, 0x10}, Kind::Write, starts_with_0x10, true},
        {GateExpectation{Kind::Write, 0x10}, Kind::Write, starts_with_0x11, false},
        {GateExpectation{Kind::Write, 0x10}, Kind::Write, empty, false},
        {GateExpectation{Kind::Write, 0x10}, Kind::StartNotify, empty, false},
        {GateExpectation{Kind::StartNotify}, Kind::StartNotify, empty, true},
        {GateExpectation{Kind::StartNotify}, Kind::StopNotify, empty, false},
        {GateExpectation{Kind::StartNotify}, Kind::Write, starts_with_0x10, false},
        {GateExpectation{Kind::StopNotify}, Kind::StopNotify, empty, true},
    };
    // The printed index counts from zero: case 4 is the empty write against 0x10.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(sync_gate_match(cases[i].expect, cases[i].kind, cases[i].data), cases[i].match) << "case " << i;
}

TEST(ArmedWriteGate, NonMatchingWritesLeaveItArmedAndTheMatchingOneTakesItOnce) {
    ArmedWriteGate slot;
    EXPECT_EQ(slot.take_for(Kind::Write, std::vector<uint8_t>{0x10}).outcome, ArmedWriteGate::Outcome::NotArmed);

    auto first = sensor::SyncWriteGate::create(2), second = sensor::SyncWriteGate::create(2);
    slot.arm(first, GateExpectation{Kind::StartNotify});
    slot.arm(second, GateExpectation{Kind::Write, 0x10});  // replaces the first

    EXPECT_EQ(slot.take_for(Kind::Write, std::vector<uint8_t>{0x11}).outcome, ArmedWriteGate::Outcome::NoMatch);
    // This kind would have matched the first gate, so a miss shows that its expectation went away
    // with it.
    EXPECT_EQ(slot.take_for(Kind::StartNotify).outcome, ArmedWriteGate::Outcome::NoMatch);
    EXPECT_TRUE(slot.armed());

    // The extra byte shows that only the start of the data is compared.
    auto taken = slot.take_for(Kind::Write, std::vector<uint8_t>{0x10, 0x00});
    EXPECT_EQ(taken.outcome, ArmedWriteGate::Outcome::Matched);
    EXPECT_EQ(taken.gate, second);
    EXPECT_FALSE(slot.armed());
    // The same write finds nothing now, since the match emptied the slot.
    EXPECT_EQ(slot.take_for(Kind::Write, std::vector<uint8_t>{0x10}).outcome, ArmedWriteGate::Outcome::NotArmed);
}

// Uses a notify kind without data, the case furthest from a plain write.
TEST(ArmedWriteGate, NoExpectationIsTakenByAnyWrite) {
    ArmedWriteGate slot;
    slot.arm(sensor::SyncWriteGate::create(1));
    EXPECT_EQ(slot.take_for(Kind::StopNotify).outcome, ArmedWriteGate::Outcome::Matched);
}

}  // namespace
