/*
 * Runs GATT discovery against a simulated peer whose ATT answers come from a map, and checks that
 * handles out of order or outside the range asked for end the discovery with an error naming the
 * handle. An ordered database spread over several rounds must be accepted. A test writes a script
 * keyed by request op code and starting handle, builds the rig, which connects and attaches the
 * GATT layer, then runs discover_all on the host's loop. A request without an entry gets an ATT
 * error, which is how a script ends a search.
 */
#include <gtest/gtest.h>

#include <map>

#include "ble/hci/gatt/gatt_procedures.h"
#include "tests/ble/hci/link_rig.h"

using namespace ble::hci;
using namespace hcitest;

namespace {

// A peer whose discovery answers are scripted by request (op code and starting handle);
// every other request finds nothing.
struct ScriptedPeerRig : LinkRig {
    using Script = std::map<std::pair<uint8_t, uint16_t>, Bytes>;
    // The responder is installed before the link exists, so the first request already finds it. It
    // captures the script by value because it goes on answering after the constructor's parameter
    // is gone.
    explicit ScriptedPeerRig(Script script) {
        controller().set_l2cap_responder([script](ble::sim::SimController& c, const ble::sim::SimL2capFrame& f) {
            // Three octets are the least that hold an op code and a starting handle; shorter
            // frames and other channels get no answer.
            if (f.cid != 0x0004 || f.payload.size() < 3) return;
            const uint8_t op = f.payload[0];
            // Handles travel low octet first: 0x04, 0x00 is handle 4.
            const uint16_t start = static_cast<uint16_t>(f.payload[1] | f.payload[2] << 8);
            auto it = script.find({op, start});
            // The fallback is an Error Response echoing the request's op code and handle, with
            // code 0x0A, Attribute Not Found. Discovery takes that as the end of a search, not as
            // a failure.
            c.send_l2cap(f.handle, 0x0004, it != script.end() ? it->second : Bytes{0x01, op, f.payload[1], f.payload[2], 0x0A});
        });
        connection = connect();
        gatt = host.on_loop([&] { return GattProcedures::attach(AttBearer::attach(connection, clock), connection, "peer"); });
    }
    // Its initialiser runs before the constructor body, which needs it to attach the bearer.
    // Nothing here advances it, so no ATT time-out can fire.
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<Connection> connection;
    std::shared_ptr<GattProcedures> gatt;
};

// Read By Group Type Response: one service 0x0001..0x0010 (16-bit UUID 0x180D).
const Bytes ONE_SERVICE{0x11, 0x06, 0x01, 0x00, 0x10, 0x00, 0x0D, 0x18};
// A Read By Type Response entry: declaration, properties (notify), value handle, UUID 0x2A37.
Bytes characteristic(uint16_t declaration, uint16_t value) {
    // Low octets first: characteristic(8, 9) gives 08 00 10 09 00 37 2A, seven octets.
    return {static_cast<uint8_t>(declaration), static_cast<uint8_t>(declaration >> 8), 0x10,
            static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 0x37, 0x2A};
}
// The second octet announces the length of an entry, 7, which holds for the whole response, so
// entries must come from characteristic() or have the same size.
Bytes read_by_type_response(std::initializer_list<Bytes> entries) {
    Bytes out{0x09, 0x07};
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    return out;
}
constexpr uint8_t RBGT = 0x10, RBT = 0x08, FIND_INFO = 0x04;

}  // namespace

TEST(GattDiscoveryOrder, AnswersOutOfOrderOrOutsideTheirRangeFailTheDiscovery) {
    struct Case {
        const char* what;
        ScriptedPeerRig::Script script;
        const char* error;
    };
    // Script keys follow how discovery moves on: Read By Type resumes one past the last
    // declaration, so characteristic(5, 6) leads to a request from 6. Descriptors are sought from
    // the value handle plus one up to the handle before the next declaration: with (2, 3) and (8,
    // 9) that is 4..7, which makes 0x000A an error.
    const std::vector<Case> cases{
        {"characteristics in descending order",
         {{{RBGT, 1}, ONE_SERVICE}, {{RBT, 1}, read_by_type_response({characteristic(8, 9), characteristic(5, 6)})}},
         "characteristic declaration 0x0005 out of order after 0x0009"},
        {"a declaration inside the previous characteristic's value",
         {{{RBGT, 1}, ONE_SERVICE}, {{RBT, 1}, read_by_type_response({characteristic(2, 6), characteristic(5, 7)})}},
         "characteristic declaration 0x0005 out of order after 0x0006"},
        {"a value handle before its declaration",
         {{{RBGT, 1}, ONE_SERVICE}, {{RBT, 1}, read_by_type_response({characteristic(5, 4)})}},
         "characteristic value 0x0004 out of order after 0x0005"},
        {"a declaration past the service's end",
         {{{RBGT, 1}, ONE_SERVICE}, {{RBT, 1}, read_by_type_response({characteristic(0x20, 0x21)})}},
         "characteristic declaration 0x0020 outside 0x0001..0x0010"},
        {"a value past the service's end",
         {{{RBGT, 1}, ONE_SERVICE}, {{RBT, 1}, read_by_type_response({characteristic(0x10, 0x11)})}},
         "characteristic value 0x0011 outside 0x0001..0x0010"},
        {"a later round going back",
         {{{RBGT, 1}, ONE_SERVICE},
          {{RBT, 1}, read_by_type_response({characteristic(5, 6)})},
          {{RBT, 6}, read_by_type_response({characteristic(3, 4)})}},
         "characteristic declaration 0x0003 out of order after 0x0006"},
        {"overlapping services",
         {{{RBGT, 1}, {0x11, 0x06, 0x01, 0x00, 0x10, 0x00, 0x0D, 0x18, 0x08, 0x00, 0x20, 0x00, 0x0F, 0x18}}},
         "service 0x0008 out of order after 0x0010"},
        {"descriptors in descending order",
         {{{RBGT, 1}, ONE_SERVICE},
          {{RBT, 1}, read_by_type_response({characteristic(2, 3)})},
          {{FIND_INFO, 4}, {0x05, 0x01, 0x06, 0x00, 0x02, 0x29, 0x05, 0x00, 0x01, 0x29}}},
         "descriptor 0x0005 out of order after 0x0006"},
        {"a descriptor past its characteristic",
         {{{RBGT, 1}, ONE_SERVICE},
          {{RBT, 1}, read_by_type_response({characteristic(2, 3), characteristic(8, 9)})},
          {{FIND_INFO, 4}, {0x05, 0x01, 0x0A, 0x00, 0x02, 0x29}}},
         "descriptor 0x000A outside 0x0004..0x0007"},
    };
    for (const auto& c : cases) {
        ScriptedPeerRig rig(c.script);
        try {
            rig.host.run(rig.gatt->discover_all());
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": discovered";
        } catch (const AttError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// The next declaration bounds a characteristic, even when it arrives in the same or a later round:
// (2, 3) before 5 leaves handle 4, (5, 6) before 8 leaves 7, and (8, 9) runs from 10 to the
// service's end.
TEST(GattDiscoveryOrder, AnOrderedDatabaseInSeveralRoundsCreditsEachDescriptorToItsCharacteristic) {
    ScriptedPeerRig rig({{{RBGT, 1}, ONE_SERVICE},
                         {{RBT, 1}, read_by_type_response({characteristic(2, 3)})},
                         {{RBT, 3}, read_by_type_response({characteristic(5, 6), characteristic(8, 9)})},
                         {{FIND_INFO, 4}, {0x05, 0x01, 0x04, 0x00, 0x02, 0x29}},
                         {{FIND_INFO, 7}, {0x05, 0x01, 0x07, 0x00, 0x02, 0x29}},
                         {{FIND_INFO, 10}, {0x05, 0x01, 0x0A, 0x00, 0x01, 0x29, 0x0B, 0x00, 0x02, 0x29}}});
    const auto services = rig.host.run(rig.gatt->discover_all());
    ASSERT_EQ(services.size(), 1u);
    const auto& chars = services[0].characteristics;
    ASSERT_EQ(chars.size(), 3u);
    EXPECT_EQ(chars[0].cccd_handle(), 4);
    EXPECT_EQ(chars[1].cccd_handle(), 7);
    // Handle 0x0A holds descriptor 0x2901, so the lookup must pass over it and find 0x2902 at
    // 0x0B.
    EXPECT_EQ(chars[2].cccd_handle(), 0x0B);
    EXPECT_EQ(chars[2].end_handle, 0x10);
}
